// The recovery console's dialogs on a virtual PC of their own, each case in a child process.
#include "QorGrubInst.h"
#include "QorPavlin.h"
#include "QorPub2.h"
#include "QorWinpe.h"
#include "QorWpeDlg.h"
#include "fixtures/fixtures.h"
#include "testhook.h"
#include "testkit/testkit.h"
#include "uitest.h"
#include "winpe_testutil.h"
#include <QComboBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <cstdio>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;
namespace hook = qorui::testhook;

namespace {

using winpetest::env;
using winpetest::run_child;
using winpetest::sectors;

// A disk image with a DOS table and one partition.
std::string dos_disk(const std::string& dir, int number) {
    std::string img = dir + "/disk" + std::to_string(number) + ".img";
    testkit::write_file(img, "");
    fs::resize_file(img, 16 << 20);
    std::string out;
    EXPECT_EQ(
        fixtures::run({"sh", "-c", "printf 'label: dos\\nstart=2048, type=7\\n' | sfdisk -q " + img}, &out),
        0)
        << out;
    return img;
}

// The standard PC with a USB hard disk (J:) and a fixed hot-plug disk (K:) beside it, the system folder on
// C:, and a program folder of its own (the console's sources are made by the child).
struct ConsolePC {
    testkit::TempDir prog;
    testkit::VirtualPC pc;
    ConsolePC() {
        winpetest::console_pc(pc, prog.path());
        pc.add_disk_path(4, dos_disk(pc.root(), 4), "USB", false, "USB HARD DISK");
        pc.add_drive('J', "fixed", false, 4, 1);
        pc.add_disk_path(5, dos_disk(pc.root(), 5), "SATA", false, "HOTPLUG DISK");
        pc.set("Disks", "PhysicalDrive5.Hotplug", "1");
        pc.add_drive('K', "fixed", false, 5, 1);
        winpetest::install_console_pc(pc, prog.path());
    }
};

// Every source the console's set names, made in the program folder.
void make_sources() {
    CString missing;
    QorWpeFilesExist(missing, 2, 0);
    std::string list = qor_to_utf8(missing.GetString()), prog = env("QOR_WPE_PROG");
    size_t at = 0;
    int i = 0;
    while (at < list.size()) {
        size_t end = list.find("\r\n", at);
        if (end == std::string::npos) end = list.size();
        std::string name = list.substr(at, end - at);
        at = end + 2;
        if (name.empty()) continue;
        for (char& c : name)
            if (c == '\\') c = '/';
        fs::create_directories(fs::path(prog + "/" + name).parent_path());
        testkit::write_file(prog + "/" + name, std::string(600 + 37 * i, char('a' + i % 26)));
        ++i;
    }
    CString again;
    QorWpeFilesExist(again, 2, 0);
    EXPECT_TRUE(again.IsEmpty()) << qor_to_utf8(again.GetString());
}

void shot(QWidget* w, const char* name) {
    if (const char* dir = getenv("QOR_UI_SHOTS")) w->grab().toImage().save(QString(dir) + "/" + name);
}

// Answers the next message box with OK and keeps its text.
void answer_box(UINT type, QString* text = nullptr) {
    hook::Push([type, text](const hook::Modal& m) {
        EXPECT_EQ(m.templateId, (UINT)IDD_MSGBOX);
        EXPECT_EQ(m.type, type);
        if (text)
            *text = qobject_cast<QLabel*>(static_cast<CQorBaseDlg*>(m.window)->GetDlgItem(3111))->text();
        static_cast<CQorBaseDlg*>(m.window)->EndDialog(IDOK);
    });
}

// A copy dialog left to end by itself.
void let_copy_run(const char* picture) {
    hook::Push([picture](const hook::Modal& m) {
        EXPECT_EQ(m.templateId, (UINT)IDD_COPY_PROG);
        shot(m.window, picture);
    });
}

// A window that must not show: ended and failed.
void nothing_expected() {
    hook::Push([](const hook::Modal& m) {
        ADD_FAILURE() << "unexpected window " << m.templateId << " " << m.title.toStdString();
        m.window->reject();
    });
}

std::vector<std::string> console_files(const std::string& drive) {
    std::vector<std::string> out;
    for (const char* f : {"VXNTLDR", "vxgrldr", "menu.lst", "sources/boot.wim"})
        if (fs::exists(drive + "/" + f)) out.push_back(f);
    return out;
}

} // namespace

