// The thread's last error, errno mapped onto Windows codes, and the English texts of those codes.
#include "qorwin/error.h"
#include "qorwin/wstr.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {
// Each thread has its own copy, starting at 0, so a failure on one thread cannot overwrite the
// code another thread is about to read, and no lock is needed.
thread_local DWORD t_last_error = 0;

// One row of the table that qor_error_text scans. The text is a string literal, so its pointer can
// be handed out and stays valid for the whole run. It carries no line ending; FormatMessageW adds
// that.
struct Text {
    DWORD code;
    const char16_t* text;
};

// Windows' own wording for the codes the layer sets.
const Text k_texts[] = {
    {ERROR_SUCCESS, u"The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, u"Incorrect function."},
    {ERROR_FILE_NOT_FOUND, u"The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, u"The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, u"The system cannot open the file."},
    {ERROR_ACCESS_DENIED, u"Access is denied."},
    {ERROR_INVALID_HANDLE, u"The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, u"Not enough storage is available to process this command."},
    {ERROR_INVALID_DATA, u"The data is invalid."},
    {ERROR_OUTOFMEMORY, u"Not enough storage is available to complete this operation."},
    {ERROR_INVALID_DRIVE, u"The system cannot find the drive specified."},
    {ERROR_NO_MORE_FILES, u"There are no more files."},
    {ERROR_WRITE_PROTECT, u"The media is write protected."},
    {ERROR_NOT_READY, u"The device is not ready."},
    {ERROR_CRC, u"Data error (cyclic redundancy check)."},
    {ERROR_SEEK, u"The drive cannot locate a specific area or track on the disk."},
    {ERROR_SECTOR_NOT_FOUND, u"The drive cannot find the sector requested."},
    {ERROR_WRITE_FAULT, u"The system cannot write to the specified device."},
    {ERROR_READ_FAULT, u"The system cannot read from the specified device."},
    {ERROR_GEN_FAILURE, u"A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION,
     u"The process cannot access the file because it is being used by another process."},
    {ERROR_LOCK_VIOLATION,
     u"The process cannot access the file because another process has locked a portion of the file."},
    {ERROR_HANDLE_EOF, u"Reached the end of the file."},
    {ERROR_HANDLE_DISK_FULL, u"The disk is full."},
    {ERROR_NOT_SUPPORTED, u"The request is not supported."},
    {ERROR_FILE_EXISTS, u"The file exists."},
    {ERROR_CANNOT_MAKE, u"The directory or file cannot be created."},
    {ERROR_INVALID_PARAMETER, u"The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, u"The pipe has been ended."},
    {ERROR_OPEN_FAILED, u"The system cannot open the device or file specified."},
    {ERROR_BUFFER_OVERFLOW, u"The file name is too long."},
    {ERROR_DISK_FULL, u"There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, u"This function is not supported on this system."},
    {ERROR_INSUFFICIENT_BUFFER, u"The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, u"The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, u"The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, u"The specified procedure could not be found."},
    {ERROR_NEGATIVE_SEEK, u"An attempt was made to move the file pointer before the beginning of the file."},
    {ERROR_DIR_NOT_EMPTY, u"The directory is not empty."},
    {ERROR_BAD_PATHNAME, u"The specified path is invalid."},
    {ERROR_BUSY, u"The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, u"Cannot create a file when that file already exists."},
    {ERROR_BAD_EXE_FORMAT, u"%1 is not a valid Win32 application."},
    {ERROR_FILENAME_EXCED_RANGE, u"The filename or extension is too long."},
    {ERROR_PIPE_BUSY, u"All pipe instances are busy."},
    {ERROR_NO_DATA, u"The pipe is being closed."},
    {ERROR_MORE_DATA, u"More data is available."},
    {WAIT_TIMEOUT_ERROR, u"The wait operation timed out."},
    {ERROR_NO_MORE_ITEMS, u"No more data is available."},
    {ERROR_DIRECTORY, u"The directory name is invalid."},
    {ERROR_NOT_OWNER, u"Attempt to release mutex not owned by caller."},
    {ERROR_TOO_MANY_POSTS, u"Too many posts were made to a semaphore."},
    {ERROR_PARTIAL_COPY, u"Only part of a ReadProcessMemory or WriteProcessMemory request was completed."},
    {ERROR_INVALID_FLAGS, u"Invalid flags."},
    {ERROR_FILE_INVALID,
     u"The volume for a file has been externally altered so that the opened file is no longer valid."},
    {ERROR_MAPPED_ALIGNMENT,
     u"The base address or the file offset specified does not have the proper alignment."},
    {ERROR_INVALID_ADDRESS, u"Attempt to access invalid address."},
    {ERROR_BADDB, u"The configuration registry database is corrupt."},
    {ERROR_BADKEY, u"The configuration registry key is invalid."},
    {ERROR_CANTOPEN, u"The configuration registry key could not be opened."},
    {ERROR_CANTREAD, u"The configuration registry key could not be read."},
    {ERROR_CANTWRITE, u"The configuration registry key could not be written."},
    {ERROR_SERVICE_DOES_NOT_EXIST, u"The specified service does not exist as an installed service."},
    {ERROR_NO_UNICODE_TRANSLATION,
     u"No mapping for the Unicode character exists in the target multi-byte code page."},
    {ERROR_IO_DEVICE, u"The request could not be performed because of an I/O device error."},
    {ERROR_NOT_FOUND, u"Element not found."},
    {ERROR_CANCELLED, u"The operation was canceled by the user."},
    {ERROR_NOT_ALL_ASSIGNED, u"Not all privileges or groups referenced are assigned to the caller."},
    {ERROR_NO_SUCH_PRIVILEGE, u"A specified privilege does not exist."},
    {ERROR_PRIVILEGE_NOT_HELD, u"A required privilege is not held by the client."},
    {ERROR_INVALID_WINDOW_HANDLE, u"Invalid window handle."},
    {158, u"The segment is already unlocked."},
    {1159, u"The message can be used only with synchronous operations."},
    {1421, u"Control ID not found."},
    {1438, u"Invalid message box style."},
    {1816, u"Not enough quota is available to process this command."},
    {ERROR_TIMEOUT, u"This operation returned because the timeout period expired."},
};
} // namespace

// Reading leaves the code in place, so it can be fetched repeatedly until the same thread sets
// another.
DWORD GetLastError() {
    return t_last_error;
}
void SetLastError(DWORD code) {
    t_last_error = code;
}

// A pure mapping: it changes neither errno nor the thread's last error, which is what
// qor_set_errno adds. Several errno values share one code, so the result cannot be turned back:
// EMFILE and ENFILE both give ERROR_TOO_MANY_OPEN_FILES.
DWORD qor_errno_to_win(int err) {
    switch (err) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        // The three labels share this return, and EROFS is split off here: a read-only file system
        // reports write protection, while EACCES and EPERM report a refused access.
        return err == EROFS ? ERROR_WRITE_PROTECT : ERROR_ACCESS_DENIED;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST:
        // A caller that needs ERROR_FILE_EXISTS for EEXIST has to set it itself before coming
        // here, as open_file does for CREATE_NEW.
        return ERROR_ALREADY_EXISTS;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case EPIPE:
        return ERROR_BROKEN_PIPE;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case EBUSY:
        return ERROR_BUSY;
    case EIO:
        return ERROR_IO_DEVICE;
    case ENXIO:
    case ENODEV:
        return ERROR_NOT_READY;
    case EISDIR:
        // The kernel gives EISDIR when a folder is opened for writing, which Windows reports as a
        // plain refusal.
        return ERROR_ACCESS_DENIED;
    case EXDEV:
        // This code has no row in k_texts, so qor_error_text answers it in a separate test after
        // its scan.
        return 17; // ERROR_NOT_SAME_DEVICE
    case ETIMEDOUT:
        return ERROR_TIMEOUT;
    case ENOSYS:
    case EOPNOTSUPP:
        return ERROR_NOT_SUPPORTED;
    case EILSEQ:
        return ERROR_NO_UNICODE_TRANSLATION;
    case EAGAIN:
        return ERROR_BUSY;
    case ESPIPE:
        return ERROR_SEEK;
    case EFBIG:
        // A file that would pass the size limit is reported like a full disk or an exhausted
        // quota: the write found no room.
        return ERROR_DISK_FULL;
    case ELOOP:
        return ERROR_BAD_PATHNAME;
    default:
        // An errno without a case of its own still has to yield a failure code, since 0 would read
        // as success.
        return ERROR_GEN_FAILURE;
    }
}

// Translates, stores and returns the code in one step. Pass errno straight after the failing call,
// before a cleanup call such as close can replace it. An err of 0 stores ERROR_SUCCESS and so
// clears the last error.
DWORD qor_set_errno(int err) {
    DWORD code = qor_errno_to_win(err);
    SetLastError(code);
    return code;
}

// Returns a pointer to static text that the caller must not free, or null for a code without a
// text. It leaves the last error alone, so FormatMessageW picks its own code for the null case.
const WCHAR* qor_error_text(DWORD code) {
    for (const Text& t : k_texts)
        if (t.code == code) return t.text;
    if (code == 17) return u"The system cannot move the file to a different disk drive.";
    return nullptr;
}

// Supports system messages only. The result is the number of characters written without the
// terminator, and 0 means failure with the reason in the last error. Placeholders such as %1 stay
// in the text as they are, and the source, language and argument parameters are ignored.
DWORD FormatMessageW(DWORD flags, LPCVOID, DWORD id, DWORD, LPWSTR buffer, DWORD size, void*) {
    // A request that also names a string source or an argument array is refused as a whole, rather
    // than answered with a system text that ignores part of it.
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) ||
        (flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY))) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    if (!buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const WCHAR* text = qor_error_text(id);
    if (!text) {
        SetLastError(317); // ERROR_MR_MID_NOT_FOUND
        return 0;
    }
    // The line break counts towards the length: "Access is denied." has 17 characters, so the call
    // returns 19 and needs room for 20 with the terminator.
    std::u16string s = std::u16string(text) + u"\r\n";
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // In this mode size is a minimum in characters, so the larger of size and the needed
        // length is allocated: 20 needed with size 64 gives 64, with size 0 gives 20. The block
        // comes from calloc because LocalFree releases it with free.
        auto* p = static_cast<WCHAR*>(calloc(s.size() + 1 < size ? size : s.size() + 1, sizeof(WCHAR)));
        if (!p) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        // Here buffer is really the address of the caller's pointer, so the text goes into the new
        // block and the block's address is stored through buffer.
        memcpy(p, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
        *reinterpret_cast<WCHAR**>(buffer) = p;
        return (DWORD)s.size();
    }
    // Checked before copying, so a buffer that is too small is left untouched instead of receiving
    // a cut-off text.
    if (s.size() + 1 > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(buffer, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
    return (DWORD)s.size();
}

// Counterpart of the allocation in FormatMessageW, so mem must come from malloc or calloc, or be
// null, which free ignores. The null result is the Windows sign of success.
HANDLE LocalFree(HANDLE mem) {
    free(mem);
    return nullptr;
}

// Widens a function name once and keeps it, so later calls with the same characters return the
// same pointer. The lookup goes by content and not by address, and func must not be null.
const WCHAR* qor_widen_func(const char* func) {
    static std::mutex lock;
    // Allocated once and not destroyed, so returned pointers remain usable even while static
    // destructors run.
    static auto* names = new std::unordered_map<std::string, std::u16string>;
    std::lock_guard g(lock);
    auto it = names->find(func);
    if (it == names->end()) {
        std::u16string w;
        // The step through unsigned char stops sign extension: a byte 0xE9 becomes 0x00E9 and not
        // 0xFFE9 where char is signed.
        for (const char* p = func; *p; ++p) w += (char16_t)(unsigned char)*p; // identifiers are ASCII
        it = names->emplace(func, std::move(w)).first;
    }
    // The pointer outlives the lock because entries are not erased or changed, and an
    // unordered_map keeps its elements in place when it rehashes.
    return it->second.c_str();
}
