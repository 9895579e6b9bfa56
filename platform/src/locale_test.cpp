/*
 * Checks the mapping of POSIX locale names onto Windows language ids and the choice of the
 * variable that supplies the name. The first test feeds a table of names to
 * qor_langid_from_locale, including spellings in the wrong case and names that fall back to US
 * English. The second changes the process environment step by step under an EnvGuard, which clears
 * the variables first and puts them back afterwards.
 */
#include "qorwin/locale.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

TEST(Locale, NamesMapOntoLanguageIds) {
    struct Case {
        const char* locale;
        LANGID id;
    } cases[] = {
        {"en_US.UTF-8", 0x0409},
        {"en_GB", 0x0809},
        {"en_AU.utf8", 0x0C09},
        {"en", 0x0409},
        {"en_XX", 0x0409},
        {"fr_FR.UTF-8", 0x040C},
        {"fr_BE", 0x080C},
        {"fr_CA", 0x0C0C},
        {"fr_CH", 0x100C},
        {"fr_LU", 0x140C},
        {"fr", 0x040C},
        {"FR_fr", 0x040C},
        {"fr-FR", 0x040C},
        {"fr_FR@euro", 0x040C},
        {"zh_CN.GB18030", 0x0804},
        {"zh_TW.UTF-8", 0x0404},
        {"zh_HK", 0x0C04},
        {"zh_SG", 0x1004},
        {"zh_MO", 0x1404},
        {"zh", 0x0804},
        {"de_DE.UTF-8", 0x0407},
        {"de_AT", 0x0C07},
        {"de", 0x0407},
        {"ja_JP.eucJP", 0x0411},
        {"pt_BR", 0x0416},
        {"pt_PT", 0x0816},
        {"es", 0x0C0A},
        {"C", 0x0409},
        {"C.UTF-8", 0x0409},
        {"POSIX", 0x0409},
        {"", 0x0409},
        {"xx_YY", 0x0409},
    };
    // The name is streamed into the message because a failure in a loop would otherwise not tell
    // which case it was.
    for (const Case& c : cases) EXPECT_EQ(qor_langid_from_locale(c.locale), c.id) << c.locale;
    EXPECT_EQ(qor_langid_from_locale(nullptr), 0x0409);
    // 0x0C0C splits into the low ten bits, 0x0C, and the sub-language above them, 3.
    EXPECT_EQ(PRIMARYLANGID(0x0C0C), 0x0C);
    EXPECT_EQ(SUBLANGID(0x0C0C), 3);
    EXPECT_EQ(MAKELANGID(0x04, 2), 0x0804);
}

// Create it before the first setenv of a test: its constructor clears the variables, so the
// machine's own settings cannot affect the expectations.
struct EnvGuard {
    // An empty optional means the variable was unset, which the destructor restores as unset and
    // not as an empty string.
    std::optional<std::string> saved[4];
    const char* names[4] = {"LC_ALL", "LC_MESSAGES", "LC_TIME", "LANG"};
    EnvGuard() {
        for (int i = 0; i < 4; ++i) {
            const char* v = getenv(names[i]);
            if (v) saved[i] = v;
            unsetenv(names[i]);
        }
    }
    ~EnvGuard() {
        for (int i = 0; i < 4; ++i) {
            if (saved[i])
                setenv(names[i], saved[i]->c_str(), 1);
            else
                unsetenv(names[i]);
        }
    }
};

TEST(Locale, UserLanguagesFollowThePosixPrecedence) {
    EnvGuard env;
    EXPECT_EQ(GetUserDefaultUILanguage(), 0x0409); // nothing set
    EXPECT_EQ(GetUserDefaultLangID(), 0x0409);
    setenv("LANG", "fr_FR.UTF-8", 1);
    EXPECT_EQ(GetUserDefaultUILanguage(), 0x040C);
    EXPECT_EQ(GetUserDefaultLangID(), 0x040C);
    setenv("LC_MESSAGES", "zh_TW.UTF-8", 1);
    setenv("LC_TIME", "de_DE.UTF-8", 1);
    EXPECT_EQ(GetUserDefaultUILanguage(), 0x0404);
    EXPECT_EQ(GetUserDefaultLangID(), 0x0407);
    setenv("LC_MESSAGES", "", 1); // empty counts as unset
    EXPECT_EQ(GetUserDefaultUILanguage(), 0x040C);
    setenv("LC_ALL", "zh_CN.UTF-8", 1);
    EXPECT_EQ(GetUserDefaultUILanguage(), 0x0804);
    EXPECT_EQ(GetUserDefaultLangID(), 0x0804);
    // The system's languages do not follow the process's variables.
    LANGID sys = GetSystemDefaultUILanguage();
    // The system's languages depend on the machine running the test, so the checks compare before
    // and after instead of expecting a fixed id.
    setenv("LC_ALL", "fr_CA", 1);
    EXPECT_EQ(GetSystemDefaultUILanguage(), sys);
    EXPECT_NE(GetSystemDefaultLangID(), 0);
}

} // namespace
