// The task store: scheduler.xml as written (xmllint, element order, round trip), the loader's checks on
// damaged files, new ids, the partitions a disk task takes, and two processes changing tasks at once.
#include "QorDisk.h"
#include "QorPub2Module.h"
#include "QorXml.h"
#include "Scheduler.h"
#include "disk_list.h"
#include "fixtures/fixtures.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// Turns a Windows path from the store into one the test can open: UTF-8, forward slashes, drive
// prefix removed, so Z:\tmp\a becomes /tmp/a. Any character before the colon is dropped, not just
// Z; a path with no colon in second place keeps its start.
std::string host(const CString& win) {
    std::string s = qor_to_utf8(win.GetString());
    for (char& c : s)
        if (c == '\\') c = '/';
    if (s.size() >= 2 && s[1] == ':') s = s.substr(2); // Z: is the host root
    return s;
}

std::string store_file() {
    return host(CScheduler::FilePath());
}

// Builds the bytes of a scheduler.xml by hand: the FF FE mark, then each code unit low byte first,
// so '<' (0x3C) becomes 3C 00. It works on code units, so a surrogate pair passes through as its
// two halves.
std::string utf16le(const std::u16string& s) {
    std::string b = "\xFF\xFE";
    for (char16_t c : s) {
        b += (char)(c & 0xFF);
        b += (char)(c >> 8);
    }
    return b;
}

// The store of this process, initialised, with no scheduler.xml and no Task folder.
CScheduler& fresh_store() {
    // Scheduler() is shared by the tests of one process, so removing the file is not enough: the
    // load that follows must fail on the absent file and leave the list empty. Tests rely on this
    // for ids that start again at 124.
    CScheduler& s = Scheduler();
    EXPECT_TRUE(s.Initialize());
    fs::remove(store_file());
    fs::remove_all(host(Pub2HostFolder() + u"Task"));
    EXPECT_FALSE(s.LoadSchedulerFile());
    EXPECT_EQ(s.Tasks().GetCount(), 0u);
    return s;
}

// Runs NewTask inside Change and hands back its result: the new id, or 0 when no task was made.
// The save flag is left at the value Change gave it. For a disk task the source is the disk list
// with its selected marks; for a file task it is the Windows path of a selection list.
LONG create(SCHEDULER_TASK& t, const void* source) {
    return Scheduler().Change([&](BOOL&) { return Scheduler().NewTask(t, source); });
}

// Keeps the order of the list, so comparing the result with a vector checks the order of the tasks
// as well as their ids.
std::vector<int> ids() {
    std::vector<int> v;
    for (const SCHEDULER_TASK& t : Scheduler().Tasks()) v.push_back(t.Signature);
    return v;
}

SCHEDULER_TASK disk_task() {
    SCHEDULER_TASK t;
    // NewTask replaces this name with "New Task", which the written file is later checked for.
    t.name = u"ignored";
    t.Path = u"D:\\Backups\\";
    t.Basename = u"vxbackup";
    t.BackType = 2;
    t.CompressLevel = 2;
    // The angle brackets and the ampersand have to be escaped in the XML; unescaped they would
    // break the document or show up as an extra tag in tags_of.
    t.Comment = u"a <comment> & more";
    t.OverWrite = 1;
    // This is 2 to the power 32, one more than 32 bits can hold: a store that cut the value to 32
    // bits would read back 0.
    t.MaxFileSize = 4294967296LL;
    t.bValidImage = 1;
    t.Schedule.TaskType = TASK_DAILY;
    t.Schedule.Hour = 21;
    t.Schedule.Minute = 30;
    t.Schedule.RunMissedTask = 1;
    t.Schedule.Daily.MinorType = DAILY_EVERY_COUNT;
    t.Schedule.Daily.DayCount = 3;
    return t;
}

SCHEDULER_TASK file_task() {
    SCHEDULER_TASK t;
    t.Path = u"E:\\Files\\";
    t.Basename = u"files";
    t.BackType = 1;
    // This flag decides which elements are written after the common settings: ExcludeFlag and
    // ExcludeType here, bValidImage and Disks for a disk task.
    t.bFileBak = 1;
    t.ExcludeFlag = 4;
    t.ExcludeType = u"*.tmp;*.bak";
    t.Schedule.TaskType = TASK_MONTHLY;
    t.Schedule.Hour = 3;
    t.Schedule.Minute = 0;
    t.Schedule.Monthly.MinorType = MONTHLY_WEEKDAY;
    // Four is the highest WeekdaySeq the loader accepts; a task with 5 is dropped on load.
    t.Schedule.Monthly.WeekdaySeq = 4;
    t.Schedule.Monthly.Weekday = 5;
    return t;
}

