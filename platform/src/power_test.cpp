/*
 * Checks the texts formed for sizes, dates and times, and the record kept of restart requests. The
 * text tests run tables of values through the calls, then probe short buffers and refused input.
 * The last test installs a virtual machine, makes two requests with ExitWindowsEx and reads each
 * back with last_power_request, so its counts depend on the order of the calls.
 */
#include "qorwin.h"
#include "qorwin/standin.h"
#include "testkit/testkit.h"
#include <gtest/gtest.h>
#include <climits>
#include <string>

namespace {

std::string u8(const WCHAR* s) {
    return qor_to_utf8(s);
}

TEST(SizeText, ThreeSignificantDigitsCut) {
    // The values sit on both sides of each change of form: bytes to KB at 1,024, fewer decimals at
    // 10 and 100 KB, and the early step to MB at 1,024,000.
    struct Case {
        LONGLONG bytes;
        const char* text;
    } cases[] = {
        {0, "0 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {10239, "9.99 KB"},
        {10240, "10.0 KB"},
        {102399, "99.9 KB"},
        {102400, "100 KB"},
        {1023999, "999 KB"},
        {1024000, "0.97 MB"},
        {1048576, "1.00 MB"},
        {5LL * 1073741824 + 536870912, "5.50 GB"},
        {1099511627776LL, "1.00 TB"},
        {1LL << 60, "1.00 EB"},
        {LLONG_MAX, "7.99 EB"},
    };
    for (const Case& c : cases) {
        WCHAR buf[128];
        EXPECT_EQ(StrFormatByteSizeW(c.bytes, buf, 128), buf);
        EXPECT_EQ(u8(buf), c.text) << c.bytes;
    }
    WCHAR small[4];
    StrFormatByteSizeW(1536, small, 4);
    EXPECT_EQ(u8(small), "1.5"); // cut to the buffer, terminated
}

TEST(DateTimeText, UsShortDateAndTime) {
    // The third number of each time is the weekday, left at 0 because neither text uses it. The
    // hours cover midnight, noon and both halves of the day.
    struct Case {
        SYSTEMTIME st;
        const char* date;
        const char* time;
    } cases[] = {
        {{2026, 12, 0, 19, 6, 5, 9, 0}, "12/19/2026", "6:05:09 AM"},
        {{2001, 1, 0, 2, 0, 0, 0, 0}, "1/2/2001", "12:00:00 AM"},
        {{1999, 7, 0, 31, 12, 30, 59, 0}, "7/31/1999", "12:30:59 PM"},
        {{2010, 10, 0, 10, 23, 59, 1, 0}, "10/10/2010", "11:59:01 PM"},
    };
    for (const Case& c : cases) {
        WCHAR d[260], t[260];
        int n = GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &c.st, nullptr, d, 260);
        EXPECT_EQ(u8(d), c.date);
        // The result counts the terminator, hence one more than the text.
        EXPECT_EQ(n, (int)strlen(c.date) + 1);
        EXPECT_EQ(GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &c.st, nullptr, t, 260), (int)strlen(c.time) + 1);
        EXPECT_EQ(u8(t), c.time);
    }
    // Month 13 must be refused before anything is printed.
    SYSTEMTIME bad{2020, 13, 0, 1, 0, 0, 0, 0};
    WCHAR d[260];
    EXPECT_EQ(GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &bad, nullptr, d, 260), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    SYSTEMTIME ok{2020, 3, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &ok, nullptr, nullptr, 0),
              9); // length only
    // "3/1/2020" needs 9 places, so a buffer of 4 fails instead of being cut as the size text is.
    EXPECT_EQ(GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &ok, nullptr, d, 4), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &ok, u"hh", d, 260), 0); // pictures are not supported
}

// Relies on a description with real power off; otherwise ExitWindowsEx would go on to the system's
// reboot after recording.
TEST(ExitWindows, RequestsAreRecordedNotActedOn) {
    testkit::VirtualPC pc;
    pc.install();
    EXPECT_EQ(qor::machine::last_power_request().count, 0);
    ASSERT_TRUE(ExitWindowsEx(EWX_REBOOT, 0));
    qor::machine::PowerRecord r = qor::machine::last_power_request();
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.flags, (UINT)EWX_REBOOT);
    EXPECT_EQ(r.action, "reboot");
    EXPECT_EQ(r.program, "platform_power_test");
    ASSERT_TRUE(ExitWindowsEx(EWX_SHUTDOWN | EWX_FORCE | EWX_POWEROFF, 0));
    r = qor::machine::last_power_request();
    EXPECT_EQ(r.count, 2);
    // The flags are stored whole: shutdown 1, force 4 and power-off 8 make 13, although the action
    // names only the strongest.
    EXPECT_EQ(r.flags, 13u);
    EXPECT_EQ(r.action, "poweroff");
}

} // namespace
