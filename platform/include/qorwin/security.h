// Security attributes, process privileges and the event log.
//
// Named objects are lock files, so security descriptors are accepted and have no effect. Privileges
// answer from the process's Linux capabilities: SeBackupPrivilege is CAP_DAC_READ_SEARCH,
// SeRestorePrivilege CAP_DAC_OVERRIDE, SeShutdownPrivilege CAP_SYS_BOOT, SeDebugPrivilege CAP_SYS_PTRACE.
// Enabling raises the capability in the effective set when the process holds it (the permitted set);
// a privilege the process does not hold succeeds without effect with ERROR_NOT_ALL_ASSIGNED.
// The application event log is the system log (syslog, facility user).
#pragma once
#include "types.h"

struct LUID {
    DWORD LowPart;
    LONG HighPart;
};
using PLUID = LUID*;

struct LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
};

struct TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];
};
using PTOKEN_PRIVILEGES = TOKEN_PRIVILEGES*;

#define SE_PRIVILEGE_ENABLED 0x00000002L
#define SE_PRIVILEGE_REMOVED 0x00000004L
#define TOKEN_ADJUST_PRIVILEGES 0x0020
#define TOKEN_QUERY 0x0008

struct SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    WORD Control;
    void* Owner;
    void* Group;
    void* Sacl;
    void* Dacl;
};
using PSECURITY_DESCRIPTOR = void*;
struct ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
};
using PACL = ACL*;
#define SECURITY_DESCRIPTOR_REVISION 1

QORAPI BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token);
QORAPI BOOL LookupPrivilegeValueW(const WCHAR* system, const WCHAR* name, PLUID luid);
QORAPI BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES state, DWORD length,
                                  PTOKEN_PRIVILEGES previous, PDWORD returnLength);
// The process runs as one user: impersonating a token of this process succeeds without effect, and so
// does reverting; any other handle fails with ERROR_INVALID_HANDLE.
QORAPI BOOL ImpersonateLoggedOnUser(HANDLE token);
QORAPI BOOL RevertToSelf();
QORAPI BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision);
QORAPI BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl, BOOL defaulted);

#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
QORAPI HANDLE RegisterEventSourceW(const WCHAR* server, const WCHAR* source);
QORAPI BOOL ReportEventW(HANDLE source, WORD type, WORD category, DWORD eventId, void* userSid,
                         WORD numStrings, DWORD dataSize, const WCHAR** strings, void* rawData);
QORAPI BOOL DeregisterEventSource(HANDLE source);
