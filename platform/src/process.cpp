// Child processes (posix_spawn and pidfds), anonymous pipes and the command line.
#include "qorwin/process.h"
#include "kobject.h"
#include "machine.h"
#include "qorwin/error.h"
#include "qorwin/file.h"
#include "qorwin/handle.h"
#include "qorwin/sync.h"
#include "qorwin/wstr.h"
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The child is started with this same environment, because CreateProcessW refuses any environment
// block the caller passes.
extern char** environ;

namespace qor {
namespace {

// Called through syscall by number, which returns -1 and sets errno on failure like a libc
// wrapper, so callers can map errno as usual.
int pidfd_open(pid_t pid, unsigned flags) {
    return (int)syscall(SYS_pidfd_open, pid, flags);
}
// Signals through the pidfd rather than a pid, so the signal cannot land on a later process that
// got the same number.
int pidfd_send_signal(int fd, int sig, siginfo_t* info, unsigned flags) {
    return (int)syscall(SYS_pidfd_send_signal, fd, sig, info, flags);
}

// ---- command-line rules ----

std::vector<std::u16string> split_command_line(std::u16string_view s) {
    // The result has at least one element, even for an empty line (an empty program name), so
    // callers may read args[0] without a check.
    std::vector<std::u16string> args;
    size_t i = 0, n = s.size();
    auto blank = [&](size_t k) { return k < n && (s[k] == u' ' || s[k] == u'\t'); };

    // The program: up to the next quote when it starts with one, else up to the next blank.
    std::u16string first;
    // No escapes apply here: backslashes in the program's path are kept as they stand. After "C:\a
    // b\p.exe"x y the program ends at its closing quote, and x starts the next argument even
    // without a blank.
    if (n > 0 && s[0] == u'"') {
        for (i = 1; i < n && s[i] != u'"'; ++i) first += s[i];
        if (i < n) ++i;
    } else {
        while (i < n && !blank(i)) first += s[i++];
    }
    args.push_back(std::move(first));
    while (blank(i)) ++i;
    // Blanks after the program do not make an empty argument; the same holds for blanks at the end
    // of the line, further down.
    if (i >= n) return args;

    // The others: backslashes count only before a quote; a quote right after a closing quote is literal.
    std::u16string cur;
    // Blanks separate arguments while this is 0. It moves to 2 and back to 0 within one run of
    // quotes, so the top of the loop sees 0 or 1.
    int quotes = 0; // 1 inside a quoted part; 2 just after its closing quote
    // Length of the run of backslashes just before position i. They are copied to cur at once and
    // taken back if a quote turns out to follow.
    size_t slashes = 0;
    while (i < n) {
        WCHAR c = s[i];
        if ((c == u' ' || c == u'\t') && quotes == 0) {
            args.push_back(std::move(cur));
            cur.clear();
            slashes = 0;
            while (blank(i)) ++i;
            if (i >= n) return args;
            continue;
        }
        if (c == u'\\') {
            cur += c;
            ++slashes;
            ++i;
            continue;
        }
        if (c == u'"') {
            if (slashes % 2 == 0) {
                // 2n backslashes before a quote become n, and the quote is a delimiter. For
                // a\\\\"b c" the four are cut to two and the quote opens a quoted part, which
                // gives a\\b c.
                cur.resize(cur.size() - slashes / 2);
                ++quotes;
            } else {
                // 2n+1 backslashes become n and a literal quote. For a\\\"b the three already
                // copied are cut by 1 + 1, leaving one, then the quote is added: a\"b.
                cur.resize(cur.size() - slashes / 2 - 1);
                cur += u'"';
            }
            ++i;
            slashes = 0;
            // Further quotes that follow directly are counted here. In "a""b" c the quote after a
            // takes the count to 2, the next one to 3: that adds a literal quote and leaves the
            // quoted part, so b follows unquoted, the next quote opens again and the result is a"b
            // c.
            while (i < n && s[i] == u'"') {
                if (++quotes == 3) {
                    cur += u'"';
                    quotes = 0;
                }
                ++i;
            }
            // The closing quote was not followed by another one, so the quoted part is simply
            // over.
            if (quotes == 2) quotes = 0;
            continue;
        }
        cur += c;
        slashes = 0;
        ++i;
    }
    // Reached when the line ends inside an argument. An unterminated quote ends here without an
    // error, and a final "" gives an empty argument.
    args.push_back(std::move(cur));
    return args;
}

// The inverse: an argument quoted so that split_command_line gives it back.
std::u16string quote_argument(std::u16string_view a, bool program) {
    // An empty argument must be quoted, or it would vanish among the blanks. Backslashes alone
    // need no quoting, since the splitter takes them literally when no quote follows.
    bool plain = !a.empty() && a.find_first_of(u" \t\"") == std::u16string_view::npos;
    if (plain) return std::u16string(a);
    if (program) return u"\"" + std::u16string(a) + u"\""; // a program name holds no quote
    std::u16string q = u"\"";
    // Backslashes are held back until the next character shows whether they must be doubled.
    size_t slashes = 0;
    for (WCHAR c : a) {
        if (c == u'\\') {
            ++slashes;
            continue;
        }
        if (c == u'"') {
            // Twice the run plus one: a"b becomes "a\"b", and a\"b becomes "a\\\"b".
            q.append(slashes * 2 + 1, u'\\');
            q += u'"';
        } else {
            q.append(slashes, u'\\');
            q += c;
        }
        slashes = 0;
    }
    q.append(slashes * 2, u'\\');
    q += u'"';
    return q;
}

// ---- process objects ----

bool fd_readable(int fd) {
    // A pidfd polls as readable once its process has ended. The zero timeout makes this a test
    // that does not block, and polling does not reap the process.
    pollfd p{fd, POLLIN, 0};
    int r;
    do r = poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

// The Windows status of a process that a signal ended.
DWORD signal_status(int sig) {
    switch (sig) {
    case SIGSEGV:
    case SIGBUS:
        return 0xC0000005u; // STATUS_ACCESS_VIOLATION
    case SIGILL:
        return 0xC000001Du; // STATUS_ILLEGAL_INSTRUCTION
    case SIGFPE:
        return 0xC0000094u; // STATUS_INTEGER_DIVIDE_BY_ZERO
    case SIGABRT:
        return 3; // abort()
    case SIGINT:
        return 0xC000013Au; // STATUS_CONTROL_C_EXIT
    default:
        return 1;
    }
}

// Guards orphans(), which is filled by ~ProcessObject and emptied by reap_orphans.
std::mutex g_orphan_lock;
std::vector<int>& orphans() {
    static auto* v = new std::vector<int>; // lives past static destructors
    return *v;
}

// Children whose handles were all closed before they ended: reaped when they have.
void reap_orphans() {
    std::lock_guard g(g_orphan_lock);
    auto& v = orphans();
    for (size_t i = 0; i < v.size();) {
        // Must start zeroed: with WNOHANG a child that still runs gives success and a si_pid of 0,
        // which is how the two outcomes are told apart.
        siginfo_t si{};
        int r = waitid((idtype_t)P_PIDFD, (id_t)v[i], &si, WEXITED | WNOHANG);
        // An entry also goes when waitid fails, for instance because the child was already reaped;
        // otherwise it would stay in the list for good.
        if (r < 0 || si.si_pid != 0) {
            close(v[i]);
            // The last entry takes the freed place, so i stays where it is and that entry is
            // examined next.
            v[i] = v.back();
            v.pop_back();
        } else {
            ++i;
        }
    }
}

// The object behind a process handle. CreateProcessW gives the process handle and the thread
// handle one shared object, so both see the same exit code. Waits go through try_acquire and just
// poll; reaping happens in update(), reached from exit_code, terminate and the destructor, and the
// result is kept there for later calls.
struct ProcessObject : KObject {
    ProcessObject(pid_t p, int fd, bool ourChild)
        : KObject(KType::Process), pid(p), own_fd(fd), child(ourChild) {}
    ~ProcessObject() override {
        // exit_known() reaps the child if it has ended. If it still runs, the descriptor passes to
        // the orphan list instead of being closed, because a child that nobody waits for would
        // remain a zombie after its end.
        if (child && !exit_known()) {
            std::lock_guard g(g_orphan_lock);
            orphans().push_back(own_fd);
            return;
        }
        close(own_fd);
    }

    bool waitable() const override { return true; }
    // Polls the waiting handle's own descriptor and takes nothing: an ended process stays
    // signalled, so any number of waits can succeed on it.
    bool try_acquire(int fd, bool*) override { return fd_readable(fd); }

    // True once the process has ended; its exit code is then known (for a child of this process).
    bool exit_known() {
        std::lock_guard g(lock);
        return update();
    }
    // STILL_ACTIVE while it runs; false when it ended but its code cannot be had (not our child).
    bool exit_code(DWORD* code) {
        std::lock_guard g(lock);
        if (!update()) {
            *code = STILL_ACTIVE;
            return true;
        }
        // The caller's variable is left untouched in this case; GetExitCodeProcess turns it into
        // ERROR_NOT_SUPPORTED.
        if (!code_known) return false;
        *code = status;
        return true;
    }
    // 0, or the Windows code of the failure.
    DWORD terminate(UINT code) {
        std::lock_guard g(lock);
        if (update()) return ERROR_ACCESS_DENIED; // it has already ended
        // The first requested code wins: TerminateProcess with 42 and then with 1, before the
        // process is gone, reports 42. The second call still sends its signal.
        if (!kill_requested) {
            kill_requested = true;
            kill_code = code;
        }
        // The process can end between the check above and this call, which then gives ESRCH and
        // the same answer as for one that had already ended.
        if (pidfd_send_signal(own_fd, SIGKILL, nullptr, 0) != 0)
            return errno == ESRCH ? ERROR_ACCESS_DENIED : qor_errno_to_win(errno);
        return 0;
    }

    // Kept for GetProcessId. Waiting and signalling go through the pidfd, so the number is still
    // reported after the child was reaped.
    const pid_t pid;
    const int own_fd; // our own descriptor of the pidfd: the handles' descriptors may be closed any time
    // True for objects from CreateProcessW, false for those from OpenProcess. It decides whether
    // update() may reap and whether an exit code can be had.
    const bool child;

private:
    // Under the lock: reaps the child when it has ended. True when it has.
    bool update() {
        // The end is final and a child can be reaped once, so the stored result answers every
        // later call.
        if (ended) return true;
        if (!child) {
            // Without the right to reap, the pidfd can tell that the process has ended but not
            // with which code.
            ended = fd_readable(own_fd);
            return ended;
        }
        siginfo_t si{};
        int r;
        // WNOHANG keeps this from blocking while the lock is held.
        do r = waitid((idtype_t)P_PIDFD, (id_t)own_fd, &si, WEXITED | WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r < 0) {
            // Reaped by someone else: ended, with its code lost.
            ended = fd_readable(own_fd);
            return ended;
        }
        if (si.si_pid == 0) return false;
        ended = true;
        code_known = true;
        // A normal exit keeps its own code even if a kill was requested: a child that returns 0
        // just before the signal arrives reports 0, not kill_code. A SIGKILL that was not
        // requested through this object falls to signal_status and reports 1.
        if (si.si_code == CLD_EXITED)
            status = (DWORD)si.si_status;
        else if (kill_requested && si.si_status == SIGKILL)
            status = kill_code;
        else
            status = signal_status(si.si_status);
        return true;
    }

    // Guards the mutable fields below; update() expects the caller to hold it.
    std::mutex lock;
    bool ended = false;
    // Stays false for a process that is not our child and for a child reaped elsewhere, even when
    // ended is true.
    bool code_known = false;
    DWORD status = STILL_ACTIVE;
    bool kill_requested = false;
    // The code passed to the first terminate(). It stands in for the exit code, since a process
    // ended by SIGKILL has none of its own.
    UINT kill_code = 0;
};

// ---- program lookup ----

bool is_regular(const std::string& host) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts, while a folder with a
    // program's name does not.
    return stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A file of the folder whose name matches without regard to case.
bool find_in_folder(const std::string& folder, const std::u16string& name, std::string& out) {
    bool ok = false;
    // The exact spelling is tried first. It saves reading the folder, and it wins when several
    // names differ by case alone.
    std::string exact = folder + "/" + qor_to_utf8(name, &ok);
    if (!ok) return false;
    if (is_regular(exact)) {
        out = exact;
        return true;
    }
    DIR* d = opendir(folder.c_str());
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        bool valid = false;
        std::u16string n = qor_from_utf8(e->d_name, &valid);
        if (valid && qor_icmp(n, name) == 0) {
            std::string p = folder + "/" + e->d_name;
            // A folder or other non-file whose name matches does not end the search; a later entry
            // may still fit.
            if (is_regular(p)) {
                out = p;
                found = true;
                break;
            }
        }
    }
    closedir(d);
    return found;
}

// The dot must come after the last separator: C:\a.b\tool has no extension, C:\a\tool.x has one. A
// final dot counts as an extension too, so "tool." gets no ".exe".
bool has_extension(const std::u16string& name) {
    size_t slash = name.find_last_of(u"\\/:");
    size_t dot = name.find_last_of(u'.');
    return dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash);
}

// The host file of the program named by a command line's first argument. A bare name is looked for in
// the program folder and then in the system folder; PATH is never consulted.
DWORD find_program(const std::u16string& name, bool search, std::string& host) {
    if (name.empty()) return ERROR_FILE_NOT_FOUND;
    std::vector<std::u16string> names;
    // The name with ".exe" is tried before the bare one. With search false the name is taken
    // exactly as given, which is how CreateProcessW passes an application name.
    if (search && !has_extension(name)) names.push_back(name + u".exe");
    names.push_back(name);

    bool isPath = name.find_first_of(u"\\/:") != std::u16string::npos;
    if (isPath || !search) {
        DWORD err = ERROR_FILE_NOT_FOUND;
        for (auto& n : names) {
            std::string h;
            DWORD e = 0;
            // A failed conversion does not end the loop, as the other spelling may still resolve.
            // The last such error is remembered for the result.
            if (!machine::win_to_host(n, h, &e)) {
                err = e;
                continue;
            }
            if (is_regular(h)) {
                host = h;
                return 0;
            }
        }
        // Callers see one of two errors: a missing path is reported as such, and other conversion
        // errors become a missing file.
        return err == ERROR_PATH_NOT_FOUND ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    }

    std::vector<std::string> folders;
    const auto& d = machine::get();
    folders.push_back(d.program_folder.empty() ? machine::library_folder() : d.program_folder);
    std::string sys;
    DWORD e = 0;
    // If the system folder has no host path it is left out, and the program folder alone is
    // searched.
    if (machine::win_to_host(d.windows.system_folder, sys, &e)) folders.push_back(sys);
    // Folders are the outer loop, so a bare "tool" in the program folder comes before "tool.exe"
    // in the system folder.
    for (auto& f : folders)
        for (auto& n : names)
            if (find_in_folder(f, n, host)) return 0;
    return ERROR_FILE_NOT_FOUND;
}

// Adds another handle for an object that already has one. Each handle gets a descriptor of its
// own, so closing one leaves the other usable.
HANDLE insert_process(const std::shared_ptr<ProcessObject>& obj, int fd, bool inherit) {
    int dup = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (dup < 0) {
        qor_set_errno(errno);
        return nullptr;
    }
    return handle_insert(obj, dup, inherit);
}

// A descriptor at 3 or above for a standard stream's source, so that setting up 0, 1 and 2 in the child
// never overwrites another source. *temp is set when a copy was made (closed after the start).
int std_source(HANDLE h, int* temp) {
    *temp = -1;
    // -1 means no usable source; the caller then opens the null device for that stream.
    if (!h || h == INVALID_HANDLE_VALUE) return -1;
    int fd = -1;
    if (!handle_get(h, KType::Any, &fd)) return -1;
    // Take output on descriptor 2 and error on descriptor 1: without copies, dup2(2, 1) would
    // overwrite 1 before it is read for stream 2. Copies at 3 or above avoid this.
    if (fd > 2) return fd;
    *temp = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    return *temp;
}

// Descriptors open in this process now (from /proc/self/fd); empty when it cannot be read.
std::vector<int> open_fds() {
    std::vector<int> v;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return v;
    // The listing contains the descriptor used to read it, which is gone after closedir and must
    // not be returned.
    int self = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        int fd = atoi(e->d_name);
        if (fd != self) v.push_back(fd);
    }
    closedir(d);
    std::sort(v.begin(), v.end());
    return v;
}

