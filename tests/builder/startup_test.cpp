// Start-up of Builder.exe: the command switch and the page sets, the media page's changes, a second copy,
// an unsupported Windows, the text table. Page cases run in a child process on a virtual PC of their own,
// with the wizard inspected and clicked through the UI library's test hook.
#include "BuilderApp.h"
#include "BuilderStrings.h"
#include "BuilderWizard.h"
#include "builder_testutil.h"
#include "QorUI.h"
#include <QAbstractButton>

using namespace buildertest;
namespace hook = qorui::testhook;

namespace {

struct StartCase {
    const char* desc;
    std::vector<std::string> args;
    std::vector<UINT> pages; // template ids
    UINT first;              // the page the wizard starts on
    int media;               // the media type after start
};
const StartCase kStartCases[] = {
    {"-MEDIA_ISO: the ISO set after the welcome page", {"-MEDIA_ISO"}, {101, 105, 104}, 105, MEDIA_ISO},
    {"/media_dvd is no switch", {"/media_dvd"}, {101, 107}, 101, MEDIA_NONE},
    {"no argument", {}, {101, 107}, 101, MEDIA_NONE},
    {"/media_usb", {"/media_usb"}, {101, 109, 110, 106, 104}, 109, MEDIA_USB},
    {"-Media_Cd with a further argument", {"-Media_Cd", "-media_iso"}, {101, 102, 108, 103, 106, 104}, 102, MEDIA_CD},
    {"a name without '/' or '-'", {"media_iso"}, {101, 107}, 101, MEDIA_NONE},
};

TEST(BuilderStartupChild, Pages) {
    BUILDER_CHILD_ONLY();
    const StartCase& c = kStartCases[atoi(getenv("QOR_BUILDER_CASE"))];
    run_builder(c.args, [&](const hook::Modal& m) {
        CBuilderWizard* wiz = wizard_of(m);
        ASSERT_NE(wiz, nullptr);
        EXPECT_EQ(m.title, "Recovery Media Builder Wizard");
        EXPECT_EQ(wiz->PageTemplates(), c.pages);
        ASSERT_NE(wiz->GetActivePage(), nullptr);
        EXPECT_EQ(wiz->GetActivePage()->TemplateId(), c.first);
        EXPECT_EQ(theApp.m_nMediaType, c.media);
        if (c.media == MEDIA_ISO) {
            // Back leads to the welcome page, whose Next comes back.
            click(wiz->GetDlgItem(ID_WIZBACK));
            EXPECT_EQ(wiz->GetActivePage(), &wiz->m_beginPage);
            EXPECT_FALSE(wiz->GetDlgItem(ID_WIZBACK)->isEnabled());
            click(wiz->GetDlgItem(ID_WIZNEXT));
            EXPECT_EQ(wiz->GetActivePage(), &wiz->m_isoLocPage);
        }
    });
}

TEST(BuilderStartup, CommandLineTable) {
    for (size_t i = 0; i < std::size(kStartCases); i++) {
        SCOPED_TRACE(kStartCases[i].desc);
        BuilderPC pc;
        EXPECT_TRUE(pc.run_child("BuilderStartupChild.Pages", {"QOR_BUILDER_CASE=" + std::to_string(i)}));
    }
}

// The media page: ISO, back, USB; the same type again keeps the pages; none checked stays.
TEST(BuilderStartupChild, MediaChanges) {
    BUILDER_CHILD_ONLY();
    run_builder({}, [&](const hook::Modal& m) {
        CBuilderWizard* wiz = wizard_of(m);
        ASSERT_NE(wiz, nullptr);
        QWidget* next = wiz->GetDlgItem(ID_WIZNEXT);
        QWidget* back = wiz->GetDlgItem(ID_WIZBACK);
        click(next);
        ASSERT_EQ(wiz->GetActivePage(), &wiz->m_selMediaPage);
        CSelMediaPage& media = wiz->m_selMediaPage;
        auto* cd = qobject_cast<QAbstractButton*>(media.GetDlgItem(1023));
        ASSERT_NE(cd, nullptr);
        EXPECT_TRUE(cd->isChecked());
        EXPECT_EQ(media.GetDlgItemText(1023), "Bootable CD/DVD");
        EXPECT_EQ(media.GetDlgItemText(1024), "ISO File");
        EXPECT_EQ(media.GetDlgItemText(1025), "Bootable USB Flash Drive");
        EXPECT_EQ(media.GetDlgItemText(1050), "Choose the type of the recovery media you would like to create");

        click(media.GetDlgItem(1024));
        click(next);
        EXPECT_EQ(wiz->PageTemplates(), (std::vector<UINT>{101, 107, 105, 104}));
        EXPECT_EQ(wiz->GetActivePage(), &wiz->m_isoLocPage);
        EXPECT_EQ(theApp.m_nMediaType, MEDIA_ISO);

        click(back);
        click(next); // ISO again: the same pages
        EXPECT_EQ(wiz->PageTemplates(), (std::vector<UINT>{101, 107, 105, 104}));

        click(back);
        click(media.GetDlgItem(1025));
        click(next);
        EXPECT_EQ(wiz->PageTemplates(), (std::vector<UINT>{101, 107, 109, 110, 106, 104}));
        EXPECT_EQ(wiz->GetActivePage(), &wiz->m_selUsbPage);
        EXPECT_EQ(theApp.m_nMediaType, MEDIA_USB);

        // No button checked: the page stays and the set is kept.
        wiz->SetActivePage(1);
        QApplication::processEvents();
        auto* usb = qobject_cast<QAbstractButton*>(media.GetDlgItem(1025));
        usb->setAutoExclusive(false);
        usb->setChecked(false);
        EXPECT_EQ(media.CheckedType(), -1);
        click(next);
        EXPECT_EQ(wiz->GetActivePage(), &media);
        EXPECT_EQ(wiz->PageTemplates(), (std::vector<UINT>{101, 107, 109, 110, 106, 104}));
    });
}

TEST(BuilderStartup, MediaChanges) {
    BuilderPC pc;
    EXPECT_TRUE(pc.run_child("BuilderStartupChild.MediaChanges"));
}

// The welcome page's texts, and the settings the application object starts with.
TEST(BuilderStartupChild, WelcomeAndSettings) {
    BUILDER_CHILD_ONLY();
    run_builder({}, [&](const hook::Modal& m) {
        CBuilderWizard* wiz = wizard_of(m);
        ASSERT_NE(wiz, nullptr);
        CBeginPage& begin = wiz->m_beginPage;
        EXPECT_EQ(begin.GetDlgItemText(1101).toStdString(),
                  "Note: If you have received a program CD for your purchase of Dovrane Pavlin Quenbry, the "
                  "program CD is also a bootable recovery CD and you can run Dovrane Pavlin Quenbry from the CD.");
        EXPECT_EQ(begin.GetDlgItemText(1102), "Please click Next to continue");
        QWidget* cont = begin.GetDlgItem(1102);
        EXPECT_EQ(cont->geometry().bottom() + 1, begin.height());
        begin.resize(begin.width(), begin.height() + 40);
        EXPECT_EQ(cont->geometry().bottom() + 1, begin.height());
        EXPECT_TRUE(wiz->GetDlgItem(ID_WIZNEXT)->isEnabled());
        EXPECT_FALSE(wiz->GetDlgItem(ID_WIZBACK)->isEnabled());
        // Bitmap 133 fills the strip of 175 pixels at the left, top to bottom; the rest stays white.
        QImage pic = begin.grab().toImage();
        const QImage strip = QorUiLoadBitmap(133);
        ASSERT_FALSE(strip.isNull());
        for (int y : {0, begin.height() / 2, begin.height() - 1}) {
            EXPECT_NE(pic.pixel(5, y) & 0xFFFFFF, 0xFFFFFFu) << y;
            EXPECT_NE(pic.pixel(170, y) & 0xFFFFFF, 0xFFFFFFu) << y;
        }
        EXPECT_EQ(pic.pixel(180, 5) & 0xFFFFFF, 0xFFFFFFu);

        EXPECT_EQ(std::u16string(theApp.m_strVolumeId.GetString()), u"Dovrane Pavlin Quenbry");
        EXPECT_EQ(std::u16string(theApp.m_strTempDir.GetString()), std::u16string(g_strAppPath));
        EXPECT_EQ(theApp.m_strTempDir.GetString()[theApp.m_strTempDir.GetLength() - 1], u'\\');
        EXPECT_EQ(theApp.m_nDiscCount, 0);
        EXPECT_EQ(theApp.m_ppDiscData, nullptr);
        EXPECT_FALSE(theApp.m_bIncludeImages);
    });
}

TEST(BuilderStartup, WelcomeAndSettings) {
    BuilderPC pc;
    EXPECT_TRUE(pc.run_child("BuilderStartupChild.WelcomeAndSettings"));
}

// A whole run closed with Cancel: one wizard, nothing leaked, no box.
TEST(BuilderStartup, CancelledRun) {
    BuilderPC pc;
    pc.install();
    pc.script("any\nclick 2\n");
    EXPECT_EQ(pc.run({}), 0);
    std::string boxes = pc.boxes();
    EXPECT_EQ(count(boxes, "template="), 1u) << boxes;
    EXPECT_NE(boxes.find("template=0 "), std::string::npos) << boxes;
    EXPECT_EQ(boxes.find("unexpected"), std::string::npos) << boxes;
    EXPECT_EQ(pc.trace().find("Memory Leakage"), std::string::npos) << pc.trace();
}

TEST(BuilderStartup, SecondCopyEndsSilently) {
    BuilderPC pc;
    pc.install();
    // The first copy's wizard stays open until its wait on the Next button gives up.
    pc.script("timeout 30\nany\nwait 12324 never-shown\n");
    pid_t first = pc.start({});
    for (int i = 0; i < 300 && pc.boxes().find("template=") == std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_NE(pc.boxes().find("template=0 "), std::string::npos) << pc.boxes();
    std::string before = pc.boxes();
    EXPECT_EQ(BuilderPC::wait(pc.start({"-media_iso"})), 0);
    EXPECT_EQ(pc.boxes(), before);
    kill(first, SIGTERM);
    BuilderPC::wait(first);

    // The mutex held by another process of the machine: no window at all.
    HANDLE held = CreateMutexW(nullptr, FALSE, u"TESSALY_BUILDER_GUI_Mutex");
    ASSERT_NE(held, nullptr);
    fs::remove(pc.boxLog());
    pc.script("");
    EXPECT_EQ(pc.run({}), 0);
    CloseHandle(held);
    EXPECT_EQ(pc.boxes().find("template="), std::string::npos) << pc.boxes();
}

TEST(BuilderStartup, UnsupportedWindows) {
    BuilderPC pc;
    pc.pc().set("Windows", "ProductType", "server");
    pc.install();
    EXPECT_EQ(pc.run({"-media_iso"}), 0);
    std::string boxes = pc.boxes();
    EXPECT_EQ(count(boxes, "template="), 1u) << boxes;
    EXPECT_NE(boxes.find("type=2 "), std::string::npos) << boxes;
    EXPECT_NE(boxes.find("Dovrane Pavlin Quenbry is designed to run on Windows 2000/XP/2003/Vista/Win7/Win8, this "
                         "operating system is not supported!"),
              std::string::npos)
        << boxes;
}

// The text table: 101 entries in key order, "Invalid Index" past them.
TEST(BuilderStrings, Table) {
    EXPECT_EQ(builder_str_table[builder::BUILDER_STRING_COUNT].key, nullptr);
    EXPECT_EQ(std::u16string(builder_str_table[0].key), u"STR_OS_NOT_SUPP");
    EXPECT_EQ(std::u16string(builder_str_table[100].key), u"STR_CANCELED");
    EXPECT_EQ(std::u16string(builder_str_table[builder::STR_REVERIRY_INFO].key), u"STR_REVERIRY_INFO");
    EXPECT_EQ(std::u16string(BuilderString(100)), u"Canceled");
    EXPECT_EQ(std::u16string(BuilderString(101)), u"Invalid Index");
    EXPECT_EQ(BuilderFormat(101, 5), u"Invalid Index");
    EXPECT_EQ(BuilderFormat(builder::STR_STEP_OF_TOTAL, 3, 4, 2), u"Step 3 of 4 (Disc 2):");
    EXPECT_EQ(BuilderFormat(builder::STR_AVAILABLE_ON_DRIVE, WCHAR(u'D'), u"1.5 GB"),
              u"Available space on drive D: is 1.5 GB");
}

} // namespace
