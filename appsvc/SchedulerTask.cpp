// The due rules of the five schedule types, the schedule and last-run texts, and the task exports of the
// service and of the client programs.
#include "QorDebug.h"
#include "QorDisk.h"
#include "QorLang.h"
#include "QorPub2Module.h"
#include "TaskServ.h"
#include "Scheduler.h"
#include "backup.h"

#include <ctime>

namespace {

constexpr INT64 kWindow = 900; // a slot is on time for 15 minutes
constexpr INT64 kHour = 3600;
constexpr INT64 kDay = 86400;
constexpr INT64 kWeek = 604800;

// The local time of a calendar date at h:m:s (daylight saving decided by the system); false when it
// cannot be converted.
bool local_slot(int year, int month, int day, int hour, int minute, int second, INT64& out) {
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    // _mktime64 normalises fields that are out of range instead of failing, so April 31 becomes
    // May 1. monthly_due therefore clamps the day of the previous month before it calls this.
    __time64_t t = _mktime64(&tm);
    if (t == -1) return false;
    out = t;
    return true;
}

// Breaks a time into local calendar fields; false when the runtime cannot convert it, and out is
// then unchanged.
bool local_of(INT64 t, struct tm& out) {
    __time64_t v = t;
    struct tm* tm = _localtime64(&v);
    if (!tm) return false;
    // The runtime hands back a buffer of its own that later time calls overwrite, so the fields
    // are copied out at once.
    out = *tm;
    return true;
}

// The reference time: the last run (the creation before the first), or the last cancellation if later.
INT64 reference(const SCHEDULER_TASK& t) {
    INT64 r = t.LastTime ? t.LastTime : t.CreateTime;
    return t.CancelTime > r ? t.CancelTime : r;
}

// Half-open test: a 09:00 slot is on time from 09:00:00 to 09:14:59 and no longer at 09:15:00.
bool on_time(INT64 slot, INT64 now) {
    return slot <= now && now < slot + kWindow;
}

// The slot rule: due on time; past the window only with RunMissedTask; before it never.
bool slot_due(INT64 slot, INT64 now, BOOL runMissed) {
    if (on_time(slot, now)) return true;
    return now >= slot + kWindow && runMissed;
}

bool onetime_due(const SCHEDULER_TASK& t, INT64 now, INT64 r) {
    const TASK_SCHEDULE& s = t.Schedule;
    INT64 slot = 0;
    if (!local_slot(s.OneTime.Year, s.OneTime.Month, s.OneTime.Day, s.Hour, s.Minute, 0, slot)) return false;
    // A run or cancellation at or after the slot uses it up, and a task created after its slot
    // never becomes due, even with RunMissedTask.
    if (r >= slot) return false;
    return slot_due(slot, now, s.RunMissedTask);
}

// Counts real seconds from the reference and ignores the hour, minute and RunMissedTask of the
// schedule. A cancellation later than the last run restarts the interval, because r already
// includes it.
bool period_due(const SCHEDULER_TASK& t, INT64 now, INT64 r) {
    const TASK_SCHEDULE& s = t.Schedule;
    // The comparison is strict: 2 hours after 08:00:00 the task is due from 10:00:01. The cast
    // makes the product 64-bit, so a large count does not overflow an int.
    if (s.Period.MinorType == PERIOD_HOURS) return now > r + (INT64)s.Period.Count * kHour;
    if (s.Period.MinorType == PERIOD_MINUTES) return now > r + (INT64)s.Period.Count * 60;
    return false;
}

// Expects the checks of IsTaskDue to have passed: neither the last run nor a cancellation lies at
// or after today's slot. That is why now > slot alone can mean that today's run is still open.
bool daily_due(const SCHEDULER_TASK& t, INT64 now, INT64 r, INT64 slot, const struct tm& lt) {
    const TASK_SCHEDULE& s = t.Schedule;
    BOOL missed = s.RunMissedTask;
    // Yesterday's slot.
    INT64 p = now - ((INT64)lt.tm_hour * kHour + lt.tm_min * 60) - kDay + ((INT64)s.Hour * kHour + s.Minute * 60);
    switch (s.Daily.MinorType) {
    case DAILY_EVERY_DAY:
        if (on_time(slot, now)) return true;
        // With the on-time case gone, now > slot means the window has closed without a run. Before
        // the slot, r < p asks whether yesterday's run is still owed.
        return missed && (now > slot || r < p);
    case DAILY_WEEKDAYS:
        if (lt.tm_wday == 6) return missed && r < p;        // Friday's slot is yesterday's
        if (lt.tm_wday == 0) return missed && r < p - kDay; // and the day before on Sunday
        if (on_time(slot, now)) return true;
        // On Monday yesterday's slot is Sunday's, so two more days go back to Friday: from Monday
        // March 18, 2024, p lies on the 17th and p - 2 * kDay on the 15th. From Tuesday to Friday
        // the previous day counts.
        return missed && (now > slot || r < (lt.tm_wday == 1 ? p - 2 * kDay : p));
    case DAILY_EVERY_COUNT:
        // The hour of slack keeps a run that began late in its window from blocking the next slot.
        // With 3 days and a run at 09:10 on the 10th, the bar lifts after 08:10 on the 13th, in
        // time for 09:00.
        if (now <= r + (INT64)s.Daily.DayCount * kDay - kHour) return false;
        return on_time(slot, now) || (now > slot && missed);
    default:
        return false;
    }
}

bool weekly_due(const SCHEDULER_TASK& t, INT64 now, INT64 r, INT64 slot, const struct tm& lt) {
    const TASK_SCHEDULE& s = t.Schedule;
    INT64 next = r + (INT64)s.Weekly.WeeklyCount * kWeek;
    // Once the whole interval has passed, a missed run is caught up on any weekday, so this stands
    // before the day mask. With 2 weeks and a run on Wednesday February 28, 2024 at 09:00,
    // Thursday March 14 at 09:00 is due although its bit is clear.
    if (s.RunMissedTask && now > next) return true;
    if (!(s.Weekly.WeeklyDayMask & (1 << lt.tm_wday))) return false;
    // The interval holds back only tasks that have run before; a first run needs just a matching
    // weekday and its slot. The hour of slack works as in daily_due.
    if (t.LastTime && now <= next - kHour) return false;
    return slot_due(slot, now, s.RunMissedTask);
}

// Works out the most recent run day before today and catches it up if the reference is older;
// otherwise the task is due only on the run day itself, under the slot rule.
bool monthly_due(const SCHEDULER_TASK& t, INT64 now, INT64 r, INT64 slot, const struct tm& lt) {
    const TASK_SCHEDULE& s = t.Schedule;
    int month = lt.tm_mon + 1, year = lt.tm_year + 1900;
    // Gives the run day for a month: the stored day number as it stands, or the date of the chosen
    // weekday. The number is not clamped here, so day 31 matches no date in April.
    auto run_day = [&](int m, int y) {
        return s.Monthly.MinorType == MONTHLY_DAY ? s.Monthly.MonthCount
                                                  : sched::WeekdayOfMonth(s.Monthly.Weekday, s.Monthly.WeekdaySeq, m, y);
    };
    if (s.Monthly.MinorType != MONTHLY_DAY && s.Monthly.MinorType != MONTHLY_WEEKDAY) return false;
    int d = run_day(month, year);
    // The last slot before today's run day.
    INT64 past = 0;
    bool ok;
    // After the run day, the last slot is this month's. On or before it, the last slot belongs to
    // the previous month, since today's own slot is judged separately at the end.
    if (lt.tm_mday > d) {
        ok = local_slot(year, month, d, s.Hour, s.Minute, 0, past);
    } else {
        // January steps back to December of the year before.
        int pm = month == 1 ? 12 : month - 1, py = month == 1 ? year - 1 : year;
        int pd = run_day(pm, py);
        if (s.Monthly.MinorType == MONTHLY_DAY) {
            int days = py < 1900 ? 1 : sched::DaysOfMonth(pm, py);
            // Without the clamp, day 31 in April would turn into May 1. With it, the slot counts
            // as April 30, so on May 1 at 03:00 a task last run on March 31 is due with
            // RunMissedTask.
            if (pd > days) pd = days;
        }
        ok = local_slot(py, pm, pd, s.Hour, s.Minute, 0, past);
    }
    if (!ok) return false;
    // A catch-up does not wait for the hour of the schedule or for a run day.
    if (s.RunMissedTask && r < past) return true;
    if (lt.tm_mday != d) return false;
    return slot_due(slot, now, s.RunMissedTask);
}

const WCHAR* text(int index) {
    return Pub2String(index);
}

// The format comes from the language's string table, so the arguments must match its placeholders
// in number, type and order. A CString is passed as a const WCHAR* because %s reads a plain
// pointer.
CString format_text(int index, auto... args) {
    CString s;
    s.Format(qor_runtime_format(text(index)), args...);
    return s;
}

} // namespace

