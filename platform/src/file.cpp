// File handles: CreateFileW, the share-mode table, and the I/O calls on file, device and pipe handles.
#include "fileobj.h"
#include "machine.h"
#include "qorwin/error.h"
#include "qorwin/file.h"
#include "qorwin/handle.h"
#include "qorwin/wstr.h"
#include "shadow.h"
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <linux/fs.h>
#include <map>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qor {

// ---- share modes ----

namespace {

// One successful open in this process. The id lets release find exactly its own row even when
// several opens have the same access and share mode.
struct ShareOpen {
    uint64_t id;
    DWORD access;
    DWORD share;
};

// The opens of one file, keyed by device and inode, so that different names or hard links of the
// same file meet in one entry. The entry goes away with its last open.
struct ShareEntry {
    std::vector<ShareOpen> opens;
    std::string delete_path; // deleted when the last open goes (delete on close)
};

using ShareKey = std::pair<dev_t, ino_t>;

std::mutex g_share_lock;
// Starts at 1 because an id of 0 marks a ShareRecord that holds nothing. Guarded by g_share_lock.
uint64_t g_share_next = 1;
std::map<ShareKey, ShareEntry>& share_table() {
    static auto* t = new std::map<ShareKey, ShareEntry>; // outlives static destructors
    return *t;
}

// The test is symmetric: neither side may use a right the other does not share. It relies on
// access bits lining up with the FILE_SHARE bits. With accessA 1 (read) and shareB 2 (write only),
// 1 & ~2 & 7 is 1, a conflict.
bool share_conflict(DWORD accessA, DWORD shareA, DWORD accessB, DWORD shareB) {
    return (accessA & ~shareB & 7) != 0 || (accessB & ~shareA & 7) != 0;
}

// Deletes the file when its name still names the file that was opened.
void delete_if_same(const std::string& path, dev_t dev, ino_t ino) {
    // lstat looks at the name itself, so a symbolic link put in the file's place has another inode
    // and is left alone.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) unlink(path.c_str());
}

// Handles still open when the process ends are closed by the system on Windows: their delete-on-close
// files go as well.
struct ExitSweep {
    // The paths are cleared after deletion, so a ShareRecord released later finds nothing left to
    // delete.
    ~ExitSweep() {
        std::lock_guard g(g_share_lock);
        for (auto& [key, e] : share_table())
            if (!e.delete_path.empty()) {
                delete_if_same(e.delete_path, key.first, key.second);
                e.delete_path.clear();
            }
    }
} g_exit_sweep;

// Null until set_device_opener installs one; CreateFileW then answers device names that the shadow
// code does not take with ERROR_FILE_NOT_FOUND.
DeviceOpener g_device_opener = nullptr;

} // namespace

// ---- share modes between processes ----

namespace {

// Whether an open of another description holds a lock on share byte index of the descriptor's file.
// Only a lock inside the share bytes counts (the kernel merges an owner's neighbouring bytes into one
// lock): a lock of some other program over a wider range is not ours.
bool share_byte_locked(int fd, int index) {
    // The query asks about a write lock because that collides with read and write locks alike;
    // asking about a read lock would miss the read locks used here. Locks of the descriptor's own
    // open file description are not reported.
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = kShareLockBase + index;
    l.l_len = 1;
    // When the query itself fails, for instance on a file system without such locks, the byte
    // counts as free.
    if (fcntl(fd, F_OFD_GETLK, &l) != 0) return false;
    // A length of 0 means "to the end of the file" in the lock interface, so it is excluded along
    // with ranges that reach outside the eight bytes.
    return l.l_type != F_UNLCK && l.l_start >= kShareLockBase && l.l_len > 0 && l.l_len <= 8 &&
           l.l_start + l.l_len <= kShareLockBase + 8;
}

bool share_byte_set(int fd, int index, short type) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = kShareLockBase + index;
    l.l_len = 1;
    int r;
    do r = fcntl(fd, F_OFD_SETLK, &l);
    while (r != 0 && errno == EINTR);
    return r == 0;
}

// An open of another description (any process) conflicts with rights access and share mode share.
bool share_conflict_elsewhere(int fd, DWORD access, DWORD share) {
    // Bytes 0 to 2 say "this open has the right", bytes 4 to 6 say "this open refuses it", for
    // read, write and delete. A reader sharing only reads holds 0, 5 and 6; a writer elsewhere
    // then finds byte 5 locked and is refused.
    for (int b = 0; b < 3; ++b) {
        const DWORD bit = 1u << b;
        if ((access & bit) && share_byte_locked(fd, 4 + b)) return true; // it refuses a right we take
        if (!(share & bit) && share_byte_locked(fd, b)) return true;     // it has a right we refuse
    }
    return false;
}

// Unlocks the whole range at once, including bytes that were not taken, so it can clean up after a
// partly finished share_bytes_take.
void share_bytes_drop(int fd) {
    struct flock l {};
    l.l_type = F_UNLCK;
    l.l_whence = SEEK_SET;
    l.l_start = kShareLockBase;
    l.l_len = 8;
    fcntl(fd, F_OFD_SETLK, &l);
}

