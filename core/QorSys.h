// System information: the operating-system flags, the support rule, the display name of the system, and
// the processor and memory figures.
//
// The flags (with the display name) are computed at the first query of any of them and kept; when the
// version cannot be read every flag is 0 and the next query tries again. The processor and memory figures
// are measured at the first query of any of them and never refreshed.
#pragma once
#include <qorwin.h>

QORAPI BOOL QorOsIsWin7();       // 6.1: Windows 7, Server 2008 R2
QORAPI BOOL QorOsIsVista();      // 6.0: Vista, Server 2008
QORAPI BOOL QorOsIs2003();       // 5.2 but not XP x64: Server 2003 (R2)
QORAPI BOOL QorOsIsXP();         // 5.1, and XP Professional x64 (5.2 workstation on AMD64)
QORAPI BOOL QorOsIs2000();       // 5.0
QORAPI BOOL QorOsIsNotSupport(); // Win32s, Windows 95/98/Me, NT 4.0 and older
QORAPI BOOL QorOsIsAmd64();      // native architecture AMD64
QORAPI BOOL QorOsIsIA64();       // native architecture Itanium
QORAPI BOOL QorOsIsWin64();      // AMD64 or IA64
// Client editions of Windows 2000 to Windows 8; never a server product type.
QORAPI BOOL QorOsIsSupport();
// The display name into buffer (cut to fit, terminated); "unknown operating system" and FALSE when the
// version cannot be read.
QORAPI BOOL QorGetOsType(WCHAR* buffer, DWORD chars);

QORAPI DWORD QorGetFreePhyMem();                // available physical memory (MiB) at the first query
QORAPI DWORD QorGetProcessorCoreCount();        // physical cores (the processor count without core records)
QORAPI DWORD QorGetLogicalProcessorCoreCount(); // logical processors of those cores
QORAPI BOOL QorIs64BitOS();                     // the process's own view: FALSE for a 32-bit process

// ---- For tests ----

// Where the figures come from. By default the platform's calls, with GetNativeSystemInfo and
// GetLogicalProcessorInformation looked up in kernel32 by name; a NULL entry is a call the platform does
// not offer (get_version and get_system_info must be given).
struct QorSysSources {
    BOOL (*get_version)(LPOSVERSIONINFOW info);
    void (*get_system_info)(LPSYSTEM_INFO info);
    void (*get_native_system_info)(LPSYSTEM_INFO info);
    BOOL (*get_logical_processor_information)(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION buffer, PDWORD length);
    BOOL (*global_memory_status)(LPMEMORYSTATUSEX status);
};
// Replaces the sources (NULL: the platform's) and forgets everything measured.
QORAPI void QorSysSetSources(const QorSysSources* sources);
// Forgets everything measured, so the next query reads the (changed) machine again.
QORAPI void QorSysResetCache();