// The tags of a document in order (start tags as "<Name count=..>" where the count is kept, end tags
// left out), from xmllint's UTF-8 form of the file.
std::vector<std::string> tags_of(const std::string& file) {
    std::string out;
    EXPECT_EQ(testkit::run({"xmllint", "--encode", "UTF-8", file}, &out, false), 0) << out;
    std::vector<std::string> tags;
    // End tags and the XML declaration do not match, because a letter or digit must follow the
    // '<'. The optional slash lets an empty element such as a Disks with no children count as a
    // start tag. Escaped text cannot match either, since its '<' is written as an entity.
    static const std::regex tag(R"re(<([A-Za-z0-9]+)((?: [a-z]+="[^"]*")*)\s*/?>)re");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), tag); it != std::sregex_iterator(); ++it) {
        std::string attrs = (*it)[2];
        std::smatch m;
        static const std::regex count(R"re(count="(\d+)")re");
        std::string t = (*it)[1];
        // A count becomes part of the tag's text, so Partitions with count="4" gives
        // "Partitions#4". Other attributes, such as a task's name, are lost here and have to be
        // checked separately.
        if (std::regex_search(attrs, m, count)) t += "#" + m[1].str();
        tags.push_back(t);
    }
    return tags;
}

// Runs of spaces and a trailing space yield no empty entries, so the expected text can be joined
// from pieces that each end in a space.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> v;
    size_t at = 0;
    while (at < s.size()) {
        size_t sp = s.find(' ', at);
        if (sp == s.npos) sp = s.size();
        if (sp > at) v.push_back(s.substr(at, sp - at));
        at = sp + 1;
    }
    return v;
}

// Gives each test one virtual MBR disk. The disk has to be added and the machine installed before
// qor_init_disk, which builds the list from what it finds. m_disks belongs to the disk library and
// is valid only until qor_uninit_disk, so a test that restarts the library must fetch it again.
class StoreOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        fixtures::add_disk(m_pc, 0, fixtures::Image::Mbr);
        m_pc.install();
        ASSERT_EQ(qor_init_disk(), 0);
        m_disks = libqordisk_get_disk_list();
        ASSERT_NE(m_disks, nullptr);
    }
    void TearDown() override { qor_uninit_disk(); }

    testkit::VirtualPC m_pc;
    _DISK_INFOMATION* m_disks = nullptr;
};

