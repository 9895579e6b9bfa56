// The task store: scheduler.xml in the host folder under the shared mutex, the process's task list,
// new tasks with new ids and their deletion.
#include "Scheduler.h"
#include "QorDebug.h"
#include "QorDisk.h"
#include "QorError.h"
#include "QorPub.h"
#include "QorPub2Module.h"
#include "QorSys.h"
#include "QorXml.h"

#include <climits>
#include <utility>

namespace {

// Keeps the backup tasks as a list in memory and as an XML document, and moves them between the
// two. A load runs from ReadDocument through LoadSchedulerTask to read_disks and read_schedule,
// and a save from WriteDocument to write_task, so both paths must agree on element names and
// nesting. Initialize has to come first, because loading and saving go through Lock, which refuses
// without the named mutex. That mutex orders file access between processes, while m_listLock
// guards m_tasks inside this one. NewTask and DeleteTask change the list in memory but leave
// saving it to the caller, as CScheduler::Change does.
constexpr DWORD kLastError = 0xFFFFFFFF;

// Never destroyed: the library's end still closes its mutex after the program's static objects are gone.
CScheduler& store() {
    // Built on the first call; C++ makes this initialisation of a local static thread-safe, so two
    // first callers get the same object.
    static CScheduler* s = new CScheduler;
    return *s;
}

// Runs when the library unloads or the process ends. Detach does nothing when the mutex is already
// closed, so an earlier Uninitialize does no harm.
__attribute__((destructor)) void SchedulerDetach() {
    store().Detach();
}

// The child's value; 0 (or empty) when the child is missing.
int opt_int(CQorXml& xml, const WCHAR* name) {
    // The result of the lookup is not examined, so a missing element and a stored 0 read alike.
    // Fields that must be present call GetChildElemData directly and fail the task instead.
    int v = 0;
    xml.GetChildElemData(name, v);
    return v;
}
INT64 opt_i64(CQorXml& xml, const WCHAR* name) {
    INT64 v = 0;
    xml.GetChildElemData(name, v);
    return v;
}

// Numbered elements count from 0: base "Disk" with i = 1 gives "Disk1". Reader and writer both
// build their names here, which keeps them in step.
CString indexed(const WCHAR* base, size_t i) {
    CString s;
    s.Format(u"%s%d", base, (int)i);
    return s;
}

// The number of the "count" attribute of the current element; 0 when absent.
int count_attr(CQorXml& xml) {
    int n = 0;
    xml.GetAttrValue(u"count", n);
    return n;
}

// The position of a text in its table is the value of the matching minor type constant, for
// example "DailyCount" at 2 for DAILY_EVERY_COUNT. The file holds the text and memory the index,
// so reordering a table would change the meaning of stored tasks.
const WCHAR* const kPeriodMinor[] = {u"hour", u"minute"};
const WCHAR* const kDailyMinor[] = {u"DailyEvery", u"DailyWeekday", u"DailyCount"};
const WCHAR* const kMonthlyMinor[] = {u"MonthlyDay", u"MonthlyWeekDay"};

// The index of text in the table (compared exactly), or -1.
template <size_t N> int minor_of(const WCHAR* text, const WCHAR* const (&table)[N]) {
    // A missing MinorType element arrives here as null and ends as -1, which read_schedule rejects
    // like an unknown text.
    if (!text) return -1;
    for (size_t i = 0; i < N; ++i)
        if (wcscmp(text, table[i]) == 0) return (int)i;
    return -1;
}
// The reverse of minor_of. The range test keeps an index such as -1 from reading outside the
// table.
template <size_t N> const WCHAR* minor_text(int minor, const WCHAR* const (&table)[N]) {
    return minor >= 0 && (size_t)minor < N ? table[minor] : u"";
}

// Fills t.Disks from the BackupSettings element. A missing element or Bootable value fails the
// whole task rather than loading part of a disk. A count of 0 is valid and gives an empty list.
BOOL read_disks(CQorXml& xml, CXMLElement* settings, SCHEDULER_TASK& t) {
    CXMLElement* disks = xml.EnterElement(u"Disks", settings);
    if (!disks) return FALSE;
    int ndisks = count_attr(xml);
    for (int i = 0; i < ndisks; ++i) {
        // Entered from the saved disks element, not from the current one, because the previous
        // round left the reader down among that disk's partitions.
        CXMLElement* disk = xml.EnterElement(indexed(u"Disk", i), disks);
        if (!disk) return FALSE;
        TASK_DISK d;
        if (const WCHAR* s = xml.GetChildElemData(u"Device")) d.Device = s;
        if (const WCHAR* s = xml.GetChildElemData(u"Model")) d.Model = s;
        // The plain disk values are read before Partitions is entered, since GetChildElemData
        // looks below the current element.
        d.DiskNumber = opt_int(xml, u"DiskNumber");
        d.Cylinders = opt_int(xml, u"Cylinders");
        d.Heads = opt_int(xml, u"Heads");
        d.Sectors = opt_int(xml, u"Sectors");
        d.Length = opt_i64(xml, u"Length");
        CXMLElement* parts = xml.EnterElement(u"Partitions", disk);
        if (!parts) return FALSE;
        int nparts = count_attr(xml);
        for (int j = 0; j < nparts; ++j) {
            if (!xml.EnterElement(indexed(u"Partition", j), parts)) return FALSE;
            TASK_PARTITION p;
            if (!xml.GetChildElemData(u"Bootable", p.Bootable)) return FALSE;
            p.Start = opt_i64(xml, u"Start");
            p.Length = opt_i64(xml, u"Length");
            p.Used = opt_i64(xml, u"Used");
            // Only the first character counts. A partition without a letter gets 0, the same value
            // write_task turns into a string with no characters.
            const WCHAR* letter = xml.GetChildElemData(u"DriveLetter");
            p.DriveLetter = letter ? letter[0] : 0;
            d.Partitions.Add(p);
        }
        t.Disks.Add(d);
    }
    return TRUE;
}

// Reads the Scheduler element into t.Schedule. The values after the common fields share a union,
// so TaskType must be known and in range before the switch picks the member to fill. Whatever is
// not read keeps the zero from the record's initialiser.
BOOL read_schedule(CQorXml& xml, CXMLElement* task, SCHEDULER_TASK& t) {
    if (!xml.EnterElement(u"Scheduler", task)) return FALSE;
    TASK_SCHEDULE& s = t.Schedule;
    if (!xml.GetChildElemData(u"TaskType", s.TaskType) || s.TaskType < TASK_MANUAL || s.TaskType > TASK_MONTHLY)
        return FALSE;
    // Required for every type except manual, matching write_task, which leaves the element out for
    // manual tasks.
    if (s.TaskType != TASK_MANUAL && !xml.GetChildElemData(u"RunMissedTask", s.RunMissedTask)) return FALSE;
    // Read as optional because write_task stores no Hour and Minute for a period task, which then
    // loads with 0 for both.
    s.Hour = opt_int(xml, u"Hour");
    s.Minute = opt_int(xml, u"Minute");
    switch (s.TaskType) {
    case TASK_ONETIME:
        s.OneTime.Day = opt_int(xml, u"Day");
        s.OneTime.Month = opt_int(xml, u"Month");
        s.OneTime.Year = opt_int(xml, u"Year");
        break;
    case TASK_PERIOD:
        s.Period.Count = opt_int(xml, u"Count");
        s.Period.MinorType = minor_of(xml.GetChildElemData(u"MinorType"), kPeriodMinor);
        if (s.Period.MinorType < 0) return FALSE;
        break;
    case TASK_DAILY:
        s.Daily.MinorType = minor_of(xml.GetChildElemData(u"MinorType"), kDailyMinor);
        if (s.Daily.MinorType < 0) return FALSE;
        // DayCount is stored for this minor type alone; the other two leave it 0.
        if (s.Daily.MinorType == DAILY_EVERY_COUNT) s.Daily.DayCount = opt_int(xml, u"DayCount");
        break;
    case TASK_WEEKLY:
        s.Weekly.WeeklyCount = opt_int(xml, u"WeeklyCount");
        s.Weekly.WeeklyDayMask = opt_int(xml, u"WeeklyDayMask");
        break;
    case TASK_MONTHLY:
        s.Monthly.MinorType = minor_of(xml.GetChildElemData(u"MinorType"), kMonthlyMinor);
        if (s.Monthly.MinorType < 0) return FALSE;
        if (s.Monthly.MinorType == MONTHLY_DAY) {
            s.Monthly.MonthCount = opt_int(xml, u"MonthCount");
        } else {
            // The accepted ranges, 0 to 4 here and 0 to 6 for Weekday below, match the five
            // ordinal words and seven day names of the store, whose accessors do not check their
            // index.
            if (!xml.GetChildElemData(u"WeekdaySeq", s.Monthly.WeekdaySeq) || s.Monthly.WeekdaySeq < 0 ||
                s.Monthly.WeekdaySeq > 4)
                return FALSE;
            if (!xml.GetChildElemData(u"Weekday", s.Monthly.Weekday) || s.Monthly.Weekday < 0 ||
                s.Monthly.Weekday > 6)
                return FALSE;
        }
        break;
    default:
        break;
    }
    return TRUE;
}

// Writes one task under the current element. An AddElement with TRUE opens a level that later
// calls write into until its LeaveElement, so each one needs its partner or the following elements
// land at the wrong depth. Attributes go in right after their element is opened, before its
// children.
void write_task(CQorXml& xml, const SCHEDULER_TASK& t, size_t index) {
    xml.AddElement(indexed(u"SchedulerBackData", index), (const WCHAR*)nullptr, TRUE);
    xml.AddAttr(u"name", t.name);

    xml.AddElement(u"GeneralInfo", (const WCHAR*)nullptr, TRUE);
    xml.AddElement(u"CreateTime", t.CreateTime, FALSE);
    xml.AddElement(u"LastTime", t.LastTime, FALSE);
    xml.AddElement(u"CancelTime", t.CancelTime, FALSE);
    xml.AddElement(u"Status", t.Status, FALSE);
    xml.AddElement(u"Signature", t.Signature, FALSE);
    xml.LeaveElement();

    xml.AddElement(u"BackupSettings", (const WCHAR*)nullptr, TRUE);
    xml.AddElement(u"Path", t.Path, FALSE);
    xml.AddElement(u"Basename", t.Basename, FALSE);
    xml.AddElement(u"BackType", t.BackType, FALSE);
    xml.AddElement(u"CompressLevel", t.CompressLevel, FALSE);
    xml.AddElement(u"Comment", t.Comment, FALSE);
    xml.AddElement(u"OverWrite", t.OverWrite, FALSE);
    xml.AddElement(u"MaxFileSize", t.MaxFileSize, FALSE);
    xml.AddElement(u"bFileBak", t.bFileBak, FALSE);
    // The same flag selects the branch in LoadSchedulerTask, which demands ExcludeFlag for a file
    // task, and bValidImage and Disks for a disk task. An element moved to the other branch would
    // make the task fail to load.
    if (t.bFileBak) {
        xml.AddElement(u"ExcludeFlag", t.ExcludeFlag, FALSE);
        xml.AddElement(u"ExcludeType", t.ExcludeType, FALSE);
    } else {
        xml.AddElement(u"bValidImage", t.bValidImage, FALSE);
        // Always written, also without disks or partitions (count 0), so the task loads again.
        xml.AddElement(u"Disks", (const WCHAR*)nullptr, TRUE);
        xml.AddAttr(u"count", (int)t.Disks.GetCount());
        for (size_t i = 0; i < t.Disks.GetCount(); ++i) {
            const TASK_DISK& d = t.Disks[i];
            xml.AddElement(indexed(u"Disk", i), (const WCHAR*)nullptr, TRUE);
            xml.AddElement(u"Device", d.Device, FALSE);
            xml.AddElement(u"Model", d.Model, FALSE);
            xml.AddElement(u"DiskNumber", d.DiskNumber, FALSE);
            xml.AddElement(u"Cylinders", d.Cylinders, FALSE);
            xml.AddElement(u"Heads", d.Heads, FALSE);
            xml.AddElement(u"Sectors", d.Sectors, FALSE);
            xml.AddElement(u"Length", d.Length, FALSE);
            xml.AddElement(u"Partitions", (const WCHAR*)nullptr, TRUE);
            xml.AddAttr(u"count", (int)d.Partitions.GetCount());
            for (size_t j = 0; j < d.Partitions.GetCount(); ++j) {
                const TASK_PARTITION& p = d.Partitions[j];
                xml.AddElement(indexed(u"Partition", j), (const WCHAR*)nullptr, TRUE);
                xml.AddElement(u"Bootable", p.Bootable, FALSE);
                xml.AddElement(u"Start", p.Start, FALSE);
                xml.AddElement(u"Length", p.Length, FALSE);
                xml.AddElement(u"Used", p.Used, FALSE);
                // GetChildElemData and AddElement deal in strings, so the single letter gets a
                // terminator; letter 0 makes a string of length 0.
                WCHAR letter[2] = {p.DriveLetter, 0};
                xml.AddElement(u"DriveLetter", letter, FALSE);
                xml.LeaveElement();
            }
            xml.LeaveElement(); // Partitions
            xml.LeaveElement(); // Disk%d
        }
        xml.LeaveElement(); // Disks
    }
    xml.LeaveElement(); // BackupSettings

    const TASK_SCHEDULE& s = t.Schedule;
    xml.AddElement(u"Scheduler", (const WCHAR*)nullptr, TRUE);
    xml.AddElement(u"TaskType", s.TaskType, FALSE);
    // The loader refuses a task of types 1 to 5 without this element.
    if (s.TaskType >= TASK_ONETIME && s.TaskType <= TASK_MONTHLY)
        xml.AddElement(u"RunMissedTask", s.RunMissedTask, FALSE);
    // A period task counts from its last run and has no time of day to store.
    if (s.TaskType != TASK_PERIOD) {
        xml.AddElement(u"Hour", s.Hour, FALSE);
        xml.AddElement(u"Minute", s.Minute, FALSE);
    }
    switch (s.TaskType) {
    case TASK_ONETIME:
        xml.AddElement(u"Day", s.OneTime.Day, FALSE);
        xml.AddElement(u"Month", s.OneTime.Month, FALSE);
        xml.AddElement(u"Year", s.OneTime.Year, FALSE);
        break;
    case TASK_PERIOD:
        xml.AddElement(u"Count", s.Period.Count, FALSE);
        xml.AddElement(u"MinorType", minor_text(s.Period.MinorType, kPeriodMinor), FALSE);
        break;
    case TASK_DAILY:
        xml.AddElement(u"MinorType", minor_text(s.Daily.MinorType, kDailyMinor), FALSE);
        if (s.Daily.MinorType == DAILY_EVERY_COUNT) xml.AddElement(u"DayCount", s.Daily.DayCount, FALSE);
        break;
    case TASK_WEEKLY:
        xml.AddElement(u"WeeklyCount", s.Weekly.WeeklyCount, FALSE);
        xml.AddElement(u"WeeklyDayMask", s.Weekly.WeeklyDayMask, FALSE);
        break;
    case TASK_MONTHLY:
        xml.AddElement(u"MinorType", minor_text(s.Monthly.MinorType, kMonthlyMinor), FALSE);
        // Only the values this minor type uses are written. read_schedule makes the same choice,
        // so for MONTHLY_DAY neither side touches WeekdaySeq and Weekday.
        if (s.Monthly.MinorType == MONTHLY_DAY) {
            xml.AddElement(u"MonthCount", s.Monthly.MonthCount, FALSE);
        } else if (s.Monthly.MinorType == MONTHLY_WEEKDAY) {
            xml.AddElement(u"WeekdaySeq", s.Monthly.WeekdaySeq, FALSE);
            xml.AddElement(u"Weekday", s.Monthly.Weekday, FALSE);
        }
        break;
    default:
        break;
    }
    xml.LeaveElement(); // Scheduler
    xml.LeaveElement(); // SchedulerBackData%d
}

} // namespace

