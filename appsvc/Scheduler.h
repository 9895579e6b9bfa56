// Backup tasks: the task record, the task store kept in scheduler.xml of the host folder, the due rules
// and the task exports.
#pragma once
#include "QorError.h" // ERR_TASK_UNKNOW, ERR_TASK_RUNNING, ERR_TASK_NOT_FOUND, ERR_TASK_COPY
#include <qorwin.h>

#include <mutex>

struct _DISK_INFOMATION;
struct _BACKUP_SETTING_;
class CQorXml;

// TaskType of the schedule block.
enum TASK_TYPE : int {
    TASK_MANUAL = 0,  // started by hand
    TASK_ONETIME = 1, // once, on Day.Month.Year at Hour:Minute
    TASK_PERIOD = 2,  // every Count hours or minutes after the last run
    TASK_DAILY = 3,
    TASK_WEEKLY = 4,
    TASK_MONTHLY = 5,
};

// Minor types of the period, daily and monthly schedules.
enum : int {
    PERIOD_HOURS = 0,
    PERIOD_MINUTES = 1,
    DAILY_EVERY_DAY = 0,
    DAILY_WEEKDAYS = 1,
    DAILY_EVERY_COUNT = 2, // every DayCount days
    MONTHLY_DAY = 0,       // on day MonthCount
    MONTHLY_WEEKDAY = 1,   // on the WeekdaySeq-th Weekday
};

// Values A to D of the schedule block, by task type.
struct TASK_ONETIME_VALUES {
    int Day, Month, Year, Unused;
};
struct TASK_PERIOD_VALUES {
    int Count, MinorType, Unused1, Unused2;
};
struct TASK_DAILY_VALUES {
    int DayCount, MinorType, Unused1, Unused2;
};
struct TASK_WEEKLY_VALUES {
    int WeeklyCount, WeeklyDayMask, Unused1, Unused2;
};
struct TASK_MONTHLY_VALUES {
    int MonthCount; // the day of the month (MONTHLY_DAY)
    int WeekdaySeq; // 0 to 3 first to fourth, 4 last (MONTHLY_WEEKDAY)
    int Weekday;    // 0 Sunday to 6 Saturday (MONTHLY_WEEKDAY)
    int MinorType;
};

// The twelve ints of a task's schedule, in their stored order.
struct TASK_SCHEDULE {
    int TaskType;
    int Reserved1[3];
    int Hour;
    int Minute;
    int RunMissedTask;
    int Reserved2;
    union {
        TASK_ONETIME_VALUES OneTime;
        TASK_PERIOD_VALUES Period;
        TASK_DAILY_VALUES Daily;
        TASK_WEEKLY_VALUES Weekly;
        TASK_MONTHLY_VALUES Monthly;
    };
};
static_assert(sizeof(TASK_SCHEDULE) == 48);
static_assert(offsetof(TASK_SCHEDULE, Hour) == 16 && offsetof(TASK_SCHEDULE, RunMissedTask) == 24);
static_assert(offsetof(TASK_SCHEDULE, OneTime) == 32 && offsetof(TASK_SCHEDULE, Monthly.MinorType) == 44);

// One chosen partition of a disk task.
struct TASK_PARTITION {
    int Bootable = 0; // the partition's boot flag
    INT64 Start = 0;  // first sector
    INT64 Length = 0; // sectors
    INT64 Used = 0;   // used sectors
    WCHAR DriveLetter = 0;
};

// One chosen disk of a disk task.
struct TASK_DISK {
    CString Device; // "\\.\PHYSICALDRIVEn"
    CString Model;
    int DiskNumber = 0;
    int Cylinders = 0;
    int Heads = 0;
    int Sectors = 0;
    INT64 Length = 0; // total sectors of the disk
    CAtlArray<TASK_PARTITION> Partitions;
};

