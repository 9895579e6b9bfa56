// End to end: file backups, listings, validations and restores through filebak_driver.exe, run as a child
// process on a virtual PC.
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/wait.h>
#include <testkit/testkit.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Result of one child run. The code stays -1 when the shell could not be started, so a check for
// 0, 1 or 2 then fails.
struct Outcome {
    int code = -1;
    std::string out;
    // Matches a whole line, not a part of one. The newline put before the output lets the first
    // line match too; a last line without its newline does not.
    bool Has(const std::string& line) const {
        return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
    }
};

// Quotes for a POSIX shell. A single quote cannot be escaped inside single quotes, so it closes
// the string, adds an escaped quote and reopens: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs the driver (with a shell prefix such as "ulimit -f 16;") and collects its standard output.
Outcome Driver(const std::vector<std::string>& args, const std::string& prefix = "") {
    // With exec the driver takes over the bash process, so limits and ignored signals set by the
    // prefix carry over to it.
    std::string cmd = prefix + " exec " + Quote(std::string(QOR_BIN_DIR) + "/filebak_driver.exe");
    for (auto& a : args) cmd += " " + Quote(a);
    // Error output joins the same pipe, so exact comparisons of the output cover both streams.
    cmd += " 2>&1";
    Outcome o;
    // The command is quoted a second time because popen hands it to sh first. Bash is named
    // outright since its ulimit -f counts in 1024-byte units.
    FILE* p = popen(("/bin/bash -c " + Quote(cmd)).c_str(), "r");
    if (!p) return o;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
    int status = pclose(p);
    // Death by signal N is reported as 128 + N, as shells do, so it cannot be taken for the
    // driver's own 0, 1 or 2.
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
}

class FilebakDriver : public ::testing::Test {
protected:
    void SetUp() override {
        c = pc.add_drive('C', "fixed", true);
        d = pc.add_drive('D');
        e = pc.add_drive('E');
        pc.install();
        // The source tree mixes the cases the tests rely on: a directory without entries, a
        // compressible file, two random ones and an empty one, four files in all.
        fs::create_directories(c + "/src/sub/empty");
        testkit::write_file(c + "/src/a.txt", std::string(5000, 'a'));
        testkit::write_file(c + "/src/small.bin", testkit::random_bytes(256, 1));
        testkit::write_file(c + "/src/empty", "");
        testkit::write_file(c + "/src/sub/b.bin", testkit::random_bytes(30000, 2));
        fs::create_directories(e + "/out");
    }
    // Highest number in the unbroken run docs0.vyx, docs1.vyx and so on, or -1 when docs0.vyx is
    // absent. With docs0 to docs2 present it returns 2.
    int LastVolume() {
        int v = -1;
        while (fs::exists(d + "/docs" + std::to_string(v + 1) + ".vyx")) ++v;
        return v;
    }
    testkit::VirtualPC pc;
    std::string c, d, e;
};

