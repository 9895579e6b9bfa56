// The media builder's application object: the single-instance check, the libraries and the progress
// channel, every choice the wizard's pages make, the wizard's run and the release of everything.
#pragma once
#include "DiscPlan.h"
#include "CWnd.h"
#include "QorGui.h"
#include <qorwin.h>
#include <vector>

// Media types.
enum {
    MEDIA_NONE = -1,
    MEDIA_CD = 0,
    MEDIA_ISO = 1,
    MEDIA_USB = 2,
};

// The product's title: message-box caption, volume label, the progress channel's caption.
extern const WCHAR* const g_szProductTitle;

// Program-wide state beside the application object.
extern THREAD_GUI_DATA g_threadGui;
extern WCHAR* g_msgBuffer; // 10,240 bytes, NULL until taken
extern int g_msgReported;
// The registered window message "QueryCancelAutoPlay" (registered before the application runs).
extern UINT g_uQueryCancelAutoPlay;
// The disks were scanned in this run (once per run).
extern BOOL g_bDisksParsed;

class CBuilderApp : public CWinApp {
public:
    CBuilderApp();
    ~CBuilderApp() override;
    BOOL InitInstance() override;
    int ExitInstance() override;
    BOOL IsAlreadyRunning();

    // The program's arguments, the program name first.
    void SetCommandLine(const std::vector<CString>& args) { m_args = args; }
    const std::vector<CString>& CommandLine() const { return m_args; }

    // Frees the disc plan (discs, their file arrays and the array).
    void FreeDiscPlan();

    HANDLE m_hMutex = nullptr;           // the single-instance mutex
    int m_nMediaType = MEDIA_NONE;       // -1 none chosen, 0 CD/DVD, 1 ISO file, 2 USB stick
    CString m_strTempDir;                // temporary ISO's folder of the disc road; ends in a backslash
    BOOL m_bLargeMedium = FALSE;         // the inserted disc is a DVD or larger; chooses the writer
    BOOL m_bIncludeImages = FALSE;       // image files are put on the medium
    CAtlArray<CString> m_arrImageFiles;  // full paths, in the order the user added them
    CString m_strIsoPath;                // the ISO file of the ISO road
    CString m_strVolumeId;               // volume label of the discs and the ISO
    UINT64 m_u64SpaceRequired = 0;       // bytes one disc (disc road) or the ISO's drive (ISO road) must hold
    UINT64 m_u64RecoverySize = 0;        // bytes of the recovery-console files
    UINT64 m_u64DiscCapacity = 0;        // bytes of the inserted disc
    WCHAR m_cRecorderLetter = 0;         // drive letter of the selected recorder
    WCHAR m_cUsbLetter = 0;              // drive letter of the chosen USB stick
    int m_nDiscCount = 0;                // discs in the disc plan
    CD_DISC_DATA** m_ppDiscData = nullptr; // the disc plan (room for one more disc than image files)

private:
    std::vector<CString> m_args;
};

extern CBuilderApp theApp;

// The program's artwork: icon 131, the wizard's header bitmap 132 and the welcome strip 133.
void RegisterBuilderResources();