// A backup task.
struct SCHEDULER_TASK {
    CString name;
    INT64 CreateTime = 0; // seconds since 1970
    INT64 LastTime = 0;   // last run, 0 before the first
    INT64 CancelTime = 0; // last cancellation, 0 when none
    int Status = 0;
    int Signature = 0; // the task id: positive, unique in the file
    CString Path;      // backup folder
    CString Basename;
    int BackType = 0;      // BACKUP_TYPE 1 to 3
    int CompressLevel = 0; // 0 to 2
    CString Comment;
    int OverWrite = 0;
    INT64 MaxFileSize = 0;
    TASK_SCHEDULE Schedule{};
    int bFileBak = 0;    // nonzero: a file-backup task
    int bValidImage = 0; // disk tasks
    CAtlArray<TASK_DISK> Disks;
    int ExcludeFlag = 0;  // file tasks
    CString ExcludeType;  // file tasks: the extensions for ExcludeFlag bit 2
    CString Extra1;       // copied with the task, not stored
    CString Extra2;
    int ExtraValue = 0;
};

// One task as QorGetAllTasks and QorGetTask describe it.
struct QORTASK {
    CString name;
    BOOL bNotRunning = TRUE; // 0 for the task the service runs now
    int TaskType = 0;
    int Status = 0;
    LONG id = 0;
    CString ScheduleText;
    CString TimeText; // the last run, empty before the first
};

extern "C" {
// The store for the service: CScheduler::Initialize and LoadSchedulerFile.
QORAPI BOOL QorScheduleInitFromServ();
QORAPI BOOL QorLoadSchedulerFromServ();

// The service's side: the first due task, a task by id, the run and cancel stamps, the backup request.
QORAPI BOOL QorIsTaskTimeOut(SCHEDULER_TASK& out);
QORAPI BOOL QorRunTaskFromServ(SCHEDULER_TASK& out, LONG id, LONG* notFound);
QORAPI BOOL QorUpdateTaskLastTime(LONG id, int a, int b);
QORAPI BOOL QorTaskToBackupSetting(SCHEDULER_TASK& task, _BACKUP_SETTING_* setting);
QORAPI BOOL QorSelectDisksParts(_DISK_INFOMATION* disks, SCHEDULER_TASK& task);

// The clients' side (each needs the service connection).
QORAPI LONG QorCreateTask(SCHEDULER_TASK& task, const void* source);
QORAPI BOOL QorRenameTask(LONG id, LPCWSTR name);
QORAPI BOOL QorDeleteTask(LONG id);
QORAPI BOOL QorGetTask(QORTASK& summary);
QORAPI LONG QorGetRunningTask();
QORAPI BOOL QorGetAllTasks(CAtlArray<QORTASK>& tasks);
QORAPI BOOL QorStartTask(LONG id);
QORAPI BOOL QorPauseTask();
QORAPI BOOL QorResumeTask(LONG id);
}

// ---- Inside the library ----

// The task store: one object per process (Scheduler()).
//
// The file is read and written only under the named mutex. The list is guarded within the process by
// ListLock(): a reload builds the new list aside and swaps it in under that lock, so a reader holding it
// never sees a partly replaced list. Every change (create, rename, delete, stamp) takes the named mutex,
// reads the file again, applies itself to that fresh list and saves before the mutex is released, so no
// process overwrites what another saved. Lock order: the named mutex before ListLock().
class CScheduler {
public:
    CScheduler() { TakeTexts(); }
    BOOL Initialize();
    void Uninitialize();
    BOOL IsInitialized() const { return m_mutex != nullptr; }

    // Replaces the list with the file's tasks (a missing or damaged file: none). 1 once the file's two
    // top elements were found.
    BOOL LoadSchedulerFile();
    // Writes the list; 1 when saving succeeded.
    BOOL SaveSchedulerFile();

    // The named mutex (a thread holding it may take it again). FALSE before Initialize.
    BOOL Lock();
    void Unlock();
    std::recursive_mutex& ListLock() { return m_listLock; }

    // Runs change on the list read afresh from the file, under the named mutex and the list lock, and
    // saves the list afterwards when change asks for it (save left TRUE). FALSE before Initialize;
    // otherwise change's result.
    template <class F> auto Change(F change, BOOL* saved = nullptr) -> decltype(change(std::declval<BOOL&>()));

