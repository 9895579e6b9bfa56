// Core helpers: files, folders and texts; CRC-32; packed date and build number.
#pragma once
#include "QorHeap.h"
#include <qorwin.h>

// Files and folders (Windows paths).
QORAPI BOOL QorIsDir(const WCHAR* path);
QORAPI BOOL QorIsFile(const WCHAR* path);
QORAPI BOOL QorGetFileSize(const WCHAR* path, UINT64& size, UINT align);
QORAPI BOOL QorIsFileReadable(const WCHAR* path);
QORAPI BOOL QorRemoveFile(const WCHAR* path);
QORAPI BOOL QorCreateDir(const WCHAR* path, DWORD attributes);
QORAPI BOOL QorDeleteDir(const WCHAR* path, BOOL recursive);

// Lists of names: the list holds separator + name + separator (compared without regard to case).
QORAPI BOOL QorFindName(const WCHAR* list, const WCHAR* name, WCHAR separator);
QORAPI BOOL QorFindExtName(const WCHAR* extList, const WCHAR* fileName);

// 8-bit <-> wide text in the code page of the file functions, cut to the destination and terminated.
QORAPI void QorCharToTChar(const char* src, WCHAR* dst, UINT dstChars);
QORAPI void QorTCharToChar(const WCHAR* src, char* dst, int dstSize);

// 1-based index of the lowest set bit; 0 for 0.
QORAPI DWORD ffs(DWORD value);

// CRC-32 with the shared table (filled for 0xEDB88320 at load).
extern "C" QORAPI void libqorpub_crc32_reset(DWORD polynomial);
extern "C" QORAPI DWORD libqorpub_crc32_calc(const BYTE* data, DWORD length);

// Date and time for packing: century, year within the century, month, unused, day, hour, minute.
#pragma pack(push, 1)
struct QOR_PACK_DATE {
    BYTE century;
    BYTE year;
    BYTE month;
    BYTE unused;
    BYTE day;
    BYTE hour;
    BYTE minute;
};
#pragma pack(pop)
static_assert(sizeof(QOR_PACK_DATE) == 7);

// Packed date and time: century bits 31-27, year 26-20, month 19-16, day 15-11, hour 10-6, minute 5-0.
extern "C" QORAPI DWORD libqorpub_convert_systime_dword(const QOR_PACK_DATE* date);
// Packs a YYYYMMDDhhmmss stamp and formats the number with the caller's format (one 32-bit unsigned
// conversion); a process-heap text, or NULL.
extern "C" QORAPI WCHAR* libqorpub_encrypt_build_num(const WCHAR* format, const WCHAR* digits);
// The library's build stamp, packed and formatted with "%lu".
QORAPI CString QorEncryptBuildNum();
