// Trace and crash dumps.
#include "QorDebug.h"
#include "QorCfg.h"
#include "QorError.h"
#include <atomic>
#include <mutex>
#include <vector>

namespace {

// The trace settings and the open trace file of the whole process, filled by GetTraceCfg and used
// by each trace call.
struct TraceState {
    // Bits that choose the parts of a line: 1 time, 2 thread id, 4 function, 8 file with its path,
    // 16 file name alone, 32 level name. The default 7 is time, thread and function.
    int out = 7;
    // Bits that choose the outputs: 1 trace file, 2 debugger, 4 standard output; 0 turns tracing
    // off.
    int mode = 1;
    // The highest level that is traced, 0 to 3.
    int level = 0;
    CString folder;  // the folder whose Settings.ini was read, ending in a backslash
    CString program; // the host program's file name, e.g. TolvanMain.exe
    HANDLE file = INVALID_HANDLE_VALUE;
    std::mutex lock; // guards the file and the settings
};

// Made at the first call, so tracing works during static construction of other modules, whatever
// their order.
TraceState& state() {
    static auto* s = new TraceState; // lives past static destructors: other modules trace at exit
    return *s;
}

const WCHAR* level_name(DWORD level) {
    switch (level) {
    case TRACE_ERROR:
        return u"Error";
    case TRACE_WARN:
        return u"Warn";
    case TRACE_CRITICAL:
        return u"Critical";
    default:
        return u"Info";
    }
}

// The folder "C:\App\" and the program "TolvanMain.exe" give "C:\App\Trace\TolvanMain.exe.txt".
CString trace_file_name(const TraceState& s) {
    CString name;
    name.Format(u"%sTrace\\%s.txt", s.folder, s.program.IsEmpty() ? CString(u"QorTrace") : s.program);
    return name;
}

// Opens the trace file for the first line (or again after a failure); the lock is held.
bool open_trace_file(TraceState& s) {
    if (s.file != INVALID_HANDLE_VALUE) return true;
    CString dir = s.folder + u"Trace";
    CreateDirectoryW(dir, nullptr); // existing is fine
    SetFileAttributesW(dir, FILE_ATTRIBUTE_NORMAL);
    // Empties a file left from before; other programs may read it while it is open, but not write
    // to it.
    HANDLE h = CreateFileW(trace_file_name(s), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    // The UTF-16 little-endian byte order mark, needed because the lines are written as raw
    // WCHARs.
    static const BYTE bom[2] = {0xFF, 0xFE};
    DWORD written = 0;
    if (!WriteFile(h, bom, 2, &written, nullptr) || written != 2) {
        CloseHandle(h);
        return false;
    }
    // Stored only once the mark is written; after a failure the handle stays invalid and the next
    // line tries again.
    s.file = h;
    return true;
}

} // namespace

// Declared ahead because QorTraceText calls it, and outside the unnamed namespace to match its
// definition.
void qor_update_crash_plan();

namespace {

void write_console(const std::u16string& line, bool debugger) {
    if (debugger)
        OutputDebugStringW(line.c_str());
    else {
        std::string u = qor_to_utf8(line);
        fwrite(u.data(), 1, u.size(), stdout);
        // Flushed line by line, so that the text is out even if the program ends abruptly.
        fflush(stdout);
    }
}

// One read of the settings of a candidate folder (step 2 of the set-up).
void read_settings(TraceState& s, const CString& folder) {
    // Set even when there is no Settings.ini here, because the trace and dump files go to this
    // folder too.
    s.folder = folder;
    CString ini = folder + u"Settings.ini";
    DWORD a = GetFileAttributesW(ini);
    // A directory that happens to be named Settings.ini counts as a missing file.
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY))
        SetLastError(ERROR_FILE_NOT_FOUND);
    else if (a != INVALID_FILE_ATTRIBUTES) {
        CQorCfg cfg(ini);
        // The present value is the default, so a key missing here keeps what an earlier folder
        // set. Out and Mode are read as hexadecimal, so "10" means 16; Level is decimal.
        s.out = cfg.GetInt32Value(u"Trace", u"Out", s.out, TRUE, TRUE);
        s.mode = cfg.GetInt32Value(u"Trace", u"Mode", s.mode, TRUE, TRUE);
        s.level = cfg.GetInt32Value(u"Trace", u"Level", s.level, FALSE, TRUE);
        // Anything out of range, such as -1 or 9, becomes 3, which lets the most through.
        if (s.level > 3 || s.level < 0) s.level = 3;
    }
    // Closed before the delete below, since an open trace file is not shared for deletion. The
    // next line then opens a file in the new folder.
    if (s.file != INVALID_HANDLE_VALUE) {
        CloseHandle(s.file);
        s.file = INVALID_HANDLE_VALUE;
    }
    CString old = trace_file_name(s);
    // A read-only file could not be deleted.
    SetFileAttributesW(old, FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(old);
}

} // namespace