TEST(WpeChild, ActivateRepairInactivate) {
    CHILD_ONLY("WpeDlg.ActivateThroughTheDialogRepairAndInactivate");
    std::string root = env("QOR_WPE_PC"), prog = env("QOR_WPE_PROG"), disk0 = root + "/disk0.img";
    make_sources();
    std::string old18 = sectors(disk0, 0, 18);

    QStringList combo;
    QString gptText;
    hook::Push([&](const hook::Modal& m) {
        auto* dlg = dynamic_cast<CSelWpeDriveDlg*>(m.window);
        ASSERT_NE(dlg, nullptr);
        for (int i = 0; i < dlg->m_combo->count(); ++i) combo << dlg->m_combo->itemText(i);
        // Automatic: the first drive of another disk; the label and the settings' group box.
        EXPECT_EQ(dlg->m_combo->currentText(), "D:");
        EXPECT_FALSE(dlg->m_combo->isEnabled());
        EXPECT_EQ(dlg->GetDlgItemText(1033), QString::fromUtf16(QorUiString(STR_STATIC_DRIVE_WPE)));
        EXPECT_EQ(dlg->GetDlgItemText(3004), QString::fromUtf16(QorUiString(STR_CMDBTN_ACTIVATE)));
        EXPECT_TRUE(dlg->m_activate->isHidden());
        shot(dlg, "wpe-drive.png");
        // The GPT drive is refused and the dialog stays.
        dlg->m_auto->SendMessage(BM_SETCHECK, BST_UNCHECKED, 0);
        dlg->OnCommand(1034, BN_CLICKED);
        EXPECT_TRUE(dlg->m_combo->isEnabled());
        dlg->m_combo->setCurrentIndex(dlg->m_combo->findText("I:"));
        dlg->OnOK();
        EXPECT_TRUE(dlg->isVisible());
        dlg->m_combo->setCurrentIndex(dlg->m_combo->findText("D:"));
        dlg->OnOK();
    });
    answer_box(MSGBOX_ERROR, &gptText);
    let_copy_run("wpe-copy.png");
    EXPECT_EQ(QorActivateWinpe(0, WINPE_ACTIVATE_SETTING), 0);
    EXPECT_EQ(combo, QStringList({"C:", "D:", "E:", "F:", "G:", "I:"})); // no USB, removable or hot-plug
    EXPECT_EQ(gptText, "The disk3 isn't with a DOS type partition table!");
    EXPECT_TRUE(QorIsGrubMbrInstall(0));
    EXPECT_FALSE(QorIsNeedFixWinpe(u'D'));
    EXPECT_TRUE(testkit::read_file(root + "/drive-D/sources/boot.wim") ==
                testkit::read_file(prog + "/cdfiles/sources/boot.wim"));
    for (char c : std::string("CEFGIJK"))
        EXPECT_TRUE(console_files(root + "/drive-" + std::string(1, c)).empty()) << c;
    for (const hook::LogEntry& e : hook::Log()) EXPECT_FALSE(e.unexpected) << e.templateId;
    hook::Reset();

    // Active now: modes 0 and 1 show one information box and give 1.
    for (UINT mode : {0u, 1u, 7u}) {
        QString text;
        answer_box(MSGBOX_INFO, &text);
        nothing_expected();
        EXPECT_EQ(QorActivateWinpe(0, mode), 1) << mode;
        EXPECT_EQ(text, QString::fromUtf16(QorUiString(STR_ALREADY_ACTIVATE)));
        EXPECT_EQ(hook::Log().size(), 1u) << mode;
        hook::Reset();
    }

    // A file lost: mode 2 repairs on the same drive with the copy window and no drive question.
    fs::permissions(root + "/drive-D/sources/boot.wim", fs::perms::owner_write, fs::perm_options::add);
    fs::remove(root + "/drive-D/sources/boot.wim");
    EXPECT_TRUE(QorIsNeedFixWinpe(u'D'));
    hook::Push([](const hook::Modal& m) {
        EXPECT_EQ(m.templateId, (UINT)IDD_COPY_PROG);
        EXPECT_EQ(static_cast<CQorBaseDlg*>(m.window)->GetDlgItemText(1038),
                  QString::fromUtf16(QorUiString(STR_FIXING)));
    });
    nothing_expected();
    EXPECT_EQ(QorActivateWinpe(0, WINPE_ACTIVATE_REPAIR), 0);
    EXPECT_FALSE(QorIsNeedFixWinpe(u'D'));
    EXPECT_EQ(hook::Log().size(), 1u);
    hook::Reset();

    // Disabling: confirmed, the boot sectors back as they were and the files gone.
    answer_box(MSGBOX_CONFIRM);
    answer_box(MSGBOX_INFO);
    nothing_expected();
    QorInactivateWinpe(0, FALSE);
    EXPECT_TRUE(sectors(disk0, 0, 18) == old18);
    EXPECT_FALSE(QorIsGrubMbrInstall(0));
    EXPECT_TRUE(console_files(root + "/drive-D").empty());
    EXPECT_EQ(hook::Log().size(), 2u);
    hook::Reset();
}

