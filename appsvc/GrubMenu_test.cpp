/*
 * Checks the two boot menus byte for byte on a simulated computer with a drive D:. The expected
 * disk menu is one literal text from which the other Windows versions are derived by replacement,
 * while the expected media menu is assembled from its three titles. Each test builds its machine
 * first, writes through the Windows path and reads the result back through the host's path. The
 * translation test also swaps the library's string table for one loaded from a temporary program
 * folder and puts the old state back when that object goes out of scope.
 */
#include "GrubMenu.h"
#include "QorLang.h"
#include "QorPub2Module.h"
#include "QorSys.h"
#include "testkit/testkit.h"
#include <gtest/gtest.h>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// The expected menu for Windows 7 with the active partition at index 2. It is written out in full
// rather than built from the constants of the code under test, so a changed name or line end shows
// up here.
const std::string kWin7Menu = "timeout 10\r\n"
                              "default 0\r\n"
                              "fontfile /grubfiles/fonts.gz\r\n"
                              "splashimage /grubfiles/grub_back.xpm.gz\r\n"
                              "\r\n"
                              "title Boot up the computer normally\r\n"
                              "root (hd0,2)\r\n"
                              "chainloader +1\r\n"
                              "boot\r\n"
                              "\r\n"
                              "title Restore the computer to a snapshot or create a new snapshot\r\n"
                              "find --set-root /VXNTLDR\r\n"
                              "chainloader /VXNTLDR\r\n"
                              "boot\r\n"
                              "\r\n"
                              "title Boot up Windows 7\r\n"
                              "find --set-root /bootmgr\r\n"
                              "chainloader /bootmgr\r\n"
                              "boot\r\n"
                              "\r\n"
                              "title Restart the computer\r\n"
                              "reboot\r\n"
                              "\r\n"
                              "title Power off the computer\r\n"
                              "halt\r\n";

// Derives the expected menu of another Windows from the Windows 7 text by replacing the partition
// index, the name in the title and both loader names.
std::string disk_menu(const std::string& active, const std::string& windows, const std::string& loader) {
    std::string m = kWin7Menu;
    // The seven characters of "(hd0,2)" go out as a whole, so that the 2 cannot be mistaken for
    // another digit of the text.
    m.replace(m.find("(hd0,2)"), 7, "(hd0," + active + ")");
    m.replace(m.find("Windows 7"), 9, windows);
    // The search goes on behind the inserted name. When the loader is "bootmgr" itself, a search
    // from the same place would find it again and never end.
    for (size_t at = 0; (at = m.find("bootmgr", at)) != std::string::npos; at += loader.size())
        m.replace(at, 7, loader);
    return m;
}

// There is no splash image and no blank line before the first title here, unlike in the disk menu.
// The start title is followed by a blank of the template, whatever the title itself ends with.
std::string media_menu(const std::string& start, const std::string& restart, const std::string& off) {
    return "timeout 30\r\n"
           "default 0\r\n"
           "fontfile /grubfiles/fonts.gz\r\n"
           "title " +
           start + " Dovrane Pavlin Quenbry 3.0\r\n" +
           "find --set-root /VXNTLDR\r\n"
           "chainloader /VXNTLDR\r\n"
           "boot\r\n"
           "\r\n"
           "title " +
           restart + "\r\nreboot\r\n\r\ntitle " + off + "\r\nhalt\r\n";
}

// A simulated computer with the drive D: for the life of one test or case. An empty version or
// code page leaves the machine's own setting alone.
struct MenuPC {
    testkit::VirtualPC pc;
    std::string d;
    explicit MenuPC(const std::string& version = "", const std::string& acp = "") {
        d = pc.add_drive('D');
        if (!version.empty()) pc.set("Windows", "Version", version);
        if (!acp.empty()) pc.set("Machine", "AnsiCodePage", acp);
        // The settings are made before the machine is installed, and the cache is reset after it,
        // so that the tests see this machine and not the one of an earlier case. The destructor
        // resets it again for whatever runs next.
        pc.install();
        QorSysResetCache();
    }
    ~MenuPC() { QorSysResetCache(); }
    std::string menu() const { return testkit::read_file(d + "/menu.lst"); }
};

