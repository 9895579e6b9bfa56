// Error texts.
#include "QorError.h"
#include "QorStrings.h"
#include "QorDebug.h"

// Codes of the program's own range get their text from the string table, others from the system. A
// code that neither knows yields just the prefix, such as "Error code=0xe1234567".
CString QorFormatMessage(LONG code) {
    // Resolved first, since the calls below could change the last error.
    DWORD c = (DWORD)code == 0xFFFFFFFF ? GetLastError() : (DWORD)code;
    CString text;
    text.Format(u"%s=0x%08x", QorPubString(STR_ERRORCODE), c);
    if (c >= ERR_UNKNOW && c <= ERR_TASK_COPY) {
        // Codes 0xE0000012 to 0xE0000016 have no text.
        int n = (int)(c - ERR_UNKNOW);
        // The string ids run on without the gap in the codes, so the part above it is counted from
        // its own start: ERR_BAD_VOL has n = 8 and takes STR_ERR_UNKNOW + 8, ERR_TASK_COPY has n =
        // 0x20 and takes STR_ERR_MNT_DRV_NOTFOUND + 9. A code in the gap gets an index past the
        // table, which reads as "Invalid Index". New strings must keep both runs consecutive.
        int index = n <= 0x11   ? STR_ERR_UNKNOW + n
                    : n >= 0x17 ? STR_ERR_MNT_DRV_NOTFOUND + (n - 0x17)
                                : STR_QORPUB_COUNT;
        text.AppendFormat(u"(%s)", QorPubString(index));
        return text;
    }
    WCHAR buf[1024] = {};
    // Without IGNORE_INSERTS a message holding %1 would look for arguments that are not passed.
    if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, c, 0, buf, 1024,
                       nullptr)) {
        CString msg(buf);
        // System messages end in a line break, which would split a trace line before the closing
        // parenthesis.
        msg.Trim(u"\r\n");
        text.AppendFormat(u"(%s)", msg);
    }
    return text;
}

void QorLogEventText(const WCHAR* text) {
    HANDLE source = RegisterEventSourceW(nullptr, u"QorEvent");
    if (!source) return;
    const WCHAR* strings[1] = {text ? text : u""};
    ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

SECURITY_ATTRIBUTES* QorGetSecurityAttributes() {
    // Named objects here are lock files that any user of the machine may wait on and signal; the access
    // list is kept as a descriptor without effect.
    static SECURITY_DESCRIPTOR descriptor;
    // Static because the returned pointer refers to both objects after the call; callers share
    // them and must not free them.
    static SECURITY_ATTRIBUTES attributes;
    if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE))
        return nullptr;
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = &descriptor;
    attributes.bInheritHandle = FALSE;
    return &attributes;
}

BOOL QorEnablePrivilege(const WCHAR* privilege, BOOL enable) {
    static const WCHAR* fn = u"QorEnablePrivilege";
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
        QorTrace(TRACE_ERROR, 0xFFFFFFFF, fn, u"QorPub", __LINE__, u"Open token failed, pPrivilege=%s",
                 privilege ? privilege : u"");
        return FALSE;
    }
    TOKEN_PRIVILEGES tp{};
    BOOL ok = TRUE;
    if (!LookupPrivilegeValueW(nullptr, privilege, &tp.Privileges[0].Luid)) {
        // Traced before CloseHandle, as 0xFFFFFFFF picks up the last error at this moment.
        QorTrace(TRACE_ERROR, 0xFFFFFFFF, fn, u"QorPub", __LINE__, u"Lookup failed, pPrivilege=%s",
                 privilege ? privilege : u"");
        ok = FALSE;
    } else {
        tp.PrivilegeCount = 1;
        tp.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : SE_PRIVILEGE_REMOVED;
        // This call also succeeds when the token does not hold the privilege, so TRUE means the
        // request was accepted, not that the privilege is held.
        if (!AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr)) {
            QorTrace(TRACE_ERROR, 0xFFFFFFFF, fn, u"QorPub", __LINE__, u"Adjust failed, pPrivilege=%s",
                     privilege ? privilege : u"");
            ok = FALSE;
        }
    }
    CloseHandle(token);
    return ok;
}
