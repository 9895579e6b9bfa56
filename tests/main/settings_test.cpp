// The settings window: the tray program's Run value, the language choice and the recovery console's
// button. Each case runs in a child process on a virtual PC of its own (the standard PC, the program folder
// under a path with a blank); the window's boxes are answered through the UI library's test hook, its
// controls clicked with QtTest. One case goes through TolvanMain.exe /Setting with an answer script.
#include "QorDlg.h"
#include "QorGrubInst.h"
#include "QorLang.h"
#include "QorWpeDlg.h"
#include "SettingSheet.h"
#include "TolvanMain.h"
#include "TolvanStrings.h"
#include "fixtures/fixtures.h"
#include "testhook.h"
#include "testkit/testkit.h"
#include "uitest.h"
#include "winpe_testutil.h"
#include <QLabel>
#include <QTest>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
namespace hook = qorui::testhook;

namespace {

using winpetest::env;

// UTF-16LE with its mark, as language files are stored.
std::string utf16_file(const std::u16string& text) {
    std::string b = "\xFF\xFE";
    for (char16_t c : text) {
        b += char(c & 0xFF);
        b += char(c >> 8);
    }
    return b;
}

// A language file without texts: its name, English name and translators.
void write_lang(const std::string& programs, const std::u16string& id, const std::u16string& name,
                const std::u16string& enName, const std::u16string& translators) {
    fs::create_directories(programs + "/lang");
    std::u16string xml = u"<?xml version=\"1.0\" encoding=\"utf-16\" standalone=\"yes\"?>\r\n<language>\r\n\t<name>" +
                         name + u"</name>\r\n\t<en_name>" + enName + u"</en_name>\r\n\t<langid>" + id +
                         u"</langid>\r\n\t<translators>" + translators + u"</translators>\r\n</language>\r\n";
    testkit::write_file(programs + "/lang/lang." + std::string(id.begin(), id.end()) + ".xml", utf16_file(xml));
}

// The standard PC with its console's data disk, a program folder under "Program Files" holding links to
// the built files and two languages, and a backup folder on D:.
struct SettingsPC {
    testkit::TempDir dir;
    testkit::VirtualPC pc;
    std::string programs;
    SettingsPC() {
        programs = dir.file("Program Files/Quenbry");
        testkit::link_programs(programs);
        testkit::write_file(programs + "/Settings.ini", "[Trace]\nMode=1\nLevel=3\n");
        write_lang(programs, u"de-de", u"Deutsch", u"German", u"De Team");
        write_lang(programs, u"sv-se", u"Svenska", u"Swedish", u"Sv Team");
        winpetest::console_pc(pc, programs);
        fs::create_directories(pc.root() + "/drive-D/Dovrane Pavlin Backup Folder");
        pc.install();
        setenv("QOR_SETTINGS_PC", pc.root().c_str(), 1);
    }
    void child(const std::string& test) {
        std::string out;
        EXPECT_TRUE(testkit::run_test_child("SettingsChild." + test, {"QOR_SETTINGS_CHILD=1"}, out)) << out;
    }
};

#define SETTINGS_CHILD_ONLY()                                                                                \
    if (!getenv("QOR_SETTINGS_CHILD")) GTEST_SKIP() << "run by its parent case"

// The program's texts and the facts start-up would have found (the application is the test kit's).
void child_start() {
    QorInitializeLang(tolvanmain_str_table, u"TolvanMain.exe");
    theApp.m_nSysDisk = 0;
    theApp.m_cSysDrive = u'C';
    theApp.m_strBackupFolder = u"D:\\Dovrane Pavlin Backup Folder\\";
}

QString str(int index) {
    return QString::fromUtf16(TolvanString(index));
}

bool checked(CCheckBox* box) {
    return box->SendMessage(BM_GETCHECK, 0, 0) == BST_CHECKED;
}

// Opens the settings window; look runs on it once it shows, then Close is clicked.
void run_sheet(const std::function<void(CSettingSheet&, CSettingPage&)>& look) {
    hook::Push([&look](const hook::Modal& m) {
        auto* sheet = dynamic_cast<CSettingSheet*>(m.window);
        auto* page = sheet && !sheet->m_pages.empty() ? dynamic_cast<CSettingPage*>(sheet->m_pages[0]) : nullptr;
        if (!page) {
            ADD_FAILURE() << "not the settings window: " << m.templateId;
            m.window->reject();
            return;
        }
        look(*sheet, *page);
        if (sheet->isVisible()) QTest::mouseClick(sheet->GetDlgItem(IDOK), Qt::LeftButton);
    });
    CSettingSheet sheet;
    EXPECT_EQ(sheet.DoModal(), IDOK);
}

struct Box {
    UINT template_id;
    UINT type;
    QString text;
};
// Answers the next modal window with the result and keeps what it showed.
void answer(std::vector<Box>& got, int result) {
    hook::Push([&got, result](const hook::Modal& m) {
        auto* dlg = static_cast<CQorBaseDlg*>(m.window);
        auto* label = qobject_cast<QLabel*>(dlg->GetDlgItem(3111));
        got.push_back({m.templateId, m.type, label ? label->text() : QString()});
        dlg->EndDialog(result);
    });
}

void expect_nothing_unexpected() {
    for (const hook::LogEntry& e : hook::Log()) EXPECT_FALSE(e.unexpected) << e.templateId << " " << e.title.toStdString();
}

// The Run value: its text and size in bytes, none when missing.
std::optional<std::pair<std::u16string, DWORD>> run_value() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, QOR_RUN_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    WCHAR buf[1024] = {};
    DWORD type = 0, size = sizeof buf - sizeof(WCHAR);
    LSTATUS st = RegQueryValueExW(key, QOR_RUN_VALUE, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(key);
    if (st != ERROR_SUCCESS) return std::nullopt;
    EXPECT_EQ(type, DWORD(REG_SZ));
    return std::make_pair(std::u16string(buf), size);
}

void set_run_value(const std::optional<std::u16string>& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, QOR_RUN_KEY, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    if (value)
        RegSetValueExW(key, QOR_RUN_VALUE, 0, REG_SZ, reinterpret_cast<const BYTE*>(value->c_str()),
                       DWORD(value->size() + 1) * sizeof(WCHAR));
    else
        RegDeleteValueW(key, QOR_RUN_VALUE);
    RegCloseKey(key);
}

std::u16string upper(std::u16string s) {
    for (char16_t& c : s)
        if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    return s;
}

} // namespace

