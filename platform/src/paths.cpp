// Paths: the current folder, full path names, temporary files, module names, drives and system folders.
#include "fileobj.h"
#include "machine.h"
#include "qorwin/error.h"
#include "qorwin/file.h"
#include "qorwin/handle.h"
#include "qorwin/wstr.h"
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <link.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace qor;

namespace {

// Both separators count here because a caller may pass either, while full_path and host_dir_to_win
// results are cut on backslashes alone.
bool is_sep(WCHAR c) {
    return c == u'\\' || c == u'/';
}
bool is_letter(WCHAR c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// Copies a text into a caller's buffer: its length, or the size needed (with the terminator) when it does
// not fit (the buffer is then left as it is).
DWORD put_text(std::u16string_view s, LPWSTR buffer, DWORD size) {
    // The two results can be told apart: success gives the bare length, failure gives one more.
    // For "D:\Work" a buffer of 8 takes the text and yields 7, while a buffer of 4 stays untouched
    // and yields 8. GetFullPathNameW relies on this difference.
    if (!buffer || s.size() + 1 > size) return (DWORD)s.size() + 1;
    s.copy(buffer, s.size());
    buffer[s.size()] = 0;
    return (DWORD)s.size();
}

// An empty result means failure, with the last error already set, so callers only return.
// ERROR_PATH_NOT_FOUND stands in when host_to_win fails without giving a reason of its own.
std::u16string host_dir_to_win(const std::string& host) {
    std::u16string win;
    DWORD err = ERROR_PATH_NOT_FOUND;
    if (!machine::host_to_win(host, win, &err)) {
        SetLastError(err);
        return {};
    }
    return win;
}

} // namespace

namespace qor::fs {

// Gives the process's folder in Windows form, or an empty text on failure. The root of a drive may
// come back as "D:" without a backslash: GetCurrentDirectoryW adds it, and full_path puts its own
// separator after the text.
std::u16string current_dir() {
    std::vector<char> buf(PATH_MAX);
    while (!getcwd(buf.data(), buf.size())) {
        // ERANGE only says that the buffer is too small, so the loop doubles it and asks again.
        // Any other errno ends the call.
        if (errno != ERANGE) {
            qor_set_errno(errno);
            return {};
        }
        buf.resize(buf.size() * 2);
    }
    return host_dir_to_win(buf.data());
}

// Works on the text alone, so the named file need not exist. The name is split into a root ("D:"
// or "\\server\share") and the rest; the rest is then cut into parts, "." and ".." are resolved,
// and both are joined again. An empty result means empty input or an unknown current folder.
std::u16string full_path(std::u16string_view in) {
    if (in.empty()) return {};
    std::u16string s(in);
    for (auto& c : s)
        if (c == u'/') c = u'\\';
    // Device and literal paths are kept as they are.
    if (s.size() >= 4 && s[0] == u'\\' && s[1] == u'\\' && (s[2] == u'.' || s[2] == u'?') && s[3] == u'\\')
        return s;
    std::u16string root, rest;
    if (s.size() >= 2 && s[0] == u'\\' && s[1] == u'\\') {
        // \\server\share is the root.
        size_t server = s.find(u'\\', 2);
        // When the name ends before a second separator, share is npos and the whole text becomes
        // the root, with nothing left to resolve.
        size_t share = server == std::u16string::npos ? server : s.find(u'\\', server + 1);
        root = s.substr(0, share);
        rest = share == std::u16string::npos ? u"" : s.substr(share);
    } else if (s.size() >= 2 && s[1] == u':' && is_letter(s[0])) {
        // The drive letter is put in upper case, so "d:foo" and "D:foo" give the same result.
        root = {qor_upcase(s[0]), u':'};
        rest = s.substr(2);
        if (rest.empty() || rest[0] != u'\\') {
            // Relative to the drive's current folder: the process's when it is on that drive, else its root.
            std::u16string cur = current_dir();
            // With the current folder D:\work, "d:foo" becomes "\work\foo" after the root, while
            // "C:foo" becomes "\foo". No folder is remembered for drives other than the current
            // one.
            if (cur.size() >= 2 && qor_upcase(cur[0]) == root[0] && cur[1] == u':')
                rest = cur.substr(2) + u"\\" + rest;
            else
                rest = u"\\" + rest;
        }
    } else {
        std::u16string cur = current_dir();
        if (cur.empty()) return {};
        // Reading s[0] is valid because empty input has returned at the top. Two leading
        // backslashes were taken by the share branch, so this is a single one.
        if (s[0] == u'\\') {
            // The root of the current folder's drive or share.
            if (cur.size() >= 2 && cur[1] == u':') {
                root = cur.substr(0, 2);
            } else {
                size_t server = cur.find(u'\\', 2);
                root = cur.substr(0, server == std::u16string::npos ? server : cur.find(u'\\', server + 1));
            }
            rest = s;
        } else {
            // The joined text starts with the current folder's drive or share, so the second pass
            // takes one of the branches above instead of coming back here.
            return full_path(cur + u"\\" + s);
        }
    }
    // Noted before the split, which drops empty parts and with them the sign that the caller wrote
    // a closing backslash.
    const bool trailing = !rest.empty() && rest.back() == u'\\';
    std::vector<std::u16string> parts;
    size_t i = 0;
    // The bound includes rest.size() so that the last part is handled too; i then moves one past
    // the end and the loop stops. Doubled separators give empty parts, which are skipped: "\a\\b"
    // yields a and b.
    while (i <= rest.size()) {
        size_t j = rest.find(u'\\', i);
        if (j == std::u16string::npos) j = rest.size();
        std::u16string part = rest.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == u".") continue;
        if (part == u"..") {
            // A ".." with nothing left to remove is ignored, so a name can't climb above its root:
            // "D:\a\..\..\.." ends as "D:\".
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(std::move(part));
    }
    if (!parts.empty() && !trailing) {
        // Windows drops trailing dots and blanks of the last name.
        auto& last = parts.back();
        while (!last.empty() && (last.back() == u'.' || last.back() == u' ')) last.pop_back();
        // A last name made up only of dots and blanks, such as "...", vanishes altogether instead
        // of leaving an empty part.
        if (last.empty()) parts.pop_back();
    }
    std::u16string out = root;
    for (auto& p : parts) out += u"\\" + p;
    // A bare root needs the backslash, since "D:" would mean the drive's current folder. Otherwise
    // it is added only when the caller wrote one.
    if (parts.empty() || trailing) out += u"\\";
    return out;
}

} // namespace qor::fs

DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer) {
    std::u16string cur = fs::current_dir();
    if (cur.empty()) return 0;
    // "C:" alone is not a folder name: the root keeps its backslash.
    if (cur.size() == 2 && cur[1] == u':') cur += u'\\';
    return put_text(cur, buffer, size);
}