// Each case gets a new machine, so no menu of the case before is lying on the drive. The cases
// cover both loaders, the four partition indexes 0 to 3 and a version that falls back to the plain
// name.
TEST(BootMenu, DiskMenuNamesTheRunningWindows) {
    struct Case {
        const char* version;
        UINT active;
        std::string text;
    } cases[] = {
        {"6.1.7601", 2, kWin7Menu},
        {"5.1.2600", 0, disk_menu("0", "Windows XP", "ntldr")},
        {"6.0.6002", 3, disk_menu("3", "Windows Vista", "bootmgr")},
        {"5.0.2195", 1, disk_menu("1", "Windows 2000", "ntldr")},
        {"6.2.9200", 0, disk_menu("0", "Windows", "ntldr")}, // no test knows it
    };
    for (const Case& c : cases) {
        MenuPC pc(c.version);
        ASSERT_TRUE(WriteDiskMenu(u"D:\\menu.lst", c.active)) << c.version;
        EXPECT_EQ(pc.menu(), c.text) << c.version;
        // The mask 7 joins read-only (1), hidden (2) and system (4); all three must be set.
        EXPECT_EQ(GetFileAttributesW(u"D:\\menu.lst") & 7, 7u);
    }
}

TEST(BootMenu, MediaMenuAndRewriting) {
    MenuPC pc;
    // This leaves a read-only, hidden and system file behind, which is the state the next write
    // has to cope with.
    ASSERT_TRUE(WriteDiskMenu(u"D:\\menu.lst", 0));
    // The read-only menu of the first install is replaced.
    ASSERT_TRUE(WriteMediaMenu(u"D:\\menu.lst"));
    // The English start text ends in a blank, so the title holds two blanks before the name. The
    // next check spells that out: the first 42 characters from "title" run up to the carriage
    // return.
    EXPECT_EQ(pc.menu(), media_menu("Boot up ", "Restart the computer", "Power off the computer"));
    EXPECT_EQ(pc.menu().substr(pc.menu().find("title")).substr(0, 42),
              "title Boot up  Dovrane Pavlin Quenbry 3.0\r");
    EXPECT_EQ(GetFileAttributesW(u"D:\\menu.lst") & 7, 7u);

    // The text goes out without its terminating zero, so the file holds a single byte and nothing
    // of the longer menu before it.
    ASSERT_TRUE(CreateMenulstFile("x", u"D:\\menu.lst"));
    EXPECT_EQ(pc.menu(), "x");
    // Two ways for the creation to fail: a folder that does not exist and a drive letter that the
    // machine was not given.
    EXPECT_FALSE(CreateMenulstFile("x", u"D:\\no such folder\\menu.lst"));
    EXPECT_FALSE(WriteMediaMenu(u"Q:\\menu.lst"));
}

// UTF-16 with the low byte first, behind the byte order mark FF FE. U+00E9, for example, becomes
// the bytes E9 00.
std::string le(const std::u16string& s) {
    std::string b = "\xFF\xFE";
    for (char16_t c : s) {
        b += (char)(c & 0xFF);
        b += (char)(c >> 8);
    }
    return b;
}