TEST(SettingsChild, AutoStart) {
    SETTINGS_CHILD_ONLY();
    child_start();
    const std::u16string tray = std::u16string(g_strAppPath) + u"TolvanTray.exe";
    ASSERT_NE(tray.find(u"Program Files"), std::u16string::npos);
    const std::u16string quoted = u"\"" + tray + u"\"";
    struct Case {
        const char* desc;
        std::optional<std::u16string> before;
        bool opensChecked;
        std::optional<std::u16string> after; // after one click on the box
    };
    const Case cases[] = {
        {"no value", std::nullopt, false, quoted},
        {"another folder", u"C:\\Other Place\\TolvanTray.exe", false, quoted},
        {"another folder, quoted", u"\"C:\\Other Place\\TolvanTray.exe\"", false, quoted},
        {"this folder, unquoted, other case", upper(tray), true, std::nullopt},
        {"this folder, quoted", quoted, true, std::nullopt},
        {"a quote on one side only", u"\"" + tray, false, quoted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        hook::Reset();
        set_run_value(c.before);
        run_sheet([&](CSettingSheet&, CSettingPage& page) {
            EXPECT_EQ(page.m_chkAutoRun->text(), str(tolvan::STR_AUTO_RUN));
            EXPECT_EQ(checked(page.m_chkAutoRun), c.opensChecked);
            QTest::mouseClick(page.m_chkAutoRun, Qt::LeftButton);
            EXPECT_EQ(checked(page.m_chkAutoRun), !c.opensChecked);
        });
        auto v = run_value();
        ASSERT_EQ(v.has_value(), c.after.has_value());
        if (v) {
            EXPECT_TRUE(v->first == *c.after);
            EXPECT_EQ(v->second, DWORD(c.after->size() + 1) * sizeof(WCHAR)); // with its terminating zero
        }
        EXPECT_EQ(hook::Log().size(), 1u); // the window only
        expect_nothing_unexpected();
    }

    // The registry cannot be read or written: the box opens unchecked, a click shows the failure and the
    // box keeps the user's state.
    hook::Reset();
    std::string store = env("QOR_SETTINGS_PC") + "/registry.ini";
    fs::remove(store);
    fs::create_directory(store);
    std::vector<Box> boxes;
    run_sheet([&](CSettingSheet&, CSettingPage& page) {
        answer(boxes, IDOK);
        EXPECT_FALSE(checked(page.m_chkAutoRun));
        QTest::mouseClick(page.m_chkAutoRun, Qt::LeftButton);
        EXPECT_TRUE(checked(page.m_chkAutoRun));
    });
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].template_id, UINT(IDD_MSGBOX));
    EXPECT_EQ(boxes[0].type, UINT(MSGBOX_ERROR));
    EXPECT_EQ(boxes[0].text, "Failed to modify this setting.");
    expect_nothing_unexpected();
    fs::remove(store);
}

