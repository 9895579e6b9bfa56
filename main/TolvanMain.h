// The main program's application object: one task per start, chosen by the command switch.
#pragma once
#include "QorGui.h"
#include "backup.h"
#include "restore.h"
#include "QorUI.h"
#include <qorwin.h>
#include <vector>

// The application base: start and end of the program around its one flow.
class CWinApp {
public:
    virtual ~CWinApp() = default;
    virtual BOOL InitInstance() { return TRUE; }
    virtual int ExitInstance() { return 0; }
};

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

private:
    BOOL InitEngine();
    BOOL PrepareBackupDrive();
    void RunInstall();
    // The flows and dialogs that are not part of this program yet: each reports itself as not
    // available and gives the result that ends the program.
    UINT RunSelDriveDlg(int mode);
    void RunRestoreFlow();
    void RunSnapshotFlow(BOOL scanFirst);
    void RunSettingSheet();
    // The recovery console's activation (mode 0 first run, 2 repair) and quiet disable.
    int ActivateRecoveryConsole(int disk, int mode);
    void DisableRecoveryConsole(int disk);

    std::vector<CString> m_args;
};

extern CTolvanMainApp theApp;

// The program's artwork: icon 140 and the image strip 206 (square images).
void RegisterTolvanResources();
