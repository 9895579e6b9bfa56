// The machine description, Windows-to-host path mapping and state files.
#include "machine.h"
#include "automount.h"
#include "hostmounts.h"
#include "shadow.h"
#include "textcp.h"
#include "qorwin/error.h"
#include "qorwin/wstr.h"
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#ifndef ERROR_BAD_NETPATH
// win_to_host reports this code for a UNC path without a share part or with a share that the
// description does not list.
#define ERROR_BAD_NETPATH 53L
#endif

namespace qor::machine {

namespace {

// ---- host path helpers ----

std::vector<std::string> split_host(std::string_view p) {
    // Empty and "." components vanish and ".." removes the one before it: "/a//b/../c/" gives {a,
    // c}. This is done on the text alone, without looking at symbolic links.
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == p.npos) j = p.size();
        std::string_view c = p.substr(i, j - i);
        if (c.empty() || c == ".") {
        } else if (c == "..") {
            // At the root ".." has nothing to remove and is ignored, so a path cannot climb above
            // "/".
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.emplace_back(c);
        }
        i = j + 1;
    }
    return parts;
}

// The counterpart of split_host: it gives an absolute path without a trailing slash, and "/" for
// an empty list.
std::string join_host(const std::vector<std::string>& parts) {
    if (parts.empty()) return "/";
    std::string s;
    for (const auto& c : parts) s += "/" + c;
    return s;
}

// getcwd fails when, for example, the current folder was removed; the root then stands in, so
// callers get an absolute path in either case.
std::string host_cwd() {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string("/");
}

// Absolute and lexically normalised ("." and ".." resolved, no double or trailing slash).
std::string normalise_host(const std::string& p, const std::string& base) {
    if (p.empty()) return join_host(split_host(base));
    if (p[0] == '/') return join_host(split_host(p));
    return join_host(split_host(base + "/" + p));
}

// "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives ".".
std::string dir_of(const std::string& p) {
    size_t s = p.rfind('/');
    if (s == std::string::npos) return ".";
    return s == 0 ? "/" : p.substr(0, s);
}

