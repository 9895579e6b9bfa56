// The virtual PC of the main program's tests: the fixture system disk as C: and, when asked, a data disk
// with an NTFS D: (118 MiB) and a small NTFS E: (4 MiB, less free space than half of C:'s used bytes).
// Every letter mounts its partition on first access (ntfs-3g), so free space and files are the volumes'
// own. The program runs in a child process whose boxes the UI library's script answers and logs.
//
//   MainPC pc({.data = true});
//   pc.script("any\nclick 1\n");
//   EXPECT_EQ(pc.run({"/CreateSnap"}), 0);
//   pc.unmount();                       // before reading the images with outside tools
#pragma once
#include "fixtures/fixtures.h"
#include "testkit/testkit.h"
#include <qorwin.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace maintest {

namespace fs = std::filesystem;

inline const std::string& program() {
    static const std::string p = std::string(QOR_BIN_DIR) + "/TolvanMain.exe";
    return p;
}

inline std::string narrow(const std::string& bytes) { return testkit::narrow_utf16(bytes); }
using testkit::count;

// The data disk's layout (sectors).
struct DataLayout {
    static constexpr uint64_t kDiskSectors = 262144; // 128 MiB
    static constexpr uint64_t kDStart = 2048, kDSectors = 241664;
    static constexpr uint64_t kEStart = 243712, kESectors = 8192;
};
// The system disk's partition (C:).
constexpr uint64_t kCStart = 2048, kCSectors = 129024;

