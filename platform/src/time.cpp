// Clock and calendar calls.
#include "qorwin/time.h"
#include "qorwin/error.h"
#include "qorwin/wstr.h"
#include "machine.h"
#include <ctime>

namespace {

constexpr int64_t k_ticks_per_sec = 10000000;   // FILETIME units per second
// 1601 to 1969 has 92 years divisible by 4, less 1700, 1800 and 1900: 369 * 365 + 89 = 134774.
constexpr int64_t k_days_1601_to_1970 = 134774; // 369 years, 89 of them leap
constexpr int64_t k_secs_1601_to_1970 = k_days_1601_to_1970 * 86400;
constexpr int64_t k_secs_year_3000_end = 32535215999; // 3000-12-31 23:59:59 UTC

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day falls at the very end.
    y -= m <= 2;
    // Rounds toward minus infinity, since plain division would put negative years in the wrong
    // 400-year era and make yoe negative.
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = (unsigned)(y - era * 400);
    // (153 * months since March + 2) / 5 gives the days before that month. For 2000-02-29: y =
    // 1999, era = 4, yoe = 399, doy = 337 + 28 = 365.
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. 2000-02-29
    // continues as doe = 146096 and gives 11016.
    return era * 146097 + (int64_t)doe - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = (unsigned)(z - era * 146097);
    // The corrections take out leap days before dividing by 365. The last day of an era, 146096,
    // becomes 145999 and gives year 399; uncorrected it would give 400.
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Inverts the month formula of days_from_civil: doy 365 gives mp = 11, which is February, and
    // d = 365 - 337 + 1 = 29.
    unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February go back to the calendar year that days_from_civil took them out of.
    y = (int64_t)yoe + era * 400 + (m <= 2);
}

bool leap(unsigned y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(unsigned y, unsigned m) {
    static const unsigned k_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1 to 12, as it indexes the table.
    return m == 2 && leap(y) ? 29 : k_days[m - 1];
}

uint64_t ft_value(const FILETIME& ft) {
    return ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
}

void set_ft(FILETIME& ft, uint64_t v) {
    ft.dwLowDateTime = (DWORD)v;
    ft.dwHighDateTime = (DWORD)(v >> 32);
}

BOOL invalid() {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

// Seconds since 1970 (floored) of a FILETIME value.
int64_t unix_secs(uint64_t v) {
    // v is unsigned, so the division already rounds down and times before 1970 are floored too: 0
    // gives -11644473600.
    return (int64_t)(v / k_ticks_per_sec) - k_secs_1601_to_1970;
}

// The local time's offset from UTC (seconds east) in force at a time.
bool local_offset(int64_t unixSecs, int64_t& off) {
    int64_t unused;
    qor::machine::fixed_clock(unused); // reads the description and takes its time zone
    time_t t = (time_t)unixSecs;
    struct tm tm {};
    if (!localtime_r(&t, &tm)) return false;
    // tm_gmtoff includes daylight saving time, so the result depends on the moment asked about.
    off = tm.tm_gmtoff;
    return true;
}

BOOL shift(const FILETIME* in, LPFILETIME out, int64_t offSecs) {
    // The sum is complete before out is written, so in and out may be the same object.
    int64_t v = (int64_t)ft_value(*in) + offSecs * k_ticks_per_sec;
    // A result before 1601 has no FILETIME: value 0 moved three hours back is refused.
    if (v < 0) return invalid();
    set_ft(*out, (uint64_t)v);
    return TRUE;
}

void fill(SYSTEMTIME& st, const struct tm& tm, long nsec) {
    st.wYear = (WORD)(tm.tm_year + 1900);
    st.wMonth = (WORD)(tm.tm_mon + 1);
    st.wDayOfWeek = (WORD)tm.tm_wday;
    st.wDay = (WORD)tm.tm_mday;
    st.wHour = (WORD)tm.tm_hour;
    st.wMinute = (WORD)tm.tm_min;
    // A leap second reported as 60 becomes 59, because SystemTimeToFileTime refuses anything
    // higher.
    st.wSecond = (WORD)(tm.tm_sec > 59 ? 59 : tm.tm_sec);
    st.wMilliseconds = (WORD)(nsec / 1000000);
}

// The wall clock: the host's, or the time a test stopped it at (machine.h fixed_clock).
timespec wall_clock() {
    // Zeroed so that a stopped clock, which gives whole seconds, has no fraction.
    timespec ts{};
    int64_t fixed = 0;
    if (qor::machine::fixed_clock(fixed))
        ts.tv_sec = (time_t)fixed;
    else
        clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

} // namespace

void GetLocalTime(LPSYSTEMTIME st) {
    timespec ts = wall_clock();
    struct tm tm {};
    // wall_clock has called fixed_clock by now, so the description's time zone is already in
    // place.
    localtime_r(&ts.tv_sec, &tm);
    fill(*st, tm, ts.tv_nsec);
}

void GetSystemTime(LPSYSTEMTIME st) {
    timespec ts = wall_clock();
    struct tm tm {};
    gmtime_r(&ts.tv_sec, &tm);
    fill(*st, tm, ts.tv_nsec);
}

void GetSystemTimeAsFileTime(LPFILETIME ft) {
    timespec ts = wall_clock();
    set_ft(*ft, (uint64_t)(((int64_t)ts.tv_sec + k_secs_1601_to_1970) * k_ticks_per_sec + ts.tv_nsec / 100));
}

ULONGLONG GetTickCount64() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts); // counts while suspended, as Windows' tick count does
    return (ULONGLONG)ts.tv_sec * 1000 + (ULONGLONG)ts.tv_nsec / 1000000;
}

