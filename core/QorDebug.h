// Trace and crash dumps.
#pragma once
#include <qorwin.h>

#define TRACE_ERROR 0
#define TRACE_WARN 1
#define TRACE_CRITICAL 2
#define TRACE_INFO 3

// Reads section Trace of Settings.ini in the host program's folder, deletes the old trace file and writes
// the first line. Run once while the core library loads.
QORAPI void GetTraceCfg();

// Whether a line of this level would be written (Mode not 0 and level within Level).
QORAPI BOOL QorTraceEnabled(DWORD level);
// Writes one finished line: the message text is taken as it stands.
QORAPI void QorTraceText(DWORD level, DWORD error, const WCHAR* function, const WCHAR* file, DWORD line,
                         const WCHAR* message);

// One trace line: level, error (0 none, 0xFFFFFFFF the thread's last error), function, source file, line,
// then the format and its arguments. Afterwards the thread's last error is the error the line reported;
// a line filtered out by Level or Mode leaves it alone.
template <class... A>
void QorTrace(DWORD level, DWORD error, const WCHAR* function, const WCHAR* file, DWORD line,
              qor::fmt::WFormat<A...> format, const A&... args) {
    if (!QorTraceEnabled(level)) return;
    DWORD last = GetLastError();
    std::u16string text = qor::fmt::wformat(format.str, args...);
    SetLastError(last);
    QorTraceText(level, error, function, file, line, text.c_str());
}

// The call site's function, file and line.
#define QOR_TRACE(level, error, ...) QorTrace(level, error, __WFUNCTION__, __WFILE__, __LINE__, __VA_ARGS__)

// Copies a file into the dump folder under the given name (only at Level 3).
QORAPI BOOL QorDumpFile(const WCHAR* name, const WCHAR* source);
// Copies sectors of a physical disk into "<name>.dat" in the dump folder.
QORAPI BOOL QorDumpDisk(const WCHAR* name, UINT disk, UINT64 firstSector, DWORD sectors);

// The crash filter: one static object per program. A crash writes "<program>.mdmp" (the signal and a
// backtrace) and "<program>.dmp" (the same with the process's memory map) into the dump folder, then the
// default handling of the signal follows.
class QORAPI CQorDump {
public:
    CQorDump();
    ~CQorDump();
    CQorDump(const CQorDump&) = delete;
    CQorDump& operator=(const CQorDump&) { return *this; }
};

// The trace and dump folders (ending in a backslash), for tests and the dump writers.
QORAPI CString QorGetTraceDir();
QORAPI CString QorGetDumpDir();