CScheduler& Scheduler() {
    return store();
}

// The host folder is joined without a separator, so it has to end in a backslash.
CString CScheduler::FilePath() {
    return Pub2HostFolder() + u"scheduler.xml";
}

// Task 124 gives Task\FileTask124.xml below the host folder. AddFileToTask and DeleteTask both
// take the path from here, so the id must be set before the file is copied.
CString CScheduler::TaskFile(LONG id) {
    CString s;
    s.Format(u"%sTask\\FileTask%d.xml", (const WCHAR*)Pub2HostFolder(), (int)id);
    return s;
}

// Opens the mutex and loads the file if there is one. A second call returns at once without
// reading the file again. The result tells only whether the mutex exists: a file that fails to
// load still leaves an initialised store, with an empty list.
BOOL CScheduler::Initialize() {
    if (m_mutex) return TRUE;
    // The Global prefix makes the name common to all terminal sessions, so a service and a program
    // in a user's session open the same mutex.
    const WCHAR* name = QorOsIs2000() ? u"Qor_Schedule_Data_Mutex" : u"Global\\Qor_Schedule_Data_Mutex";
    HANDLE h = CreateMutexW(QorGetSecurityAttributes(), FALSE, name);
    if (!h) {
        QOR_TRACE(TRACE_ERROR, kLastError, u"Create mutex failed");
        return FALSE;
    }
    // Must be set before the load below, because LoadSchedulerFile takes the mutex through Lock,
    // which fails while m_mutex is null.
    m_mutex = h;
    TakeTexts();
    if (QorIsFile(FilePath())) LoadSchedulerFile();
    QOR_TRACE(TRACE_INFO, 0, u"Scheduler init");
    return TRUE;
}

