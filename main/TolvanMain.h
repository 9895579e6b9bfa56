// The main program's application object: one task per start, chosen by the command switch.
#pragma once
#include "CWnd.h"
#include "QorGui.h"
#include "backup.h"
#include "restore.h"
#include "QorUI.h"
#include <qorwin.h>
#include <vector>

// Command ids of the switches (there is no id 2).
enum {
    CMD_RESTORE_SNAP = 0,
    CMD_CREATE_SNAP = 1,
    CMD_SETTING = 3,
    CMD_INSTALL = 4,
    CMD_UNINSTALL = 5,
};

// The product's title: message-box caption, window titles, the progress channel's caption.
extern const WCHAR* const g_szProductTitle;
// "Dovrane Pavlin Backup Folder": the backup folder's name at a drive's root.
extern const WCHAR* const g_szBackupFolderName;

// Program-wide state shared with the engines.
extern THREAD_GUI_DATA g_threadGui;
extern WCHAR* g_msgBuffer; // 10,240 bytes, NULL until taken
extern int g_msgReported;

// The job records the flows fill and the progress window hands to the engine; static, so they outlive
// the job that reads them.
extern _BACKUP_SETTING_ g_backupSetting;
extern _RESTORE_SETTING_ g_restoreSetting;

class CTolvanMainApp : public CWinApp {
public:
    CTolvanMainApp();
    BOOL InitInstance() override;
    int ExitInstance() override;
    BOOL IsAlreadyRunning();
    int ParseCmdLine();

    // The program's arguments, the program name first.
    void SetCommandLine(const std::vector<CString>& args) { m_args = args; }

    HANDLE m_hMutex = nullptr;
    CImageList m_imageList;
    CString m_strBackupFolder;
    int m_nSysDisk = -1;
    WCHAR m_cSysDrive = 0;
    BOOL m_bWinpe = FALSE;
    // The current disk list: set by the disk-parse run, read by the flows and the progress window.
    _DISK_INFOMATION* m_pDiskList = nullptr;

    // Empties the disk list and scans the disks again in the disk-parse dialog; TRUE when the scan
    // ended, with m_pDiskList the new list.
    BOOL RunParseDisk();
    // The take-snapshot flow (SnapshotFlow.cpp): a snapshot of the system partition into the backup
    // folder; without a fresh disk list (disksParsed FALSE) the disks are scanned first.
    void RunSnapshotFlow(BOOL disksParsed);
    // The restore flow of the recovery console and its steps (RestoreFlow.cpp).
    void RunRestoreFlow();
    // A backup folder whose newest snapshot restores onto a partition of the current disks: sets the
    // backup folder and the system drive letter. A drive refused once is passed over for this run.
    BOOL FindRestoreSource();
    // Try Again: when every drive holding a folder was refused, they are all looked at again.
    void RetryRefusedDrives();
    // The chain of the image partition can be read down to its baseline (parents loaded as needed).
    BOOL CheckChain(BACKUP_PARTITION_INFO* imagePart);
    // The volumes first..last of the backup folder exist (are readable image files); the user is asked to
    // supply the others. FALSE when the question is cancelled.
    BOOL CheckMissingFiles(DWORD first, DWORD last);
    BOOL CheckUnreadableFiles(DWORD first, DWORD last);
    // Restores the snapshot chosen in the list onto the system partition.
    void RunRestore(SNAP_DATA* snap);

private:
    BOOL InitEngine();
    BOOL PrepareBackupDrive();
    void RunInstall();
    // The drive dialog (SelDriveDlg.cpp): IDOK, IDCANCEL or 1118 (Try Again).
    UINT RunSelDriveDlg(int mode);
    void RunSettingSheet();
    // The dialogs the flows show: the disk scan (RunParseDisk), the snapshot list and its options.
    BOOL ParseDisks();
    UINT RunSnapList(SNAP_DATA*& chosen, BOOL& hotKey);
    BOOL RunSnapOptions(CString& name, int& type);
    void RunWorkProgress(int mode);
    // The next drive holding a backup folder that was not refused in this run; 0.
    WCHAR NextBackupDrive() const;
    BOOL TryRestoreSource(WCHAR drive);
    // The recovery console's activation (mode 0 first run, 2 repair) and quiet disable.
    int ActivateRecoveryConsole(int disk, int mode);
    void DisableRecoveryConsole(int disk);

    std::vector<CString> m_args;
    DWORD m_refusedDrives = 0; // bit n: drive 'A' + n held no usable backup folder in this run
};

extern CTolvanMainApp theApp;

// The program's artwork: icon 140 and the image strip 206 (square images).
void RegisterTolvanResources();
