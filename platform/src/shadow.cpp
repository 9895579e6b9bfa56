// Shadow copies: the state file that maps shadow device paths onto their sparse files and the mounts of
// their files.
#include "shadow.h"
#include "fileobj.h"
#include "ini.h"
#include "kobject.h"
#include "qorwin/error.h"
#include "qorwin/file.h"
#include "qorwin/wstr.h"
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Keeps the register of shadow copies in a state file and opens the copies and their files for
// reading. create() reserves a number and a file name, the caller fills that file, and set_mount()
// may add a folder. lookup(), mount_below() and open() turn a device path back into these through
// section_of() and split_below(). remove() undoes it all in reverse, and sweep() does so for
// copies whose owner has ended. The state file is the only shared state: readers work on a loaded
// document, writers go through update_state_ini().
extern char** environ;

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
    // Accepts both a full device path and a bare name: when parsing fails, the text is checked as
    // it was given.
    if (machine::parse_device(device, dev)) name = dev.name;
    // With "<=" rather than "<", a name that ends right after the prefix is refused, and so is one
    // without a number below.
    if (name.size() <= kDeviceDir.size() || !qor_iequal(name.substr(0, kDeviceDir.size()), kDeviceDir))
        return {};
    name.remove_prefix(kDeviceDir.size());
    if (name.size() <= kCopyName.size() || !qor_iequal(name.substr(0, kCopyName.size()), kCopyName))
        return {};
    // Digits must run to the end: "...ShadowCopy3" passes, "...ShadowCopy3\Users" does not and is
    // left to split_below().
    for (WCHAR c : name.substr(kCopyName.size()))
        if (c < u'0' || c > u'9') return {};
    // Keeps the caller's letter case, not that of kCopyName.
    return std::u16string(name);
}

// A name "GLOBALROOT\Device\HarddiskVolumeShadowCopyN\rest": the section and the offset of rest.
bool split_below(std::u16string_view name, std::u16string& section, size_t& rest) {
    // Starts at 18 + 24 = 42, where the number would begin, without having checked the text before
    // it; section_of() does that below. For "...ShadowCopy12\a" the scan ends at 44 and rest
    // becomes 45.
    size_t end = kDeviceDir.size() + kCopyName.size();
    while (end < name.size() && name[end] >= u'0' && name[end] <= u'9') ++end;
    // The length test comes first, so a name shorter than the prefix is never indexed. A bare
    // device without a separator is refused too.
    if (end >= name.size() || (name[end] != u'\\' && name[end] != u'/')) return false;
    section = section_of(name.substr(0, end));
    // Equals name.size() when nothing follows the separator, which stands for the root of the
    // copy.
    rest = end + 1;
    return !section.empty();
}

bool mount_of(const std::u16string& section, std::string& folder) {
    std::u16string m;
    // An unregistered copy, a missing key and an empty value all count as no mount, and folder is
    // then left alone.
    if (!machine::read_state_ini(kState).find(section, u"Mount", m) || m.empty()) return false;
    folder = narrow(m);
    return true;
}

bool executable(const char* path) {
    return access(path, X_OK) == 0;
}

// Unmounts a folder with the first of fusermount3, fusermount and umount that is installed; when it is
// busy (a file of it still open), lazily, so that it goes once the last file is closed.
void unmount(const std::string& folder) {
    // A plain folder needs no tool, so remove() can call this for whatever folder is registered.
    if (!is_mount_point(folder)) return;
    const char* tools[] = {"/usr/bin/fusermount3", "/bin/fusermount3", "/usr/bin/fusermount",
                           "/bin/fusermount",      "/usr/bin/umount",  "/bin/umount",
                           "/usr/sbin/umount",     "/sbin/umount"};
    for (const char* tool : tools) {
        if (!executable(tool)) continue;
        // The lazy option is spelled differently: -z for the fusermount tools, -l for umount.
        const bool fuse = strstr(tool, "fusermount") != nullptr;
        // Exit code 0 is not enough: the folder is looked at again, since something may still be
        // mounted there.
        if (run({tool, "-u", folder}) == 0 && !is_mount_point(folder)) return;
        if (fuse)
            run({tool, "-u", "-z", folder});
        else
            run({tool, "-l", folder});
        if (!is_mount_point(folder)) return;
        // Only the first installed tool is tried; the others are not a second chance.
        break;
    }
    umount2(folder.c_str(), MNT_DETACH); // no tool could: the call itself, where this process may
}