void CScheduler::TakeTexts() {
    // Relies on consecutive string ids: five from STR_FIRST and seven from STR_SUNDAY, in the
    // order of the array indexes.
    for (int i = 0; i < 5; ++i) m_ordinal[i] = Pub2String(STR_FIRST + i);
    for (int i = 0; i < 7; ++i) m_dayName[i] = Pub2String(STR_SUNDAY + i);
}

// Closes only the mutex; the list stays in memory. Lock, and with it loading and saving, fails
// from here until the next Initialize.
void CScheduler::Uninitialize() {
    if (m_mutex) CloseHandle(m_mutex);
    m_mutex = nullptr;
    QOR_TRACE(TRACE_INFO, 0, u"Scheduler uninit");
}

void CScheduler::Detach() {
    if (m_mutex) Uninitialize();
}

// Waits without a time limit. An abandoned wait gives ownership just like a normal one, so
// treating it as failure would leave the mutex held with nobody to release it. Each successful
// Lock needs its own Unlock.
BOOL CScheduler::Lock() {
    if (!m_mutex) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    DWORD r = WaitForSingleObject(m_mutex, INFINITE);
    return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED; // an owner that ended leaves it to us
}

// Windows lets only the owning thread release a mutex, so this must run on the thread that called
// Lock.
void CScheduler::Unlock() {
    ReleaseMutex(m_mutex);
}