// All or nothing: if one byte cannot be locked, those already taken are given back. Read locks do
// not exclude each other, so two conflicting opens can both succeed here; share_take_elsewhere
// looks again afterwards to find that out.
bool share_bytes_take(int fd, DWORD access, DWORD share) {
    for (int b = 0; b < 3; ++b) {
        const DWORD bit = 1u << b;
        if (((access & bit) && !share_byte_set(fd, b, F_RDLCK)) ||
            (!(share & bit) && !share_byte_set(fd, 4 + b, F_RDLCK))) {
            share_bytes_drop(fd);
            return false;
        }
    }
    return true;
}

// A descriptor of the open's file of its own (read-only, so any open can hold read locks on it); -1
// when the file cannot be opened so (no read permission): that open then holds within the process only.
int share_lock_descriptor(int fd, dev_t dev, ino_t ino) {
    char path[40];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int l;
    // Opening through /proc gives a new open file description, where dup would share the old one.
    // Its locks therefore belong to this open alone, and it is readable even when the original
    // descriptor is write-only, as a read lock requires.
    do l = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    while (l < 0 && errno == EINTR);
    if (l < 0) return -1;
    struct stat st {};
    // Confirms that the new descriptor reached the same regular file before any locks are put on
    // it.
    if (fstat(l, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != dev || st.st_ino != ino) {
        ::close(l);
        return -1;
    }
    return l;
}

// Takes the open's locks unless an open elsewhere conflicts. Two opens that come at the same moment may
// both see the other after taking their locks: both step back and look again after a short random
// pause, so at most one of two conflicting opens ever succeeds. False: a conflict (*locked false);
// true: the locks are held (*locked), or the file system keeps no such locks (the open goes on).
bool share_take_elsewhere(int fd, DWORD access, DWORD share, bool* locked) {
    *locked = false;
    // Process and thread id are mixed into the seed so that two competing opens are unlikely to
    // pause for the same time and collide again.
    static thread_local uint32_t seed = (uint32_t)getpid() * 2654435761u ^ (uint32_t)gettid();
    for (int round = 0; round < 64; ++round) {
        // This first look takes no locks, so an open that is bound to fail does not disturb
        // others.
        if (share_conflict_elsewhere(fd, access, share)) return false;
        // Failing to set a lock is not a conflict, as read locks do not clash with each other. The
        // caller sees *locked still false and goes on without a lock descriptor.
        if (!share_bytes_take(fd, access, share)) return true;
        // The second look closes the gap between the first one and the taking of the locks.
        // Whichever side locked last must see the other here.
        if (!share_conflict_elsewhere(fd, access, share)) {
            *locked = true;
            return true;
        }
        share_bytes_drop(fd);
        seed = seed * 1103515245u + 12345u;
        // Pauses for 100 to 2099 microseconds. After 64 rounds without a decision the open is
        // treated as a conflict.
        usleep(100 + (seed >> 16) % 2000);
    }
    return false;
}

} // namespace

// Registers one open, first against this process's table, then against other processes through the
// byte locks. On failure the record holds nothing and the last error is ERROR_SHARING_VIOLATION. A
// negative fd skips the second stage, which open_file uses for everything but regular files.
bool ShareRecord::acquire(dev_t dev, ino_t ino, DWORD access, DWORD share, int fd) {
    // A record stands for one open at a time, so an earlier registration is given up first. This
    // has to precede the lock below, because release takes the same mutex.
    release();
    access &= kAccRead | kAccWrite | kAccDelete;
    if (!access) return true; // an open for attributes only neither checks nor is checked
    std::lock_guard g(g_share_lock);
    // The lookup creates an empty entry for a file seen for the first time. A refusal further down
    // removes it again, so the table keeps only files that are open.
    auto& entry = share_table()[{dev, ino}];
    for (const ShareOpen& o : entry.opens)
        if (share_conflict(o.access, o.share, access, share)) {
            if (entry.opens.empty()) share_table().erase({dev, ino});
            SetLastError(ERROR_SHARING_VIOLATION);
            return false;
        }
    int lock_fd = fd >= 0 ? share_lock_descriptor(fd, dev, ino) : -1;
    if (lock_fd >= 0) {
        bool locked = false;
        // Runs with g_share_lock held, pauses included, so no other open in this process can
        // change the entry between the check above and the push_back below.
        if (!share_take_elsewhere(lock_fd, access, share & 7, &locked)) {
            ::close(lock_fd);
            if (entry.opens.empty()) share_table().erase({dev, ino});
            SetLastError(ERROR_SHARING_VIOLATION);
            return false;
        }
        // Without locks the extra descriptor has no use; the open is then known within this
        // process only.
        if (!locked) {
            ::close(lock_fd);
            lock_fd = -1;
        }
    }
    m_dev = dev;
    m_ino = ino;
    m_id = g_share_next++;
    m_lock_fd = lock_fd;
    entry.opens.push_back(ShareOpen{m_id, access, share});
    return true;
}

