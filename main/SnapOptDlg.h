// The snapshot options: name and type of a new snapshot.
#pragma once
#include "QorBtn.h"
#include "QorDlg.h"
#include "QorFlat.h"

#define IDD_SNAP_OPT 133

class CSnapOptDlg : public CQorDialog {
    Q_OBJECT
public:
    explicit CSnapOptDlg(QWidget* parent = nullptr);
    BOOL OnInitDialog() override;
    // IDOK: m_strName (trimmed) and m_nType (1 baseline, 2 incremental, 3 differential) set.
    void OnOK() override;
    BOOL OnCommand(int id, int code) override;
    void OnUpdateCmdUI() override;
    // Shows or hides the type row; once shown the Advance button goes.
    void ToggleTypeRow();

    CFlatEdit* m_name = nullptr;
    CFlatCombo* m_type = nullptr;
    CQorBtn* m_advance = nullptr;
    CString m_strName;
    BOOL m_bTypeShown = TRUE;
    int m_nType = 3;
};