namespace sched {

// A month outside 1 to 12 gives 1 rather than an index outside the table. Century years are leap
// only when divisible by 400: February has 29 days in 2000 and 28 in 1900.
int DaysOfMonth(int month, int year) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 1;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// Weekdays count from Sunday as 0. A seq of 0 to 3 picks the first to fourth occurrence, any other
// value the last one. If the first of the month cannot be converted, the result is 1.
int WeekdayOfMonth(int weekday, int seq, int month, int year) {
    INT64 first = 0;
    struct tm lt {};
    if (!local_slot(year, month, 1, 1, 0, 0, first) || !local_of(first, lt)) return 1;
    // The date of the first occurrence, from 1 to 7. February 2012 begins on a Wednesday (3):
    // Wednesday gives 3 - 3 + 1 = 1, and Sunday gives 0 - 3 + 8 = 5.
    int d = weekday >= lt.tm_wday ? weekday - lt.tm_wday + 1 : weekday - lt.tm_wday + 8;
    if (seq >= 0 && seq <= 3) return d + 7 * seq;
    static const int kCommon[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int common = month >= 1 && month <= 12 ? kCommon[month - 1] : 1;
    if (d + 28 <= common) return d + 28;
    // The table holds 28 for February, so the leap day is handled here; it can be a fifth
    // occurrence only when the first falls on day 1. In February 2012 the last Wednesday is the
    // 29th, while the last Friday is 3 + 21 = 24.
    if (month == 2 && d + 28 == 29 && DaysOfMonth(2, year) == 29) return 29;
    return d + 21;
}

// One-time and period tasks are decided from the reference alone. Daily, weekly and monthly tasks
// first pass common checks against today's slot, which the rules called afterwards rely on.
bool IsTaskDue(const SCHEDULER_TASK& t, INT64 now) {
    const TASK_SCHEDULE& s = t.Schedule;
    INT64 r = reference(t);
    switch (s.TaskType) {
    case TASK_ONETIME:
        return onetime_due(t, now, r);
    case TASK_PERIOD:
        return period_due(t, now, r);
    case TASK_DAILY:
    case TASK_WEEKLY:
    case TASK_MONTHLY:
        break;
    default:
        return false; // manual tasks are never due
    }
    struct tm lt {};
    INT64 slot = 0;
    if (!local_of(now, lt) || !local_slot(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, s.Hour, s.Minute, 0, slot))
        return false;
    // A run before the slot does not count here: after a catch-up at 06:00, a daily 09:00 slot is
    // still open.
    if (t.LastTime >= slot) return false;   // ran today
    if (t.CancelTime >= slot) return false; // cancelled today
    // A task that has never run skips today if it was created after the window closed. Created at
    // 10:00 for 09:00, it waits for tomorrow even with RunMissedTask; created at 09:10, it can
    // still run today.
    if (t.LastTime == 0 && t.CreateTime > slot + kWindow) return false;
    if (s.TaskType == TASK_DAILY) return daily_due(t, now, r, slot, lt);
    if (s.TaskType == TASK_WEEKLY) return weekly_due(t, now, r, slot, lt);
    return monthly_due(t, now, r, slot, lt);
}

// An hour outside 0 to 23 gives an empty text. Midnight and noon get their own words only at
// minute 0, so 0:00 is "12:0:0 Midnight" and 0:05 is "12:5:0 AM". Numbers are not padded.
CString TimeOfDayText(int hour, int minute, int second) {
    if (hour < 0 || hour > 23) return CString();
    int h = hour;
    int word;
    if (hour == 0) {
        h = 12;
        word = minute == 0 ? STR_MID_NIGHT : STR_AM;
    } else if (hour < 12) {
        word = STR_AM;
    } else if (hour == 12) {
        word = minute == 0 ? STR_NOON : STR_PM;
    } else {
        h = hour - 12;
        word = STR_PM;
    }
    CString s;
    // Chinese puts the word before the time and leaves out the seconds.
    if (QorLangIsChinese())
        s.Format(u"%s%d:%d", text(word), h, minute);
    else
        s.Format(u"%d:%d:%d %s", h, minute, second, text(word));
    return s;
}

// Bit 0 is Sunday and bit 6 Saturday; higher bits are ignored, so 0x12A lists Monday, Wednesday
// and Friday. A space follows each name, the last one too.
CString WeekdayListText(int mask) {
    CString s;
    for (int i = 0; i < 7; ++i)
        if (mask & (1 << i)) s.AppendFormat(u"%s ", (const WCHAR*)Scheduler().DayName(i));
    return s;
}

CString LastRunText(INT64 time) {
    if (time == 0) return CString();
    struct tm lt {};
    if (!local_of(time, lt)) return CString();
    CString clock = TimeOfDayText(lt.tm_hour, lt.tm_min, lt.tm_sec);
    if (QorLangIsChinese()) {
        CString s;
        s.Format(u"%d-%d-%d(%s) ", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                 (const WCHAR*)Scheduler().DayName(lt.tm_wday));
        return s + clock;
    }
    // The format starts with a space, which separates the date from the clock text before it.
    WCHAR date[128] = {};
    wcsftime(date, 127, u" %A, %B %d, %Y", &lt);
    return clock + date;
}

CString ScheduleText(const SCHEDULER_TASK& t) {
    const TASK_SCHEDULE& s = t.Schedule;
    const bool zh = QorLangIsChinese();
    CString time = TimeOfDayText(s.Hour, s.Minute, 0);
    switch (s.TaskType) {
    case TASK_MANUAL:
        return text(STR_TASK_MANUALLY_DESCR);
    case TASK_ONETIME: {
        const TASK_ONETIME_VALUES& v = s.OneTime;
        INT64 at = 0;
        struct tm lt {};
        // The range check comes first because the month also indexes the month names, which start
        // at STR_JANUARY. The conversion to a time and back supplies the weekday.
        if (v.Day < 1 || v.Day > 31 || v.Month < 1 || v.Month > 12 || v.Year < 1971 || v.Year > 2037 ||
            !local_slot(v.Year, v.Month, v.Day, s.Hour, s.Minute, 0, at) || !local_of(at, lt)) {
            CString bad;
            bad.Format(u"Invalid schedule time: %d, %d, %d", v.Year, v.Month, v.Day);
            return bad;
        }
        const WCHAR* day = Scheduler().DayName(lt.tm_wday);
        // Chinese formats take their arguments in another order than the English ones. Each pair
        // of calls in this function must stay in step with its string in both languages.
        if (zh) return format_text(STR_TASK_ONETIME_DESCR, v.Year, v.Month, v.Day, day, (const WCHAR*)time);
        return format_text(STR_TASK_ONETIME_DESCR, (const WCHAR*)time, day, text(STR_JANUARY + v.Month - 1), v.Day,
                           v.Year);
    }
    case TASK_PERIOD:
        if (s.Period.MinorType == PERIOD_HOURS) return format_text(STR_TASK_PERIOD_DESCR, s.Period.Count, text(STR_HOURS));
        if (s.Period.MinorType == PERIOD_MINUTES)
            return format_text(STR_TASK_PERIOD_DESCR, s.Period.Count, text(STR_MINUTES));
        return CString();
    case TASK_DAILY:
        switch (s.Daily.MinorType) {
        case DAILY_EVERY_DAY:
            return format_text(STR_TASK_DAILY_DESCR1, (const WCHAR*)time);
        case DAILY_WEEKDAYS:
            return format_text(STR_TASK_DAILY_DESCR2, (const WCHAR*)time);
        case DAILY_EVERY_COUNT:
            if (zh) return format_text(STR_TASK_DAILY_DESCR3, s.Daily.DayCount, (const WCHAR*)time);
            return format_text(STR_TASK_DAILY_DESCR3, (const WCHAR*)time, s.Daily.DayCount);
        default:
            return CString();
        }
    case TASK_WEEKLY: {
        CString days = WeekdayListText(s.Weekly.WeeklyDayMask & 0xFF);
        if (zh) return format_text(STR_TASK_WEKKLY_DESCR, s.Weekly.WeeklyCount, (const WCHAR*)days, (const WCHAR*)time);
        return format_text(STR_TASK_WEKKLY_DESCR, (const WCHAR*)time, s.Weekly.WeeklyCount, (const WCHAR*)days);
    }
    case TASK_MONTHLY: {
        const TASK_MONTHLY_VALUES& v = s.Monthly;
        if (v.MinorType == MONTHLY_DAY) {
            if (zh) return format_text(STR_TASK_MONTHLY_DESCR1, v.MonthCount, (const WCHAR*)time);
            return format_text(STR_TASK_MONTHLY_DESCR1, (const WCHAR*)time, v.MonthCount);
        }
        // The ranges are checked before the values index the ordinals and day names; 4 stands for
        // the last weekday of the month.
        if (v.MinorType == MONTHLY_WEEKDAY && v.WeekdaySeq >= 0 && v.WeekdaySeq <= 4 && v.Weekday >= 0 &&
            v.Weekday <= 6) {
            const WCHAR* ord = Scheduler().Ordinal(v.WeekdaySeq);
            const WCHAR* day = Scheduler().DayName(v.Weekday);
            if (zh) return format_text(STR_TASK_MONTHLY_DESCR2, ord, day, (const WCHAR*)time);
            return format_text(STR_TASK_MONTHLY_DESCR2, (const WCHAR*)time, ord, day);
        }
        return CString();
    }
    default:
        return CString();
    }
}

// Does not set bNotRunning, since the task itself does not tell whether it is running;
// FillTaskList sets it.
void FillTaskInfo(QORTASK& out, const SCHEDULER_TASK& t) {
    out.name = t.name;
    out.TaskType = t.Schedule.TaskType;
    out.Status = t.Status;
    out.id = t.Signature;
    out.ScheduleText = ScheduleText(t);
    out.TimeText = LastRunText(t.LastTime);
}

void FillTaskList(CAtlArray<QORTASK>& out, LONG runningId) {
    out.RemoveAll();
    CAtlArray<SCHEDULER_TASK> tasks = Scheduler().Tasks();
    for (const SCHEDULER_TASK& t : tasks) {
        QORTASK q;
        FillTaskInfo(q, t);
        // Callers pass 0 when nothing runs, which marks every task with a nonzero id as not
        // running.
        q.bNotRunning = t.Signature == runningId ? FALSE : TRUE;
        out.Add(q);
    }
}

// Depends on the error values being consecutive from ERR_TASK_RUNNING: 1 gives ERR_TASK_NOT_FOUND
// and 2 gives ERR_TASK_COPY.
DWORD StartTaskError(LONG code) {
    // Only the service's codes 0 to 2 have their own error; any other (also a negative one) is unknown.
    if (code >= 0 && code <= 2) return ERR_TASK_RUNNING + (DWORD)code;
    return ERR_TASK_UNKNOW;
}

} // namespace sched

// ---- the service's side ----

BOOL QorIsTaskTimeOut(SCHEDULER_TASK& out) {
    CScheduler& store = Scheduler();
    if (!store.Lock()) return FALSE;
    BOOL found = FALSE;
    {
        // Taken after the store's lock and released before it by the inner block;
        // QorRunTaskFromServ keeps the same order.
        std::lock_guard<std::recursive_mutex> g(store.ListLock());
        // Read once, so that the whole list is judged against the same moment.
        INT64 now = _time64(nullptr);
        for (const SCHEDULER_TASK& t : store.Tasks()) {
            if (sched::IsTaskDue(t, now)) {
                out = t;
                found = TRUE;
                break;
            }
        }
    }
    store.Unlock();
    return found;
}

// The flag behind notFound is set to 1 when the id is missing and never cleared, so the caller
// sets it to 0 first. A failed lock returns FALSE without touching it.
BOOL QorRunTaskFromServ(SCHEDULER_TASK& out, LONG id, LONG* notFound) {
    CScheduler& store = Scheduler();
    if (!store.Lock()) return FALSE;
    BOOL ok = FALSE;
    {
        std::lock_guard<std::recursive_mutex> g(store.ListLock());
        if (SCHEDULER_TASK* t = store.FindTask(id)) {
            out = *t;
            ok = TRUE;
        }
    }
    store.Unlock();
    if (!ok) {
        SetLastError(ERR_TASK_NOT_FOUND);
        QOR_TRACE(TRACE_ERROR, ERR_TASK_NOT_FOUND, u"FindTask failed(%d)!", (int)id);
        if (notFound) *notFound = 1;
    }
    return ok;
}

// With a and b both 0 the time is stored as a run, otherwise as a cancellation. Either one moves
// the reference from which the due rules count.
BOOL QorUpdateTaskLastTime(LONG id, int a, int b) {
    return Scheduler().Change([&](BOOL& save) -> BOOL {
        SCHEDULER_TASK* t = Scheduler().FindTask(id);
        if (!t) {
            save = FALSE;
            return FALSE;
        }
        INT64 now = _time64(nullptr);
        if (a == 0 && b == 0)
            t->LastTime = now;
        else
            t->CancelTime = now;
        return TRUE;
    });
}

// Fills just the fields a task stores and clears bWinpe; anything else in the setting stays as the
// caller left it.
BOOL QorTaskToBackupSetting(SCHEDULER_TASK& task, _BACKUP_SETTING_* setting) {
    if (!setting) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    setting->Path = task.Path;
    setting->Basename = task.Basename;
    setting->bValidImage = task.bValidImage;
    setting->BackType = (BACKUP_TYPE)task.BackType;
    setting->CompressLevel = task.CompressLevel;
    setting->Comment = task.Comment;
    setting->OverWrite = task.OverWrite;
    setting->MaxFileSize = task.MaxFileSize;
    setting->bWinpe = 0;
    return TRUE;
}

// Marks the task's partitions in the current disk list. It stops with FALSE at the first disk or
// partition without a match, and partitions marked before that stay selected.
BOOL QorSelectDisksParts(_DISK_INFOMATION* disks, SCHEDULER_TASK& task) {
    for (const TASK_DISK& td : task.Disks) {
        _DISK_INFOMATION* disk = disks;
        for (; disk; disk = disk->next)
            if (td.Device == disk->device && (UINT64)td.Length == disk->disk_geometry.total_sectors) break;
        if (!disk) return FALSE;
        for (const TASK_PARTITION& tp : td.Partitions) {
            BACKUP_PARTITION_INFO* p = qor_disk_next_partition(disk, nullptr);
            for (; p; p = qor_disk_next_partition(disk, p))
                if (qor_partition_is_backup(p) && p->start == (UINT64)tp.Start && p->length == (UINT64)tp.Length)
                    break;
            if (!p) return FALSE;
            p->selected = TRUE;
        }
    }
    return TRUE;
}

// ---- the clients' side ----

LONG QorCreateTask(SCHEDULER_TASK& task, const void* source) {
    if (!ServIsConnected()) return 0;
    LONG id = Scheduler().Change([&](BOOL&) { return Scheduler().NewTask(task, source); });
    ServTasksChanged();
    return id;
}

// A null name is stored as an empty one. The service is told only after the change succeeded.
BOOL QorRenameTask(LONG id, LPCWSTR name) {
    if (!ServIsConnected()) return FALSE;
    BOOL ok = Scheduler().Change([&](BOOL& save) -> BOOL {
        SCHEDULER_TASK* t = Scheduler().FindTask(id);
        if (!t) {
            save = FALSE;
            return FALSE;
        }
        t->name = name ? name : u"";
        return TRUE;
    });
    if (!ok) {
        SetLastError(ERR_TASK_NOT_FOUND);
        return FALSE;
    }
    ServTasksChanged();
    return TRUE;
}

BOOL QorDeleteTask(LONG id) {
    if (!ServIsConnected()) return FALSE;
    BOOL ok = Scheduler().Change([&](BOOL& save) -> BOOL {
        BOOL done = Scheduler().DeleteTask(id);
        // Saving follows the result, so an unknown id asks for no write.
        save = done;
        return done;
    });
    if (!ok) return FALSE;
    ServTasksChanged();
    return TRUE;
}

// The caller puts the id into summary, and the other fields are filled from the stored task. The
// list lock is held while the found pointer is in use.
BOOL QorGetTask(QORTASK& summary) {
    if (!ServIsConnected()) return FALSE;
    CScheduler& store = Scheduler();
    std::lock_guard<std::recursive_mutex> g(store.ListLock());
    SCHEDULER_TASK* t = store.FindTask(summary.id);
    if (!t) return FALSE;
    sched::FillTaskInfo(summary, *t);
    return TRUE;
}

// Returns -1 when the service cannot be asked, 0 when no task runs, and otherwise the id of the
// running one.
LONG QorGetRunningTask() {
    if (!ServIsConnected()) return -1;
    LONG id = 0, second = 0, none = -1;
    if (FAILED(ServGetRunningTask(&id, &second, &none))) return -1;
    return none ? 0 : id;
}

BOOL QorGetAllTasks(CAtlArray<QORTASK>& tasks) {
    if (!ServIsConnected()) return FALSE;
    LONG id = 0, second = 0, none = -1;
    if (FAILED(ServGetRunningTask(&id, &second, &none))) return FALSE;
    LONG running = none ? 0 : id;
    if (running < 0) return FALSE;
    sched::FillTaskList(tasks, running);
    return TRUE;
}

BOOL QorStartTask(LONG id) {
    if (!ServIsConnected()) return FALSE;
    LONG code = 0;
    HRESULT hr = ServStartTask(0, id, &code);
    // Only S_OK means started; another success code is also treated as a refusal, and the
    // service's code then selects the last error.
    if (hr == S_OK) return TRUE;
    SetLastError(sched::StartTaskError(code));
    return FALSE;
}

BOOL QorPauseTask() {
    if (!ServIsConnected()) return FALSE;
    return SUCCEEDED(ServPauseTask(0));
}

BOOL QorResumeTask(LONG id) {
    if (!ServIsConnected()) return FALSE;
    return SUCCEEDED(ServResumeTask(id));
}
