// The drive-letter dialog: the recorder's letter when it cannot be found by itself.
#pragma once
#include "QorDlg.h"
#include "QorFlat.h"

#define IDD_SELCD 122

class CSelCdDlg : public CQorDialog {
    Q_OBJECT
public:
    explicit CSelCdDlg(QWidget* parent = nullptr);
    BOOL OnInitDialog() override;
    void OnOK() override;
    CFlatCombo* Combo() const { return m_combo; }
    // The letter chosen with OK.
    WCHAR m_cLetter = 0;

protected:
    CFlatCombo* m_combo = nullptr;
};
