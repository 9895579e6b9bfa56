// The restore flow's search for a backup folder and its chain check, on snapshots the backup job took:
// each case makes its folders in the parent and runs the search in a child process (the libraries load
// afresh under that PC), its questions answered through the UI library's test hook.
#include "QorDlg.h"
#include "SelSnapDlg.h"
#include "QorGui.h"
#include "TolvanMain.h"
#include "TolvanStrings.h"
#include "disk_list.h"
#include "win_disk.h"
#include "fixtures/fixtures.h"
#include "fstype.h"
#include "image_init.h"
#include "testhook.h"
#include "testkit/testkit.h"
#include "uitest.h"
#include <QLabel>
#include <QListWidget>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace hook = qorui::testhook;

namespace {

const std::string kFolderName = "Dovrane Pavlin Backup Folder";

std::string env(const char* name) {
    const char* v = getenv(name);
    return v ? v : "";
}

// The fixture system disk as C:, the two-partition disk with D: and E:, and plain fixed drives K: and L:
// for backup folders.
struct SourcePC {
    testkit::VirtualPC pc;
    std::string k, l;
    SourcePC() {
        fixtures::add_disk(pc, 0, fixtures::Image::System, true);
        fixtures::add_volume(pc, 'C', 0, 1, true);
        fixtures::add_disk(pc, 1, fixtures::Image::Mbr, true);
        fixtures::add_volume(pc, 'D', 1, 1);
        fixtures::add_volume(pc, 'E', 1, 2);
        k = pc.add_drive('K');
        l = pc.add_drive('L');
        pc.install();
    }
    std::string folder(const std::string& drive) const { return drive + "/" + kFolderName; }
    std::string volume(const std::string& drive, int n) const {
        return folder(drive) + "/vxbackup" + std::to_string(n) + ".vyx";
    }
    // A snapshot of the letters into the backup folder of the drive; its first volume.
    int snap(char drive, const char* type, std::vector<std::string> letters = {"C"},
             const std::string& volumeBytes = "") {
        std::string dir = std::string(1, drive) + ":\\" + kFolderName + "\\";
        fs::create_directories((drive == 'K' ? k : l) + "/" + kFolderName);
        std::vector<std::string> args{"backup", "--folder", dir, "--type", type, "--quiet"};
        if (!volumeBytes.empty()) {
            args.push_back("--volume");
            args.push_back(volumeBytes);
        }
        for (const std::string& s : letters) {
            args.push_back("--select");
            args.push_back(s);
        }
        testkit::ToolRun r = testkit::run_program("bak_driver.exe", args);
        EXPECT_EQ(r.code, 0) << r.out;
        size_t at = r.out.find("FIRST_VOLUME: ");
        return at == std::string::npos ? -1 : std::stoi(r.out.substr(at + 14));
    }
    // Runs the child case with the search's expectations.
    void child(const std::string& name, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> e{"QOR_FLOW_CHILD=1", "QOR_FLOW_K=" + k, "QOR_FLOW_L=" + l};
        e.insert(e.end(), extra.begin(), extra.end());
        std::string out;
        EXPECT_TRUE(testkit::run_test_child("RestoreSourceChild." + name, e, out)) << out;
    }
};

// ---- in the child ----

#define CHILD_ONLY()                                                                                         \
    if (env("QOR_FLOW_CHILD").empty()) GTEST_SKIP() << "run by its parent case"

// The engines as the program sets them up, and the current disks scanned.
void engines_up() {
    QorInitializeLang(tolvanmain_str_table, u"TolvanMain.exe");
    ASSERT_TRUE(libqorpub_init_thread_gui_data(&g_threadGui));
    libqorpub_set_strings(&g_threadGui, nullptr, nullptr, nullptr, nullptr, nullptr, g_szProductTitle);
    g_msgBuffer = static_cast<WCHAR*>(libqorpub_xmalloc(10240));
    libqordisk_set_thread_gui(&g_threadGui, g_msgBuffer, &g_msgReported);
    libqorimg_set_thread_gui(&g_threadGui, g_msgBuffer, &g_msgReported);
    qor_file_system_unknow_init();
    qor_file_system_fat16_init();
    qor_file_system_fat32_init();
    qor_file_system_ntfs_init();
    ASSERT_EQ(qor_init_disk(), 0);
    theApp.m_pDiskList = libqordisk_get_disk_list();
    theApp.m_bWinpe = TRUE;
}

struct Seen {
    UINT templateId;
    std::string text;               // the message, or the prompt's text
    std::vector<std::string> items; // the prompt's list
};

// Answers the next window with the result after running what (if any), and keeps what it showed.
void answer(std::vector<Seen>& seen, UINT result, std::function<void()> what = {}) {
    hook::Push([&seen, result, what](const hook::Modal& m) {
        Seen s{m.templateId, m.texts.isEmpty() ? std::string() : m.texts.first().toStdString(), {}};
        auto* dlg = dynamic_cast<CQorBaseDlg*>(m.window);
        for (int id : {3111, 1030})
            if (auto* label = dlg ? qobject_cast<QLabel*>(dlg->GetDlgItem(id)) : nullptr)
                s.text = label->text().toStdString();
        if (auto* list = dlg ? qobject_cast<QListWidget*>(dlg->GetDlgItem(1029)) : nullptr)
            for (int i = 0; i < list->count(); i++) s.items.push_back(list->item(i)->text().toStdString());
        seen.push_back(s);
        if (what) what();
        if (dlg)
            dlg->EndDialog(result);
        else
            m.window->done(int(result));
    });
}

// The next n windows: the prompts answered with the result, anything else (the loader's reports) with OK.
void answer_prompts(std::vector<Seen>& seen, UINT result, int n) {
    for (int i = 0; i < n; i++) {
        hook::Push([&seen, result](const hook::Modal& m) {
            auto* dlg = dynamic_cast<CQorBaseDlg*>(m.window);
            if (m.templateId != IDD_PROMPT || !dlg) {
                m.window->done(IDOK);
                return;
            }
            Seen s{m.templateId, qobject_cast<QLabel*>(dlg->GetDlgItem(1030))->text().toStdString(), {}};
            if (auto* list = qobject_cast<QListWidget*>(dlg->GetDlgItem(1029)))
                for (int k = 0; k < list->count(); k++) s.items.push_back(list->item(k)->text().toStdString());
            seen.push_back(s);
            dlg->EndDialog(result);
        });
    }
}

// A window that must not show.
void nothing_more() {
    hook::Push([](const hook::Modal& m) {
        ADD_FAILURE() << "unexpected window " << m.templateId << " " << m.title.toStdString() << " "
                      << m.texts.join(" | ").toStdString();
        m.window->reject();
    });
}

std::string windows_path(char drive, int volume = -1) {
    std::string p = std::string(1, drive) + ":\\" + kFolderName + "\\";
    return volume < 0 ? p : p + "vxbackup" + std::to_string(volume) + ".vyx";
}

std::string backup_folder() {
    return qor_to_utf8(theApp.m_strBackupFolder.GetString());
}

} // namespace