// Reads and parses without the list lock, so readers keep working with the old list during the
// disk access and wait only for the swap. The caller holds the named mutex, which keeps other
// processes from writing the file meanwhile.
BOOL CScheduler::Reload() {
    CAtlArray<SCHEDULER_TASK> fresh;
    BOOL ok = FALSE;
    {
        CQorXml xml;
        if (xml.Load(FilePath()) == XML_OK) ok = ReadDocument(xml, fresh);
        if (!ok) fresh.RemoveAll();
    }
    {
        std::lock_guard<std::recursive_mutex> g(m_listLock);
        // Pointers obtained from FindTask before this point refer to the old list, which is freed
        // when this method returns.
        std::swap(m_tasks, fresh);
    }
    return ok; // the former list goes here, outside the lock
}

BOOL CScheduler::LoadSchedulerFile() {
    if (!Lock()) return FALSE;
    BOOL ok = Reload();
    Unlock();
    return ok;
}

// The list lock covers building the document but not writing it to disk, so readers are not held
// up by the file. The named mutex must already be held, as Change and SaveSchedulerFile do.
BOOL CScheduler::SaveLocked() {
    CQorXml xml;
    {
        std::lock_guard<std::recursive_mutex> g(m_listLock);
        WriteDocument(xml, m_tasks);
    }
    return xml.Save(FilePath()) == XML_OK;
}