// The pristine data disk, built once per build folder (under a lock) beside the fixture images.
inline std::string pristine_data_disk() {
    const std::string dir = fixtures::cache_folder();
    const std::string img = dir + "/main-data-v1.img";
    if (fs::exists(img)) return img;
    int lock = ::open((dir + "/main-data.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock >= 0) flock(lock, LOCK_EX);
    if (!fs::exists(img)) {
        const std::string tmp = img + ".tmp" + std::to_string(getpid());
        const std::string script =
            "set -e; export PATH=$PATH:/usr/sbin:/sbin; img=" + tmp +
            "; rm -f $img; truncate -s " + std::to_string(DataLayout::kDiskSectors * 512) +
            " $img; printf 'label: dos\\nlabel-id: 0x5157e0d1\\nunit: sectors\\nstart=" +
            std::to_string(DataLayout::kDStart) + ", size=" + std::to_string(DataLayout::kDSectors) +
            ", type=7\\nstart=" + std::to_string(DataLayout::kEStart) + ", size=" +
            std::to_string(DataLayout::kESectors) +
            ", type=7\\n' | sfdisk -q --no-reread --no-tell-kernel $img >/dev/null;"
            " part() { rm -f $img.p; truncate -s $(($3 * 512)) $img.p;"
            " mkntfs -q -Q -F -T -s 512 -p $2 -H 255 -S 63 -L $1 $img.p >/dev/null 2>&1;"
            " dd if=$img.p of=$img bs=512 seek=$2 conv=notrunc,sparse status=none; rm -f $img.p; };"
            " part DATA " + std::to_string(DataLayout::kDStart) + " " + std::to_string(DataLayout::kDSectors) +
            "; part SMALL " + std::to_string(DataLayout::kEStart) + " " + std::to_string(DataLayout::kESectors) +
            "; mv -f $img " + img;
        std::string out;
        if (testkit::run({"sh", "-c", script}, &out) != 0) {
            if (lock >= 0) ::close(lock);
            throw std::runtime_error("cannot build the data disk: " + out);
        }
    }
    if (lock >= 0) ::close(lock);
    return img;
}

struct Options {
    bool winpe = false;             // the recovery console's view ([Windows] WinPE=1)
    bool server = false;            // a server Windows (not supported)
    bool data = false;             // disk 1 with D: and E:
    std::string systemFolder = ""; // [Windows] SystemFolder (its letter a drive without a disk behind it)
};

// A PC with the fixture system disk as C:, maybe the data disk, and a program folder of its own (links to
// the built files; Settings.ini, log and Trace are its own).
class MainPC {
public:
    explicit MainPC(const Options& o = {}) : m_opt(o) {
        m_system = fixtures::add_disk(m_pc, 0, fixtures::Image::System, false);
        m_c = fixtures::add_volume(m_pc, 'C', 0, 1, true);
        m_pc.set("Drives", "C.Mount", "1");
        if (o.data) {
            m_data = m_dir.file("data.img");
            std::string out;
            if (testkit::run({"cp", "--sparse=always", pristine_data_disk(), m_data}, &out) != 0)
                throw std::runtime_error("cannot copy the data disk: " + out);
            m_pc.add_disk_path(1, m_data, "SATA", false, "QOR DATA DISK");
            m_d = fixtures::add_volume(m_pc, 'D', 1, 1);
            m_e = fixtures::add_volume(m_pc, 'E', 1, 2);
            m_pc.set("Drives", "D.Mount", "1");
            m_pc.set("Drives", "E.Mount", "1");
        }
        m_programs = m_dir.file("programs");
        testkit::link_programs(m_programs);
        writeSettings("");
        m_pc.set("Machine", "ProgramFolder", m_programs);
        if (o.winpe) m_pc.set("Windows", "WinPE", "1");
        if (o.server) m_pc.set("Windows", "ProductType", "server");
        if (!o.systemFolder.empty()) {
            m_pc.add_drive(o.systemFolder[0]); // a drive without a disk behind it
            m_pc.set("Windows", "SystemFolder", o.systemFolder);
        }
        m_pc.install();
    }
    ~MainPC() { unmount(); }
    MainPC(const MainPC&) = delete;
    MainPC& operator=(const MainPC&) = delete;

    testkit::VirtualPC& pc() { return m_pc; }
    const std::string& programs() const { return m_programs; }
    std::string file(const std::string& name) const { return m_dir.file(name); }
    // Host folders of the letters (their files while mounted).
    const std::string& c() const { return m_c; }
    const std::string& d() const { return m_d; }
    const std::string& e() const { return m_e; }
    // Host paths of the disk images.
    const std::string& systemDisk() const { return m_system; }
    const std::string& dataDisk() const { return m_data; }

    // The program folder's Settings.ini: tracing on, plus extra lines.
    void writeSettings(const std::string& extra) {
        const std::string text = "[Trace]\nMode=1\nLevel=3\n" + extra;
        testkit::write_file(m_programs + "/Settings.ini", text);
    }

    // The answers for the windows; every window is logged.
    void script(const std::string& answers) {
        testkit::write_file(m_dir.file("script.txt"), "log " + boxLog() + "\n" + answers);
    }
    std::string scriptPath() const { return m_dir.file("script.txt"); }
    std::string boxLog() const { return m_dir.file("boxes.txt"); }
    std::string boxes() const { return fs::exists(boxLog()) ? testkit::read_file(boxLog()) : ""; }

    // Starts the program (offscreen, with the script); its process id.
    pid_t start(const std::vector<std::string>& args) {
        if (!fs::exists(scriptPath())) script("");
        pid_t pid = fork();
        if (pid == 0) {
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            setenv("QORUI_SCRIPT", scriptPath().c_str(), 1);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program().c_str()));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program().c_str(), argv.data());
            _exit(127);
        }
        return pid;
    }
    // Waits for the program at most `seconds`; its exit status (-1 when it had to be killed).
    static int wait(pid_t pid, int seconds = 120) {
        for (int i = 0; i < seconds * 10; i++) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    int run(const std::vector<std::string>& args, int seconds = 120) { return wait(start(args), seconds); }

    // The program's trace and shared log (log\brendimor.log), as text.
    std::string trace() const {
        for (const std::string& dir : {m_programs, m_c}) {
            std::string f = dir + "/Trace/TolvanMain.exe.txt";
            if (fs::exists(f)) return narrow(testkit::read_file(f));
        }
        return "";
    }
    std::string log() const {
        std::string f = m_programs + "/log/brendimor.log";
        return fs::exists(f) ? narrow(testkit::read_file(f)) : "";
    }

    // Mounts a letter's volume now (through the platform, as the program would) and returns its folder.
    std::string mount(char letter) {
        const char16_t root[] = {char16_t(letter), u':', u'\\', 0};
        GetFileAttributesW(root);
        return letter == 'C' ? m_c : letter == 'D' ? m_d : m_e;
    }
    // Unmounts every letter's folder (the program's mounts outlive it), so outside tools see the images
    // as the volumes left them.
    void unmount() {
        for (const std::string* f : {&m_c, &m_d, &m_e}) {
            if (f->empty()) continue;
            testkit::run({"fusermount", "-u", *f}, nullptr, true);
            umount2(f->c_str(), MNT_DETACH);
        }
    }

    // A partition of a disk image as a sparse file of its own (for ntfscat, ntfsfix, cmp).
    std::string extract(const std::string& image, uint64_t start, uint64_t sectors, const std::string& name) {
        const std::string to = m_dir.file(name);
        std::string out;
        if (testkit::run({"dd", "if=" + image, "of=" + to, "bs=512", "skip=" + std::to_string(start),
                          "count=" + std::to_string(sectors), "conv=sparse", "status=none"},
                         &out) != 0)
            throw std::runtime_error("dd failed: " + out);
        return to;
    }
    // A file of an NTFS partition file (ntfscat); "" when it cannot be read.
    static std::string ntfscat(const std::string& partition, const std::string& path) {
        std::string out;
        return testkit::run({"ntfscat", "-f", partition, path}, &out, false) == 0 ? out : std::string();
    }

private:
    Options m_opt;
    testkit::TempDir m_dir;
    testkit::VirtualPC m_pc;
    std::string m_c, m_d, m_e, m_programs, m_data, m_system;
};

} // namespace maintest