// Undoes acquire and can be called repeatedly, since a zero id returns at once. The file is
// deleted only when its last open in this process goes and a delete path was left.
void ShareRecord::release() {
    if (!m_id) return;
    std::string doomed;
    {
        std::lock_guard g(g_share_lock);
        auto it = share_table().find({m_dev, m_ino});
        if (it != share_table().end()) {
            auto& v = it->second.opens;
            for (size_t i = 0; i < v.size(); ++i)
                if (v[i].id == m_id) {
                    v.erase(v.begin() + (ptrdiff_t)i);
                    break;
                }
            if (v.empty()) {
                // The path is moved out before the entry is erased, so the deletion can run after
                // the mutex is released and not hold up other opens.
                doomed.swap(it->second.delete_path);
                share_table().erase(it);
            }
        }
        m_id = 0;
        if (m_lock_fd >= 0) ::close(m_lock_fd); // its locks go with it
        m_lock_fd = -1;
    }
    if (!doomed.empty()) delete_if_same(doomed, m_dev, m_ino);
}

// The path belongs to the file's entry and not to this open, so the file stays until the other
// opens are gone too. It does nothing for a record without an id, which is why open_file adds the
// delete right for delete-on-close.
void ShareRecord::delete_on_last_close(const std::string& path) {
    if (!m_id) return;
    std::lock_guard g(g_share_lock);
    auto it = share_table().find({m_dev, m_ino});
    if (it != share_table().end()) it->second.delete_path = path;
}

// Asks whether a file may be deleted: each open has to share deletion, here and in other
// processes. An empty host limits the question to this process.
bool share_allows_delete(dev_t dev, ino_t ino, const std::string& host) {
    std::lock_guard g(g_share_lock);
    auto it = share_table().find({dev, ino});
    if (it != share_table().end())
        for (const ShareOpen& o : it->second.opens)
            if (!(o.share & FILE_SHARE_DELETE)) {
                SetLastError(ERROR_SHARING_VIOLATION);
                return false;
            }
    if (host.empty()) return true;
    int fd;
    do fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    while (fd < 0 && errno == EINTR);
    // A file that cannot be opened for the query gives no evidence of a refusal, so only the
    // table's answer counts.
    if (fd < 0) return true;
    struct stat st {};
    // The identity check guards against the name having moved to another file. Byte 4 + 2 is the
    // one an open locks when it refuses to share deletion.
    const bool refused = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino &&
                         share_byte_locked(fd, 4 + 2);
    ::close(fd);
    if (refused) SetLastError(ERROR_SHARING_VIOLATION);
    return !refused;
}

void set_device_opener(DeviceOpener opener) {
    g_device_opener = opener;
}

// ---- file objects ----

FileObject::~FileObject() = default;

bool FileObject::can_read() const {
    return (access & kAccRead) != 0;
}
bool FileObject::can_write() const {
    return (access & kAccWrite) != 0;
}

