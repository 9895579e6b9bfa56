// FILETIME and SYSTEMTIME conversions, local time, tick counts.
#include "qorwin/error.h"
#include "qorwin/testhook.h"
#include "qorwin/time.h"
#include "testkit/testkit.h"
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

namespace {

// The low half comes first in FILETIME; the cast drops the upper 32 bits.
FILETIME ft_of(uint64_t v) {
    return FILETIME{(DWORD)v, (DWORD)(v >> 32)};
}
uint64_t value(const FILETIME& f) {
    return ((uint64_t)f.dwHighDateTime << 32) | f.dwLowDateTime;
}

// wDayOfWeek stays 0, so a test that compares weekdays has to set it.
SYSTEMTIME st_of(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
    SYSTEMTIME st{};
    st.wYear = y;
    st.wMonth = mo;
    st.wDay = d;
    st.wHour = h;
    st.wMinute = mi;
    st.wSecond = s;
    st.wMilliseconds = ms;
    return st;
}

// Text form of all eight fields, so one string comparison covers the whole structure and a failure
// prints readable dates.
std::string show(const SYSTEMTIME& s) {
    char b[80];
    snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u.%03u dow %u", s.wYear, s.wMonth, s.wDay, s.wHour,
             s.wMinute, s.wSecond, s.wMilliseconds, s.wDayOfWeek);
    return b;
}

constexpr uint64_t k_hour = 36000000000ull;

// Sets TZ for the duration of a test.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* tz) {
        // Copies the old value, since setenv may invalidate the pointer from getenv. m_had tells a
        // variable that was unset from one that was empty.
        if (const char* old = getenv("TZ")) m_old = old, m_had = true;
        setenv("TZ", tz, 1);
        // localtime_r need not look at TZ again by itself, so the change is applied here and once
        // more on the way out.
        tzset();
    }
    ~ZoneGuard() {
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string m_old;
    bool m_had = false;
};

TEST(FileTime, KnownValues) {
    struct Case {
        uint64_t ft;
        SYSTEMTIME st;
        // Kept apart from st because st_of leaves the weekday 0.
        WORD dow;
    };
    // Covers both ends of the range, the 1970 epoch, a leap day, the day after the missing
    // 1900-02-29 and the second after a signed 32-bit time_t runs out.
    const Case cases[] = {
        {0, st_of(1601, 1, 1), 1},
        {116444736000000000ull, st_of(1970, 1, 1), 4},
        {125963012967890000ull, st_of(2000, 2, 29, 12, 34, 56, 789), 2},
        {137919572480000000ull, st_of(2038, 1, 19, 3, 14, 8), 2},
        {94405824000010000ull, st_of(1900, 3, 1, 0, 0, 0, 1), 4},
        {2650467743999990000ull, st_of(9999, 12, 31, 23, 59, 59, 999), 5},
        {0x7FFFFFFFFFFFFFFFull, st_of(30828, 9, 14, 2, 48, 5, 477), 4},
    };
    for (const Case& c : cases) {
        SYSTEMTIME got{};
        FILETIME f = ft_of(c.ft);
        ASSERT_TRUE(FileTimeToSystemTime(&f, &got)) << c.ft;
        SYSTEMTIME want = c.st;
        want.wDayOfWeek = c.dow;
        EXPECT_EQ(show(got), show(want)) << c.ft;
        // The last case lies in 30828, which converts to a SYSTEMTIME but is refused on the way
        // back.
        if (c.st.wYear <= 30827) {
            FILETIME back{};
            ASSERT_TRUE(SystemTimeToFileTime(&c.st, &back)) << show(c.st);
            EXPECT_EQ(value(back), c.ft) << show(c.st);
        }
    }
}

