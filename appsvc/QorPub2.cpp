// The library start and the system utilities: the recovery-console test, restart and power-off, size and
// time texts, starting programs, drives and their file systems, and the update options.
#include "QorPub2.h"
#include "QorCfg.h"
#include "QorDebug.h"
#include "QorError.h"
#include "QorLang.h"
#include "QorLog.h"
#include "QorPub2Module.h"
#include "image_misc.h"
#include <ctime>

namespace {

// Trace code passed after a failed system call or program start; traces with no such failure
// behind them pass 0.
constexpr DWORD kLastError = 0xFFFFFFFF;

// The initial values stay in force when the host program's path cannot be read or split.
struct ModuleState {
    HMODULE module = nullptr;
    BOOL winpe = FALSE;
    CString hostFolder = u"c:\\";
    CString hostName;
};

// Never destroyed: the library's end still reads it after the program's static objects are gone.
ModuleState& state() {
    // Built on the first call, so QorPub2Attach can use it whatever the order in which the
    // library's static objects are constructed.
    static ModuleState* s = new ModuleState;
    return *s;
}

// Runs when the library is loaded, before any exported function is called by the host. The steps
// are ordered: module state first, then the log, which needs the host folder, then the text table
// behind Pub2String.
__attribute__((constructor)) void QorPub2Attach() {
    ModuleState& s = state();
    // The address of a function in this library identifies the library's own module, while the
    // null handle below names the host program.
    s.module = qor_module_of((const void*)&state);
    s.winpe = QorIsWinpe();
    // The log's files lie in the host folder: it is known first.
    WCHAR path[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A result of MAX_PATH means the path was cut short, and splitting it would give a wrong file
    // name, so the defaults are kept.
    if (n > 0 && n < MAX_PATH) Pub2SplitHostPath(path, s.hostFolder, s.hostName);
    LogInitialize();
    QorInitializeLang(qorpub2_str_table, u"QorPub2.dll");
}

__attribute__((destructor)) void QorPub2Detach() {
    LogUninitialize();
    QorUninitializeLang(qorpub2_str_table);
}

// Plain ASCII letters in either case; checked before a letter is built into a volume path.
bool is_letter(WCHAR c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// A string value of an open key; false when it cannot be read as text.
bool read_sz(HKEY key, const WCHAR* name, CString& out) {
    WCHAR buf[260] = {};
    // Holds back one character: 518 of the 520 bytes are offered, so the terminator written below
    // fits even after a full read. A longer value makes the query fail.
    DWORD type = 0, size = sizeof buf - sizeof(WCHAR);
    if (RegQueryValueExW(key, name, nullptr, &type, (LPBYTE)buf, &size) != ERROR_SUCCESS) return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    // Registry strings need not be stored with a terminating zero.
    buf[size / sizeof(WCHAR)] = 0;
    out = buf;
    return true;
}

int update_int(const WCHAR* key, int def) {
    CQorCfg cfg(Pub2SettingsFile());
    return cfg.GetInt32Value(u"UpdateInfo", key, def, FALSE, TRUE);
}

} // namespace

HMODULE Pub2Module() {
    return state().module;
}
BOOL Pub2IsWinpe() {
    return state().winpe;
}
const CString& Pub2HostFolder() {
    return state().hostFolder;
}
const CString& Pub2HostName() {
    return state().hostName;
}
CString Pub2SettingsFile() {
    return Pub2HostFolder() + u"Settings.ini";
}

// "D:\App\Host.exe" gives the folder "D:\App\" and the name "Host.exe". Without a backslash both
// outputs keep what they held, which is how the load-time defaults survive.
void Pub2SplitHostPath(const WCHAR* path, CString& folder, CString& name) {
    CString full(path);
    int slash = full.ReverseFind(u'\\');
    if (slash < 0) return;
    name = full.Mid(slash + 1);
    folder = full.Left(slash + 1);
}

// Reads the registry on every call; Pub2IsWinpe returns the answer kept from load time. Either of
// two values is enough, and a value that is missing or not text simply does not match.
BOOL QorIsWinpe() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_READ,
                      &key) != ERROR_SUCCESS) {
        QOR_TRACE(TRACE_ERROR, kLastError, u"Open key 'CurrentVersion' failed");
        return FALSE;
    }
    BOOL winpe = FALSE;
    CString v;
    if (read_sz(key, u"IsQorWpe", v) && v.CompareNoCase(u"Yes") == 0)
        winpe = TRUE;
    else if (read_sz(key, u"InstallType", v) && v.CompareNoCase(u"WindowsPE") == 0)
        winpe = TRUE;
    RegCloseKey(key);
    if (winpe) QOR_TRACE(TRACE_INFO, 0, u"Current system is winpe");
    return winpe;
}