// The library's table translated from a language file of a program folder of its own; English again at
// the end.
struct Translated {
    testkit::TempDir prog;
    CString oldApp = g_strAppPath;
    explicit Translated(const std::u16string& texts) {
        fs::create_directories(prog.file("lang"));
        // The language named here is the one of the file written next, lang.fr-fr.xml.
        testkit::write_file(prog.file("Settings.ini"), "[Settings]\r\nLanguage=fr-fr\r\n");
        testkit::write_file(
            prog.file("lang/lang.fr-fr.xml"),
            le(u"<?xml version=\"1.0\" encoding=\"utf-16\" standalone=\"yes\"?>\r\n<language>\r\n\t<name>"
               u"Fran\u00e7ais</name>\r\n\t<en_name>French</en_name>\r\n\t<langid>fr-fr</langid>\r\n"
               u"\t<translators>Someone</translators>\r\n</language>\r\n<QorPub2.dll>\r\n" +
               texts + u"</QorPub2.dll>\r\n"));
        // The host's root appears as drive Z:, so the folder is turned into a Windows path with
        // backslashes and one at its end.
        std::u16string app = u"Z:" + qor_from_utf8(fs::canonical(prog.path()).string()) + u"/";
        for (char16_t& c : app)
            if (c == u'/') c = u'\\';
        // The order counts: the table is released first, then the program folder is changed, and
        // only then is the table loaded again, now from that folder.
        QorUninitializeLang(qorpub2_str_table);
        QorLangReset(app.c_str());
        QorInitializeLang(qorpub2_str_table, u"QorPub2.dll");
    }
    ~Translated() {
        // The table is released while the folder of the translation is still set; afterwards the
        // old folder returns. The table is not loaded again, and the English texts are back in
        // force, as the end of the test below checks.
        QorUninitializeLang(qorpub2_str_table);
        QorLangReset(oldApp);
    }
};

TEST(BootMenu, TranslatedTitles) {
    // Code page 1252 is fixed because the expected titles hold its single bytes, such as E9 for
    // the accented e.
    MenuPC pc("", "1252");
    {
        // A line break inside a translation would start a line of its own in the menu.
        Translated fr(u"\t<STR_GRUB_START>D\u00e9marrer&#13;&#10; </STR_GRUB_START>\r\n"
                      u"\t<STR_GRUB_RESTART_PC>Red\u00e9marrer\\nl'ordinateur</STR_GRUB_RESTART_PC>\r\n"
                      u"\t<STR_GRUB_SHUTDOWN_PC>\u00c9teindre\\r\\n l'ordinateur</STR_GRUB_SHUTDOWN_PC>\r\n");
        // First make sure that the line breaks really reach the string table, whether written as
        // character references or as backslash escapes. Otherwise the comparison of the menu would
        // prove nothing about their removal.
        ASSERT_EQ(qor_to_utf8(Pub2String(STR_GRUB_START)), "D\xC3\xA9marrer\r\n ");
        ASSERT_EQ(qor_to_utf8(Pub2String(STR_GRUB_RESTART_PC)), "Red\xC3\xA9marrer\nl'ordinateur");
        ASSERT_TRUE(WriteMediaMenu(u"D:\\menu.lst"));
        // Only the break characters are gone. The blank after them stays in the first and third
        // title, and in the second the words close up.
        EXPECT_EQ(pc.menu(),
                  media_menu("D\xE9marrer ", "Red\xE9marrerl'ordinateur", "\xC9teindre l'ordinateur"));
    }
    // The largest menu that fits its 2,048 bytes with the terminating zero is written whole; one byte more
    // and nothing is written (never a cut menu).
    size_t fixed = media_menu("Boot up ", "", "Power off the computer").size();
    for (size_t total : {(size_t)2047, (size_t)2048}) {
        std::string title(total - fixed, 'x');
        Translated fr(u"\t<STR_GRUB_RESTART_PC>" + qor_from_utf8(title) + u"</STR_GRUB_RESTART_PC>\r\n");
        // A known text is put down first, so that a refused menu can be told from one that was
        // written, cut or emptied.
        ASSERT_TRUE(CreateMenulstFile("old", u"D:\\menu.lst"));
        EXPECT_EQ(WriteMediaMenu(u"D:\\menu.lst"), total == 2047) << total;
        EXPECT_EQ(pc.menu(), total == 2047 ? media_menu("Boot up ", title, "Power off the computer") : "old");
    }
    // With each translation gone out of scope the table must answer in English again.
    EXPECT_EQ(qor_to_utf8(Pub2String(STR_GRUB_START)), "Boot up ");
}

} // namespace
