// The system's own error codes and the text of any error code.
#pragma once
#include <qorwin.h>

#define ERR_UNKNOW 0xE0000000
#define ERR_INIT_DEF 0xE0000001
#define ERR_INIT_INF 0xE0000002
#define ERR_DEFLATE 0xE0000003
#define ERR_INFLATE 0xE0000004
#define ERR_BAKNAME 0xE0000005
#define ERR_DIR_ENTRY 0xE0000006
#define ERR_FILE_ENTRY 0xE0000007
#define ERR_BAD_VOL 0xE0000008
#define ERR_NOT_VOL 0xE0000009
#define ERR_NOT_MAIN_VOL 0xE000000A
#define ERR_RUNNING 0xE000000B
#define ERR_DIR_NOT_MAP 0xE000000C
#define ERR_DIRFILE_NOT_OPEN 0xE000000D
#define ERR_RELY_VOL 0xE000000E
#define ERR_RELY_NOT_FOUND 0xE000000F
#define ERR_DIR_TOO_MANY 0xE0000010
#define ERR_FMT_VER 0xE0000011
#define ERR_MNT_DRV_NOTFOUND 0xE0000017
#define ERR_MNT_DRV_LOAD 0xE0000018
#define ERR_MNT_DRV_VER 0xE0000019
#define ERR_MNT_DRV_NOTLOAD 0xE000001A
#define ERR_MNT_PARAM 0xE000001B
#define ERR_MNT_BUF_SMALL 0xE000001C
#define ERR_TASK_UNKNOW 0xE000001D
#define ERR_TASK_RUNNING 0xE000001E
#define ERR_TASK_NOT_FOUND 0xE000001F
#define ERR_TASK_COPY 0xE0000020

// "Error code=0x%08x" followed by the code's text in parentheses; 0xFFFFFFFF takes the last error.
QORAPI CString QorFormatMessage(LONG code);

// Writes the text as one information entry of the application event log under the source "QorEvent".
QORAPI void QorLogEventText(const WCHAR* text);
template <class... A> void QorLogEvent(qor::fmt::WFormat<A...> format, const A&... args) {
    QorLogEventText(qor::fmt::wformat(format.str, args...).c_str());
}

// The security attributes of the named objects shared with the service: full access for the system and
// administrators, wait and signal for authenticated users; not inheritable. NULL when they cannot be built.
QORAPI SECURITY_ATTRIBUTES* QorGetSecurityAttributes();

// Enables or disables a privilege of the calling process ("SeBackupPrivilege", ...).
QORAPI BOOL QorEnablePrivilege(const WCHAR* privilege, BOOL enable);
