// The registry: a file-backed store beside the machine description (registry.ini), shared by every
// process of the machine. Results are Windows error codes; a failure is also set as the last error.
//
// HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER are kept; key and value names match without regard to case.
// Every call reads the store again, and every change rewrites it atomically under a lock, so several
// processes see one registry. A missing store starts with the values the description's [Windows] facts
// give (ProductOptions, Windows NT\CurrentVersion).
#pragma once
#include "types.h"

using LSTATUS = LONG;
using REGSAM = DWORD;

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_EXECUTE 0x20019
#define KEY_ALL_ACCESS 0xF003F

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_QWORD 11

#define REG_OPTION_NON_VOLATILE 0x0000
#define REG_OPTION_VOLATILE 0x0001
#define REG_CREATED_NEW_KEY 1
#define REG_OPENED_EXISTING_KEY 2

#ifndef ERROR_KEY_DELETED
#define ERROR_KEY_DELETED 1018L
#endif

// A missing key is ERROR_FILE_NOT_FOUND. Only options 0 is supported.
QORAPI LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);
// Creates the key and its missing parents; REG_OPTION_VOLATILE is not supported.
QORAPI LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                               REGSAM access, LPSECURITY_ATTRIBUTES security, PHKEY result,
                               LPDWORD disposition);
// With data NULL only the size is given; a buffer that is too small gives ERROR_MORE_DATA and the size.
// A missing value is ERROR_FILE_NOT_FOUND. A NULL or empty name is the key's default value.
QORAPI LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                LPDWORD dataSize);
// Stores the bytes as given (for REG_SZ the size should include the terminating zero).
QORAPI LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data,
                              DWORD dataSize);
QORAPI LSTATUS RegDeleteValueW(HKEY key, LPCWSTR name);
QORAPI LSTATUS RegCloseKey(HKEY key);
// Subkeys in alphabetical order (ignoring case); *nameSize is in characters, without the NUL on return.
QORAPI LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameSize, LPDWORD reserved,
                             LPWSTR keyClass, LPDWORD classSize, PFILETIME lastWrite);
// Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some).
QORAPI LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey);
