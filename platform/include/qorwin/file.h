// Files, folders, file mappings, paths, drives and the shell's file operations.
//
// Paths are Windows paths ("X:\a\b", relative to the current folder, "\\?\X:\a"); the machine description
// maps each drive letter onto a host folder, and Z: is the host's root. Names are matched without regard
// to case. Device paths ("\\.\...") open only what the machine description lists.
//
// Share modes are kept between the opens of this process: a file opened without FILE_SHARE_WRITE refuses
// a second writer with ERROR_SHARING_VIOLATION, a file opened for writing refuses an opener that does not
// share writing, and likewise for reading and deleting. Other processes are not checked.
//
// Attributes: READONLY is the absence of every write permission bit on a file (on a folder it is kept
// with the other bits, so a read-only folder stays writable as on Windows). HIDDEN, SYSTEM, ARCHIVE,
// TEMPORARY, OFFLINE and NOT_CONTENT_INDEXED live in the extended attribute "user.qor.attributes"; on a
// file system without user extended attributes they are dropped without failing the call. Nothing sets
// ARCHIVE implicitly. DIRECTORY marks folders, REPARSE_POINT symbolic links (with DIRECTORY for a link to
// a folder), DEVICE host special files (pipes, sockets, devices); NORMAL is reported when no bit is set.
#pragma once
#include "types.h"

// Access rights.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define FILE_READ_DATA 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_READ_EA 0x0008u
#define FILE_WRITE_EA 0x0010u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define SYNCHRONIZE 0x00100000u

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_ATTRIBUTE_SPARSE_FILE 0x00000200u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define FILE_ATTRIBUTE_COMPRESSED 0x00000800u
#define FILE_ATTRIBUTE_OFFLINE 0x00001000u
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x00002000u
#define FILE_ATTRIBUTE_ENCRYPTED 0x00004000u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_POSIX_SEMANTICS 0x01000000u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u
#define FILE_FLAG_OPEN_NO_RECALL 0x00100000u

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu

#define FILE_TYPE_UNKNOWN 0x0000
#define FILE_TYPE_DISK 0x0001
#define FILE_TYPE_CHAR 0x0002
#define FILE_TYPE_PIPE 0x0003
#define FILE_TYPE_REMOTE 0x8000

#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004u
#define MOVEFILE_WRITE_THROUGH 0x00000008u

#define IO_REPARSE_TAG_SYMLINK 0xA000000Cu

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0; // IO_REPARSE_TAG_SYMLINK for a symbolic link
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14]; // the 8.3 name; empty when the name is a valid 8.3 name itself
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;
using PWIN32_FIND_DATAW = WIN32_FIND_DATAW*;

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard, GetFileExMaxInfoLevel };

struct WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
};
using LPWIN32_FILE_ATTRIBUTE_DATA = WIN32_FILE_ATTRIBUTE_DATA*;

// Files. Every call is synchronous: an OVERLAPPED pointer fails with ERROR_NOT_SUPPORTED. The file position
// belongs to the open file (duplicated and inherited handles share it, as on Windows).
// FILE_FLAG_NO_BUFFERING is accepted without alignment rules; FILE_FLAG_WRITE_THROUGH makes every write
// reach the disk before it returns. FILE_FLAG_BACKUP_SEMANTICS opens folders. The flags not listed above,
// FILE_FLAG_OVERLAPPED, FILE_FLAG_POSIX_SEMANTICS, FILE_FLAG_OPEN_REPARSE_POINT and a template file fail with
// ERROR_NOT_SUPPORTED.
QORAPI HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                          DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile);
QORAPI BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped);
QORAPI BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped);
QORAPI BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD method);
QORAPI DWORD SetFilePointer(HANDLE h, LONG distance, PLONG distanceHigh, DWORD method);
QORAPI BOOL GetFileSizeEx(HANDLE h, PLARGE_INTEGER size);
QORAPI DWORD GetFileSize(HANDLE h, LPDWORD sizeHigh);
QORAPI BOOL SetEndOfFile(HANDLE h);
QORAPI BOOL FlushFileBuffers(HANDLE h);
QORAPI DWORD GetFileType(HANDLE h);
// The creation time is the host's birth time where the file system keeps one, else the last-write time;
// SetFileTime cannot change it (a creation time is ignored).
QORAPI BOOL GetFileTime(HANDLE h, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite);
QORAPI BOOL SetFileTime(HANDLE h, const FILETIME* creation, const FILETIME* lastAccess,
                        const FILETIME* lastWrite);
