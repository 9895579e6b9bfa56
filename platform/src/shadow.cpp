// Shadow copies: the state file that maps shadow device paths onto their sparse files.
#include "shadow.h"
#include "ini.h"
#include "kobject.h"
#include "qorwin/error.h"
#include "qorwin/file.h"
#include "qorwin/wstr.h"
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qor::shadow {
namespace {

constexpr const char* kState = "shadowcopies.ini";
constexpr std::u16string_view kDeviceDir = u"GLOBALROOT\\Device\\";
constexpr std::u16string_view kCopyName = u"HarddiskVolumeShadowCopy";

std::u16string wide(const std::string& s) {
    return qor_from_utf8(s);
}
std::string narrow(std::u16string_view s) {
    return qor_to_utf8(s);
}

// The section of a device path: "HarddiskVolumeShadowCopyN", or empty.
std::u16string section_of(std::u16string_view device) {
    machine::DevicePath dev;
    std::u16string_view name = device;
    if (machine::parse_device(device, dev)) name = dev.name;
    if (name.size() <= kDeviceDir.size() || !qor_iequal(name.substr(0, kDeviceDir.size()), kDeviceDir))
        return {};
    name.remove_prefix(kDeviceDir.size());
    if (name.size() <= kCopyName.size() || !qor_iequal(name.substr(0, kCopyName.size()), kCopyName))
        return {};
    for (WCHAR c : name.substr(kCopyName.size()))
        if (c < u'0' || c > u'9') return {};
    return std::u16string(name);
}

bool owner_alive(const ini::Document& doc, const std::u16string& section) {
    std::u16string pid, start;
    if (!doc.find(section, u"Owner", pid) || !doc.find(section, u"OwnerStart", start)) return false;
    pid_t p = (pid_t)_wtoi(pid.c_str());
    unsigned long long s = process_start(p);
    return p > 0 && s != 0 && std::to_string(s) == narrow(start);
}

} // namespace

unsigned long long process_start(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return 0;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    // The command name is in parentheses and may hold blanks: fields are counted after its end.
    char* p = strrchr(buf, ')');
    if (!p) return 0;
    int field = 2;
    for (char* t = p + 1; *t; ++t)
        if (*t == ' ' && ++field == 22) return strtoull(t + 1, nullptr, 10); // starttime
    return 0;
}

bool create(WCHAR letter, pid_t owner, std::u16string& device, std::string& file, DWORD* err) {
    std::string dir = machine::state_file("");
    if (dir.empty()) {
        if (err) *err = ERROR_ACCESS_DENIED;
        return false;
    }
    std::u16string section;
    bool ok = machine::update_state_ini(
        kState,
        [&](ini::Document& doc, bool, DWORD*) {
            std::u16string next;
            int n = doc.find(u"Counter", u"Next", next) ? _wtoi(next.c_str()) : 1;
            if (n < 1) n = 1;
            section = std::u16string(kCopyName) + wide(std::to_string(n));
            file = dir + "shadowcopy-" + std::to_string(n) + ".img";
            doc.set(u"Counter", u"Next", wide(std::to_string(n + 1)));
            doc.set(section, u"File", wide(file));
            doc.set(section, u"Drive", std::u16string(1, letter));
            doc.set(section, u"Owner", wide(std::to_string(owner)));
            doc.set(section, u"OwnerStart", wide(std::to_string(process_start(owner))));
            return ini::Update::Write;
        },
        err);
    if (!ok) return false;
    device = std::u16string(kDevicePrefix) + section;
    return true;
}

void remove(std::u16string_view device) {
    std::u16string section = section_of(device);
    if (section.empty()) return;
    std::string file;
    DWORD err = 0;
    machine::update_state_ini(
        kState,
        [&](ini::Document& doc, bool, DWORD*) {
            std::u16string f;
            if (doc.find(section, u"File", f)) file = narrow(f);
            return doc.remove_section(section) ? ini::Update::Write : ini::Update::Keep;
        },
        &err);
    if (!file.empty()) unlink(file.c_str());
}

void sweep() {
    std::vector<std::string> files;
    DWORD err = 0;
    machine::update_state_ini(
        kState,
        [&](ini::Document& doc, bool, DWORD*) {
            bool changed = false;
            for (const auto& s : doc.section_names()) {
                if (section_of(std::u16string(kDeviceDir) + s).empty() || owner_alive(doc, s)) continue;
                std::u16string f;
                if (doc.find(s, u"File", f)) files.push_back(narrow(f));
                doc.remove_section(s);
                changed = true;
            }
            return changed ? ini::Update::Write : ini::Update::Keep;
        },
        &err);
    for (auto& f : files) unlink(f.c_str());
}

bool lookup(std::u16string_view device, std::string& file) {
    std::u16string section = section_of(device);
    if (section.empty()) return false;
    ini::Document doc = machine::read_state_ini(kState);
    std::u16string f;
    if (!doc.find(section, u"File", f) || f.empty()) return false;
    file = narrow(f);
    return true;
}

bool open(const machine::DevicePath& dev, DWORD access, DWORD disposition, bool inherit, HANDLE* out) {
    std::u16string section = section_of(dev.name);
    if (section.empty()) return false;
    *out = INVALID_HANDLE_VALUE;
    std::string file;
    if (!lookup(dev.name, file)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return true;
    }
    if ((access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) ||
        (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS)) {
        SetLastError(ERROR_ACCESS_DENIED); // a shadow copy is read-only
        return true;
    }
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : qor_errno_to_win(errno));
        return true;
    }
    struct stat st {};
    KRef obj;
    if (fstat(fd, &st) == 0) obj = adopt_file_object(fd, st);
    if (!obj) {
        close(fd);
        SetLastError(ERROR_INVALID_HANDLE);
        return true;
    }
    HANDLE h = handle_insert(obj, fd, inherit);
    if (!h) {
        close(fd);
        return true;
    }
    *out = h;
    SetLastError(ERROR_SUCCESS);
    return true;
}

} // namespace qor::shadow