BOOL CScheduler::SaveSchedulerFile() {
    if (!Lock()) return FALSE;
    BOOL ok = SaveLocked();
    Unlock();
    return ok;
}

// The returned copy is complete before the guard lets go of the lock, so the caller can walk it
// without locking and later reloads do not affect it.
CAtlArray<SCHEDULER_TASK> CScheduler::Tasks() {
    std::lock_guard<std::recursive_mutex> g(m_listLock);
    return m_tasks;
}

// Appends the tasks that pass LoadSchedulerTask. With a count of 3, an invalid second task still
// leaves the first and third, which the next save renumbers to 0 and 1. It returns FALSE only
// before the first task is added.
BOOL CScheduler::ReadDocument(CQorXml& xml, CAtlArray<SCHEDULER_TASK>& tasks) {
    if (!xml.EnterElement(u"Marlowen")) return FALSE;
    CXMLElement* datas = xml.EnterElement(u"SchedulerBackDatas");
    if (!datas) return FALSE;
    int count = count_attr(xml);
    for (int i = 0; i < count; ++i) {
        // A gap in the numbering ends the reading: with a count of 3 and no SchedulerBackData1,
        // only task 0 is loaded.
        if (!xml.EnterElement(indexed(u"SchedulerBackData", i), datas)) break;
        SCHEDULER_TASK t;
        // The name is an attribute of the task element, so it has to be read before
        // LoadSchedulerTask moves on to the child elements.
        if (const WCHAR* name = xml.GetAttrValue(u"name")) t.name = name;
        if (LoadSchedulerTask(xml, tasks, t)) tasks.Add(t);
    }
    return TRUE;
}

