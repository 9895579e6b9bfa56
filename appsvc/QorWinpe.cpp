// The recovery console's installer and remover.
#include "QorWinpe.h"
#include "QorGrubInst.h"
#include "GrubMenu.h"
#include "QorCfg.h"
#include "QorDebug.h"
#include "QorFileSet.h"
#include "QorPavlin.h"
#include "QorPub.h"
#include "QorPub2.h"
#include "QorPub2Module.h"

namespace {

constexpr const WCHAR* kMarker = u"msvxsdmf.srg";
constexpr DWORD kHiddenSystem = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// Accepts ASCII letters only; the public functions test with it before the letter goes into an
// "X:\" path.
bool is_letter(WCHAR c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// The system folder, or empty when it cannot be read.
CString system_folder() {
    WCHAR buf[261] = {};
    // The call returns 0 on failure and the size it needs when the buffer is too small, so a value
    // of 261 or more means that buf holds no usable path.
    UINT n = GetSystemDirectoryW(buf, 261);
    if (n < 3 || n >= 261) return CString();
    return CString(buf);
}

// "X:\" + the row's folder and a backslash (when it has one) + its name.
CString installed_path(WCHAR letter, const QOR_FILE_ROW& row) {
    CString p;
    p.Format(u"%c:\\", letter);
    if (row.folder) {
        p += row.folder;
        p += u'\\';
    }
    return p + row.name;
}

// A file that is already absent is no failure; only one that exists and resists deletion is
// listed, by its name without the folder.
void RemoveTableFiles(WCHAR letter, const QOR_FILE_ROW* table, int rows, CString& notDeleted) {
    for (int i = 0; i < rows; ++i) {
        CString path = installed_path(letter, table[i]);
        if (QorIsFile(path) && !QorRemoveFile(path)) notDeleted.AppendFormat(u"%s\r\n", table[i].name);
    }
}

BOOL TableFilesExist(WCHAR letter, const QOR_FILE_ROW* table, int rows) {
    for (int i = 0; i < rows; ++i) {
        CString path = installed_path(letter, table[i]);
        if (!QorIsFile(path)) {
            QOR_TRACE(TRACE_ERROR, 0, u"File '%s' not found", (const WCHAR*)path);
            return FALSE;
        }
    }
    return TRUE;
}

// The disk of a drive and its kind; reports and gives false unless it has a DOS partition table.
bool dos_disk(LONG disk, UINT& active) {
    // QorGetDiskType leaves the index alone when no entry is active, so this makes entry 0 the
    // default for such a disk.
    active = 0;
    if (QorGetDiskType(disk, &active) == QOR_DISK_DOS) return true;
    NotifyMessage(MSGBOX_ERROR, qor_runtime_format(Pub2String(STR_NOT_MBR_DISK)), (UINT)disk);
    return false;
}

} // namespace

// Has to run before ConsoleSetSize, which counts the settings file among the sources: written here
// first, it is not reported missing.
BOOL WriteConsoleSetting() {
    CString file = Pub2SettingsFile();
    CQorCfg cfg(file);
    cfg.SetStringValue(u"Settings", u"Console", u"TolvanMain.exe /RestoreSnap");
    return QorIsFile(file);
}

BOOL WriteMarkerFile() {
    CString folder = system_folder();
    if (folder.IsEmpty()) return FALSE;
    CString path;
    path.Format(u"%s\\%s", (const WCHAR*)folder, kMarker);
    // CREATE_ALWAYS is denied on an existing read-only file, and a marker from an earlier run has
    // that attribute.
    if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
    HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           kHiddenSystem, nullptr);
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    CloseHandle(h);
    return TRUE;
}