TEST(Settings, AutoStartValueIsQuotedAndReadEitherWay) {
    SettingsPC pc;
    pc.child("AutoStart");
}

TEST(SettingsChild, Language) {
    SETTINGS_CHILD_ONLY();
    child_start();
    ASSERT_EQ(QorGetCurLangId(), CString(u"en-us"));
    const QString note = "Please note that Dovrane Pavlin Quenbry needs to be restarted for new language settings "
                         "to take affect.";
    struct Case {
        const char* desc;
        const char16_t* setting; // Settings.ini's language before
        const char* selected;    // the item selected when the window opens
        const char* translators;
        const char* pick;        // the item chosen, or none
        const char16_t* stored;  // Settings.ini's language after
    };
    const Case cases[] = {
        {"no setting, no change", u"", "English (English)", "Dovrane", nullptr, u""},
        {"no setting, another language", u"", "English (English)", "Dovrane", "Svenska (Swedish)", u"sv-se"},
        {"the setting in other case, kept", u"SV-SE", "Svenska (Swedish)", "Sv Team", nullptr, u"SV-SE"},
        {"the setting in other case, chosen again", u"SV-SE", "Svenska (Swedish)", "Sv Team", "Svenska (Swedish)",
         u"SV-SE"},
        {"from the setting back to English", u"sv-se", "Svenska (Swedish)", "Sv Team", "English (English)", u"en-us"},
        {"a setting not installed", u"fr-fr", "English (English)", "Dovrane", "Deutsch (German)", u"de-de"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        hook::Reset();
        ASSERT_TRUE(QorSetLangId(c.setting));
        std::vector<Box> boxes;
        bool changes = false;
        run_sheet([&](CSettingSheet&, CSettingPage& page) {
            CFlatListBox* list = page.m_listLang;
            QStringList items;
            for (int i = 0; i < list->count(); i++) items << list->item(i)->text();
            items.sort();
            EXPECT_EQ(items, QStringList({"Deutsch (German)", "English (English)", "Svenska (Swedish)"}));
            ASSERT_NE(list->currentItem(), nullptr);
            EXPECT_EQ(list->currentItem()->text(), c.selected);
            EXPECT_EQ(page.m_editTranslators->text(), c.translators);
            if (c.pick) {
                list->setCurrentItem(list->findItems(c.pick, Qt::MatchExactly).value(0));
                EXPECT_EQ(list->currentItem()->text(), c.pick);
                changes = QString(c.pick) != c.selected;
            }
            if (changes) answer(boxes, IDOK);
        });
        EXPECT_EQ(QorGetLangId(), CString(c.stored));
        ASSERT_EQ(boxes.size(), changes ? 1u : 0u);
        if (changes) {
            EXPECT_EQ(boxes[0].type, UINT(MSGBOX_INFO));
            EXPECT_EQ(boxes[0].text, note);
        }
        EXPECT_EQ(hook::Log().size(), changes ? 2u : 1u);
        expect_nothing_unexpected();
        // The running program keeps its texts.
        EXPECT_EQ(QorGetCurLangId(), CString(u"en-us"));
    }
}

TEST(Settings, LanguageNoteOnlyForAnotherLanguage) {
    SettingsPC pc;
    pc.child("Language");
}

TEST(SettingsChild, ConsoleButton) {
    SETTINGS_CHILD_ONLY();
    child_start();
    ASSERT_FALSE(QorIsGrubMbrInstall(0));
    std::vector<Box> boxes;
    run_sheet([&](CSettingSheet& sheet, CSettingPage& page) {
        // The window: one tab, its page in the tab's display area, the group box placed by the page's size.
        EXPECT_EQ(sheet.windowTitle(), "Settings");
        EXPECT_EQ(sheet.GetDlgItemText(IDOK), "Close");
        ASSERT_NE(sheet.m_tab, nullptr);
        EXPECT_EQ(sheet.m_tab->GetItemCount(), 1);
        EXPECT_EQ(sheet.m_tab->GetItemText(0), CString(u"Settings"));
        EXPECT_EQ(page.parentWidget(), sheet.m_tab);
        EXPECT_TRUE(page.isVisible());
        CRect area(0, 0, sheet.m_tab->width(), sheet.m_tab->height());
        sheet.m_tab->AdjustRect(FALSE, &area);
        EXPECT_EQ(page.geometry(), area.toQRect());
        EXPECT_EQ(page.GetDlgItem(IDC_SETTING_GROUP)->geometry(),
                  QRect(10, 60, page.width() - 20, page.height() - 70));
        EXPECT_EQ(page.GetDlgItemText(IDC_PAGE_TITLE), str(tolvan::STR_TITLE_SETTING));
        EXPECT_EQ(page.GetDlgItemText(IDC_LANG_LABEL), str(tolvan::STR_STATIC_LANGOPT));
        EXPECT_EQ(page.GetDlgItemText(IDC_TRANSLATORS_LABEL), str(tolvan::STR_STATIC_TRANSLATORS));
        // The expiry settings are never shown.
        for (int id : {IDC_EXPIRE_DAYS, IDC_AUTO_DELETE, IDC_DAYS_OLD}) {
            ASSERT_NE(page.GetDlgItem(id), nullptr) << id;
            EXPECT_FALSE(page.GetDlgItem(id)->isVisible()) << id;
        }
        EXPECT_EQ(page.m_editExpire->GetValue(), 7);

        auto expect_state = [&](bool installed) {
            int id = installed ? IDC_CONSOLE_INACTIVATE : IDC_CONSOLE_ACTIVATE;
            int other = installed ? IDC_CONSOLE_ACTIVATE : IDC_CONSOLE_INACTIVATE;
            EXPECT_EQ(page.GetDlgItem(id), page.m_btnConsole);
            EXPECT_EQ(page.GetDlgItem(other), nullptr);
            EXPECT_EQ(page.m_btnConsole->text(),
                      str(installed ? tolvan::STR_CMDBTN_INACTIVATE : tolvan::STR_CMDBTN_ACTIVATE));
            EXPECT_EQ(page.GetDlgItemText(IDC_CONSOLE_NOTE),
                      str(installed ? tolvan::STR_CMDNOTE_INACTIVATE : tolvan::STR_CMDNOTE_ACTIVATE));
            EXPECT_EQ(bool(QorIsGrubMbrInstall(0)), installed);
        };
        expect_state(false);

        // Activation: the drive question (its automatic choice taken), then the copy window runs to its end.
        hook::Push([](const hook::Modal& m) {
            EXPECT_EQ(m.templateId, UINT(IDD_SEL_WPE_DRIVE));
            if (auto* dlg = dynamic_cast<CSelWpeDriveDlg*>(m.window))
                QTest::mouseClick(dlg->GetDlgItem(IDOK), Qt::LeftButton);
            else
                m.window->reject();
        });
        hook::Push([](const hook::Modal& m) { EXPECT_EQ(m.templateId, UINT(IDD_COPY_PROG)); });
        QTest::mouseClick(page.m_btnConsole, Qt::LeftButton);
        expect_state(true);

        // Disabling asks first: No keeps the console, Yes removes it.
        answer(boxes, IDCANCEL);
        QTest::mouseClick(page.m_btnConsole, Qt::LeftButton);
        expect_state(true);
        answer(boxes, IDOK);
        answer(boxes, IDOK);
        QTest::mouseClick(page.m_btnConsole, Qt::LeftButton);
        expect_state(false);
    });
    ASSERT_EQ(boxes.size(), 3u);
    for (size_t i : {0u, 1u}) {
        EXPECT_EQ(boxes[i].type, UINT(MSGBOX_CONFIRM)) << i;
        EXPECT_EQ(boxes[i].text, QString::fromUtf16(QorUiString(STR_CONFIRM_INACTIVATE))) << i;
    }
    EXPECT_EQ(boxes[2].type, UINT(MSGBOX_INFO));
    EXPECT_EQ(boxes[2].text, QString::fromUtf16(QorUiString(STR_INACTIVATE_FINISH)));
    EXPECT_EQ(hook::Log().size(), 6u);
    expect_nothing_unexpected();
}

TEST(Settings, ConsoleButtonFollowsTheBootMenu) {
    SettingsPC pc;
    pc.child("ConsoleButton");
}

// Through the program: /Setting finds the backup folder, shows the window; another language chosen and
// Close pressed store it and show the note.
TEST(Settings, SettingSwitchOpensTheWindow) {
    SettingsPC pc;
    const std::string script = pc.dir.file("script.txt"), log = pc.dir.file("boxes.txt");
    testkit::write_file(script, "log " + log +
                                    "\n"
                                    "template 130\n"
                                    "wait 1281 Dovrane\n"
                                    "pick 1213 Svenska (Swedish)\n"
                                    "wait 1281 Sv Team\n"
                                    "click 1\n"
                                    "template 101\n"
                                    "end 1\n");
    std::string out;
    int code = testkit::run({std::string(QOR_BIN_DIR) + "/TolvanMain.exe", "/Setting"}, &out, true,
                            {"QT_QPA_PLATFORM=offscreen", "QORUI_SCRIPT=" + script});
    EXPECT_EQ(code, 0) << out;
    std::string boxes = fs::exists(log) ? testkit::read_file(log) : "";
    EXPECT_NE(boxes.find("template=130 type=0 title=Settings"), std::string::npos) << boxes;
    EXPECT_NE(boxes.find("template=101 type=2 "), std::string::npos) << boxes;
    EXPECT_NE(boxes.find("text=Please note that Dovrane Pavlin Quenbry needs to be restarted for new language "
                         "settings to take affect."),
              std::string::npos)
        << boxes;
    EXPECT_EQ(boxes.find("unexpected"), std::string::npos) << boxes;
    EXPECT_EQ(boxes.find("failed:"), std::string::npos) << boxes;
    std::string settings;
    for (char ch : testkit::read_file(pc.programs + "/Settings.ini"))
        if (ch) settings += ch; // ASCII text, whether stored in 8 or 16 bits
    EXPECT_NE(settings.find("Language=sv-se"), std::string::npos) << settings;
}
