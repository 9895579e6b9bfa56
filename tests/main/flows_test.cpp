// The take-snapshot and restore flows through TolvanMain.exe on a virtual PC whose letters are its
// disks' NTFS volumes: the windows answered by the UI library's script, the snapshots checked with the
// engine's test driver and the disk images with Debian's ntfs-3g tools.
#include "QorPavlin.h"
#include "QorPub2.h"
#include "fstype.h"
#include "image_init.h"
#include "main_testutil.h"
#include "restore_testutil.h"
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using maintest::MainPC;
namespace fs = std::filesystem;

const std::string kFolderWin = "D:\\Dovrane Pavlin Backup Folder\\";
const std::string kReadme = "Users/Public/readme.txt";

struct Snapshot {
    int first;
    std::string kind;
};

// The folder's snapshots, oldest first, as the engine's driver lists them.
std::vector<Snapshot> snapshots() {
    testkit::ToolRun r = testkit::run_program("bak_driver.exe", {"list", "--folder", kFolderWin});
    std::vector<Snapshot> out;
    for (size_t at = 0; (at = r.out.find("SNAPSHOT first=", at)) != std::string::npos; at++) {
        Snapshot s{std::stoi(r.out.substr(at + 15)), ""};
        size_t k = r.out.find("kind=", at);
        s.kind = r.out.substr(k + 5, r.out.find(' ', k) - k - 5);
        out.push_back(s);
    }
    return out;
}

// The comment stored with the snapshot whose first volume is first.
std::string comment_of(int first) {
    std::u16string path = qor_from_utf8(kFolderWin + "vxbackup" + std::to_string(first) + ".vyx");
    WCHAR* comment = nullptr;
    if (!libqorimg_get_imagefile_info(path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &comment))
        return "?";
    std::string text = comment ? qor_to_utf8(comment) : "";
    libqorpub_xfree(comment);
    return text;
}

// C: of the snapshot read back by the driver into a host file of the PC's folder.
std::string read_back(MainPC& pc, int first, const std::string& name) {
    const std::string out = pc.file(name);
    testkit::ToolRun r = testkit::run_program(
        "bak_driver.exe", {"read", "--folder", kFolderWin, "--snapshot", std::to_string(first), "--start",
                           std::to_string(maintest::kCStart), "--out", out, "--quiet"});
    EXPECT_EQ(r.code, 0) << r.out;
    return out;
}

// The used sectors of C: (the file system's, less the page file) that differ between the system disk
// and a partition file; at most a few named.
std::vector<uint64_t> used_differ(MainPC& pc, const std::string& partition) {
    std::set<uint64_t> used = rtest::used_sectors(0, maintest::kCStart);
    EXPECT_GT(used.size(), 100u);
    std::vector<uint64_t> differ;
    for (uint64_t s : used) {
        if (fixtures::read_bytes(pc.systemDisk(), (maintest::kCStart + s) * 512, 512) !=
            fixtures::read_bytes(partition, s * 512, 512))
            differ.push_back(s);
        if (differ.size() >= 5) break;
    }
    return differ;
}

// Writes a file of C: through ntfs-3g (mounted as the program would) and leaves the image as it is after
// the unmount.
void change_c(MainPC& pc, const std::string& path, const std::string& text) {
    const std::string c = pc.mount('C');
    testkit::write_file(c + "/" + path, text);
    pc.unmount();
}

void engines() {
    static bool done = false;
    if (done) return;
    done = true;
    qor_file_system_unknow_init();
    qor_file_system_fat16_init();
    qor_file_system_fat32_init();
    qor_file_system_ntfs_init();
}

// The script's answers to a first snapshot onto D: (E: refused first), Done at its end.
const char* const kFirstSnapshot = "timeout 240\n"
                                   "template 131\npick 1008 E:\nclick 1\npick 1008 D:\nclick 1\n"
                                   "template 101\nend 1\n"
                                   "template 132\n"
                                   "template 125\nwait 1020 Snapshot was taken successfully!\nwait 2 Done\n"
                                   "click 2\n";