// realpath needs the path to exist; the empty string for a failure is what under() takes as "no
// folder to compare".
std::string real_or_empty(const std::string& p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

bool is_dir(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- description values ----

std::string narrow(std::u16string_view s) {
    return qor_to_utf8(s);
}

// Takes unsigned decimal or 0x-prefixed hexadecimal digits; a sign, an empty text or any other
// character is refused. After a failure v may hold a partial value, so use it only when the result
// is true.
bool parse_number(std::u16string_view s, uint64_t& v) {
    s = ini::trim(s);
    int base = 10;
    if (s.size() > 2 && s[0] == u'0' && (s[1] == u'x' || s[1] == u'X')) {
        base = 16;
        s = s.substr(2);
    }
    if (s.empty()) return false;
    v = 0;
    for (WCHAR c : s) {
        int d;
        if (c >= u'0' && c <= u'9')
            d = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            d = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            d = c - u'A' + 10;
        else
            return false;
        // Checks before multiplying that v * base + d still fits. After 1844674407370955161 a next
        // decimal digit of 5 is accepted and 6 is refused, as it would pass UINT64_MAX.
        if (v > (UINT64_MAX - (uint64_t)d) / (uint64_t)base) return false;
        v = v * (uint64_t)base + (uint64_t)d;
    }
    return true;
}

// The result says whether the text was understood and v carries the answer. An empty text is
// understood as false; unknown text leaves v untouched, so the caller's default stays.
bool parse_bool(std::u16string_view s, bool& v) {
    s = ini::trim(s);
    for (auto t : {u"1", u"yes", u"true", u"on"})
        if (qor_iequal(s, t)) return v = true, true;
    for (auto t : {u"0", u"no", u"false", u"off", u""})
        if (qor_iequal(s, t)) return v = false, true;
    return false;
}

struct Named {
    const char16_t* name;
    DWORD value;
};

// Names are compared before numbers, which matters for the bus table: "1394" matches the name and
// gives 4, not the number 1394. A number that no name matches is passed through if it fits a
// DWORD.
bool parse_named(std::u16string_view s, const Named* table, size_t n, DWORD& v) {
    s = ini::trim(s);
    for (size_t i = 0; i < n; ++i)
        if (qor_iequal(s, table[i].name)) return v = table[i].value, true;
    uint64_t x;
    if (parse_number(s, x) && x <= 0xFFFFFFFFu) return v = (DWORD)x, true;
    return false;
}

const Named k_bus[] = {
    {u"SCSI", 1},    {u"ATAPI", 2}, {u"ATA", 3},  {u"1394", 4},     {u"SSA", 5},
    {u"Fibre", 6},   {u"USB", 7},   {u"RAID", 8}, {u"iSCSI", 9},    {u"SAS", 10},
    {u"SATA", 11},   {u"SD", 12},   {u"MMC", 13}, {u"Virtual", 14}, {u"FileBackedVirtual", 15},
    {u"Spaces", 16}, {u"NVMe", 17}};
const Named k_drive_types[] = {{u"fixed", kDriveFixed},   {u"removable", kDriveRemovable},
                               {u"cdrom", kDriveCdrom},   {u"cd-rom", kDriveCdrom},
                               {u"remote", kDriveRemote}, {u"ramdisk", kDriveRamdisk}};
const Named k_product[] = {{u"workstation", 1}, {u"domaincontroller", 2}, {u"server", 3}};
const Named k_arch[] = {{u"x86", 0}, {u"intel", 0}, {u"ia64", 6}, {u"amd64", 9}, {u"x64", 9}, {u"arm64", 12}};

// Deduces the table's length from the array, so an entry added to a table needs no count changed
// elsewhere.
template <size_t N> bool parse_named(std::u16string_view s, const Named (&t)[N], DWORD& v) {
    return parse_named(s, t, N, v);
}

// The value of a key with its quotes removed, as a profile read gives it.
bool value_of(const ini::Document& doc, std::u16string_view sec, std::u16string_view key, std::u16string& v) {
    if (!doc.find(sec, key, v)) return false;
    // unquote returns a view of v's own text, so the result is copied into a new string before v
    // is replaced.
    v = std::u16string(ini::unquote(v));
    return true;
}

// A "X:\..." path (the system folder), without a trailing backslash.
bool valid_system_folder(std::u16string& s) {
    while (s.size() > 3 && s.back() == u'\\') s.pop_back();
    // Also edits its argument: the loop above has removed trailing backslashes but stops at three
    // characters, so the root form "C:\" keeps the one it needs.
    return s.size() >= 3 && qor_upcase(s[0]) >= u'A' && qor_upcase(s[0]) <= u'Z' && s[1] == u':' &&
           s[2] == u'\\';
}

// State folder for a machine without a usable description, one per effective user. mkdir's result
// is ignored because the folder usually exists from an earlier run; the check below decides.
std::string tmp_state_dir() {
    std::string dir = "/tmp/tolvan-" + std::to_string((unsigned long)geteuid());
    mkdir(dir.c_str(), 0700);
    struct stat st;
    // lstat does not follow links, so the name itself must be a folder owned by this user.
    // Otherwise the empty result makes state_file return no path and update_state_ini fail.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return std::string();
    return dir;
}

// Leaves exactly one Z:, mapped to the host's root, whatever was in the list. Any absolute host
// path can thus be given a drive letter, which host_to_win relies on as its fallback. The list
// ends up sorted by letter.
void add_z(Description& d) {
    d.drives.erase(
        std::remove_if(d.drives.begin(), d.drives.end(), [](const Drive& x) { return x.letter == u'Z'; }),
        d.drives.end());
    Drive z;
    z.letter = u'Z';
    z.type = kDriveRemote;
    z.folder = "/";
    z.folder_real = "/";
    d.drives.push_back(z);
    std::sort(d.drives.begin(), d.drives.end(),
              [](const Drive& a, const Drive& b) { return a.letter < b.letter; });
}

// Builds a description from the environment and the INI file. Values that are absent or do not
// parse leave the defaults of Description in place, so a bad entry does not reject the rest.
// base() calls this with g_mu held: nothing called from here may come back to base() or get().
std::unique_ptr<Description> load() {
    auto d = std::make_unique<Description>();
    std::string lib = library_folder();
    const char* env = getenv("TOLVAN_MACHINE");
    bool named = env && *env;
    d->file = named ? normalise_host(env, host_cwd()) : lib + "/machine.ini";
    d->program_folder = lib;
    // Taken before the file is read, so a valid AnsiCodePage in the description overrides it, and
    // it still applies when there is no description.
    if (const char* acp = getenv("TOLVAN_ACP")) {
        uint64_t v;
        if (parse_number(qor_from_utf8(acp), v) && v > 0 && v <= 65535 && qor_code_page_supported((UINT)v))
            d->ansi_code_page = (UINT)v;
    }

    std::string bytes;
    DWORD err = 0;
    struct stat st;
    d->present =
        stat(d->file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ini::read_file(d->file, bytes, &err);
    std::string base = dir_of(d->file);
    if (!d->present) {
        // A named description that does not exist yet still keeps its state beside it.
        d->state_dir = named && is_dir(base) ? base : tmp_state_dir();
        // Without a description the machine has the drive Z: and nothing else.
        add_z(*d);
        return d;
    }
    d->state_dir = base;
    ini::Document doc = ini::Document::decode(bytes, false);
    std::u16string v;
    uint64_t n;
    bool b;
    DWORD w;

    // [Machine]
    if (value_of(doc, u"Machine", u"ProgramFolder", v) && !v.empty()) {
        // Relative paths in the description start from its own folder, not from the current one:
        // "tools" in /srv/pc/machine.ini means /srv/pc/tools.
        d->program_folder = normalise_host(narrow(v), base);
        d->program_folder_named = true;
    }
    if (value_of(doc, u"Machine", u"StateFolder", v) && !v.empty()) {
        d->state_dir = normalise_host(narrow(v), base);
        // Creates the last component only and ignores failure; state_file creates missing parents
        // when a state file is first wanted.
        mkdir(d->state_dir.c_str(), 0777);
    }
    if (value_of(doc, u"Machine", u"AnsiCodePage", v) && parse_number(v, n) && n > 0 && n <= 65535 &&
        qor_code_page_supported((UINT)n))
        d->ansi_code_page = (UINT)n;
    if (value_of(doc, u"Machine", u"RealPower", v) && parse_bool(v, b)) d->real_power = b;
    // The limit makes the cast to int64_t exact. A negative time cannot be given, since
    // parse_number takes no sign.
    if (value_of(doc, u"Machine", u"Clock", v) && parse_number(v, n) && n <= (uint64_t)INT64_MAX) {
        d->clock_set = true;
        d->clock = (int64_t)n;
    }
    if (value_of(doc, u"Machine", u"TimeZone", v) && !v.empty()) d->time_zone = narrow(v);

    // [Disks]: PhysicalDriveN=<host path>, PhysicalDriveN.BusType, .Removable, .Hotplug, .Model
    for (int i = 0; i < 32; ++i) {
        std::u16string key = u"PhysicalDrive" + qor_from_utf8(std::to_string(i));
        // Numbers may have gaps, so a disk's position in the list is not its number; look disks up
        // with find_disk.
        if (!value_of(doc, u"Disks", key, v) || v.empty()) continue;
        Disk disk;
        disk.number = i;
        disk.path = normalise_host(narrow(v), base);
        if (stat(disk.path.c_str(), &st) == 0) disk.block_device = S_ISBLK(st.st_mode);
        if (value_of(doc, u"Disks", key + u".BusType", v) && parse_named(v, k_bus, w)) disk.bus_type = w;
        if (value_of(doc, u"Disks", key + u".Removable", v) && parse_bool(v, b)) disk.removable = b;
        if (value_of(doc, u"Disks", key + u".Hotplug", v) && parse_bool(v, b)) disk.hotplug = b;
        if (value_of(doc, u"Disks", key + u".Model", v)) disk.model = narrow(v);
        d->disks.push_back(std::move(disk));
    }

    // [Drives]: X=<type>, X.Disk, X.Partition, X.Folder, X.System, X.Mount
    for (WCHAR l = u'A'; l < u'Z'; ++l) {
        std::u16string key(1, l);
        if (!value_of(doc, u"Drives", key, v)) continue;
        Drive drive;
        drive.letter = l;
        // A drive whose type is not understood is dropped together with its dotted keys, whereas a
        // bad dotted key alone keeps its default.
        if (!parse_named(v, k_drive_types, w)) continue;
        drive.type = w;
        if (value_of(doc, u"Drives", key + u".Disk", v) && parse_number(v, n) && n < 32) drive.disk = (int)n;
        if (value_of(doc, u"Drives", key + u".Partition", v) && parse_number(v, n) && n >= 1 && n <= 128)
            drive.partition = (int)n;
        if (value_of(doc, u"Drives", key + u".Folder", v) && !v.empty()) {
            drive.folder = normalise_host(narrow(v), base);
            // Kept beside the configured path so that host_to_win also recognises files reached
            // through the folder's resolved name. It is empty when the folder does not exist at
            // this moment.
            drive.folder_real = real_or_empty(drive.folder);
        }
        if (value_of(doc, u"Drives", key + u".System", v) && parse_bool(v, b)) drive.system = b;
        if (value_of(doc, u"Drives", key + u".Mount", v) && parse_bool(v, b)) drive.mount = b;
        d->drives.push_back(std::move(drive));
    }
    add_z(*d);

    // [Shares]: server\share=<host folder>
    for (const auto& k : doc.key_names(u"Shares")) {
        // Leading backslashes are optional: "\\srv\data" and "srv\data" name the same share. The
        // stored form has none, which is the form win_to_host compares with; the value is still
        // looked up under the original key k.
        std::u16string name = k;
        while (!name.empty() && name[0] == u'\\') name.erase(0, 1);
        if (name.find(u'\\') == name.npos || !value_of(doc, u"Shares", k, v) || v.empty()) continue;
        d->shares.push_back({name, normalise_host(narrow(v), base)});
    }

    // [Windows]
    WindowsFacts& f = d->windows;
    if (value_of(doc, u"Windows", u"Version", v)) {
        // Starts from the defaults so that a short version changes only what it names: "6.1" sets
        // major and minor and keeps the build. Parts after the third are ignored.
        uint64_t part[3] = {f.major, f.minor, f.build};
        size_t i = 0, start = 0;
        bool ok = true;
        for (; i < 3 && start <= v.size(); ++i) {
            size_t dot = v.find(u'.', start);
            std::u16string_view p =
                std::u16string_view(v).substr(start, dot == v.npos ? v.npos : dot - start);
            if (!parse_number(p, part[i]) || part[i] > 0xFFFFFFFFu) ok = false;
            if (dot == v.npos) break;
            start = dot + 1;
        }
        // All or nothing: one bad part, as in "10.x.5" or "10.", leaves all three numbers as they
        // were.
        if (ok) {
            f.major = (DWORD)part[0];
            f.minor = (DWORD)part[1];
            f.build = (DWORD)part[2];
        }
    }
    if (value_of(doc, u"Windows", u"PlatformId", v) && parse_number(v, n) && n <= 3) f.platform_id = (DWORD)n;
    // parse_named also lets plain numbers through, so the range is checked again before the value
    // is narrowed to a BYTE.
    if (value_of(doc, u"Windows", u"ProductType", v) && parse_named(v, k_product, w) && w >= 1 && w <= 3)
        f.product_type = (BYTE)w;
    if (value_of(doc, u"Windows", u"SuiteMask", v) && parse_number(v, n) && n <= 0xFFFF)
        f.suite_mask = (WORD)n;
    if (value_of(doc, u"Windows", u"ServicePack", v)) f.service_pack = v;
    if (value_of(doc, u"Windows", u"Edition", v)) f.edition = v;
    if (value_of(doc, u"Windows", u"ProductName", v)) f.product_name = v;
    if (value_of(doc, u"Windows", u"SystemFolder", v) && valid_system_folder(v)) f.system_folder = v;
    if (value_of(doc, u"Windows", u"WinPE", v) && parse_bool(v, b)) f.winpe = b;
    if (value_of(doc, u"Windows", u"Architecture", v) && parse_named(v, k_arch, w) && w <= 0xFFFF)
        f.architecture = (WORD)w;
    if (value_of(doc, u"Windows", u"ServerR2", v) && parse_bool(v, b)) f.server_r2 = b;
    return d;
}

// Guards g_all, g_views, the process's TZ changes and the replacing of the two current pointers.
// Readers load those pointers without it.
std::mutex g_mu;
// Every description read; references stay valid, also while libraries detach after the static objects
// of the process are gone, so it is never destroyed.
std::vector<std::unique_ptr<Description>>& g_all = *new std::vector<std::unique_ptr<Description>>;
// Stored with release after the description is complete and loaded with acquire, so a thread that
// sees the pointer also sees the finished contents.
std::atomic<const Description*> g_current{nullptr};

// ---- Windows path helpers ----

bool sep(WCHAR c) {
    return c == u'\\' || c == u'/';
}

// Refuses embedded NULs, which would cut the path short once it is handed on as a C string, and
// unpaired surrogates, which have no UTF-8 form.
bool valid_utf16(std::u16string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        WCHAR c = s[i];
        if (c == 0) return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
            // Steps over the low surrogate just checked; the next round would otherwise take it
            // for an unpaired one.
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// Separators are already split off when this is asked. '*' and '?' are let through, so a path
// whose last part is a search pattern still maps.
bool valid_name_char(WCHAR c) {
    return c >= 0x20 && c != u'<' && c != u'>' && c != u'"' && c != u'|' && c != u':';
}

// "\\?\" and "\??\" stripped ("\\?\UNC\x" becomes "\\x"); separators are all '\'.
std::u16string canonical_seps(std::u16string_view win) {
    std::u16string s(win);
    for (auto& c : s)
        if (c == u'/') c = u'\\';
    // Both prefixes are eight characters long: "\\?\UNC\srv\data" loses them and gets "\\" back,
    // giving "\\srv\data".
    if (s.rfind(u"\\\\?\\UNC\\", 0) == 0 || s.rfind(u"\\??\\UNC\\", 0) == 0) return u"\\\\" + s.substr(8);
    // The prefix goes only when a drive path follows, so "\\?\C:\a" becomes "C:\a" and other names
    // stay whole. The length test covers the access to s[6].
    if ((s.rfind(u"\\\\?\\", 0) == 0 || s.rfind(u"\\??\\", 0) == 0 || s.rfind(u"\\\\.\\", 0) == 0) &&
        s.size() >= 7 && s[5] == u':' && s[6] == u'\\')
        return s.substr(4);
    return s;
}

// Components of a path relative to its root, with "." and ".." resolved and trailing dots and blanks
// dropped from each name.
bool split_win(std::u16string_view rest, std::vector<std::u16string>& parts) {
    size_t i = 0;
    // The <= lets the position pass the end by one, so an empty rest takes one round with an empty
    // component and yields no parts.
    while (i <= rest.size()) {
        size_t j = i;
        while (j < rest.size() && !sep(rest[j])) ++j;
        std::u16string c(rest.substr(i, j - i));
        // Compared before trailing dots are trimmed: ".." climbs one level, while "..." is trimmed
        // to nothing and dropped. Climbing stops at the root.
        if (c == u"..") {
            if (!parts.empty()) parts.pop_back();
        } else if (c != u"." && !c.empty()) {
            while (!c.empty() && (c.back() == u'.' || c.back() == u' ')) c.pop_back();
            for (WCHAR ch : c)
                if (!valid_name_char(ch)) return false;
            if (c.size() > 255) return false; // no volume holds a longer name
            if (!c.empty()) parts.push_back(std::move(c));
        }
        i = j + 1;
    }
    return true;
}

// The entry of dir whose name equals comp ignoring case: the exact name when it exists, else the
// smallest matching name (so the choice is stable when names differ only in case).
bool match_entry(const std::string& dir, std::u16string_view comp, const std::string& comp8,
                 std::string& out) {
    struct stat st;
    std::string exact = dir == "/" ? "/" + comp8 : dir + "/" + comp8;
    // Saves the scan of the folder in the common case. lstat also finds a symbolic link whose
    // target does not exist.
    if (lstat(exact.c_str(), &st) == 0) {
        out = comp8;
        return true;
    }
    DIR* d = opendir(dir.c_str());
    // A folder that cannot be opened counts as having no match, and map_below then keeps the
    // caller's spelling.
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        bool ok = false;
        std::u16string name = qor_from_utf8(e->d_name, &ok);
        // Names that are not valid UTF-8 have no Windows spelling to compare and are skipped.
        if (!ok || !qor_iequal(name, comp)) continue;
        // readdir gives no fixed order, hence the comparison: for "readme" with both "Readme" and
        // "README" present, "README" wins, as 'E' sorts before 'e'.
        if (!found || strcmp(e->d_name, out.c_str()) < 0) out = e->d_name;
        found = true;
    }
    closedir(d);
    return found;
}

// Host path of the components below a host folder, matched without regard to case while they exist.
std::string map_below(const std::string& folder, const std::vector<std::u16string>& parts) {
    std::string host = folder;
    // Turns false at the first component that does not exist; nothing below it can exist either,
    // so the rest is appended as given. With "Dir" in /srv/c, the parts dir, New, x.txt give
    // /srv/c/Dir/New/x.txt.
    bool matching = true;
    for (const auto& c : parts) {
        std::string c8 = qor_to_utf8(c), found;
        if (matching && match_entry(host, c, c8, found))
            c8 = found;
        else
            matching = false;
        host = host == "/" ? "/" + c8 : host + "/" + c8;
    }
    return host;
}

// Lets callers write "return fail(...)" and accepts a null err from those who do not want the
// reason.
bool fail(DWORD* err, DWORD code) {
    if (err) *err = code;
    return false;
}

// Compares whole components, so /srv/c does not contain /srv/cd. depth is the number of components
// of the folder, which host_to_win uses to prefer the innermost one.
bool under(const std::vector<std::string>& path, const std::string& folder, size_t& depth) {
    if (folder.empty()) return false;
    auto f = split_host(folder);
    if (f.size() > path.size() || !std::equal(f.begin(), f.end(), path.begin())) return false;
    depth = f.size();
    return true;
}

} // namespace

std::string library_folder() {
    Dl_info info;
    // dladdr finds the loaded module that contains this very function. Its real path is taken, so
    // a linked library finds the machine.ini beside the link's target.
    if (dladdr((void*)&library_folder, &info) && info.dli_fname) {
        std::string real = real_or_empty(info.dli_fname);
        if (real.empty()) real = normalise_host(info.dli_fname, host_cwd());
        return dir_of(real);
    }
    return host_cwd();
}

namespace {

// The test clock of qor_test_set_clock, ahead of the description's.
std::atomic<bool> g_test_clock_set{false};
std::atomic<int64_t> g_test_clock{0};

// The process takes the description's time zone; a description without one gives back the zone the
// process had before the first that named one. Called with g_mu held.
void apply_time_zone(const Description& d) {
    // had tells an unset TZ from an empty one, so that giving it back restores the exact state.
    static bool saved = false, had = false;
    static std::string original;
    if (!d.time_zone.empty()) {
        if (!saved) {
            const char* tz = getenv("TZ");
            had = tz != nullptr;
            if (tz) original = tz;
            saved = true;
        }
        setenv("TZ", d.time_zone.c_str(), 1);
    } else if (saved) {
        if (had)
            setenv("TZ", original.c_str(), 1);
        else
            unsetenv("TZ");
        // The next description that names a zone saves the process's TZ afresh.
        saved = false;
    } else {
        // TZ was not touched, so there is nothing for tzset to pick up.
        return;
    }
    tzset();
}

// The description as its file says, without the letters changed since.
const Description& base() {
    const Description* d = g_current.load(std::memory_order_acquire);
    if (d) return *d;
    std::lock_guard<std::mutex> lock(g_mu);
    // Another thread may have loaded the description while this one waited for the lock. Relaxed
    // order is enough here because the mutex already orders the two.
    d = g_current.load(std::memory_order_relaxed);
    if (!d) {
        g_all.push_back(load());
        d = g_all.back().get();
        apply_time_zone(*d);
        g_current.store(d, std::memory_order_release);
    }
    return *d;
}

// ---- letters assigned and removed while the machine runs (letters.ini) ----
//
// [Letters] X=D:P gives letter X to partition P (numbered as X.Partition) of disk D; X=none takes the
// letter away. A partition has one letter: an assignment also hides the description's letter of that
// partition. An assigned letter sees the files of the description's drive of that partition (its type,
// folder and system flag), else none (a fixed or removable drive as its disk is). Entries that do not
// parse, Z and disks the description does not name are passed over. The file is small and replaced
// atomically on every change (update_state_ini): each query reads it and parses it again when its
// bytes changed.

struct LetterView {
    // Together with exists and bytes this is the cache key. A reload produces a new Description at
    // a new address, and old ones are not freed, so views of an earlier description cannot match
    // by accident.
    const Description* base;
    bool exists;
    std::string bytes;
    const Description* view;
};
std::vector<std::unique_ptr<LetterView>>& g_views =
    *new std::vector<std::unique_ptr<LetterView>>; // under g_mu; never destroyed
std::atomic<const LetterView*> g_view{nullptr};

const Disk* find_disk_in(const Description& d, int number) {
    for (const Disk& x : d.disks)
        if (x.number == number) return &x;
    return nullptr;
}

const Drive* find_drive_in(const Description& d, WCHAR letter) {
    letter = qor_upcase(letter);
    for (const Drive& x : d.drives)
        if (x.letter == letter) return &x;
    return nullptr;
}

// Edits d, a copy of b. It first collects the valid entries, then removes the drives they replace,
// then adds the assigned letters. b stays as it was, because the files of a moved partition are
// looked up there after its drive has left d.
void apply_letters(const ini::Document& doc, const Description& b, Description& d) {
    struct Assigned {
        WCHAR letter;
        int disk, partition;
    };
    std::vector<WCHAR> changed;
    std::vector<Assigned> assigned;
    for (WCHAR l = u'A'; l < u'Z'; ++l) {
        std::u16string v;
        if (!value_of(doc, u"Letters", std::u16string(1, l), v)) continue;
        v = std::u16string(ini::trim(v));
        if (qor_iequal(v, u"none")) {
            // The letter goes into changed without an assignment, so its drive is removed and
            // nothing takes its place.
            changed.push_back(l);
            continue;
        }
        size_t colon = v.find(u':');
        uint64_t disk, part;
        // parse_number does the strict part: "1:" has no partition digits, "-1:1" has a sign and
        // "1:2:3" leaves a second colon in the number, so all three are passed over.
        if (colon == v.npos || !parse_number(std::u16string_view(v).substr(0, colon), disk) ||
            !parse_number(std::u16string_view(v).substr(colon + 1), part) || disk >= 32 || part < 1 ||
            part > 128 || !find_disk_in(b, (int)disk))
            continue;
        // Letters are visited in order, so with K=1:1 and L=1:1 K keeps the partition. L is still
        // put into changed, and a drive the description had there disappears as well.
        bool taken = false;
        for (const Assigned& a : assigned) taken |= a.disk == (int)disk && a.partition == (int)part;
        changed.push_back(l);
        if (!taken) assigned.push_back({l, (int)disk, (int)part});
    }
    auto gone = [&](const Drive& x) {
        if (std::find(changed.begin(), changed.end(), x.letter) != changed.end()) return true;
        for (const Assigned& a : assigned)
            if (x.disk == a.disk && x.partition == a.partition) return true;
        return false;
    };
    d.drives.erase(std::remove_if(d.drives.begin(), d.drives.end(), gone), d.drives.end());
    for (const Assigned& a : assigned) {
        Drive drive;
        const Drive* was = nullptr;
        // Searches b and not d, where the drive has just been erased.
        for (const Drive& x : b.drives)
            if (x.disk == a.disk && x.partition == a.partition) was = &x;
        if (was) {
            drive = *was;
        } else {
            // The disk is known to exist here: entries with an unknown disk number were skipped
            // above.
            drive.type = find_disk_in(b, a.disk)->removable ? kDriveRemovable : kDriveFixed;
            drive.disk = a.disk;
            drive.partition = a.partition;
        }
        // Set after the copy, which brought along the letter of the description.
        drive.letter = a.letter;
        d.drives.push_back(std::move(drive));
    }
    // [DosDevices] X=\Device\... with X.Volume, X.Folder and X.ReadOnly: a letter bound to a served
    // device's published name (DefineDosDeviceW); a letter in use keeps what it is.
    for (WCHAR l = u'A'; l < u'Z'; ++l) {
        std::u16string key(1, l), v, volume, folder, ro;
        // Both the name and the volume are required. The check for a letter in use looks at d, so
        // this part must run after the assignments above, which thereby win over a device binding.
        if (!value_of(doc, u"DosDevices", key, v) ||
            !value_of(doc, u"DosDevices", key + u".Volume", volume) || volume.empty() || find_drive_in(d, l))
            continue;
        value_of(doc, u"DosDevices", key + u".Folder", folder);
        value_of(doc, u"DosDevices", key + u".ReadOnly", ro);
        Drive drive;
        drive.letter = l;
        drive.type = kDriveFixed;
        drive.volume = qor_to_utf8(volume);
        drive.folder = qor_to_utf8(folder);
        drive.folder_real = real_or_empty(drive.folder);
        // A binding is read-only unless its text is exactly "0".
        drive.read_only = std::u16string(ini::trim(ro)) != u"0";
        d.drives.push_back(std::move(drive));
    }
    // The two loops append at the end, so the order by letter is restored here.
    std::sort(d.drives.begin(), d.drives.end(),
              [](const Drive& x, const Drive& y) { return x.letter < y.letter; });
}

// The whole letters.ini (at most 1 MiB); false when there is none.
bool read_letters(const std::string& path, std::string& bytes) {
    bytes.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // Anything but a regular file of up to 1 MiB is treated as if there were no letters file.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= (1 << 20);
    if (ok) {
        bytes.resize((size_t)st.st_size);
        size_t got = 0;
        // pread may deliver less than asked, so it is repeated; an early end leaves the loop, and
        // the resize below keeps just what was read.
        while (got < bytes.size()) {
            ssize_t n = pread(fd, bytes.data() + got, bytes.size() - got, (off_t)got);
            if (n <= 0) break;
            got += (size_t)n;
        }
        bytes.resize(got);
    }
    close(fd);
    return ok;
}

// The description with letters.ini applied; the description itself while there is none.
const Description& with_letters(const Description& b) {
    if (!b.present || b.state_dir.empty()) return b;
    std::string bytes;
    const bool exists = read_letters(b.state_dir + "/letters.ini", bytes);
    auto same = [&](const LetterView* v) {
        // Compares contents instead of time stamps, so two changes of equal size within one clock
        // tick are still told apart.
        return v && v->base == &b && v->exists == exists && v->bytes == bytes;
    };
    const LetterView* v = g_view.load(std::memory_order_acquire);
    if (same(v)) return *v->view;
    // The usual case of a machine without letter changes: no view was built yet and there is no
    // file, so the lock is not needed.
    if (!v && !exists) return b;

    std::lock_guard<std::mutex> lock(g_mu);
    // Looks again under the lock, as another thread may have built this view in the meantime.
    v = g_view.load(std::memory_order_relaxed);
    if (same(v)) return *v->view;
    // A table seen before (letters changed back) is taken again, so flips do not pile up copies.
    for (const auto& old : g_views)
        if (same(old.get())) {
            g_view.store(old.get(), std::memory_order_release);
            return *old->view;
        }
    // Once the file is gone the view is the description itself, so callers get back the same
    // object as before the first change.
    const Description* view = &b;
    if (exists) {
        // Starts from the description and not from the previous view, so entries removed from the
        // file leave no trace.
        auto d = std::make_unique<Description>(b);
        apply_letters(ini::Document::decode(bytes, false), b, *d);
        g_all.push_back(std::move(d));
        view = g_all.back().get();
    }
    // Its view pointer refers to an object owned by g_all or to b; both live as long as the
    // process, so a reference returned earlier survives later changes.
    g_views.push_back(std::make_unique<LetterView>(LetterView{&b, exists, bytes, view}));
    g_view.store(g_views.back().get(), std::memory_order_release);
    return *view;
}

} // namespace

// Reads letters.ini on each call for a machine that has a description. Code that needs facts the
// letters cannot change uses base() instead.
const Description& get() {
    return with_letters(base());
}

void reload() {
    // Loaded before the lock is taken, so reading the files does not hold up other threads; the
    // lock covers the time zone and the swap. The replaced description stays in g_all for those
    // still holding it.
    auto d = load();
    std::lock_guard<std::mutex> lock(g_mu);
    apply_time_zone(*d);
    g_all.push_back(std::move(d));
    g_current.store(g_all.back().get(), std::memory_order_release);
}

bool fixed_clock(int64_t& secs) {
    const Description& d = base();
    // The test clock goes before the description's. The acquire pairs with the release in
    // qor_test_set_clock, so a set flag comes with the seconds stored before it.
    if (g_test_clock_set.load(std::memory_order_acquire)) {
        secs = g_test_clock.load(std::memory_order_relaxed);
        return true;
    }
    if (!d.clock_set) return false;
    secs = d.clock;
    return true;
}

const Drive* find_drive(WCHAR letter) {
    return find_drive_in(get(), letter);
}

const Disk* find_disk(int number) {
    // letters.ini moves letters and not disks, so the plain description is enough.
    return find_disk_in(base(), number);
}

std::u16string windows_folder() {
    std::u16string s = base().windows.system_folder;
    size_t b = s.rfind(u'\\');
    // Drops the last component but keeps the root's backslash: "C:\Windows\System32" gives
    // "C:\Windows", and "C:\System32", with its last backslash at index 2, gives "C:\".
    if (b != s.npos && b > 2)
        s.resize(b);
    else
        s.resize(3);
    return s;
}

UINT ansi_code_page() {
    return base().ansi_code_page;
}

// True means that the path has device form, not that the device exists. Names that are neither a
// physical drive nor a letter return true with just the name set, and callers judge them.
bool parse_device(std::u16string_view win, DevicePath& dev) {
    if (win.size() < 4 || !sep(win[0]) || !sep(win[1]) || (win[2] != u'.' && win[2] != u'?') || !sep(win[3]))
        return false;
    std::u16string_view name = win.substr(4);
    // \\?\X:\path (and \\.\X:\path) is a file path with a prefix, not a device.
    if (name.size() > 2 && name[1] == u':' && sep(name[2])) return false;
    // "\\?\UNC\..." is a network path and is left to the share lookup.
    if (win[2] == u'?' && name.size() >= 4 && qor_iequal(name.substr(0, 4), u"UNC\\")) return false;
    dev = DevicePath();
    dev.name.assign(name);
    constexpr std::u16string_view pd = u"PHYSICALDRIVE";
    if (name.size() > pd.size() && qor_iequal(name.substr(0, pd.size()), pd)) {
        std::u16string_view num = name.substr(pd.size());
        uint64_t n;
        // parse_number would trim blanks and accept hexadecimal, so the first character must be a
        // digit and leading zeros are refused: "PhysicalDrive31" gets its kind, "PhysicalDrive07"
        // and "PhysicalDrive32" do not.
        if (num.size() <= 2 && num[0] >= u'0' && num[0] <= u'9' && (num.size() == 1 || num[0] != u'0') &&
            parse_number(num, n) && n < 32) {
            dev.kind = DevicePath::PhysicalDrive;
            dev.disk = (int)n;
        }
    } else if (name.size() == 2 && name[1] == u':' && qor_upcase(name[0]) >= u'A' &&
               qor_upcase(name[0]) <= u'Z') {
        dev.kind = DevicePath::Volume;
        dev.letter = qor_upcase(name[0]);
    }
    return true;
}

// Maps device names, UNC paths and drive paths in this order, each ending in map_below. Success
// does not mean that the file exists: components without a match are kept as given, so that new
// files can be created.
bool win_to_host(std::u16string_view win, std::string& host, DWORD* err) {
    if (win.empty() || !valid_utf16(win)) return fail(err, ERROR_INVALID_NAME);
    DevicePath dev;
    if (parse_device(win, dev)) {
        // The files of a shadow copy are seen in its mount (shadow.h); other device paths name no file.
        std::string mount;
        size_t rest = 0;
        if (!shadow::mount_below(dev.name, mount, rest)) return fail(err, ERROR_FILE_NOT_FOUND);
        std::vector<std::u16string> parts;
        if (!split_win(std::u16string_view(dev.name).substr(rest), parts))
            return fail(err, ERROR_INVALID_NAME);
        host = map_below(mount, parts);
        return true;
    }
    std::u16string s = canonical_seps(win);
    const Description& d = get();

    // UNC: \\server\share\rest
    if (s.size() >= 2 && s[0] == u'\\' && s[1] == u'\\') {
        size_t a = s.find(u'\\', 2);
        if (a == s.npos || a == 2) return fail(err, ERROR_BAD_NETPATH);
        size_t b = s.find(u'\\', a + 1);
        // The share is compared as "server\share": in "\\srv\data\a.txt" a is 5 and b is 10, so
        // eight characters from index 2 give "srv\data" and "a.txt" remains.
        std::u16string_view share = std::u16string_view(s).substr(2, (b == s.npos ? s.size() : b) - 2);
        for (const Share& sh : d.shares)
            if (qor_iequal(sh.name, share)) {
                std::vector<std::u16string> parts;
                if (!split_win(b == s.npos ? u"" : std::u16string_view(s).substr(b + 1), parts))
                    return fail(err, ERROR_INVALID_NAME);
                host = map_below(sh.folder, parts);
                return true;
            }
        return fail(err, ERROR_BAD_NETPATH);
    }

    // An absolute "X:\..." form; relative forms start from the current folder.
    std::u16string abs;
    bool has_letter = s.size() >= 2 && s[1] == u':';
    if (has_letter && s.size() >= 3 && s[2] == u'\\') {
        abs = s;
    } else {
        std::u16string cwd;
        // With the current folder C:\work, "a.txt" and "c:a.txt" become C:\work\a.txt and "\a.txt"
        // becomes C:\a.txt. "D:a.txt" becomes D:\a.txt, as there is one current folder and not one
        // per drive. A doubled backslash is harmless, since split_win drops empty parts.
        if (!host_to_win(host_cwd(), cwd)) return fail(err, ERROR_PATH_NOT_FOUND);
        if (has_letter)
            abs = qor_upcase(s[0]) == cwd[0] ? cwd + u"\\" + s.substr(2)
                                             : std::u16string(1, s[0]) + u":\\" + s.substr(2);
        else if (!s.empty() && s[0] == u'\\')
            abs = cwd.substr(0, 3) + s.substr(1);
        else
            abs = cwd + u"\\" + s;
    }
    WCHAR letter = qor_upcase(abs[0]);
    std::u16string_view rest = std::u16string_view(abs).substr(3);
    if (letter < u'A' || letter > u'Z') return fail(err, ERROR_INVALID_NAME);
    std::vector<std::u16string> parts;
    // Checked before the drive is looked up, so a malformed name reports ERROR_INVALID_NAME even
    // on a letter that does not exist.
    if (!split_win(rest, parts)) return fail(err, ERROR_INVALID_NAME);
    const Drive* drive = find_drive_in(d, letter);
    if (!drive) return fail(err, ERROR_PATH_NOT_FOUND);
    // The letter exists but has no files behind it, which differs from an unknown letter.
    if (drive->folder.empty()) return fail(err, ERROR_NOT_READY);
    // Must come before map_below, which reads the folder to match names. A failure leaves the
    // error code to ensure.
    if (!automount::ensure(*drive, err)) return false;
    host = map_below(drive->folder, parts);
    if (letter == u'Z') {
        // Z: shows the folders of real file systems only.
        if (int place = hostmounts::pseudo_place_resolved(host))
            return fail(err, place == 1 ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    }
    return true;
}

// Picks the drive whose folder lies deepest on the path, else Z:. With D: at /srv/d and E: at
// /srv/d/e, /srv/d/e/a.txt becomes E:\a.txt, as three components beat two; /etc/hosts becomes
// Z:\etc\hosts. win is written only on success.
bool host_to_win(const std::string& host_in, std::u16string& win, DWORD* err) {
    std::vector<std::string> path = split_host(normalise_host(host_in, host_cwd()));
    std::vector<std::u16string> wparts;
    for (const auto& c : path) {
        bool ok = false;
        std::u16string w = qor_from_utf8(c, &ok);
        if (!ok) return fail(err, ERROR_NO_UNICODE_TRANSLATION);
        // Such a name is legal on the host, but in the result its backslash would read as a
        // separator.
        if (w.find(u'\\') != w.npos) return fail(err, ERROR_INVALID_NAME);
        wparts.push_back(std::move(w));
    }
    WCHAR letter = u'Z';
    size_t best = 0;
    bool found = false;
    for (const Drive& d : get().drives) {
        // Z: is the starting value already; it is left out so that it does not compete with a
        // drive of the description.
        if (d.letter == u'Z') continue;
        for (const std::string* f : {&d.folder, &d.folder_real}) {
            size_t depth = 0;
            // On equal depth the first drive found stays, and the list is sorted, so the lower
            // letter wins.
            if (under(path, *f, depth) && (!found || depth > best)) {
                letter = d.letter;
                best = depth;
                found = true;
            }
        }
    }
    win.assign(1, letter);
    win += u":\\";
    for (size_t i = found ? best : 0; i < wparts.size(); ++i) {
        // The root form already ends in a backslash, so the first component gets none.
        if (win.back() != u'\\') win += u'\\';
        win += wparts[i];
    }
    return true;
}

// Gives the path of a state file and creates its folder when needed. An empty result means there
// is no state folder, which callers must test before using it.
std::string state_file(const std::string& name) {
    const std::string& dir = base().state_dir;
    if (dir.empty()) return std::string();
    if (!is_dir(dir)) {
        // mkdir -p of the state folder.
        std::string p;
        for (const auto& c : split_host(dir)) {
            p += "/" + c;
            // Errors are ignored: existing parents fail here as a matter of course, and a folder
            // that could not be created shows when the file itself is opened.
            mkdir(p.c_str(), 0777);
        }
    }
    return dir + "/" + name;
}

ini::Document read_state_ini(const std::string& name) {
    std::string path = state_file(name), bytes;
    DWORD err;
    // Every failure to read gives an empty document, so callers see default state and no error.
    if (path.empty() || !ini::read_file(path, bytes, &err)) return ini::Document(ini::Encoding::Utf8);
    return ini::Document::decode(bytes);
}

bool update_state_ini(const std::string& name,
                      const std::function<ini::Update(ini::Document& doc, bool exists, DWORD* err)>& change,
                      DWORD* err) {
    std::string path = state_file(name);
    if (path.empty()) return fail(err, ERROR_ACCESS_DENIED);
    return ini::update_ini(
        path,
        [&](ini::Document& doc, bool exists, DWORD* e) {
            // Runs before the change, which can therefore still choose another encoding for a new
            // file; an existing file keeps its own.
            if (!exists) doc.encoding = ini::Encoding::Utf8;
            return change(doc, exists, e);
        },
        err);
}

} // namespace qor::machine

extern "C" void qor_test_reload_machine() {
    qor::machine::reload();
}

extern "C" void qor_test_set_clock(BOOL fixed, __int64 secs) {
    // The seconds are stored before the flag, so a reader that sees the flag set does not pick up
    // an older time.
    qor::machine::g_test_clock.store(secs, std::memory_order_relaxed);
    qor::machine::g_test_clock_set.store(fixed != FALSE, std::memory_order_release);
}