TEST(WpeDlg, ActivateThroughTheDialogRepairAndInactivate) {
    ConsolePC pc;
    std::string out;
    EXPECT_TRUE(run_child("WpeChild.ActivateRepairInactivate", out)) << out;
}

TEST(WpeChild, NothingToDo) {
    CHILD_ONLY("WpeDlg.NothingToDoShowsNothing");
    std::string root = env("QOR_WPE_PC");
    make_sources();
    std::string disk0 = testkit::read_file(root + "/disk0.img");
    nothing_expected();
    // Repair without a boot menu; quiet disabling of a console that is not there; moving snapshots to a
    // digit or onto their own drive.
    EXPECT_EQ(QorActivateWinpe(0, WINPE_ACTIVATE_REPAIR), 0);
    QorInactivateWinpe(0, TRUE);
    for (auto [from, to] : std::vector<std::pair<WCHAR, WCHAR>>{
             {u'1', u'D'}, {u'D', u'2'}, {u'D', u'D'}, {u'd', u'D'}, {u'E', u'e'}})
        EXPECT_EQ(QorChangeBakLocDlg(from, to), 0) << char(from) << char(to);
    EXPECT_TRUE(hook::Log().empty());
    EXPECT_TRUE(testkit::read_file(root + "/disk0.img") == disk0);
    hook::Reset();

    // A source missing: its name in the error box before any dialog, nothing written.
    std::string prog = env("QOR_WPE_PROG");
    fs::remove(prog + "/cdfiles/sources/boot.wim");
    QString text;
    answer_box(MSGBOX_ERROR, &text);
    nothing_expected();
    EXPECT_EQ(QorActivateWinpe(0, WINPE_ACTIVATE_SETTING), 0);
    EXPECT_EQ(text, "The following file is missing:\ncdfiles\\sources\\boot.wim\r\n");
    EXPECT_EQ(hook::Log().size(), 1u);
    EXPECT_TRUE(testkit::read_file(root + "/disk0.img") == disk0);
    for (char c : std::string("CDEFGIJK"))
        EXPECT_TRUE(console_files(root + "/drive-" + std::string(1, c)).empty()) << c;
    hook::Reset();
}

TEST(WpeDlg, NothingToDoShowsNothing) {
    ConsolePC pc;
    std::string out;
    EXPECT_TRUE(run_child("WpeChild.NothingToDo", out)) << out;
}

