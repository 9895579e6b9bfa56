/*
 * Gives tests temporary folders, file helpers, child processes and a described machine. Programs
 * are started through run, which builds the child's descriptors and environment, drains its output
 * and turns its end into one integer; run_test_child and run_program are thin layers over it.
 * VirtualPC gathers sections and keys in memory through its add calls, and nothing outside the
 * object sees them until install writes the text, points TOLVAN_MACHINE at it and reloads. Its
 * destructor puts the variable back and reloads again, so process-wide state is shared between
 * tests and two installed machines must not overlap.
 */
#include "testkit.h"
#include "qorwin/testhook.h"
#include <qorwin.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

extern char** environ;

namespace testkit {

TempDir::TempDir() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qortest-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor;
    // leftovers then stay on disk.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

// The same seed gives the same bytes, so a test can rebuild the expected contents instead of
// keeping them. The last word is cut to fit: for n = 10 the third step, at i = 8, copies 2 bytes.
std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i += 4) {
        const uint32_t v = rng();
        std::memcpy(&s[i], &v, std::min<size_t>(4, n - i));
    }
    return s;
}

// Maps each path relative to root to its contents, with "/" as the value for a folder, so two
// trees can be compared with ==. A missing root gives an empty map, and entries that are neither
// folder nor regular file are left out.
std::map<std::string, std::string> tree(const std::string& root) {
    std::map<std::string, std::string> t;
    if (!std::filesystem::exists(root)) return t;
    for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
        std::string rel = std::filesystem::relative(e.path(), root).string();
        if (e.is_directory())
            t[rel] = "/";
        else if (e.is_regular_file())
            t[rel] = read_file(e.path().string());
    }
    return t;
}

namespace {
// Folders are made for real and only files are linked, so a file newly created under dst stays out
// of src. Writing through an existing link still changes the source file.
void link_tree(const std::filesystem::path& src, const std::filesystem::path& dst) {
    std::filesystem::create_directories(dst);
    for (const auto& e : std::filesystem::directory_iterator(src)) {
        const std::filesystem::path to = dst / e.path().filename();
        if (e.is_directory())
            link_tree(e.path(), to);
        else
            std::filesystem::create_symlink(e.path(), to);
    }
}
} // namespace

void link_programs(const std::string& dst) {
    std::filesystem::create_directories(dst);
    for (const auto& e : std::filesystem::directory_iterator(QOR_BIN_DIR)) {
        const std::string name = e.path().filename().string();
        // These names get no link, so programs started from dst neither see nor change the build
        // folder's own copies through it.
        if (name == "Trace" || name == "Dump" || name == "log" || name == "Settings.ini" || name == "machine.ini" ||
            name == "registry.ini" || name == "scripts.txt")
            continue;
        if (e.is_directory())
            link_tree(e.path(), dst + "/" + name);
        else
            std::filesystem::create_symlink(e.path(), dst + "/" + name);
    }
}

// Reads little-endian pairs after an optional FF FE mark; a trailing odd byte is dropped. FF FE 41
// 00 E9 00 becomes "A?", and a surrogate pair becomes two question marks.
std::string narrow_utf16(const std::string& bytes) {
    std::string out;
    size_t i = bytes.size() >= 2 && (unsigned char)bytes[0] == 0xFF && (unsigned char)bytes[1] == 0xFE ? 2 : 0;
    for (; i + 1 < bytes.size(); i += 2) {
        unsigned v = (unsigned char)bytes[i] | ((unsigned char)bytes[i + 1] << 8);
        out += v < 0x80 ? char(v) : '?';
    }
    return out;
}

// Counts matches that don't overlap: "aa" is found twice in "aaaa". The part must hold at least
// one character, because the search advances by its length.
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) n++;
    return n;
}

// A file that can't be opened gives an empty string, the same as an empty file. Reading to the end
// of the stream instead of asking for a size also suits /proc files, which report size 0.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

