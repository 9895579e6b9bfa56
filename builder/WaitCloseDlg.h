// The note after a disc write: the tray must be closed before the disc is verified (template 121).
#pragma once
#include "QorDlg.h"

#define IDD_WAIT_CLOSE 121

class CWaitCloseDlg : public CQorDialog {
    Q_OBJECT
public:
    explicit CWaitCloseDlg(QWidget* parent = nullptr);
    BOOL OnInitDialog() override;
};
