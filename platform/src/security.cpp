/*
 * Carries Win32 token, privilege, security descriptor and event log calls over to Linux
 * capabilities and syslog. Tokens and event sources are objects in the shared handle table. A
 * privilege name is looked up in a fixed table and becomes a LUID, which AdjustTokenPrivileges
 * turns back into a capability. Events go to syslog under the name given at registration.
 */
#include "qorwin/security.h"
#include "qorwin/handle.h"
#include "kobject.h"
#include "qorwin/error.h"
#include "qorwin/wstr.h"
#include <cstring>
#include <linux/capability.h>
#include <mutex>
#include <string>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

namespace {

struct Privilege {
    const char16_t* name;
    int cap;
};
// The position in this table is the identity of a privilege: LookupPrivilegeValueW hands out index
// plus one and AdjustTokenPrivileges indexes with it. Both must see the same order.
const Privilege k_privileges[] = {
    {u"SeBackupPrivilege", CAP_DAC_READ_SEARCH}, {u"SeRestorePrivilege", CAP_DAC_OVERRIDE},
    {u"SeShutdownPrivilege", CAP_SYS_BOOT},      {u"SeDebugPrivilege", CAP_SYS_PTRACE},
    {u"SeTakeOwnershipPrivilege", CAP_FOWNER},   {u"SeSecurityPrivilege", CAP_AUDIT_CONTROL},
};

// A token or an event source: an object with a descriptor of its own so it lives in the handle table.
struct Token : qor::KObject {
    Token() : KObject(qor::KType::Any) {}
};
struct EventSource : qor::KObject {
    EventSource() : KObject(qor::KType::Any) {}
    // The source name in UTF-8. It must outlive each openlog call that uses it, because openlog
    // keeps the pointer.
    std::string ident;
};

// The eventfd is never signalled here; it only supplies the descriptor that a table entry needs.
// Returns null with the last error set if none can be created.
HANDLE make_handle(qor::KRef obj) {
    int fd = eventfd(0, EFD_CLOEXEC);
    if (fd < 0) {
        qor_set_errno(errno);
        return nullptr;
    }
    return qor::handle_insert(std::move(obj), fd, false);
}

// Version 3 of the interface splits the 64 capability bits over two 32-bit words, hence two
// elements. Pid 0 in the header means the calling thread.
bool caps(__user_cap_data_struct data[2], bool set) {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(set ? SYS_capset : SYS_capget, &hdr, data) == 0;
}

} // namespace

BOOL OpenProcessToken(HANDLE process, DWORD, PHANDLE token) {
    if (process != GetCurrentProcess() || !token) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HANDLE h = make_handle(std::make_shared<Token>());
    if (!h) return FALSE;
    *token = h;
    return TRUE;
}

BOOL LookupPrivilegeValueW(const WCHAR*, const WCHAR* name, PLUID luid) {
    if (!name || !luid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (size_t i = 0; i < sizeof k_privileges / sizeof k_privileges[0]; ++i)
        if (qor_iequal(name, k_privileges[i].name)) {
            // SeShutdownPrivilege at index 2 gets 3, for example. Zero is not handed out, so a
            // zeroed LUID is recognised as invalid later.
            luid->LowPart = (DWORD)(i + 1);
            luid->HighPart = 0;
            return TRUE;
        }
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return FALSE;
}

// Checks only that the handle resolves. The thread's identity is not changed, so RevertToSelf has
// nothing to undo.
BOOL ImpersonateLoggedOnUser(HANDLE token) {
    if (!qor::handle_get(token)) return FALSE;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL RevertToSelf() {
    return TRUE;
}

// Reads the current capability sets, edits the copy for each requested privilege and writes it
// back once. An unknown LUID returns before that write, so nothing from the list is applied.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES state, DWORD, PTOKEN_PRIVILEGES,
                           PDWORD returnLength) {
    if (!qor::handle_get(token)) return FALSE;
    if (disableAll || !state) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (returnLength) *returnLength = 0;
    __user_cap_data_struct data[2]{};
    if (!caps(data, false)) {
        qor_set_errno(errno);
        return FALSE;
    }
    bool allAssigned = true, changed = false;
    for (DWORD i = 0; i < state->PrivilegeCount; ++i) {
        DWORD index = state->Privileges[i].Luid.LowPart;
        if (index == 0 || index > sizeof k_privileges / sizeof k_privileges[0]) {
            SetLastError(ERROR_NO_SUCH_PRIVILEGE);
            return FALSE;
        }
        int cap = k_privileges[index - 1].cap;
        // Selects the word and the bit within it: CAP_SYS_BOOT is 22, so it is bit 22 of data[0].
        uint32_t bit = 1u << (cap % 32);
        auto& d = data[cap / 32];
        // A capability outside the permitted set cannot be made effective, and trying would make
        // the whole capset fail. It is skipped and reported at the end.
        if (!(d.permitted & bit)) {
            allAssigned = false;
            continue;
        }
        if (state->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED)
            d.effective |= bit;
        else
            d.effective &= ~bit;
        changed = true;
    }
    if (changed && !caps(data, true)) {
        qor_set_errno(errno);
        return FALSE;
    }
    // Success can be partial: callers have to look at the last error even when the result is TRUE.
    SetLastError(allAssigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
    return TRUE;
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision) {
    if (!sd || revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    memset(sd, 0, sizeof(SECURITY_DESCRIPTOR));
    static_cast<SECURITY_DESCRIPTOR*>(sd)->Revision = SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl, BOOL) {
    if (!sd) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Stores the pointer, not a copy, so the list must live as long as the descriptor is used.
    static_cast<SECURITY_DESCRIPTOR*>(sd)->Dacl = present ? dacl : nullptr;
    return TRUE;
}

HANDLE RegisterEventSourceW(const WCHAR* server, const WCHAR* source) {
    // Only the local log is supported, so a server name is refused.
    if (server || !source || !source[0]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto obj = std::make_shared<EventSource>();
    obj->ident = qor_to_utf8(source);
    return make_handle(obj);
}

// Joins the strings with single spaces into one syslog line. Category, event id, user and raw data
// are not used.
BOOL ReportEventW(HANDLE source, WORD type, WORD, DWORD, void*, WORD numStrings, DWORD, const WCHAR** strings,
                  void*) {
    // The cast rejects handles of other kinds, such as a token.
    auto obj = std::dynamic_pointer_cast<EventSource>(qor::handle_get(source));
    if (!obj) return FALSE;
    int priority = type == EVENTLOG_ERROR_TYPE     ? LOG_ERR
                   : type == EVENTLOG_WARNING_TYPE ? LOG_WARNING
                                                   : LOG_INFO;
    std::string text;
    for (WORD i = 0; i < numStrings && strings; ++i) {
        if (i) text += ' ';
        if (strings[i]) text += qor_to_utf8(strings[i]);
    }
    static std::mutex lock; // openlog keeps the identity pointer: one message at a time
    std::lock_guard g(lock);
    openlog(obj->ident.c_str(), LOG_PID, LOG_USER);
    // The fixed format keeps percent signs in the message from being read as conversions.
    syslog(priority, "%s", text.c_str());
    closelog();
    return TRUE;
}

BOOL DeregisterEventSource(HANDLE source) {
    return CloseHandle(source);
}