// A whole selected disk: every primary and logical partition, in walk order; neither the extended
// partition nor free space. One selected partition alone gives that partition.
TEST_F(StoreOnDisk, DiskTaskTakesPrimariesAndLogicalsOnly) {
    fresh_store();
    std::vector<fixtures::Part> want;
    for (const fixtures::Part& p : fixtures::facts(fixtures::Image::Mbr).parts)
        if (!p.extended) want.push_back(p);
    ASSERT_EQ(want.size(), 4u);

    // Only the disk's own mark is set; the marks of its partitions are left alone, so the store
    // itself has to work out which partitions belong to the task.
    m_disks->selected = TRUE;
    SCHEDULER_TASK t = disk_task();
    LONG id = create(t, m_disks);
    // The first task of an empty list gets 124. Later ids are one above the largest present, hence
    // 125 for the next task.
    ASSERT_EQ(id, 124);
    ASSERT_EQ(t.Disks.GetCount(), 1u);
    const TASK_DISK& d = t.Disks[0];
    EXPECT_EQ(d.Device, u"\\\\.\\PHYSICALDRIVE0");
    // Length is in sectors, not bytes, and so are the Start and Length of the partitions below.
    EXPECT_EQ(d.Length, (INT64)fixtures::facts(fixtures::Image::Mbr).sectors);
    ASSERT_EQ(d.Partitions.GetCount(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(d.Partitions[i].Start, (INT64)want[i].start) << i;
        EXPECT_EQ(d.Partitions[i].Length, (INT64)want[i].sectors) << i;
        EXPECT_EQ(d.Partitions[i].Bootable, want[i].active ? 1 : 0) << i;
    }

    m_disks->selected = FALSE;
    // The loop runs on to the end of the disk, and the !fifth test makes it keep the first logical
    // partition that can be backed up rather than the last. The disk's own mark was cleared above,
    // so this one partition is all that is selected.
    BACKUP_PARTITION_INFO* fifth = nullptr;
    for (auto* p = qor_disk_next_partition(m_disks, nullptr); p; p = qor_disk_next_partition(m_disks, p))
        if (qor_partition_is_logical(p) && qor_partition_is_backup(p) && !fifth) fifth = p;
    ASSERT_NE(fifth, nullptr);
    fifth->selected = TRUE;
    SCHEDULER_TASK one = disk_task();
    ASSERT_EQ(create(one, m_disks), 125);
    ASSERT_EQ(one.Disks.GetCount(), 1u);
    ASSERT_EQ(one.Disks[0].Partitions.GetCount(), 1u);
    EXPECT_EQ(one.Disks[0].Partitions[0].Start, (INT64)fifth->start);

    // Nothing selected: no task, the list unchanged (the file is still saved as it was).
    fifth->selected = FALSE;
    SCHEDULER_TASK none = disk_task();
    EXPECT_EQ(create(none, m_disks), 0);
    EXPECT_EQ(ids(), (std::vector<int>{124, 125}));

    // The task selects the same partitions in a fresh disk list; a disk of another length is not found.
    qor_uninit_disk();
    ASSERT_EQ(qor_init_disk(), 0);
    // The old pointer went with the old list, and fifth pointed into that list too, so neither is
    // used from here on. The new list starts with nothing selected, which means the count below
    // comes from QorSelectDisksParts alone.
    m_disks = libqordisk_get_disk_list();
    ASSERT_TRUE(QorSelectDisksParts(m_disks, t));
    size_t selected = 0;
    for (auto* p = qor_disk_next_partition(m_disks, nullptr); p; p = qor_disk_next_partition(m_disks, p)) {
        if (p->selected) {
            ++selected;
            EXPECT_TRUE(qor_partition_is_backup(p));
        }
    }
    // Equality catches both errors: a partition of the task that was not found again, and one
    // selected that the task does not name.
    EXPECT_EQ(selected, want.size());
    SCHEDULER_TASK other = t;
    other.Disks[0].Length += 1;
    EXPECT_FALSE(QorSelectDisksParts(m_disks, other));
    // Start again from the sound task, so that the shifted partition start is the only difference
    // and must cause the refusal by itself.
    other = t;
    other.Disks[0].Partitions[1].Start += 1;
    EXPECT_FALSE(QorSelectDisksParts(m_disks, other));
}

// The file as the store writes it: valid XML (xmllint), every element in its place with its counts,
// UTF-16 with a byte-order mark, read back field for field; a file task's selection list copied.
TEST_F(StoreOnDisk, WrittenFileIsValidOrderedAndReadsBack) {
    fresh_store();
    m_disks->selected = TRUE;
    SCHEDULER_TASK d = disk_task();
    ASSERT_EQ(create(d, m_disks), 124);

    testkit::TempDir src;
    // The s suffix keeps the embedded zero bytes. As a plain literal the string would end at the
    // first zero, after three bytes, and the copy check would compare almost nothing.
    std::string list = "\xFF\xFE<\0s\0e\0l\0/\0>\0"s;
    testkit::write_file(src.file("sel.xml"), list);
    // The reverse of host(): the host path is put under Z: so that the store can open it as a
    // Windows path.
    std::u16string srcWin = u"Z:" + qor_from_utf8(src.file("sel.xml"));
    SCHEDULER_TASK f = file_task();
    ASSERT_EQ(create(f, srcWin.c_str()), 125);
    EXPECT_EQ(testkit::read_file(host(CScheduler::TaskFile(125))), list);
    EXPECT_EQ(f.name, u"New Task");
    EXPECT_EQ(f.Status, 1);

    // A disk task that lost its disks still writes "Disks" (count 0) and "Scheduler", and loads again.
    SCHEDULER_TASK p = disk_task();
    // Clears the daily values set by disk_task. A period schedule is written without Hour and
    // Minute, so a leftover Hour of 21 would not be in the file and the byte comparison after the
    // reload could fail.
    p.Schedule = TASK_SCHEDULE{};
    p.Schedule.TaskType = TASK_PERIOD;
    p.Schedule.Period.Count = 2;
    p.Schedule.Period.MinorType = PERIOD_MINUTES;
    ASSERT_EQ(create(p, m_disks), 126);
    Scheduler().Change([](BOOL&) {
        Scheduler().FindTask(126)->Disks.RemoveAll();
        return TRUE;
    });
    // The second argument picks the stamp: 0 sets LastTime, 1 sets CancelTime and leaves LastTime
    // alone. The checks after the reload show both: task 124 has a LastTime, task 125 only a
    // CancelTime.
    ASSERT_TRUE(QorUpdateTaskLastTime(124, 0, 0));
    ASSERT_TRUE(QorUpdateTaskLastTime(125, 1, 0));
    EXPECT_FALSE(QorUpdateTaskLastTime(999, 0, 0));
    EXPECT_EQ(GetLastError(), ERR_TASK_NOT_FOUND);

    std::string file = store_file();
    std::string bytes = testkit::read_file(file);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    std::string lint;
    EXPECT_EQ(testkit::run({"xmllint", "--noout", file}, &lint), 0) << lint;

    const std::string general = "GeneralInfo CreateTime LastTime CancelTime Status Signature ";
    const std::string settings =
        "BackupSettings Path Basename BackType CompressLevel Comment OverWrite MaxFileSize bFileBak ";
    const std::string partition = "Bootable Start Length Used DriveLetter ";
    std::string disk = "Disks#1 Disk0 Device Model DiskNumber Cylinders Heads Sectors Length Partitions#4 ";
    for (int i = 0; i < 4; ++i) disk += "Partition" + std::to_string(i) + " " + partition;
    // The number in SchedulerBackData0 to 2 is the position in the list, not the id, which here
    // runs from 124 to 126. The end of each schedule depends on its type: DayCount for every so
    // many days, WeekdaySeq and Weekday for a monthly weekday, and Count in place of Hour and
    // Minute for a period.
    std::string want = "Marlowen SchedulerBackDatas#3 "
                       "SchedulerBackData0 " +
                       general + settings + "bValidImage " + disk +
                       "Scheduler TaskType RunMissedTask Hour Minute MinorType DayCount "
                       "SchedulerBackData1 " +
                       general + settings +
                       "ExcludeFlag ExcludeType "
                       "Scheduler TaskType RunMissedTask Hour Minute MinorType WeekdaySeq Weekday "
                       "SchedulerBackData2 " +
                       general + settings +
                       "bValidImage Disks#0 "
                       "Scheduler TaskType RunMissedTask Count MinorType";
    EXPECT_EQ(tags_of(file), split(want));
    std::string utf8;
    testkit::run({"xmllint", "--encode", "UTF-8", file}, &utf8, false);
    // tags_of drops the text of elements, so the spelling of the MinorType values is checked here.
    // The case matters, because the loader accepts "hour" but drops a task with "Hour".
    EXPECT_NE(utf8.find("<MinorType>DailyCount</MinorType>"), std::string::npos);
    EXPECT_NE(utf8.find("<MinorType>MonthlyWeekDay</MinorType>"), std::string::npos);
    EXPECT_NE(utf8.find("<MinorType>minute</MinorType>"), std::string::npos);
    EXPECT_NE(utf8.find("<SchedulerBackData0 name=\"New Task\">"), std::string::npos);

    // Read back by a fresh load: every field as written.
    CAtlArray<SCHEDULER_TASK> before = Scheduler().Tasks();
    ASSERT_TRUE(Scheduler().LoadSchedulerFile());
    CAtlArray<SCHEDULER_TASK> after = Scheduler().Tasks();
    ASSERT_EQ(after.GetCount(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const SCHEDULER_TASK &a = before[i], &b = after[i];
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.CreateTime, b.CreateTime);
        EXPECT_EQ(a.LastTime, b.LastTime);
        EXPECT_EQ(a.CancelTime, b.CancelTime);
        EXPECT_EQ(a.Signature, b.Signature);
        EXPECT_EQ(a.Path, b.Path);
        EXPECT_EQ(a.Comment, b.Comment);
        EXPECT_EQ(a.MaxFileSize, b.MaxFileSize);
        EXPECT_EQ(a.ExcludeType, b.ExcludeType);
        // Compares raw bytes, so padding and the fields this schedule type does not use count as
        // well. They must hold the same values in a task built in memory and in one read from the
        // file.
        EXPECT_EQ(memcmp(&a.Schedule, &b.Schedule, sizeof a.Schedule), 0) << i;
        ASSERT_EQ(a.Disks.GetCount(), b.Disks.GetCount());
        for (size_t k = 0; k < a.Disks.GetCount(); ++k) {
            EXPECT_EQ(a.Disks[k].Device, b.Disks[k].Device);
            EXPECT_EQ(a.Disks[k].Heads, b.Disks[k].Heads);
            ASSERT_EQ(a.Disks[k].Partitions.GetCount(), b.Disks[k].Partitions.GetCount());
            for (size_t j = 0; j < a.Disks[k].Partitions.GetCount(); ++j) {
                EXPECT_EQ(a.Disks[k].Partitions[j].Used, b.Disks[k].Partitions[j].Used);
                EXPECT_EQ(a.Disks[k].Partitions[j].DriveLetter, b.Disks[k].Partitions[j].DriveLetter);
            }
        }
    }
    EXPECT_NE(after[0].LastTime, 0);
    EXPECT_EQ(after[1].LastTime, 0);
    EXPECT_NE(after[1].CancelTime, 0);

    // Deleting a disk task also removes a FileTask file of its id.
    testkit::write_file(host(CScheduler::TaskFile(124)), "x");
    // One assignment serves two purposes: the result of DeleteTask is what Change returns and also
    // whether the file is saved. A delete that finds no task, like the second one below, therefore
    // asks for no save.
    EXPECT_TRUE(Scheduler().Change([](BOOL& save) { return save = Scheduler().DeleteTask(124); }));
    EXPECT_FALSE(fs::exists(host(CScheduler::TaskFile(124))));
    EXPECT_FALSE(Scheduler().Change([](BOOL& save) { return save = Scheduler().DeleteTask(124); }));
    EXPECT_EQ(GetLastError(), ERR_TASK_NOT_FOUND);
    EXPECT_EQ(ids(), (std::vector<int>{125, 126}));
}

// ---- damaged files ----

// One task of a hand-written file; each case below changes one piece of it.
std::u16string task_text(int index, int id, const std::u16string& schedule) {
    std::u16string i = qor_from_utf8(std::to_string(index)), s = qor_from_utf8(std::to_string(id));
    return u"<SchedulerBackData" + i + u" name=\"T" + s + u"\"><GeneralInfo><CreateTime>100</CreateTime>" +
           u"<LastTime>0</LastTime><CancelTime>0</CancelTime><Status>1</Status><Signature>" + s +
           u"</Signature></GeneralInfo><BackupSettings><Path>D:\\B\\</Path><Basename>vx</Basename>" +
           u"<BackType>1</BackType><CompressLevel>1</CompressLevel><Comment>c</Comment>" +
           u"<OverWrite>0</OverWrite><MaxFileSize>1000</MaxFileSize><bFileBak>0</bFileBak>" +
           u"<bValidImage>0</bValidImage><Disks count=\"1\"><Disk0><Device>\\\\.\\PHYSICALDRIVE0</Device>" +
           u"<Model>M</Model><DiskNumber>0</DiskNumber><Cylinders>9</Cylinders><Heads>255</Heads>" +
           u"<Sectors>63</Sectors><Length>147456</Length><Partitions count=\"1\"><Partition0>" +
           u"<Bootable>1</Bootable><Start>2048</Start><Length>4096</Length><Used>10</Used>" +
           u"<DriveLetter>C</DriveLetter></Partition0></Partitions></Disk0></Disks></BackupSettings>" +
           u"<Scheduler>" + schedule + u"</Scheduler></SchedulerBackData" + i + u">";
}

const std::u16string kDaily =
    u"<TaskType>3</TaskType><RunMissedTask>1</RunMissedTask><Hour>9</Hour><Minute>0</Minute>"
    u"<MinorType>DailyEvery</MinorType>";
const std::u16string kMonthlyWeekday =
    u"<TaskType>5</TaskType><RunMissedTask>0</RunMissedTask><Hour>9</Hour><Minute>0</Minute>"
    u"<MinorType>MonthlyWeekDay</MinorType><WeekdaySeq>4</WeekdaySeq><Weekday>3</Weekday>";
// A period has no Hour or Minute, and the task still loads: which elements are required depends on
// TaskType.
const std::u16string kPeriod =
    u"<TaskType>2</TaskType><RunMissedTask>0</RunMissedTask><Count>2</Count><MinorType>hour</MinorType>";

// A row of the damage table. The text in what is printed when a case fails, and kept says whether
// the loader should still list the task after the change.
struct Damage {
    const char* what;
    std::u16string schedule;
    std::u16string find, replace; // one change of the task's text (empty find: none)
    bool kept;
};

// Every occurrence replaced (an element renamed keeps its end tag matching).
std::u16string replaced(std::u16string s, const std::u16string& find, const std::u16string& with) {
    if (find.empty()) return s;
    size_t at = s.find(find);
    // A search text that does not occur would leave the task sound and the case would test
    // nothing, so that is reported as a failure.
    EXPECT_NE(at, s.npos) << qor_to_utf8(find);
    while (at != s.npos) {
        s.replace(at, find.size(), with);
        // The search goes on behind the inserted text. "<Signature>" is replaced by
        // "<Signature>-", which contains the search text again, so starting at the same place
        // would never end.
        at = s.find(find, at + with.size());
    }
    return s;
}

TEST(StoreLoad, DamagedTasksAreDroppedOneByOne) {
    // The position of a row gives its id, 10 plus the index, and the checks further down look up
    // rows 10, 16 and 18 by number: new rows belong at the end. The rows show that a missing
    // element is fatal for some fields and harmless for others, such as CreateTime, Comment and
    // DriveLetter. A disk count above the disks present drops the task, while a count of 0 keeps
    // it.
    const Damage cases[] = {
        {"sound", kDaily, u"", u"", true},
        {"no GeneralInfo", kDaily, u"GeneralInfo>", u"GeneralInfx>", false},
        {"negative signature", kDaily, u"<Signature>", u"<Signature>-", false},
        {"no signature", kDaily, u"Signature>", u"Signatur>", false},
        {"no CreateTime", kDaily, u"<CreateTime>100</CreateTime>", u"", true},
        {"empty path", kDaily, u"<Path>D:\\B\\</Path>", u"<Path></Path>", false},
        {"no basename", kDaily, u"<Basename>vx</Basename>", u"", false},
        {"BackType 0", kDaily, u"<BackType>1<", u"<BackType>0<", false},
        {"BackType 4", kDaily, u"<BackType>1<", u"<BackType>4<", false},
        {"BackType 3", kDaily, u"<BackType>1<", u"<BackType>3<", true},
        {"CompressLevel 7", kDaily, u"<CompressLevel>1<", u"<CompressLevel>7<", true},
        {"no CompressLevel", kDaily, u"<CompressLevel>1</CompressLevel>", u"", false},
        {"no Comment", kDaily, u"<Comment>c</Comment>", u"", true},
        {"no OverWrite", kDaily, u"<OverWrite>0</OverWrite>", u"", false},
        {"no bValidImage", kDaily, u"<bValidImage>0</bValidImage>", u"", false},
        {"disk count 2", kDaily, u"<Disks count=\"1\">", u"<Disks count=\"2\">", false},
        {"disk count 0", kDaily, u"<Disks count=\"1\">", u"<Disks count=\"0\">", true},
        {"no Bootable", kDaily, u"<Bootable>1</Bootable>", u"", false},
        {"no DriveLetter", kDaily, u"<DriveLetter>C</DriveLetter>", u"", true},
        {"TaskType 6", kDaily, u"<TaskType>3<", u"<TaskType>6<", false},
        {"no RunMissedTask", kDaily, u"<RunMissedTask>1</RunMissedTask>", u"", false},
        {"daily minor type", kDaily, u"DailyEvery", u"dailyevery", false},
        {"WeekdaySeq 4", kMonthlyWeekday, u"", u"", true},
        {"WeekdaySeq 5", kMonthlyWeekday, u"<WeekdaySeq>4<", u"<WeekdaySeq>5<", false},
        {"Weekday 7", kMonthlyWeekday, u"<Weekday>3<", u"<Weekday>7<", false},
        {"period hour", kPeriod, u"", u"", true},
        {"period Hour", kPeriod, u">hour<", u">Hour<", false},
    };
    // Each case is a task of its own (ids 10, 11, ...), then a duplicate of the first and a last one.
    std::u16string body;
    // Serves as element number and as id offset. After the 27 cases it numbers the duplicate 27
    // and the last task 28, and ends at 29, the count written into the document.
    int n = 0;
    std::set<int> want;
    for (const Damage& c : cases) {
        int id = 10 + n;
        body += replaced(task_text(n, id, c.schedule), c.find, c.replace);
        if (c.kept) want.insert(id);
        ++n;
    }
    // The duplicate has a period schedule where the first has a daily one, so the surviving task's
    // TaskType tells which of the two was kept.
    body += task_text(n++, 10, kPeriod); // the same id as the first: dropped
    body += task_text(n++, 300, kDaily);
    want.insert(300);
    std::u16string doc = u"<Marlowen><SchedulerBackDatas count=\"" + qor_from_utf8(std::to_string(n)) +
                         u"\">" + body + u"</SchedulerBackDatas></Marlowen>";

    CScheduler& s = fresh_store();
    testkit::write_file(store_file(), utf16le(doc));
    ASSERT_TRUE(s.LoadSchedulerFile());
    std::vector<int> got = ids();
    EXPECT_EQ(std::set<int>(got.begin(), got.end()), want);
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Counts instead of testing for presence: the set comparison above would not notice if
        // both tasks with id 10 had been kept.
        bool in = std::count(got.begin(), got.end(), 10 + (int)i) == 1;
        EXPECT_EQ(in, cases[i].kept) << cases[i].what;
    }
    {
        // FindTask returns pointers into the list, so the lock is held for as long as they are
        // used; a reload in between would replace the records.
        std::lock_guard<std::recursive_mutex> g(s.ListLock());
        SCHEDULER_TASK* seven = s.FindTask(10 + 10);
        ASSERT_NE(seven, nullptr);
        // A CompressLevel out of range is not fatal: 7 is read as 1. A missing CompressLevel, the
        // next row of the table, does drop the task.
        EXPECT_EQ(seven->CompressLevel, 1);
        SCHEDULER_TASK* first = s.FindTask(10);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->Schedule.TaskType, TASK_DAILY); // the first of the two with id 10
        SCHEDULER_TASK* noLetter = s.FindTask(10 + 18);
        ASSERT_NE(noLetter, nullptr);
        EXPECT_EQ(noLetter->Disks[0].Partitions[0].DriveLetter, 0);
        // The count decides, not the children: with count 0 the Disk0 element still in the text is
        // ignored.
        EXPECT_EQ(s.FindTask(10 + 16)->Disks.GetCount(), 0u);
    }

    // The next id is one above the largest: 301.
    SCHEDULER_TASK t = file_task();
    testkit::TempDir src;
    testkit::write_file(src.file("l.xml"), "l");
    std::u16string w = u"Z:" + qor_from_utf8(src.file("l.xml"));
    EXPECT_EQ(create(t, w.c_str()), 301);

    // A count past the tasks present ends at the first missing one; no top elements: an empty list.
    testkit::write_file(store_file(), utf16le(u"<Marlowen><SchedulerBackDatas count=\"2000000000\">" +
                                              task_text(0, 7, kDaily) + u"</SchedulerBackDatas></Marlowen>"));
    ASSERT_TRUE(s.LoadSchedulerFile());
    EXPECT_EQ(ids(), std::vector<int>{7});
    testkit::write_file(store_file(), utf16le(u"<Marlowen><Other/></Marlowen>"));
    EXPECT_FALSE(s.LoadSchedulerFile());
    // Task 7 of the load before must be gone too: a load that fails empties the list instead of
    // keeping the old one.
    EXPECT_TRUE(ids().empty());
}