// This moves the folder of the whole process, so from then on relative names resolve differently
// in every thread, through current_dir.
BOOL SetCurrentDirectoryW(LPCWSTR path) {
    std::string host;
    if (!fs::to_host(path, host)) return FALSE;
    if (chdir(host.c_str()) != 0) {
        // A path that exists but is not a folder gets its own error; other failures are translated
        // by set_path_errno, which is also given the host path.
        if (errno == ENOTDIR)
            SetLastError(ERROR_DIRECTORY);
        else
            fs::set_path_errno(errno, host);
        return FALSE;
    }
    return TRUE;
}

DWORD GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR* filePart) {
    // Cleared first, so that every failure, a short buffer and a result ending in a backslash all
    // leave it null.
    if (filePart) *filePart = nullptr;
    if (!name || !*name) {
        SetLastError(name ? ERROR_INVALID_NAME : ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string full = fs::full_path(name);
    if (full.empty()) return 0;
    DWORD n = put_text(full, buffer, size);
    // The length equals full.size() only when put_text has filled the buffer, so the pointer is
    // never set into an unwritten one. A result ending in a backslash names a folder and has no
    // file part.
    if (n == full.size() && filePart && full.back() != u'\\') {
        size_t p = full.rfind(u'\\');
        *filePart = buffer + (p == std::u16string::npos ? 0 : p + 1);
    }
    return n;
}

DWORD GetTempPathW(DWORD size, LPWSTR buffer) {
    const char* env = getenv("TMPDIR");
    // A relative TMPDIR is passed over in favour of /tmp, because its meaning would change with
    // the current folder.
    std::string host = env && env[0] == '/' ? env : "/tmp";
    std::u16string win = host_dir_to_win(host);
    if (win.empty()) return 0;
    if (win.back() != u'\\') win += u'\\';
    return put_text(win, buffer, size);
}

// With a nonzero number this only forms a name; with zero it searches for a free one and leaves an
// empty file behind to hold it. The caller's buffer comes without a size, so it must have room for
// MAX_PATH characters.
UINT GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR tempFileName) {
    if (!path || !tempFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string base = path;
    if (!base.empty() && !is_sep(base.back())) base += u'\\';
    if (prefix) base += std::u16string_view(prefix).substr(0, std::min<size_t>(3, wcslen(prefix)));
    // Eight characters are still to come, four hex digits and ".tmp", and one more for the
    // terminator. The check keeps both copies below within MAX_PATH.
    if (base.size() + 8 + 1 > MAX_PATH) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return 0;
    }
    auto name_of = [&](UINT u) {
        static const char16_t hex[] = u"0123456789ABCDEF";
        std::u16string n = base;
        // Takes the four hex digits from the highest down: 0x1A2B gives 1, A, 2, B.
        for (int shift = 12; shift >= 0; shift -= 4) n += hex[(u >> shift) & 0xF];
        return n + u".tmp";
    };
    if (unique) {
        std::u16string n = name_of(unique & 0xFFFF);
        n.copy(tempFileName, n.size());
        tempFileName[n.size()] = 0;
        return unique;
    }
    // Process id, time and a stack address are mixed so that separate calls tend to start at
    // different numbers. This only saves collisions; it is CREATE_NEW below that makes the name
    // unique.
    UINT start = (UINT)(getpid() ^ time(nullptr) ^ (uintptr_t)&start) & 0xFFFF;
    for (UINT i = 0; i < 0x10000; ++i) {
        UINT u = (start + i) & 0xFFFF;
        // Zero is the failure result, so it can't be handed out as a number.
        if (u == 0) continue;
        std::u16string n = name_of(u);
        // CREATE_NEW tests for the name and creates the file in one step, so two processes can't
        // both win the same one. Closing the handle leaves the file in place for the caller to
        // open.
        HANDLE h =
            CreateFileW(n.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            n.copy(tempFileName, n.size());
            tempFileName[n.size()] = 0;
            return u;
        }
        DWORD err = GetLastError();
        // These errors mean that the name is taken, so the next number is tried. Others would
        // strike each number alike, so the search ends there.
        if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS || err == ERROR_SHARING_VIOLATION)
            continue;
        if (err == ERROR_PATH_NOT_FOUND || err == ERROR_FILE_NOT_FOUND) SetLastError(ERROR_DIRECTORY);
        return 0;
    }
    SetLastError(ERROR_FILE_EXISTS);
    return 0;
}

DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD size) {
    if (!shortPath) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string s = shortPath; // the buffers may be one
    // The path must exist, and the last error on failure is the one this call left. An existing
    // path is returned as it was given.
    if (GetFileAttributesW(s.c_str()) == INVALID_FILE_ATTRIBUTES) return 0;
    return put_text(s, longPath, size);
}

// ---- modules ----

namespace {

// The host path of a loaded object: a dlopen handle (a link map of the process) or a load address.
// *main tells whether it is the main program.
bool module_host_path(HMODULE module, std::string& path, bool* main = nullptr) {
    // The recursive call further down passes main on with a null module, so the link map of the
    // main program also ends up reported as main.
    if (main) *main = !module;
    if (!module) {
        std::vector<char> buf(PATH_MAX);
        // readlink writes no terminator, so the count it returns sets the length of the text.
        ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
        if (n <= 0) return false;
        path.assign(buf.data(), (size_t)n);
        return true;
    }
    const link_map* found = nullptr;
    if (void* self = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD)) {
        link_map* head = nullptr;
        if (dlinfo(self, RTLD_DI_LINKMAP, &head) == 0) {
            while (head && head->l_prev) head = head->l_prev;
            // First the value is compared as a link map address, the form that qor_module_of
            // returns. It is only compared, never followed, so an arbitrary value is simply not
            // found.
            for (const link_map* m = head; m; m = m->l_next)
                if ((const void*)m == module) found = m;
            if (!found)
                for (const link_map* m = head; m; m = m->l_next) {
                    // Second try, as a load address: l_ld points at the object's dynamic section,
                    // which lies inside it, so dladdr gives the base address to compare.
                    Dl_info info{};
                    if (dladdr(m->l_ld, &info) && info.dli_fbase == module) found = m;
                }
        }
        dlclose(self);
    }
    if (!found) return false;
    // The main program's link map has an empty name, so its path is read through the null module
    // instead.
    if (!found->l_name || !found->l_name[0]) return module_host_path(nullptr, path, main);
    char real[PATH_MAX];
    path = realpath(found->l_name, real) ? real : found->l_name;
    return true;
}

} // namespace