namespace {

bool is_pipe_mode(mode_t m) {
    return S_ISFIFO(m) || S_ISSOCK(m);
}

// Writing to a pipe whose reader has gone fails with EPIPE instead of raising SIGPIPE.
class NoSigpipe {
public:
    // SIGPIPE is blocked for this thread only, so the object must be created and destroyed on the
    // thread that writes. Whether one was already pending is noted first, to tell it from a signal
    // the write causes.
    NoSigpipe() {
        sigset_t pending;
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGPIPE);
        sigpending(&pending);
        m_was_pending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &m_set, &m_old);
    }
    ~NoSigpipe() {
        // The signal raised by our own write is taken off the queue before the mask is restored,
        // or it would be delivered at that moment. One that was pending earlier is left for its
        // owner.
        if (m_hit && !m_was_pending) {
            timespec zero{0, 0};
            while (sigtimedwait(&m_set, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    void hit() { m_hit = true; }

private:
    sigset_t m_set{}, m_old{};
    bool m_was_pending = false;
    bool m_hit = false;
};

} // namespace

// Disk files are read until size is reached or the file ends; pipes and character devices return
// after the first data, as waiting for a full buffer could block. End of file is success with a
// smaller count: 100 bytes asked with 30 left gives 30, then 0.
bool FileObject::read(int fd, void* buffer, DWORD size, DWORD* done) {
    *done = 0;
    if (!can_read()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (size && !buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const bool stream = is_pipe_mode(mode) || S_ISCHR(mode);
    size_t total = 0;
    while (total < size) {
        size_t want = size - total;
        // Each call asks for at most 1 GiB, because the kernel transfers less than 2 GiB at a time
        // while a DWORD size can reach nearly 4 GiB.
        if (want > (1u << 30)) want = 1u << 30;
        ssize_t r = ::read(fd, static_cast<char*>(buffer) + total, want);
        if (r < 0) {
            // An interrupted call transferred nothing, so it is repeated from the same offset.
            if (errno == EINTR) continue;
            *done = (DWORD)total;
            qor_set_errno(errno);
            return false;
        }
        if (r == 0) {
            // The writer of a pipe has gone.
            if (is_pipe_mode(mode) && total == 0) {
                SetLastError(ERROR_BROKEN_PIPE);
                return false;
            }
            break;
        }
        total += (size_t)r;
        if (stream) break;
    }
    *done = (DWORD)total;
    return true;
}

// Loops until everything is written, on pipes as well. After a failure part of the data may
// already be out, and *done tells how much.
bool FileObject::write(int fd, const void* buffer, DWORD size, DWORD* done) {
    *done = 0;
    if (!can_write()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (size && !buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const bool pipe = is_pipe_mode(mode);
    // The guard exists for pipes and sockets only, as other files raise no SIGPIPE; the signal
    // mask is then left alone for disk writes.
    std::optional<NoSigpipe> guard;
    if (pipe) guard.emplace();
    size_t total = 0;
    while (total < size) {
        size_t want = size - total;
        if (want > (1u << 30)) want = 1u << 30;
        ssize_t r = ::write(fd, static_cast<const char*>(buffer) + total, want);
        if (r < 0) {
            if (errno == EINTR) continue;
            *done = (DWORD)total;
            // A reader that has gone is ERROR_NO_DATA on the writing side, so the general mapping
            // of EPIPE to ERROR_BROKEN_PIPE is bypassed.
            if (errno == EPIPE) {
                if (guard) guard->hit();
                SetLastError(ERROR_NO_DATA);
            } else {
                qor_set_errno(errno);
            }
            return false;
        }
        // A write that accepts nothing without an error would make this loop run for ever, so it
        // ends as a full disk.
        if (r == 0) {
            *done = (DWORD)total;
            SetLastError(ERROR_DISK_FULL);
            return false;
        }
        total += (size_t)r;
    }
    *done = (DWORD)total;
    return true;
}

bool FileObject::size(int fd, int64_t* out) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        qor_set_errno(errno);
        return false;
    }
    // stat reports no length for a block device, so the driver is asked for its size in bytes.
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
            qor_set_errno(errno);
            return false;
        }
        *out = (int64_t)bytes;
        return true;
    }
    // Pipes and character devices have no length and are refused; what remains that is not a
    // regular file, such as a folder, reports 0.
    if (is_pipe_mode(st.st_mode) || S_ISCHR(st.st_mode)) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return false;
    }
    *out = S_ISREG(st.st_mode) ? (int64_t)st.st_size : 0;
    return true;
}

// Adds with an overflow check and stores the result in *target. Both a sum outside 64 bits and a
// negative one are refused: from 10 with distance -20 gives -10 and ERROR_NEGATIVE_SEEK.
bool seek_target(int64_t from, int64_t distance, int64_t* target) {
    if (__builtin_add_overflow(from, distance, target)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (*target < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return false;
    }
    return true;
}

// The target is worked out here and then set as an absolute offset. That lets a negative target
// get its own error code, and lets FILE_END work from size, which knows block devices. Nothing
// moves unless every check passes.
bool FileObject::seek(int fd, int64_t distance, DWORD method, int64_t* position) {
    if (is_pipe_mode(mode)) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return false;
    }
    int64_t from = 0;
    switch (method) {
    case FILE_BEGIN:
        break;
    case FILE_CURRENT: {
        off_t cur = lseek(fd, 0, SEEK_CUR);
        if (cur < 0) {
            qor_set_errno(errno);
            return false;
        }
        from = cur;
        break;
    }
    case FILE_END:
        if (!size(fd, &from)) return false;
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    int64_t target = 0;
    if (!seek_target(from, distance, &target)) return false;
    if (lseek(fd, (off_t)target, SEEK_SET) < 0) {
        qor_set_errno(errno);
        return false;
    }
    if (position) *position = target;
    return true;
}

// The current position becomes the length, so the file is cut or extended depending on where the
// last seek, read or write left it.
bool FileObject::set_end(int fd) {
    if (!can_write()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    off_t cur = lseek(fd, 0, SEEK_CUR);
    if (cur < 0 || ftruncate(fd, cur) != 0) {
        qor_set_errno(errno);
        return false;
    }
    return true;
}

bool FileObject::flush(int fd) {
    if (!can_write()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (is_pipe_mode(mode)) return true;
    // EINVAL and EROFS come from files that cannot be synced, where there is nothing to flush, so
    // they count as success.
    if (fdatasync(fd) != 0 && errno != EINVAL && errno != EROFS) {
        qor_set_errno(errno);
        return false;
    }
    return true;
}

DWORD FileObject::file_type() const {
    if (is_pipe_mode(mode)) return FILE_TYPE_PIPE;
    if (S_ISCHR(mode)) return FILE_TYPE_CHAR;
    return FILE_TYPE_DISK;
}

namespace {

DWORD access_of_flags(int flags) {
    // The access mode is a small number and not a set of bits: O_RDONLY is 0 and cannot be tested
    // with a mask, hence the switch.
    switch (flags & O_ACCMODE) {
    case O_RDONLY:
        return kAccRead;
    case O_WRONLY:
        return kAccWrite;
    default:
        return kAccRead | kAccWrite;
    }
}

// Builds an object from what the descriptor itself tells: rights from its open flags, type from
// its mode. Its share record stays empty, so such an object takes no part in share checks. Null
// means the descriptor's flags could not be read.
std::shared_ptr<FileObject> object_for_fd(int fd, const struct stat& st) {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0) return nullptr;
    KType t = KType::File;
    if (is_pipe_mode(st.st_mode))
        t = KType::Pipe;
    else if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))
        t = KType::Device;
    // An O_PATH descriptor has access bits of 0, which would read as O_RDONLY although it cannot
    // do I/O, so it is given no rights.
    DWORD acc = (fl & O_PATH) ? 0 : access_of_flags(fl);
    auto f = std::make_shared<FileObject>(t, acc, st.st_mode);
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    return f;
}

} // namespace

// A descriptor inherited from the parent process: its share mode and delete-on-close stay with the parent.
KRef adopt_file_object(int fd, const struct stat& st) {
    return object_for_fd(fd, st);
}

// Resolves a handle for the I/O calls below. *fd is set only on success, and a null result leaves
// the last error set for the caller to pass on.
std::shared_ptr<FileObject> file_get(HANDLE h, int* fd) {
    int d = -1;
    KRef obj = handle_get(h, KType::File, &d);
    if (!obj) return nullptr;
    if (auto f = std::dynamic_pointer_cast<FileObject>(obj)) {
        if (fd) *fd = d;
        return f;
    }
    // A file-like object of another kind: the generic I/O on its descriptor.
    struct stat st {};
    std::shared_ptr<FileObject> f;
    // This object is made afresh for each call, so changes to it are not kept in the handle.
    if (fstat(d, &st) == 0) f = object_for_fd(d, st);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (fd) *fd = d;
    return f;
}

// ---- opening ----

void OpenedFile::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    obj.reset();
}