TEST(WpeChild, FirstRunUnchecked) {
    CHILD_ONLY("WpeDlg.FirstRunUncheckedDoesNothing");
    std::string root = env("QOR_WPE_PC");
    make_sources();
    std::string disk0 = testkit::read_file(root + "/disk0.img");
    hook::Push([](const hook::Modal& m) {
        auto* dlg = dynamic_cast<CSelWpeDriveDlg*>(m.window);
        ASSERT_NE(dlg, nullptr);
        EXPECT_FALSE(dlg->m_activate->isHidden());
        EXPECT_EQ(dlg->m_activate->text(), QString::fromUtf16(QorUiString(STR_CMDBTN_ACTIVATE)));
        EXPECT_EQ(dlg->GetDlgItemText(IDOK), QString::fromUtf16(QorUiString(STR_NEXT)));
        EXPECT_EQ(dlg->GetDlgItemText(1031), QString::fromUtf16(QorUiString(STR_EXPLAIN_INST_WPE)));
        dlg->m_activate->SendMessage(BM_SETCHECK, BST_UNCHECKED, 0);
        dlg->OnCommand(3003, BN_CLICKED);
        EXPECT_EQ(dlg->GetDlgItemText(1031), QString::fromUtf16(QorUiString(STR_CMDNOTE_INACTIVATE)));
        EXPECT_FALSE(dlg->m_combo->isEnabled());
        EXPECT_FALSE(dlg->m_auto->isEnabled());
        shot(dlg, "wpe-firstrun.png");
        dlg->OnOK();
    });
    nothing_expected();
    EXPECT_EQ(QorActivateWinpe(0, WINPE_ACTIVATE_FIRSTRUN), 0);
    EXPECT_EQ(hook::Log().size(), 1u);
    EXPECT_FALSE(QorIsGrubMbrInstall(0));
    EXPECT_TRUE(testkit::read_file(root + "/disk0.img") == disk0);
    for (char c : std::string("CDEFGIJK"))
        EXPECT_TRUE(console_files(root + "/drive-" + std::string(1, c)).empty()) << c;
    hook::Reset();
}

TEST(WpeDlg, FirstRunUncheckedDoesNothing) {
    ConsolePC pc;
    std::string out;
    EXPECT_TRUE(run_child("WpeChild.FirstRunUnchecked", out)) << out;
}

