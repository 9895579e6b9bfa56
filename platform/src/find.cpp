// File searches: FindFirstFileW / FindNextFileW / FindClose, wildcard matching and 8.3 names.
#include "fileobj.h"
#include "hostmounts.h"
#include "machine.h"
#include "qorwin/error.h"
#include "qorwin/file.h"
#include "qorwin/handle.h"
#include "qorwin/wstr.h"
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qor {

namespace {

// Pattern tokens after the Windows search rewrite: '?' matches one character or, at a dot or the end of
// the name, none; '*' before a dot stops at the name's last dot; a dot before '*', '?' or the end matches
// a dot or the end of the name.
enum : char16_t { kStar = 0xF000, kDosStar, kDosQm, kDosDot };

// Turns a search pattern into the tokens match_compiled() walks. Literals are upper-cased here,
// once, so that matching has to convert only the name. "lang.*.xml" becomes LANG, kDosDot,
// kDosStar, then ".XML": the first dot precedes '*', the star precedes a dot, and the second dot
// precedes a plain letter and stays literal.
std::u16string compile(std::u16string_view p) {
    if (p == u"*.*") return std::u16string(1, kStar);
    std::u16string out;
    for (size_t i = 0; i < p.size(); ++i) {
        // `next` is 0 after the last character, which the dot rule below takes as the end. So "*."
        // becomes kDosStar and kDosDot and finds names without a dot, such as "noext".
        char16_t c = p[i], next = i + 1 < p.size() ? p[i + 1] : 0;
        if (c == u'?')
            out += kDosQm;
        else if (c == u'*')
            out += next == u'.' ? kDosStar : kStar;
        else if (c == u'.' && (next == u'*' || next == u'?' || next == 0))
            out += kDosDot;
        else
            out += qor_upcase(c);
    }
    return out;
}

// Matches by backtracking, but remembers the answer for each pair of pattern and name position. A
// pattern with several stars therefore tries at most (P + 1) * (N + 1) states instead of an
// exponential number. Expects a pattern from compile().
bool match_compiled(const std::u16string& p, std::u16string_view name) {
    const size_t P = p.size(), N = name.size();
    const size_t lastDot = name.rfind(u'.');
    // memo[pi * (N + 1) + ni]: 0 unknown, 1 no, 2 yes.
    std::vector<char> memo((P + 1) * (N + 1), 0);
    auto rec = [&](auto&& self, size_t pi, size_t ni) -> bool {
        // The reference stays valid through the recursion because memo is never resized. Both
        // positions may equal their length, hence the + 1 in the sizes.
        char& m = memo[pi * (N + 1) + ni];
        if (m) return m == 2;
        bool r = false;
        if (pi == P) {
            r = ni == N;
        } else {
            char16_t t = p[pi];
            switch (t) {
            case kStar:
                // k runs up to N itself, so the star can take nothing or the whole rest.
                for (size_t k = ni; k <= N && !r; ++k) r = self(self, pi + 1, k);
                break;
            case kDosStar: {
                // The star may reach the last dot but not cross it. In "a.txt.gz" the limit is 5,
                // so "*.txt" can only match its dot at 1 or 5, and neither leaves "txt" as the
                // end. Behind the last dot, or without one, it runs to the end.
                size_t limit = (lastDot != std::u16string_view::npos && ni <= lastDot) ? lastDot : N;
                for (size_t k = ni; k <= limit && !r; ++k) r = self(self, pi + 1, k);
                break;
            }
            case kDosQm:
                // Taking no character here lets "ab?.txt" match "ab.txt". In "ac" the '?' of "a?c"
                // takes the c, and nothing is left for the last letter.
                if (ni == N || name[ni] == u'.')
                    r = self(self, pi + 1, ni);
                else
                    r = self(self, pi + 1, ni + 1);
                break;
            case kDosDot:
                // At the end of the name the dot takes nothing, so "x.*" matches "x". Any
                // character but a dot leaves the result false.
                if (ni == N)
                    r = self(self, pi + 1, ni);
                else if (name[ni] == u'.')
                    r = self(self, pi + 1, ni + 1);
                break;
            default:
                r = ni < N && qor_upcase(name[ni]) == t && self(self, pi + 1, ni + 1);
            }
        }
        m = r ? 2 : 1;
        return r;
    };
    return rec(rec, 0, 0);
}

// A name a Windows path can carry.
bool windows_name(std::u16string_view n) {
    // These characters have a meaning of their own in a path or pattern: a host name with a
    // backslash would be read as two path parts.
    for (char16_t c : n)
        if (c < 0x20 || c == u'\\' || c == u'/' || c == u':' || c == u'*' || c == u'?' || c == u'"' ||
            c == u'<' || c == u'>' || c == u'|')
            return false;
    return !n.empty();
}

// ---- 8.3 names ----

bool short_char(char16_t c) {
    if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')) return true;
    return std::u16string_view(u"!#$%&'()-@^_`{}~").find(c) != std::u16string_view::npos;
}

// A valid 8.3 name needs no alternate name.
bool is_short_name(std::u16string_view n) {
    // Must come first, as the empty base before the dot would fail the test below.
    if (n == u"." || n == u"..") return true;
    size_t dot = n.find(u'.');
    // Splits at the first dot, so a second dot ends up in `ext` and rules the name out.
    std::u16string_view base = n.substr(0, dot), ext = dot == n.npos ? u"" : n.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find(u'.') != ext.npos) return false;
    if (dot != n.npos && ext.empty()) return false;
    for (char16_t c : base)
        if (!short_char(c)) return false;
    for (char16_t c : ext)
        if (!short_char(c)) return false;
    return true;
}

// Skipped spaces and dots do not count towards `max`: "name.with.dots" with 6 gives NAMEWI. Other
// characters not allowed in a short name become '_'.
std::u16string short_part(std::u16string_view s, size_t max) {
    std::u16string out;
    for (char16_t c : s) {
        if (out.size() == max) break;
        if (c == u' ' || c == u'.') continue;
        char16_t u = qor_upcase(c);
        out += short_char(u) ? u : u'_';
    }
    return out;
}

std::u16string upper(std::u16string_view s) {
    std::u16string u(s);
    for (auto& c : u) c = qor_upcase(c);
    return u;
}

struct FindEntry {
    std::string host;    // host name in the folder
    std::u16string name; // its Windows name
    std::u16string alt;  // the 8.3 name, when it needs one
};

// Gives every long name of a folder a unique alternate name, "BASE~N.EXT", in name order.
void assign_short_names(std::vector<FindEntry>& entries) {
    // Holds upper-case names. Real short names are reserved in a pass of their own, so a generated
    // name cannot take one that comes later in the list. The numbers follow the order of
    // `entries`, which the caller must have sorted.
    std::set<std::u16string> used;
    for (const auto& e : entries)
        if (is_short_name(e.name)) used.insert(upper(e.name));
    for (auto& e : entries) {
        if (is_short_name(e.name)) continue;
        std::u16string_view n = e.name;
        while (!n.empty() && n.front() == u'.') n.remove_prefix(1);
        // After the leading dots are gone, the last dot starts the extension. ".bashrc" has none
        // left and gives BASHRC~1.
        size_t dot = n.rfind(u'.');
        std::u16string base = short_part(n.substr(0, dot), 6);
        std::u16string ext = dot == n.npos ? u"" : short_part(n.substr(dot + 1), 3);
        // A base made up only of spaces and dots would otherwise leave nothing before the '~'.
        if (base.empty()) base.push_back(u'_');
        for (unsigned k = 1;; ++k) {
            std::u16string num = u"~";
            for (char c : std::to_string(k)) num += (char16_t)c;
            // The base gives way as the number grows, to keep both within eight characters:
            // LONGFI~9 is followed by LONGF~10.
            std::u16string cand = base.substr(0, std::min(base.size(), 8 - num.size())) + num;
            if (!ext.empty()) cand += u"." + ext;
            // insert() tests and reserves the name in one step.
            if (used.insert(cand).second) {
                e.alt = cand;
                break;
            }
        }
    }
}

// The folder's names are read once, when the search starts; `next` carries the position from call
// to call. Names created later do not appear.
struct FindObject : KObject {
    FindObject() : KObject(KType::Find) {}
    std::string dir;        // host folder, ending in '/'
    std::u16string pattern; // compiled
    std::vector<FindEntry> entries;
    size_t next = 0;
};

// Fills the search record of the next matching entry; false at the end.
bool find_next(FindObject& f, WIN32_FIND_DATAW* data) {
    while (f.next < f.entries.size()) {
        // Advances before the checks, so a skipped entry is not looked at again.
        const FindEntry& e = f.entries[f.next++];
        if (!match_compiled(f.pattern, e.name)) continue;
        std::string path = f.dir + e.host;
        fs::Info info;
        if (!fs::info_at(AT_FDCWD, path.c_str(), false, info)) continue; // gone meanwhile
        *data = WIN32_FIND_DATAW{};
        fs::fill_data(*data, path, info);
        if (S_ISLNK(info.mode)) data->dwReserved0 = IO_REPARSE_TAG_SYMLINK;
        // copy() writes no terminator; the cleared record supplies it, so the last element must
        // stay free.
        size_t n = std::min<size_t>(e.name.size(), MAX_PATH - 1);
        e.name.copy(data->cFileName, n);
        e.alt.copy(data->cAlternateFileName, std::min<size_t>(e.alt.size(), 13));
        return true;
    }
    return false;
}

} // namespace

