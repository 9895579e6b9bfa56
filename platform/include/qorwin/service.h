// Services and DOS device names: the service control manager over a state file (services.ini), and
// drive letters bound to the names that served devices publish (qorwin/served.h).
//
// A service's binary path is a file path (a Windows path of this machine, quoted or not, no arguments):
// StartServiceW runs it detached, without a shell, with the caller's environment, and returns once the
// program reports that it is ready (qor_service_report_ready) or fails when it ends first. A stop ends
// the program (SIGTERM) and waits for it. DeleteService of a running service takes effect when it stops.
#pragma once
#include "types.h"

typedef struct SC_HANDLE__* SC_HANDLE;

#define SC_MANAGER_CONNECT 0x0001
#define SC_MANAGER_CREATE_SERVICE 0x0002
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004
#define SC_MANAGER_ALL_ACCESS 0xF003F
#define SERVICE_QUERY_CONFIG 0x0001
#define SERVICE_QUERY_STATUS 0x0004
#define SERVICE_START 0x0010
#define SERVICE_STOP 0x0020
#define SERVICE_ALL_ACCESS 0xF01FF
#ifndef DELETE
#define DELETE 0x00010000
#endif

#define SERVICE_KERNEL_DRIVER 0x00000001
#define SERVICE_FILE_SYSTEM_DRIVER 0x00000002
#define SERVICE_WIN32_OWN_PROCESS 0x00000010
#define SERVICE_BOOT_START 0x00000000
#define SERVICE_SYSTEM_START 0x00000001
#define SERVICE_AUTO_START 0x00000002
#define SERVICE_DEMAND_START 0x00000003
#define SERVICE_DISABLED 0x00000004
#define SERVICE_ERROR_IGNORE 0x00000000
#define SERVICE_ERROR_NORMAL 0x00000001

#define SERVICE_CONTROL_STOP 0x00000001
#define SERVICE_CONTROL_INTERROGATE 0x00000004

#define SERVICE_STOPPED 0x00000001
#define SERVICE_START_PENDING 0x00000002
#define SERVICE_STOP_PENDING 0x00000003
#define SERVICE_RUNNING 0x00000004

#define SERVICE_ACCEPT_STOP 0x00000001

#ifndef ERROR_SERVICE_REQUEST_TIMEOUT
#define ERROR_SERVICE_REQUEST_TIMEOUT 1053L
#endif
#ifndef ERROR_SERVICE_ALREADY_RUNNING
#define ERROR_SERVICE_ALREADY_RUNNING 1056L
#endif
#ifndef ERROR_SERVICE_NOT_ACTIVE
#define ERROR_SERVICE_NOT_ACTIVE 1062L
#endif
#ifndef ERROR_PROCESS_ABORTED
#define ERROR_PROCESS_ABORTED 1067L
#endif
#ifndef ERROR_SERVICE_MARKED_FOR_DELETE
#define ERROR_SERVICE_MARKED_FOR_DELETE 1072L
#endif
#ifndef ERROR_SERVICE_EXISTS
#define ERROR_SERVICE_EXISTS 1073L
#endif
#ifndef ERROR_INVALID_SERVICE_CONTROL
#define ERROR_INVALID_SERVICE_CONTROL 1052L
#endif

typedef struct _SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;

extern "C" {
QORAPI SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access);
QORAPI SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access);
QORAPI SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR display, DWORD access, DWORD type,
                                DWORD start, DWORD errorControl, LPCWSTR binaryPath, LPCWSTR group,
                                LPDWORD tag, LPCWSTR dependencies, LPCWSTR account, LPCWSTR password);
QORAPI BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv);
QORAPI BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
QORAPI BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
QORAPI BOOL DeleteService(SC_HANDLE service);
QORAPI BOOL CloseServiceHandle(SC_HANDLE handle);

// A service program tells the manager that it runs (once; later calls do nothing). A program not
// started by StartServiceW ignores it.
QORAPI void qor_service_report_ready();
}

// DefineDosDeviceW
#define DDD_RAW_TARGET_PATH 0x00000001
#define DDD_REMOVE_DEFINITION 0x00000002
#define DDD_EXACT_MATCH_ON_REMOVE 0x00000004
#define DDD_NO_BROADCAST_SYSTEM 0x00000008

// DDD_RAW_TARGET_PATH binds a free drive name "X:" to a device name a served device published (its
// volume and files, read-only); every process sees the letter, a fixed drive. DDD_REMOVE_DEFINITION
// takes away such a binding (ERROR_FILE_NOT_FOUND when the letter has none). Other flags and targets
// are not supported (ERROR_NOT_SUPPORTED); a letter in use is ERROR_ALREADY_EXISTS, a name that is not
// published ERROR_FILE_NOT_FOUND.
extern "C" QORAPI BOOL DefineDosDeviceW(DWORD flags, LPCWSTR deviceName, LPCWSTR targetPath);