void GetTraceCfg() {
    TraceState& s = state();
    {
        // The lock covers just this block: QorTraceText takes it again for the trace file, and a
        // std::mutex cannot be locked twice by the same thread.
        std::lock_guard g(s.lock);
        s.out = 7;
        s.mode = 1;
        s.level = 0;
        WCHAR path[MAX_PATH + 1] = {};
        DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
        CString full = n >= 3 ? CString(path) : CString();
        // For "C:\App\TolvanMain.exe" this is 6, giving the folder "C:\App\" and the program name
        // after it. Without a backslash it is -1, so the folder is empty and the whole text is the
        // name.
        int slash = full.ReverseFind(u'\\');
        s.program = full.Mid(slash + 1);
        s.program.Trim();
        read_settings(s, full.Left(slash + 1));
    }
    QorTrace(TRACE_INFO, 0, u"GetTraceCfg", u"QorDebug", __LINE__, u"Out dir is '%s', out file name is '%s'",
             state().folder, state().program);

    // A program started from an optical disc keeps its settings and traces on the system drive.
    CString root = state().folder.Left(3);
    // A folder shorter than a drive root, as when the module path could not be read, counts as
    // unknown and also leads to the system drive.
    UINT type = root.GetLength() == 3 ? GetDriveTypeW(root) : DRIVE_UNKNOWN;
    if (type == DRIVE_CDROM || type == DRIVE_UNKNOWN || type == DRIVE_NO_ROOT_DIR) {
        WCHAR sys[MAX_PATH + 1] = {};
        UINT len = GetSystemDirectoryW(sys, MAX_PATH);
        // "C:\Windows\system32" is cut to "C:\".
        CString sysRoot = len >= 3 ? CString(sys).Left(3) : CString(u"C:\\");
        {
            std::lock_guard g(s.lock);
            read_settings(s, sysRoot);
        }
        QorTrace(TRACE_INFO, 0, u"GetTraceCfg", u"QorDebug", __LINE__,
                 u"Out dir is '%s', out file name is '%s'", state().folder, state().program);
    }
}

BOOL QorTraceEnabled(DWORD level) {
    TraceState& s = state();
    return s.mode != 0 && level <= (DWORD)s.level;
}

// Puts one line together from the parts chosen in out, then sends it to each output chosen in
// mode.
void QorTraceText(DWORD level, DWORD error, const WCHAR* function, const WCHAR* file, DWORD line,
                  const WCHAR* message) {
    TraceState& s = state();
    if (!QorTraceEnabled(level)) return;
    // 0xFFFFFFFF asks for the thread's last error, which is fetched before the calls below can
    // change it.
    DWORD err = error == 0xFFFFFFFF ? GetLastError() : error;
    int out = s.out;
    std::u16string t;
    if ((out & (8 | 16)) && file && file[0]) {
        const WCHAR* name = file;
        if (out & 16) {
            // With bit 16 "C:\src\a.cpp" is shortened to "a.cpp"; a name without a backslash stays
            // whole.
            const WCHAR* b = wcsrchr(file, u'\\');
            if (b) name = b + 1;
        }
        t += qor_format(u"%s(%d): ", name, (int)line);
    }
    if (out & 1) {
        SYSTEMTIME st;
        GetLocalTime(&st);
        t += qor_format(u"%04d-%02d-%02d %02d:%02d:%02d:%03d ", st.wYear, st.wMonth, st.wDay, st.wHour,
                        st.wMinute, st.wSecond, st.wMilliseconds);
    }
    if (out & 2) t += qor_format(u"Tid=%d ", (int)GetCurrentThreadId());
    if (out & 32) t += qor_format(u"%s ", level_name(level));
    if ((out & 4) && function && function[0]) t += qor_format(u"%s() ", function);
    if (message) t += message;
    if (err != 0) t += qor_format(u" %s", QorFormatMessage((LONG)err));
    t += u"\r\n";

    if (s.mode & 1) {
        bool opened = false;
        {
            std::lock_guard g(s.lock);
            bool wasOpen = s.file != INVALID_HANDLE_VALUE;
            if (open_trace_file(s)) {
                DWORD written = 0;
                WriteFile(s.file, t.data(), (DWORD)(t.size() * sizeof(WCHAR)), &written, nullptr);
                // True only for the line that opened the file, so the crash plan is not rebuilt
                // for each line.
                opened = !wasOpen;
            }
        }
        // Called after the lock is released, because the plan asks QorGetDumpDir for the folder,
        // which takes the same lock.
        if (opened) qor_update_crash_plan();
    }
    if (s.mode & 2) write_console(t, true);
    if (s.mode & 4) write_console(t, false);
    // Leaves the traced code as the thread's last error, undoing changes made by the output calls.
    SetLastError(err);
}

CString QorGetTraceDir() {
    std::lock_guard g(state().lock);
    return state().folder;
}

CString QorGetDumpDir() {
    CString folder = QorGetTraceDir();
    CString dump = folder + u"Dump\\";
    CreateDirectoryW(dump, nullptr);
    // The result of CreateDirectoryW does not tell enough, as it also fails for an existing
    // folder. If Dump is absent or is a plain file, dumps go to the trace folder itself.
    DWORD a = GetFileAttributesW(dump);
    if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) return folder;
    return dump;
}