// A reload on another thread (as for the service's task event) while this one reads the list: the
// reader sees the whole old list or the whole new one, and the records it copies stay valid.
TEST(StoreThreads, ReloadWhileReading) {
    CScheduler& s = fresh_store();
    testkit::TempDir src;
    testkit::write_file(src.file("l.xml"), "l");
    std::u16string w = u"Z:" + qor_from_utf8(src.file("l.xml"));
    // Twenty tasks get the ids 124 to 143, so both 130 and the ids looked up below exist in each
    // version of the list.
    for (int i = 0; i < 20; ++i) {
        SCHEDULER_TASK t = file_task();
        ASSERT_GT(create(t, w.c_str()), 0);
    }
    std::atomic<bool> stop{false};
    std::thread reloader([&] {
        while (!stop.load()) s.LoadSchedulerFile();
    });
    for (int i = 0; i < 300; ++i) {
        CAtlArray<QORTASK> list;
        sched::FillTaskList(list, 130);
        // The reloaded file never changes, so any other number would mean the reader caught the
        // list half filled.
        ASSERT_EQ(list.GetCount(), 20u);
        // The id passed to FillTaskList marks the running task: bNotRunning is FALSE for 130 and
        // TRUE for the other nineteen.
        for (const QORTASK& q : list) EXPECT_EQ(q.bNotRunning, q.id == 130 ? FALSE : TRUE);
        // Held until the end of the pass, so the reloader cannot replace the list between FindTask
        // and the read of Basename.
        std::lock_guard<std::recursive_mutex> g(s.ListLock());
        SCHEDULER_TASK* t = s.FindTask(124 + i % 20);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->Basename, u"files");
    }
    // Has to come before the join, since the reloader ends its loop only when it sees this flag.
    stop = true;
    reloader.join();
}

