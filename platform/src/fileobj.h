// File objects behind file, device and pipe handles (internal to the platform layer).
//
// ReadFile, WriteFile, SetFilePointer(Ex), GetFileSize(Ex), SetEndOfFile, FlushFileBuffers and
// GetFileType work on any object that derives from FileObject; a device or a pipe overrides the I/O it
// does differently. The file position is the descriptor's (the open file description's), so duplicated
// and inherited handles share it as on Windows.
#pragma once
#include "kobject.h"
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

namespace qor {

// Rights of an open as the share-mode table sees them: the same bits as FILE_SHARE_READ, _WRITE, _DELETE.
constexpr DWORD kAccRead = 1, kAccWrite = 2, kAccDelete = 4;

// One open in the process-wide share-mode table, keyed by the file's (st_dev, st_ino). The record goes
// with the object: duplicated handles share it, and it is released when the last handle is closed. An
// open for attributes only (no read, write or delete right) takes no part.
//
// Between processes the same rules hold through open-file-description locks on the file itself: an open
// of a regular file keeps a descriptor of its own on which it holds shared locks of one byte for each
// right it has and each right it refuses to share, far beyond any data (kShareLockBase). A new open
// checks the bytes of the rights it conflicts with for a lock of another open (of any process). Locks go
// with the descriptor, so a process that ends, however it ends, leaves none behind.
class ShareRecord {
public:
    ShareRecord() = default;
    ~ShareRecord() { release(); }
    ShareRecord(const ShareRecord&) = delete;
    ShareRecord& operator=(const ShareRecord&) = delete;
    // Enters an open with the given rights (kAcc*) and share mode (FILE_SHARE_*); false with
    // ERROR_SHARING_VIOLATION when it conflicts with an open already entered. fd, when given, is the
    // open's descriptor of a regular file: the open then also holds between processes.
    bool acquire(dev_t dev, ino_t ino, DWORD access, DWORD share, int fd = -1);
    void release();
    bool held() const { return m_id != 0; }
    // The file is deleted (through this path, when it still names the file) once the last open of it in
    // the process is released.
    void delete_on_last_close(const std::string& path);

private:
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    uint64_t m_id = 0;
    int m_lock_fd = -1; // the descriptor holding the locks seen by other processes
};

// First byte of the share locks: read, write and delete rights at +0..+2, refused sharing at +4..+6.
constexpr off_t kShareLockBase = 0x7FFFFFFF00000000LL;

// True when every open of the file, in this process and (when host names it) in others, shares deleting
// (rename and delete are allowed); otherwise ERROR_SHARING_VIOLATION is set.
bool share_allows_delete(dev_t dev, ino_t ino, const std::string& host = {});

struct FileObject : KObject {
    FileObject(KType t, DWORD access, mode_t mode) : KObject(t), access(access), mode(mode) {}
    ~FileObject() override;

    DWORD access; // granted rights: kAcc* bits
    mode_t mode;  // st_mode when opened: the kind of file
    ShareRecord share;
    dev_t dev = 0;
    ino_t ino = 0;

    bool can_read() const;
    bool can_write() const;