BOOL QorDumpFile(const WCHAR* name, const WCHAR* source) {
    // Files are copied at level 3 alone.
    if (state().level != 3 || !name || !source) return FALSE;
    CString target = QorGetDumpDir() + name;
    // An existing read-only target would make the copy fail; otherwise it is overwritten.
    SetFileAttributesW(target, FILE_ATTRIBUTE_NORMAL);
    return CopyFileW(source, target, FALSE);
}

// Copies sectors of a physical disk into a .dat file in the dump folder.
BOOL QorDumpDisk(const WCHAR* name, UINT disk, UINT64 firstSector, DWORD sectors) {
    static const WCHAR* fn = u"QorDumpDisk";
    CString dev;
    dev.Format(u"\\\\.\\PHYSICALDRIVE%d", (int)disk);
    // Shares reading and writing, since the system and other programs may have the disk open.
    HANDLE h = CreateFileW(dev, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        QorTrace(TRACE_ERROR, 0xFFFFFFFF, fn, u"QorDebug", __LINE__, u"Failed to open disk%d", (int)disk);
        return FALSE;
    }
    LARGE_INTEGER pos;
    // Sectors count as 512 bytes: sector 2048 starts at byte 1048576.
    pos.QuadPart = (LONGLONG)(firstSector * 512);
    if (!SetFilePointerEx(h, pos, nullptr, FILE_BEGIN)) {
        // Traced before CloseHandle, which could replace the last error that 0xFFFFFFFF asks for.
        QorTrace(TRACE_ERROR, 0xFFFFFFFF, fn, u"QorDebug", __LINE__, u"Failed to seek disk%d", (int)disk);
        CloseHandle(h);
        return FALSE;
    }
    CString file;
    file.Format(u"%s%s.dat", QorGetDumpDir(), name ? name : u"");
    HANDLE out = CreateFileW(file, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        QorTrace(TRACE_ERROR, 0xFFFFFFFF, fn, u"QorDebug", __LINE__, u"Failed to create disk dump file %s",
                 file);
        CloseHandle(h);
        return FALSE;
    }
    BOOL ok = TRUE;
    BYTE sector[512];
    // Ends at the first failure, a short read or write included; the sectors copied up to then
    // stay in the file.
    for (DWORD i = 0; i < sectors && ok; ++i) {
        DWORD got = 0, put = 0;
        if (!ReadFile(h, sector, 512, &got, nullptr) || got != 512) {
            QorTrace(TRACE_ERROR, 0xFFFFFFFF, fn, u"QorDebug", __LINE__,
                     u"Failed to read %I64u sector of disk%d", firstSector + i, (int)disk);
            ok = FALSE;
        } else if (!WriteFile(out, sector, 512, &put, nullptr) || put != 512) {
            QorTrace(TRACE_ERROR, 0xFFFFFFFF, fn, u"QorDebug", __LINE__,
                     u"Failed to write %I64u sector to file %s", firstSector + i, file);
            ok = FALSE;
        }
    }
    CloseHandle(out);
    CloseHandle(h);
    return ok;
}

// ---- crash filter ----

namespace {

// Set by the CQorDump constructor and cleared by its destructor; while it is false, opening the
// trace file sets no crash plan.
std::atomic<bool> g_dumpActive{false};

} // namespace

// Prepares the crash plan: the dump names, the trace line and the open trace file. Called when the filter
// is installed and again when the trace file is opened.
void qor_update_crash_plan() {
    if (!g_dumpActive.load()) return;
    TraceState& s = state();
    CString base = s.program.IsEmpty() ? CString(u"QorDump") : s.program;
    CString dir = QorGetDumpDir();
    CString mdmp, dmp;
    // For TolvanMain.exe the names are TolvanMain.exe.mdmp and TolvanMain.exe.dmp.
    mdmp.Format(u"%s%s.mdmp", dir, base);
    dmp.Format(u"%s%s.dmp", dir, base);
    CString line = CString(u"TopLevelFilter() An exception occurs\r\n");
    QOR_CRASH_PLAN plan{};
    plan.dumpFiles[0] = mdmp;
    plan.dumpFiles[1] = dmp;
    plan.withMemoryMap[0] = FALSE;
    plan.withMemoryMap[1] = TRUE; // the "data segments" kind
    plan.traceLine = line;
    // Invalid until the first line opens the trace file, which is why the plan is set again then.
    plan.traceFile = s.file;
    if (!QorSetCrashPlan(&plan))
        QorTrace(TRACE_ERROR, 0xFFFFFFFF, u"CQorDump", u"QorDebug", __LINE__,
                 u"Failed to create crash dump file %s", mdmp);
}

CQorDump::CQorDump() {
    // Has to come first, as qor_update_crash_plan returns at once while the flag is false.
    g_dumpActive.store(true);
    qor_update_crash_plan();
}

CQorDump::~CQorDump() {
    // Cleared before the plan is reset, so that a trace file opened later does not set a plan
    // again.
    g_dumpActive.store(false);
    QorSetCrashPlan(nullptr);
}