TEST(WpeChild, AutomaticOrder) {
    CHILD_ONLY("WpeDlg.AutomaticChoiceOrder");
    // Disk 1 holds D: E: F: G: (DOS), disk 3 I: (GPT), disk 0 C: (DOS, the system drive).
    struct Case {
        const char* what;
        LONG sysDisk;
        WCHAR sysLetter;
        std::vector<UINT> drives;
        unsigned long long required;
        WCHAR want;
    } cases[] = {
        {"the system disk first",
         1,
         u'D',
         {QorDriveEntry(3, u'I'), QorDriveEntry(0, u'C'), QorDriveEntry(1, u'D'), QorDriveEntry(1, u'F')},
         1,
         u'F'},
        {"then another DOS disk",
         0,
         u'C',
         {QorDriveEntry(3, u'I'), QorDriveEntry(0, u'C'), QorDriveEntry(1, u'E'), QorDriveEntry(1, u'D')},
         1,
         u'E'},
        {"then the system drive", 1, u'D', {QorDriveEntry(3, u'I'), QorDriveEntry(1, u'D')}, 1, u'D'},
        {"none on a GPT system disk", 3, u'I', {QorDriveEntry(3, u'I')}, 1, 0},
        {"none with too little room", 0, u'C', {QorDriveEntry(1, u'D'), QorDriveEntry(0, u'C')}, ~0ull, 0},
    };
    for (const Case& c : cases) {
        CSelWpeDriveDlg dlg(FALSE);
        dlg.m_sysDisk = c.sysDisk;
        dlg.m_sysLetter = c.sysLetter;
        dlg.m_drives = c.drives;
        dlg.m_required = c.required;
        EXPECT_EQ(dlg.AutoChoice(), c.want) << c.what;
    }
    // The walk's list: fixed drives of non-USB, non-hot-plug disks, with their disk numbers.
    CSelWpeDriveDlg dlg(FALSE);
    QorEnumDrive(&CSelWpeDriveDlg::EnumProc, &dlg);
    EXPECT_EQ(dlg.m_drives,
              (std::vector<UINT>{QorDriveEntry(0, u'C'), QorDriveEntry(1, u'D'), QorDriveEntry(1, u'E'),
                                 QorDriveEntry(1, u'F'), QorDriveEntry(1, u'G'), QorDriveEntry(3, u'I')}));
    for (WCHAR c : {u'H', u'J', u'K'}) EXPECT_FALSE(QorIsFixedDiskDrive(c)) << char(c);
    EXPECT_FALSE(QorIsFixedDiskDrive(u'Q')); // no such drive

    // The drive check's boxes: a GPT disk, then too little room; quiet shows none.
    dlg.m_required = ~0ull;
    QString gpt, room;
    answer_box(MSGBOX_ERROR, &gpt);
    answer_box(MSGBOX_INFO, &room);
    nothing_expected();
    EXPECT_FALSE(dlg.CheckDrive(QorDriveEntry(3, u'I'), FALSE));
    EXPECT_FALSE(dlg.CheckDrive(QorDriveEntry(1, u'D'), FALSE));
    EXPECT_FALSE(dlg.CheckDrive(QorDriveEntry(1, u'D'), TRUE));
    dlg.m_required = 1;
    EXPECT_TRUE(dlg.CheckDrive(QorDriveEntry(1, u'D'), TRUE));
    EXPECT_EQ(gpt, "The disk3 isn't with a DOS type partition table!");
    EXPECT_EQ(room, "There is not enough free space on drive D:.");
    EXPECT_EQ(hook::Log().size(), 2u);
    hook::Reset();
}

TEST(WpeDlg, AutomaticChoiceOrder) {
    ConsolePC pc;
    std::string out;
    EXPECT_TRUE(run_child("WpeChild.AutomaticOrder", out)) << out;
}

TEST(WpeChild, CancelAfterTheWorkerFinished) {
    CHILD_ONLY("WpeDlg.CancelConfirmedAfterTheWorkEndsWithItsResult");
    std::string root = env("QOR_WPE_PC");
    make_sources();
    // Cancel asked while the install runs, confirmed only once it has ended the dialog: the install's
    // success stands.
    hook::Push([](const hook::Modal& m) {
        auto* dlg = static_cast<CCopyProgDlg*>(m.window);
        dlg->OnCancel();
    });
    hook::Push([](const hook::Modal& m) {
        EXPECT_EQ(m.type, (UINT)MSGBOX_CONFIRM);
        QWidget* copy = m.window->parentWidget();
        ASSERT_NE(copy, nullptr);
        QDeadlineTimer limit(60000);
        while (copy->isVisible() && !limit.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        EXPECT_FALSE(copy->isVisible());
        static_cast<CQorBaseDlg*>(m.window)->EndDialog(IDOK);
    });
    nothing_expected();
    ASSERT_EQ(QorGetSysDrive(), u'C'); // as the activation asks it first
    CCopyProgDlg dlg(0, u'D');
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_FALSE(QorIsNeedFixWinpe(u'D'));
    EXPECT_TRUE(QorIsGrubMbrInstall(0));
    EXPECT_EQ(hook::Log().size(), 2u);
    hook::Reset();
}

TEST(WpeDlg, CancelConfirmedAfterTheWorkEndsWithItsResult) {
    ConsolePC pc;
    std::string out;
    EXPECT_TRUE(run_child("WpeChild.CancelAfterTheWorkerFinished", out)) << out;
}