    // The task of that id in the list (ListLock() held), or NULL with the last error ERR_TASK_NOT_FOUND.
    SCHEDULER_TASK* FindTask(LONG id);
    // Makes task a new task of this list (ListLock() held): its times, status, id and name set, its
    // selection list copied (file task, source the list's path) or its chosen partitions taken (disk
    // task, source the first disk of the list). The id, 0 on failure (the list unchanged).
    LONG NewTask(SCHEDULER_TASK& task, const void* source);
    // Removes the task and its FileTask%d.xml (ListLock() held). FALSE when there is none.
    BOOL DeleteTask(LONG id);

    // A copy of the list.
    CAtlArray<SCHEDULER_TASK> Tasks();

    // The ordinal words (0 to 4) and day names (0 Sunday to 6) taken at initialisation.
    const CString& Ordinal(int i) const { return m_ordinal[i]; }
    const CString& DayName(int i) const { return m_dayName[i]; }

    // The tasks of a document (the loader's checks; bad tasks dropped): TRUE once "Marlowen" and
    // "SchedulerBackDatas" were found.
    static BOOL ReadDocument(CQorXml& xml, CAtlArray<SCHEDULER_TASK>& tasks);
    // The document of a list.
    static void WriteDocument(CQorXml& xml, const CAtlArray<SCHEDULER_TASK>& tasks);
    // One task from the current element (a "SchedulerBackData%d"); FALSE drops it. loaded: the tasks
    // read before it.
    static BOOL LoadSchedulerTask(CQorXml& xml, const CAtlArray<SCHEDULER_TASK>& loaded, SCHEDULER_TASK& task);

    // Host paths of the store.
    static CString FilePath();         // <host folder>scheduler.xml
    static CString TaskFile(LONG id);  // <host folder>Task\FileTask%d.xml

    // Closes the mutex; run when the library unloads.
    void Detach();

private:
    void TakeTexts();
    BOOL AddFileToTask(SCHEDULER_TASK& task, const WCHAR* source);
    BOOL AddDiskToTask(SCHEDULER_TASK& task, _DISK_INFOMATION* disks);
    // Reads the file into a new list and swaps it in (named mutex held).
    BOOL Reload();
    BOOL SaveLocked();

    HANDLE m_mutex = nullptr;
    std::recursive_mutex m_listLock;
    CAtlArray<SCHEDULER_TASK> m_tasks;
    CString m_ordinal[5];
    CString m_dayName[7];
};

// The process's store.
CScheduler& Scheduler();

// The store as the service client uses it: initialised by QorServInitialize, closed by
// QorServUninitialize, reloaded for a task event of kind 1.
BOOL QorServSchedulerInitialize();
void QorServSchedulerUninitialize();
BOOL QorServSchedulerReload();

template <class F>
auto CScheduler::Change(F change, BOOL* saved) -> decltype(change(std::declval<BOOL&>())) {
    using R = decltype(change(std::declval<BOOL&>()));
    if (saved) *saved = FALSE;
    if (!Lock()) return R{};
    Reload();
    BOOL save = TRUE;
    R result;
    {
        std::lock_guard<std::recursive_mutex> g(m_listLock);
        result = change(save);
    }
    if (save) {
        BOOL ok = SaveLocked();
        if (saved) *saved = ok;
    }
    DWORD last = GetLastError();
    Unlock();
    SetLastError(last);
    return result;
}

// Due rules, texts and the summaries (SchedulerTask.cpp), for tests.
namespace sched {
// Whether the task is due at now (seconds since 1970).
bool IsTaskDue(const SCHEDULER_TASK& task, INT64 now);
// Days of month m (1 to 12) in year y; 1 for another month.
int DaysOfMonth(int month, int year);
// The day of month of the seq-th (0 to 3, 4 last) weekday w (0 to 6) of month m, year y.
int WeekdayOfMonth(int weekday, int seq, int month, int year);
// The time of day, the weekday list, the last run and the schedule texts.
CString TimeOfDayText(int hour, int minute, int second);
CString WeekdayListText(int mask);
CString LastRunText(INT64 time);
CString ScheduleText(const SCHEDULER_TASK& task);
// The summary of one task and the list of all (not-running flag 0 for runningId).
void FillTaskInfo(QORTASK& out, const SCHEDULER_TASK& task);
void FillTaskList(CAtlArray<QORTASK>& out, LONG runningId);
// The last error of a StartTask refusal code.
DWORD StartTaskError(LONG code);
} // namespace sched
