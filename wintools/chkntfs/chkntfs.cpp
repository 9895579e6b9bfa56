// chkntfs: excludes drives from the disk check at the next start (README.md in this folder).
//
//   chkntfs.exe /x X: [Y: ...]
//   chkntfs.exe /d
//
// As on Windows, the exclusion is the BootExecute value of the session manager's registry key: the
// command "autocheck autochk /k:X /k:Y *". /x replaces the drives excluded before (they are not
// accumulated between runs); /d checks every drive again. Errors go to standard output and end the
// program with exit code 1.
#include <qorwin.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const WCHAR* kSessionManager = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr const WCHAR* kBootExecute = u"BootExecute";
// This text is both the prefix that finds the check command in the value and the start of the
// command written back, so a rewritten command is found again on the next run.
constexpr std::u16string_view kAutocheck = u"autocheck autochk";
constexpr DWORD kMaxValueBytes = 64 * 1024;

void say(const std::string& text) {
    fputs(text.c_str(), stdout);
    fputs("\r\n", stdout);
}

int fail(const std::string& text) {
    say(text);
    fflush(stdout);
    return 1;
}

int usage(const std::string& why) {
    say(why);
    say("Usage: chkntfs /x X: [Y: ...]   excludes the drives from the disk check at the next start");
    say("       chkntfs /d               checks every drive again at the next start");
    fflush(stdout);
    return 1;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// Only ASCII letters are folded. Matching a prefix finds the command whatever drives follow it, as
// in "autocheck autochk /k:G *".
bool starts_with_icase(std::u16string_view s, std::u16string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        WCHAR a = s[i], b = prefix[i];
        if (a >= u'A' && a <= u'Z') a = (WCHAR)(a - u'A' + u'a');
        if (b >= u'A' && b <= u'Z') b = (WCHAR)(b - u'A' + u'a');
        if (a != b) return false;
    }
    return true;
}

// The strings of the BootExecute value (none when it is missing).
bool read_boot_execute(std::vector<std::u16string>& lines, std::string& why) {
    lines.clear();
    HKEY key = nullptr;
    LSTATUS r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_QUERY_VALUE, &key);
    // A missing key counts as an empty value, not as an error; the write creates the key.
    if (r == ERROR_FILE_NOT_FOUND) return true;
    if (r != ERROR_SUCCESS) {
        why = "The registry cannot be read (error " + std::to_string(r) + ").";
        return false;
    }
    DWORD type = 0, size = 0;
    // With no buffer, this call gives only the type and the byte count, which sizes the string
    // below.
    r = RegQueryValueExW(key, kBootExecute, nullptr, &type, nullptr, &size);
    std::u16string data;
    if (r == ERROR_SUCCESS && size <= kMaxValueBytes) {
        // The spare unit gives room for an odd byte count: 5 bytes need 3 units, though 5 / 2 is
        // 2. The second resize cuts back to the whole units received.
        data.resize(size / sizeof(WCHAR) + 1);
        r = RegQueryValueExW(key, kBootExecute, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
        data.resize(size / sizeof(WCHAR));
    }
    // Closed before the result is judged, so none of the returns below leaks the key.
    RegCloseKey(key);
    if (r == ERROR_FILE_NOT_FOUND) return true;
    if (r != ERROR_SUCCESS || (type != REG_MULTI_SZ && type != REG_SZ)) {
        why = "The registry value BootExecute cannot be read.";
        return false;
    }
    // Splits at each NUL and skips empty strings, so the closing terminators add no entry:
    // "a\0b\0\0" gives "a" and "b". A last string without a terminator is still taken.
    size_t pos = 0;
    while (pos < data.size()) {
        size_t end = data.find(u'\0', pos);
        if (end == std::u16string::npos) end = data.size();
        if (end > pos) lines.push_back(data.substr(pos, end - pos));
        pos = end + 1;
    }
    return true;
}

bool write_boot_execute(const std::vector<std::u16string>& lines, std::string& why) {
    std::u16string data;
    for (const auto& l : lines) data += l + u'\0';
    // The extra NUL ends the list. An empty string among the lines would end it early, which is
    // why the reader drops them.
    data += u'\0';
    HKEY key = nullptr;
    LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                &key, nullptr);
    if (r == ERROR_SUCCESS) {
        r = RegSetValueExW(key, kBootExecute, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                           (DWORD)(data.size() * sizeof(WCHAR)));
        RegCloseKey(key);
    }
    if (r != ERROR_SUCCESS) why = "The registry cannot be written (error " + std::to_string(r) + ").";
    return r == ERROR_SUCCESS;
}

// Sets the check command with the excluded drives, keeping the value's other commands.
int set_exclusions(const std::vector<WCHAR>& drives) {
    std::vector<std::u16string> lines;
    std::string why;
    // Stops before the write, because writing after a failed read would lose the other commands.
    if (!read_boot_execute(lines, why)) return fail(why);
    std::u16string check(kAutocheck);
    for (WCHAR d : drives) check += std::u16string(u" /k:") + d;
    check += u" *";
    // The first match is replaced where it stands, so the order of the commands is kept; without a
    // match the check goes in front of the others.
    auto it = std::find_if(lines.begin(), lines.end(),
                           [](const std::u16string& l) { return starts_with_icase(l, kAutocheck); });
    if (it != lines.end())
        *it = check;
    else
        lines.insert(lines.begin(), check);
    if (!write_boot_execute(lines, why)) return fail(why);
    fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage("No option was given.");
    const std::string option = lower(args[0]);
    if (option == "/d") {
        if (args.size() != 1) return usage("/d takes no drives.");
        return set_exclusions({});
    }
    if (option != "/x") return usage("The option \"" + args[0] + "\" is not known.");
    if (args.size() == 1) return usage("/x needs the drives to exclude, as X:.");
    std::vector<WCHAR> drives;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Anything but one character and a colon becomes 0, which the range test below refuses, as
        // it does "E:\" and an empty argument.
        char c = a.size() == 2 && a[1] == ':' ? a[0] : 0;
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (c < 'C' || c > 'Z')
            return usage("\"" + a + "\" is not a drive: a drive is one letter from C to Z and a colon.");
        // GetDriveTypeW expects a root path with its trailing backslash.
        WCHAR root[4] = {(WCHAR)c, u':', u'\\', 0};
        UINT type = GetDriveTypeW(root);
        if (type != DRIVE_FIXED && type != DRIVE_REMOVABLE)
            return fail(std::string(1, c) + ": is not a local disk drive of this machine.");
        // Compared after the change to upper case, so "D: F: d:" gives D and F, in the order first
        // named.
        if (std::find(drives.begin(), drives.end(), (WCHAR)c) == drives.end()) drives.push_back((WCHAR)c);
    }
    // Reached only when every argument has passed, so one bad drive leaves the registry unchanged.
    return set_exclusions(drives);
}