bool owner_alive(const ini::Document& doc, const std::u16string& section) {
    std::u16string pid, start;
    // A section lacking either key counts as ownerless, so sweep() takes it.
    if (!doc.find(section, u"Owner", pid) || !doc.find(section, u"OwnerStart", start)) return false;
    pid_t p = (pid_t)_wtoi(pid.c_str());
    unsigned long long s = process_start(p);
    // Both values must match: if pid 500 was recorded with start 9000 and now belongs to a process
    // started at 12000, the owner is dead. A start of 0 means no such process and never matches,
    // even if 0 was recorded.
    return p > 0 && s != 0 && std::to_string(s) == narrow(start);
}

} // namespace

unsigned long long process_start(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return 0;
    char buf[1024];
    // Reads one byte less than the buffer holds, leaving room for the terminator that strrchr()
    // relies on.
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    // The command name is in parentheses and may hold blanks: fields are counted after its end.
    char* p = strrchr(buf, ')');
    if (!p) return 0;
    // The name is field 2, so the first blank after ")" leads to field 3 and the twentieth to
    // field 22.
    int field = 2;
    for (char* t = p + 1; *t; ++t)
        if (*t == ' ' && ++field == 22) return strtoull(t + 1, nullptr, 10); // starttime
    return 0;
}

bool create(WCHAR letter, pid_t owner, std::u16string& device, std::string& file, DWORD* err) {
    // The state directory, to which the file name is appended below without a separator. Empty
    // means there is nowhere to keep copies.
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
            // A missing, unreadable or non-positive counter starts again at 1. With Next=3 the
            // copy is HarddiskVolumeShadowCopy3 in shadowcopy-3.img, and Next becomes 4.
            int n = doc.find(u"Counter", u"Next", next) ? _wtoi(next.c_str()) : 1;
            if (n < 1) n = 1;
            section = std::u16string(kCopyName) + wide(std::to_string(n));
            file = dir + "shadowcopy-" + std::to_string(n) + ".img";
            // Belongs in the same update as the read of Next: split in two, two creators could
            // take the same number. remove() leaves the counter alone, so a number is not given
            // out again.
            doc.set(u"Counter", u"Next", wide(std::to_string(n + 1)));
            doc.set(section, u"File", wide(file));
            doc.set(section, u"Drive", std::u16string(1, letter));
            doc.set(section, u"Owner", wide(std::to_string(owner)));
            // Has to be taken while the owner still exists; otherwise 0 is stored and the next
            // sweep() removes the copy.
            doc.set(section, u"OwnerStart", wide(std::to_string(process_start(owner))));
            return ini::Update::Write;
        },
        err);
    if (!ok) return false;
    // Set only on success. The image file itself is not created here: until the caller writes it,
    // lookup() succeeds but open() finds nothing.
    device = std::u16string(kDevicePrefix) + section;
    return true;
}

bool set_mount(std::u16string_view device, const std::string& folder) {
    std::u16string section = section_of(device);
    if (section.empty()) return false;
    bool found = false;
    DWORD err = 0;
    bool ok = machine::update_state_ini(
        kState,
        [&](ini::Document& doc, bool, DWORD*) {
            // An unknown copy must not gain a section holding nothing but a mount.
            if (!doc.has_section(section)) return ini::Update::Keep;
            found = true;
            // An empty folder means the files are no longer seen, so the key goes away altogether.
            if (folder.empty())
                doc.remove_key(section, u"Mount");
            else
                doc.set(section, u"Mount", wide(folder));
            return ini::Update::Write;
        },
        &err);
    // The update can succeed without having found the copy, so both are needed.
    return ok && found;
}

void remove(std::u16string_view device) {
    std::u16string section = section_of(device);
    if (section.empty()) return;
    // The copy's files go first: the mount reads the copy's file.
    std::string mount;
    if (mount_of(section, mount)) {
        unmount(mount);
        // Takes only an empty folder: if the unmount failed or the folder holds files of its own,
        // they stay.
        rmdir(mount.c_str());
    }
    std::string file;
    DWORD err = 0;
    machine::update_state_ini(
        kState,
        [&](ini::Document& doc, bool, DWORD*) {
            std::u16string f;
            // The path has to be read before the section that holds it is dropped.
            if (doc.find(section, u"File", f)) file = narrow(f);
            return doc.remove_section(section) ? ini::Update::Write : ini::Update::Keep;
        },
        &err);
    // Comes after the section is gone, so the register does not go on naming a deleted file. For a
    // copy that is not registered, file is empty and nothing is deleted.
    if (!file.empty()) unlink(file.c_str());
}

void sweep() {
    // Each copy goes as remove() takes it away; one that another sweep takes first is not there any more.
    ini::Document doc = machine::read_state_ini(kState);
    // Walks a document loaded beforehand, so remove() may rewrite the state file during the loop.
    // The section_of() test keeps out other sections, such as Counter.
    for (const auto& s : doc.section_names())
        if (!section_of(std::u16string(kDeviceDir) + s).empty() && !owner_alive(doc, s))
            remove(std::u16string(kDevicePrefix) + s);
}