// The handle is the loader's own link map for the object that holds the address. No reference is
// taken, so it is good only while that object stays loaded.
HMODULE qor_module_of(const void* address) {
    Dl_info info{};
    link_map* map = nullptr;
    if (!dladdr1(address, &info, (void**)&map, RTLD_DL_LINKMAP) || !map) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return map;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
    std::string host;
    bool main_program = false;
    if (!module_host_path(module, host, &main_program)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    // The built programs and libraries are seen in the description's program folder (which may hold links
    // to them), as the system finds its files beside its modules. A main program built elsewhere (a test
    // program) is seen there too when the description names the folder.
    size_t slash = host.rfind('/');
    const machine::Description& d = machine::get();
    const std::string& programs = d.program_folder;
    if (slash != std::string::npos && !programs.empty()) {
        char a[PATH_MAX], b[PATH_MAX];
        std::string dir = slash == 0 ? "/" : host.substr(0, slash);
        // Two cases change the folder: the main program when the description names a folder, and a
        // module whose resolved folder is the library folder. Only the folder part is replaced, so
        // "/build/QorPlatform.dll" with the program folder "/programs" becomes
        // "/programs/QorPlatform.dll". A root folder is written as nothing, to avoid a double
        // slash.
        if ((main_program && d.program_folder_named) ||
            (realpath(dir.c_str(), a) && realpath(machine::library_folder().c_str(), b) && strcmp(a, b) == 0))
            host = (programs == "/" ? "" : programs) + host.substr(slash);
    }
    std::u16string win = host_dir_to_win(host);
    if (win.empty()) return 0;
    if (!buffer || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (win.size() + 1 > size) {
        // Cut to the buffer and terminated, as Windows does.
        win.copy(buffer, size - 1);
        buffer[size - 1] = 0;
        // A cut result returns the full buffer size. A complete one is always shorter than the
        // size, as the terminator needs a place, so callers can tell them apart.
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    win.copy(buffer, win.size());
    buffer[win.size()] = 0;
    // Clears an older error, so a caller that checks for ERROR_INSUFFICIENT_BUFFER after success
    // isn't misled.
    SetLastError(ERROR_SUCCESS);
    return (DWORD)win.size();
}

// ---- drives and system folders ----

UINT GetDriveTypeW(LPCWSTR root) {
    std::u16string r;
    if (root)
        r = root;
    else
        r = fs::current_dir().substr(0, 3);
    for (auto& c : r)
        if (c == u'/') c = u'\\';
    if (r.size() >= 2 && r[0] == u'\\' && r[1] == u'\\') {
        // \\server\share\ : a share the description lists.
        std::u16string_view name = std::u16string_view(r).substr(2);
        while (!name.empty() && name.back() == u'\\') name.remove_suffix(1);
        for (const auto& s : machine::get().shares)
            if (qor_iequal(s.name, name)) return DRIVE_REMOTE;
        return DRIVE_NO_ROOT_DIR;
    }
    // Accepts just "X:" and "X:\". A longer path such as "C:\Windows" is not a root, even when its
    // drive exists.
    if (r.size() < 2 || r.size() > 3 || !is_letter(r[0]) || r[1] != u':' || (r.size() == 3 && r[2] != u'\\'))
        return DRIVE_NO_ROOT_DIR;
    const machine::Drive* d = machine::find_drive(qor_upcase(r[0]));
    return d ? d->type : DRIVE_NO_ROOT_DIR;
}

DWORD GetLogicalDrives() {
    DWORD bits = 0;
    // Bit 0 stands for A, so C sets bit 2 and Z bit 25. The letter check keeps the shift within 0
    // to 25.
    for (const auto& d : machine::get().drives)
        if (d.letter >= u'A' && d.letter <= u'Z') bits |= 1u << (d.letter - u'A');
    if (!bits) SetLastError(ERROR_NOT_READY);
    return bits;
}

namespace {
// Each drive adds four characters, "C:\" and a null, in letter order. The callers add the last
// null, which ends the list.
std::u16string drive_strings() {
    std::u16string s;
    DWORD bits = GetLogicalDrives();
    for (int i = 0; i < 26; ++i)
        if (bits & (1u << i)) {
            s += (char16_t)(u'A' + i);
            s += u":\\";
            s += u'\0';
        }
    return s;
}
} // namespace

DWORD GetLogicalDriveStringsW(DWORD size, LPWSTR buffer) {
    std::u16string s = drive_strings();
    // The length leaves out the closing null while the needed size counts it: four drives give 16
    // and 17.
    if (!buffer || s.size() + 1 > size) return (DWORD)s.size() + 1;
    s.copy(buffer, s.size());
    buffer[s.size()] = 0;
    return (DWORD)s.size();
}

DWORD GetLogicalDriveStringsA(DWORD size, LPSTR buffer) {
    std::u16string s = drive_strings();
    if (!buffer || s.size() + 1 > size) return (DWORD)s.size() + 1;
    // Narrowing loses nothing, as the list holds only the letters A to Z, colons, backslashes and
    // nulls.
    for (size_t i = 0; i < s.size(); ++i) buffer[i] = (char)s[i];
    buffer[s.size()] = 0;
    return (DWORD)s.size();
}

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
    std::u16string s = machine::get().windows.system_folder;
    while (s.size() > 3 && s.back() == u'\\') s.pop_back();
    // Closing backslashes have been trimmed down to three characters at the least, so a root such
    // as "C:\" keeps its own.
    return put_text(s, buffer, size);
}

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) {
    std::u16string s = machine::windows_folder();
    while (s.size() > 3 && s.back() == u'\\') s.pop_back();
    return put_text(s, buffer, size);
}
