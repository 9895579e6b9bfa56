// INI documents and atomic file updates.
#include "ini.h"
#include "fileobj.h"
#include "qorwin/error.h"
#include "qorwin/wstr.h"
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qor::ini {

namespace {

// Line ends need no mention here, since decode has already split them off.
bool blank(WCHAR c) {
    return c == u' ' || c == u'\t';
}

// One line taken apart. The views point into the line's own text, so they die when that text is
// changed or its line is erased.
struct Parsed {
    // Other is text without an equals sign; it is kept as a section line but never matches a key.
    enum Kind { Blank, Comment, Header, Key, Other } kind = Blank;
    std::u16string_view name, value;
};

// Sorts a line by its first character after trimming. "a = b=c" gives the key "a" with the value
// "b=c", because the first equals sign splits. A semicolon counts as a comment only at the start,
// so one after a value belongs to the value.
Parsed parse(std::u16string_view text) {
    Parsed p;
    std::u16string_view t = trim(text);
    if (t.empty()) return p;
    if (t[0] == u';') {
        p.kind = Parsed::Comment;
    } else if (t[0] == u'[') {
        p.kind = Parsed::Header;
        std::u16string_view rest = t.substr(1);
        size_t close = rest.find(u']');
        // Text after the bracket is ignored, and a missing bracket takes the rest of the line: "[
        // Main ] x" and "[Main" both name Main.
        p.name = trim(close == rest.npos ? rest : rest.substr(0, close));
    } else {
        size_t eq = t.find(u'=');
        if (eq == t.npos) {
            p.kind = Parsed::Other;
            p.name = t;
        } else {
            p.kind = Parsed::Key;
            p.name = trim(t.substr(0, eq));
            p.value = trim(t.substr(eq + 1));
        }
    }
    return p;
}

bool contains_name(const std::vector<std::u16string>& names, std::u16string_view n) {
    for (const auto& x : names)
        if (qor_iequal(x, n)) return true;
    return false;
}

std::u16string header_text(std::u16string_view section) {
    std::u16string h = u"[";
    h += section;
    h += u"]";
    return h;
}

// Used for opening a folder, where ENOENT means that the path is missing and not a file in it.
DWORD path_error(int e) {
    if (e == ENOENT || e == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    return qor_errno_to_win(e);
}

// A write may take only part of the bytes, so the rest is offered again. On failure errno is left
// for the caller to report.
bool write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += (size_t)n;
    }
    return true;
}

} // namespace

// The result is a view into the argument; text made of blanks alone gives an empty one.
std::u16string_view trim(std::u16string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

int hex_digit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
}

std::u16string_view unquote(std::u16string_view s) {
    // The length check keeps a single quote character from counting as both ends. Just one pair is
    // removed, and mismatched quotes stay.
    if (s.size() >= 2 && (s[0] == u'"' || s[0] == u'\'') && s.back() == s[0])
        return s.substr(1, s.size() - 2);
    return s;
}

// Tries the encodings from the surest to the loosest: a byte order mark, valid UTF-8, ANSI if
// allowed, then Latin-1, which accepts any bytes. The choice is stored so that encode writes the
// file back in the same form.
Document Document::decode(std::string_view bytes, bool allow_ansi) {
    Document d(Encoding::Utf8);
    std::u16string text;
    if (bytes.size() >= 2 && (unsigned char)bytes[0] == 0xFF && (unsigned char)bytes[1] == 0xFE) {
        d.encoding = Encoding::Utf16le;
        text.reserve(bytes.size() / 2);
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            text.push_back((WCHAR)((unsigned char)bytes[i] | ((unsigned char)bytes[i + 1] << 8)));
    } else {
        bool bom = bytes.size() >= 3 && (unsigned char)bytes[0] == 0xEF && (unsigned char)bytes[1] == 0xBB &&
                   (unsigned char)bytes[2] == 0xBF;
        bool ok = false;
        text = qor_from_utf8(bom ? bytes.substr(3) : bytes, &ok);
        if (ok) {
            d.encoding = bom ? Encoding::Utf8Bom : Encoding::Utf8;
        } else {
            ok = false;
            if (allow_ansi) {
                text = qor_from_ansi(bytes);
                // ANSI is accepted only if converting back yields the same bytes; otherwise saving
                // would alter text nobody edited.
                ok = qor_to_ansi(text) == bytes;
                if (ok) d.encoding = Encoding::Ansi;
            }
            if (!ok) {
                d.encoding = Encoding::Latin1;
                text.clear();
                // The cast through unsigned char stops sign extension: byte 0xE9 must become
                // 0x00E9, not 0xFFE9.
                for (char c : bytes) text.push_back((WCHAR)(unsigned char)c);
            }
        }
    }
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != u'\r' && text[i] != u'\n') continue;
        // CR LF counts as one line end, and a lone CR or LF also ends a line. Each line keeps its
        // own ending, so a file with mixed ends is written back unchanged.
        size_t eol_len = (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ? 2 : 1;
        d.lines.push_back({text.substr(start, i - start), text.substr(i, eol_len)});
        i += eol_len - 1;
        start = i + 1;
    }
    // A last line without an end is stored with an empty one. Text that closes with a line end
    // adds no extra line.
    if (start < text.size()) d.lines.push_back({text.substr(start), u""});
    return d;
}