// A baseline and two differentials, all present: found without a question; the system drive is the
// partition the snapshot restores to.
TEST(RestoreSource, CompleteChain) {
    SourcePC pc;
    ASSERT_GE(pc.snap('K', "baseline"), 0);
    ASSERT_GE(pc.snap('K', "differential"), 0);
    ASSERT_GE(pc.snap('K', "incremental"), 0);
    pc.child("CompleteChain");
}
TEST(RestoreSourceChild, CompleteChain) {
    CHILD_ONLY();
    engines_up();
    nothing_more();
    theApp.m_cSysDrive = 0;
    EXPECT_TRUE(theApp.FindRestoreSource());
    EXPECT_EQ(backup_folder(), windows_path('K'));
    EXPECT_EQ(theApp.m_cSysDrive, u'C');
}

// The parent of the newest snapshot missing: the question names the folder and lists the file; Cancel
// fails the search and leaves the folder where it was. Asked again, the file put back during the
// question (OK) is loaded and the chain followed.
TEST(RestoreSource, MissingParent) {
    SourcePC pc;
    ASSERT_GE(pc.snap('K', "baseline"), 0);
    const int parent = pc.snap('K', "incremental");
    ASSERT_GT(pc.snap('K', "incremental"), parent);
    fs::rename(pc.volume(pc.k, parent), pc.k + "/kept.vyx");
    pc.child("MissingParent", {"QOR_FLOW_PARENT=" + std::to_string(parent)});
    EXPECT_TRUE(fs::exists(pc.volume(pc.k, parent))) << "the folder keeps its name";
}
TEST(RestoreSourceChild, MissingParent) {
    CHILD_ONLY();
    engines_up();
    std::vector<Seen> seen;
    answer(seen, IDCANCEL);
    nothing_more();
    EXPECT_FALSE(theApp.FindRestoreSource());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].templateId, (UINT)IDD_PROMPT);
    EXPECT_EQ(seen[0].text, "The following files are missing, please copy these files to the directory " +
                                windows_path('K') + " and then retry.");
    const int parent = std::stoi(env("QOR_FLOW_PARENT"));
    EXPECT_EQ(seen[0].items, std::vector<std::string>{windows_path('K', parent)});
    EXPECT_TRUE(fs::is_directory(env("QOR_FLOW_K") + "/" + kFolderName));

    // Every drive refused: the flow's Try Again looks at them all again; here the file comes back.
    hook::Reset();
    seen.clear();
    std::string k = env("QOR_FLOW_K");
    answer(seen, IDOK, [k, parent] {
        fs::rename(k + "/kept.vyx", k + "/" + kFolderName + "/vxbackup" + std::to_string(parent) + ".vyx");
    });
    nothing_more();
    EXPECT_FALSE(theApp.FindRestoreSource()) << "a refused drive is passed over";
    EXPECT_TRUE(seen.empty());
    theApp.RetryRefusedDrives();
    EXPECT_TRUE(theApp.FindRestoreSource());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(theApp.m_cSysDrive, u'C');
}