// On success the handle table owns the descriptor, and this object forgets it so that close cannot
// close it a second time. On failure both members are kept and still need closing.
HANDLE OpenedFile::insert(bool inherit) {
    HANDLE h = handle_insert(obj, fd, inherit);
    if (h) {
        fd = -1;
        obj.reset();
    }
    return h;
}

namespace {

// Rights outside this set are refused instead of ignored, so a caller does not get a handle that
// lacks something it asked for. The flag and attribute sets below work the same way.
constexpr DWORD kKnownAccess = GENERIC_READ | GENERIC_WRITE | GENERIC_ALL | FILE_READ_DATA | FILE_WRITE_DATA |
                               FILE_READ_EA | FILE_WRITE_EA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES |
                               DELETE | READ_CONTROL | SYNCHRONIZE;
constexpr DWORD kKnownFlags = FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING | FILE_FLAG_RANDOM_ACCESS |
                              FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_DELETE_ON_CLOSE |
                              FILE_FLAG_BACKUP_SEMANTICS;
constexpr DWORD kCreateAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL |
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

int open_nointr(const char* path, int flags, mode_t mode = 0666) {
    int fd;
    do fd = ::open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Sets the attributes a new (or replaced) file gets: the stored bits first (they need a writable mode),
// then READONLY as the permission bits.
void apply_create_attributes(const std::string& host, int fd, DWORD attrs, mode_t mode) {
    fs::store_attributes(host, fd, attrs & fs::kStoredBits);
    // The mask removes the write bits and keeps the rest: 0644 becomes 0444. The descriptor stays
    // writable, since permissions are checked when a file is opened.
    if (attrs & FILE_ATTRIBUTE_READONLY) fchmod(fd, mode & 07555);
}

} // namespace

// Checks the arguments, opens or creates the file, then applies the Windows rules the kernel does
// not know, and registers the share mode before changing any existing content. On success out owns
// descriptor and object; on failure it is empty and the last error is set.
bool open_file(std::u16string_view name, DWORD access, DWORD share, DWORD disposition, DWORD fa,
               OpenedFile& out) {
    out.close();
    out.existed = false;
    if (access & ~kKnownAccess) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    if (share & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // The upper half holds flags and the lower half attributes: 0x04000080 splits into
    // FILE_FLAG_DELETE_ON_CLOSE and FILE_ATTRIBUTE_NORMAL.
    const DWORD flags = fa & 0xFFFF0000u, attrs = fa & 0xFFFFu;
    if ((flags & ~kKnownFlags) || (attrs & ~kCreateAttributes)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    // Only rights to the data count here. An open for attributes alone leaves both wantRead and
    // wantWrite false, which later decides the O_PATH fallback and the share check.
    const bool wantRead = access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
    const bool wantWrite = access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA);
    const bool deleteOnClose = flags & FILE_FLAG_DELETE_ON_CLOSE;
    const bool backup = flags & FILE_FLAG_BACKUP_SEMANTICS;
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING ||
        (disposition == TRUNCATE_EXISTING && !wantWrite)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string host;
    if (!fs::to_host(name, host)) return false;

    int oflags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK; // no blocking on a FIFO; cleared below
    oflags |= wantWrite ? (wantRead ? O_RDWR : O_WRONLY) : O_RDONLY;
    if (flags & FILE_FLAG_WRITE_THROUGH) oflags |= O_DSYNC;

    bool created = false;
    int fd = -1;
    if (disposition == CREATE_NEW) {
        // O_EXCL makes the test for existence and the creation one step, so created is true only
        // if this call made the file.
        fd = open_nointr(host.c_str(), oflags | O_CREAT | O_EXCL);
        if (fd < 0 && errno == EEXIST) {
            SetLastError(ERROR_FILE_EXISTS);
            return false;
        }
        created = fd >= 0;
    } else {
        // Opening and creating are separate steps so that created is exact. If the file appears
        // between them, the second open fails with EEXIST and the round starts again; if it keeps
        // appearing and vanishing, eight rounds are the limit.
        for (int tries = 0; fd < 0 && tries < 8; ++tries) {
            fd = open_nointr(host.c_str(), oflags);
            if (fd >= 0 || errno != ENOENT || (disposition != CREATE_ALWAYS && disposition != OPEN_ALWAYS))
                break;
            fd = open_nointr(host.c_str(), oflags | O_CREAT | O_EXCL);
            if (fd >= 0)
                created = true;
            else if (errno != EEXIST)
                break;
        }
        if (fd < 0 && errno == EISDIR) {
            // A folder opened for writing: only with backup semantics, and then as a folder.
            if (!backup || disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) {
                SetLastError(ERROR_ACCESS_DENIED);
                return false;
            }
            fd = open_nointr(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        if (fd < 0 && errno == EACCES && !wantRead && !wantWrite) {
            // Attribute access only: no read permission is needed.
            fd = open_nointr(host.c_str(), O_PATH | O_CLOEXEC);
        }
    }
    if (fd < 0) {
        fs::set_path_errno(errno, host);
        return false;
    }
    // The descriptor is ours from here: closed on every failure below.
    out.fd = fd;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        qor_set_errno(errno);
        out.close();
        return false;
    }
    // Common exit once the descriptor is open. It removes the file only if this call created it,
    // and stores the code last so that the cleanup cannot replace it.
    auto fail = [&](DWORD code) {
        out.close();
        if (created) unlink(host.c_str());
        SetLastError(code);
        return false;
    };
    if (S_ISDIR(st.st_mode)) {
        if (!backup || disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)
            return fail(ERROR_ACCESS_DENIED);
        if (disposition == CREATE_NEW) return fail(ERROR_FILE_EXISTS);
    }
    if (!created && S_ISREG(st.st_mode)) {
        // No write bit for anyone stands for READONLY. The kernel would not refuse all these
        // cases: a privileged process may write anyway, and deletion depends on the folder's
        // permissions.
        const bool readOnly = (st.st_mode & 0222) == 0;
        const bool replaces = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
        if (readOnly && (wantWrite || deleteOnClose || replaces)) return fail(ERROR_ACCESS_DENIED);
        if (disposition == CREATE_ALWAYS) {
            // As on Windows: replacing a hidden or system file must keep those attributes.
            DWORD have = fs::stored_attributes(host, fd) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
            // Refuses when a stored bit is absent from the request: a hidden file (2) replaced
            // with attributes NORMAL (0x80) leaves 2 & ~0x80 = 2.
            if (have & ~attrs) return fail(ERROR_ACCESS_DENIED);
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        int fl = fcntl(fd, F_GETFL);
        // Later reads and writes are expected to wait for data, so the flag that kept the open
        // from blocking is taken away again.
        if (fl >= 0 && (fl & O_NONBLOCK)) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }

    // Delete-on-close counts as the delete right, so the open conflicts with others that do not
    // share deletion.
    DWORD acc = (wantRead ? kAccRead : 0) | (wantWrite ? kAccWrite : 0) |
                ((access & DELETE) || deleteOnClose ? kAccDelete : 0);
    KType type = KType::File;
    if (is_pipe_mode(st.st_mode))
        type = KType::Pipe;
    else if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))
        type = KType::Device;
    auto obj = std::make_shared<FileObject>(type, acc, st.st_mode);
    obj->dev = st.st_dev;
    obj->ino = st.st_ino;
    // This must come before the truncation below: an open refused for a sharing conflict may not
    // have emptied a file somebody else is using. That is also why O_TRUNC is not among the open
    // flags.
    if (!obj->share.acquire(st.st_dev, st.st_ino, acc, share, S_ISREG(st.st_mode) ? fd : -1))
        return fail(ERROR_SHARING_VIOLATION);
    out.obj = obj;

    if (!created && S_ISREG(st.st_mode) &&
        (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)) {
        if (ftruncate(fd, 0) != 0) {
            // errno is saved because closing the descriptor can change it.
            int e = errno;
            out.close();
            qor_set_errno(e);
            return false;
        }
        // TRUNCATE_EXISTING empties the file but keeps its attributes; only CREATE_ALWAYS gives it
        // the new ones.
        if (disposition == CREATE_ALWAYS) apply_create_attributes(host, fd, attrs, st.st_mode);
    }
    if (created) apply_create_attributes(host, fd, attrs, st.st_mode);
    if (S_ISREG(st.st_mode)) {
        if (flags & FILE_FLAG_SEQUENTIAL_SCAN) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        if (flags & FILE_FLAG_RANDOM_ACCESS) posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    }
    // Registered after the last step that can fail, so an unsuccessful open does not leave an
    // existing file marked for deletion.
    if (deleteOnClose) obj->share.delete_on_last_close(host);
    out.existed = !created;
    return true;
}

} // namespace qor

using namespace qor;

// Sorts the name into device or file and returns INVALID_HANDLE_VALUE, not null, on failure. On
// success it sets the last error too, since callers use it to learn whether the file was there
// before.
HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE templateFile) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (templateFile) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    const bool inherit = sa && sa->bInheritHandle;
    machine::DevicePath dev;
    // Device names are settled here and do not reach open_file: the shadow code is asked first,
    // then the installed opener.
    if (machine::parse_device(name, dev)) {
        HANDLE copy; // a shadow copy opens its point-in-time file, and the files below it, read-only
        if (shadow::open(name, dev, access, share, disposition, flagsAndAttributes, inherit, &copy))
            return copy;
        if (g_device_opener)
            return g_device_opener(name, access, share, disposition, flagsAndAttributes, inherit);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    OpenedFile f;
    if (!open_file(name, access, share, disposition, flagsAndAttributes, f)) return INVALID_HANDLE_VALUE;
    const bool existed = f.existed;
    HANDLE h = f.insert(inherit);
    if (!h) return INVALID_HANDLE_VALUE;
    // Opening an existing file with CREATE_ALWAYS or OPEN_ALWAYS succeeds with
    // ERROR_ALREADY_EXISTS. Otherwise the code is cleared, so an old error is not mistaken for
    // this answer.
    SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)
                     ? ERROR_ALREADY_EXISTS
                     : ERROR_SUCCESS);
    return h;
}