BOOL CScheduler::LoadSchedulerTask(CQorXml& xml, const CAtlArray<SCHEDULER_TASK>& loaded, SCHEDULER_TASK& t) {
    // Kept because both BackupSettings and Scheduler are entered from the task element after the
    // reader has moved below it.
    CXMLElement* task = xml.GetCurElem();

    if (!xml.EnterElement(u"GeneralInfo", task)) return FALSE;
    // Ids must be positive; NewTask returns 0 for failure, so 0 can never name a task.
    if (!xml.GetChildElemData(u"Signature", t.Signature) || t.Signature <= 0) return FALSE;
    // Of two tasks with the same id the earlier one stays. Only accepted tasks are compared, so
    // the id of a dropped task may still be used by a later one.
    for (const SCHEDULER_TASK& o : loaded) {
        if (o.Signature == t.Signature) {
            QOR_TRACE(TRACE_ERROR, 0, u"Dup task, signature=%d", t.Signature);
            return FALSE;
        }
    }
    t.CreateTime = opt_i64(xml, u"CreateTime");
    t.LastTime = opt_i64(xml, u"LastTime");
    t.CancelTime = opt_i64(xml, u"CancelTime");
    t.Status = opt_int(xml, u"Status");

    CXMLElement* settings = xml.EnterElement(u"BackupSettings", task);
    if (!settings) return FALSE;
    const WCHAR* path = xml.GetChildElemData(u"Path");
    const WCHAR* base = xml.GetChildElemData(u"Basename");
    if (!path || !*path || !base || !*base) return FALSE;
    t.Path = path;
    t.Basename = base;
    if (!xml.GetChildElemData(u"BackType", t.BackType) || t.BackType < 1 || t.BackType > 3) return FALSE;
    if (!xml.GetChildElemData(u"CompressLevel", t.CompressLevel)) return FALSE;
    // A level outside 0 to 2 is replaced rather than refused: a stored 7 loads as 1. A BackType
    // out of range, in contrast, drops the task.
    if (t.CompressLevel < 0 || t.CompressLevel > 2) t.CompressLevel = 1;
    if (!xml.GetChildElemData(u"MaxFileSize", t.MaxFileSize) || !xml.GetChildElemData(u"OverWrite", t.OverWrite) ||
        !xml.GetChildElemData(u"bFileBak", t.bFileBak))
        return FALSE;
    if (const WCHAR* comment = xml.GetChildElemData(u"Comment")) t.Comment = comment;

    // All other values of BackupSettings have been read by now, which matters because read_disks
    // moves the current element down into the disks.
    if (t.bFileBak) {
        if (!xml.GetChildElemData(u"ExcludeFlag", t.ExcludeFlag)) return FALSE;
        if (const WCHAR* ext = xml.GetChildElemData(u"ExcludeType")) t.ExcludeType = ext;
    } else {
        if (!xml.GetChildElemData(u"bValidImage", t.bValidImage)) return FALSE;
        if (!read_disks(xml, settings, t)) return FALSE;
    }

    return read_schedule(xml, task, t);
}

