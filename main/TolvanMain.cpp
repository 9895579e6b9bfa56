// Start-up, command switches and exit of the main program.
#include "TolvanMain.h"
#include "ParseDiskDlg.h"
#include "QorDebug.h"
#include "QorDlg.h"
// The box types above are the same as the file library's: take them once.
#define QOR_MSGBOX_TYPE_DEFINED
#include "QorHeap.h"
#include "QorPavlin.h"
#include "QorPub.h"
#include "QorPub2.h"
#include "QorRun.h"
#include "QorServ.h"
#include "QorSys.h"
#include "QorWpeDlg.h"
#include "TolvanStrings.h"
#include "backup.h"
#include "disk_list.h"
#include "fstype.h"
#include "image_init.h"
#include "win_disk.h"
#include <cstdlib>
#include <ctime>

// Starts the program, runs the one task named by the command switch and cleans up. InitInstance
// goes through the single-instance check, the switch, InitEngine and, except for a restore, the
// system drive lookup before a task may run. The engines share one THREAD_GUI_DATA record, message
// buffer and reported flag, which InitEngine hands out; ExitInstance releases the record and the
// buffer. The disk list in m_pDiskList is replaced as a whole by RunParseDisk.
const WCHAR* const g_szProductTitle = u"Dovrane Pavlin Quenbry";
const WCHAR* const g_szBackupFolderName = u"Dovrane Pavlin Backup Folder";

THREAD_GUI_DATA g_threadGui;
WCHAR* g_msgBuffer = nullptr;
int g_msgReported = 0;
_BACKUP_SETTING_ g_backupSetting{};
_RESTORE_SETTING_ g_restoreSetting{};

CTolvanMainApp theApp;

namespace {

constexpr DWORD kMsgBufferBytes = 10240;
constexpr UINT kIconId = 140;
constexpr UINT kImageStripId = 206;
// A COLORREF has blue in its highest colour byte and red in the lowest, so this is red 0, green
// 128, blue 128.
constexpr COLORREF kImageMask = 0x808000;

struct CMD_ENTRY {
    const WCHAR* name;
    int id;
};
const CMD_ENTRY kCommands[] = {
    {u"RestoreSnap", CMD_RESTORE_SNAP}, {u"CreateSnap", CMD_CREATE_SNAP}, {u"Setting", CMD_SETTING},
    {u"Install", CMD_INSTALL},          {u"Uninstall", CMD_UNINSTALL},
};

// The text with every "2003/" taken out.
CString WithoutWin2003(const std::u16string& text) {
    std::u16string s = text;
    // Each pass takes out five characters, so the loop ends; "XP/2003/Vista" becomes "XP/Vista".
    for (size_t at; (at = s.find(u"2003/")) != std::u16string::npos;) s.erase(at, 5);
    return CString(s.c_str());
}

} // namespace

CTolvanMainApp::CTolvanMainApp() = default;

BOOL CTolvanMainApp::IsAlreadyRunning() {
    m_hMutex = CreateMutexW(nullptr, FALSE, u"QOR_TOLVAN_GUI_Mutex");
    // A mutex that cannot be made counts as already running, so the start is refused.
    if (!m_hMutex) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Create mutex failed");
        return TRUE;
    }
    // The error code has to be read before another call can change it. CreateMutexW returns a
    // valid handle even when the name exists, and ExitInstance closes it.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        QOR_TRACE(TRACE_WARN, 0, u"Already running");
        return TRUE;
    }
    return FALSE;
}

// -1 stands for no usable switch because 0 is a real id, CMD_RESTORE_SNAP. Case is ignored, so
// "/createsnap" and "-CreateSnap" both give 1; arguments after the first are not looked at.
int CTolvanMainApp::ParseCmdLine() {
    if (m_args.size() < 2) return -1;
    const CString& arg = m_args[1];
    if (arg.IsEmpty() || (arg[0] != u'/' && arg[0] != u'-')) return -1;
    const WCHAR* name = arg.GetString() + 1;
    for (const CMD_ENTRY& c : kCommands) {
        if (_wcsicmp(name, c.name) == 0) {
            QOR_TRACE(TRACE_INFO, 0, u"Get cmd '%s'", c.name);
            return c.id;
        }
    }
    return -1;
}