namespace {

// ReadFile and WriteFile: the object's read or write; no overlapped I/O.
template <class Buffer>
BOOL transfer(HANDLE h, Buffer buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped,
              bool (FileObject::*op)(int, Buffer, DWORD, DWORD*)) {
    // Cleared before the checks, so a refused call reports 0 bytes and not what the variable held
    // before.
    if (done) *done = 0;
    if (overlapped) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    int fd = -1;
    auto f = file_get(h, &fd);
    if (!f) return FALSE;
    DWORD n = 0;
    bool ok = ((*f).*op)(fd, buffer, size, &n);
    // Stored on failure as well, because part of the data may have been moved before the error.
    if (done) *done = n;
    return ok;
}

} // namespace

BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) {
    return transfer(h, buffer, toRead, read, overlapped, &FileObject::read);
}

BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped) {
    return transfer(h, buffer, toWrite, written, overlapped, &FileObject::write);
}

BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD method) {
    int fd = -1;
    auto f = file_get(h, &fd);
    if (!f) return FALSE;
    int64_t pos = 0;
    if (!f->seek(fd, distance.QuadPart, method, &pos)) return FALSE;
    if (newPosition) newPosition->QuadPart = pos;
    return TRUE;
}

// The position is split over two 32-bit halves, and the low half is the return value.
// INVALID_SET_FILE_POINTER can also be a real low half, so callers must check the last error.
DWORD SetFilePointer(HANDLE h, LONG distance, PLONG distanceHigh, DWORD method) {
    int fd = -1;
    auto f = file_get(h, &fd);
    if (!f) return INVALID_SET_FILE_POINTER;
    // The low half passes through uint32_t so that its sign does not spill into the high half.
    // High -1 with low -10 joins to 0xFFFFFFFFFFFFFFF6, which is -10. Without a high half,
    // distance is an ordinary signed 32-bit number.
    int64_t dist = distanceHigh ? (int64_t)(((uint64_t)(uint32_t)*distanceHigh << 32) | (uint32_t)distance)
                                : (int64_t)distance;
    if (!distanceHigh) {
        // Without the high part the new position must fit in 32 bits; check before moving.
        int64_t cur = 0, target = 0;
        // A move of 0 from the current position only reads it.
        if (!f->seek(fd, 0, FILE_CURRENT, &cur)) return INVALID_SET_FILE_POINTER;
        int64_t from = cur;
        if (method == FILE_BEGIN)
            from = 0;
        else if (method == FILE_END && !f->size(fd, &from))
            return INVALID_SET_FILE_POINTER;
        target = from + dist;
        // An unknown method or a negative target passes this test and is refused by seek, which
        // sets the fitting error.
        if (method <= FILE_END && target > 0xFFFFFFFFLL) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_SET_FILE_POINTER;
        }
    }
    int64_t pos = 0;
    if (!f->seek(fd, dist, method, &pos)) return INVALID_SET_FILE_POINTER;
    // A position of 0x100000005 is returned as high 1 and low 5.
    if (distanceHigh) *distanceHigh = (LONG)(uint32_t)((uint64_t)pos >> 32);
    SetLastError(ERROR_SUCCESS); // a low part of 0xFFFFFFFF is then told apart from a failure
    return (DWORD)(uint64_t)pos;
}

