// Clock and calendar: SYSTEMTIME, FILETIME (100 ns units since 1601-01-01 UTC), tick counts.
//
// Local time follows the host's time zone (TZ); a conversion between UTC and local time uses the offset
// in force at the time converted.
#pragma once
#include "types.h"
#include <ctime>

QORAPI void GetLocalTime(LPSYSTEMTIME st);
QORAPI void GetSystemTime(LPSYSTEMTIME st);
QORAPI void GetSystemTimeAsFileTime(LPFILETIME ft);
QORAPI DWORD GetTickCount(); // milliseconds since the machine started, wrapping at 2^32
QORAPI ULONGLONG GetTickCount64();

// No time-zone conversion. SystemTimeToFileTime fails (ERROR_INVALID_PARAMETER) on a date or time that
// is not valid (wDayOfWeek is ignored); FileTimeToSystemTime on a value of 2^63 or more.
QORAPI BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st);
QORAPI BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft);
QORAPI BOOL FileTimeToLocalFileTime(const FILETIME* utc, LPFILETIME local);
QORAPI BOOL LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME utc);
QORAPI LONG CompareFileTime(const FILETIME* a, const FILETIME* b); // -1, 0, 1

struct TIME_ZONE_INFORMATION {
    LONG Bias;
    WCHAR StandardName[32];
    SYSTEMTIME StandardDate;
    LONG StandardBias;
    WCHAR DaylightName[32];
    SYSTEMTIME DaylightDate;
    LONG DaylightBias;
};
using LPTIME_ZONE_INFORMATION = TIME_ZONE_INFORMATION*;
// Only the host's own time zone (tz NULL); another one fails with ERROR_NOT_SUPPORTED.
QORAPI BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* tz, const SYSTEMTIME* utc,
                                            LPSYSTEMTIME local);

// 64-bit forms of the C runtime's time calls.
using __time64_t = int64_t;
QORAPI __time64_t _time64(__time64_t* t);
// The local calendar of a time, in a buffer of the calling thread; NULL for a negative time or one the
// host cannot convert.
QORAPI struct tm* _localtime64(const __time64_t* t);
// Local calendar to seconds (daylight saving decided by the system when tm_isdst < 0); -1 on failure.
QORAPI __time64_t _mktime64(struct tm* tm);
// strftime of the C locale into a wide buffer of max characters with its terminator: the characters
// written without it, 0 (an empty text) when the result does not fit or the format is NULL.
QORAPI size_t wcsftime(WCHAR* buffer, size_t max, const WCHAR* format, const struct tm* tm);