bool lookup(std::u16string_view device, std::string& file) {
    std::u16string section = section_of(device);
    if (section.empty()) return false;
    ini::Document doc = machine::read_state_ini(kState);
    std::u16string f;
    // Says only that the copy is registered; whether its file exists shows when it is opened.
    if (!doc.find(section, u"File", f) || f.empty()) return false;
    file = narrow(f);
    return true;
}

bool mount_below(std::u16string_view name, std::string& folder, size_t& rest) {
    std::u16string section;
    // rest may already be set when the result is false because the copy has no mount.
    return split_below(name, section, rest) && mount_of(section, folder);
}

namespace {

// Covers attribute changes and deletion as well as data.
bool writes(DWORD access) {
    return access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA |
                     FILE_WRITE_ATTRIBUTES | DELETE);
}

// A file below a copy's device, through its mount (the path mapping sees it there).
HANDLE open_below(std::u16string_view name, const std::u16string& section, DWORD access, DWORD share,
                  DWORD disposition, DWORD flagsAndAttributes, bool inherit) {
    std::string folder;
    // Checked before the access rights, so without a mount even a write request reports a missing
    // file, not a refusal.
    if (!mount_of(section, folder)) {
        SetLastError(ERROR_FILE_NOT_FOUND); // the copy is not there, or its files cannot be seen here
        return INVALID_HANDLE_VALUE;
    }
    if (writes(access) || (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) ||
        (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS)) {
        SetLastError(ERROR_ACCESS_DENIED); // a shadow copy is read-only
        return INVALID_HANDLE_VALUE;
    }
    OpenedFile f;
    // Passes OPEN_EXISTING even for OPEN_ALWAYS, so that nothing is created in the mount. A
    // missing file is then reported as a refusal, as the request would have had to create it.
    if (!open_file(name, access, share, OPEN_EXISTING, flagsAndAttributes, f)) {
        if (disposition == OPEN_ALWAYS && GetLastError() == ERROR_FILE_NOT_FOUND)
            SetLastError(ERROR_ACCESS_DENIED); // it would have to be created
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = f.insert(inherit);
    if (!h) return INVALID_HANDLE_VALUE;
    // Set last, because the calls above may change it. OPEN_ALWAYS reports that the file was
    // already there.
    SetLastError(disposition == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

} // namespace

bool open(std::u16string_view name, const machine::DevicePath& dev, DWORD access, DWORD share,
          DWORD disposition, DWORD flagsAndAttributes, bool inherit, HANDLE* out) {
    // Two forms are tried: the device alone, then a path below it. False tells the caller the path
    // is not ours; a failed open of ours still returns true, with an invalid handle.
    std::u16string section = section_of(dev.name);
    if (section.empty()) {
        size_t rest = 0;
        if (!split_below(dev.name, section, rest)) return false;
        *out = open_below(name, section, access, share, disposition, flagsAndAttributes, inherit);
        return true;
    }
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
    // The :: is needed, as plain open would name this function. O_CLOEXEC keeps the descriptor out
    // of programs started later.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : qor_errno_to_win(errno));
        return true;
    }
    struct stat st {};
    KRef obj;
    if (fstat(fd, &st) == 0) obj = adopt_file_object(fd, st);
    if (!obj) {
        // Until handle_insert() succeeds the descriptor belongs to this function, so both failure
        // paths close it.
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

int run(const std::vector<std::string>& argv) {
    if (argv.empty()) return -1;
    std::vector<char*> args;
    // The pointers lead into argv's own strings, which outlive the call; the list must end in a
    // null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&fa) != 0) return -1;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&fa);
        return -1;
    }
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // Follows the open of 1, so error output goes to /dev/null as well.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // Keeps our other open files from the tool, where an inherited one could hold a mount busy.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // The tool starts with nothing blocked and default signal handling, whatever this process has
    // set. SIGKILL and SIGSTOP cannot be changed, so they are left out.
    for (int sig = 1; sig < 32; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    pid_t pid = 0;
    // Takes the program as a path; PATH is not searched.
    int r = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (r != 0) return -1;
    int status = 0;
    // A signal arriving here may interrupt the wait; giving up then would leave a zombie and lose
    // the exit code.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // A tool ended by a signal gives -1, the same as one that could not be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool is_mount_point(const std::string& folder) {
    struct stat self {};
    struct stat parent {};
    if (stat(folder.c_str(), &self) != 0) return errno == ENOTCONN; // a FUSE mount whose server is gone
    if (stat((folder + "/..").c_str(), &parent) != 0) return false;
    // A mounted folder lies on another device than its parent. The root is the exception: "/.." is
    // "/" itself, so equal inodes mark it.
    return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

} // namespace qor::shadow
