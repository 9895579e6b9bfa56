// mkisofs.exe: ISO images through Debian's genisoimage, with the Windows paths of the command line and
// of the path list translated to host paths, and genisoimage's lines under this tool's name.
#include "adapter.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

using adapter::error;
using adapter::out;

namespace {

constexpr const char* kTool = "mkisofs";

// The names accepted after -input-charset. The name is only checked against this list and not
// handed on.
const char* const kCharsets[] = {
    "cp10081", "cp10079", "cp10029", "cp10007", "cp10006",    "cp10000",    "koi8-u",    "koi8-r",
    "cp1251",  "cp1250",  "cp874",   "cp869",   "cp866",      "cp865",      "cp864",     "cp863",
    "cp862",   "cp861",   "cp860",   "cp857",   "cp855",      "cp852",      "cp850",     "cp775",
    "cp737",   "cp437",   "iso8859-15", "iso8859-14", "iso8859-9", "iso8859-8", "iso8859-7", "iso8859-6",
    "iso8859-5", "iso8859-4", "iso8859-3", "iso8859-2", "iso8859-1"};

const char* const kFlags[] = {"-r", "-J", "-joliet-long", "-udf", "-N", "-dvd-video", "-no-emul-boot",
                              "-print-size", "-gui", "-graft-points"};
// Options whose value is passed on unchanged, as two separate arguments.
const char* const kValued[] = {"-V", "-iso-level", "-b", "-hide", "-boot-load-size"};

int fail(const std::string& text, int code = 2) {
    error(kTool, text);
    return code;
}

bool one_of(const std::string& s, const char* const* list, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (s == list[i]) return true;
    return false;
}

// Puts a backslash before each backslash and equals sign, since a bare "=" separates the two
// halves of a graft point: "a=b" becomes "a\=b".
std::string escape(const std::string& s) {
    std::string o;
    for (char c : s) {
        if (c == '\\' || c == '=') o += '\\';
        o += c;
    }
    return o;
}

// True for a drive path with a slash after the colon ("C:\x" or "C:/x") and for a path starting
// with two slashes of either kind. "C:x" and "C:" are not absolute. rewrite_list() relies on this
// to tell a source path from a name.
bool absolute(const std::u16string& s) {
    bool drive = s.size() >= 3 && s[1] == u':' && (s[2] == u'/' || s[2] == u'\\') &&
                 ((s[0] >= u'A' && s[0] <= u'Z') || (s[0] >= u'a' && s[0] <= u'z'));
    bool unc = s.size() > 2 && (s[0] == u'/' || s[0] == u'\\') && (s[1] == u'/' || s[1] == u'\\');
    return drive || unc;
}

std::u16string backslashed(std::u16string s) {
    for (auto& c : s)
        if (c == u'/') c = u'\\';
    return s;
}

// The path list in the ANSI code page turned into genisoimage's graft points (UTF-8, escaped).
bool rewrite_list(const std::string& hostList, std::string& text, std::string& why) {
    FILE* f = fopen(hostList.c_str(), "rb");
    if (!f) return why = "No such file or directory. Unable to open pathname list.", false;
    std::string bytes;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    fclose(f);
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        // The last line may lack its line feed; it then runs to the end of the data.
        if (end == bytes.npos) end = bytes.size();
        std::string raw = bytes.substr(start, end - start);
        start = end + 1;
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        if (raw.empty()) continue;
        bool ok = true;
        std::u16string l = qor_from_ansi(raw, &ok);
        if (!ok) return why = "Bad character in the path list.", false;
        std::u16string dest, source;
        // A line that is just a source path goes to the root of the image under its last
        // component: "C:/a/b.txt" gets the name "b.txt".
        if (absolute(l)) {
            source = backslashed(l);
            size_t slash = source.find_last_of(u'\\');
            dest = source.substr(slash + 1);
        } else {
            size_t eq = 0;
            for (;;) {
                eq = l.find(u'=', eq);
                if (eq == l.npos) return why = "Bad path list line '" + adapter::utf8(l) + "'.", false;
                // The separator is the first "=" with an absolute path behind it, so names may
                // contain the sign themselves. In "a=b=C:\x" the first one is followed by "b=C:\x"
                // and is skipped; the second gives the name "a=b".
                if (absolute(l.substr(eq + 1))) break;
                ++eq;
            }
            dest = l.substr(0, eq);
            source = backslashed(l.substr(eq + 1));
        }
        std::string host;
        DWORD err = 0;
        if (!qor::recorder::to_host(source, host, &err))
            return why = "No such file or directory. Invalid node - '" + adapter::utf8(source) + "'.", false;
        // Both halves are escaped on their own, which leaves the "=" between them as the only bare
        // one.
        text += escape(adapter::utf8(dest)) + "=" + escape(host) + "\n";
    }
    return true;
}

