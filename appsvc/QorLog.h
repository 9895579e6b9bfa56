// The shared log: one user-readable log for every process of the product, in the folder "log" of the
// host folder, appended under a named mutex, rotated by size and swept by age.
#pragma once
#include <qorwin.h>

struct tagQORLOGOPT {
    int LoadLog;        // stored and handed back only
    unsigned LogSize;   // size limit of the current log, KiB (1 to 512 from the settings, else 128)
    unsigned LogExpire; // days a rotated log stays (1 to 7 from the settings, else 3)
};
static_assert(sizeof(tagQORLOGOPT) == 12);

// An open log, read line by line.
using HQORLOG = void*;

// Appends one line "code|time|source|message|" (source NULL: the host program's file name). '|', CR and
// LF are removed from the source and the message.
QORAPI void QorWriteLogText(UINT code, LPCWSTR source, LPCWSTR message);
// The same with a format and its arguments; a ready text that may hold '%' goes in as the argument of
// "%s".
template <class... A>
void QorWriteLog(UINT code, LPCWSTR source, qor::fmt::WFormat<A...> format, const A&... args) {
    std::u16string text = qor::fmt::wformat(format.str, args...);
    QorWriteLogText(code, source, text.c_str());
}

// The time-stamp names ("2026-12-19 06:05:09") of the rotated logs; FALSE with the array empty when
// there is none.
QORAPI BOOL QorGetLogNames(CAtlArray<CString>& names);
// name: NULL or empty (or "brendimor") for the current log, else a time-stamp name; any other name fails
// with ERROR_INVALID_PARAMETER.
QORAPI BOOL QorDeleteLog(LPCWSTR name);
QORAPI BOOL QorSetLogOption(tagQORLOGOPT& options);
QORAPI BOOL QorGetLogOption(tagQORLOGOPT& options);
QORAPI HQORLOG QorOpenLog(LPCWSTR name);
// The next line (without its CR LF), valid until the handle is closed; NULL at the end
// (ERROR_NO_MORE_ITEMS) or for a handle that is not open (ERROR_INVALID_HANDLE).
QORAPI LPCWSTR QorReadLog(HQORLOG log);
QORAPI BOOL QorCloseLog(HQORLOG log);

// The library's start and end call these.
BOOL LogInitialize();
void LogUninitialize();

// Internal steps, reached by the tests.
void DeleteExpireLog();
void GetLogOption(tagQORLOGOPT& options);
// The path of a log name ("%slog\%s.log" with ':' made '_'); FALSE (ERROR_INVALID_PARAMETER) for a name
// that is not the current log's or a time-stamp.
BOOL LogNameToPath(LPCWSTR name, CString& path);
HQORLOG OpenLog(const CString& path);
BOOL IsValidLogHandle(HQORLOG log);

// The reader handle's block: header, the file's bytes, a u32 0.
struct QORLOG_BLOCK {
    DWORD magic; // 'QORL'
    DWORD total; // file size + 16
    DWORD pos;   // byte offset of the next line in the block (starts at 14)
};
static_assert(sizeof(QORLOG_BLOCK) == 12);
constexpr DWORD QORLOG_MAGIC = 0x514F524C;