// Returns false when the text cannot be held in the document's encoding; out may then be partly
// filled and must not be used.
bool Document::encode(std::string& out) const {
    std::u16string text;
    for (const Line& l : lines) {
        text += l.text;
        text += l.eol;
    }
    out.clear();
    switch (encoding) {
    case Encoding::Utf16le:
        out.reserve(2 + text.size() * 2);
        out += "\xFF\xFE";
        for (WCHAR c : text) {
            out.push_back((char)(c & 0xFF));
            out.push_back((char)(c >> 8));
        }
        return true;
    case Encoding::Utf8:
    case Encoding::Utf8Bom: {
        std::string body = qor_to_utf8(text);
        bool ok = false;
        // Converting back shows whether anything was lost, which the conversion alone would not
        // reveal.
        if (qor_from_utf8(body, &ok) != text || !ok) return false;
        if (encoding == Encoding::Utf8Bom) out = "\xEF\xBB\xBF";
        out += body;
        return true;
    }
    case Encoding::Ansi:
        out = qor_to_ansi(text);
        return qor_from_ansi(out) == text;
    case Encoding::Latin1:
        for (WCHAR c : text) {
            // Latin-1 has one byte per character, so an edit that brought in anything above 0xFF
            // cannot be stored.
            if (c > 0xFF) return false;
            out.push_back((char)c);
        }
        return true;
    }
    return false;
}

// Gives half-open line ranges, one for each header of that name, with the header itself at first -
// 1. For the lines [A], x=1, [B], y=2, [A], section A yields {1,2} and {5,5}; the second is empty
// but still counts as present.
std::vector<std::pair<size_t, size_t>> Document::bodies(std::u16string_view section) const {
    std::vector<std::pair<size_t, size_t>> r;
    section = trim(section);
    bool in = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        Parsed p = parse(lines[i].text);
        if (p.kind != Parsed::Header) continue;
        // Any header ends the open range, so this comes before in is set for the new one.
        if (in) r.back().second = i;
        in = qor_iequal(p.name, section);
        // The end is provisional: it stands if no further header follows.
        if (in) r.push_back({i + 1, lines.size()});
    }
    return r;
}

bool Document::has_section(std::u16string_view section) const {
    return !bodies(section).empty();
}

// The first match wins across repeated sections. value is left alone when nothing matches, and
// quotes around it are kept.
bool Document::find(std::u16string_view section, std::u16string_view key, std::u16string& value) const {
    key = trim(key);
    for (auto [b, e] : bodies(section))
        for (size_t i = b; i < e; ++i) {
            Parsed p = parse(lines[i].text);
            if (p.kind == Parsed::Key && qor_iequal(p.name, key)) {
                value.assign(p.value);
                return true;
            }
        }
    return false;
}

// Names come in file order, a repeated one once in its first spelling.
std::vector<std::u16string> Document::section_names() const {
    std::vector<std::u16string> names;
    for (const Line& l : lines) {
        Parsed p = parse(l.text);
        if (p.kind == Parsed::Header && !contains_name(names, p.name)) names.emplace_back(p.name);
    }
    return names;
}

std::vector<std::u16string> Document::key_names(std::u16string_view section) const {
    std::vector<std::u16string> names;
    for (auto [b, e] : bodies(section))
        for (size_t i = b; i < e; ++i) {
            Parsed p = parse(lines[i].text);
            // A line such as "=x" has an empty name and is left out, though find can still match
            // it.
            if (p.kind == Parsed::Key && !p.name.empty() && !contains_name(names, p.name))
                names.emplace_back(p.name);
        }
    return names;
}

// Lines come out normalised, "a = 1" as "a=1". Comments and blank lines are dropped, repeated keys
// are not.
std::vector<std::u16string> Document::section_lines(std::u16string_view section) const {
    std::vector<std::u16string> out;
    for (auto [b, e] : bodies(section))
        for (size_t i = b; i < e; ++i) {
            Parsed p = parse(lines[i].text);
            if (p.kind == Parsed::Key) {
                std::u16string l(p.name);
                l += u"=";
                l += p.value;
                out.push_back(std::move(l));
            } else if (p.kind == Parsed::Other) {
                out.emplace_back(p.name);
            }
        }
    return out;
}