std::vector<std::string> own_args() {
    std::string raw = read_file("/proc/self/cmdline");
    std::vector<std::string> args;
    // Each argument ends with a zero byte, so an empty argument shows up as two zeros in a row and
    // is kept as an empty string.
    for (size_t start = 0; start < raw.size();) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        args.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// Returns the exit code, 128 plus the signal number when a signal ended the child, or -1 when it
// could not be started. Standard input is /dev/null, so a child that reads it gets end of file
// instead of waiting. Without output, both output streams are discarded and merge has no effect.
int run(const std::vector<std::string>& argv, std::string* output, bool merge,
        const std::vector<std::string>& extra_env) {
    if (argv.empty()) return -1;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipefd[2] = {-1, -1};
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 don't
    // carry the flag and survive as its output streams.
    if (output && pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (output)
        posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (output && merge)
        posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
    else
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The search path gets the system folders, where the formatting tools live.
    std::string path = "PATH=";
    const char* p = getenv("PATH");
    path += (p && *p) ? p : "/usr/bin:/bin";
    path += ":/usr/sbin:/sbin";
    // Each added entry replaces the variable of its name.
    auto replaced = [&](const char* e) {
        if (strncmp(e, "PATH=", 5) == 0) return true;
        for (const auto& x : extra_env) {
            // The comparison includes the equals sign, so an added "HOME=/x" replaces HOME but
            // leaves a variable such as HOMEDIR alone.
            size_t eq = x.find('=');
            if (eq != std::string::npos && strncmp(e, x.c_str(), eq + 1) == 0) return true;
        }
        return false;
    };
    // The array only borrows pointers into environ, path and extra_env, so none of these may
    // change before the spawn.
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (!replaced(*e)) env.push_back(*e);
    env.push_back(path.data());
    for (const auto& x : extra_env) env.push_back(const_cast<char*>(x.c_str()));
    env.push_back(nullptr);
    std::string prog = argv[0];
    // posix_spawn does no path search, so a bare name is looked up in this fixed list, not in
    // PATH. The child's own argv[0] stays as the caller gave it.
    if (prog.find('/') == std::string::npos) {
        for (const char* dir :
             {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
            std::string c = std::string(dir) + "/" + prog;
            if (access(c.c_str(), X_OK) == 0) {
                prog = c;
                break;
            }
        }
    }
    pid_t pid = -1;
    int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end must be closed before reading, or the loop would never see end of
    // file; this also ends it at once when the spawn failed. Reading comes before waitpid because
    // a child that fills the pipe blocks until someone empties it.
    if (output) {
        ::close(pipefd[1]);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(pipefd[0], buf, sizeof buf)) != 0) {
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            out.append(buf, (size_t)n);
        }
        ::close(pipefd[0]);
        *output = out;
    }
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by SIGSEGV, signal 11, gives 139.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts this same test binary again with a filter, so the test gets a fresh process and its own
// environment. The child's text is appended to out whether it passes or not.
bool run_test_child(const std::string& test, const std::vector<std::string>& extra_env, std::string& out) {
    std::string text;
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    int code = run({self, "--gtest_filter=" + test}, &text, true, extra_env);
    out += text;
    // Exit code 0 isn't enough: a filter that matches nothing, or a skipped test, can also end
    // with 0, so the OK line is required too.
    return code == 0 && text.find("[       OK ] " + test) != std::string::npos;
}

ToolRun run_program(const std::string& exe, const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(QOR_BIN_DIR) + "/" + exe};
    argv.insert(argv.end(), args.begin(), args.end());
    ToolRun r;
    r.code = run(argv, &r.out);
    return r;
}

std::vector<std::u16string> boot_execute() {
    std::vector<std::u16string> out;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return out;
    WCHAR data[1024] = {};
    // Two characters are held back from the buffer, 2044 of 2048 bytes being offered, so the
    // zeroed tail ends the list even if the stored value lacks its terminators. A longer value
    // makes the query fail and the result is empty.
    DWORD type = 0, size = sizeof data - 2 * sizeof(WCHAR);
    const LSTATUS r = RegQueryValueExW(key, u"BootExecute", nullptr, &type, (BYTE*)data, &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || type != REG_MULTI_SZ) return out;
    // Steps over each string and its zero; the empty string at the end of the list stops the loop.
    for (const WCHAR* p = data; *p; p += std::u16string(p).size() + 1) out.push_back(p);
    return out;
}

void reload_machine() {
    qor_test_reload_machine();
}

// The earlier TOLVAN_MACHINE is remembered together with whether it existed, since an unset
// variable and an empty one have to be restored differently.
VirtualPC::VirtualPC() {
    if (const char* e = getenv("TOLVAN_MACHINE")) {
        m_had_env = true;
        m_old_env = e;
    }
    // The test's own program folder (tests/testkit/program-folder.sh), kept unless the test names one.
    if (const char* p = getenv("QOR_TEST_PROGRAM_FOLDER"); p && *p) set("Machine", "ProgramFolder", p);
}

VirtualPC::~VirtualPC() {
    // Without install the environment was not touched, so there is nothing to restore.
    if (!m_installed) return;
    if (m_had_env)
        setenv("TOLVAN_MACHINE", m_old_env.c_str(), 1);
    else
        unsetenv("TOLVAN_MACHINE");
    // Has to follow the change of the variable, so that the reload takes place with the restored
    // setting.
    reload_machine();
}

// A recorder is a drive of type cdrom with further keys under the same letter: for E these are
// E.Recorder, E.Vendor and so on. Empty writes or features leave their key out altogether.
void VirtualPC::add_recorder(char letter, const std::string& folder, const std::string& address,
                             const std::string& product, const std::string& writes, const std::string& features) {
    const std::string k(1, letter);
    add_drive_folder(letter, folder, "cdrom");
    set("Drives", k + ".Recorder", address);
    set("Drives", k + ".Vendor", "TOLVAN");
    set("Drives", k + ".Product", product);
    set("Drives", k + ".Revision", "1.00");
    if (!writes.empty()) set("Drives", k + ".Writes", writes);
    if (!features.empty()) set("Drives", k + ".Features", features);
}

// Setting a key again replaces its value in place, so later calls override earlier ones and the
// key keeps its position in the text.
void VirtualPC::set(const std::string& section, const std::string& key, const std::string& value) {
    auto& keys = m_keys[section];
    // m_order holds the sections in order of first use for text(); a section has no keys only
    // until its first set, so the lookup is needed just then.
    if (keys.empty()) {
        bool known = false;
        for (const auto& s : m_order) known = known || s == section;
        if (!known) m_order.push_back(section);
    }
    for (auto& kv : keys)
        if (kv.first == key) {
            kv.second = value;
            return;
        }
    keys.emplace_back(key, value);
}

void VirtualPC::add_disk_path(int number, const std::string& path, const std::string& bus, bool removable,
                              const std::string& model) {
    std::string k = "PhysicalDrive" + std::to_string(number);
    set("Disks", k, path);
    set("Disks", k + ".BusType", bus);
    set("Disks", k + ".Removable", removable ? "1" : "0");
    if (!model.empty()) set("Disks", k + ".Model", model);
}

// ftruncate sets the size without writing data, so even a large disk takes little space where
// sparse files are supported, and it reads as zeros. Reusing a number empties the earlier image.
std::string VirtualPC::add_disk(int number, uint64_t bytes, const std::string& bus, bool removable,
                                const std::string& model) {
    std::string path = m_dir.file("disk" + std::to_string(number) + ".img");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, (off_t)bytes) != 0)
        throw std::runtime_error("cannot make disk image " + path);
    ::close(fd);
    add_disk_path(number, path, bus, removable, model);
    return path;
}

