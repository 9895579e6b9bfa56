// Events, mutexes, semaphores, threads, critical sections and waits.
//
// Every waitable object has an eventfd (or, for a named mutex, a lock file) behind its handles, so a
// wait is a poll() over the handles' descriptors followed by a claim of the object (KObject::try_acquire).
// Objects that must signal without a handle (a thread that ends, a mutex released by its owner) keep a
// private duplicate of the descriptor: all duplicates share one eventfd counter.
#include "qorwin/sync.h"
#include "kobject.h"
#include "machine.h"
#include "qorwin/error.h"
#include "qorwin/handle.h"
#include "sync_internal.h"
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qor {
namespace {

DWORD self_tid() {
    return (DWORD)gettid();
}

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

bool fd_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do r = poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    return r == 1 && (p.revents & POLLIN);
}

// Takes the eventfd's counter (one unit for an EFD_SEMAPHORE descriptor); false when it was zero.
bool efd_take(int fd) {
    uint64_t v = 0;
    ssize_t r;
    do r = read(fd, &v, sizeof v);
    while (r < 0 && errno == EINTR);
    return r == (ssize_t)sizeof v;
}

bool efd_add(int fd, uint64_t n) {
    ssize_t r;
    do r = write(fd, &n, sizeof n);
    while (r < 0 && errno == EINTR);
    return r == (ssize_t)sizeof n;
}

int new_eventfd(unsigned initial, int extra = 0) {
    return eventfd(initial, EFD_CLOEXEC | EFD_NONBLOCK | extra);
}

int dup_cloexec(int fd) {
    return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

bool inherit_of(LPSECURITY_ATTRIBUTES sa) {
    return sa && sa->bInheritHandle;
}

HANDLE fail(DWORD err) {
    SetLastError(err);
    return nullptr;
}

HANDLE fail_errno() {
    qor_set_errno(errno);
    return nullptr;
}

// Enters an object under a new duplicate of fd.
HANDLE insert_dup(const KRef& obj, int fd, bool inherit) {
    int h = dup_cloexec(fd);
    if (h < 0) return fail_errno();
    return handle_insert(obj, h, inherit);
}

// Objects of this file. A wait-all that claimed some objects and cannot claim the rest gives back what
// it took (undo_acquire).
struct SyncObject : KObject {
    using KObject::KObject;
    bool waitable() const override { return true; }
    // The caller may claim the object although its descriptor does not poll readable (a mutex it holds).
    virtual bool held_by_caller() { return false; }
    virtual void undo_acquire(int fd, bool abandoned) {
        (void)fd;
        (void)abandoned;
    }
};

struct Event final : SyncObject {
    explicit Event(bool manualReset) : SyncObject(KType::Event), manual(manualReset) {}
    const bool manual;

    // An auto-reset event is claimed by a non-blocking read, which one waiter wins; a manual-reset one
    // stays signalled while its counter is nonzero.
    bool try_acquire(int fd, bool*) override { return manual ? fd_readable(fd) : efd_take(fd); }
    void undo_acquire(int fd, bool) override {
        if (!manual) set(fd);
    }
    static bool set(int fd) { return fd_readable(fd) || efd_add(fd, 1); }
};

// Mutexes: owner thread and recursion count; a thread that ends while owning one abandons it.
struct MutexBase : SyncObject, std::enable_shared_from_this<MutexBase> {
    using SyncObject::SyncObject;
    std::mutex lock;
    DWORD owner = 0;
    DWORD count = 0;

    bool held_by_caller() override {
        std::lock_guard g(lock);
        return owner == self_tid();
    }
    // Lets go of the ownership of a thread that ended (lock held).
    virtual void abandon_locked() = 0;
    // Drops one level of the caller's ownership (lock held, owner is the caller); keepAbandoned leaves
    // the object abandoned for the next owner.
    virtual void release_locked(bool keepAbandoned) = 0;

    bool release() {
        std::lock_guard g(lock);
        if (owner != self_tid() || count == 0) {
            SetLastError(ERROR_NOT_OWNER);
            return false;
        }
        release_locked(false);
        return true;
    }
    void undo_acquire(int, bool abandoned) override {
        std::lock_guard g(lock);
        if (owner == self_tid() && count > 0) release_locked(abandoned);
    }
};

// The mutexes a thread owns, abandoned when it ends.
struct OwnedList {
    std::vector<std::weak_ptr<MutexBase>> items;
    void add(const std::shared_ptr<MutexBase>& m) { items.push_back(m); }
    void remove(MutexBase* m) {
        std::erase_if(items, [m](const std::weak_ptr<MutexBase>& w) {
            auto p = w.lock();
            return !p || p.get() == m;
        });
    }
    void abandon_all() {
        auto list = std::move(items);
        items.clear();
        DWORD me = self_tid();
        for (auto& w : list)
            if (auto m = w.lock()) {
                std::lock_guard g(m->lock);
                if (m->owner == me) m->abandon_locked();
            }
    }
    ~OwnedList() { abandon_all(); }
};
thread_local OwnedList t_owned;

struct Mutex final : MutexBase {
    explicit Mutex(int fd) : MutexBase(KType::Mutex), own_fd(fd) {}
    ~Mutex() override { close(own_fd); }
    const int own_fd; // the token: counter 1 while free
    bool abandoned = false;

    bool try_acquire(int fd, bool* wasAbandoned) override {
        std::lock_guard g(lock);
        DWORD me = self_tid();
        if (owner == me) {
            ++count;
            return true;
        }
        if (owner != 0 || !efd_take(fd)) return false;
        owner = me;
        count = 1;
        if (wasAbandoned) *wasAbandoned = abandoned;
        abandoned = false;
        t_owned.add(shared_from_this());
        return true;
    }
    void release_locked(bool keepAbandoned) override {
        if (--count > 0) return;
        owner = 0;
        abandoned = keepAbandoned;
        t_owned.remove(this);
        efd_add(own_fd, 1);
    }
    void abandon_locked() override {
        owner = 0;
        count = 0;
        abandoned = true;
        efd_add(own_fd, 1);
    }
};

// A named mutex: a lock file in the objects folder. Every opener holds a shared lock on byte 0 (the
// object exists while someone does); the owner holds an exclusive lock on byte 1 and keeps the file
// non-empty while it owns it, so the next owner after a holder that died learns of it.
constexpr off_t k_exist_byte = 0;
constexpr off_t k_owner_byte = 1;

bool ofd_lock(int fd, off_t at, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    int r;
    do r = fcntl(fd, F_OFD_SETLK, &fl);
    while (r < 0 && errno == EINTR);
    return r == 0;
}

// Another open file description holds a lock on the byte that conflicts with the given type.
bool ofd_locked_by_other(int fd, off_t at, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
    return fl.l_type != F_UNLCK;
}

struct NamedMutex final : MutexBase {
    NamedMutex(int fd, std::string p) : MutexBase(KType::NamedMutex), own_fd(fd), path(std::move(p)) {}
    ~NamedMutex() override { close(own_fd); } // drops every lock of this process
    const int own_fd;
    const std::string path;

    // Ownership is polled for: no descriptor becomes readable when another process releases it.
    bool pollable() const override { return false; }

    bool try_acquire(int, bool* wasAbandoned) override {
        std::lock_guard g(lock);
        DWORD me = self_tid();
        if (owner == me) {
            ++count;
            return true;
        }
        if (owner != 0 || !ofd_lock(own_fd, k_owner_byte, F_WRLCK)) return false;
        struct stat st {};
        bool stale = fstat(own_fd, &st) == 0 && st.st_size > 0;
        static const char k_marker[] = "held\n";
        if (!stale && pwrite(own_fd, k_marker, sizeof k_marker - 1, 0) != (ssize_t)(sizeof k_marker - 1)) {
            ofd_lock(own_fd, k_owner_byte, F_UNLCK);
            return false;
        }
        owner = me;
        count = 1;
        if (wasAbandoned) *wasAbandoned = stale;
        t_owned.add(shared_from_this());
        return true;
    }
    void release_locked(bool keepAbandoned) override {
        if (--count > 0) return;
        owner = 0;
        t_owned.remove(this);
        if (!keepAbandoned && ftruncate(own_fd, 0) != 0) {
            // The marker stays: the next owner is told the mutex was abandoned, which is safe.
        }
        ofd_lock(own_fd, k_owner_byte, F_UNLCK);
    }
    void abandon_locked() override {
        owner = 0;
        count = 0;
        ofd_lock(own_fd, k_owner_byte, F_UNLCK); // the marker stays
    }
};

std::mutex g_named_lock;
std::map<std::string, std::weak_ptr<NamedMutex>>& named_objects() {
    static auto* m = new std::map<std::string, std::weak_ptr<NamedMutex>>;
    return *m;
}

} // namespace

bool named_object_folder(std::string& dir) {
    dir = machine::state_file("objects");
    if (dir.empty()) return false;
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return false;
    struct stat st {};
    return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

DWORD named_object_file(std::u16string_view name, std::string& file) {
    auto starts = [&](std::u16string_view prefix) {
        if (name.size() < prefix.size()) return false;
        for (size_t i = 0; i < prefix.size(); ++i) {
            char16_t a = name[i], b = prefix[i];
            if (a >= u'a' && a <= u'z') a = (char16_t)(a - 32);
            if (b >= u'a' && b <= u'z') b = (char16_t)(b - 32);
            if (a != b) return false;
        }
        return true;
    };
    if (starts(u"Global\\"))
        name.remove_prefix(7);
    else if (starts(u"Local\\"))
        name.remove_prefix(6);
    if (name.empty()) return ERROR_INVALID_NAME;
    if (name.size() > MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
    if (name.find(u'\\') != std::u16string_view::npos) return ERROR_PATH_NOT_FOUND;
    // Names are case-sensitive; anything but letters, digits, '-', '_' and an inner '.' is escaped.
    static const char k_hex[] = "0123456789ABCDEF";
    std::string out = "mutex.";
    for (size_t i = 0; i < name.size(); ++i) {
        char16_t c = name[i];
        bool plain = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                     c == u'-' || c == u'_' || (c == u'.' && i > 0);
        if (plain) {
            out += (char)c;
        } else {
            out += '%';
            for (int s = 12; s >= 0; s -= 4) out += k_hex[(c >> s) & 15];
        }
    }
    if (out.size() > 200) { // too long for a file name: a prefix and a hash of the whole
        uint64_t h = 1469598103934665603ull;
        for (unsigned char c : out) h = (h ^ c) * 1099511628211ull;
        out.resize(150);
        out += '~';
        for (int s = 60; s >= 0; s -= 4) out += k_hex[(h >> s) & 15];
    }
    file = std::move(out);
    return ERROR_SUCCESS;
}

namespace {

HANDLE open_named_mutex(LPCWSTR name, bool create, bool initialOwner, bool inherit) {
    std::string file, dir;
    if (DWORD err = named_object_file(name, file)) return fail(err);
    if (!named_object_folder(dir)) return fail(ERROR_PATH_NOT_FOUND);
    std::string path = dir + "/" + file;

    std::lock_guard g(g_named_lock);
    auto& objs = named_objects();
    if (auto it = objs.find(path); it != objs.end()) {
        if (auto obj = it->second.lock()) { // another handle of this process holds it
            HANDLE h = insert_dup(obj, obj->own_fd, inherit);
            if (h) SetLastError(create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
            return h;
        }
        objs.erase(it);
    }

    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0666);
    if (fd < 0) return errno == ENOENT ? fail(ERROR_FILE_NOT_FOUND) : fail_errno();
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return fail(ERROR_INVALID_HANDLE);
    }
    // Existence: the exclusive lock on byte 0 is had only when nobody else has the object open; the
    // creator then clears what a dead owner left and downgrades to the shared lock every opener holds.
    bool existed = false;
    for (int tries = 0;; ++tries) {
        if (create && ofd_lock(fd, k_exist_byte, F_WRLCK)) {
            if (ftruncate(fd, 0) != 0) {
                close(fd);
                return fail_errno();
            }
            ofd_lock(fd, k_exist_byte, F_RDLCK);
            break;
        }
        if (ofd_lock(fd, k_exist_byte, F_RDLCK)) {
            existed = true;
            if (!create && !ofd_locked_by_other(fd, k_exist_byte, F_WRLCK)) {
                close(fd); // only a file left behind: the mutex does not exist
                return fail(ERROR_FILE_NOT_FOUND);
            }
            break;
        }
        if ((errno != EAGAIN && errno != EACCES) || tries > 5000) {
            int e = errno;
            close(fd);
            errno = e;
            return fail_errno();
        }
        usleep(1000); // someone is creating it right now
    }

    auto obj = std::make_shared<NamedMutex>(fd, path);
    objs[path] = obj;
    HANDLE h = insert_dup(obj, fd, inherit);
    if (!h) return nullptr;
    if (create && initialOwner && !existed) obj->try_acquire(fd, nullptr);
    SetLastError(create && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

// Threads.
struct Thread final : SyncObject {
    Thread(int fd, LPTHREAD_START_ROUTINE s, LPVOID p)
        : SyncObject(KType::Thread), own_fd(fd), start(s), param(p) {}
    ~Thread() override { close(own_fd); }
    const int own_fd; // readable once the thread has ended
    const LPTHREAD_START_ROUTINE start;
    const LPVOID param;
    std::atomic<DWORD> exit_code{STILL_ACTIVE};
    std::atomic<DWORD> tid{0};

    std::mutex lock;
    std::condition_variable changed;
    DWORD suspend_count = 0;
    bool started = false;

    // The acquire load orders everything the thread did before it ended before the waiter's next reads.
    bool try_acquire(int fd, bool*) override {
        if (!fd_readable(fd)) return false;
        (void)exit_code.load(std::memory_order_acquire);
        return true;
    }
};

void* thread_main(void* arg) {
    std::shared_ptr<Thread> t = std::move(*static_cast<std::shared_ptr<Thread>*>(arg));
    delete static_cast<std::shared_ptr<Thread>*>(arg);
    {
        std::unique_lock g(t->lock);
        t->tid = self_tid();
        t->started = true;
        t->changed.notify_all();
        t->changed.wait(g, [&] { return t->suspend_count == 0; });
    }
    DWORD code = t->start(t->param);
    t_owned.abandon_all();
    t->exit_code = code;
    efd_add(t->own_fd, 1);
    return nullptr;
}

} // namespace

KRef adopt_sync_object(int fd) {
    char link[64];
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
    if (n <= 0) return nullptr;
    link[n] = 0;
    if (strcmp(link, "anon_inode:[eventfd]") != 0) return nullptr;
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0 && !(fl & O_NONBLOCK)) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    return std::make_shared<Event>(true); // an event the parent passed: manual reset
}

} // namespace qor

using namespace qor;

// ---- Waits ----

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    KRef objs[MAXIMUM_WAIT_OBJECTS];
    SyncObject* sync[MAXIMUM_WAIT_OBJECTS] = {};
    int fds[MAXIMUM_WAIT_OBJECTS];
    bool canPoll[MAXIMUM_WAIT_OBJECTS];
    bool anyUnpollable = false;
    for (DWORD i = 0; i < count; ++i) {
        objs[i] = handle_get(handles[i], KType::Any, &fds[i]);
        if (!objs[i]) return WAIT_FAILED;
        if (!objs[i]->waitable()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        sync[i] = dynamic_cast<SyncObject*>(objs[i].get());
        canPoll[i] = objs[i]->pollable();
        anyUnpollable |= !canPoll[i];
        if (waitAll)
            for (DWORD j = 0; j < i; ++j)
                if (objs[j] == objs[i]) { // the same object twice cannot be claimed at once
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
    }
    const bool infinite = milliseconds == INFINITE;
    const int64_t deadline = infinite ? 0 : now_ms() + milliseconds;

    pollfd pfd[MAXIMUM_WAIT_OBJECTS];
    int slot[MAXIMUM_WAIT_OBJECTS]; // object index -> pfd index, -1 when not polled
    bool ready[MAXIMUM_WAIT_OBJECTS];
    for (;;) {
        // Which objects look signalled now.
        int np = 0;
        for (DWORD i = 0; i < count; ++i) {
            slot[i] = -1;
            if (canPoll[i]) {
                slot[i] = np;
                pfd[np++] = pollfd{fds[i], POLLIN, 0};
            }
        }
        if (np > 0) {
            int r;
            do r = poll(pfd, (nfds_t)np, 0);
            while (r < 0 && errno == EINTR);
            if (r < 0) {
                qor_set_errno(errno);
                return WAIT_FAILED;
            }
        }
        for (DWORD i = 0; i < count; ++i) {
            if (slot[i] >= 0 && (pfd[slot[i]].revents & POLLNVAL)) {
                SetLastError(ERROR_INVALID_HANDLE);
                return WAIT_FAILED;
            }
            ready[i] = slot[i] < 0 || (pfd[slot[i]].revents & (POLLIN | POLLHUP | POLLERR)) ||
                       (sync[i] && sync[i]->held_by_caller());
        }

        bool raceLost = false;
        if (!waitAll) {
            for (DWORD i = 0; i < count; ++i) {
                bool abandoned = false;
                if (ready[i] && objs[i]->try_acquire(fds[i], &abandoned))
                    return (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
            }
        } else if (std::all_of(ready, ready + count, [](bool b) { return b; })) {
            bool abandoned[MAXIMUM_WAIT_OBJECTS] = {};
            DWORD got = 0;
            while (got < count && objs[got]->try_acquire(fds[got], &abandoned[got])) ++got;
            if (got == count) {
                for (DWORD i = 0; i < count; ++i)
                    if (abandoned[i]) return WAIT_ABANDONED_0 + i;
                return WAIT_OBJECT_0;
            }
            while (got-- > 0)
                if (sync[got]) sync[got]->undo_acquire(fds[got], abandoned[got]);
            raceLost = true;
        }

        int64_t left = infinite ? INT_MAX : deadline - now_ms();
        if (left <= 0) return WAIT_TIMEOUT;

        // Sleep until something changes: wait-any on every descriptor, wait-all on those not yet
        // signalled. Objects that cannot be polled are tried again every few milliseconds.
        int timeout = (int)std::min<int64_t>(left, INT_MAX);
        np = 0;
        for (DWORD i = 0; i < count; ++i)
            if (canPoll[i] && !(waitAll && ready[i])) pfd[np++] = pollfd{fds[i], POLLIN, 0};
        if (anyUnpollable || raceLost || np == 0) timeout = std::min(timeout, 5);
        if (poll(np ? pfd : nullptr, (nfds_t)np, timeout) < 0 && errno != EINTR) {
            qor_set_errno(errno);
            return WAIT_FAILED;
        }
    }
}

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) {
    return WaitForMultipleObjects(1, &h, FALSE, milliseconds);
}

// ---- Events ----

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (name && *name) return fail(ERROR_NOT_SUPPORTED);
    int fd = new_eventfd(initialState ? 1 : 0);
    if (fd < 0) return fail_errno();
    HANDLE h = handle_insert(std::make_shared<Event>(manualReset != 0), fd, inherit_of(sa));
    if (h) SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL SetEvent(HANDLE h) {
    int fd = -1;
    if (!handle_get(h, KType::Event, &fd)) return FALSE;
    if (!Event::set(fd)) {
        qor_set_errno(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL ResetEvent(HANDLE h) {
    int fd = -1;
    if (!handle_get(h, KType::Event, &fd)) return FALSE;
    efd_take(fd);
    return TRUE;
}

// ---- Mutexes ----

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCWSTR name) {
    if (name && *name) return open_named_mutex(name, true, initialOwner != 0, inherit_of(sa));
    int fd = new_eventfd(1);
    if (fd < 0) return fail_errno();
    auto obj = std::make_shared<Mutex>(fd);
    HANDLE h = insert_dup(obj, fd, inherit_of(sa));
    if (!h) return nullptr;
    if (initialOwner) obj->try_acquire(fd, nullptr);
    SetLastError(ERROR_SUCCESS);
    return h;
}

HANDLE OpenMutexW(DWORD, BOOL inherit, LPCWSTR name) {
    if (!name || !*name) return fail(ERROR_INVALID_PARAMETER);
    return open_named_mutex(name, false, false, inherit != 0);
}

BOOL ReleaseMutex(HANDLE h) {
    KRef obj = handle_get(h);
    if (!obj) return FALSE;
    if (obj->type != KType::Mutex && obj->type != KType::NamedMutex) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return static_cast<MutexBase*>(static_cast<SyncObject*>(obj.get()))->release() ? TRUE : FALSE;
}

// ---- Semaphores ----

namespace {
struct Semaphore final : SyncObject {
    Semaphore(int fd, LONG initial, LONG maximum)
        : SyncObject(KType::Semaphore), own_fd(fd), count(initial), max(maximum) {}
    ~Semaphore() override { close(own_fd); }
    const int own_fd;
    std::mutex lock;
    LONG count;
    const LONG max;

    bool try_acquire(int fd, bool*) override {
        std::lock_guard g(lock);
        if (!efd_take(fd)) return false;
        --count;
        return true;
    }
    void undo_acquire(int, bool) override { release(1, nullptr); }
    bool release(LONG n, LPLONG prev) {
        std::lock_guard g(lock);
        if (n <= 0 || n > max - count) {
            SetLastError(n <= 0 ? ERROR_INVALID_PARAMETER : ERROR_TOO_MANY_POSTS);
            return false;
        }
        if (!efd_add(own_fd, (uint64_t)n)) {
            qor_set_errno(errno);
            return false;
        }
        if (prev) *prev = count;
        count += n;
        return true;
    }
};
} // namespace

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES sa, LONG initialCount, LONG maximumCount, LPCWSTR name) {
    if (name && *name) return fail(ERROR_NOT_SUPPORTED);
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount)
        return fail(ERROR_INVALID_PARAMETER);
    int fd = new_eventfd((unsigned)initialCount, EFD_SEMAPHORE);
    if (fd < 0) return fail_errno();
    auto obj = std::make_shared<Semaphore>(fd, initialCount, maximumCount);
    HANDLE h = insert_dup(obj, fd, inherit_of(sa));
    if (h) SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL ReleaseSemaphore(HANDLE h, LONG releaseCount, LPLONG previousCount) {
    auto obj = handle_get_as<Semaphore>(h, KType::Semaphore);
    if (!obj) return FALSE;
    return obj->release(releaseCount, previousCount) ? TRUE : FALSE;
}

// ---- Threads ----

HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID param,
                    DWORD flags, LPDWORD threadId) {
    if (!start) return fail(ERROR_INVALID_PARAMETER);
    if (flags & ~(CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION)) return fail(ERROR_NOT_SUPPORTED);
    int fd = new_eventfd(0);
    if (fd < 0) return fail_errno();
    auto t = std::make_shared<Thread>(fd, start, param);
    t->suspend_count = (flags & CREATE_SUSPENDED) ? 1 : 0;
    HANDLE h = insert_dup(t, fd, inherit_of(sa));
    if (!h) return nullptr;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stackSize > 0) pthread_attr_setstacksize(&attr, std::max<SIZE_T>(stackSize, PTHREAD_STACK_MIN));
    auto* arg = new std::shared_ptr<Thread>(t);
    pthread_t pt;
    int err = pthread_create(&pt, &attr, thread_main, arg);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        delete arg;
        CloseHandle(h);
        SetLastError(err == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : qor_errno_to_win(err));
        return nullptr;
    }
    std::unique_lock g(t->lock);
    t->changed.wait(g, [&] { return t->started; });
    if (threadId) *threadId = t->tid;
    SetLastError(ERROR_SUCCESS);
    return h;
}

uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned (*start)(void*), void* arg,
                         unsigned initFlag, unsigned* threadId) {
    if (!start) {
        errno = EINVAL;
        return 0;
    }
    DWORD tid = 0;
    HANDLE h =
        CreateThread(static_cast<LPSECURITY_ATTRIBUTES>(security), stackSize, start, arg, initFlag, &tid);
    if (!h) {
        errno = GetLastError() == ERROR_NOT_ENOUGH_MEMORY ? EAGAIN : EINVAL;
        return 0;
    }
    if (threadId) *threadId = tid;
    return (uintptr_t)h;
}

