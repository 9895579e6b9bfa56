// After an ISO file is built: where to read how to make a bootable disc of it (template 119).
#pragma once
#include "QorDlg.h"

#define IDD_HOW_BURN 119

class CHowBurnDlg : public CQorDialog {
    Q_OBJECT
public:
    explicit CHowBurnDlg(QWidget* parent = nullptr);
    BOOL OnInitDialog() override;
    // The help page behind the link (set when the program is built).
    static const WCHAR* Address();

    CHyperLink* m_link = nullptr;
};