TEST(FileTime, RoundTripsOverTheWholeRange) {
    // Steps of a little over 37 days with changing milliseconds, from 1601 to past 30000.
    for (uint64_t v = 12345; v < 0x7FFF000000000000ull; v += 32000000000000ull + 7770000) {
        uint64_t ms = v - v % 10000; // SYSTEMTIME keeps milliseconds
        FILETIME f = ft_of(ms), back{};
        SYSTEMTIME st{};
        ASSERT_TRUE(FileTimeToSystemTime(&f, &st));
        if (st.wYear > 30827) break;
        st.wDayOfWeek = 6; // ignored on the way back
        ASSERT_TRUE(SystemTimeToFileTime(&st, &back)) << show(st);
        ASSERT_EQ(value(back), ms) << show(st);
    }
    // Every day boundary of a few leap-year transitions.
    for (WORD y : {1700, 1899, 1900, 1996, 2000, 2100, 2400}) {
        uint64_t prev = 0;
        for (WORD m = 1; m <= 12; ++m)
            for (WORD d = 1; d <= 31; ++d) {
                SYSTEMTIME st = st_of(y, m, d, 23, 59, 59, 999), got{};
                FILETIME f{};
                // Days the month does not have are refused and skipped, so the next accepted date
                // must be exactly one day later. A real day wrongly refused would leave a gap of
                // two days below.
                if (!SystemTimeToFileTime(&st, &f)) continue;
                EXPECT_GT(value(f), prev);
                // prev is 0 only before the first date of the year, which has nothing to be
                // compared with.
                if (prev) {
                    EXPECT_EQ(value(f) - prev, 864000000000ull) << show(st);
                }
                prev = value(f);
                ASSERT_TRUE(FileTimeToSystemTime(&f, &got));
                // The weekday is taken from the result, as this test checks only the date and time
                // fields.
                st.wDayOfWeek = got.wDayOfWeek;
                EXPECT_EQ(show(got), show(st));
            }
    }
}

TEST(FileTime, InvalidDatesAreRefused) {
    // Each entry breaks one limit, starting with the last millisecond before 1601 and the first
    // day after 30827. The two 29 February entries are century years without a leap day.
    const SYSTEMTIME bad[] = {
        st_of(1600, 12, 31, 23, 59, 59, 999),
        st_of(30828, 1, 1),
        st_of(2000, 0, 1),
        st_of(2000, 13, 1),
        st_of(2000, 1, 0),
        st_of(2000, 1, 32),
        st_of(1900, 2, 29),
        st_of(2100, 2, 29),
        st_of(2000, 2, 30),
        st_of(2001, 4, 31),
        st_of(2001, 6, 31),
        st_of(2001, 1, 1, 24),
        st_of(2001, 1, 1, 0, 60),
        st_of(2001, 1, 1, 0, 0, 60),
        st_of(2001, 1, 1, 0, 0, 0, 1000),
    };
    for (const SYSTEMTIME& st : bad) {
        FILETIME f{0xAAAAAAAA, 0xAAAAAAAA};
        // Cleared each time, so the error seen below comes from this call and not from the entry
        // before.
        SetLastError(0);
        EXPECT_FALSE(SystemTimeToFileTime(&st, &f)) << show(st);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    }
    const SYSTEMTIME good[] = {st_of(2000, 2, 29), st_of(2400, 2, 29), st_of(30827, 12, 31, 23, 59, 59, 999),
                               st_of(1601, 1, 1)};
    for (const SYSTEMTIME& st : good) {
        FILETIME f{};
        EXPECT_TRUE(SystemTimeToFileTime(&st, &f)) << show(st);
    }
    // The smallest value with the top bit set, one above the largest that KnownValues converts.
    FILETIME high = ft_of(0x8000000000000000ull);
    SYSTEMTIME st{};
    EXPECT_FALSE(FileTimeToSystemTime(&high, &st));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST(FileTime, CompareOrdersByTheWholeValue) {
    struct Case {
        uint64_t a, b;
        LONG want;
    };
    // The second and third rows would come out wrong if the low halves or signed low halves
    // decided; the last would if the whole value were compared as signed.
    const Case cases[] = {
        {5, 5, 0},
        {4, 5, -1},
        {0x100000000ull, 0xFFFFFFFFull, 1}, // the high part decides
        {0x1FFFFFFFFull, 0x200000000ull, -1},
        {0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull, -1},
    };
    for (const Case& c : cases) {
        FILETIME a = ft_of(c.a), b = ft_of(c.b);
        EXPECT_EQ(CompareFileTime(&a, &b), c.want);
        EXPECT_EQ(CompareFileTime(&b, &a), -c.want);
    }
}

TEST(LocalTime, FixedOffsetZone) {
    // In a POSIX TZ string the number is what is added to local time to get UTC, hence the minus
    // sign for a zone in the east.
    ZoneGuard z("QST-3"); // three hours east of UTC
    FILETIME utc = ft_of(125963012967890000ull), local{}, back{};
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    EXPECT_EQ(value(local) - value(utc), 3 * k_hour);
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
    EXPECT_EQ(value(back), value(utc));

    // Three hours on from 22:30 crosses midnight on a leap day, so day, month and weekday must all
    // change.
    SYSTEMTIME u = st_of(2000, 2, 29, 22, 30), l{};
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &u, &l));
    SYSTEMTIME want = st_of(2000, 3, 1, 1, 30);
    want.wDayOfWeek = 3; // a Wednesday
    EXPECT_EQ(show(l), show(want));
    TIME_ZONE_INFORMATION other{};
    EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(&other, &u, &l));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);

    // Before the local offset can be applied.
    FILETIME early = ft_of(0);
    // Local time 0 less three hours would be before 1601, which shift refuses.
    EXPECT_FALSE(LocalFileTimeToFileTime(&early, &back));
}

