// The user's and the system's languages from the POSIX locale variables.
#include "qorwin/locale.h"
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// The answer when a locale names no language: null, empty, "C", "POSIX" and codes that neither
// table holds all end here.
constexpr LANGID kEnglishUs = 0x0409;

struct Language {
    const char* code;
    WORD primary;
    // Used when the territory is absent or not in kTerritories. MAKELANGID puts it above the ten
    // primary bits, so "es" gives 3 << 10 | 0x0A = 0x0C0A and "zh" gives 0x0804.
    WORD defaultSub;
};

// ISO 639 codes and their primary language ids with the default sub-language.
constexpr Language kLanguages[] = {
    {"af", 0x36, 1}, {"ar", 0x01, 1}, {"be", 0x23, 1}, {"bg", 0x02, 1}, {"bn", 0x45, 1}, {"ca", 0x03, 1},
    {"cs", 0x05, 1}, {"da", 0x06, 1}, {"de", 0x07, 1}, {"el", 0x08, 1}, {"en", 0x09, 1}, {"es", 0x0A, 3},
    {"et", 0x25, 1}, {"eu", 0x2D, 1}, {"fa", 0x29, 1}, {"fi", 0x0B, 1}, {"fr", 0x0C, 1}, {"gl", 0x56, 1},
    {"he", 0x0D, 1}, {"hi", 0x39, 1}, {"hr", 0x1A, 1}, {"hu", 0x0E, 1}, {"hy", 0x2B, 1}, {"id", 0x21, 1},
    {"is", 0x0F, 1}, {"it", 0x10, 1}, {"ja", 0x11, 1}, {"ka", 0x37, 1}, {"kk", 0x3F, 1}, {"ko", 0x12, 1},
    {"lt", 0x27, 1}, {"lv", 0x26, 1}, {"mk", 0x2F, 1}, {"ms", 0x3E, 1}, {"nb", 0x14, 1}, {"nl", 0x13, 1},
    {"nn", 0x14, 2}, {"no", 0x14, 1}, {"pl", 0x15, 1}, {"pt", 0x16, 1}, {"ro", 0x18, 1}, {"ru", 0x19, 1},
    {"sk", 0x1B, 1}, {"sl", 0x24, 1}, {"sq", 0x1C, 1}, {"sv", 0x1D, 1}, {"sw", 0x41, 1}, {"ta", 0x49, 1},
    {"th", 0x1E, 1}, {"tr", 0x1F, 1}, {"uk", 0x22, 1}, {"ur", 0x20, 1}, {"vi", 0x2A, 1}, {"zh", 0x04, 2},
};

struct Territory {
    // Must be spelled lower-case language, underscore, upper-case territory, because the lookup
    // brings its key to that form and then compares exactly.
    const char* code; // language_TERRITORY
    LANGID id;
};

// Territories with a sub-language of their own.
constexpr Territory kTerritories[] = {
    {"en_US", 0x0409}, {"en_GB", 0x0809}, {"en_AU", 0x0C09}, {"en_CA", 0x1009}, {"en_NZ", 0x1409},
    {"en_IE", 0x1809}, {"en_ZA", 0x1C09}, {"en_JM", 0x2009}, {"en_BZ", 0x2809}, {"en_TT", 0x2C09},
    {"en_ZW", 0x3009}, {"en_PH", 0x3409}, {"en_IN", 0x4009}, {"en_MY", 0x4409}, {"en_SG", 0x4809},
    {"fr_FR", 0x040C}, {"fr_BE", 0x080C}, {"fr_CA", 0x0C0C}, {"fr_CH", 0x100C}, {"fr_LU", 0x140C},
    {"fr_MC", 0x180C}, {"zh_TW", 0x0404}, {"zh_CN", 0x0804}, {"zh_HK", 0x0C04}, {"zh_SG", 0x1004},
    {"zh_MO", 0x1404}, {"de_DE", 0x0407}, {"de_CH", 0x0807}, {"de_AT", 0x0C07}, {"de_LU", 0x1007},
    {"de_LI", 0x1407}, {"pt_BR", 0x0416}, {"pt_PT", 0x0816}, {"es_ES", 0x0C0A}, {"es_MX", 0x080A},
    {"nl_NL", 0x0413}, {"nl_BE", 0x0813}, {"it_IT", 0x0410}, {"it_CH", 0x0810}, {"sv_SE", 0x041D},
    {"sv_FI", 0x081D}, {"ar_SA", 0x0401}, {"ar_EG", 0x0C01}, {"sr_RS", 0x241A},
};

