// Crash dumps. A minidump cannot be made here: on a fatal signal the layer writes, into files named in
// advance, what Linux can give (the signal, the faulting address and a backtrace; optionally the
// process's memory map), using only async-signal-safe calls, and then lets the signal's default action
// end the process.
#pragma once
#include "types.h"

struct QOR_CRASH_PLAN {
    const WCHAR* dumpFiles[2]; // e.g. "<Dump>\TolvanMain.exe.mdmp" and ".dmp"; NULL entries are skipped
    BOOL withMemoryMap[2];     // append /proc/self/maps to that file
    const WCHAR* traceLine;    // written to traceFile first (UTF-16, as it stands), may be NULL
    HANDLE traceFile;          // an open file handle, or INVALID_HANDLE_VALUE
};

// The debugger output: standard error here, as UTF-8.
QORAPI void OutputDebugStringW(const WCHAR* text);

// Installs the handlers (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS) with the plan, or removes them
// for NULL. Paths are turned into host paths now, never in the handler.
QORAPI BOOL QorSetCrashPlan(const QOR_CRASH_PLAN* plan);
