// Fatal-signal handling: everything the handler needs is prepared before the crash.
#include "qorwin/crash.h"
#include "kobject.h"
#include "machine.h"
#include "qorwin/error.h"
#include "qorwin/wstr.h"
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

// Writes crash reports from a fatal-signal handler that works from a plan laid out beforehand.
// QorSetCrashPlan turns paths, text and a handle into plain buffers in the spare one of two slots,
// publishes that slot through an atomic pointer and, on first use, installs the handler. When a
// signal in this list arrives, the handler loads the pointer, writes the trace line and then up to
// two report files, resets the signal to its default action and raises it again. Installing and
// removing both walk this list.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};
constexpr size_t kPath = 4096;

// Fixed arrays instead of strings, so the handler needs no heap for its inputs. An empty files
// entry means that report is not wanted, and traceFd is -1 without a trace file.
struct Plan {
    char files[2][kPath];
    bool maps[2];
    char line[1024]; // UTF-16LE bytes
    size_t lineBytes;
    int traceFd;
};

Plan g_plans[2]; // written while the other is live
std::atomic<Plan*> g_live{nullptr};
// Serialises the setters. The handler reads g_live without it, because the interrupted thread may
// be the one holding the lock.
std::mutex g_setLock;
bool g_installed = false;
// A stack overflow arrives as SIGSEGV with no room left on the normal stack, so the handler gets
// this one.
char g_altStack[64 * 1024];

// A write may take only part of the text, so the rest is sent again; an error or a zero result
// ends the attempt quietly.
void put(int fd, const char* s) {
    size_t n = strlen(s);
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w <= 0) return;
        s += w;
        n -= (size_t)w;
    }
}

// Digits are stored backwards from the end of the buffer: 255 in base 16 gives "ff". The do-while
// makes zero print as "0".
void put_number(int fd, unsigned long long v, int base) {
    char buf[32];
    int i = 31;
    buf[i] = 0;
    do {
        buf[--i] = "0123456789abcdef"[v % (unsigned)base];
        v /= (unsigned)base;
    } while (v && i > 0);
    put(fd, buf + i);
}

void copy_maps(int fd) {
    int m = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (m < 0) return;
    char buf[4096];
    ssize_t n;
    while ((n = read(m, buf, sizeof buf)) > 0)
        if (write(fd, buf, (size_t)n) != n) break;
    close(m);
}

void on_signal(int sig, siginfo_t* info, void*) {
    Plan* p = g_live.load();
    if (p) {
        if (p->traceFd >= 0 && p->lineBytes)
            if (write(p->traceFd, p->line, p->lineBytes) < 0) { /* nothing more to do */
            }
        void* frames[64];
        int n = backtrace(frames, 64);
        for (int k = 0; k < 2; ++k) {
            if (!p->files[k][0]) continue;
            int fd = open(p->files[k], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) continue;
            put(fd, "Signal ");
            put_number(fd, (unsigned)sig, 10);
            put(fd, " (");
            put(fd, sigabbrev_np(sig) ? sigabbrev_np(sig) : "?");
            put(fd, ") at address 0x");
            put_number(fd, (unsigned long long)(uintptr_t)(info ? info->si_addr : nullptr), 16);
            put(fd, ", process ");
            put_number(fd, (unsigned)getpid(), 10);
            put(fd, ", thread ");
            put_number(fd, (unsigned)gettid(), 10);
            put(fd, "\nBacktrace:\n");
            backtrace_symbols_fd(frames, n, fd);
            if (p->maps[k]) {
                put(fd, "\nMemory map:\n");
                copy_maps(fd);
            }
            close(fd);
        }
    }
    // The default action follows: the signal is raised again with its handler reset.
    signal(sig, SIG_DFL);
    // The signal is blocked while its handler runs, so this one is delivered on return and the
    // process ends with the original signal.
    raise(sig);
}

bool host_path(const WCHAR* win, char* out) {
    out[0] = 0;
    if (!win) return true;
    std::string host;
    DWORD err = 0;
    if (!qor::machine::win_to_host(win, host, &err) || host.size() >= kPath) return false;
    memcpy(out, host.c_str(), host.size() + 1);
    return true;
}

} // namespace

BOOL QorSetCrashPlan(const QOR_CRASH_PLAN* plan) {
    std::lock_guard g(g_setLock);
    if (!plan) {
        g_live.store(nullptr);
        if (g_installed)
            for (int s : kSignals) signal(s, SIG_DFL);
        g_installed = false;
        return TRUE;
    }
    // Only the slot that is not live is filled, so a failure on a bad path below leaves the
    // earlier plan in force.
    Plan* next = (g_live.load() == &g_plans[0]) ? &g_plans[1] : &g_plans[0];
    memset(next, 0, sizeof *next);
    for (int k = 0; k < 2; ++k) {
        if (!host_path(plan->dumpFiles[k], next->files[k])) {
            SetLastError(ERROR_BAD_PATHNAME);
            return FALSE;
        }
        next->maps[k] = plan->withMemoryMap[k] != 0;
    }
    if (plan->traceLine) {
        size_t n = wcslen(plan->traceLine) * sizeof(WCHAR);
        if (n > sizeof next->line) n = sizeof next->line & ~(size_t)1;
        memcpy(next->line, plan->traceLine, n);
        next->lineBytes = n;
    }
    next->traceFd = -1;
    if (plan->traceFile != INVALID_HANDLE_VALUE && plan->traceFile) {
        int fd = -1;
        if (qor::handle_get(plan->traceFile, qor::KType::File, &fd)) next->traceFd = fd;
    }
    // Published only once complete: a crash at this moment finds either the old plan or the whole
    // new one.
    g_live.store(next);
    if (!g_installed) {
        void* frames[2];
        backtrace(frames, 2); // loads the unwinder now, not inside the handler
        stack_t ss{};
        ss.ss_sp = g_altStack;
        ss.ss_size = sizeof g_altStack;
        sigaltstack(&ss, nullptr);
        struct sigaction sa {};
        sa.sa_sigaction = on_signal;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
        sigemptyset(&sa.sa_mask);
        for (int s : kSignals) sigaction(s, &sa, nullptr);
        g_installed = true;
    }
    return TRUE;
}

void OutputDebugStringW(const WCHAR* text) {
    if (!text) return;
    std::string u = qor_to_utf8(text);
    fwrite(u.data(), 1, u.size(), stderr);
}
