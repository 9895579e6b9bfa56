// The disc-tool adapters' shared part.
#include "adapter.h"
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace adapter {

// Common ground for command-line disc tools: text output, path translation, running a child
// program and writing an image to an emulated disc. Arguments arrive as UTF-8, go through
// to_windows to become Windows paths, and to_host then maps those to host paths. write_medium
// copies an image into the file behind a medium and records the outcome in the medium's state,
// reporting through the callbacks in the job.
std::string utf8(const std::u16string& s) {
    return qor_to_utf8(s);
}

std::string self_prefix() {
    WCHAR path[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A path that was cut off is treated as empty, which leaves the bare "/cygdrive/" prefix.
    std::u16string p(path, n < MAX_PATH ? n : 0);
    size_t slash = p.find_last_of(u"\\/");
    p = slash == p.npos ? std::u16string() : p.substr(0, slash + 1);
    std::string s = "/cygdrive/";
    for (char16_t c : p) {
        // Dropping the colon and turning the slashes makes C:\Tools\x.exe come out as
        // /cygdrive/C/Tools/.
        if (c == u':') continue;
        s += utf8(std::u16string(1, c == u'\\' ? u'/' : c));
    }
    return s;
}

void out(const std::string& text) {
    bool ok = true;
    std::u16string w = qor_from_utf8(text, &ok);
    // Text that is not valid UTF-8 is passed through byte for byte instead of being converted.
    std::string bytes = ok ? qor_to_ansi(w) : text;
    fwrite(bytes.data(), 1, bytes.size(), stdout);
    // Flushing each time lets a reader on a pipe see progress as it happens.
    fflush(stdout);
}

void line(const std::string& text) {
    out(text + "\n");
}

void error(const char* tool, const std::string& text) {
    line(self_prefix() + tool + ": " + text);
}

// Accepts /cygdrive paths, drive paths and UNC paths; relative paths, empty text and invalid UTF-8
// are refused. Use win only when the result is true, as it may be filled in even on refusal.
bool to_windows(const std::string& arg, std::u16string& win) {
    bool ok = true;
    std::u16string a = qor_from_utf8(arg, &ok);
    if (!ok || a.empty()) return false;
    auto back = [](std::u16string s) {
        for (auto& c : s)
            if (c == u'/') c = u'\\';
        return s;
    };
    // "C:" and "C:/x" pass, while "C:x", which is relative to the drive's current directory, does
    // not.
    auto drive = [](const std::u16string& s) {
        return s.size() >= 2 && s[1] == u':' && ((s[0] >= u'A' && s[0] <= u'Z') || (s[0] >= u'a' && s[0] <= u'z')) &&
               (s.size() == 2 || s[2] == u'/' || s[2] == u'\\');
    };
    const std::u16string cyg = u"/cygdrive/";
    if (a.compare(0, cyg.size(), cyg) == 0) {
        std::u16string rest = a.substr(cyg.size());
        if (rest.size() >= 2 && rest[0] == u'/' && rest[1] == u'/') { // a UNC path
            win = back(rest);
            return rest.size() > 2;
        }
        if (rest.empty() || !((rest[0] >= u'A' && rest[0] <= u'Z') || (rest[0] >= u'a' && rest[0] <= u'z')) ||
            (rest.size() > 1 && rest[1] != u'/'))
            return false;
        // "/cygdrive/c/a" becomes "c:\a", and a bare "/cygdrive/c" becomes the root "c:\".
        win = std::u16string(1, rest[0]) + u":" + (rest.size() > 1 ? back(rest.substr(1)) : u"\\");
        return true;
    }
    if (drive(a)) {
        win = back(a);
        return true;
    }
    if (a.size() > 2 && (a[0] == u'/' || a[0] == u'\\') && (a[1] == u'/' || a[1] == u'\\')) {
        win = back(a);
        return true;
    }
    return false;
}

bool to_host(const std::string& arg, std::string& host) {
    std::u16string win;
    DWORD err = 0;
    return to_windows(arg, win) && qor::recorder::to_host(win, host, &err);
}

// Expects argv to hold at least the program path. Returns the child's exit code, 127 if it could
// not be started, or 128 plus the signal number, such as 137 for SIGKILL.
int run_child(const std::vector<std::string>& argv, const std::function<void(const std::string&)>& relay) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return 127;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return 127;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before the death signal was armed, in which case it would never
        // arrive; a changed parent ID reveals that.
        if (getppid() != parent) _exit(127);
        // The duplicates lose the close-on-exec flag, so output survives execv while the original
        // pipe ends are closed.
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        std::vector<char*> args;
        // The tool names itself by its file name, as on the command line.
        std::string name = argv[0].substr(argv[0].find_last_of('/') + 1);
        args.push_back(name.data());
        for (size_t i = 1; i < argv.size(); ++i) args.push_back(const_cast<char*>(argv[i].c_str()));
        args.push_back(nullptr);
        execv(argv[0].c_str(), args.data());
        _exit(127);
    }
    // While the parent holds a write end, read would never report end of file.
    close(fds[1]);
    std::string pending;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            pending += buf[i];
            // A carriage return also ends a piece, so progress lines that overwrite themselves are
            // relayed at once. The terminator stays in the text, and "a\r\n" arrives as "a\r" and
            // then "\n".
            if (buf[i] == '\n' || buf[i] == '\r') {
                relay(pending);
                pending.clear();
            }
        }
    }
    if (!pending.empty()) relay(pending);
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