// Any flag outside this set is refused with ERROR_NOT_SUPPORTED, so a caller that depends on, say,
// a suspended start gets an error instead of a running child.
constexpr DWORD kCreationFlags = DETACHED_PROCESS | CREATE_NEW_CONSOLE | CREATE_NEW_PROCESS_GROUP |
                                 CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | NORMAL_PRIORITY_CLASS;
// STARTF_USESTDHANDLES is the one that has an effect; the window flags are accepted and ignored.
constexpr DWORD kStartFlags =
    STARTF_USESHOWWINDOW | STARTF_USESIZE | STARTF_USEPOSITION | STARTF_USESTDHANDLES;

// Releases the spawn attributes, the file actions and the copied descriptors on every return path.
// The copies must outlive posix_spawn, because the file actions refer to them by number.
struct SpawnSetup {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    bool fa_ok = false, attr_ok = false;
    std::vector<int> temps;
    ~SpawnSetup() {
        if (fa_ok) posix_spawn_file_actions_destroy(&fa);
        if (attr_ok) posix_spawnattr_destroy(&attr);
        for (int t : temps) close(t);
    }
};

} // namespace

} // namespace qor

using namespace qor;

// ---- processes ----

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation) {
    if (!startupInfo || !processInformation || (!applicationName && !commandLine)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if ((creationFlags & ~kCreationFlags) || environment || (startupInfo->dwFlags & ~kStartFlags)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    // Starting a process is the moment at which earlier children without handles are collected.
    reap_orphans();

    // With both names given, applicationName chooses the file to run while the command line alone
    // supplies the arguments, including argv[0].
    std::u16string line = commandLine ? std::u16string(commandLine) : std::u16string(applicationName);
    std::vector<std::u16string> args = split_command_line(line);
    std::string program;
    DWORD err = applicationName ? find_program(applicationName, false, program)
                                : find_program(args[0], true, program);
    if (err) {
        SetLastError(err);
        return FALSE;
    }
    std::vector<std::string> argv8;
    for (auto& a : args) {
        bool ok = false;
        argv8.push_back(qor_to_utf8(a, &ok));
        // A name or argument that has no UTF-8 form refuses the start before anything has been
        // created.
        if (!ok) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return FALSE;
        }
    }
    std::string cwd;
    if (currentDirectory) {
        DWORD e = 0;
        struct stat st {};
        if (!machine::win_to_host(currentDirectory, cwd, &e)) {
            SetLastError(e);
            return FALSE;
        }
        if (stat(cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            SetLastError(ERROR_DIRECTORY);
            return FALSE;
        }
    }

    SpawnSetup s;
    if (posix_spawn_file_actions_init(&s.fa) != 0 || posix_spawnattr_init(&s.attr) != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    s.fa_ok = s.attr_ok = true;

    // A detached child gets a session of its own; every signal starts with its default action.
    const bool detached = (creationFlags & (CREATE_NEW_CONSOLE | DETACHED_PROCESS | CREATE_NO_WINDOW)) != 0;
    // Blocked and ignored signals would otherwise pass from this process to the child.
    short spawnFlags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // The two are exclusive: a session leader already leads its own group, and changing the group
    // of a session leader fails.
    if (detached)
        spawnFlags |= POSIX_SPAWN_SETSID;
    else if (creationFlags & CREATE_NEW_PROCESS_GROUP)
        spawnFlags |= POSIX_SPAWN_SETPGROUP;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // SIGKILL and SIGSTOP are left out because their action cannot be changed.
    for (int sig = 1; sig < 32; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
    posix_spawnattr_setflags(&s.attr, spawnFlags);
    posix_spawnattr_setsigmask(&s.attr, &none);
    posix_spawnattr_setsigdefault(&s.attr, &defaults);
    // Takes effect with POSIX_SPAWN_SETPGROUP alone; 0 makes the child the leader of a new group
    // named by its own pid.
    posix_spawnattr_setpgroup(&s.attr, 0);

    // Standard streams: the given handles, the null device in a new console, else the parent's own.
    const bool useStd = (startupInfo->dwFlags & STARTF_USESTDHANDLES) != 0;
    // Given handles take precedence over the null device, so a detached child can still be
    // connected to pipes. With neither, descriptors 0 to 2 pass through unchanged.
    if (useStd || detached) {
        HANDLE std[3] = {startupInfo->hStdInput, startupInfo->hStdOutput, startupInfo->hStdError};
        for (int i = 0; i < 3; ++i) {
            int temp = -1;
            int src = useStd ? std_source(std[i], &temp) : -1;
            if (temp >= 0) s.temps.push_back(temp);
            // File actions run in the order they were added, so these copies are made before the
            // closes below remove their sources.
            if (src >= 0)
                posix_spawn_file_actions_adddup2(&s.fa, src, i);
            else
                posix_spawn_file_actions_addopen(&s.fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        }
    }

    // Inheritable handles keep their descriptor numbers; every other descriptor is closed.
    std::vector<int> keep;
    if (inheritHandles) {
        std::vector<int> fds(65536);
        int n = handle_inheritable_fds(fds.data(), (int)fds.size());
        // 0 to 2 are left out, as they are the child's standard streams and were dealt with above.
        for (int i = 0; i < n; ++i)
            if (fds[i] > 2) keep.push_back(fds[i]);
        std::sort(keep.begin(), keep.end());
    }
    for (int fd : keep) posix_spawn_file_actions_adddup2(&s.fa, fd, fd); // clears close-on-exec
    // Splits the closing in two. With 5 and 9 kept and 3, 4, 7 and 12 open as well, the loop
    // closes 3, 4 and 7 one by one, and closefrom(10) takes 12 and whatever lies above. With
    // nothing kept, closefrom(3) does it all.
    int top = keep.empty() ? 2 : keep.back();
    for (int fd : open_fds())
        if (fd > 2 && fd < top && !std::binary_search(keep.begin(), keep.end(), fd))
            posix_spawn_file_actions_addclose(&s.fa, fd);
    posix_spawn_file_actions_addclosefrom_np(&s.fa, top + 1);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&s.fa, cwd.c_str());

    // The pointers refer into argv8, which must not change until the spawn is done. The array ends
    // with a null pointer as exec requires.
    std::vector<char*> argv;
    for (auto& a : argv8) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int r = posix_spawn(&pid, program.c_str(), &s.fa, &s.attr, argv.data(), environ);
    if (r != 0) {
        SetLastError(r == ENOEXEC ? ERROR_BAD_EXE_FORMAT
                     : r == E2BIG ? ERROR_FILENAME_EXCED_RANGE
                                  : qor_errno_to_win(r));
        return FALSE;
    }

    // The pid cannot have passed to another process yet: an ended child keeps it until it is
    // reaped, and nothing has waited for this one.
    int pfd = pidfd_open(pid, 0);
    // One descriptor goes to the process handle and this one to the object, which must still be
    // able to reap after that handle is closed.
    int own = pfd >= 0 ? fcntl(pfd, F_DUPFD_CLOEXEC, 3) : -1;
    if (own < 0) {
        // Taken before the cleanup, whose own calls may change errno.
        DWORD e = qor_errno_to_win(errno);
        // A child that cannot be tracked is ended and reaped here, since the caller would get no
        // handle to do so.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        if (pfd >= 0) close(pfd);
        SetLastError(e);
        return FALSE;
    }
    auto obj = std::make_shared<ProcessObject>(pid, own, true);
    HANDLE hp = handle_insert(obj, pfd, processAttributes && processAttributes->bInheritHandle);
    HANDLE ht = hp ? insert_process(obj, pfd, threadAttributes && threadAttributes->bInheritHandle) : nullptr;
    if (!hp || !ht) {
        // The caller should see why the handle failed, not what CloseHandle or the release of the
        // object leaves behind.
        DWORD e = GetLastError();
        obj->terminate(1);
        if (hp) CloseHandle(hp);
        SetLastError(e);
        return FALSE;
    }
    processInformation->hProcess = hp;
    processInformation->hThread = ht; // the main thread ends with the process
    processInformation->dwProcessId = (DWORD)pid;
    processInformation->dwThreadId = (DWORD)pid;
    return TRUE;
}

// Asking for the code is also what reaps an ended child. A running process is a success with
// STILL_ACTIVE, not a failure.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
    if (!exitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (process == GetCurrentProcess()) {
        *exitCode = STILL_ACTIVE;
        return TRUE;
    }
    auto obj = handle_get_as<ProcessObject>(process, KType::Process);
    if (!obj) return FALSE;
    if (!obj->exit_code(exitCode)) {
        SetLastError(ERROR_NOT_SUPPORTED); // ended, but not a child of this process
        return FALSE;
    }
    return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
    // _exit ends this process at once, without atexit handlers or static destructors; ExitProcess
    // goes through exit and runs them.
    if (process == GetCurrentProcess()) _exit((int)exitCode);
    auto obj = handle_get_as<ProcessObject>(process, KType::Process);
    if (!obj) return FALSE;
    DWORD e = obj->terminate(exitCode);
    if (e) {
        SetLastError(e);
        return FALSE;
    }
    return TRUE;
}

// The access mask is ignored. The handle can be waited on and terminated, but once the process has
// ended GetExitCodeProcess fails on it, because its object is not marked as a child.
HANDLE OpenProcess(DWORD, BOOL inheritHandle, DWORD processId) {
    int pfd = pidfd_open((pid_t)processId, 0);
    if (pfd < 0) {
        // ESRCH means there is no such process and EINVAL an impossible number such as 0; both are
        // reported as a bad parameter.
        SetLastError(errno == ESRCH || errno == EINVAL ? ERROR_INVALID_PARAMETER : qor_errno_to_win(errno));
        return nullptr;
    }
    int own = fcntl(pfd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) {
        qor_set_errno(errno);
        close(pfd);
        return nullptr;
    }
    // Another handle may already be waiting for a child of ours: only CreateProcessW's object reaps it.
    return handle_insert(std::make_shared<ProcessObject>((pid_t)processId, own, false), pfd,
                         inheritHandle != 0);
}

DWORD GetProcessId(HANDLE process) {
    if (process == GetCurrentProcess()) return (DWORD)getpid();
    auto obj = handle_get_as<ProcessObject>(process, KType::Process);
    return obj ? (DWORD)obj->pid : 0;
}

DWORD GetCurrentProcessId() {
    return (DWORD)getpid();
}

void ExitProcess(UINT exitCode) {
    exit((int)exitCode);
}

// No start information is carried over from the parent: the structure is cleared, and just its
// size and the normal show state are filled in.
void GetStartupInfoW(LPSTARTUPINFOW startupInfo) {
    if (!startupInfo) return;
    memset(startupInfo, 0, sizeof *startupInfo);
    startupInfo->cb = sizeof *startupInfo;
    startupInfo->wShowWindow = SW_SHOWNORMAL;
}

// Rebuilds a command line from the argument vector, once, on the first call. The string is never
// freed, so the returned pointer stays valid, and all callers share the same buffer.
LPWSTR GetCommandLineW() {
    static std::u16string* line = [] {
        auto* l = new std::u16string;
        std::string raw;
        if (FILE* f = fopen("/proc/self/cmdline", "rb")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) raw.append(buf, n);
            fclose(f);
        }
        size_t start = 0;
        bool first = true;
        while (start < raw.size()) {
            // Each argument ends with a NUL. Two in a row give an empty piece, which
            // quote_argument writes as "", so the arguments prog, a b and an empty one become prog
            // "a b" "".
            size_t end = raw.find('\0', start);
            if (end == std::string::npos) end = raw.size();
            if (!first) *l += u' ';
            *l += quote_argument(qor_from_utf8(std::string_view(raw).substr(start, end - start)), first);
            first = false;
            start = end + 1;
        }
        return l;
    }();
    return line->data();
}

// Returns one allocation that holds the pointer table and then the strings, so the caller frees
// everything with a single call.
LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* numArgs) {
    if (!commandLine || !numArgs) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<std::u16string> args;
    // An empty line stands for the program itself, so its path is the single argument.
    if (*commandLine == 0) {
        WCHAR path[MAX_PATH];
        DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
        args.emplace_back(path, n);
    } else {
        args = split_command_line(commandLine);
    }
    size_t chars = 0;
    for (auto& a : args) chars += a.size() + 1;
    // One more pointer than arguments, for the closing null. For "prog a" with 8-byte pointers the
    // table takes 24 bytes, and the text follows with 7 characters, terminators included.
    size_t head = (args.size() + 1) * sizeof(LPWSTR);
    auto* block = static_cast<char*>(malloc(head + chars * sizeof(WCHAR)));
    if (!block) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto** argv = reinterpret_cast<LPWSTR*>(block);
    auto* text = reinterpret_cast<WCHAR*>(block + head);
    for (size_t i = 0; i < args.size(); ++i) {
        argv[i] = text;
        // The copied length includes the terminator, which c_str() guarantees.
        memcpy(text, args[i].c_str(), (args[i].size() + 1) * sizeof(WCHAR));
        text += args[i].size() + 1;
    }
    argv[args.size()] = nullptr;
    *numArgs = (int)args.size();
    return argv;
}

// ---- pipes ----

BOOL CreatePipe(PHANDLE readPipe, PHANDLE writePipe, LPSECURITY_ATTRIBUTES sa, DWORD size) {
    if (!readPipe || !writePipe) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int fds[2];
    // Both ends start close-on-exec. Inheritance is a property of the handle, and CreateProcessW
    // clears the flag in the child for the descriptors it passes on.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        qor_set_errno(errno);
        return FALSE;
    }
    // The size is a hint: small requests keep the default capacity, larger ones are capped at 1
    // MiB, and a refusal by the system is ignored.
    if (size > 65536) fcntl(fds[1], F_SETPIPE_SZ, (int)std::min<DWORD>(size, 1u << 20));
    // Pipe ends are file objects: ReadFile and WriteFile do the pipe rules (ERROR_BROKEN_PIPE,
    // ERROR_NO_DATA).
    bool inherit = sa && sa->bInheritHandle;
    KRef ends[2];
    for (int i = 0; i < 2; ++i) {
        struct stat st {};
        if (fstat(fds[i], &st) == 0) ends[i] = adopt_file_object(fds[i], st);
    }
    if (!ends[0] || !ends[1]) {
        close(fds[0]);
        close(fds[1]);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    // Once inserted, the read end is released by CloseHandle and no longer by close, as the
    // failure path of the write end shows. The caller's variables are set after both succeed.
    HANDLE r = handle_insert(ends[0], fds[0], inherit);
    if (!r) {
        close(fds[0]);
        close(fds[1]);
        return FALSE;
    }
    HANDLE w = handle_insert(ends[1], fds[1], inherit);
    if (!w) {
        CloseHandle(r);
        close(fds[1]);
        return FALSE;
    }
    *readPipe = r;
    *writePipe = w;
    return TRUE;
}

// Reports how much can be read without taking it. Asking for the data itself is refused before the
// handle is even looked at.
BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD size, LPDWORD read, LPDWORD totalAvailable,
                   LPDWORD bytesLeftThisMessage) {
    if (buffer && size) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    int fd = -1;
    if (!handle_get(pipe, KType::Any, &fd)) return FALSE;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    int avail = 0;
    if (ioctl(fd, FIONREAD, &avail) != 0) {
        qor_set_errno(errno);
        return FALSE;
    }
    // A closed writer matters once nothing is left to read: with 5 unread bytes the call still
    // succeeds and reports 5.
    if (avail == 0) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & POLLHUP)) {
            SetLastError(ERROR_BROKEN_PIPE);
            return FALSE;
        }
    }
    // Nothing was copied, and a byte pipe has no messages, so both counts are 0.
    if (read) *read = 0;
    if (totalAvailable) *totalAvailable = (DWORD)avail;
    if (bytesLeftThisMessage) *bytesLeftThisMessage = 0;
    return TRUE;
}
