// A disc that failed its verification: re-verify, re-burn or give up (template 120).
#pragma once
#include "QorDlg.h"

#define IDD_VERIFY_FAIL 120
#define IDC_REVERIFY 1019

class CVerifyFailDlg : public CQorDialog {
    Q_OBJECT
public:
    explicit CVerifyFailDlg(QWidget* parent = nullptr);
    BOOL OnInitDialog() override;
    BOOL OnCommand(int id, int code) override;

    CQorBtn* m_reverify = nullptr;
};
