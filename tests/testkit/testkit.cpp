#include "testkit.h"
#include "qorwin/testhook.h"
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace testkit {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qortest-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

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
    for (size_t start = 0; start < raw.size();) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        args.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

void reload_machine() {
    qor_test_reload_machine();
}

VirtualPC::VirtualPC() {
    if (const char* e = getenv("TOLVAN_MACHINE")) {
        m_had_env = true;
        m_old_env = e;
    }
    // The test's own program folder (tests/testkit/program-folder.sh), kept unless the test names one.
    if (const char* p = getenv("QOR_TEST_PROGRAM_FOLDER"); p && *p) set("Machine", "ProgramFolder", p);
}

VirtualPC::~VirtualPC() {
    if (!m_installed) return;
    if (m_had_env)
        setenv("TOLVAN_MACHINE", m_old_env.c_str(), 1);
    else
        unsetenv("TOLVAN_MACHINE");
    reload_machine();
}

void VirtualPC::set(const std::string& section, const std::string& key, const std::string& value) {
    auto& keys = m_keys[section];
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
    if (disk >= 0) set("Drives", l + ".Disk", std::to_string(disk));
    if (partition >= 0) set("Drives", l + ".Partition", std::to_string(partition));
}

std::string VirtualPC::add_drive(char letter, const std::string& type, bool system, int disk, int partition) {
    std::string folder = m_dir.file(std::string("drive-") + letter);
    std::filesystem::create_directories(folder);
    add_drive_folder(letter, folder, type, system, disk, partition);
    return folder;
}

std::string VirtualPC::text() const {
    std::string s;
    for (const auto& sec : m_order) {
        s += "[" + sec + "]\n";
        for (const auto& kv : m_keys.at(sec)) s += kv.first + "=" + kv.second + "\n";
        s += "\n";
    }
    return s;
}

void VirtualPC::install() {
    write_file(description(), text());
    setenv("TOLVAN_MACHINE", description().c_str(), 1);
    m_installed = true;
    reload_machine();
}

} // namespace testkit
