// Fault injection for the end-to-end tests, loaded with LD_PRELOAD into a program under test. It acts only
// on files below the folder QOR_FAULT_DIR names:
//   QOR_FAULT_KILL_SYNC=k    the process kills itself (SIGKILL) at its k-th fdatasync or fsync (1-based)
//   QOR_FAULT_KILL_RENAME=k  ... at its k-th rename of a file
//   QOR_FAULT_SPACE=n        the disk is full once n bytes were written: the write that passes n writes
//                            what fits, later ones fail with ENOSPC
//   QOR_FAULT_SYNC_PAUSE=ms  each fdatasync or fsync waits that long first (a slow disk)
//   QOR_FAULT_LOG=file       appends one line per event: "sync", "rename", "write BYTES"
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static const char* g_dir;
static size_t g_dir_len;
static long g_kill_sync = -1, g_kill_rename = -1, g_syncs, g_renames;
static long long g_space = -1, g_written;
static long g_pause_ms;
static int g_log = -1;

__attribute__((constructor)) static void fault_init(void) {
    g_dir = getenv("QOR_FAULT_DIR");
    g_dir_len = g_dir ? strlen(g_dir) : 0;
    const char* v;
    if ((v = getenv("QOR_FAULT_KILL_SYNC"))) g_kill_sync = atol(v);
    if ((v = getenv("QOR_FAULT_KILL_RENAME"))) g_kill_rename = atol(v);
    if ((v = getenv("QOR_FAULT_SPACE"))) g_space = atoll(v);
    if ((v = getenv("QOR_FAULT_SYNC_PAUSE"))) g_pause_ms = atol(v);
    if ((v = getenv("QOR_FAULT_LOG"))) g_log = open(v, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

static int under(const char* path) {
    return g_dir_len && path && strncmp(path, g_dir, g_dir_len) == 0 && path[g_dir_len] == '/';
}

static int fd_under(int fd) {
    if (!g_dir_len) return 0;
    char link[48], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return 0;
    path[n] = 0;
    return under(path);
}

static void note(const char* line) {
    if (g_log < 0) return;
    ssize_t (*real)(int, const void*, size_t) =
        (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    real(g_log, line, strlen(line));
}

// The bytes of a write of n that still fit; -1 with ENOSPC when none do.
static ssize_t room(int fd, size_t n) {
    if (!fd_under(fd)) return (ssize_t)n;
    long long before = __atomic_fetch_add(&g_written, (long long)n, __ATOMIC_SEQ_CST);
    if (g_log >= 0) {
        char line[64];
        snprintf(line, sizeof line, "write %zu\n", n);
        note(line);
    }
    if (g_space < 0 || before + (long long)n <= g_space) return (ssize_t)n;
    if (before >= g_space) {
        errno = ENOSPC;
        return -1;
    }
    return (ssize_t)(g_space - before);
}

ssize_t write(int fd, const void* buf, size_t n) {
    static ssize_t (*real)(int, const void*, size_t);
    if (!real) real = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    ssize_t fit = room(fd, n);
    if (fit < 0) return -1;
    return real(fd, buf, (size_t)fit);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
    static ssize_t (*real)(int, const void*, size_t, off_t);
    if (!real) real = (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
    ssize_t fit = room(fd, n);
    if (fit < 0) return -1;
    return real(fd, buf, (size_t)fit, at);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) {
    static ssize_t (*real)(int, const void*, size_t, off_t);
    if (!real) real = (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite64");
    ssize_t fit = room(fd, n);
    if (fit < 0) return -1;
    return real(fd, buf, (size_t)fit, at);
}

static void synced(int fd) {
    if (!fd_under(fd)) return;
    note("sync\n");
    if (g_pause_ms > 0) usleep((useconds_t)g_pause_ms * 1000);
    if (__atomic_add_fetch(&g_syncs, 1, __ATOMIC_SEQ_CST) == g_kill_sync) kill(getpid(), SIGKILL);
}

int fdatasync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    synced(fd);
    return real(fd);
}

int fsync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    synced(fd);
    return real(fd);
}

static void renamed(const char* from) {
    if (!under(from)) return;
    note("rename\n");
    if (__atomic_add_fetch(&g_renames, 1, __ATOMIC_SEQ_CST) == g_kill_rename) kill(getpid(), SIGKILL);
}

int rename(const char* from, const char* to) {
    static int (*real)(const char*, const char*);
    if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    renamed(from);
    return real(from, to);
}

int renameat(int fromdir, const char* from, int todir, const char* to) {
    static int (*real)(int, const char*, int, const char*);
    if (!real) real = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
    renamed(from);
    return real(fromdir, from, todir, to);
}

int renameat2(int fromdir, const char* from, int todir, const char* to, unsigned flags) {
    static int (*real)(int, const char*, int, const char*, unsigned);
    if (!real) real = (int (*)(int, const char*, int, const char*, unsigned))dlsym(RTLD_NEXT, "renameat2");
    renamed(from);
    return real(fromdir, from, todir, to, flags);
}