BOOL CTolvanMainApp::InitInstance() {
    QOR_TRACE(TRACE_INFO, 0, u"TolvanMain start");
    QorInitializeLang(tolvanmain_str_table, u"TolvanMain.exe");
    RegisterTolvanResources();
    QorSetAppIcon(QorUiLoadIcon(kIconId));

    if (IsAlreadyRunning()) return FALSE;

    int cmd = ParseCmdLine();
    if (cmd < 0) {
        QorMsgBox(TolvanString(tolvan::STR_INVAL_CMDLINE), 0);
        return FALSE;
    }

    m_bWinpe = QorIsWinpe();
    QOR_TRACE(TRACE_INFO, 0, u"Winpe=%d, CmdId=%d", int(m_bWinpe), cmd);
    // The recovery console accepts id 0 alone, ordinary Windows 1 to 5; a switch meant for the
    // other one ends the program without a message.
    if (m_bWinpe ? cmd != CMD_RESTORE_SNAP : (cmd < 1 || cmd > 5)) return FALSE;

    // Common controls, OLE and the rich edit need no start of their own here: Qt provides them.
    CWinApp::InitInstance();
    if (QorCreateImageList(m_imageList, kImageStripId, kImageMask, nullptr) <= 0) {
        QorMsgBox(u"Failed to create imagelist", 0);
        return FALSE;
    }

    if (!InitEngine()) return FALSE;

    // A restore leaves before the system drive lookup, as its own flow sets m_cSysDrive.
    if (cmd == CMD_RESTORE_SNAP) {
        RunRestoreFlow();
        return FALSE;
    }

    m_cSysDrive = QorGetSysDrive();
    if (!m_cSysDrive) {
        QorMsgBox(u"Cannot get system drive.", 5);
        return FALSE;
    }
    m_nSysDisk = QorGetPartDiskNumber(m_cSysDrive, nullptr);
    if (m_nSysDisk < 0) {
        QorMsgBox(5, u"Cannot find system disk for sys drive %c:", m_cSysDrive);
        return FALSE;
    }
    QOR_TRACE(TRACE_INFO, 0, u"SysDrive=%c:, SysDisk=%d", m_cSysDrive, m_nSysDisk);

    switch (cmd) {
    case CMD_UNINSTALL:
        DisableRecoveryConsole(m_nSysDisk);
        break;
    case CMD_INSTALL:
        RunInstall();
        break;
    case CMD_CREATE_SNAP:
    case CMD_SETTING:
        if (!PrepareBackupDrive()) break;
        if (cmd == CMD_CREATE_SNAP)
            RunSnapshotFlow(FALSE);
        else
            RunSettingSheet();
        break;
    default:
        break;
    }
    // FALSE also after a finished task: the work was done inside this function and no main loop
    // has to follow.
    return FALSE;
}

