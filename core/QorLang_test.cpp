/*
 * Exercises language choice and table translation in throwaway program folders: a test writes
 * language files and perhaps a Settings.ini into a temporary folder, points the library there with
 * QorLangReset, translates a small table and compares the texts and the current language id. The
 * chosen language is process-wide state that the first translation fixes, so a test that changes
 * files, setting or locale after that must reset again before the choice is made anew. The
 * start-up tests look instead at what the library found while loading, which for a prepared folder
 * takes a child process.
 */
#include "QorLang.h"
#include "QorStrings.h"
#include "trace_testutil.h"
#include <gtest/gtest.h>
#include <testkit/testkit.h>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <cstdio>

namespace {

// What the library start found, before any test points the language code elsewhere.
const std::u16string g_startFolder = g_strAppPath;
// A copy is kept because the fixture's QorLangReset empties the current language; asking for it
// inside a test would no longer show the start's choice.
const CString g_startLang = QorGetCurLangId();

// Turns a host path into the Windows path the library takes, with drive Z: as the host's root:
// "/tmp/a/" becomes "Z:\tmp\a\". Each byte becomes one UTF-16 unit, so the path is expected to be
// ASCII.
CString win(const std::string& host) {
    std::u16string w = u"Z:";
    for (char c : host) w += c == '/' ? u'\\' : (char16_t)c;
    return CString(w);
}

// UTF-16 text as the bytes of a little-endian file with its byte order mark, low byte first
// whatever the host's byte order: U+4E59 is written as 59 4E.
std::string le(const std::u16string& s) {
    std::string b = "\xFF\xFE";
    for (char16_t c : s) {
        b += (char)(c & 0xFF);
        b += (char)(c >> 8);
    }
    return b;
}

// A language file: the section language, then the given sections; always ends with a line end.
std::u16string lang_file(const std::u16string& langid, const std::u16string& name,
                         const std::u16string& enName, const std::u16string& sections = u"") {
    // The sections are appended unchanged, so when there are some, they decide how the file ends;
    // the test of a section closed at the very end depends on this.
    return u"<?xml version=\"1.0\" encoding=\"utf-16\" standalone=\"yes\"?>\r\n<language>\r\n\t<name>" +
           name + u"</name>\r\n\t<en_name>" + enName + u"</en_name>\r\n\t<langid>" + langid +
           u"</langid>\r\n\t<translators>Someone</translators>\r\n</language>\r\n" + sections;
}

// One element for each way a key can turn out: STR_A has a text, STR_C is empty, STR_D holds a
// bare '&' and a backslash followed by 'n', and STR_B is left out.
const std::u16string kFrench = u"<QorTest.dll>\r\n\t<STR_A>Alpha fr</STR_A>\r\n\t<STR_C></STR_C>\r\n"
                               u"\t<STR_D>&Fichier\\nsuite</STR_D>\r\n</QorTest.dll>\r\n";

// A fresh table per test: the module's texts in English.
struct Table {
    // Translation replaces the text pointers in place, so a table shared between tests would carry
    // one test's language into the next.
    QORSTR t[5] = {{u"STR_A", u"Alpha"},
                   {u"STR_B", u"Beta"},
                   {u"STR_C", u"Gamma"},
                   {u"STR_D", u"&File"},
                   {nullptr, nullptr}};
    // Gives back the heap copies. A test may have released the table already; its entries are then
    // no longer marked translated and nothing is freed twice.
    ~Table() { QorUninitializeLang(t); }
    // The index is passed on unchecked, so that tests can ask for -1, the end entry and beyond.
    CString operator[](int i) const { return QorGetString(t, i); }
};

// Gives each test an empty folder lang, an English locale and a process without a chosen language,
// and restores the locale variables afterwards.
struct LangTest : ::testing::Test {
    testkit::TempDir prog;
    // An empty optional means the variable was not set, which TearDown must tell from one set to
    // an empty text.
    std::map<std::string, std::optional<std::string>> savedEnv;