TEST(LocalTime, DaylightSavingFollowsTheConvertedTime) {
    // The rule is written out in full: summer time runs from the last Sunday of March to the last
    // Sunday of October.
    ZoneGuard z("CET-1CEST,M3.5.0,M10.5.0/3");
    SYSTEMTIME winter = st_of(2021, 1, 15, 12), summer = st_of(2021, 7, 15, 12);
    // Both dates are taken as UTC and lie far from a clock change, so the way back has a single
    // answer.
    for (auto [st, hours] : {std::pair{winter, 1ull}, std::pair{summer, 2ull}}) {
        FILETIME utc{}, local{}, back{};
        ASSERT_TRUE(SystemTimeToFileTime(&st, &utc));
        ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
        EXPECT_EQ(value(local) - value(utc), hours * k_hour) << show(st);
        ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
        EXPECT_EQ(value(back), value(utc)) << show(st);
    }
}

TEST(Clock, NowAgreesAcrossTheCalls) {
    ZoneGuard z("QST-3");
    FILETIME now{}, fromSt{}, fromLocal{};
    SYSTEMTIME utc{}, local{};
    GetSystemTimeAsFileTime(&now);
    GetSystemTime(&utc);
    GetLocalTime(&local);
    ASSERT_TRUE(SystemTimeToFileTime(&utc, &fromSt));
    ASSERT_TRUE(SystemTimeToFileTime(&local, &fromLocal));
    const uint64_t minute = 600000000ull;
    // The values are unsigned, so a minute is added to keep a small negative difference from
    // wrapping. GetSystemTime drops fractions of a millisecond: a difference of -5000 becomes
    // 599995000, still below 2 * minute.
    EXPECT_LT(value(fromSt) - value(now) + minute, 2 * minute); // within a minute either way
    EXPECT_LT(value(fromLocal) - value(fromSt) - 3 * k_hour + minute, 2 * minute);
    EXPECT_GE(utc.wYear, 2020);

    __time64_t t = 0;
    EXPECT_EQ(_time64(&t), t);
    // The same check in seconds, after moving the FILETIME from 1601 to 1970. A difference below
    // -60 turns into a huge unsigned number and fails.
    EXPECT_LT((uint64_t)((int64_t)(value(now) / 10000000 - 11644473600ll) - t + 60), 120u);
}

