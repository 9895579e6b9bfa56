// The service control manager (qorwin/service.h) over services.ini in the state folder:
//
//   [Qormount]
//   DisplayName=Qormount
//   Type=1
//   Start=1
//   ErrorControl=1
//   Path=C:\Program Files\Tolvan\Qormount.sys
//   Pid=1234              ; the running program, with its start time (so a reused pid is not taken)
//   Started=987654
//   Ready=1
//   Deleted=1             ; deleted while it ran: the entry goes when it stops
#include "machine.h"
#include "qorwin/error.h"
#include "qorwin/service.h"
#include "qorwin/wstr.h"
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Keeps services as sections of one ini file and starts, watches and stops their programs as
// detached processes. Each call checks its handle, then reads or changes the section inside
// machine::update_state_ini, where settle first clears what an ended program left behind. Starting
// launches the program through a double fork and waits on a pipe for one byte, which the program
// sends with qor_service_report_ready. No running state is held in memory: it is worked out from
// the stored pid and start time against /proc. The only shared memory is the set of open handles,
// under g_mu.
extern char** environ;

struct SC_HANDLE__ {
    bool manager = false;
    std::u16string name;
    DWORD access = 0;
};

namespace qor::scm {
namespace {

constexpr const char* kFile = "services.ini";
// In order: the wait for the ready byte after a start, the wait after SIGTERM before SIGKILL, and
// the wait for a program that closed its ready pipe to vanish.
constexpr int kReadyWaitMs = 30000, kStopWaitMs = 20000, kEndWaitMs = 5000;

// Guards g_handles only; the service entries rely on the file lock of update_state_ini.
std::mutex g_mu;
std::set<SC_HANDLE> g_handles;

BOOL fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// The handle belongs to the caller until CloseServiceHandle takes it out of the set and deletes
// it.
SC_HANDLE make(bool manager, std::u16string name, DWORD access) {
    auto* h = new SC_HANDLE__{manager, std::move(name), access};
    std::lock_guard g(g_mu);
    g_handles.insert(h);
    return h;
}

// The handle when it is open and of the wanted kind; else null with ERROR_INVALID_HANDLE.
SC_HANDLE__* check(SC_HANDLE h, bool manager) {
    std::lock_guard g(g_mu);
    // Membership is tested before h->manager is read, so a closed or made-up pointer is refused
    // without being dereferenced.
    if (!h || !g_handles.count(h) || h->manager != manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return h;
}

// The name becomes an ini section header, so brackets, ';', '=' and control characters such as a
// newline are refused: they could end the header early or read as other syntax. The length is 1 to
// 256 UTF-16 units.
bool valid_name(std::u16string_view n) {
    if (n.empty() || n.size() > 256) return false;
    for (char16_t c : n)
        if (c < 0x20 || c == u'\\' || c == u'/' || c == u']' || c == u'[' || c == u'=' || c == u';') return false;
    return true;
}

// Start time of a process (clock ticks since boot), 0 when it is not there or is a zombie.
uint64_t start_time(pid_t pid) {
    if (pid <= 0) return 0;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or ')', so fields are
    // counted from the last ')'. Two characters on is field 3, the state.
    size_t close = s.rfind(')');
    if (close == s.npos) return 0;
    std::istringstream in(s.substr(close + 2));
    std::string state;
    in >> state;
    if (state == "Z" || state == "X") return 0;
    std::string skip;
    for (int i = 0; i < 18; ++i) in >> skip; // fields 4..21
    // Field 22, the start time. It stays 0 if the text ran out before it.
    uint64_t t = 0;
    in >> t;
    return t;
}

// A snapshot of one section. A missing section leaves the defaults, which read as a stopped
// service that does not exist.
struct Entry {
    bool exists = false;
    DWORD type = 0;
    std::u16string path;
    pid_t pid = 0;
    uint64_t started = 0;
    bool ready = false, deleted = false;
    // The nonzero test matters: start_time gives 0 for a process that is gone, which would
    // otherwise equal a missing Started key and look alive.
    bool running() const { return pid > 0 && start_time(pid) == started && started != 0; }
};

// A missing key and a value without leading digits both give 0, so absent flags read as false and
// an absent Pid as no program.
uint64_t num(const ini::Document& doc, std::u16string_view sec, std::u16string_view key) {
    std::u16string v;
    if (!doc.find(sec, key, v)) return 0;
    return strtoull(qor_to_utf8(ini::trim(v)).c_str(), nullptr, 10);
}

Entry entry_of(const ini::Document& doc, std::u16string_view name) {
    Entry e;
    if (!doc.has_section(name)) return e;
    e.exists = true;
    e.type = (DWORD)num(doc, name, u"Type");
    std::u16string v;
    if (doc.find(name, u"Path", v)) e.path = std::u16string(ini::trim(v));
    e.pid = (pid_t)num(doc, name, u"Pid");
    e.started = num(doc, name, u"Started");
    e.ready = num(doc, name, u"Ready") != 0;
    e.deleted = num(doc, name, u"Deleted") != 0;
    return e;
}

std::u16string u16(uint64_t v) {
    return qor_from_utf8(std::to_string(v));
}

// Clears a stopped program from the entry (and the entry itself when it was deleted meanwhile).
// True when the document changed.
bool settle(ini::Document& doc, std::u16string_view name) {
    Entry e = entry_of(doc, name);
    // Pid 0 means there is nothing to clear. With Pid=1234 and Started=987654, the entry is left
    // alone only while process 1234 still has start time 987654; a reused pid has another one and
    // is settled.
    if (!e.exists || e.pid == 0 || e.running()) return false;
    if (e.deleted) {
        doc.remove_section(name);
    } else {
        doc.remove_key(name, u"Pid");
        doc.remove_key(name, u"Started");
        doc.remove_key(name, u"Ready");
    }
    return true;
}

// The entry as it is now, with a stopped program settled.
bool current(std::u16string_view name, Entry& out, DWORD* err) {
    // Even a plain query goes through the update, since finding an ended program means writing the
    // file. The entry is read after settle, so out shows the cleaned state, or exists false if the
    // section went.
    return machine::update_state_ini(
        kFile,
        [&](ini::Document& doc, bool, DWORD*) {
            bool changed = settle(doc, name);
            out = entry_of(doc, name);
            return changed ? ini::Update::Write : ini::Update::Keep;
        },
        err);
}

void fill_status(const Entry& e, LPSERVICE_STATUS st) {
    if (!st) return;
    memset(st, 0, sizeof *st);
    st->dwServiceType = e.type;
    // A live program with Ready=0 is START_PENDING and with Ready=1 RUNNING; without a live
    // program the state is STOPPED whatever Ready says. Stop is announced as accepted only in
    // RUNNING.
    st->dwCurrentState = e.running() ? (e.ready ? SERVICE_RUNNING : SERVICE_START_PENDING) : SERVICE_STOPPED;
    st->dwControlsAccepted = st->dwCurrentState == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
}

// The host program of a binary path: a Windows path of this machine, quotes removed.
bool program_of(std::u16string path, std::string& host, DWORD* err) {
    // Only a pair of quotes around the whole text is removed. What is left is taken as one path,
    // never split into program and arguments.
    if (path.size() >= 2 && path.front() == u'"' && path.back() == u'"') path = path.substr(1, path.size() - 2);
    if (!machine::win_to_host(path, host, err)) return false;
    struct stat st {};
    if (stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *err = ERROR_FILE_NOT_FOUND;
        return false;
    }
    if (access(host.c_str(), X_OK) != 0) {
        *err = 193; // ERROR_BAD_EXE_FORMAT
        return false;
    }
    return true;
}

// *closed: the writer's end closed before all came (rather than the time running out).
bool read_full(int fd, void* buf, size_t n, int timeout_ms, bool* closed = nullptr) {
    size_t got = 0;
    if (closed) *closed = false;
    // One deadline covers the whole read, so bytes that trickle in or repeated signals do not
    // extend it.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got < n) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t k = read(fd, (char*)buf + got, n - got);
        if (k < 0 && errno == EINTR) continue;
        // A read of 0 bytes means every copy of the write end is closed. A timeout leaves *closed
        // false, which is how StartServiceW tells an ended program from a silent one.
        if (k == 0 && closed) *closed = true;
        if (k <= 0) return false;
        got += (size_t)k;
    }
    return true;
}

// Runs the program detached (a new session, not our child), with the ready pipe as its descriptor 3
// named by QOR_SERVICE_READY_FD. Its pid, 0 with *err set.
pid_t launch(const std::string& program, int ready_w, DWORD* err) {
    // All strings and arrays are built before the fork, because allocating is not safe in the
    // child of a threaded process. An inherited ready variable is dropped so that the program sees
    // just the one added below.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "QOR_SERVICE_READY_FD=", 21) != 0) env.emplace_back(*e);
    env.emplace_back("QOR_SERVICE_READY_FD=3");
    std::vector<char*> envp;
    // These pointers lead into the strings of env, so env must not change after this.
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string prog = program;
    char* argv[] = {prog.data(), nullptr};
    int pidp[2];
    if (pipe2(pidp, O_CLOEXEC) != 0) {
        *err = qor_errno_to_win(errno);
        return 0;
    }
    // The middle process forks the program and exits at once. The program is then adopted by
    // another process, so we never have to reap it; its pid comes back through pidp.
    pid_t mid = fork();
    if (mid < 0) {
        *err = qor_errno_to_win(errno);
        close(pidp[0]);
        close(pidp[1]);
        return 0;
    }
    if (mid == 0) {
        // Only async-signal-safe calls from here on.
        setsid();
        pid_t child = fork();
        if (child == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            dup2(ready_w, 3); // dup2 clears close-on-exec
            // Closes everything from 4 up, so the program starts with just 0 to 3 and inherits no
            // other descriptor of ours.
            syscall(SYS_close_range, 4u, ~0u, 0u);
            if (chdir("/") != 0) _exit(127);
            // The signal mask survives exec. If the calling thread had SIGTERM blocked, the
            // program would start with it blocked and a stop could only end in SIGKILL.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execve(argv[0], argv, envp.data());
            // Reached when exec fails. Ending closes the ready pipe, so the starter learns of it
            // without waiting out its full time.
            _exit(127);
        }
        // A failed fork sends -1, which the caller refuses with its child <= 0 test.
        int32_t v = child;
        if (write(pidp[1], &v, sizeof v) != (ssize_t)sizeof v) _exit(1);
        _exit(0);
    }
    // Our own write end must go first, or the read below could not see end of file if the middle
    // process died without writing.
    close(pidp[1]);
    int32_t child = 0;
    bool ok = read_full(pidp[0], &child, sizeof child, 10000);
    close(pidp[0]);
    int status;
    while (waitpid(mid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ok || child <= 0) {
        *err = ERROR_GEN_FAILURE;
        return 0;
    }
    return child;
}

// Polls, since the program is not our child and waitpid cannot be used. A zombie or a reused pid
// counts as gone, and ms = 0 checks once. started must not be 0: a vanished process also reads as
// 0 and would never look gone.
bool wait_gone(pid_t pid, uint64_t started, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (start_time(pid) != started) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace
} // namespace qor::scm

using namespace qor;
using namespace qor::scm;

SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR database, DWORD access) {
    // Only the local machine and its active database are served; null and empty text both mean
    // these.
    if ((machineName && *machineName) || (database && *database && !qor_iequal(database, u"ServicesActive"))) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (machine::state_file("").empty()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return make(true, u"", access);
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access) {
    if (!check(manager, true)) return nullptr;
    if (!name || !valid_name(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    Entry e;
    DWORD err = 0;
    if (!current(name, e, &err)) {
        SetLastError(err);
        return nullptr;
    }
    if (!e.exists) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    // The handle keeps the name, not the entry. Later calls read the file again and can find the
    // service gone.
    return make(false, name, access);
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR display, DWORD access, DWORD type, DWORD start,
                         DWORD errorControl, LPCWSTR binaryPath, LPCWSTR group, LPDWORD tag, LPCWSTR dependencies,
                         LPCWSTR account, LPCWSTR password) {
    if (!check(manager, true)) return nullptr;
    if (!name || !valid_name(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    if (!binaryPath || !*binaryPath || start > SERVICE_DISABLED) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if ((group && *group) || tag || (dependencies && *dependencies) || (account && *account) ||
        (password && *password)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    const std::u16string disp = display && *display ? display : name;
    // Control characters are refused here and in the path because each value takes one line of the
    // ini file; a newline would split it.
    for (char16_t c : disp)
        if (c < 0x20) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
    for (const char16_t* p = binaryPath; *p; ++p)
        if (*p < 0x20) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
    DWORD err = ERROR_SUCCESS, result = ERROR_SUCCESS;
    bool ok = machine::update_state_ini(
        kFile,
        [&](ini::Document& doc, bool, DWORD*) {
            // Settling first frees the name of a deleted service whose program has ended: its
            // section goes, e.exists is false and the new one is written in the same update. While
            // the program still runs, the result is ERROR_SERVICE_MARKED_FOR_DELETE.
            bool changed = settle(doc, name);
            Entry e = entry_of(doc, name);
            if (e.exists) {
                result = e.deleted ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS;
                return changed ? ini::Update::Write : ini::Update::Keep;
            }
            doc.set(name, u"DisplayName", disp);
            doc.set(name, u"Type", u16(type));
            doc.set(name, u"Start", u16(start));
            doc.set(name, u"ErrorControl", u16(errorControl));
            doc.set(name, u"Path", binaryPath);
            return ini::Update::Write;
        },
        &err);
    if (!ok || result != ERROR_SUCCESS) {
        // err tells why the file update failed, result why the request was refused; result counts
        // only when the update went through.
        SetLastError(ok ? result : err);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return make(false, name, access);
}

BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv) {
    (void)argv;
    SC_HANDLE__* h = check(service, false);
    if (!h) return FALSE;
    if (argc) return fail(ERROR_NOT_SUPPORTED);
    int ready[2] = {-1, -1};
    if (pipe2(ready, O_CLOEXEC) != 0) return fail(qor_errno_to_win(errno));
    DWORD err = ERROR_SUCCESS, result = ERROR_SUCCESS;
    pid_t pid = 0;
    uint64_t started = 0;
    // The program is started under the file's lock, so two starts cannot both run it.
    bool ok = machine::update_state_ini(
        kFile,
        [&](ini::Document& doc, bool, DWORD*) {
            bool changed = settle(doc, h->name);
            Entry e = entry_of(doc, h->name);
            std::string program;
            if (!e.exists)
                result = ERROR_SERVICE_DOES_NOT_EXIST;
            else if (e.deleted)
                result = ERROR_SERVICE_MARKED_FOR_DELETE;
            else if (e.running())
                result = ERROR_SERVICE_ALREADY_RUNNING;
            else if (!program_of(e.path, program, &result))
                ;
            else if ((pid = launch(program, ready[1], &result)) != 0) {
                // This is 0 if the program has already ended; the entry then never counts as
                // running and the next settle clears it.
                started = start_time(pid);
                doc.set(h->name, u"Pid", u16((uint64_t)pid));
                doc.set(h->name, u"Started", u16(started));
                // The lock is released before the wait for readiness, so other callers see
                // START_PENDING in the meantime.
                doc.set(h->name, u"Ready", u"0");
                return ini::Update::Write;
            }
            return changed ? ini::Update::Write : ini::Update::Keep;
        },
        &err);
    // Our copy of the write end has to be closed before reading, or the pipe would stay open after
    // the program ended and the wait would run its full time.
    close(ready[1]);
    if (!ok || result != ERROR_SUCCESS || pid == 0) {
        close(ready[0]);
        return fail(!ok ? err : result != ERROR_SUCCESS ? result : ERROR_GEN_FAILURE);
    }
    char c = 0;
    bool closed = false;
    const bool up = read_full(ready[0], &c, 1, kReadyWaitMs, &closed) && c == 'R';
    close(ready[0]);
    if (!up) {
        // Ended before it was ready, or never reported: it does not run. An ending program closes the
        // pipe before it is seen gone, so a closed pipe gives it a while to finish ending.
        const bool gone = started == 0 || wait_gone(pid, started, closed ? kEndWaitMs : 0);
        if (!gone) {
            kill(pid, SIGKILL);
            wait_gone(pid, started, 2000);
        }
        Entry e;
        // Called for its side effect: it settles the entry of the program that has just ended.
        current(h->name, e, &err);
        return fail(gone ? ERROR_PROCESS_ABORTED : ERROR_SERVICE_REQUEST_TIMEOUT);
    }
    machine::update_state_ini(
        kFile,
        [&](ini::Document& doc, bool, DWORD*) {
            Entry e = entry_of(doc, h->name);
            // The wait ran without the lock, so the service may have been stopped, deleted or
            // started again by now. Only the entry that still names this pid is marked ready.
            if (!e.exists || e.pid != pid) return ini::Update::Keep;
            doc.set(h->name, u"Ready", u"1");
            return ini::Update::Write;
        },
        &err);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
    SC_HANDLE__* h = check(service, false);
    if (!h) return FALSE;
    if (!status) return fail(ERROR_INVALID_PARAMETER);
    Entry e;
    DWORD err = 0;
    if (!current(h->name, e, &err)) return fail(err);
    if (!e.exists) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
    fill_status(e, status);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
    SC_HANDLE__* h = check(service, false);
    if (!h) return FALSE;
    if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_INTERROGATE)
        return fail(ERROR_INVALID_SERVICE_CONTROL);
    Entry e;
    DWORD err = 0;
    if (!current(h->name, e, &err)) return fail(err);
    if (!e.exists) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
    if (!e.running()) {
        // The status is filled in although the call fails, so the caller can read the stopped
        // state.
        fill_status(e, status);
        return fail(ERROR_SERVICE_NOT_ACTIVE);
    }
    if (control == SERVICE_CONTROL_STOP) {
        // The program ends (it may take its time to let go of what it holds), then the entry settles.
        kill(e.pid, SIGTERM);
        if (!wait_gone(e.pid, e.started, kStopWaitMs)) {
            kill(e.pid, SIGKILL);
            wait_gone(e.pid, e.started, 2000);
        }
        // Reading again settles the entry: the pid goes, or the whole section if the service was
        // deleted while it ran. In that case the status is STOPPED with type 0.
        if (!current(h->name, e, &err)) return fail(err);
        if (!e.exists) e = Entry{};
    }
    fill_status(e, status);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// A running service only gets the Deleted mark, since its section still holds the pid needed to
// stop it; a later settle removes it. A stopped one is removed at once.
BOOL DeleteService(SC_HANDLE service) {
    SC_HANDLE__* h = check(service, false);
    if (!h) return FALSE;
    DWORD err = ERROR_SUCCESS, result = ERROR_SUCCESS;
    bool ok = machine::update_state_ini(
        kFile,
        [&](ini::Document& doc, bool, DWORD*) {
            settle(doc, h->name);
            Entry e = entry_of(doc, h->name);
            if (!e.exists)
                result = ERROR_SERVICE_DOES_NOT_EXIST;
            else if (e.deleted)
                result = ERROR_SERVICE_MARKED_FOR_DELETE;
            else if (e.running())
                doc.set(h->name, u"Deleted", u"1");
            else
                doc.remove_section(h->name);
            // Written even when the request is refused, because settle may have changed the
            // document.
            return ini::Update::Write;
        },
        &err);
    if (!ok) return fail(err);
    if (result != ERROR_SUCCESS) return fail(result);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    {
        std::lock_guard g(g_mu);
        // The erase under the lock decides who owns the handle, so a second close of the same
        // handle fails instead of deleting it twice. Closing does not touch the service itself.
        if (!handle || !g_handles.erase(handle)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    delete handle;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Called in the started program, not in the manager. Later calls do nothing, and neither does a
// program started without the variable.
void qor_service_report_ready() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char* v = getenv("QOR_SERVICE_READY_FD");
        if (!v) return;
        int fd = atoi(v);
        // Removed so that programs started from this one do not inherit the name of a descriptor
        // that is no longer theirs.
        unsetenv("QOR_SERVICE_READY_FD");
        // atoi gives 0 for text that is no number, and 0 to 2 are the standard streams, which must
        // not be written to or closed here.
        if (fd < 3) return;
        char c = 'R';
        if (write(fd, &c, 1) != 1) {
        }
        // The byte stays in the pipe after the close, so the starter still reads 'R' before it
        // would see the end.
        close(fd);
    });
}