// TRUE means the restart or power-off was requested, not that it has finished. In the recovery
// console Wpeutil is tried first, and the ordinary system call remains as the fallback if it
// cannot be started.
BOOL QorExitWindows(BOOL reboot) {
    if (Pub2IsWinpe()) {
        CString cmd = CString(u"Wpeutil.exe ") + (reboot ? u"reboot" : u"shutdown");
        if (QorRunProgram(cmd, 6000, SW_HIDE)) return TRUE;
        Sleep(3000);
        QOR_TRACE(TRACE_ERROR, kLastError, u"Run '%s' failed", (const WCHAR*)cmd);
    }
    // ExitWindowsEx is refused unless the process has this privilege enabled.
    QorEnablePrivilege(u"SeShutdownPrivilege", TRUE);
    // Only the power-off carries the force flag; on a reboot, running programs may still object.
    UINT flags = reboot ? EWX_REBOOT : (EWX_SHUTDOWN | EWX_FORCE | EWX_POWEROFF);
    if (!ExitWindowsEx(flags, 0)) {
        QOR_TRACE(TRACE_ERROR, kLastError, u"ExitWindowsEx failed");
        return FALSE;
    }
    return TRUE;
}

CString QorFormatSize(unsigned long long bytes) {
    WCHAR buf[128] = {};
    StrFormatByteSizeW((LONGLONG)bytes, buf, 128);
    return CString(buf);
}

// The time is not converted to the local zone: a FILETIME in UTC is shown in UTC. A value that is
// no valid time gives an empty string.
CString QorFormatTime(const FILETIME& ft) {
    SYSTEMTIME st{};
    if (!FileTimeToSystemTime(&ft, &st)) return CString();
    WCHAR date[260] = {}, time[260] = {};
    GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr, date, 260);
    GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &st, nullptr, time, 260);
    CString text;
    text.Format(u"%s %s", (const WCHAR*)date, (const WCHAR*)time);
    return text;
}

// 125 seconds split into 2 minutes and 5 seconds; 120 show minutes only, and 0 gives an empty
// string. The "remaining" word leads in Chinese and ends the text in other languages, so the two
// branches differ in order.
CString QorFormatRemainTime(UINT seconds) {
    UINT minutes = seconds / 60, rest = seconds % 60;
    const WCHAR* wMin = Pub2String(STR_MINUTES);
    const WCHAR* wSec = Pub2String(STR_SECONDS);
    const WCHAR* wRemain = Pub2String(STR_TIME_REMAINING);
    CString text;
    if (QorLangIsChinese()) {
        if (minutes || rest) text = wRemain;
        if (minutes) text.AppendFormat(u" %u %s", minutes, wMin);
        if (rest) text.AppendFormat(u" %u %s", rest, wSec);
    } else {
        if (minutes) text.AppendFormat(u"%u %s", minutes, wMin);
        if (rest) text.AppendFormat(u" %u %s", rest, wSec);
        if (minutes || rest) text.AppendFormat(u" %s", wRemain);
    }
    return text;
}