DWORD GetTickCount() {
    // Keeps the low 32 bits, so the count starts again at 0 after 2^32 ms, about 49.7 days.
    return (DWORD)GetTickCount64();
}

BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
    if (!ft || !st) return invalid();
    uint64_t v = ft_value(*ft);
    // The largest value accepted, 2^63 - 1, falls in the year 30828, so the year fits a WORD.
    if (v >> 63) return invalid();
    uint64_t secs = v / k_ticks_per_sec;
    int64_t days = (int64_t)(secs / 86400);
    unsigned rem = (unsigned)(secs % 86400);
    int64_t y;
    unsigned m, d;
    civil_from_days(days - k_days_1601_to_1970, y, m, d);
    st->wYear = (WORD)y;
    st->wMonth = (WORD)m;
    st->wDay = (WORD)d;
    st->wDayOfWeek = (WORD)((days + 1) % 7); // 1601-01-01 was a Monday
    st->wHour = (WORD)(rem / 3600);
    st->wMinute = (WORD)(rem / 60 % 60);
    st->wSecond = (WORD)(rem % 60);
    st->wMilliseconds = (WORD)(v / 10000 % 1000);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
    if (!st || !ft) return invalid();
    // The month is checked before days_in_month uses it as an index. wDayOfWeek is ignored. The
    // year stops at 30827, although FileTimeToSystemTime can produce dates in 30828.
    if (st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
        st->wDay > days_in_month(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 ||
        st->wSecond > 59 || st->wMilliseconds > 999)
        return invalid();
    int64_t days = days_from_civil(st->wYear, st->wMonth, st->wDay) + k_days_1601_to_1970;
    int64_t secs = days * 86400 + st->wHour * 3600 + st->wMinute * 60 + st->wSecond;
    set_ft(*ft, (uint64_t)(secs * k_ticks_per_sec + (int64_t)st->wMilliseconds * 10000));
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, LPFILETIME local) {
    if (!utc || !local || (ft_value(*utc) >> 63)) return invalid();
    int64_t off = 0;
    if (!local_offset(unix_secs(ft_value(*utc)), off)) return invalid();
    return shift(utc, local, off);
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME utc) {
    if (!local || !utc || (ft_value(*local) >> 63)) return invalid();
    int64_t l = unix_secs(ft_value(*local));
    // The offset in force at the UTC time sought: start from the one at the local reading and settle.
    int64_t off = 0;
    if (!local_offset(l, off)) return invalid();
    // Near a clock change the first guess can be wrong. With CET turning to CEST at 01:00 UTC,
    // local 01:30 read as UTC gives two hours; the first round looks at 23:30 UTC and gets one
    // hour, the second at 00:30 UTC confirms it.
    for (int i = 0; i < 2; ++i) {
        int64_t next = 0;
        if (!local_offset(l - off, next)) return invalid();
        off = next;
    }
    return shift(local, utc, -off);
}

LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
    uint64_t x = ft_value(*a), y = ft_value(*b);
    return x < y ? -1 : x > y ? 1 : 0;
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* tz, const SYSTEMTIME* utc,
                                     LPSYSTEMTIME local) {
    // Only the machine's own zone, passed as null, is supported.
    if (tz) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    FILETIME u, l;
    if (!local || !SystemTimeToFileTime(utc, &u) || !FileTimeToLocalFileTime(&u, &l)) return invalid();
    return FileTimeToSystemTime(&l, local);
}

__time64_t _time64(__time64_t* t) {
    __time64_t now = (__time64_t)wall_clock().tv_sec;
    if (t) *t = now;
    return now;
}

struct tm* _localtime64(const __time64_t* t) {
    int64_t unused;
    qor::machine::fixed_clock(unused); // reads the description and takes its time zone
    // One buffer per thread, overwritten by that thread's next call; a caller that keeps the
    // result must copy it.
    thread_local struct tm buf;
    if (!t || *t < 0 || *t > k_secs_year_3000_end) return nullptr;
    time_t v = (time_t)*t;
    return localtime_r(&v, &buf);
}

__time64_t _mktime64(struct tm* tm) {
    if (!tm) return -1;
    int64_t unused;
    qor::machine::fixed_clock(unused);
    // mktime reads the fields as local time and may normalise them in place. Its failure value -1
    // is caught by the same test as times before 1970.
    time_t v = mktime(tm);
    if (v < 0 || v > k_secs_year_3000_end) return -1;
    return (__time64_t)v;
}

size_t wcsftime(WCHAR* buffer, size_t max, const WCHAR* format, const struct tm* tm) {
    if (!buffer || max == 0) return 0;
    // Ends the string first, so each later return of 0 leaves an empty buffer.
    buffer[0] = 0;
    if (!format || !tm) return 0;
    std::string f = qor_to_utf8(format);
    if (f.empty()) return 0;
    // Each conversion of the C locale gives at most a few dozen bytes.
    std::string out(f.size() * 64 + 64, '\0');
    size_t n = strftime(out.data(), out.size(), f.c_str(), tm);
    if (n == 0) return 0;
    out.resize(n);
    std::u16string w = qor_from_utf8(out);
    // max counts UTF-16 units including the terminator, so "2024" needs 5. A result that does not
    // fit is dropped, not cut short.
    if (w.size() + 1 > max) return 0;
    for (size_t i = 0; i < w.size(); ++i) buffer[i] = w[i];
    buffer[w.size()] = 0;
    return w.size();
}
