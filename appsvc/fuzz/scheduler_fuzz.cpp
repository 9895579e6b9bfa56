// libFuzzer target: the scheduler.xml loader over any document (UTF-16LE after FF FE, else one byte a
// character). Every task it keeps must pass its checks, and must load again, unchanged in number and id,
// from the document the store writes of the list.
#include "QorXml.h"
#include "Scheduler.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Feeds arbitrary text to the scheduler's XML reader and aborts when a task it keeps breaks a
// rule. The surviving list is then written to a temporary file, read back and compared by count,
// id and number of disks. The order of tasks must survive too, since the comparison goes by index.
void check(const CAtlArray<SCHEDULER_TASK>& tasks) {
    for (size_t i = 0; i < tasks.GetCount(); ++i) {
        const SCHEDULER_TASK& t = tasks[i];
        if (t.Signature <= 0 || t.Path.IsEmpty() || t.Basename.IsEmpty()) abort();
        if (t.BackType < 1 || t.BackType > 3 || t.CompressLevel < 0 || t.CompressLevel > 2) abort();
        const TASK_SCHEDULE& s = t.Schedule;
        if (s.TaskType < TASK_MANUAL || s.TaskType > TASK_MONTHLY) abort();
        if (s.TaskType == TASK_MONTHLY && s.Monthly.MinorType == MONTHLY_WEEKDAY &&
            (s.Monthly.WeekdaySeq < 0 || s.Monthly.WeekdaySeq > 4 || s.Monthly.Weekday < 0 || s.Monthly.Weekday > 6))
            abort();
        for (size_t j = 0; j < i; ++j)
            if (tasks[j].Signature == t.Signature) abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::u16string text;
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
        // Joins byte pairs with the low byte first and drops an odd last byte: FF FE 41 00 42
        // gives just "A".
        for (size_t i = 2; i + 1 < size; i += 2) text += (char16_t)(data[i] | data[i + 1] << 8);
    } else {
        for (size_t i = 0; i < size; ++i) text += (char16_t)data[i];
    }
    CAtlArray<SCHEDULER_TASK> tasks;
    {
        CQorXml xml;
        // The length is passed in bytes, not characters. Text that is not valid XML is ordinary
        // input here, so the run ends without an abort.
        if (xml.Load(text.c_str(), (DWORD)(text.size() * sizeof(char16_t))) != XML_OK) return 0;
        // The result is ignored, as a document may be refused; whatever tasks it leaves are still
        // checked. The second read below must succeed.
        CScheduler::ReadDocument(xml, tasks);
    }
    check(tasks);

    CQorXml out;
    CScheduler::WriteDocument(out, tasks);
    // Created once per process and reused, so a long run does not fill the folder with files.
    static const std::string path = [] {
        char tmpl[] = "/tmp/qorschedfuzz-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) abort();
        close(fd);
        return std::string(tmpl);
    }();
    std::u16string win = u"Z:";
    for (char c : path) win += c == '/' ? u'\\' : (char16_t)c;
    if (out.Save(win.c_str()) != XML_OK) abort();
    CAtlArray<SCHEDULER_TASK> again;
    {
        CQorXml in;
        if (in.Load(win.c_str()) != XML_OK || !CScheduler::ReadDocument(in, again)) abort();
    }
    if (again.GetCount() != tasks.GetCount()) abort();
    for (size_t i = 0; i < tasks.GetCount(); ++i)
        if (again[i].Signature != tasks[i].Signature || again[i].Disks.GetCount() != tasks[i].Disks.GetCount()) abort();
    return 0;
}