// The first locale variable of the list that is set and not empty, from the environment or from the
// system's locale file.
std::string env_value(std::initializer_list<const char*> names) {
    for (const char* n : names) {
        const char* v = getenv(n);
        // An empty variable counts as unset, so LC_ALL="" lets the next name of the list decide.
        if (v && *v) return v;
    }
    return {};
}

// Reads shell-style assignments from the first locale file that opens. The order of names decides
// between variables, not their order in the file; of several lines for one variable the last
// counts.
std::string system_value(std::initializer_list<const char*> names) {
    for (const char* file : {"/etc/locale.conf", "/etc/default/locale"}) {
        std::ifstream f(file);
        if (!f) continue;
        // One slot per entry of names, by index; the bound of 8 in both loops below keeps longer
        // lists inside the array.
        std::string values[8];
        std::string line;
        while (std::getline(f, line)) {
            size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string key = line.substr(0, eq);
            while (!key.empty() && isspace((unsigned char)key.front())) key.erase(0, 1);
            // Lines may be written as shell exports: "export LANG=fr_FR" yields the key "LANG".
            if (key.rfind("export ", 0) == 0) key.erase(0, 7);
            std::string value = line.substr(eq + 1);
            while (!value.empty() && isspace((unsigned char)value.back())) value.pop_back();
            // The length test keeps a lone quote character from being taken as both the opening
            // and the closing one.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            size_t i = 0;
            for (const char* n : names) {
                if (i < 8 && key == n) values[i] = value;
                ++i;
            }
        }
        for (size_t i = 0; i < names.size() && i < 8; ++i)
            if (!values[i].empty()) return values[i];
        // The first file that opens is decisive even when it sets none of the names; the second is
        // then not consulted.
        return {};
    }
    return {};
}

} // namespace

// Tries language and territory together first, then the language alone: "fr_CA.UTF-8" finds
// 0x0C0C, while "en_XX" falls back to "en" and gives 0x0409.
LANGID qor_langid_from_locale(const char* locale) {
    if (!locale) return kEnglishUs;
    std::string s(locale);
    // Drops the charset and the modifier, so "fr_FR@euro" becomes "fr_FR" and "C.UTF-8" is
    // recognised as "C" below.
    size_t cut = s.find_first_of(".@");
    if (cut != std::string::npos) s.resize(cut);
    if (s.empty() || s == "C" || s == "POSIX") return kEnglishUs;
    size_t sep = s.find_first_of("_-");
    // Without a separator the territory is empty and the key ends in an underscore ("fr_"), which
    // matches no territory entry, so the language table decides.
    std::string lang = s.substr(0, sep), territory = sep == std::string::npos ? "" : s.substr(sep + 1);
    for (char& c : lang) c = (char)tolower((unsigned char)c);
    for (char& c : territory) c = (char)toupper((unsigned char)c);
    std::string key = lang + "_" + territory;
    for (const Territory& t : kTerritories)
        if (key == t.code) return t.id;
    for (const Language& l : kLanguages)
        if (lang == l.code) return MAKELANGID(l.primary, l.defaultSub);
    return kEnglishUs;
}

// The interface language follows LC_MESSAGES; GetUserDefaultLangID follows LC_TIME instead, so the
// two can differ within one process. LC_ALL overrides both and LANG is the last resort.
LANGID GetUserDefaultUILanguage() {
    return qor_langid_from_locale(env_value({"LC_ALL", "LC_MESSAGES", "LANG"}).c_str());
}

LANGID GetUserDefaultLangID() {
    return qor_langid_from_locale(env_value({"LC_ALL", "LC_TIME", "LANG"}).c_str());
}

// Looks at the system's locale files alone, so a variable set in this process does not change the
// answer.
LANGID GetSystemDefaultUILanguage() {
    return qor_langid_from_locale(system_value({"LC_ALL", "LC_MESSAGES", "LANG"}).c_str());
}

LANGID GetSystemDefaultLangID() {
    return qor_langid_from_locale(system_value({"LC_ALL", "LC_TIME", "LANG"}).c_str());
}