// The first snapshot: E: is refused (its free space is below half of C:'s used bytes, which the text
// names), D: is taken; the scan ends by itself; a baseline "Baseline snapshot" without any question; its
// log in the shared log; locked; it validates and reads back C:'s used sectors.
TEST(SnapshotFlow, FirstSnapshot) {
    engines();
    MainPC pc({.data = true});
    pc.script(kFirstSnapshot);
    ASSERT_EQ(pc.run({"/CreateSnap"}, 300), 0);
    const std::string boxes = pc.boxes();
    EXPECT_EQ(boxes.find(" unexpected"), std::string::npos) << boxes;
    EXPECT_EQ(boxes.find("failed:"), std::string::npos) << boxes;
    EXPECT_EQ(boxes.find("template=133"), std::string::npos) << "no options for a baseline\n" << boxes;
    const std::string least = qor_to_utf8(QorFormatSize(QorGetBakMinFreeSize(u'C')).GetString());
    EXPECT_NE(boxes.find("template=101 type=2 title=Information text=The free space of the selected backup drive is "
                         "too small to install Dovrane Pavlin Quenbry (the free space must be greater than " +
                         least + ")"),
              std::string::npos)
        << least << "\n"
        << boxes;
    EXPECT_NE(boxes.find("template=132"), std::string::npos) << boxes;
    EXPECT_NE(boxes.find("template=125"), std::string::npos) << boxes;
    EXPECT_NE(pc.log().find("|TolvanMain.exe|Creating a snapshot of C: ...|"), std::string::npos) << pc.log();
    EXPECT_NE(pc.log().find("|TolvanMain.exe|Snapshot was taken successfully!|"), std::string::npos) << pc.log();
    const std::string trace = pc.trace();
    EXPECT_NE(trace.find("TolvanMain exit"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("Memory Leakage"), std::string::npos) << trace;

    std::vector<Snapshot> snaps = snapshots();
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(snaps[0].kind, "baseline");
    EXPECT_EQ(comment_of(snaps[0].first), "Baseline snapshot");
    EXPECT_TRUE(QorIsLockedSnap(u'D', UINT(snaps[0].first)));
    testkit::ToolRun v = testkit::run_program(
        "bak_driver.exe", {"validate", "--folder", kFolderWin, "--snapshot", std::to_string(snaps[0].first)});
    EXPECT_EQ(v.code, 0) << v.out;
    const std::string back = read_back(pc, snaps[0].first, "c-back.img");
    pc.unmount();
    EXPECT_EQ(used_differ(pc, back), std::vector<uint64_t>{});
}

// A second snapshot after a file of C: changed: the options dialog opens with "New Snapshot", keeps a
// blank name from being taken, shows the type row on "Advance"; Incremental stores kind 2 with the
// name, locks nothing, and the snapshot holds the new text.
TEST(SnapshotFlow, SecondSnapshotIncremental) {
    engines();
    MainPC pc({.data = true});
    pc.script(kFirstSnapshot);
    ASSERT_EQ(pc.run({"/CreateSnap"}, 300), 0);
    pc.unmount();
    change_c(pc, kReadme, "second version\r\n");

    pc.script("timeout 240\n"
              "template 133\nwait 1112 New Snapshot\ntype 1112    \nclick 1\ntype 1112   Second  \n"
              "click 1111\npick 1113 Incremental\nclick 1\n"
              "template 132\n"
              "template 125\nwait 2 Done\nclick 2\n");
    fs::remove(pc.boxLog());
    ASSERT_EQ(pc.run({"/CreateSnap"}, 300), 0);
    const std::string boxes = pc.boxes();
    EXPECT_EQ(boxes.find(" unexpected"), std::string::npos) << boxes;
    EXPECT_EQ(boxes.find("failed:"), std::string::npos) << boxes;
    EXPECT_EQ(boxes.find("template=131"), std::string::npos) << "the folder is known\n" << boxes;

    std::vector<Snapshot> snaps = snapshots();
    ASSERT_EQ(snaps.size(), 2u);
    EXPECT_EQ(snaps[1].kind, "incremental");
    EXPECT_EQ(comment_of(snaps[1].first), "Second");
    EXPECT_TRUE(QorIsLockedSnap(u'D', UINT(snaps[0].first)));
    EXPECT_FALSE(QorIsLockedSnap(u'D', UINT(snaps[1].first)));
    const std::string back = read_back(pc, snaps[1].first, "c-back.img");
    pc.unmount();
    EXPECT_EQ(MainPC::ntfscat(back, kReadme), "second version\r\n");
}

// A snapshot of C: into D:'s backup folder through the engine's driver, named.
void driver_snapshot(const char* type, const std::string& name) {
    testkit::ToolRun r = testkit::run_program(
        "bak_driver.exe", {"backup", "--folder", kFolderWin, "--select", "C", "--type", type, "--comment", name,
                           "--quiet"});
    ASSERT_EQ(r.code, 0) << r.out;
}

// The restored C: is sound, holds the snapshot's version of the file, and its used sectors are those the
// snapshot reads back, byte for byte.
void expect_restored(MainPC& pc, int first, const std::string& text) {
    const std::string back = read_back(pc, first, "back-" + std::to_string(first) + ".img");
    pc.unmount();
    const std::string c =
        pc.extract(pc.systemDisk(), maintest::kCStart, maintest::kCSectors, "c-" + std::to_string(first) + ".img");
    std::string out;
    EXPECT_EQ(testkit::run({"ntfsfix", "-n", c}, &out), 0) << out;
    EXPECT_EQ(MainPC::ntfscat(c, kReadme), text);
    EXPECT_EQ(used_differ(pc, back), std::vector<uint64_t>{});
}

// The recovery console's view of a PC whose D: holds a baseline and two differentials with C:'s file
// changed between them: the list holds all three; restoring the newest, then the oldest, gives each
// one's C:.
TEST(RestoreFlow, ConsoleViewNewestThenOldest) {
    engines();
    MainPC pc({.data = true});
    fs::create_directories(pc.mount('D') + "/Dovrane Pavlin Backup Folder");
    pc.unmount();
    const std::string versions[] = {"first version\r\n", "second version\r\n", "third version\r\n"};
    const char* const names[] = {"Monday", "Tuesday", "Wednesday"};
    for (int i = 0; i < 3; i++) {
        change_c(pc, kReadme, versions[i]);
        driver_snapshot(i == 0 ? "baseline" : "differential", names[i]);
        pc.unmount();
    }
    change_c(pc, kReadme, "changed since\r\n");
    std::vector<Snapshot> snaps = snapshots();
    ASSERT_EQ(snaps.size(), 3u);
    // The console runs from a drive of its own (X:), where the restore writes its scripts.
    pc.pc().set("Windows", "WinPE", "1");
    fs::create_directories(pc.pc().add_drive('X') + "/Windows/System32");
    pc.pc().set("Windows", "SystemFolder", "X:\\Windows\\System32");
    pc.pc().install();

    const std::pair<const char*, int> runs[] = {{"Wednesday", 2}, {"Monday", 0}};
    for (const auto& [name, index] : runs) {
        SCOPED_TRACE(name);
        pc.script(std::string("timeout 240\n"
                              "template 132\n"
                              "template 127\nwait 1013 Monday\npick 1013 Tuesday\npick 1013 Wednesday\npick 1013 ") +
                  name + "\nclick 1\n"
                         "template 101\nend 1\n"
                         "template 125\nwait 2 Done\nclick 2\n");
        fs::remove(pc.boxLog());
        ASSERT_EQ(pc.run({"/RestoreSnap"}, 300), 0);
        const std::string boxes = pc.boxes();
        EXPECT_EQ(boxes.find(" unexpected"), std::string::npos) << boxes;
        EXPECT_EQ(boxes.find("failed:"), std::string::npos) << boxes;
        EXPECT_EQ(pc.trace().find("Memory Leakage"), std::string::npos) << pc.trace();
        EXPECT_NE(boxes.find("template=101 type=3 title=Confirmation text=WARNING: Restoring the computer to a snapshot "
                             "will overwrite everything currently on the system drive."),
                  std::string::npos)
            << boxes;
        expect_restored(pc, snaps[index].first, versions[index]);
    }
}

} // namespace