// Missing sources and disks of the wrong kind are refused before the first write to the drive. The
// boot loader goes on only after the menu and the files are in place, so a failed copy leaves the
// boot sectors as they were. Cleaning up the drive is left to QorInstallWinpe.
BOOL InstallConsoleFiles(WCHAR letter, BOOL bootOnOwnDisk) {
    WriteConsoleSetting();
    CString missing;
    // Flags 2 counts the boot menu's files but not the CD boot files, the same two tables copied
    // below; cluster size 0 means plain byte counts.
    UINT64 total = ConsoleSetSize(missing, 2, 0);
    if (!missing.IsEmpty()) {
        NotifyMessage(MSGBOX_ERROR, qor_runtime_format(Pub2String(STR_FILE_NOT_EXIST)), (const WCHAR*)missing);
        return FALSE;
    }
    LongOpSetTotal(total);
    LONG disk = QorGetPartDiskNumber(letter, nullptr);
    if (disk < 0) {
        NotifyMessage(MSGBOX_SYSERROR, u"Drive %c: QorGetPartDiskNumber failed.", letter);
        return FALSE;
    }
    UINT active = 0;
    if (!dos_disk(disk, active)) return FALSE;
    // The loader's disk is checked as well, and the menu boots the active partition of that disk.
    LONG loaderDisk = disk;
    if (!bootOnOwnDisk) {
        WCHAR sys = Pub2SysDriveLetter();
        loaderDisk = QorGetPartDiskNumber(sys, nullptr);
        if (loaderDisk < 0) {
            NotifyMessage(MSGBOX_SYSERROR, u"Cannot find system disk, drive=%c.", sys);
            return FALSE;
        }
        // When the disks differ, this call replaces the index found on the drive's disk: with
        // entry 1 active there and entry 0 on the system disk, the menu gets 0. When they are the
        // same, the first result stands.
        if (loaderDisk != disk && !dos_disk(loaderDisk, active)) return FALSE;
    }
    CString root;
    root.Format(u"%c:\\", letter);
    CString menu = root + u"menu.lst";
    if (!(bootOnOwnDisk ? WriteMediaMenu(menu) : WriteDiskMenu(menu, active))) {
        NotifyMessage(MSGBOX_SYSERROR, u"Failed to create file %s.", u"menu.lst");
        return FALSE;
    }
    // No message is added here, so a copy the user cancelled ends quietly.
    if (!CopyFileTable(letter, g_consoleTable, 20) || !CopyFileTable(letter, g_bootMenuTable, 4)) return FALSE;
    if (!InstallGrubMbr(loaderDisk, root + u"grubfiles\\grubmbr.bak")) {
        NotifyMessage(MSGBOX_ERROR, qor_runtime_format(Pub2String(STR_MODIFY_MBR_FAILED)));
        return FALSE;
    }
    // The results of the language files and the marker are not looked at; neither makes the
    // installation fail.
    CopyFilesByPattern(u"lang.*.xml", root + u"sources\\QorRecoveryConsole\\lang\\", Pub2HostFolder() + u"lang\\");
    if (!bootOnOwnDisk) WriteMarkerFile();
    return TRUE;
}

BOOL QorInstallWinpe(IQorNotify2* notify, WCHAR letter, BOOL bootOnOwnDisk) {
    if (!notify || !is_letter(letter)) return FALSE;
    LongOpBegin(notify, 0);
    BOOL ok = InstallConsoleFiles(letter, bootOnOwnDisk);
    // Done before LongOpEnd, so the cleanup still belongs to the running operation, which is
    // closed on success and failure alike.
    if (!ok) QorRemoveWinpeFiles(letter);
    LongOpEnd();
    return ok;
}

unsigned long long QorWpeFilesExist(CString& missing, UINT flags, UINT clusterSize) {
    WriteConsoleSetting();
    return ConsoleSetSize(missing, flags, clusterSize);
}

LONG QorGetDiskType(LONG disk, UINT* activeIndex) {
    WCHAR path[64];
    swprintf_s(path, 64, u"\\\\.\\PHYSICALDRIVE%d", (int)disk);
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Open disk%d failed.", (int)disk);
        return QOR_DISK_UNREADABLE;
    }
    // Unbuffered reads need an aligned buffer and a whole number of sectors, hence the alignment
    // and the 512 bytes.
    alignas(4096) BYTE s[512];
    DWORD got = 0;
    BOOL read = ReadFile(h, s, sizeof s, &got, nullptr);
    CloseHandle(h);
    if (!read) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Read disk%d failed.", (int)disk);
        return QOR_DISK_UNREADABLE;
    }
    if (got < sizeof s || s[510] != 0x55 || s[511] != 0xAA) return QOR_DISK_NO_TABLE;
    // The entries lie at 446, 462, 478 and 494, with the boot indicator in byte 0 and the type in
    // byte 4. An 0x42 or 0xEE entry ends the search at once, but an active entry met before it has
    // already set the index. With no active entry the caller's value stays.
    for (int i = 0; i < 4; ++i) {
        const BYTE* e = s + 446 + 16 * i;
        if (e[4] == 0x42) return QOR_DISK_DYNAMIC;
        if (e[4] == 0xEE) return QOR_DISK_GPT;
        if (e[0] == 0x80 && activeIndex) *activeIndex = (UINT)i;
    }
    return QOR_DISK_DOS;
}

// Does not touch the boot sectors. The saved copy of them is among the files deleted here, so
// QorUninstallGrubMbr has to run first if they are to be restored.
CString QorRemoveWinpeFiles(WCHAR letter) {
    if (!is_letter(letter)) return CString(u"Invalid drive letter.");
    CString folder = system_folder();
    if (!folder.IsEmpty()) QorRemoveFile(folder + u"\\" + kMarker);
    CString notDeleted;
    RemoveTableFiles(letter, g_consoleTable, 20, notDeleted);
    RemoveTableFiles(letter, g_bootMenuTable, 4, notDeleted);
    CString root;
    root.Format(u"%c:\\", letter);
    // Removed with its contents, because the language files in it are in no table. It lies inside
    // sources, so it must go before that folder is tried below.
    QorDeleteDir(root + u"sources\\QorRecoveryConsole", TRUE);
    for (const WCHAR* dir : {u"sources", u"BOOT", u"grubfiles"}) QorDeleteDir(root + dir, FALSE);
    return notDeleted;
}

BOOL QorIsNeedFixWinpe(WCHAR letter) {
    if (!is_letter(letter)) return TRUE;
    // The saved boot record (row 0) is no part of what the console needs.
    if (!TableFilesExist(letter, g_bootMenuTable + 1, 3)) return TRUE;
    return !TableFilesExist(letter, g_consoleTable, 20);
}