bool has_wildcards(std::u16string_view s) {
    return s.find_first_of(u"*?") != std::u16string_view::npos;
}

bool wild_match(std::u16string_view pattern, std::u16string_view name) {
    return match_compiled(compile(pattern), name);
}

} // namespace qor

using namespace qor;

// Splits the pattern into folder and name, reads the whole folder, sorts it, assigns the short
// names and returns the first match. The resulting object serves FindNextFileW from memory.
HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
    if (!pattern || !data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string_view p = pattern;
    size_t sep = p.find_last_of(u"\\/");
    std::u16string_view dirPart, namePart;
    if (sep != p.npos) {
        // The separator stays with the folder: "D:\" is the root, while "D:" alone means the
        // drive's current folder.
        dirPart = p.substr(0, sep + 1);
        namePart = p.substr(sep + 1);
    } else if (p.size() >= 2 && p[1] == u':') {
        dirPart = p.substr(0, 2);
        namePart = p.substr(2);
    } else {
        namePart = p;
    }
    // A pattern ending in a separator names no entry to look for.
    if (namePart.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::string dir;
    if (dirPart.empty())
        dir = ".";
    else if (!fs::to_host(dirPart, dir)) {
        // ERROR_FILE_NOT_FOUND is kept for a folder that exists but holds no match.
        if (GetLastError() == ERROR_FILE_NOT_FOUND) SetLastError(ERROR_PATH_NOT_FOUND); // the folder
        return INVALID_HANDLE_VALUE;
    }
    std::u16string full = dirPart.empty() ? fs::current_dir() : fs::full_path(dirPart);
    // Z: lists the folders of real file systems only, also where a link leads.
    const bool hostRoot = full.size() > 1 && qor_upcase(full[0]) == u'Z' && full[1] == u':';
    if (hostRoot) {
        char real[PATH_MAX];
        // realpath resolves links, so a link into such a place is refused too. If it fails, open()
        // below reports the error.
        if (realpath(dir.c_str(), real) && hostmounts::pseudo_place(real)) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
    }
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : qor_errno_to_win(errno));
        return INVALID_HANDLE_VALUE;
    }
    auto obj = std::make_shared<FindObject>();
    // find_next() appends the host name directly, so the slash must be there.
    obj->dir = dir.back() == '/' ? dir : dir + "/";
    obj->pattern = compile(namePart);
    {
        // fdopendir takes over the descriptor and closedir closes it. The duplicate leaves `fd`
        // open for the handle.
        int dfd = dup(fd);
        DIR* d = dfd >= 0 ? fdopendir(dfd) : nullptr;
        if (!d) {
            if (dfd >= 0) close(dfd);
            qor_set_errno(errno);
            close(fd);
            return INVALID_HANDLE_VALUE;
        }
        while (dirent* de = readdir(d)) {
            std::string_view hn = de->d_name;
            if (hn == "." || hn == "..") continue;
            bool ok = false;
            std::u16string wn = qor_from_utf8(hn, &ok);
            if (!ok || !windows_name(wn)) continue; // no Windows name for it
            if (hostRoot && hostmounts::pseudo_place(obj->dir + std::string(hn))) continue;
            obj->entries.push_back(FindEntry{std::string(hn), std::move(wn), {}});
        }
        closedir(d);
    }
    // Names that differ only in case can both exist on the host; the second comparison gives them
    // a fixed order. Sorting must precede assign_short_names().
    std::sort(obj->entries.begin(), obj->entries.end(), [](const FindEntry& a, const FindEntry& b) {
        int c = qor_icmp(a.name, b.name);
        return c != 0 ? c < 0 : a.name < b.name;
    });
    assign_short_names(obj->entries);
    // "." and ".." everywhere but at the root of a drive or share.
    bool root = full.size() == 3 && full[1] == u':' && full[2] == u'\\';
    if (!root && full.size() > 2 && full[0] == u'\\' && full[1] == u'\\') {
        std::u16string_view rest = std::u16string_view(full).substr(2);
        while (!rest.empty() && rest.back() == u'\\') rest.remove_suffix(1);
        // "\\srv\share\" leaves "srv\share" with one backslash and is a root; "\\srv\share\dir"
        // leaves two and is not.
        root = std::count(rest.begin(), rest.end(), u'\\') <= 1;
    }
    if (!root) {
        // Added after sorting to stay first, as a name starting with '!' would sort before them.
        // They still have to match the pattern.
        obj->entries.insert(obj->entries.begin(), {FindEntry{".", u".", {}}, FindEntry{"..", u"..", {}}});
    }
    if (!find_next(*obj, data)) {
        close(fd);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Once inserted, the descriptor goes with the handle; on the failure paths it is closed here.
    HANDLE h = handle_insert(obj, fd, false);
    if (!h) {
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data) {
    auto obj = handle_get_as<FindObject>(find, KType::Find);
    if (!obj) return FALSE;
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!find_next(*obj, data)) {
        // Tells the normal end of a search from a failure, since both return FALSE.
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    return TRUE;
}

BOOL FindClose(HANDLE find) {
    // The kind is checked first, so a handle of another kind is not closed by mistake.
    if (!handle_get(find, KType::Find)) return FALSE;
    return CloseHandle(find);
}
