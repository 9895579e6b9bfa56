/*
 * Asks what to do with a disc that failed its verification and hands the choice back as the
 * dialog's result. Re-verify ends the dialog with its own id, while the re-burn button is IDOK and
 * goes through the base class like every other command. The template is registered on the way into
 * the base constructor, and OnInitDialog fills in the texts from the builder's strings.
 */
#include "VerifyFailDlg.h"
#include "BuilderStrings.h"

namespace {
UINT registered() {
    // The static's initializer runs on the first call only, so further dialogs do not register the
    // template again.
    static const bool once = [] {
        using K = CtrlTemplate;
        QorUiRegisterTemplate({IDD_VERIFY_FAIL,
                               QSize(400, 220),
                               false,
                               {{1071, K::Static, QRect(24, 44, 352, 18), u"", 0, false},
                                {1072, K::Static, QRect(24, 70, 352, 32), u"", 0, false},
                                {1074, K::Static, QRect(24, 104, 352, 32), u"", 0, false},
                                {1075, K::Static, QRect(24, 138, 352, 32), u"", 0, false},
                                {IDC_REVERIFY, K::Button, QRect(150, 180, 75, 14), u"", WS_TABSTOP, false},
                                {IDOK, K::DefButton, QRect(230, 180, 75, 14), u"", WS_TABSTOP, false},
                                {IDCANCEL, K::Button, QRect(310, 180, 75, 14), u"", WS_TABSTOP, false}}});
        return true;
    }();
    (void)once;
    return IDD_VERIFY_FAIL;
}
QString uiText(int index) {
    return QString::fromUtf16(BuilderString(index));
}
} // namespace

CVerifyFailDlg::CVerifyFailDlg(QWidget* parent) : CQorDialog(registered(), parent, TRUE) {}

BOOL CVerifyFailDlg::OnInitDialog() {
    CQorDialog::OnInitDialog();
    setWindowTitle(uiText(builder::STR_ERROR));
    SetDlgItemText(1071, uiText(builder::STR_VERIFY_ERROR_INFO));
    SetDlgItemText(1072, uiText(builder::STR_REVERIRY_INFO));
    SetDlgItemText(1074, uiText(builder::STR_REBURN_INFO));
    SetDlgItemText(1075, uiText(builder::STR_STOP_MAKE_MEDIA_INFO));
    m_reverify = new CQorBtn();
    SubclassDlgItem(IDC_REVERIFY, m_reverify);
    m_reverify->PreSubclassWindow();
    // The caption is set on the new button object, after it has taken the control's place.
    m_reverify->setText(uiText(builder::STR_REVERIFY));
    if (m_ok) m_ok->setText(uiText(builder::STR_REBURN));
    return TRUE;
}

BOOL CVerifyFailDlg::OnCommand(int id, int code) {
    if (id == IDC_REVERIFY) {
        EndDialog(IDC_REVERIFY);
        return TRUE;
    }
    return CQorDialog::OnCommand(id, code);
}