    void SetUp() override {
        // LC_ALL and LC_MESSAGES take precedence over LANG, so a value left from the user's shell
        // would override the locale a test asks for.
        for (const char* n : {"LC_ALL", "LC_MESSAGES", "LC_TIME", "LANG"}) {
            const char* v = getenv(n);
            savedEnv[n] = v ? std::optional<std::string>(v) : std::nullopt;
            unsetenv(n);
        }
        setenv("LANG", "en_US.UTF-8", 1);
        std::filesystem::create_directory(prog.file("lang"));
        // The trailing slash is required: the library takes a folder that ends in a backslash and
        // appends names to it directly.
        QorLangReset(win(prog.path() + "/"));
    }
    void TearDown() override {
        for (auto& [n, v] : savedEnv) {
            if (v)
                setenv(n.c_str(), v->c_str(), 1);
            else
                unsetenv(n.c_str());
        }
    }

    // The id only forms the file name; the langid inside comes from the text, so a test can make
    // the two disagree.
    void write_lang(const std::string& id, const std::u16string& text) {
        testkit::write_file(prog.file("lang/lang." + id + ".xml"), le(text));
    }
    // Writes the file directly instead of calling QorSetLangId, which would refuse the malformed
    // ids some tests need to have stored.
    void set_setting(const std::string& id) {
        testkit::write_file(prog.file("Settings.ini"), "[Settings]\r\nLanguage=" + id + "\r\n");
    }
};

TEST_F(LangTest, LibraryStartSetsTheApplicationFolder) {
    // The program folder the test runs with (its own under CTest), else where the libraries lie.
    const char* own = getenv("QOR_TEST_PROGRAM_FOLDER");
    // An empty variable counts as not set. The canonical path has no trailing slash, so one is
    // added for the comparison.
    std::string bin = std::filesystem::canonical(own && *own ? own : QOR_BIN_DIR).string();
    EXPECT_EQ(g_startFolder, win(bin + "/").str());
    EXPECT_FALSE(g_startLang.IsEmpty()); // the core library's own table fixed the language
}

// The library start of a process whose machine description names the program folder: the folder, and
// the core library's own table translated from its language file. The child part prints what it saw.
TEST(LangStart, Child) {
    // The parent test sets this variable for the child process; an ordinary run skips the body.
    if (!getenv("QOR_LANG_CHILD")) GTEST_SKIP() << "run by LangStart.ProgramFolderOfTheMachine";
    printf("APP=%s\nLANG=%s\nTEXT=%s\n", qor_to_utf8(g_startFolder).c_str(),
           qor_to_utf8(g_startLang.str()).c_str(), qor_to_utf8(QorPubString(STR_ERRORCODE)).c_str());
}

// Needs a process of its own because the start happens once, while the library loads, and this
// test process is already past it.
TEST(LangStart, ProgramFolderOfTheMachine) {
    testkit::TempDir prog;
    std::string folder = std::filesystem::canonical(prog.path()).string();
    std::filesystem::create_directory(folder + "/lang");
    testkit::write_file(folder + "/Settings.ini", "[Settings]\r\nLanguage=fr-fr\r\n");
    testkit::write_file(folder + "/lang/lang.fr-fr.xml",
                        le(lang_file(u"fr-fr", u"Fran\u00e7ais", u"French",
                                     u"<QorPub.dll>\r\n\t<STR_ERRORCODE>Code d'erreur</STR_ERRORCODE>\r\n"
                                     u"</QorPub.dll>\r\n")));
    testkit::VirtualPC pc;
    pc.set("Machine", "ProgramFolder", folder);
    pc.install();
    std::string out;
    // Setting, language file and machine description must all be in place by now, since the
    // child's core library translates its own table before a test body runs there.
    EXPECT_TRUE(testkit::run_test_child("LangStart.Child", {"QOR_LANG_CHILD=1"}, out)) << out;
    // The line end belongs to the text searched for, so a longer value that merely begins with the
    // expected one does not pass.
    EXPECT_NE(out.find("APP=" + qor_to_utf8(win(folder + "/").str()) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("LANG=fr-fr\n"), std::string::npos) << out;
    EXPECT_NE(out.find("TEXT=Code d'erreur\n"), std::string::npos) << out;
}

TEST_F(LangTest, NoLanguageFileOnAnEnglishSystemKeepsEnglish) {
    // Takes away the whole folder, not just its files, so the search for languages has nothing to
    // list.
    std::filesystem::remove(prog.file("lang"));
    Table tab;
    // TRUE although nothing was translated: this is the first call after the reset, and it reports
    // only that the language is fixed.
    EXPECT_TRUE(QorInitializeLang(tab.t, u"QorTest.dll"));
    EXPECT_EQ(tab[0], u"Alpha");
    EXPECT_FALSE(tab.t[0].translated);
    EXPECT_EQ(QorGetCurLangId(), u"en-us");
    EXPECT_FALSE(QorInitializeLang(nullptr, u"QorTest.dll"));
    EXPECT_FALSE(QorInitializeLang(tab.t, nullptr));
}

TEST_F(LangTest, SettingTranslatesThePresentKeysOnly) {
    set_setting("fr-fr");
    write_lang("fr-fr", lang_file(u"fr-fr", u"Fran\u00e7ais", u"French", kFrench));
    Table tab;
    EXPECT_TRUE(QorInitializeLang(tab.t, u"QorTest.dll"));
    EXPECT_EQ(QorGetCurLangId(), u"fr-fr");
    EXPECT_EQ(tab[0], u"Alpha fr");
    EXPECT_TRUE(tab.t[0].translated);
    EXPECT_EQ(tab[1], u"Beta");  // no element
    EXPECT_EQ(tab[2], u"Gamma"); // an empty element
    EXPECT_FALSE(tab.t[2].translated);
    EXPECT_EQ(tab[3], u"&Fichier\nsuite"); // backslash escapes; the accelerator's '&' stays

    // A later module takes the same language, even without a section of its own.
    Table other;
    // No longer the first call, so the answer now tells whether the table was translated, and
    // there is no section for Other.dll.
    EXPECT_FALSE(QorInitializeLang(other.t, u"Other.dll"));
    EXPECT_EQ(other[0], u"Alpha");
    EXPECT_EQ(QorGetCurLangId(), u"fr-fr");

    // Releasing puts the English texts back.
    EXPECT_TRUE(QorUninitializeLang(tab.t));
    EXPECT_EQ(tab[0], u"Alpha");
    EXPECT_FALSE(tab.t[0].translated);
    EXPECT_FALSE(QorUninitializeLang(nullptr));
}

// The rows follow the order of choice: setting, only installed file, user interface language
// (LC_MESSAGES), default language (LANG), then en-us. In "setting without its file", zh-tw has no
// file, two files rule out the only-file step, and fr_CA leads to fr-fr, so the region need not
// match. English counts as available without a file, so en_GB ends at en-us.
TEST_F(LangTest, LanguageChoiceOrder) {
    struct Case {
        const char* what;
        const char* setting; // nullptr: none
        std::vector<std::string> files;
        const char* lcMessages;
        const char* lang;
        const char16_t* expected;
    } cases[] = {
        {"setting first", "fr-fr", {"fr-fr", "zh-cn"}, nullptr, "zh_CN.UTF-8", u"fr-fr"},
        {"setting before the only file", "fr-fr", {"fr-fr"}, nullptr, "en_US.UTF-8", u"fr-fr"},
        {"only file before the system", nullptr, {"zh-cn"}, nullptr, "fr_FR.UTF-8", u"zh-cn"},
        {"only file even on an English system", nullptr, {"de-de"}, nullptr, "en_US.UTF-8", u"de-de"},
        {"two files: the system decides", nullptr, {"fr-fr", "zh-cn"}, nullptr, "zh_CN.UTF-8", u"zh-cn"},
        {"setting without its file", "zh-tw", {"fr-fr", "zh-cn"}, nullptr, "fr_CA", u"fr-fr"},
        {"user interface before default",
         nullptr,
         {"fr-fr", "zh-cn"},
         "fr_BE.UTF-8",
         "zh_TW.UTF-8",
         u"fr-fr"},
        {"Taiwan", nullptr, {"zh-tw", "zh-cn"}, nullptr, "zh_TW.UTF-8", u"zh-tw"},
        {"English without a file", nullptr, {"fr-fr", "zh-cn"}, nullptr, "en_GB.UTF-8", u"en-us"},
        {"C locale", nullptr, {"fr-fr", "zh-cn"}, nullptr, "C", u"en-us"},
        {"system language without a file", nullptr, {}, nullptr, "fr_FR.UTF-8", u"en-us"},
    };
    // Each round starts with an empty folder and no setting; a file left by the row before would
    // count as installed and could change which step decides.
    for (const Case& c : cases) {
        std::filesystem::remove_all(prog.file("lang"));
        std::filesystem::create_directory(prog.file("lang"));
        std::filesystem::remove(prog.file("Settings.ini"));
        if (c.setting) set_setting(c.setting);
        for (const std::string& id : c.files) {
            std::u16string wid(id.begin(), id.end());
            // The text carries the id, for example "A zh-cn", so the check of the table shows
            // which file was read and not just which id was reported.
            write_lang(id,
                       lang_file(wid, u"", u"Lang " + wid,
                                 u"<QorTest.dll>\r\n\t<STR_A>A " + wid + u"</STR_A>\r\n</QorTest.dll>\r\n"));
        }
        if (c.lcMessages)
            setenv("LC_MESSAGES", c.lcMessages, 1);
        else
            unsetenv("LC_MESSAGES");
        setenv("LANG", c.lang, 1);
        // The round before has fixed a language, and without this reset the next translation would
        // keep it.
        QorLangReset(win(prog.path() + "/"));
        Table tab;
        EXPECT_TRUE(QorInitializeLang(tab.t, u"QorTest.dll")) << c.what;
        EXPECT_EQ(QorGetCurLangId(), c.expected) << c.what;
        // No row installs a file for en-us, so there the built-in text has to remain.
        CString expectedText =
            qor_iequal(c.expected, u"en-us") ? CString(u"Alpha") : CString(u"A ") + c.expected;
        EXPECT_EQ(tab[0], expectedText) << c.what;
    }
}

// The only file is named de-de but says it-it. Were it accepted, it would win as the only
// installed language, so ending at en-us shows that it was passed over.
TEST_F(LangTest, FileWhoseIdDiffersIsNotInstalled) {
    write_lang("de-de", lang_file(u"it-it", u"Deutsch", u"German",
                                  u"<QorTest.dll><STR_A>A de</STR_A></QorTest.dll>\r\n"));
    // Has to exist before the translation, whose messages are looked for below.
    testtrace::TraceFolder trace("Out=0x24\r\nLevel=3\r\n");
    Table tab;
    EXPECT_TRUE(QorInitializeLang(tab.t, u"QorTest.dll"));
    EXPECT_NE(trace.text().find("Info QorInitializeLang() Init module QorTest.dll language\r\n"),
              std::string::npos)
        << trace.text();
    EXPECT_NE(trace.text().find("Error GetLangInfo() Lang id 'it-it' is not match 'lang.de-de.xml'.\r\n"),
              std::string::npos)
        << trace.text();
    EXPECT_EQ(QorGetCurLangId(), u"en-us");
    EXPECT_EQ(tab[0], u"Alpha");
    CAtlArray<LANGINFO> infos;
    EXPECT_TRUE(QorGetLangInfos(infos));
    // Only the built-in English is left; the mismatched file appears under neither id.
    ASSERT_EQ(infos.GetCount(), 1u);
    EXPECT_EQ(infos[0].langid, u"en-us");
}

// The closing tag is first the last thing in the file, then the same text is tried with a line end
// added, so that line end is the only difference between failure and success.
TEST_F(LangTest, SectionClosedAtTheVeryEndOfTheFileIsNotFound) {
    set_setting("fr-fr");
    std::u16string text =
        lang_file(u"fr-fr", u"", u"French", u"<QorTest.dll><STR_A>A fr</STR_A></QorTest.dll>");
    write_lang("fr-fr", text);
    {
        testtrace::TraceFolder trace("Out=0x24\r\n");
        Table tab;
        EXPECT_TRUE(QorInitializeLang(tab.t, u"QorTest.dll"));
        EXPECT_NE(trace.text().find("Error LoadSection() Element </QorTest.dll> not found.\r\n"),
                  std::string::npos)
            << trace.text();
        EXPECT_EQ(tab[0], u"Alpha");
        // The language is lost along with the section: the id is en-us although both the setting
        // and the only file say fr-fr.
        EXPECT_EQ(QorGetCurLangId(), u"en-us");
    }
    write_lang("fr-fr", text + u"\r\n");
    // The setting is still stored, so after the reset fr-fr is tried again, now with the longer
    // file.
    QorLangReset(win(prog.path() + "/"));
    Table tab;
    EXPECT_TRUE(QorInitializeLang(tab.t, u"QorTest.dll"));
    EXPECT_EQ(tab[0], u"A fr");
}

TEST_F(LangTest, IdsThatAreNoLanguageIdAreRefused) {
    // A file outside the folder lang that a crafted id would reach.
    std::filesystem::create_directories(prog.file("lang/lang.x"));
    // With the first id the name would be lang\lang.x\..\..\evil.xml, which climbs out of lang.x
    // and lang to this file. The folder lang.x is created so that such a path can be resolved at
    // all.
    testkit::write_file(
        prog.file("evil.xml"),
        le(lang_file(u"x", u"", u"Evil", u"<QorTest.dll><STR_A>evil</STR_A></QorTest.dll>\r\n")));
    // Besides paths, the list holds near misses of the form xx-yy: an underscore, a third letter
    // in the region and a digit.
    for (const char* id :
         {"x\\..\\..\\evil", "x/../../evil", "../x", "fr-fr\\..", "fr_fr", "fr-frr", "f1-fr"}) {
        set_setting(id);
        QorLangReset(win(prog.path() + "/"));
        Table tab;
        EXPECT_TRUE(QorInitializeLang(tab.t, u"QorTest.dll")) << id;
        EXPECT_EQ(tab[0], u"Alpha") << id;
        EXPECT_EQ(QorGetCurLangId(), u"en-us") << id;
    }
    // Files whose name gives no valid id are not installed languages.
    write_lang("fr-fr-x",
               lang_file(u"fr-fr-x", u"", u"Bad", u"<QorTest.dll><STR_A>bad</STR_A></QorTest.dll>\r\n"));
    // Without a setting, fr-fr-x would be chosen as the only installed file if its name were
    // accepted.
    std::filesystem::remove(prog.file("Settings.ini"));
    QorLangReset(win(prog.path() + "/"));
    Table tab;
    EXPECT_TRUE(QorInitializeLang(tab.t, u"QorTest.dll"));
    EXPECT_EQ(tab[0], u"Alpha");
    CAtlArray<LANGINFO> infos;
    QorGetLangInfos(infos);
    ASSERT_EQ(infos.GetCount(), 1u);

    struct Case {
        const char16_t* id;
        BOOL valid;
    } ids[] = {{u"fr-fr", TRUE},  {u"ZH-TW", TRUE}, {u"de-De", TRUE},   {u"../x", FALSE},
               {u"", FALSE},      {u"fr-f", FALSE}, {u"fr-fr ", FALSE}, {u"\u00e9\u00e9-fr", FALSE},
               {u"fr\\fr", FALSE}};
    // Upper case passes. The accented letters have the right length but are not ASCII, and the
    // trailing space makes a sixth character.
    for (const Case& c : ids) EXPECT_EQ(QorIsValidLangId(c.id), c.valid) << qor_to_utf8(c.id);
    EXPECT_FALSE(QorIsValidLangId(nullptr));
}

TEST_F(LangTest, SettingTheLanguage) {
    EXPECT_EQ(QorGetLangId(), u"");
    EXPECT_TRUE(QorSetLangId(u"zh-cn"));
    EXPECT_EQ(QorGetLangId(), u"zh-cn");
    // Cleared so that the code checked below can only come from the refused call.
    SetLastError(0);
    EXPECT_FALSE(QorSetLangId(u"..\\..\\x"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // The refused id has not overwritten the stored one.
    EXPECT_EQ(QorGetLangId(), u"zh-cn");
    EXPECT_TRUE(QorSetLangId(nullptr));
    EXPECT_EQ(QorGetLangId(), u"");
    // It takes effect at the next start only.
    EXPECT_EQ(QorGetCurLangId(), u"");
}

// Covers which files are listed and under what name: ids are compared without regard to case and
// listed in lower case here, a missing native name leaves the English one alone, and a file with
// no name or a folder with a fitting name is left out.
TEST_F(LangTest, InstalledLanguages) {
    write_lang("fr-fr", lang_file(u"FR-FR", u"Fran\u00e7ais", u"French"));
    write_lang("zh-cn", lang_file(u"zh-cn", u"", u"Chinese Simplified"));
    write_lang("de-de", lang_file(u"de-de", u"", u""));                  // no name at all
    std::filesystem::create_directory(prog.file("lang/lang.it-it.xml")); // a folder
    CAtlArray<LANGINFO> infos;
    // An old entry in the caller's array must be gone afterwards, since the list is replaced and
    // not extended.
    infos.Add(LANGINFO{u"old", u"old", u"old"});
    EXPECT_TRUE(QorGetLangInfos(infos));
    ASSERT_EQ(infos.GetCount(), 3u);
    EXPECT_EQ(infos[0].langid, u"fr-fr");
    EXPECT_EQ(infos[0].name, u"Fran\u00e7ais (French)");
    EXPECT_EQ(infos[0].translators, u"Someone");
    EXPECT_EQ(infos[1].langid, u"zh-cn");
    EXPECT_EQ(infos[1].name, u"Chinese Simplified");
    EXPECT_EQ(infos[2].langid, u"en-us");
    EXPECT_EQ(infos[2].name, u"English (English)");
    EXPECT_EQ(infos[2].translators, u"Dovrane");

    // An installed English file replaces the built-in entry.
    write_lang("en-us", lang_file(u"en-us", u"English", u""));
    // No reset is needed here: the list is read from the folder at each call, unlike the language
    // of the process.
    EXPECT_TRUE(QorGetLangInfos(infos));
    ASSERT_EQ(infos.GetCount(), 3u);
    // The translators tell the two apart, since lang_file writes "Someone" into the installed
    // file.
    for (const LANGINFO& i : infos) EXPECT_NE(i.translators, u"Dovrane");
}

TEST_F(LangTest, ChineseAndIndexes) {
    write_lang("zh-tw", lang_file(u"zh-tw", u"\u4e2d\u6587", u"Chinese Traditional",
                                  u"<QorTest.dll><STR_B>\u4e59</STR_B></QorTest.dll>\r\n"));
    Table tab;
    // The current id is still empty, which does not count as Chinese.
    EXPECT_FALSE(QorLangIsChinese());
    EXPECT_TRUE(QorInitializeLang(tab.t, u"QorTest.dll"));
    EXPECT_EQ(QorGetCurLangId(), u"zh-tw");
    EXPECT_TRUE(QorLangIsChinese());
    EXPECT_EQ(tab[1], u"\u4e59");
    EXPECT_EQ(tab[3], u"&File");
    // Index 4 is the end entry itself and 5 lies past the array, so the lookup has to walk from
    // the start and stop at the NULL key.
    EXPECT_EQ(tab[4], u"Invalid Index");
    EXPECT_EQ(tab[5], u"Invalid Index");
    EXPECT_EQ(tab[-1], u"Invalid Index");
    EXPECT_EQ(CString(QorGetString(nullptr, 0)), u"Invalid Index");
}

} // namespace