// The identity of an open file or folder (FILE_FLAG_BACKUP_SEMANTICS opens a folder): two handles name
// the same file when volume serial number and file index agree (a folder seen twice through a bind mount
// or a link has one identity).
struct BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
};
using LPBY_HANDLE_FILE_INFORMATION = BY_HANDLE_FILE_INFORMATION*;
QORAPI BOOL GetFileInformationByHandle(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info);

QORAPI BOOL DeleteFileW(LPCWSTR name);
QORAPI BOOL CopyFileW(LPCWSTR existing, LPCWSTR newName, BOOL failIfExists);
// Fails with ERROR_ALREADY_EXISTS when the target exists (a change of case only is a rename). A file is
// copied across host file systems; a folder is not (ERROR_NOT_SAME_DEVICE).
QORAPI BOOL MoveFileW(LPCWSTR existing, LPCWSTR newName);
// Flags: MOVEFILE_REPLACE_EXISTING, MOVEFILE_COPY_ALLOWED (a file moved to another host file system is
// copied, then deleted) and MOVEFILE_WRITE_THROUGH (the move is on the disk when the call returns);
// others fail with ERROR_NOT_SUPPORTED.
QORAPI BOOL MoveFileExW(LPCWSTR existing, LPCWSTR newName, DWORD flags);
QORAPI BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES sa);
QORAPI BOOL RemoveDirectoryW(LPCWSTR name);

QORAPI DWORD GetFileAttributesW(LPCWSTR name);
QORAPI BOOL GetFileAttributesExW(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info);
// Bits that cannot be set (DIRECTORY, COMPRESSED, ENCRYPTED, SPARSE_FILE, REPARSE_POINT, DEVICE) are ignored.
QORAPI BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes);

// Searches: "*" and "?" wildcards with the Windows rules ("*.*" is every name, "*." the names without an
// extension), matched without regard to case against the long name. Entries come in name order, "." and
// ".." first (not at a drive's root). Host names that are not valid UTF-8 are skipped.
QORAPI HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
QORAPI BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data);
QORAPI BOOL FindClose(HANDLE find);

// Paths. Calls that fill a buffer return the length without the terminator, or, when the buffer is too
// small, the size needed with the terminator (GetModuleFileNameW: cuts the name, returns the buffer size
// with ERROR_INSUFFICIENT_BUFFER).
QORAPI DWORD GetTempPathW(DWORD size, LPWSTR buffer); // $TMPDIR or /tmp, with a trailing backslash
QORAPI UINT GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR tempFileName);
QORAPI DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD size); // existing paths as they are
QORAPI DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer);
QORAPI BOOL SetCurrentDirectoryW(LPCWSTR path);
QORAPI DWORD GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR* filePart);
// An HMODULE is the host's handle of a loaded library (the value dlopen gives); a library's load address
// is accepted as well. NULL is the program.
QORAPI DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);
// The module that holds an address (a library passes the address of one of its own functions or data).
QORAPI HMODULE qor_module_of(const void* address);

// Read-only file mappings.
#define PAGE_NOACCESS 0x01u
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define PAGE_WRITECOPY 0x08u
#define FILE_MAP_COPY 0x0001u
#define FILE_MAP_WRITE 0x0002u
#define FILE_MAP_READ 0x0004u
#define FILE_MAP_ALL_ACCESS 0x000F001Fu
#define QOR_ALLOCATION_GRANULARITY 65536u