// Host paths quoted in a genisoimage line shown as Windows paths.
std::string windows_paths(const std::string& l) {
    std::string o;
    size_t i = 0;
    while (i < l.size()) {
        size_t q = l.find("'/", i);
        if (q == l.npos) break;
        size_t e = l.find('\'', q + 1);
        if (e == l.npos) break;
        std::u16string win;
        o += l.substr(i, q + 1 - i);
        // A path that has no Windows form is kept as it was.
        o += qor::recorder::to_win(l.substr(q + 1, e - q - 1), win) ? adapter::utf8(win) : l.substr(q + 1, e - q - 1);
        // Continues at the closing quote, which is copied with the next piece or with the rest of
        // the line.
        i = e;
    }
    return o + l.substr(i);
}

} // namespace

int main(int argc, char** argv) {
    // Links of the program folder (the run-time libraries) are taken as the files they lead to.
    std::vector<std::string> args = {"/usr/bin/genisoimage", "-follow-links"};
    std::string output, list;
    bool printSize = false;
    for (int i = 1; i < argc; ++i) {
        std::string s = argv[i];
        if (one_of(s, kFlags, std::size(kFlags))) {
            if (s == "-print-size") printSize = true;
            // Left out here because it is added once for every run below; the rewritten list
            // always consists of graft points.
            if (s != "-graft-points") args.push_back(s);
            continue;
        }
        if (s == "-input-charset" || s == "-o" || s == "-path-list" || one_of(s, kValued, std::size(kValued))) {
            // Checked before the index moves on, so a valued option at the end of the line does
            // not read past the arguments.
            if (i + 1 >= argc) return fail("Missing argument for '" + s + "'.");
            std::string v = argv[++i];
            if (s == "-input-charset") {
                // The list is read in the ANSI code page and handed on as UTF-8 (the locale's charset).
                if (!one_of(v, kCharsets, std::size(kCharsets))) return fail("Unknown charset '" + v + "'.");
            } else if (s == "-o") {
                if (!adapter::to_host(v, output)) return fail("Bad output path '" + v + "'.");
            } else if (s == "-path-list") {
                if (!adapter::to_host(v, list)) return fail("Bad path list '" + v + "'.");
            } else {
                args.push_back(s);
                args.push_back(v);
            }
            continue;
        }
        return fail("Bad option '" + s + "'.");
    }
    if (list.empty()) return fail("No path list given.");
    // With -print-size no image is written, so an output file is not required.
    if (output.empty() && !printSize) return fail("No output file given.");
    std::string text, why;
    // Done before the temporary file exists, so a bad list leaves nothing to clean up.
    if (!rewrite_list(list, text, why)) return fail(why, 1);
    const char* tmp = getenv("TMPDIR");
    std::string temp = std::string(tmp && *tmp ? tmp : "/tmp") + "/mkisofs-list-XXXXXX";
    // mkstemp() replaces the six X in place, so afterwards temp holds the real name that the child
    // and unlink() need. An unset or empty TMPDIR means /tmp.
    int fd = mkstemp(temp.data());
    // A short write counts as a failure too, since a cut list would leave files out of the image;
    // the partial file is removed.
    if (fd < 0 || write(fd, text.data(), text.size()) != (ssize_t)text.size()) {
        if (fd >= 0) {
            close(fd);
            unlink(temp.c_str());
        }
        return fail("Cannot write the path list.", 1);
    }
    close(fd);
    // An output path given together with -print-size is dropped.
    if (!output.empty() && !printSize) {
        args.push_back("-o");
        args.push_back(output);
    }
    args.push_back("-graft-points");
    args.push_back("-path-list");
    args.push_back(temp);
    // Makes the child read the list's names as UTF-8, the form in which rewrite_list() wrote them.
    setenv("LC_ALL", "C.UTF-8", 1);
    const std::string prefix = adapter::self_prefix() + kTool + ": ";
    int rc = adapter::run_child(args, [&](const std::string& l) {
        // The 13 characters of "genisoimage: " are replaced first; then quoted host paths are
        // turned into Windows paths.
        std::string s = l.compare(0, 13, "genisoimage: ") == 0 ? prefix + l.substr(13) : l;
        out(windows_paths(s));
    });
    // The list must stay until run_child() returns, because the child opens it by name.
    unlink(temp.c_str());
    return rc;
}