TEST_F(FilebakDriver, HelpAndUsage) {
    Outcome help = Driver({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("usage: filebak_driver.exe COMMAND"), std::string::npos);
    EXPECT_EQ(Driver({}).code, 2);
    EXPECT_EQ(Driver({"frobnicate"}).code, 2);
    // A backup without a name or selection is a usage error, code 2, unlike a job that ran and
    // failed, code 1.
    EXPECT_EQ(Driver({"backup", "--folder", "D:\\"}).code, 2);
}

TEST_F(FilebakDriver, BackupListValidateRestore) {
    Outcome b = Driver({"backup", "--folder", "D:\\", "--name", "docs", "--select", "C:\\src\\", "--comment",
                        "first", "--volume", "8192"});
    ASSERT_EQ(b.code, 0) << b.out;
    EXPECT_TRUE(b.Has("INFO: There are 4 files needed to backup...")) << b.out;
    EXPECT_TRUE(b.Has("RESULT: 1"));
    int main = LastVolume();
    // The random files alone hold 30256 bytes that do not compress, so the 8192 limit must split
    // the backup over several volumes. The last one is the main volume that the later commands
    // open.
    ASSERT_GT(main, 0);
    std::string vol = "docs" + std::to_string(main) + ".vyx";

    Outcome info = Driver({"info", "--folder", "D:\\", "--name", "docs"});
    ASSERT_EQ(info.code, 0) << info.out;
    EXPECT_NE(info.out.find("volumeFile=" + vol + " type=1 level=1 volume=" + std::to_string(main) +
                            " first=0 main=" + std::to_string(main)),
              std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("comment=first"), std::string::npos);

    Outcome list = Driver({"list", "--archive", "D:\\" + vol, "--recursive"});
    ASSERT_EQ(list.code, 0) << list.out;
    EXPECT_TRUE(list.Has("D 0 1 00000000 C:\\")) << list.out;
    EXPECT_TRUE(list.Has("F 0 0 00000000 C:\\src\\empty")) << list.out;
    EXPECT_NE(list.out.find("F 256 0 "), std::string::npos) << list.out;       // stored raw
    EXPECT_TRUE(list.Has("D 0 0 00000000 C:\\src\\sub\\empty\\")) << list.out; // no entries

    Outcome v = Driver({"validate", "--folder", "D:\\", "--volume", vol, "--quiet"});
    EXPECT_EQ(v.code, 0) << v.out;
    // Equality, not a search: a quiet run may print nothing but the result line.
    EXPECT_EQ(v.out, "RESULT: 1\n");

    Outcome r = Driver({"restore", "--folder", "D:\\", "--volume", vol, "--all", "--dest", "E:\\out"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(testkit::tree(e + "/out/[Drive C]/src"), testkit::tree(c + "/src"));

    // An incremental backup after one change, restored whole.
    testkit::write_file(c + "/src/a.txt", std::string(6000, 'b'));
    Outcome i = Driver({"backup", "--folder", "D:\\", "--name", "docs", "--select", "C:\\src\\", "--type",
                        "incremental", "--quiet"});
    ASSERT_EQ(i.code, 0) << i.out;
    // Looked up again because the incremental adds a volume. Were the old one picked, the restored
    // a.txt would hold the earlier 5000 bytes and the comparison below would fail.
    std::string inc = "docs" + std::to_string(LastVolume()) + ".vyx";
    // A folder of its own, so files left by the first restore cannot stand in for ones missing
    // here.
    fs::create_directories(e + "/inc");
    Outcome ri =
        Driver({"restore", "--folder", "D:\\", "--volume", inc, "--all", "--dest", "E:\\inc", "--quiet"});
    ASSERT_EQ(ri.code, 0) << ri.out;
    EXPECT_EQ(testkit::tree(e + "/inc/[Drive C]/src"), testkit::tree(c + "/src"));
}

TEST_F(FilebakDriver, AFullDiskFailsTheBackup) {
    testkit::write_file(c + "/src/sub/b.bin", testkit::random_bytes(200000, 3));
    // Files may not grow past 16 KiB in the child: the volume write fails.
    Outcome b = Driver({"backup", "--folder", "D:\\", "--name", "docs", "--select", "C:\\src\\", "--quiet"},
                       "trap '' XFSZ; ulimit -f 16;");
    // Code 1 shows that the driver handled the failed write itself. Without the trap, SIGXFSZ
    // would kill it and the code would be above 128.
    EXPECT_EQ(b.code, 1) << b.out;
    EXPECT_TRUE(b.Has("ERROR: Failed to backup file 'C:\\src\\sub\\b.bin'")) << b.out;
    EXPECT_TRUE(b.Has("RESULT: 0")) << b.out;
    // No partly written volume may stay behind.
    EXPECT_EQ(LastVolume(), -1);
}

TEST_F(FilebakDriver, DamagedFilesAndEmptySelectionsFail) {
    ASSERT_EQ(
        Driver({"backup", "--folder", "D:\\", "--name", "docs", "--select", "C:\\src\\", "--level", "0"})
            .code,
        0);
    // One byte of a.txt's data (stored raw, after the block header) is changed.
    std::string vol = testkit::read_file(d + "/docs0.vyx");
    // Level 0 keeps the data uncompressed, so the run of 5000 letters can be found in the volume.
    size_t at = vol.find(std::string(5000, 'a'));
    ASSERT_NE(at, std::string::npos);
    // Offset 100 lies well inside the run and the length stays the same, so only the content of
    // a.txt is damaged.
    vol[at + 100] = 'x';
    testkit::write_file(d + "/docs0.vyx", vol);
    for (const char* command : {"validate", "restore"}) {
        std::vector<std::string> args = {command, "--folder", "D:\\", "--volume", "docs0.vyx", "--quiet"};
        if (std::string(command) == "restore") args.insert(args.end(), {"--all", "--dest", "E:\\out"});
        Outcome o = Driver(args);
        EXPECT_EQ(o.code, 1) << o.out;
        std::string verb = std::string(command) == "restore" ? "Restore" : "Validate";
        EXPECT_TRUE(o.Has("ERROR: Failed to " + verb + " file 'C:\\src\\a.txt'")) << o.out;
        EXPECT_TRUE(o.Has("FAILED: completed with errors: 1 item failed, the first 'C:\\src\\a.txt': Error "
                          "code=0x00000017(Data error (cyclic redundancy check).)"))
            << o.out;
        // A failed item still gives result 1 because the job ran to its end; the exit code 1
        // carries the failure. The backup of a missing folder below gives result 0.
        EXPECT_TRUE(o.Has("RESULT: 1")) << o.out;
    }
    // One damaged file must not stop the others from being restored. The same size and seed as in
    // SetUp yield the same bytes.
    EXPECT_EQ(testkit::read_file(e + "/out/[Drive C]/src/sub/b.bin"), testkit::random_bytes(30000, 2));

    Outcome none =
        Driver({"backup", "--folder", "D:\\", "--name", "none", "--select", "C:\\nope\\", "--quiet"});
    EXPECT_EQ(none.code, 1) << none.out;
    EXPECT_TRUE(none.Has("ERROR: Failed to backup file 'C:\\nope\\'")) << none.out;
    EXPECT_TRUE(
        none.Has("FAILED: 'C:\\nope\\': Error code=0x00000002(The system cannot find the file specified.)"))
        << none.out;
    EXPECT_TRUE(none.Has("RESULT: 0")) << none.out;
    EXPECT_FALSE(fs::exists(d + "/none0.vyx"));
}

TEST_F(FilebakDriver, RestoreIntoAMissingFolderIsRefused) {
    ASSERT_EQ(Driver({"backup", "--folder", "D:\\", "--name", "docs", "--select", "C:\\src\\a.txt"}).code, 0);
    Outcome r =
        Driver({"restore", "--folder", "D:\\", "--volume", "docs0.vyx", "--all", "--dest", "E:\\nope"});
    EXPECT_EQ(r.code, 1);
    // Only the start of the message is checked, so the test does not depend on a particular error
    // code.
    EXPECT_NE(r.out.find("START FAILED: Error code=0x"), std::string::npos) << r.out;
}

} // namespace