BOOL GetFileSizeEx(HANDLE h, PLARGE_INTEGER size) {
    int fd = -1;
    auto f = file_get(h, &fd);
    if (!f) return FALSE;
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int64_t s = 0;
    if (!f->size(fd, &s)) return FALSE;
    size->QuadPart = s;
    return TRUE;
}

DWORD GetFileSize(HANDLE h, LPDWORD sizeHigh) {
    int fd = -1;
    auto f = file_get(h, &fd);
    if (!f) return INVALID_FILE_SIZE;
    int64_t s = 0;
    if (!f->size(fd, &s)) return INVALID_FILE_SIZE;
    if (sizeHigh) *sizeHigh = (DWORD)((uint64_t)s >> 32);
    // A file whose low half is 0xFFFFFFFF returns the same value as a failure; the cleared error
    // tells them apart.
    SetLastError(ERROR_SUCCESS);
    return (DWORD)(uint64_t)s;
}

BOOL SetEndOfFile(HANDLE h) {
    int fd = -1;
    auto f = file_get(h, &fd);
    return f && f->set_end(fd);
}

BOOL FlushFileBuffers(HANDLE h) {
    int fd = -1;
    auto f = file_get(h, &fd);
    return f && f->flush(fd);
}

DWORD GetFileType(HANDLE h) {
    int fd = -1;
    auto f = file_get(h, &fd);
    if (!f) return FILE_TYPE_UNKNOWN;
    // FILE_TYPE_UNKNOWN is returned only on failure here, with the error from file_get left in
    // place, so success clears an older code.
    SetLastError(ERROR_SUCCESS);
    return f->file_type();
}