TEST(Clock, TickCountsAreMonotonicAndWrapAt32Bits) {
    ULONGLONG a = GetTickCount64();
    DWORD b = GetTickCount();
    ULONGLONG c = GetTickCount64();
    EXPECT_LE(a, c);
    // Subtracting in 32 bits stays right across a wrap: from 0xFFFFFFFF to 1 is 2.
    EXPECT_LE((DWORD)(b - (DWORD)a), (DWORD)(c - a)); // b is a's low 32 bits or later
}

TEST(CrtTime, LocalCalendarAndBack) {
    ZoneGuard z("QST-3");
    __time64_t t = 951827696; // 2000-02-29 12:34:56 UTC
    struct tm* tm = _localtime64(&t);
    ASSERT_NE(tm, nullptr);
    // tm_year counts from 1900 and tm_mon from 0, so 100 and 1 mean February 2000.
    EXPECT_EQ(tm->tm_year, 100);
    EXPECT_EQ(tm->tm_mon, 1);
    EXPECT_EQ(tm->tm_mday, 29);
    EXPECT_EQ(tm->tm_hour, 15);
    // _localtime64 returns a buffer it uses again, so the fields are copied before they are
    // changed.
    struct tm copy = *tm;
    // -1 leaves it to mktime to work out whether daylight saving time applies.
    copy.tm_isdst = -1;
    EXPECT_EQ(_mktime64(&copy), t);
    __time64_t negative = -1;
    EXPECT_EQ(_localtime64(&negative), nullptr);
    struct tm old {};
    old.tm_year = 60; // 1960: before the epoch
    old.tm_mday = 1;
    EXPECT_EQ(_mktime64(&old), -1);
}

// The test clock and zone of the description, and the process's own hook ahead of them.
TEST(TestClock, DescriptionStopsTheClockAndSetsTheZone) {
    const char* before = getenv("TZ");
    // Copied because TZ changes below. Here an unset and an empty TZ count as the same.
    std::string old = before ? before : "";
    {
        testkit::VirtualPC pc;
        // The very second at which Berlin goes over to summer time, so local time is already two
        // hours ahead.
        pc.set("Machine", "Clock", "1711846800"); // 2024-03-31 01:00:00 UTC, 03:00 CEST
        pc.set("Machine", "TimeZone", "Europe/Berlin");
        pc.install();
        EXPECT_EQ(_time64(nullptr), 1711846800);
        SYSTEMTIME utc{}, local{};
        GetSystemTime(&utc);
        GetLocalTime(&local);
        EXPECT_EQ(show(utc), "2024-03-31 01:00:00.000 dow 0");
        EXPECT_EQ(show(local), "2024-03-31 03:00:00.000 dow 0");
        // One hour earlier the offset is still one hour, which shows that the zone's rules are
        // applied and not one fixed offset.
        __time64_t t = 1711846800 - 3600; // 00:00 UTC is still 01:00 CET
        struct tm* tm = _localtime64(&t);
        ASSERT_NE(tm, nullptr);
        EXPECT_EQ(tm->tm_hour, 1);
        EXPECT_EQ(tm->tm_isdst, 0);

        // The hook wins over the description's clock; 86400 is one day after the epoch, hence
        // 134774 + 1 days below.
        qor_test_set_clock(TRUE, 86400);
        EXPECT_EQ(_time64(nullptr), 86400);
        FILETIME ft{};
        GetSystemTimeAsFileTime(&ft);
        EXPECT_EQ(value(ft), (uint64_t)(134774 + 1) * 86400 * 10000000);
        // With the hook off, the description's clock counts again, not the host's.
        qor_test_set_clock(FALSE, 0);
        EXPECT_EQ(_time64(nullptr), 1711846800);
    }
    // The next description names neither: the host's clock and the former zone.
    const char* after = getenv("TZ");
    EXPECT_EQ(after ? std::string(after) : std::string(), old);
    // Holds only if the host's clock is later than the stopped time above.
    EXPECT_GT(_time64(nullptr), 1711846800);
}

} // namespace