// New lines follow the first ending found in the file; a document without one gets CR LF.
std::u16string Document::default_eol() const {
    for (const Line& l : lines)
        if (!l.eol.empty()) return l.eol;
    return u"\r\n";
}

void Document::insert_line(size_t at, std::u16string text) {
    std::u16string eol = default_eol();
    // Only the last line can lack an end. Without this, the new line would be joined to it when
    // encoded.
    if (at > 0 && lines[at - 1].eol.empty()) lines[at - 1].eol = eol;
    lines.insert(lines.begin() + (ptrdiff_t)at, Line{std::move(text), eol});
}

// Replaces the first matching key in place, or else adds one to the first section of that name,
// creating the section at the end of the document if there is none.
void Document::set(std::u16string_view section, std::u16string_view key, std::u16string_view value) {
    section = trim(section);
    key = trim(key);
    auto bs = bodies(section);
    for (auto [b, e] : bs)
        for (size_t i = b; i < e; ++i) {
            Parsed p = parse(lines[i].text);
            if (p.kind == Parsed::Key && qor_iequal(p.name, key)) {
                // The stored spelling of the key is kept. The new text is built apart because
                // p.name points into the line about to be replaced.
                std::u16string t(p.name);
                t += u"=";
                t += value;
                lines[i].text = std::move(t);
                return;
            }
        }
    std::u16string t(key);
    t += u"=";
    t += value;
    if (bs.empty()) {
        insert_line(lines.size(), header_text(section));
        insert_line(lines.size(), std::move(t));
        return;
    }
    auto [b, e] = bs.front();
    // The key goes after the last entry, ahead of trailing blanks and comments: with k=1, an empty
    // line and ;note, it lands right below k=1. A section without entries gets it directly under
    // the header.
    size_t at = b;
    for (size_t i = b; i < e; ++i) {
        Parsed::Kind k = parse(lines[i].text).kind;
        if (k == Parsed::Key || k == Parsed::Other) at = i + 1;
    }
    insert_line(at, std::move(t));
}

bool Document::remove_key(std::u16string_view section, std::u16string_view key) {
    key = trim(key);
    // Indices are collected first and erased from the back, since each erase shifts the lines
    // after it. Repeated keys all go.
    std::vector<size_t> gone;
    for (auto [b, e] : bodies(section))
        for (size_t i = b; i < e; ++i) {
            Parsed p = parse(lines[i].text);
            if (p.kind == Parsed::Key && qor_iequal(p.name, key)) gone.push_back(i);
        }
    for (auto it = gone.rbegin(); it != gone.rend(); ++it) lines.erase(lines.begin() + (ptrdiff_t)*it);
    return !gone.empty();
}

bool Document::remove_section(std::u16string_view section) {
    auto bs = bodies(section);
    // Back to front keeps the earlier ranges valid. Starting at first - 1 takes the header too,
    // and comments inside the section go with it.
    for (auto it = bs.rbegin(); it != bs.rend(); ++it)
        lines.erase(lines.begin() + (ptrdiff_t)(it->first - 1), lines.begin() + (ptrdiff_t)it->second);
    return !bs.empty();
}

// Leaves one section of that name holding the given lines. The first header stays in its place,
// and later sections of the same name are removed.
void Document::replace_section(std::u16string_view section, const std::vector<std::u16string>& body) {
    section = trim(section);
    auto bs = bodies(section);
    size_t at;
    if (bs.empty()) {
        insert_line(lines.size(), header_text(section));
        at = lines.size();
    } else {
        // Runs from the last range down to index 1, so the first range stays and its positions
        // remain valid.
        for (size_t k = bs.size(); k-- > 1;)
            lines.erase(lines.begin() + (ptrdiff_t)(bs[k].first - 1),
                        lines.begin() + (ptrdiff_t)bs[k].second);
        auto [b, e] = bs.front();
        size_t last = b;
        for (size_t i = b; i < e; ++i) {
            Parsed::Kind k = parse(lines[i].text).kind;
            if (k == Parsed::Key || k == Parsed::Other) last = i + 1;
        }
        // Comments between the old entries are removed with them; blanks and comments after the
        // last entry stay below the new lines.
        lines.erase(lines.begin() + (ptrdiff_t)b, lines.begin() + (ptrdiff_t)last);
        at = b;
    }
    for (const auto& l : body) insert_line(at++, l);
}

void Document::add_section(std::u16string_view section) {
    section = trim(section);
    if (!has_section(section)) insert_line(lines.size(), header_text(section));
}

