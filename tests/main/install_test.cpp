// TolvanMain.exe /Install on the shared PC: the recovery console's activation, then the drive dialog with
// "Take snapshot now" and, when it stays checked, the first snapshot. Windows are answered by the script.
#include "QorGrubInst.h"
#include "QorPavlin.h"
#include "main_testutil.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <regex>

namespace {

using maintest::MainPC;
namespace fs = std::filesystem;

// The numbers of the image volumes in a host folder, in order.
std::vector<int> volumes(const std::string& folder) {
    std::vector<int> out;
    if (!fs::is_directory(folder)) return out;
    const std::regex name("vxbackup([0-9]+)\\.vyx", std::regex::icase);
    for (const auto& e : fs::directory_iterator(folder)) {
        std::smatch m;
        std::string f = e.path().filename().string();
        if (std::regex_match(f, m, name)) out.push_back(std::stoi(m[1]));
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(TolvanMainInstall, ConsoleThenBackupFolderAndMaybeTheFirstSnapshot) {
    struct Case {
        const char* desc;
        bool snapshot; // "Take snapshot now" left checked
    };
    for (const Case& c : {Case{"Take snapshot now unchecked", false}, Case{"Take snapshot now checked", true}}) {
        SCOPED_TRACE(c.desc);
        MainPC pc({.data = true});
        std::string script = "timeout 240\n"
                             "# The console's drive: the automatic choice, then the copy window ends by itself.\n"
                             "template 110\n"
                             "click 1\n"
                             "template 111\n"
                             "template 131\n"
                             "pick 1008 D:\n";
        if (!c.snapshot) script += "click 1125\n";
        script += "click 1\n";
        if (c.snapshot)
            script += "template 132\n"
                      "template 125\n"
                      "wait 2 Done\n"
                      "click 2\n";
        pc.script(script);
        EXPECT_EQ(pc.run({"/Install"}, 280), 0);
        std::string boxes = pc.boxes();
        EXPECT_EQ(boxes.find("unexpected"), std::string::npos) << boxes;
        EXPECT_EQ(boxes.find("failed:"), std::string::npos) << boxes;
        EXPECT_EQ(maintest::count(boxes, "template="), c.snapshot ? 5u : 3u) << boxes;

        // The boot menu on the system disk, its marker in the system folder, the console's files on D:.
        EXPECT_TRUE(QorIsGrubMbrInstall(0));
        EXPECT_NE(GetFileAttributesW(u"C:\\Windows\\System32\\msvxsdmf.srg"), INVALID_FILE_ATTRIBUTES);
        const std::string d = pc.mount('D');
        for (const char* f : {"VXNTLDR", "vxgrldr", "menu.lst", "sources/boot.wim"})
            EXPECT_TRUE(fs::exists(d + "/" + f)) << f;

        // The backup folder; a baseline, locked, only when the box stayed checked.
        const std::string folder = d + "/Dovrane Pavlin Backup Folder";
        EXPECT_TRUE(fs::is_directory(folder));
        std::vector<int> v = volumes(folder);
        if (!c.snapshot) {
            EXPECT_TRUE(v.empty());
            EXPECT_EQ(pc.trace().find("Snapshot of"), std::string::npos);
        } else {
            ASSERT_FALSE(v.empty()) << pc.trace();
            EXPECT_TRUE(QorIsLockedSnap(u'D', UINT(v.front())));
        }
    }
}

} // namespace
