/*
 * Shows a modal box with a text and a link once an ISO file has been made. The constructor
 * registers the dialog's template, and OnInitDialog then fills the controls made from it.
 */
#include "HowBurnDlg.h"
#include "BuilderStrings.h"

#ifndef QOR_HOWBURN_ADDRESS
#error "QOR_HOWBURN_ADDRESS comes from the build (builder/CMakeLists.txt)"
#endif

namespace {
UINT registered() {
    // The static's initializer runs once, however many dialogs are made. It runs while the base
    // constructor's arguments are evaluated, so the template is known before CQorDialog is given
    // its id.
    static const bool once = [] {
        using K = CtrlTemplate;
        QorUiRegisterTemplate({IDD_HOW_BURN,
                               QSize(400, 170),
                               false,
                               {{1065, K::Static, QRect(24, 44, 352, 36), u"", 0, false},
                                {1012, K::Static, QRect(24, 86, 352, 18), u"", 0, false},
                                {IDOK, K::DefButton, QRect(310, 130, 75, 14), u"OK", WS_TABSTOP, false}}});
        return true;
    }();
    (void)once;
    return IDD_HOW_BURN;
}
} // namespace

CHowBurnDlg::CHowBurnDlg(QWidget* parent) : CQorDialog(registered(), parent, TRUE) {}

const WCHAR* CHowBurnDlg::Address() {
    // Static, so that the returned pointer stays valid after the call.
    static const std::u16string address = QString::fromUtf8(QOR_HOWBURN_ADDRESS).toStdU16String();
    return address.c_str();
}

BOOL CHowBurnDlg::OnInitDialog() {
    CQorDialog::OnInitDialog();
    setWindowTitle(QString::fromUtf16(BuilderString(builder::STR_BUILDER_TITLE)));
    SetDlgItemText(1065, QString::fromUtf16(BuilderString(builder::STR_HOW_BURN)));
    m_link = new CHyperLink();
    SubclassDlgItem(1012, m_link);
    m_link->setText(QString::fromUtf16(Address()));
    m_link->SetURL(Address());
    m_link->PreSubclassWindow();
    return TRUE;
}