// A packed time that is no valid date gives the zero FILETIME.
FILETIME QorImgTimeToFileTime(DWORD packed) {
    BYTE t[8] = {};
    libqorimg_dword_convert_systime(packed, t);
    SYSTEMTIME st{};
    // The year arrives as century and year of the century: 20 and 24 make 2024.
    st.wYear = (WORD)(t[0] * 100 + t[1]);
    st.wMonth = t[2];
    st.wDayOfWeek = t[3];
    st.wDay = t[4];
    st.wHour = t[5];
    st.wMinute = t[6];
    st.wSecond = t[7];
    st.wMilliseconds = 0;
    FILETIME ft{};
    if (!SystemTimeToFileTime(&st, &ft)) ft = FILETIME{};
    return ft;
}

// Success means the program started. Its exit code is not read, and running past the wait still
// returns TRUE. A wait of 0 returns at once.
BOOL QorRunProgram(CString commandLine, DWORD waitMilliseconds, WORD showCommand) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = showCommand;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, so it gets a private writable copy.
    std::u16string line(commandLine.GetString());
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        QOR_TRACE(TRACE_ERROR, kLastError, u"Create process '%s' failed.", (const WCHAR*)commandLine);
        return FALSE;
    }
    if (waitMilliseconds) WaitForSingleObject(pi.hProcess, waitMilliseconds);
    // Closing the handles only gives up this side's references; a program still running carries
    // on.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return TRUE;
}

// Returns the letter at which the callback stopped the walk, or 0 when it never did. Callers can
// therefore use it as a search. Drives A and B are not visited.
WCHAR QorEnumDrive(QorEnumDriveProc callback, void* context) {
    if (!callback) return 0;
    // After the shift B is bit 0, which matches the c - 'B' below: C is bit 2 in the system's mask
    // and bit 1 here.
    DWORD mask = GetLogicalDrives() >> 1;
    if (!mask) return 0;
    for (WCHAR c = u'C'; c <= u'Z'; ++c) {
        if (!(mask & (1u << (c - u'B')))) continue;
        WCHAR root[4] = {c, u':', u'\\', 0};
        if (callback(c, GetDriveTypeW(root), context)) return c;
    }
    return 0;
}

PART_FILE_SYS QorGetFileSystem(WCHAR driveLetter) {
    if (!is_letter(driveLetter)) {
        QOR_TRACE(TRACE_ERROR, 0, u"Invalid drive letter");
        return PART_FS_OTHER;
    }
    WCHAR root[4] = {driveLetter, u':', u'\\', 0};
    WCHAR name[64] = {};
    // Also fails for a drive without a medium, which is then reported as PART_FS_OTHER.
    if (!GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, name, 64)) {
        QOR_TRACE(TRACE_ERROR, kLastError, u"Get info of volume '%s' failed.", (const WCHAR*)root);
        return PART_FS_OTHER;
    }
    if (qor_iequal(name, u"NTFS")) return PART_FS_NTFS;
    if (qor_iequal(name, u"FAT")) return PART_FS_FAT;
    if (qor_iequal(name, u"FAT32")) return PART_FS_FAT32;
    QOR_TRACE(TRACE_ERROR, 0, u"File sys of Volume '%s' is %s.", (const WCHAR*)root, (const WCHAR*)name);
    return PART_FS_OTHER;
}

// Sectors per cluster times bytes per sector: 8 * 512 gives 4096. A drive that cannot be queried
// gives 0, so check before dividing by the result.
UINT QorGetClusterSize(WCHAR driveLetter) {
    WCHAR root[4] = {driveLetter, u':', u'\\', 0};
    DWORD spc = 0, bps = 0, freeClusters = 0, total = 0;
    if (!GetDiskFreeSpaceW(root, &spc, &bps, &freeClusters, &total)) return 0;
    return spc * bps;
}