BOOL GetFileTime(HANDLE h, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite) {
    int fd = -1;
    auto f = file_get(h, &fd);
    if (!f) return FALSE;
    fs::Info info;
    if (!fs::info_fd(fd, info)) {
        qor_set_errno(errno);
        return FALSE;
    }
    // Each of the three pointers may be null, and that time is then skipped.
    if (creation) *creation = info.created;
    if (lastAccess) *lastAccess = info.accessed;
    if (lastWrite) *lastWrite = info.written;
    return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE h, LPBY_HANDLE_FILE_INFORMATION out) {
    int fd = -1;
    auto f = file_get(h, &fd);
    if (!f) return FALSE;
    struct stat st {};
    fs::Info info;
    if (!out || fd < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (fstat(fd, &st) != 0 || !fs::info_fd(fd, info)) {
        qor_set_errno(errno);
        return FALSE;
    }
    uint64_t dev = (uint64_t)st.st_dev, ino = (uint64_t)st.st_ino;
    out->dwFileAttributes = fs::attributes_of("", info, fd);
    out->ftCreationTime = info.created;
    out->ftLastAccessTime = info.accessed;
    out->ftLastWriteTime = info.written;
    // Folds the 64-bit device number into 32 bits so that its upper half still counts: 0x100000802
    // gives 0x802 ^ 1 = 0x803.
    out->dwVolumeSerialNumber = (DWORD)(dev ^ (dev >> 32));
    out->nFileSizeHigh = (DWORD)((uint64_t)st.st_size >> 32);
    out->nFileSizeLow = (DWORD)(uint64_t)st.st_size;
    out->nNumberOfLinks = (DWORD)st.st_nlink;
    // The inode number serves as file index. Together with the volume number it lets a caller see
    // that two handles, even from different hard links, refer to one file.
    out->nFileIndexHigh = (DWORD)(ino >> 32);
    out->nFileIndexLow = (DWORD)ino;
    return TRUE;
}

namespace {
timespec to_timespec(const FILETIME* ft) {
    // UTIME_OMIT tells futimens to leave this time unchanged, so a null pointer needs no special
    // handling in the caller.
    timespec ts{0, UTIME_OMIT};
    if (!ft) return ts;
    uint64_t v = ((uint64_t)ft->dwHighDateTime << 32) | ft->dwLowDateTime;
    if (v == 0 || v == ~0ull) return ts;          // 0 and -1 leave the time as it is
    const uint64_t epoch = 116444736000000000ull; // 1601-01-01 to 1970-01-01 in 100 ns
    // The difference is read as signed, so times before 1970 come out negative.
    int64_t rel = (int64_t)(v - epoch);
    int64_t sec = rel / 10000000, rem = rel % 10000000;
    // Division rounds towards zero, but the nanoseconds must not be negative. One unit before 1970
    // gives 0 seconds and -1; adding a second's worth makes it -1 seconds and 9999999 units, or
    // 999999900 ns.
    if (rem < 0) {
        rem += 10000000;
        --sec;
    }
    ts.tv_sec = (time_t)sec;
    ts.tv_nsec = (long)(rem * 100);
    return ts;
}
} // namespace

BOOL SetFileTime(HANDLE h, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite) {
    (void)creation; // the host keeps no settable creation time
    int fd = -1;
    auto f = file_get(h, &fd);
    if (!f) return FALSE;
    // futimens expects the access time first and the modification time second.
    timespec ts[2] = {to_timespec(lastAccess), to_timespec(lastWrite)};
    if (futimens(fd, ts) != 0) {
        qor_set_errno(errno);
        return FALSE;
    }
    return TRUE;
}
