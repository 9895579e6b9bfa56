// UTF-16 text: the wide C runtime on char16_t, one ordinal ignore-case comparison, code pages.
#pragma once
#include "types.h"
#include <string>
#include <string_view>

// The one upper-case table of the system (ordinal, locale independent: the simple Unicode case mapping
// of the BMP, built once), used for paths, INI files, the registry and every ignore-case comparison.
// qor_icmp compares the upper-cased code units as unsigned numbers; a shorter prefix sorts first.
QORAPI WCHAR qor_upcase(WCHAR c);
QORAPI WCHAR qor_lowcase(WCHAR c);
QORAPI int qor_icmp(std::u16string_view a, std::u16string_view b); // <0, 0, >0
QORAPI bool qor_iequal(std::u16string_view a, std::u16string_view b);

// Wide C runtime on char16_t (overloads beside the host's wchar_t functions).
QORAPI size_t wcslen(const WCHAR* s);
QORAPI size_t wcsnlen(const WCHAR* s, size_t max);
QORAPI WCHAR* wcscpy(WCHAR* d, const WCHAR* s);
QORAPI WCHAR* wcsncpy(WCHAR* d, const WCHAR* s, size_t n);
QORAPI WCHAR* wcscat(WCHAR* d, const WCHAR* s);
QORAPI WCHAR* wcsncat(WCHAR* d, const WCHAR* s, size_t n);
// The _s forms return 0, or EINVAL / ERANGE with d emptied (when d has room); wcsncpy_s with n = _TRUNCATE
// copies what fits and returns STRUNCATE when it had to cut.
#define _TRUNCATE ((size_t)-1)
#ifndef STRUNCATE
#define STRUNCATE 80
#endif
QORAPI int wcscpy_s(WCHAR* d, size_t size, const WCHAR* s);
QORAPI int wcsncpy_s(WCHAR* d, size_t size, const WCHAR* s, size_t n);
QORAPI int wcscat_s(WCHAR* d, size_t size, const WCHAR* s);
QORAPI const WCHAR* wcschr(const WCHAR* s, WCHAR c);
QORAPI WCHAR* wcschr(WCHAR* s, WCHAR c);
QORAPI const WCHAR* wcsrchr(const WCHAR* s, WCHAR c);
QORAPI WCHAR* wcsrchr(WCHAR* s, WCHAR c);
QORAPI const WCHAR* wcsstr(const WCHAR* s, const WCHAR* sub);
QORAPI WCHAR* wcsstr(WCHAR* s, const WCHAR* sub);
QORAPI int wcscmp(const WCHAR* a, const WCHAR* b);
QORAPI int wcsncmp(const WCHAR* a, const WCHAR* b, size_t n);
QORAPI int _wcsicmp(const WCHAR* a, const WCHAR* b);
QORAPI int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t n);
QORAPI int lstrcmpiW(const WCHAR* a, const WCHAR* b);
QORAPI int lstrcmpW(const WCHAR* a, const WCHAR* b);
QORAPI int lstrlenW(const WCHAR* s);
QORAPI int _stricmp(const char* a, const char* b);
QORAPI int _strnicmp(const char* a, const char* b, size_t n);
QORAPI WCHAR* _wcsdup(const WCHAR* s); // malloc'ed copy, freed with free()
QORAPI WCHAR* _wcsupr(WCHAR* s);
QORAPI WCHAR* _wcslwr(WCHAR* s);
QORAPI WCHAR towupper16(WCHAR c); // same as qor_upcase
QORAPI WCHAR towlower16(WCHAR c);
QORAPI bool iswspace16(WCHAR c);
QORAPI bool iswdigit16(WCHAR c);
QORAPI bool iswalpha16(WCHAR c);
QORAPI bool iswxdigit16(WCHAR c);
// Leading white space and a sign are skipped; text that is not a number gives 0; values beyond the range
// are clamped to it (errno ERANGE for the strto forms). LONG is 32 bits, as on Windows.
QORAPI int _wtoi(const WCHAR* s);
QORAPI int64_t _wtoi64(const WCHAR* s);
QORAPI LONG wcstol16(const WCHAR* s, WCHAR** end, int base);
QORAPI ULONG wcstoul16(const WCHAR* s, WCHAR** end, int base);
QORAPI int64_t wcstoi64(const WCHAR* s, WCHAR** end, int base);
QORAPI uint64_t wcstoui64(const WCHAR* s, WCHAR** end, int base);
QORAPI double wcstod(const WCHAR* s, WCHAR** end); // C locale

// UTF-8 <-> UTF-16 for host calls; strict both ways, as file names must never be mangled.
// qor_from_utf8 fails on text that is not valid UTF-8 (overlong forms, encoded surrogates, values past
// U+10FFFF, cut sequences); qor_to_utf8 fails on a lone surrogate. A failure gives an empty result and
// *ok = false (ok may be null); nothing is ever replaced by U+FFFD. Embedded NULs are kept.
QORAPI std::string qor_to_utf8(std::u16string_view s, bool* ok = nullptr);
QORAPI std::u16string qor_from_utf8(std::string_view s, bool* ok = nullptr);

// 8-bit code pages: CP_ACP, CP_OEMCP and CP_THREAD_ACP are the code page the machine description names
// (UTF-8 by default). Supported: 65001 (UTF-8), 1252, 28591 (Latin-1), 20127 (ASCII), 437; another page
// fails with ERROR_INVALID_PARAMETER.
//
// Windows' rules: srcLen -1 converts up to and including the terminator; dstLen 0 returns the size needed;
// a result that does not fit fills dst with the whole characters that fit and fails with
// ERROR_INSUFFICIENT_BUFFER. 8-bit text that is not valid in its page becomes U+FFFD, or fails with
// ERROR_NO_UNICODE_TRANSLATION under MB_ERR_INVALID_CHARS. A character the page lacks becomes the default
// character ('?' or *defChar; *usedDef set); in UTF-8 a lone surrogate becomes U+FFFD, or fails under
// WC_ERR_INVALID_CHARS. For UTF-8 defChar is ignored and *usedDef tells whether a surrogate was replaced.
// No best-fit mapping is ever made.
#define CP_ACP 0
#define CP_OEMCP 1
#define CP_MACCP 2
#define CP_THREAD_ACP 3
#define CP_UTF8 65001
#define MB_PRECOMPOSED 0x00000001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_NO_BEST_FIT_CHARS 0x00000400
QORAPI UINT GetACP();
QORAPI UINT GetOEMCP();
QORAPI BOOL AreFileApisANSI();
QORAPI int MultiByteToWideChar(UINT codePage, DWORD flags, const char* src, int srcLen, WCHAR* dst,
                               int dstLen);
QORAPI int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* src, int srcLen, char* dst,
                               int dstLen, const char* defChar, BOOL* usedDef);
// Convenience forms with the ANSI code page and the replacements above; *ok = false when something was
// replaced.
QORAPI std::string qor_to_ansi(std::u16string_view s, bool* ok = nullptr);
QORAPI std::u16string qor_from_ansi(std::string_view s, bool* ok = nullptr);