// Starts from a cleared document. The two outer elements stay open, so every write_task lands
// beside the previous one; nothing follows that would need them left.
void CScheduler::WriteDocument(CQorXml& xml, const CAtlArray<SCHEDULER_TASK>& tasks) {
    xml.Clear();
    xml.AddElement(u"Marlowen", (const WCHAR*)nullptr, TRUE);
    xml.AddElement(u"SchedulerBackDatas", (const WCHAR*)nullptr, TRUE);
    xml.AddAttr(u"count", (int)tasks.GetCount());
    for (size_t i = 0; i < tasks.GetCount(); ++i) write_task(xml, tasks[i], i);
}

// The pointer leads into m_tasks and holds only while the list lock is held and no task is added
// or removed. Ids are unique, so the first match is the only one.
SCHEDULER_TASK* CScheduler::FindTask(LONG id) {
    for (SCHEDULER_TASK& t : m_tasks)
        if (t.Signature == id) return &t;
    SetLastError(ERR_TASK_NOT_FOUND);
    return nullptr;
}

BOOL CScheduler::AddFileToTask(SCHEDULER_TASK& task, const WCHAR* source) {
    CString dir = Pub2HostFolder() + u"Task\\";
    if (!QorCreateDir(dir, FILE_ATTRIBUTE_NORMAL)) {
        QOR_TRACE(TRACE_ERROR, kLastError, u"Create dir '%s' failed", (const WCHAR*)dir);
        return FALSE;
    }
    CString target = TaskFile(task.Signature);
    // FALSE lets the copy replace an existing file of that name, such as one left behind under the
    // same id.
    if (!source || !CopyFileW(source, target, FALSE)) {
        if (!source) SetLastError(ERROR_INVALID_PARAMETER);
        QOR_TRACE(TRACE_ERROR, kLastError, u"Copy file '%s' failed", source ? source : u"");
        return FALSE;
    }
    return TRUE;
}

