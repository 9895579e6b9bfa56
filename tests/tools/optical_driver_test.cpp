// The optical driver and the disc tools as programs: a virtual DVD writer found, its disc read, an ISO
// built and burnt; the tools' argument checks and a real drive whose node is missing.
#include "testkit/testkit.h"
#include <qorwin.h>
#include <qorwin/recorder.h>
#include <gtest/gtest.h>

namespace {

void recorder(testkit::VirtualPC& pc, char l, const std::string& address) {
    pc.add_recorder(l, "", address, "DVD-RW VR1", "CD-R CD-RW DVD-R", "burnfree eject");
}

// One process runs the whole chain, with the disc's text asked before and after the burn, so the
// change from blank to written is seen through the same export.
TEST(OpticalDriver, ProbeReadCreateBurn) {
    testkit::VirtualPC pc;
    recorder(pc, 'R', "1,0,0");
    std::string d = pc.add_drive('D');
    pc.install();
    DWORD err = 0;
    ASSERT_TRUE(qor::recorder::insert_medium(u'R', "DVD+R", 4700372992ull, &err));
    // 2097159 bytes are 1024 sectors of 2048 and 7 bytes more, so the file's last sector is only
    // partly filled.
    testkit::write_file(d + "/payload.bin", testkit::random_bytes(2 * 1048576 + 7));
    // Each ";" ends an option list; without the first one, burn would be taken for an option of
    // create and the program would end with 2.
    auto r = testkit::run_program("optical_driver.exe",
                                  {"pause", "0", "probe", "count", "name", "0", "select", "0", "info", "text", "R",
                                   "create", "D:\\x.iso", "DATA", "joliet", "file=D:\\payload.bin", ";", "burn",
                                   "D:\\x.iso", ";", "info", "text", "R"});
    EXPECT_EQ(r.code, 0) << r.out;
    // Each line is looked for anywhere in the output: neither the order nor lines in between are
    // checked.
    for (const char* line :
         {"probe 1\n", "count 1\n", "name 1 DVD/CD-RW Drive (R:) | TOLVAN DVD-RW VR1 1.00\n", "select 1 R\n",
          "info 1 capacity=4700372992 blank=1 erasable=0 large=1\n", "text R: Blank Writable DVD+R | Media is blank\n",
          "create 1\n", "writing 1\n", "progress 100\n", "burn 1\n",
          "text R: Non-Blank Writable DVD+R | Media is not blank\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    qor::recorder::Medium m;
    ASSERT_TRUE(qor::recorder::read_medium(u'R', m));
    std::string disc = testkit::read_file(m.image), iso = testkit::read_file(d + "/x.iso");
    // Only the first iso.size() bytes are compared, so the burnt image may be longer than the ISO.
    EXPECT_EQ(disc.substr(0, iso.size()), iso);
}

TEST(OpticalTools, ArgumentsAndARealDriveWithoutItsNode) {
    testkit::VirtualPC pc;
    recorder(pc, 'R', "1,0,0");
    recorder(pc, 'T', "1,2,0");
    // T is given a device path that does not exist, for the -checkdrive run at the end; R stays a
    // plain virtual recorder for the argument checks.
    pc.set("Drives", "T.Device", pc.root() + "/no-such-node");
    pc.install();
    struct Case {
        const char* exe;
        std::vector<std::string> args;
    } bad[] = {
        {"cdrecord.exe", {"-frobnicate", "dev=1,0,0"}},
        {"cdrecord.exe", {"-prcap", "dev=9,9,9"}},
        {"cdrecord.exe", {"-v", "dev=1,0,0", "relative/x.iso"}},
        {"mkisofs.exe", {"-V", "X", "-weird", "-o", "C:/x.iso", "-path-list", "C:/l.txt"}},
        {"mkisofs.exe", {"-V", "X", "-input-charset", "utf-7", "-print-size", "-path-list", "C:/l.txt"}},
        {"cdburn.exe", {"Q:", "C:\\x.iso"}},
    };
    for (const Case& c : bad) {
        auto r = testkit::run_program(c.exe, c.args);
        EXPECT_EQ(r.code, 2) << c.exe << " " << c.args[0] << "\n" << r.out;
        // The std::string makes this a comparison of text; two const char pointers would be
        // compared by address.
        EXPECT_NE(r.out.find(c.exe == std::string("cdburn.exe") ? "cdburn: " : "/cygdrive/"), std::string::npos)
            << r.out;
    }
    // wodim's own error comes back under this tool's name.
    auto r = testkit::run_program("cdrecord.exe", {"-checkdrive", "dev=1,2,0"});
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.out.find("cdrecord: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("wodim: "), std::string::npos) << r.out;
}

} // namespace