    // The I/O of the handle calls; false with the last error set.
    virtual bool read(int fd, void* buffer, DWORD size, DWORD* done);
    virtual bool write(int fd, const void* buffer, DWORD size, DWORD* done);
    virtual bool seek(int fd, int64_t distance, DWORD method, int64_t* position);
    virtual bool size(int fd, int64_t* size);
    virtual bool set_end(int fd);
    virtual bool flush(int fd);
    virtual DWORD file_type() const;
};

// Where a seek from `from` by `distance` lands; false with ERROR_INVALID_PARAMETER when it overflows and
// ERROR_NEGATIVE_SEEK when it falls before the start.
bool seek_target(int64_t from, int64_t distance, int64_t* target);

// The file object of a file-like handle (a FileObject, or a generic one for a descriptor of another
// kind); null with ERROR_INVALID_HANDLE otherwise.
std::shared_ptr<FileObject> file_get(HANDLE h, int* fd);

// An open file that is not (yet) in the handle table: the descriptor is closed, then the object dropped,
// unless insert() hands both to the table.
struct OpenedFile {
    std::shared_ptr<FileObject> obj;
    int fd = -1;
    bool existed = false; // the file was there before the open
    OpenedFile() = default;
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    ~OpenedFile() { close(); }
    void close();
    HANDLE insert(bool inherit);
};
// CreateFileW without the handle (device paths are not opened here).
bool open_file(std::u16string_view name, DWORD access, DWORD share, DWORD disposition,
               DWORD flagsAndAttributes, OpenedFile& out);

// Opener of device paths (\\.\PHYSICALDRIVEn, \\.\X:, ...), installed by the device code. It returns a
// handle or INVALID_HANDLE_VALUE with the last error set. Without one, a device path fails with
// ERROR_FILE_NOT_FOUND (a device that is not described does not exist).
using DeviceOpener = HANDLE (*)(std::u16string_view path, DWORD access, DWORD share, DWORD disposition,
                                DWORD flagsAndAttributes, bool inherit);
void set_device_opener(DeviceOpener opener);

// Host path helpers shared by the file calls.
namespace fs {
// The host path of a Windows path; false with the last error set: ERROR_INVALID_PARAMETER for NULL,
// ERROR_PATH_NOT_FOUND for an empty path, ERROR_INVALID_NAME for '*' or '?' (unless allowed), else the
// path mapping's error (a device path gives ERROR_FILE_NOT_FOUND).
bool to_host(const WCHAR* win, std::string& host, bool allow_wild = false);
bool to_host(std::u16string_view win, std::string& host, bool allow_wild = false);
// The full Windows form of a path (GetFullPathNameW without a buffer); empty for an empty path.
std::u16string full_path(std::u16string_view win);
// The current folder as a Windows path (empty with the last error set when it has none).
std::u16string current_dir();
// The Windows code for a path that the host did not find: ERROR_PATH_NOT_FOUND when its folder is
// missing, else ERROR_FILE_NOT_FOUND.
DWORD missing_code(const std::string& host);
// Sets the last error from errno for an operation on host (ENOENT split as missing_code does).
void set_path_errno(int err, const std::string& host);
// The stored attribute bits of a file (the extended attribute), 0 when there are none.
DWORD stored_attributes(const std::string& host, int fd = -1);
// Attributes of a host path (not following a last symbolic link), INVALID_FILE_ATTRIBUTES with errno set
// when it is missing.
DWORD host_attributes(const std::string& host);
// What the file calls need of a host file (statx: the birth time where the file system keeps one).
struct Info {
    mode_t mode = 0;
    uint64_t size = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    FILETIME created{}, accessed{}, written{};
};
bool info_at(int dirfd, const char* path, bool follow, Info& info); // errno set on failure
bool info_fd(int fd, Info& info);
FILETIME to_filetime(int64_t sec, int64_t nsec);
// The full attributes of a file whose Info is known.
DWORD attributes_of(const std::string& host, const Info& info, int fd = -1);
// The attributes, times and size (0 but for a regular file) of a file whose Info is known, into a
// WIN32_FILE_ATTRIBUTE_DATA or a WIN32_FIND_DATAW.
template <class Data> void fill_data(Data& out, const std::string& host, const Info& info) {
    out.dwFileAttributes = attributes_of(host, info);
    out.ftCreationTime = info.created;
    out.ftLastAccessTime = info.accessed;
    out.ftLastWriteTime = info.written;
    const uint64_t size = S_ISREG(info.mode) ? info.size : 0;
    out.nFileSizeHigh = (DWORD)(size >> 32);
    out.nFileSizeLow = (DWORD)size;
}
// The process's umask, read once (022 when it cannot be read).
mode_t process_umask();
// Sets the stored bits (the extended attribute; removed for 0). Where the file system has no user
// extended attributes the bits are dropped and the call succeeds; false with errno set otherwise.
bool store_attributes(const std::string& host, int fd, DWORD bits);
// The attribute bits kept in the extended attribute (READONLY too, for a folder).
constexpr DWORD kStoredBits = 0x2 | 0x4 | 0x20 | 0x100 | 0x1000 | 0x2000;
} // namespace fs

// Name matching of searches with the Windows rules, without regard to case (find.cpp).
bool wild_match(std::u16string_view pattern, std::u16string_view name);
bool has_wildcards(std::u16string_view s);

} // namespace qor