// A parent volume that is no image file: the second question lists it; Cancel fails the search.
TEST(RestoreSource, UnreadableParent) {
    SourcePC pc;
    ASSERT_GE(pc.snap('K', "baseline"), 0);
    const int parent = pc.snap('K', "incremental");
    ASSERT_GT(pc.snap('K', "incremental"), parent);
    fixtures::write_bytes(pc.volume(pc.k, parent), 0, std::string(610, 'x'));
    pc.child("UnreadableParent", {"QOR_FLOW_PARENT=" + std::to_string(parent)});
}
TEST(RestoreSourceChild, UnreadableParent) {
    CHILD_ONLY();
    engines_up();
    std::vector<Seen> seen;
    answer_prompts(seen, IDCANCEL, 4); // with the loader's reports of the damaged header
    EXPECT_FALSE(theApp.FindRestoreSource());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, "The following files are invalid snapshot files or cannot be opened.");
    EXPECT_EQ(seen[0].items, std::vector<std::string>{windows_path('K', std::stoi(env("QOR_FLOW_PARENT")))});
}

// A folder whose newest snapshot covers two partitions is refused with its message and kept; the search
// goes on to the next drive, whose folder restores.
TEST(RestoreSource, TwoPartitionsThenNextDrive) {
    SourcePC pc;
    const int first = pc.snap('K', "baseline", {"D", "E"});
    ASSERT_GE(first, 0);
    ASSERT_GE(pc.snap('L', "baseline"), 0);
    pc.child("TwoPartitionsThenNextDrive");
    EXPECT_TRUE(fs::exists(pc.volume(pc.k, first))) << "the folder keeps its name";
}
TEST(RestoreSourceChild, TwoPartitionsThenNextDrive) {
    CHILD_ONLY();
    engines_up();
    std::vector<Seen> seen;
    answer(seen, IDOK);
    nothing_more();
    EXPECT_TRUE(theApp.FindRestoreSource());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].templateId, (UINT)IDD_MSGBOX);
    EXPECT_EQ(seen[0].text, "More than one partition in image.");
    EXPECT_EQ(backup_folder(), windows_path('L'));
}

// A folder mixing two chains: under the name of the newest snapshot's parent lies a sound volume of
// another chain's later snapshot. Loading it brings no parent with the expected sequence and time, so the
// check ends with its message instead of loading it again and again.
TEST(RestoreSource, MixedChains) {
    SourcePC pc;
    ASSERT_GE(pc.snap('K', "baseline"), 0);
    const int parent = pc.snap('K', "incremental");
    ASSERT_GT(pc.snap('K', "incremental"), parent);
    ASSERT_GE(pc.snap('L', "baseline"), 0);
    ASSERT_GE(pc.snap('L', "incremental"), 0);
    const int other = pc.snap('L', "incremental");
    ASSERT_GT(other, parent);
    fs::copy_file(pc.volume(pc.l, other), pc.volume(pc.k, parent), fs::copy_options::overwrite_existing);
    fs::remove_all(pc.folder(pc.l));
    pc.child("MixedChains");
}
TEST(RestoreSourceChild, MixedChains) {
    CHILD_ONLY();
    engines_up();
    std::vector<Seen> seen;
    for (int i = 0; i < 4; i++) answer(seen, IDOK);
    EXPECT_FALSE(theApp.FindRestoreSource());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().text, "imgpart all snap files exist: !temp");
}

// Ctrl+Alt+U in the snapshot list ends the flow with the console's disable on the disk that carries the
// boot loader; with no disk marked, the flow says so and ends.
TEST(RestoreSource, HotKeyWithoutMarkedDisk) {
    SourcePC pc;
    ASSERT_GE(pc.snap('K', "baseline"), 0);
    pc.child("HotKeyWithoutMarkedDisk");
}
TEST(RestoreSourceChild, HotKeyWithoutMarkedDisk) {
    CHILD_ONLY();
    engines_up();
    std::vector<Seen> seen;
    hook::Push([](const hook::Modal&) {}); // the disk scan ends by itself
    hook::Push([](const hook::Modal& m) {
        ASSERT_EQ(m.templateId, (UINT)IDD_SEL_SNAP);
        static_cast<CSelSnapDlg*>(m.window)->OnHotKey(2);
    });
    answer(seen, IDOK);
    nothing_more();
    theApp.RunRestoreFlow();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, "Not found the system disk");
    EXPECT_EQ(theApp.m_nSysDisk, -1);
}