DWORD ResumeThread(HANDLE h) {
    auto t = handle_get_as<Thread>(h, KType::Thread);
    if (!t) return (DWORD)-1;
    std::lock_guard g(t->lock);
    DWORD prev = t->suspend_count;
    if (prev > 0 && --t->suspend_count == 0) t->changed.notify_all();
    return prev;
}

DWORD SuspendThread(HANDLE h) {
    if (!handle_get(h, KType::Thread)) return (DWORD)-1;
    SetLastError(ERROR_NOT_SUPPORTED);
    return (DWORD)-1;
}

BOOL GetExitCodeThread(HANDLE h, LPDWORD exitCode) {
    if (!exitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (h == GetCurrentThread()) {
        *exitCode = STILL_ACTIVE;
        return TRUE;
    }
    auto t = handle_get_as<Thread>(h, KType::Thread);
    if (!t) return FALSE;
    *exitCode = t->exit_code;
    return TRUE;
}

BOOL TerminateThread(HANDLE h, DWORD) {
    if (!handle_get(h, KType::Thread)) return FALSE;
    SetLastError(ERROR_NOT_SUPPORTED); // a thread is never killed from outside: it holds locks and memory
    return FALSE;
}

DWORD GetThreadId(HANDLE h) {
    if (h == GetCurrentThread()) return self_tid();
    auto t = handle_get_as<Thread>(h, KType::Thread);
    return t ? t->tid.load() : 0;
}

DWORD GetCurrentThreadId() {
    return self_tid();
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    if (milliseconds == INFINITE) {
        for (;;) pause();
    }
    timespec ts{(time_t)(milliseconds / 1000), (long)(milliseconds % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// ---- Critical sections ----

namespace {
static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::opaque));
static_assert(alignof(pthread_mutex_t) <= 16);
pthread_mutex_t* cs_mutex(LPCRITICAL_SECTION cs) {
    return std::launder(reinterpret_cast<pthread_mutex_t*>(cs->opaque));
}
} // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    InitializeCriticalSectionAndSpinCount(cs, 0);
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spinCount) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    auto* m = new (cs->opaque) pthread_mutex_t;
    int err = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    cs->SpinCount = spinCount;
    if (err != 0) {
        qor_set_errno(err);
        return FALSE;
    }
    return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    pthread_mutex_lock(cs_mutex(cs));
}
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    return pthread_mutex_trylock(cs_mutex(cs)) == 0;
}
void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    pthread_mutex_unlock(cs_mutex(cs));
}
void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    pthread_mutex_destroy(cs_mutex(cs));
}
