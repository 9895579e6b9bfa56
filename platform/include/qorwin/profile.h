// Private-profile (INI) files with the Windows rules.
//
// Section and key names match without regard to case. Values are read trimmed of surrounding blanks and
// of one pair of surrounding quotes. Lists (section names, key names, section lines) are NUL-separated
// and end with a second NUL; a list that does not fit is cut, ends with two NULs and the result is
// size - 2; a single value that does not fit is cut and the result is size - 1.
//
// File names are Windows paths; a bare name means the Windows folder. Files are read as UTF-16LE (with
// a byte-order mark), UTF-8 (with or without one) or 8-bit text in the ANSI code page, and written back
// in their own encoding; files created here are UTF-16LE with a byte-order mark. A write replaces the
// file atomically under a lock, so concurrent writers (threads or processes) lose nothing, and keeps its
// other lines as they were. A write whose text contains a line end is refused (ERROR_INVALID_PARAMETER).
#pragma once
#include "types.h"

// A value (or with a NULL key the key names of the section, with a NULL section the section names) into
// the buffer; the default (trailing blanks dropped) when the file, section or key is missing. Returns the
// characters copied without the terminating NUL.
QORAPI DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR buffer,
                                      DWORD size, LPCWSTR fileName);
// The value as a number (decimal, or hexadecimal after 0x, with an optional sign); the default when the
// key is missing or empty.
QORAPI UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue, LPCWSTR fileName);
// Creates the file and the section when missing; a NULL value deletes the key, a NULL key the section.
QORAPI BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR fileName);
QORAPI DWORD GetPrivateProfileSectionNamesW(LPWSTR buffer, DWORD size, LPCWSTR fileName);
// The section's lines, "key=value" each, without comments and blank lines.
QORAPI DWORD GetPrivateProfileSectionW(LPCWSTR section, LPWSTR buffer, DWORD size, LPCWSTR fileName);
// Replaces the section's lines with the NUL-separated list (an empty list leaves the section empty; a
// NULL list deletes the section).
QORAPI BOOL WritePrivateProfileSectionW(LPCWSTR section, LPCWSTR lines, LPCWSTR fileName);
// Binary data as two upper-case hexadecimal digits per byte followed by two of a checksum (the low byte
// of the sum of the bytes). A read of the wrong length or checksum fails (ERROR_INVALID_DATA); a NULL
// structure in the write deletes the key.
QORAPI BOOL GetPrivateProfileStructW(LPCWSTR section, LPCWSTR key, LPVOID data, UINT size, LPCWSTR fileName);
QORAPI BOOL WritePrivateProfileStructW(LPCWSTR section, LPCWSTR key, LPVOID data, UINT size,
                                       LPCWSTR fileName);