BOOL CTolvanMainApp::InitEngine() {
    if (!QorOsIsSupport()) {
        CString text = WithoutWin2003(TolvanFormat(tolvan::STR_OS_NOT_SUPP, g_szProductTitle));
        QorMsgBox(text.GetString(), 2);
        return FALSE;
    }
    if (!libqorpub_init_thread_gui_data(&g_threadGui)) {
        QorMsgBox(u"Initializing thread_gui failed!", 0);
        return FALSE;
    }
    libqorpub_set_strings(&g_threadGui, nullptr, nullptr, nullptr, nullptr, nullptr, g_szProductTitle);
    // The size is in bytes, so the buffer holds 5,120 16-bit characters, terminator included.
    g_msgBuffer = static_cast<WCHAR*>(libqorpub_xmalloc(kMsgBufferBytes));
    if (!g_msgBuffer) {
        QorMsgBox(u"Allocating memory failed!", 0);
        return FALSE;
    }
    g_msgReported = 0;
    libqordisk_set_thread_gui(&g_threadGui, g_msgBuffer, &g_msgReported);
    libqorimg_set_thread_gui(&g_threadGui, g_msgBuffer, &g_msgReported);
    libqorbak_set_thread_gui(&g_threadGui, g_msgBuffer, &g_msgReported);
    srand(unsigned(time(nullptr)));
    libqorpub_crc32_reset(0xEDB88320);
    qor_file_system_unknow_init();
    qor_file_system_fat16_init();
    qor_file_system_fat32_init();
    qor_file_system_ntfs_init();
    return TRUE;
}

BOOL CTolvanMainApp::PrepareBackupDrive() {
    ActivateRecoveryConsole(m_nSysDisk, 2);
    // An OK in the drive dialog does not end the loop by itself: the search runs again and has to
    // find the drive. For drive D the folder becomes D:\, the folder name and a closing backslash.
    for (;;) {
        WCHAR drive = QorFindBackupDrive();
        if (drive) {
            m_strBackupFolder.Format(u"%c:\\%s\\", drive, g_szBackupFolderName);
            return TRUE;
        }
        if (RunSelDriveDlg(1) != IDOK) return FALSE;
    }
}

BOOL CTolvanMainApp::RunParseDisk() {
    qor_uninit_disk();
    // Cleared along with the list, so a cancelled scan leaves NULL here and not a pointer to the
    // discarded list.
    m_pDiskList = nullptr;
    INT_PTR result;
    {
        CParseDiskDlg dlg(&g_threadGui, tolvanmain_str_table);
        result = dlg.DoModal();
    }
    if (result != IDOK) return FALSE;
    m_pDiskList = libqordisk_get_disk_list();
    return TRUE;
}

BOOL CTolvanMainApp::ParseDisks() {
    return RunParseDisk();
}

void CTolvanMainApp::RunInstall() {
    // 0 is the result that lets the installation go on. This path skips PrepareBackupDrive, so
    // m_strBackupFolder has to be set by the time RunSnapshotFlow starts, or that flow stops with
    // a message.
    if (ActivateRecoveryConsole(m_nSysDisk, 0) != 0) return;
    if (RunSelDriveDlg(0) == IDOK) RunSnapshotFlow(FALSE);
}

int CTolvanMainApp::ExitInstance() {
    libqorpub_xfree(g_msgBuffer);
    g_msgBuffer = nullptr;
    libqorimg_unload_image(libqorimg_get_storage_data());
    qor_uninit_disk();
    libqorpub_destory_thread_gui_data(&g_threadGui);
    libqorpub_run_uninit();
    // Comes after the frees above, so that memory they gave back is not reported. The report text
    // is itself allocated and has to be freed.
    if (WCHAR* leaks = libqorpub_print_tracemem()) {
        QOR_TRACE(TRACE_INFO, 0, u"%s", static_cast<const WCHAR*>(leaks));
        libqorpub_xfree(leaks);
    }
    libqorpub_free_tracemem();
    QorServUninitialize();
    QorUninitializeLang(tolvanmain_str_table);
    // Closed near the end, so a second start is refused while this one is still cleaning up.
    if (m_hMutex) {
        CloseHandle(m_hMutex);
        m_hMutex = nullptr;
    }
    QOR_TRACE(TRACE_INFO, 0, u"TolvanMain exit");
    return CWinApp::ExitInstance();
}

int CTolvanMainApp::ActivateRecoveryConsole(int disk, int mode) {
    return QorActivateWinpe(disk, UINT(mode));
}

void CTolvanMainApp::DisableRecoveryConsole(int disk) {
    QorInactivateWinpe(disk, TRUE);
}