// err must not be null. After a failed read bytes may hold part of the file.
bool read_file(const std::string& path, std::string& bytes, DWORD* err) {
    bytes.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT) {
            // A missing folder is a missing path, as Windows reports it.
            std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
            struct stat st;
            *err =
                (!dir.empty() && stat(dir.c_str(), &st) != 0) ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
        } else {
            *err = e == ENOTDIR ? ERROR_PATH_NOT_FOUND : qor_errno_to_win(e);
        }
        return false;
    }
    struct stat st;
    // Opening a folder for reading succeeds on Linux, so it has to be refused explicitly.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        *err = ERROR_ACCESS_DENIED;
        return false;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            *err = qor_errno_to_win(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        bytes.append(buf, (size_t)n);
    }
    ::close(fd);
    return true;
}

// Reads, changes and replaces a file while holding a lock on its folder. The folder is locked
// because the rename swaps the file itself, and a lock on the old one would no longer keep others
// out. The change callback must not update another file in the same folder: it would wait for this
// very lock.
bool update_file(const std::string& path,
                 const std::function<Update(std::string& bytes, bool exists, DWORD* err)>& change,
                 DWORD* err) {
    DWORD local = 0;
    if (!err) err = &local;
    std::string target = path;
    struct stat lst;
    // A rename onto a link would replace the link, so the file it leads to becomes the target.
    if (lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        char real[PATH_MAX];
        if (realpath(path.c_str(), real)) target = real;
    }
    size_t slash = target.rfind('/');
    // "a.ini" lies in ".", "/a.ini" in "/", and "/x/a.ini" in "/x".
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.empty()) {
        *err = ERROR_INVALID_NAME;
        return false;
    }

    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        *err = path_error(errno);
        return false;
    }
    while (flock(dfd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            *err = qor_errno_to_win(errno);
            ::close(dfd);
            return false;
        }
    }
    auto fail = [&](DWORD code) {
        *err = code;
        ::close(dfd); // drops the lock
        return false;
    };

    std::string bytes;
    bool exists = read_file(target, bytes, err);
    // Only a missing file in an existing folder counts as new. Any other read error stops here, or
    // an unreadable file would be overwritten as if it were empty.
    if (!exists && *err != ERROR_FILE_NOT_FOUND) return fail(*err);
    struct stat st = {};
    if (exists) {
        if (stat(target.c_str(), &st) != 0) return fail(qor_errno_to_win(errno));
        // Renaming needs write permission on the folder alone, so without this check a read-only
        // file would be replaced.
        if (access(target.c_str(), W_OK) != 0) return fail(ERROR_ACCESS_DENIED);
    }

    *err = ERROR_SUCCESS;
    Update u = change(bytes, exists, err);
    // Keep is a success that writes nothing, so the file's time stamp does not change.
    if (u == Update::Keep) {
        ::close(dfd);
        return true;
    }
    if (u == Update::Fail) return fail(*err);

    // The temporary file lies in the same folder because a rename is atomic only within one file
    // system.
    std::string tmp = dir + "/." + base + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return fail(qor_errno_to_win(errno));
    // mkostemp creates the file for its owner alone, so the mode is set by hand: the old one, or
    // for a new file 0666 less the umask, 0644 with 022.
    mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~fs::process_umask());
    bool ok = write_all(fd, bytes) && fchmod(fd, mode) == 0;
    // The owner is kept where we may set it; the contents matter more than the owner.
    if (ok && exists && geteuid() == 0 && fchown(fd, st.st_uid, st.st_gid) != 0) errno = 0;
    // The contents must reach the disk before the rename, or a crash could leave the name on an
    // incomplete file.
    ok = ok && fsync(fd) == 0;
    // Saved because close and unlink may overwrite errno.
    int e = errno;
    ::close(fd);
    if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return fail(qor_errno_to_win(e));
    }
    // Makes the rename itself durable. The result is not checked, as the new file is already in
    // place.
    fsync(dfd);
    ::close(dfd);
    return true;
}

// Runs update_file with the bytes decoded into a Document and encoded again.
bool update_ini(const std::string& path,
                const std::function<Update(Document& doc, bool exists, DWORD* err)>& change, DWORD* err) {
    return update_file(
        path,
        [&](std::string& bytes, bool exists, DWORD* e) {
            // An empty file is treated like a missing one: the callback is told it does not exist,
            // and the new document is UTF-16LE.
            bool had = exists && !bytes.empty();
            Document doc = had ? Document::decode(bytes) : Document(Encoding::Utf16le);
            Update u = change(doc, had, e);
            if (u != Update::Write) return u;
            // Failing here leaves the old file untouched, since nothing has been written yet.
            if (!doc.encode(bytes)) {
                *e = ERROR_NO_UNICODE_TRANSLATION;
                return Update::Fail;
            }
            return Update::Write;
        },
        err);
}

} // namespace qor::ini