// Only file-backed, unnamed mappings with PAGE_READONLY or PAGE_WRITECOPY; NULL on failure. The mapping
// keeps the file open (and its share mode) until the mapping and all its views are gone.
QORAPI HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD maxSizeHigh,
                                 DWORD maxSizeLow, LPCWSTR name);
// FILE_MAP_READ, or FILE_MAP_COPY on a PAGE_WRITECOPY mapping (a private copy: writes never reach the
// file). The offset is a multiple of the allocation granularity; 0 bytes maps to the mapping's end.
QORAPI LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes);
QORAPI BOOL UnmapViewOfFile(LPCVOID address);

// Drives, from the machine description.
#define DRIVE_UNKNOWN 0
#define DRIVE_NO_ROOT_DIR 1
#define DRIVE_REMOVABLE 2
#define DRIVE_FIXED 3
#define DRIVE_REMOTE 4
#define DRIVE_CDROM 5
#define DRIVE_RAMDISK 6

QORAPI UINT GetDriveTypeW(LPCWSTR root);
QORAPI DWORD GetLogicalDrives();
QORAPI DWORD GetLogicalDriveStringsW(DWORD size, LPWSTR buffer);
QORAPI DWORD GetLogicalDriveStringsA(DWORD size, LPSTR buffer);
QORAPI UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);  // no trailing backslash
QORAPI UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size); // the system folder's parent

// Shell file operations.
#define FO_MOVE 0x0001
#define FO_COPY 0x0002
#define FO_DELETE 0x0003
#define FO_RENAME 0x0004
#define FOF_MULTIDESTFILES 0x0001
#define FOF_CONFIRMMOUSE 0x0002
#define FOF_SILENT 0x0004
#define FOF_RENAMEONCOLLISION 0x0008
#define FOF_NOCONFIRMATION 0x0010
#define FOF_WANTMAPPINGHANDLE 0x0020
#define FOF_ALLOWUNDO 0x0040
#define FOF_FILESONLY 0x0080
#define FOF_SIMPLEPROGRESS 0x0100
#define FOF_NOCONFIRMMKDIR 0x0200
#define FOF_NOERRORUI 0x0400
#define FOF_NOCOPYSECURITYATTRIBS 0x0800
#define FOF_NORECURSION 0x1000
#define FOF_NO_UI (FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI | FOF_NOCONFIRMMKDIR)

using FILEOP_FLAGS = WORD;
struct SHFILEOPSTRUCTW {
    HWND hwnd;
    UINT wFunc;
    LPCWSTR pFrom; // NUL-separated paths, ending in a double NUL
    LPCWSTR pTo;
    FILEOP_FLAGS fFlags;
    BOOL fAnyOperationsAborted;
    LPVOID hNameMappings;
    LPCWSTR lpszProgressTitle;
};
using LPSHFILEOPSTRUCTW = SHFILEOPSTRUCTW*;

// FO_DELETE only, permanently and without any window: each path of the list (a file, or a folder with
// everything in it; wildcards in the last name) is deleted, read-only files included, symbolic links
// removed without following them. Drive roots are refused. 0 on success, else a Windows error code.
// FOF_ALLOWUNDO and FOF_FILESONLY fail with ERROR_NOT_SUPPORTED.
QORAPI int SHFileOperationW(LPSHFILEOPSTRUCTW op);
// Creates the folder and every missing parent. ERROR_SUCCESS, ERROR_ALREADY_EXISTS for an existing folder,
// ERROR_DIRECTORY when a file of that name exists, ERROR_PATH_NOT_FOUND below a file, ERROR_BAD_PATHNAME for
// a relative path, or the error of the failing step.
QORAPI int SHCreateDirectoryExW(HWND hwnd, LPCWSTR path, const SECURITY_ATTRIBUTES* sa);
// The text after a drive root ("C:\") or a UNC root ("\\server\share\"); NULL for a path without one.
QORAPI LPCWSTR PathSkipRootW(LPCWSTR path);
QORAPI LPWSTR PathSkipRootW(LPWSTR path);