WriteResult write_medium(const WriteJob& job) {
    using namespace qor::recorder;
    Medium m;
    if (!read_medium(job.rec.letter, m) || m.kind.empty() || m.tray_open) return WriteResult::NoMedium;
    if (!kind_writable(m.kind)) return WriteResult::NotWritable;
    // A used disc is accepted if its kind can be erased; its old content is then overwritten.
    if (m.status != "blank" && !kind_erasable(m.kind)) return WriteResult::NotBlank;
    int in = ::open(job.image.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return WriteResult::ReadError;
    off_t size = lseek(in, 0, SEEK_END);
    lseek(in, 0, SEEK_SET);
    const uint64_t total = (uint64_t)size + job.pad;
    const uint64_t capacity = m.capacity ? m.capacity : nominal_capacity(m.kind);
    const uint64_t totalMiB = total / 1048576;
    // This is a notice, not a stop: copying goes on until the capacity check in the loop fails.
    if (total > capacity && job.too_large) job.too_large();
    DWORD err = 0;
    // Marking the disc damaged before its image is truncated means that an interrupted or failed
    // write leaves it in that state. A dummy run changes neither state nor image.
    if (!job.dummy)
        update_medium(
            job.rec.letter,
            [&](Medium& x) {
                x.status = "damaged";
                x.written = 0;
                return true;
            },
            &err);
    int outFd = job.dummy ? -1 : ::open(m.image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (!job.dummy && outFd < 0) {
        ::close(in);
        return WriteResult::WriteError;
    }
    std::vector<char> chunk(1048576);
    uint64_t done = 0;
    bool failed = false;
    if (job.progress) job.progress(0, totalMiB);
    while (done < total) {
        uint64_t want = std::min<uint64_t>(chunk.size(), total - done);
        size_t got = 0;
        if (done < (uint64_t)size) {
            // A short read is fine, since the next round continues from done. With a 1.5 MiB image
            // and 1 MiB of padding, the rounds are 1 MiB and 0.5 MiB from the file, then 1 MiB of
            // zeros.
            ssize_t r = pread(in, chunk.data(), std::min<uint64_t>(want, (uint64_t)size - done), (off_t)done);
            if (r <= 0) {
                failed = true;
                break;
            }
            got = (size_t)r;
        } else {
            memset(chunk.data(), 0, want);
            got = (size_t)want;
        }
        if (done + got > capacity) { // the disc ends here
            failed = true;
            break;
        }
        if (outFd >= 0 && pwrite(outFd, chunk.data(), got, (off_t)done) != (ssize_t)got) {
            failed = true;
            break;
        }
        done += got;
        uint64_t mib = done / 1048576;
        // A negative fail_after turns this off. The test follows the write, so the data up to this
        // point is on the disc, and a write that has just finished is not failed.
        if (m.fail_after >= 0 && mib >= (uint64_t)m.fail_after && done < total) {
            failed = true;
            break;
        }
        if (m.hold_after >= 0 && mib >= (uint64_t)m.hold_after && done < total)
            for (;;) pause(); // held until the adapter is killed
        // Reports fall on whole MiB and at the end; in the 2.5 MiB example they are 0, 1 and 2 of
        // 2.
        if (job.progress && (done % 1048576 == 0 || done == total)) job.progress(mib, totalMiB);
    }
    ::close(in);
    if (outFd >= 0) {
        // The data is flushed before the state below stops saying damaged.
        fsync(outFd);
        ::close(outFd);
    }
    if (failed) return WriteResult::WriteError;
    if (!job.dummy)
        update_medium(
            job.rec.letter,
            [&](Medium& x) {
                x.status = job.fixate ? "complete" : "appendable";
                x.written = total;
                return true;
            },
            &err);
    return WriteResult::Done;
}

} // namespace adapter
