// Due rules under the test clock in a zone with daylight saving, the schedule and last-run texts in
// English and Chinese, and the task exports' own rules.
#include "QorLang.h"
#include "QorPub2Module.h"
#include "Scheduler.h"
#include "backup.h"
#include "testkit/testkit.h"

#include <qorwin/testhook.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// Central European time: CET, CEST from the last Sunday of March 02:00 to the last Sunday of October
// 03:00 (in 2024: March 31 and October 27).
constexpr const char* kZone = "CET-1CEST,M3.5.0,M10.5.0/3";

// The machine of these tests: the zone above, the clock stopped by each case.
class DueTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_pc.set("Machine", "TimeZone", kZone);
        m_pc.install();
    }
    void TearDown() override { qor_test_set_clock(FALSE, 0); }
    testkit::VirtualPC m_pc;
};

// Seconds of a local time "YYYY-MM-DD HH:MM:SS" (daylight saving by the zone).
INT64 at(const char* text) {
    struct tm tm {};
    EXPECT_EQ(sscanf(text, "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                     &tm.tm_sec),
              6)
        << text;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    return _mktime64(&tm);
}

// Whether the task is due with the clock stopped at the local time.
bool due(const SCHEDULER_TASK& t, const char* now) {
    qor_test_set_clock(TRUE, at(now));
    return sched::IsTaskDue(t, _time64(nullptr));
}

SCHEDULER_TASK task(int type, int hour, int minute, int missed, const char* last,
                    const char* created = nullptr) {
    SCHEDULER_TASK t;
    t.Schedule.TaskType = type;
    t.Schedule.Hour = hour;
    t.Schedule.Minute = minute;
    t.Schedule.RunMissedTask = missed;
    t.LastTime = last ? at(last) : 0;
    t.CreateTime = created ? at(created) : at("2024-01-01 00:00:00");
    return t;
}

struct Row {
    const char* now;
    bool want;
};

void expect_rows(const SCHEDULER_TASK& t, std::initializer_list<Row> rows, const char* what) {
    for (const Row& r : rows) EXPECT_EQ(due(t, r.now), r.want) << what << " at " << r.now;
}

TEST_F(DueTest, DailyWindowAndMissedRuns) {
    // Every day at 09:00, last run yesterday at 09:00: due from 09:00:00 to 09:14:59.
    SCHEDULER_TASK t = task(TASK_DAILY, 9, 0, 0, "2024-03-12 09:00:00");
    t.Schedule.Daily.MinorType = DAILY_EVERY_DAY;
    expect_rows(t,
                {{"2024-03-13 08:59:59", false},
                 {"2024-03-13 09:00:00", true},
                 {"2024-03-13 09:14:59", true},
                 {"2024-03-13 09:15:00", false},
                 {"2024-03-13 23:00:00", false}},
                "daily");
    t.Schedule.RunMissedTask = 1;
    expect_rows(t, {{"2024-03-13 09:15:00", true}, {"2024-03-13 08:00:00", false}}, "daily, missed");
    // Ran today, or cancelled today: not again.
    SCHEDULER_TASK ran = t;
    ran.LastTime = at("2024-03-13 09:01:00");
    EXPECT_FALSE(due(ran, "2024-03-13 09:05:00"));
    SCHEDULER_TASK cancelled = t;
    cancelled.CancelTime = at("2024-03-13 09:02:00");
    EXPECT_FALSE(due(cancelled, "2024-03-13 09:20:00"));
    // Yesterday's slot missed (last run two days ago): due before today's slot with RunMissedTask.
    SCHEDULER_TASK old = t;
    old.LastTime = at("2024-03-11 09:00:00");
    EXPECT_TRUE(due(old, "2024-03-13 06:00:00"));
    old.Schedule.RunMissedTask = 0;
    EXPECT_FALSE(due(old, "2024-03-13 06:00:00"));
    // Created at 10:00 with a slot at 09:00: not due today even with RunMissedTask.
    SCHEDULER_TASK fresh = task(TASK_DAILY, 9, 0, 1, nullptr, "2024-03-13 10:00:00");
    EXPECT_FALSE(due(fresh, "2024-03-13 10:05:00"));
    EXPECT_TRUE(due(fresh, "2024-03-14 09:00:00"));
}

TEST_F(DueTest, DailyWeekdaysAndEveryFewDays) {
    // Monday 2024-03-18 before the slot: Friday's slot was missed after a run on Thursday.
    SCHEDULER_TASK t = task(TASK_DAILY, 9, 0, 1, "2024-03-14 09:00:00");
    t.Schedule.Daily.MinorType = DAILY_WEEKDAYS;
    EXPECT_TRUE(due(t, "2024-03-18 07:00:00"));
    t.LastTime = at("2024-03-15 09:05:00"); // ran on Friday after its slot
    EXPECT_FALSE(due(t, "2024-03-18 07:00:00"));
    EXPECT_TRUE(due(t, "2024-03-18 09:00:00"));
    // Saturday and Sunday: only the missed Friday slot.
    EXPECT_FALSE(due(t, "2024-03-16 09:00:00"));
    t.LastTime = at("2024-03-14 09:00:00");
    EXPECT_TRUE(due(t, "2024-03-16 12:00:00"));
    EXPECT_TRUE(due(t, "2024-03-17 12:00:00"));
    t.Schedule.RunMissedTask = 0;
    EXPECT_FALSE(due(t, "2024-03-16 12:00:00"));

    // Every 3 days at 09:00, last run on the 10th: not before the 13th at 08:00 (3 days less an hour).
    SCHEDULER_TASK c = task(TASK_DAILY, 9, 0, 0, "2024-03-10 09:00:00");
    c.Schedule.Daily.MinorType = DAILY_EVERY_COUNT;
    c.Schedule.Daily.DayCount = 3;
    expect_rows(c,
                {{"2024-03-12 09:00:00", false},
                 {"2024-03-13 09:00:00", true},
                 {"2024-03-13 09:15:00", false},
                 {"2024-03-14 09:10:00", true}},
                "every 3 days");
    c.Schedule.RunMissedTask = 1;
    EXPECT_TRUE(due(c, "2024-03-13 18:00:00"));
    c.Schedule.Daily.MinorType = 3;
    EXPECT_FALSE(due(c, "2024-03-13 09:00:00"));
}

TEST_F(DueTest, PeriodOneTimeWeeklyAndMonthly) {
    // Every 2 hours after a run at 08:00: after 10:00:00, not at 10:00:00 exactly.
    SCHEDULER_TASK p = task(TASK_PERIOD, 0, 0, 0, "2024-03-13 08:00:00");
    p.Schedule.Period.Count = 2;
    p.Schedule.Period.MinorType = PERIOD_HOURS;
    expect_rows(p, {{"2024-03-13 10:00:00", false}, {"2024-03-13 10:00:01", true}}, "period");
    p.Schedule.Period.MinorType = PERIOD_MINUTES;
    p.Schedule.Period.Count = 1;
    EXPECT_TRUE(due(p, "2024-03-13 08:01:01"));
    p.Schedule.Period.MinorType = 2;
    EXPECT_FALSE(due(p, "2024-03-14 08:00:00"));

    // Once, on 2024-03-20 at 14:30.
    SCHEDULER_TASK o = task(TASK_ONETIME, 14, 30, 0, nullptr);
    o.Schedule.OneTime = {20, 3, 2024, 0};
    expect_rows(
        o, {{"2024-03-20 14:29:59", false}, {"2024-03-20 14:30:00", true}, {"2024-03-20 14:45:00", false}},
        "one time");
    o.Schedule.RunMissedTask = 1;
    EXPECT_TRUE(due(o, "2024-03-25 08:00:00"));
    o.LastTime = at("2024-03-20 14:31:00");
    EXPECT_FALSE(due(o, "2024-03-25 08:00:00"));

    // Every 2 weeks on Wednesday (2024-03-13): last run 8 days before is not 14 days less an hour.
    SCHEDULER_TASK w = task(TASK_WEEKLY, 9, 0, 0, "2024-03-05 09:00:00");
    w.Schedule.Weekly.WeeklyCount = 2;
    w.Schedule.Weekly.WeeklyDayMask = 1 << 3;
    EXPECT_FALSE(due(w, "2024-03-13 09:00:00"));
    w.LastTime = at("2024-02-28 09:00:00");
    EXPECT_TRUE(due(w, "2024-03-13 09:00:00"));
    EXPECT_FALSE(due(w, "2024-03-14 09:00:00")); // Thursday's bit is clear
    w.Schedule.RunMissedTask = 1;
    EXPECT_TRUE(due(w, "2024-03-14 09:00:00")); // past the interval: due on any day

    // Monthly on day 31: no run day in April; on May 1 due at any hour when R is before April 30 09:00.
    SCHEDULER_TASK m = task(TASK_MONTHLY, 9, 0, 1, "2024-03-31 09:00:00");
    m.Schedule.Monthly.MinorType = MONTHLY_DAY;
    m.Schedule.Monthly.MonthCount = 31;
    EXPECT_FALSE(due(m, "2024-04-30 09:00:00"));
    EXPECT_TRUE(due(m, "2024-05-01 03:00:00"));
    m.LastTime = at("2024-04-30 09:30:00");
    EXPECT_FALSE(due(m, "2024-05-01 03:00:00"));
    m.Schedule.RunMissedTask = 0;
    m.LastTime = at("2024-03-31 09:00:00");
    EXPECT_FALSE(due(m, "2024-05-01 03:00:00"));
    // The last Friday: March 29, 2024.
    SCHEDULER_TASK n = task(TASK_MONTHLY, 9, 0, 0, "2024-02-23 09:00:00");
    n.Schedule.Monthly.MinorType = MONTHLY_WEEKDAY;
    n.Schedule.Monthly.WeekdaySeq = 4;
    n.Schedule.Monthly.Weekday = 5;
    expect_rows(n, {{"2024-03-22 09:00:00", false}, {"2024-03-29 09:00:00", true}}, "last Friday");
    // Manual tasks never.
    EXPECT_FALSE(due(task(TASK_MANUAL, 9, 0, 1, nullptr), "2024-03-29 09:00:00"));
}

// The days around both offset changes of 2024: today's slot follows the local clock.
TEST_F(DueTest, SlotsAroundTheOffsetChanges) {
    for (const char* day :
         {"2024-03-30", "2024-03-31", "2024-04-01", "2024-10-26", "2024-10-27", "2024-10-28"}) {
        std::string d = day;
        // The run of the day before at 09:00 local time.
        INT64 today = at((d + " 12:00:00").c_str());
        __time64_t y = today - 86400;
        struct tm* lt = _localtime64(&y);
        ASSERT_NE(lt, nullptr);
        char yesterday[64];
        snprintf(yesterday, sizeof yesterday, "%04d-%02d-%02d 09:00:00", lt->tm_year + 1900, lt->tm_mon + 1,
                 lt->tm_mday);
        SCHEDULER_TASK t = task(TASK_DAILY, 9, 0, 0, yesterday);
        t.Schedule.Daily.MinorType = DAILY_EVERY_DAY;
        expect_rows(t,
                    {{(d + " 08:59:59").c_str(), false},
                     {(d + " 09:00:00").c_str(), true},
                     {(d + " 09:14:59").c_str(), true},
                     {(d + " 09:15:00").c_str(), false}},
                    day);
    }
    // 2 hours after 01:00 on March 31 is 04:00 local: the period counts real seconds.
    SCHEDULER_TASK p = task(TASK_PERIOD, 0, 0, 0, "2024-03-31 01:00:00");
    p.Schedule.Period.Count = 2;
    expect_rows(
        p, {{"2024-03-31 03:59:59", false}, {"2024-03-31 04:00:00", false}, {"2024-03-31 04:00:01", true}},
        "period over the change");
    EXPECT_EQ(at("2024-03-31 04:00:00") - at("2024-03-31 01:00:00"), 7200);
    EXPECT_EQ(at("2024-10-27 04:00:00") - at("2024-10-27 01:00:00"), 4 * 3600);
}

TEST_F(DueTest, CalendarHelpers) {
    EXPECT_EQ(sched::WeekdayOfMonth(3, 4, 2, 2012), 29); // last Wednesday; February 2012 begins on one
    EXPECT_EQ(sched::WeekdayOfMonth(3, 4, 2, 2013), 27); // February 2013 begins on a Friday
    EXPECT_EQ(sched::WeekdayOfMonth(5, 4, 2, 2012), 24); // last Friday of February 2012
    EXPECT_EQ(sched::WeekdayOfMonth(0, 0, 3, 2024), 3);  // first Sunday of March 2024
    EXPECT_EQ(sched::WeekdayOfMonth(0, 4, 3, 2024), 31); // last Sunday: the day of the change
    EXPECT_EQ(sched::WeekdayOfMonth(4, 3, 10, 2024), 24);
    struct Days {
        int month, year, days;
    } const days[] = {{2, 2000, 29}, {2, 1900, 28},  {2, 2024, 29}, {2, 2023, 28},
                      {4, 2024, 30}, {12, 2024, 31}, {0, 2024, 1},  {13, 2024, 1}};
    for (const Days& d : days)
        EXPECT_EQ(sched::DaysOfMonth(d.month, d.year), d.days) << d.month << "/" << d.year;
}

// The service's export takes the first due task in list order under the test clock.
TEST_F(DueTest, FirstDueTaskOfTheStore) {
    ASSERT_TRUE(QorScheduleInitFromServ());
    std::filesystem::path file = qor_to_utf8(CScheduler::FilePath().GetString()).substr(2);
    std::string p = file.string();
    for (char& c : p)
        if (c == '\\') c = '/';
    std::filesystem::remove(p);
    SCHEDULER_TASK a = task(TASK_DAILY, 9, 0, 0, "2024-03-12 09:00:00");
    SCHEDULER_TASK b = task(TASK_PERIOD, 0, 0, 0, "2024-03-13 06:00:00");
    b.Schedule.Period.Count = 1;
    for (SCHEDULER_TASK* t : {&a, &b}) {
        t->Path = u"D:\\";
        t->Basename = u"vx";
        t->BackType = 1;
        t->bFileBak = 1;
    }
    testkit::TempDir src;
    testkit::write_file(src.file("l.xml"), "l");
    std::u16string w = u"Z:" + qor_from_utf8(src.file("l.xml"));
    qor_test_set_clock(TRUE, at("2024-03-13 06:00:00")); // the creation time of both
    LONG ida = Scheduler().Change([&](BOOL&) { return Scheduler().NewTask(a, w.c_str()); });
    LONG idb = Scheduler().Change([&](BOOL&) { return Scheduler().NewTask(b, w.c_str()); });
    ASSERT_GT(idb, ida);
    SCHEDULER_TASK out;
    qor_test_set_clock(TRUE, at("2024-03-13 08:00:00"));
    ASSERT_TRUE(QorIsTaskTimeOut(out));
    EXPECT_EQ(out.Signature, idb);
    qor_test_set_clock(TRUE, at("2024-03-13 09:05:00"));
    ASSERT_TRUE(QorIsTaskTimeOut(out));
    EXPECT_EQ(out.Signature, ida);
    ASSERT_TRUE(QorUpdateTaskLastTime(ida, 0, 0));
    ASSERT_TRUE(QorUpdateTaskLastTime(idb, 1, 0)); // a cancellation counts as the reference too
    EXPECT_FALSE(QorIsTaskTimeOut(out));
    qor_test_set_clock(TRUE, at("2024-03-13 10:05:01"));
    ASSERT_TRUE(QorIsTaskTimeOut(out));
    EXPECT_EQ(out.Signature, idb);

    LONG notFound = 0;
    ASSERT_TRUE(QorRunTaskFromServ(out, ida, &notFound));
    EXPECT_EQ(out.LastTime, at("2024-03-13 09:05:00"));
    EXPECT_EQ(notFound, 0);
    EXPECT_FALSE(QorRunTaskFromServ(out, 5, &notFound));
    EXPECT_EQ(notFound, 1);
    EXPECT_EQ(GetLastError(), ERR_TASK_NOT_FOUND);

    _BACKUP_SETTING_ setting{};
    a.CompressLevel = 2;
    a.MaxFileSize = 123456789012LL;
    a.Comment = u"night";
    a.bValidImage = 1;
    setting.bWinpe = 1;
    ASSERT_TRUE(QorTaskToBackupSetting(a, &setting));
    EXPECT_EQ(setting.Path, u"D:\\");
    EXPECT_EQ(setting.BackType, BACKUP_TYPE_BASELINE);
    EXPECT_EQ(setting.CompressLevel, 2);
    EXPECT_EQ(setting.MaxFileSize, 123456789012LL);
    EXPECT_EQ(setting.Comment, u"night");
    EXPECT_EQ(setting.bValidImage, 1);
    EXPECT_EQ(setting.bWinpe, 0);
}

// ---- texts ----

SCHEDULER_TASK scheduled(int type, int minor) {
    SCHEDULER_TASK t;
    t.Schedule.TaskType = type;
    t.Schedule.Hour = 9;
    t.Schedule.Minute = 5;
    switch (type) {
    case TASK_ONETIME:
        t.Schedule.OneTime = {31, 3, 2024, 0};
        break;
    case TASK_PERIOD:
        t.Schedule.Period = {2, minor, 0, 0};
        break;
    case TASK_DAILY:
        t.Schedule.Daily = {3, minor, 0, 0};
        break;
    case TASK_WEEKLY:
        t.Schedule.Weekly = {2, 0x12A, 0, 0}; // Monday, Wednesday, Friday (bit 8 is not a day)
        break;
    case TASK_MONTHLY:
        t.Schedule.Monthly = {15, 4, 3, minor};
        break;
    default:
        break;
    }
    return t;
}

struct TextRow {
    int type, minor;
    const char16_t* text;
};

TEST_F(DueTest, EnglishTexts) {
    ASSERT_FALSE(QorLangIsChinese());
    EXPECT_EQ(sched::TimeOfDayText(0, 0, 0), u"12:0:0 Midnight");
    EXPECT_EQ(sched::TimeOfDayText(0, 5, 7), u"12:5:7 AM");
    EXPECT_EQ(sched::TimeOfDayText(9, 5, 3), u"9:5:3 AM");
    EXPECT_EQ(sched::TimeOfDayText(12, 0, 0), u"12:0:0 Noon");
    EXPECT_EQ(sched::TimeOfDayText(12, 30, 0), u"12:30:0 PM");
    EXPECT_EQ(sched::TimeOfDayText(13, 5, 0), u"1:5:0 PM");
    EXPECT_EQ(sched::TimeOfDayText(23, 59, 59), u"11:59:59 PM");
    EXPECT_EQ(sched::TimeOfDayText(24, 0, 0), u"");

    const TextRow rows[] = {
        {TASK_MANUAL, 0, u"Manual start"},
        {TASK_ONETIME, 0, u"One time at 9:5:0 AM Sunday March 31,2024"},
        {TASK_PERIOD, PERIOD_HOURS, u"Every 2 hour(s) since previous snapshot"},
        {TASK_PERIOD, PERIOD_MINUTES, u"Every 2 minute(s) since previous snapshot"},
        {TASK_PERIOD, 2, u""},
        {TASK_DAILY, DAILY_EVERY_DAY, u"Daily at 9:5:0 AM every day"},
        {TASK_DAILY, DAILY_WEEKDAYS, u"Daily at 9:5:0 AM every week on weekdays"},
        {TASK_DAILY, DAILY_EVERY_COUNT, u"Daily at 9:5:0 AM every 3 days"},
        {TASK_DAILY, 3, u""},
        {TASK_WEEKLY, 0, u"Weekly at 9:5:0 AM every 2 week(s) on Monday Wednesday Friday "},
        {TASK_MONTHLY, MONTHLY_DAY, u"Monthly at 9:5:0 AM on the day 15 of the month"},
        {TASK_MONTHLY, MONTHLY_WEEKDAY, u"Monthly at 9:5:0 AM on the Last Wednesday of the month"},
        {TASK_MONTHLY, 2, u""},
        {6, 0, u""},
    };
    for (const TextRow& r : rows)
        EXPECT_EQ(sched::ScheduleText(scheduled(r.type, r.minor)), r.text) << r.type << "/" << r.minor;
    SCHEDULER_TASK bad = scheduled(TASK_ONETIME, 0);
    bad.Schedule.OneTime = {1, 1, 2038, 0};
    EXPECT_EQ(sched::ScheduleText(bad), u"Invalid schedule time: 2038, 1, 1");
    bad.Schedule.OneTime = {32, 1, 2024, 0};
    EXPECT_EQ(sched::ScheduleText(bad), u"Invalid schedule time: 2024, 1, 32");

    EXPECT_EQ(sched::LastRunText(0), u"");
    EXPECT_EQ(sched::LastRunText(at("2024-03-31 09:05:07")), u"9:5:7 AM Sunday, March 31, 2024");
    EXPECT_EQ(sched::LastRunText(at("2024-10-27 00:00:00")), u"12:0:0 Midnight Sunday, October 27, 2024");

    QORTASK q;
    SCHEDULER_TASK t = scheduled(TASK_DAILY, DAILY_EVERY_DAY);
    t.name = u"Night";
    t.Signature = 130;
    t.Status = 1;
    t.LastTime = at("2024-03-31 09:05:07");
    sched::FillTaskInfo(q, t);
    EXPECT_EQ(q.name, u"Night");
    EXPECT_EQ(q.id, 130);
    EXPECT_EQ(q.TaskType, TASK_DAILY);
    EXPECT_EQ(q.ScheduleText, u"Daily at 9:5:0 AM every day");
    EXPECT_EQ(q.TimeText, u"9:5:7 AM Sunday, March 31, 2024");
}

// A language file for Chinese, with the formats in the Chinese argument order.
std::string chinese_file() {
    std::u16string s =
        u"<?xml version=\"1.0\" encoding=\"utf-16\" "
        u"standalone=\"yes\"?>\r\n<language>\r\n\t<name>中文</name>\r\n"
        u"\t<en_name>Chinese</en_name>\r\n\t<langid>zh-cn</langid>\r\n\t<translators>T</translators>\r\n"
        u"</language>\r\n<QorPub.dll>\r\n</QorPub.dll>\r\n<QorDisk.dll>\r\n</QorDisk.dll>\r\n"
        u"<QorFile.dll>\r\n</QorFile.dll>\r\n<QorPub2.dll>\r\n"
        u"\t<STR_AM>上午</STR_AM>\r\n\t<STR_PM>下午</STR_PM>\r\n\t<STR_MID_NIGHT>午夜</STR_MID_NIGHT>\r\n"
        u"\t<STR_NOON>中午</STR_NOON>\r\n\t<STR_SUNDAY>星期日</STR_SUNDAY>\r\n\t<STR_MONDAY>星期一</"
        u"STR_MONDAY>\r\n"
        u"\t<STR_WEDNESDAY>星期三</STR_WEDNESDAY>\r\n\t<STR_FRIDAY>星期五</STR_FRIDAY>\r\n"
        u"\t<STR_LAST>最后一个</STR_LAST>\r\n\t<STR_HOURS>小时</STR_HOURS>\r\n"
        u"\t<STR_TASK_ONETIME_DESCR>%d年%d月%d日(%s) %s 一次</STR_TASK_ONETIME_DESCR>\r\n"
        u"\t<STR_TASK_PERIOD_DESCR>每隔%d%s</STR_TASK_PERIOD_DESCR>\r\n"
        u"\t<STR_TASK_DAILY_DESCR1>每天%s</STR_TASK_DAILY_DESCR1>\r\n"
        u"\t<STR_TASK_DAILY_DESCR3>每%d天%s</STR_TASK_DAILY_DESCR3>\r\n"
        u"\t<STR_TASK_WEKKLY_DESCR>每%d周的%s%s</STR_TASK_WEKKLY_DESCR>\r\n"
        u"\t<STR_TASK_MONTHLY_DESCR1>每月%d日%s</STR_TASK_MONTHLY_DESCR1>\r\n"
        u"\t<STR_TASK_MONTHLY_DESCR2>每月%s%s %s</STR_TASK_MONTHLY_DESCR2>\r\n"
        u"</QorPub2.dll>\r\n";
    std::string b = "\xFF\xFE";
    for (char16_t c : s) {
        b += (char)(c & 0xFF);
        b += (char)(c >> 8);
    }
    return b;
}

// Runs in a process whose program folder holds the Chinese language file (the texts are translated
// while the library loads).
TEST(ChineseTexts, Child) {
    if (!getenv("QOR_SCHED_ZH")) GTEST_SKIP() << "run by ChineseTexts.ArgumentsInTheChineseOrder";
    ASSERT_TRUE(QorLangIsChinese());
    ASSERT_TRUE(QorScheduleInitFromServ()); // takes the translated day names and ordinals
    EXPECT_EQ(sched::TimeOfDayText(13, 5, 0), u"下午1:5");
    EXPECT_EQ(sched::TimeOfDayText(0, 0, 0), u"午夜12:0");
    EXPECT_EQ(sched::TimeOfDayText(12, 0, 9), u"中午12:0");
    const TextRow rows[] = {
        {TASK_ONETIME, 0, u"2024年3月31日(星期日) 上午9:5 一次"},
        {TASK_PERIOD, PERIOD_HOURS, u"每隔2小时"},
        {TASK_DAILY, DAILY_EVERY_DAY, u"每天上午9:5"},
        {TASK_DAILY, DAILY_EVERY_COUNT, u"每3天上午9:5"},
        {TASK_WEEKLY, 0, u"每2周的星期一 星期三 星期五 上午9:5"},
        {TASK_MONTHLY, MONTHLY_DAY, u"每月15日上午9:5"},
        {TASK_MONTHLY, MONTHLY_WEEKDAY, u"每月最后一个星期三 上午9:5"},
    };
    for (const TextRow& r : rows)
        EXPECT_EQ(sched::ScheduleText(scheduled(r.type, r.minor)), r.text) << r.type << "/" << r.minor;
    EXPECT_EQ(sched::LastRunText(at("2024-03-31 09:05:07")), u"2024-3-31(星期日) 上午9:5");
}

TEST(ChineseTexts, ArgumentsInTheChineseOrder) {
    if (getenv("QOR_SCHED_ZH")) GTEST_SKIP();
    testkit::TempDir prog;
    std::string folder = std::filesystem::canonical(prog.path()).string();
    // The program folder: links to the built files, the language file and the language setting.
    const char* own = getenv("QOR_TEST_PROGRAM_FOLDER");
    std::string bin = own && *own ? own : QOR_BIN_DIR;
    for (const auto& e : std::filesystem::directory_iterator(bin)) {
        std::string n = e.path().filename().string();
        if (n == "Settings.ini" || n == "Trace" || n == "log" || n == "Dump" || n == "machine.ini") continue;
        std::filesystem::create_symlink(e.path(), folder + "/" + n);
    }
    std::filesystem::create_directory(folder + "/lang");
    testkit::write_file(folder + "/lang/lang.zh-cn.xml", chinese_file());
    testkit::write_file(folder + "/Settings.ini", "[Settings]\r\nLanguage=zh-cn\r\n");
    testkit::VirtualPC pc;
    pc.set("Machine", "ProgramFolder", folder);
    pc.set("Machine", "TimeZone", kZone);
    pc.install();
    std::string out;
    EXPECT_TRUE(testkit::run_test_child("ChineseTexts.Child", {"QOR_SCHED_ZH=1"}, out)) << out;
}

// ---- the exports' own rules ----

TEST(TaskExports, RefusalCodesAndMissingConnection) {
    EXPECT_EQ(sched::StartTaskError(0), ERR_TASK_RUNNING);
    EXPECT_EQ(sched::StartTaskError(1), ERR_TASK_NOT_FOUND);
    EXPECT_EQ(sched::StartTaskError(2), ERR_TASK_COPY);
    EXPECT_EQ(sched::StartTaskError(3), ERR_TASK_UNKNOW);
    EXPECT_EQ(sched::StartTaskError(7), ERR_TASK_UNKNOW);
    EXPECT_EQ(sched::StartTaskError(-1), ERR_TASK_UNKNOW); // not 0xE000001D - 1
    EXPECT_EQ(sched::StartTaskError(-30), ERR_TASK_UNKNOW);

    // Without the service connection every client export fails at once.
    SCHEDULER_TASK t;
    QORTASK q;
    CAtlArray<QORTASK> all;
    EXPECT_EQ(QorCreateTask(t, nullptr), 0);
    EXPECT_FALSE(QorRenameTask(124, u"x"));
    EXPECT_FALSE(QorDeleteTask(124));
    EXPECT_FALSE(QorGetTask(q));
    EXPECT_EQ(QorGetRunningTask(), -1);
    EXPECT_FALSE(QorGetAllTasks(all));
    EXPECT_FALSE(QorStartTask(124));
    EXPECT_FALSE(QorPauseTask());
    EXPECT_FALSE(QorResumeTask(124));
}

} // namespace
