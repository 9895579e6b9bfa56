// The drive dialog: where the snapshots are stored (modes 0 install, 1 backup-drive step, 2 restore).
#pragma once
#include "QorBtn.h"
#include "QorDlg.h"
#include "QorFlat.h"

#define IDD_SEL_DRIVE 131
#define IDC_SELDRIVE_TRY_AGAIN 1118

class CSelDriveDlg : public CQorDialog {
    Q_OBJECT
public:
    explicit CSelDriveDlg(int mode, QWidget* parent = nullptr);
    BOOL OnInitDialog() override;
    // Results: IDOK (a folder was set up, a snapshot follows), IDCANCEL, 1118 (Try Again, mode 2).
    void OnOK() override;
    BOOL OnCommand(int id, int code) override;

    // Fills the backup combo with the removable and fixed drives but the system drive, preselecting
    // the letter (the first item when it is not there).
    void FillBackupDrives(WCHAR preselect);
    void OnRefresh();
    void OnView();

    CFlatCombo* m_sysCombo = nullptr;
    CFlatCombo* m_bakCombo = nullptr;
    CQorBtn* m_refresh = nullptr;
    CQorBtn* m_view = nullptr;
    CQorBtn* m_tryAgain = nullptr;
    CCheckBox* m_check = nullptr;
    int m_mode;
    WCHAR m_cSys = 0;
    WCHAR m_cBak = 0;
};