// ---- two processes ----

bool in_child() {
    return getenv("QOR_SCHED_CHILD") != nullptr;
}

constexpr int kPerChild = 12;

TEST(StoreChild, CreateRenameStamp) {
    if (!in_child()) GTEST_SKIP() << "run by Store.TwoProcessesLoseNoTask";
    // The child joins the store as it stands. fresh_store would delete the file and the tasks the
    // other child may already have written.
    ASSERT_TRUE(QorScheduleInitFromServ());
    std::string who = getenv("QOR_SCHED_CHILD");
    testkit::TempDir src;
    testkit::write_file(src.file("l.xml"), who);
    std::u16string w = u"Z:" + qor_from_utf8(src.file("l.xml"));
    for (int i = 0; i < kPerChild; ++i) {
        SCHEDULER_TASK t = file_task();
        LONG id = create(t, w.c_str());
        ASSERT_GT(id, 0);
        std::u16string name = qor_from_utf8(who + std::to_string(i));
        // The rename is a change of its own, and the other process may add or rename tasks between
        // the two steps. The task is therefore looked up again by id, and no pointer is carried
        // over from the creation.
        ASSERT_TRUE(Scheduler().Change([&](BOOL&) {
            SCHEDULER_TASK* found = Scheduler().FindTask(id);
            if (found) found->name = name.c_str();
            return found != nullptr;
        }));
        ASSERT_TRUE(QorUpdateTaskLastTime(id, 0, 0));
    }
}