// Collects the chosen partitions from a linked list of disks. Succeeds when at least one disk
// contributed a partition.
BOOL CScheduler::AddDiskToTask(SCHEDULER_TASK& task, _DISK_INFOMATION* disks) {
    size_t added = 0;
    for (_DISK_INFOMATION* disk = disks; disk; disk = disk->next) {
        TASK_DISK d;
        for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(disk, nullptr); p;
             p = qor_disk_next_partition(disk, p)) {
            // Primaries and logicals only: never free space nor the extended partition itself.
            if (!qor_partition_is_backup(p)) continue;
            // A selected disk brings in all its backup partitions; on an unselected disk each
            // partition needs its own mark. With three partitions and only the second marked, one
            // is taken.
            if (!disk->selected && !p->selected) continue;
            TASK_PARTITION tp;
            tp.Bootable = p->on_image.boot_flag;
            tp.Start = (INT64)p->start;
            tp.Length = (INT64)p->length;
            tp.Used = (INT64)p->on_image.used_sectors;
            // The cast through BYTE keeps a signed narrow character above 127 from being
            // sign-extended into a wrong wide character.
            tp.DriveLetter = (WCHAR)(BYTE)p->on_image.letter;
            d.Partitions.Add(tp);
        }
        // Disks without a chosen partition are left out, even when the disk itself is selected.
        if (d.Partitions.IsEmpty()) continue;
        d.Device = disk->device;
        if (disk->model) d.Model = disk->model;
        d.DiskNumber = (int)disk->number;
        d.Cylinders = (int)disk->disk_geometry.cylinders;
        d.Heads = (int)disk->disk_geometry.tracks_per_cylinder;
        d.Sectors = (int)disk->disk_geometry.sectors_per_track;
        d.Length = (INT64)disk->disk_geometry.total_sectors;
        task.Disks.Add(d);
        ++added;
    }
    if (!added) {
        QOR_TRACE(TRACE_ERROR, 0, u"There is no disk to bak");
        return FALSE;
    }
    return TRUE;
}

// Completes the caller's record and adds a copy to the list. bFileBak decides how source is read,
// as a path or as a disk list, so the two must match. On failure the list is unchanged, though the
// caller's record already has its new times, status, id and name.
LONG CScheduler::NewTask(SCHEDULER_TASK& task, const void* source) {
    task.CreateTime = _time64(nullptr);
    task.LastTime = 0;
    task.CancelTime = 0;
    task.Status = 1;
    // The id is one above the largest in use, and at least 124. With tasks 124 and 130 the next is
    // 131; gaps are not filled.
    int top = 123;
    for (const SCHEDULER_TASK& t : m_tasks)
        if (t.Signature > top) top = t.Signature;
    if (top == INT_MAX) { // no id is left above the largest
        SetLastError(ERROR_INVALID_DATA);
        return 0;
    }
    // Set before the branch below, because AddFileToTask names its copy after the id.
    task.Signature = top + 1;
    task.name = Pub2String(STR_NEW_TASK);
    BOOL ok = task.bFileBak ? AddFileToTask(task, (const WCHAR*)source)
                            : AddDiskToTask(task, (_DISK_INFOMATION*)source);
    if (!ok) return 0;
    m_tasks.Add(task);
    return task.Signature;
}

BOOL CScheduler::DeleteTask(LONG id) {
    for (size_t i = 0; i < m_tasks.GetCount(); ++i) {
        if (m_tasks[i].Signature != id) continue;
        CString file = TaskFile(id);
        // DeleteFileW refuses a read-only file, and CopyFileW carries that attribute over from the
        // source list, so it is cleared first.
        SetFileAttributesW(file, FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(file); // a missing file is fine
        // Removal shifts the later tasks down and makes i stale, so the method returns at once
        // instead of continuing the loop.
        m_tasks.RemoveAt(i);
        return TRUE;
    }
    SetLastError(ERR_TASK_NOT_FOUND);
    return FALSE;
}

BOOL QorScheduleInitFromServ() {
    return Scheduler().Initialize();
}

// Needs a successful initialisation before it; without the mutex it returns FALSE and leaves the
// list as it was.
BOOL QorLoadSchedulerFromServ() {
    return Scheduler().LoadSchedulerFile();
}

BOOL QorServSchedulerInitialize() {
    return Scheduler().Initialize();
}

void QorServSchedulerUninitialize() {
    Scheduler().Uninitialize();
}

// Rereads the file even when the store is already loaded, which Initialize would not do.
BOOL QorServSchedulerReload() {
    return Scheduler().LoadSchedulerFile();
}