// Gives the physical disk number, or -1 on failure. startOffset may be null and is written only on
// success.
LONG QorGetPartDiskNumber(WCHAR driveLetter, __int64* startOffset) {
    if (!is_letter(driveLetter)) {
        QOR_TRACE(TRACE_ERROR, 0, u"Invalid drive letter");
        return -1;
    }
    WCHAR path[8] = {u'\\', u'\\', u'.', u'\\', driveLetter, u':', 0};
    // The volume is normally in use, so sharing for both reading and writing is needed for the
    // open to succeed.
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        QOR_TRACE(TRACE_ERROR, kLastError, u"Open volume '%s' failed", (const WCHAR*)path);
        return -1;
    }
    // Aligned for the 64-bit offsets in the result. There is room for more than one extent, but
    // only the first is reported, so a volume spread over several disks yields its first part.
    alignas(8) BYTE buf[1024] = {};
    DWORD got = 0;
    LONG disk = -1;
    if (DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buf, sizeof buf, &got,
                        nullptr)) {
        const VOLUME_DISK_EXTENTS* e = (const VOLUME_DISK_EXTENTS*)buf;
        if (startOffset) *startOffset = e->Extents[0].StartingOffset.QuadPart;
        disk = (LONG)e->Extents[0].DiskNumber;
    }
    CloseHandle(h);
    return disk;
}

// Stores the number unchecked; the limit is applied on reading, so 45 comes back from
// QorGetUpdateOption as 7.
BOOL QorSetUpdateInterval(UINT days) {
    CQorCfg cfg(Pub2SettingsFile());
    cfg.SetInt32Value(u"UpdateInfo", u"Interval", (int)days, FALSE, TRUE);
    return TRUE;
}

UINT QorGetUpdateOption(QORURL& url) {
    CQorCfg cfg(Pub2SettingsFile());
    UINT interval = (UINT)cfg.GetInt32Value(u"UpdateInfo", u"Interval", 0, FALSE, TRUE);
    // The value is unsigned here, so a negative setting also exceeds 30 and becomes 7, while 0
    // passes through.
    if (interval > 30) interval = 7;
    cfg.GetStringValue(u"UpdateInfo", u"Server", url.Server, u"");
    if (url.Server.IsEmpty()) url.Server = QOR_DEFAULT_UPDATE_SERVER;
    // Only the low 16 bits count: 65536 becomes 0 and then falls back to 80.
    url.Port = (WORD)(cfg.GetInt32Value(u"UpdateInfo", u"Port", 80, FALSE, TRUE) & 0xFFFF);
    if (url.Port == 0) url.Port = 80;
    cfg.GetStringValue(u"UpdateInfo", u"Object", url.Object, u"");
    if (url.Object.IsEmpty()) url.Object = u"/download/qorupdate2.ini";
    QOR_TRACE(TRACE_INFO, 0, u"Got update settings, Interval=%d, Url=%s:%d%s", (int)interval,
              (const WCHAR*)url.Server, (int)url.Port, (const WCHAR*)url.Object);
    return interval;
}

// Answers whether an update check is due and records the time when it is, so a second call right
// afterwards returns FALSE. An interval of 0 switches the checks off.
BOOL QorIsCheckedTime() {
    int interval = update_int(u"Interval", 7);
    if (interval == 0) return FALSE;
    if (interval > 30) interval = 7;
    INT64 now = (INT64)(int32_t)time(nullptr);
    INT64 last = update_int(u"LastCheckTime", 0);
    INT64 diff = now - last;
    CQorCfg cfg(Pub2SettingsFile());
    // The clock was set back since the last check. Restarting the count from now avoids waiting
    // until the old, later time is reached again.
    if (diff < 0) {
        cfg.SetInt32Value(u"UpdateInfo", u"LastCheckTime", (int)now, FALSE, TRUE);
        return FALSE;
    }
    // Seven days are 604800 seconds. With no earlier check recorded the last time is 0, so the
    // first call is due at once.
    if (diff >= (INT64)interval * 86400) {
        cfg.SetInt32Value(u"UpdateInfo", u"LastCheckTime", (int)now, FALSE, TRUE);
        return TRUE;
    }
    return FALSE;
}
