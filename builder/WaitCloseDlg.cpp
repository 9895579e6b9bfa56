/*
 * Shows one note with an OK button; its template is registered as the constructor runs, and
 * OnInitDialog supplies the title and text from the builder's strings.
 */
#include "WaitCloseDlg.h"
#include "BuilderStrings.h"

namespace {
UINT registered() {
    // A static's initializer runs once, so opening the dialog again does not register the template
    // twice.
    static const bool once = [] {
        using K = CtrlTemplate;
        QorUiRegisterTemplate({IDD_WAIT_CLOSE,
                               QSize(380, 170),
                               false,
                               {{1076, K::Static, QRect(24, 44, 332, 72), u"", 0, false},
                                {IDOK, K::DefButton, QRect(290, 130, 75, 14), u"OK", WS_TABSTOP, false}}});
        return true;
    }();
    (void)once;
    return IDD_WAIT_CLOSE;
}
} // namespace

CWaitCloseDlg::CWaitCloseDlg(QWidget* parent) : CQorDialog(registered(), parent, TRUE) {}

BOOL CWaitCloseDlg::OnInitDialog() {
    CQorDialog::OnInitDialog();
    setWindowTitle(QString::fromUtf16(BuilderString(builder::STR_WARN)));
    SetDlgItemText(1076, QString::fromUtf16(BuilderString(builder::STR_WAIT_CD_CLOSE_INFO)));
    return TRUE;
}