void VirtualPC::add_drive_folder(char letter, const std::string& folder, const std::string& type, bool system,
                                 int disk, int partition) {
    std::string l(1, letter);
    set("Drives", l, type);
    if (!folder.empty()) set("Drives", l + ".Folder", folder);
    if (system) set("Drives", l + ".System", "1");
    // A negative disk or partition means not given and writes no key; 0 is a real number and is
    // written.
    if (disk >= 0) set("Drives", l + ".Disk", std::to_string(disk));
    if (partition >= 0) set("Drives", l + ".Partition", std::to_string(partition));
}

std::string VirtualPC::add_drive(char letter, const std::string& type, bool system, int disk, int partition) {
    std::string folder = m_dir.file(std::string("drive-") + letter);
    std::filesystem::create_directories(folder);
    add_drive_folder(letter, folder, type, system, disk, partition);
    return folder;
}

// at() finds every section because set adds to m_order and m_keys together. A section comes out as
// "[Disks]", its key=value lines and a blank line.
std::string VirtualPC::text() const {
    std::string s;
    for (const auto& sec : m_order) {
        s += "[" + sec + "]\n";
        for (const auto& kv : m_keys.at(sec)) s += kv.first + "=" + kv.second + "\n";
        s += "\n";
    }
    return s;
}

// The file must exist and the variable must name it before the reload. Keys set afterwards reach
// the file only through another install.
void VirtualPC::install() {
    write_file(description(), text());
    setenv("TOLVAN_MACHINE", description().c_str(), 1);
    m_installed = true;
    reload_machine();
}

} // namespace testkit