TEST(Store, TwoProcessesLoseNoTask) {
    if (in_child()) GTEST_SKIP();
    // Must run before the children start: it removes the file and the Task folder, so the ids they
    // hand out begin at 124.
    fresh_store();
    // The children run this same executable with a filter for one test. The path uses the number
    // of this process because /proc/self would mean the shell that popen starts. Error output
    // joins the pipe so that it appears in the failure message.
    std::string cmd =
        "/proc/" + std::to_string(getpid()) + "/exe --gtest_filter=StoreChild.CreateRenameStamp 2>&1";
    // popen does not wait, so both children work on the store at the same time; reading their
    // output comes later.
    FILE* a = popen(("QOR_SCHED_CHILD=A " + cmd).c_str(), "r");
    FILE* b = popen(("QOR_SCHED_CHILD=B " + cmd).c_str(), "r");
    ASSERT_TRUE(a && b);
    std::string out;
    char buf[512];
    for (FILE* f : {a, b}) {
        while (fgets(buf, sizeof buf, f)) out += buf;
    }
    // pclose waits for the child to end, so the file is final after both calls. The status is 0
    // only if the child's run passed, but a skipped test passes as well; the task count below
    // shows that the work was done.
    EXPECT_EQ(pclose(a), 0) << out;
    EXPECT_EQ(pclose(b), 0) << out;

    // This process still holds the empty list from fresh_store and sees the children's tasks only
    // after a load.
    ASSERT_TRUE(Scheduler().LoadSchedulerFile());
    CAtlArray<SCHEDULER_TASK> tasks = Scheduler().Tasks();
    ASSERT_EQ(tasks.GetCount(), 2u * kPerChild) << out;
    std::set<std::string> names;
    std::set<int> seen;
    for (const SCHEDULER_TASK& t : tasks) {
        names.insert(qor_to_utf8(t.name.GetString()));
        seen.insert(t.Signature);
        EXPECT_NE(t.LastTime, 0) << t.Signature;
        // Each task's selection list is its creator's.
        std::string who = qor_to_utf8(t.name.GetString()).substr(0, 1);
        // If both processes had taken the same id, one list would have overwritten the other, and
        // the letter in the file would not match the one in the name.
        EXPECT_EQ(testkit::read_file(host(CScheduler::TaskFile(t.Signature))), who);
    }
    EXPECT_EQ(seen.size(), 2u * kPerChild);
    EXPECT_EQ(*seen.begin(), 124);
    // With 12 tasks per child the last id is 147. Twenty-four different ids from 124 to 147 leave
    // no gap, so no id was given twice or skipped.
    EXPECT_EQ(*seen.rbegin(), 124 + 2 * kPerChild - 1);
    // A rename lost to the other process's save would leave a task called "New Task", and its own
    // name, such as A7, would be absent here.
    for (const char* who : {"A", "B"})
        for (int i = 0; i < kPerChild; ++i) EXPECT_EQ(names.count(who + std::to_string(i)), 1u) << who << i;
}

} // namespace
