// The snapshot options dialog.
#include "SnapOptDlg.h"
#include "TolvanMain.h"
#include "TolvanStrings.h"

namespace {

using K = CtrlTemplate;

// Asks for a new snapshot's name and type and hands both to the snapshot flow. OnInitDialog fills
// the controls and folds the type row away, the Advance button unfolds it through ToggleTypeRow,
// and OnOK stores the answers in members. RunSnapOptions reads those members after DoModal returns
// and reports a cancel as FALSE.
constexpr int kNameChars = 260;
constexpr int kTypeRow = 50;

// Returns the id so that it can run inside the constructor's initialiser list: the template has to
// be registered before CQorDialog is given its number. The lookup keeps a second dialog from
// registering it again.
UINT UseTemplate() {
    if (!QorFindTemplate(IDD_SNAP_OPT))
        QorUiRegisterTemplate({IDD_SNAP_OPT,
                               QSize(400, 230),
                               true,
                               {{1119, K::Static, QRect(20, 40, 360, 32), u"", 0, false},
                                {1114, K::Static, QRect(20, 88, 110, 16), u"", 0, false},
                                {1112, K::Edit, QRect(136, 85, 244, 21), u"", WS_TABSTOP, false},
                                {1115, K::Static, QRect(20, 128, 110, 16), u"", 0, false},
                                {1113, K::Static, QRect(136, 125, 160, 21), u"", WS_TABSTOP, false},
                                {1111, K::Button, QRect(20, 190, 80, 14), u"", WS_TABSTOP, false},
                                {1, K::DefButton, QRect(210, 190, 80, 14), u"OK", WS_TABSTOP, false},
                                {2, K::Button, QRect(300, 190, 80, 14), u"Cancel", WS_TABSTOP, false}}});
    return IDD_SNAP_OPT;
}

QString str(int index) {
    return QString::fromUtf16(TolvanString(index));
}

} // namespace

CSnapOptDlg::CSnapOptDlg(QWidget* parent) : CQorDialog(UseTemplate(), parent, TRUE) {}

BOOL CSnapOptDlg::OnInitDialog() {
    CQorDialog::OnInitDialog();
    setWindowTitle(QString::fromUtf16(g_szProductTitle));
    SetDlgItemText(1114, str(tolvan::STR_STATIC_SNAP_NAME));
    SetDlgItemText(1115, str(tolvan::STR_STATIC_SNAP_TYPE));
    if (m_ok) m_ok->setText(str(tolvan::STR_NEXT));

    m_name = new CFlatEdit();
    SubclassDlgItem(1112, m_name);
    m_name->setMaxLength(kNameChars);
    m_name->setText(str(tolvan::STR_SNAP_NAME));

    m_type = new CFlatCombo();
    SubclassDlgItem(1113, m_type);
    m_type->PreSubclassWindow();
    m_type->addItems({str(tolvan::STR_SNAP_BASE), str(tolvan::STR_SNAP_INCR), str(tolvan::STR_SNAP_DIFF)});
    m_type->setCurrentIndex(2);

    m_advance = new CQorBtn();
    SubclassDlgItem(1111, m_advance);
    m_advance->PreSubclassWindow();
    m_advance->setText(str(tolvan::STR_ADVANCED));
    m_advance->show();
    // m_bTypeShown starts as TRUE to match the template, so this first toggle folds the row: a
    // height of 230 becomes 180 and the buttons move from 190 up to 140. It uses m_type, so it has
    // to come after the combo is made.
    ToggleTypeRow();
    return TRUE;
}

void CSnapOptDlg::ToggleTypeRow() {
    m_bTypeShown = !m_bTypeShown;
    int change = m_bTypeShown ? kTypeRow : -kTypeRow;
    resize(width(), height() + change);
    for (QWidget* w : {static_cast<QWidget*>(m_advance), static_cast<QWidget*>(m_ok), static_cast<QWidget*>(m_cancel)})
        if (w) w->move(w->x(), w->y() + change);
    m_type->setVisible(m_bTypeShown);
    if (QWidget* label = GetDlgItem(1115)) label->setVisible(m_bTypeShown);
    if (m_bTypeShown) m_advance->hide();
    SetDlgItemText(1119, str(m_bTypeShown ? tolvan::STR_TITLE_SNAPOPT : tolvan::STR_TITLE_SNAPNAME));
    update();
}

BOOL CSnapOptDlg::OnCommand(int id, int code) {
    if (id == 1111 && code == BN_CLICKED) {
        ToggleTypeRow();
        return TRUE;
    }
    return FALSE;
}

void CSnapOptDlg::OnUpdateCmdUI() {
    // A name of blanks counts as empty, the same test as in OnOK.
    if (m_ok && m_name) m_ok->setEnabled(!m_name->text().trimmed().isEmpty());
}

void CSnapOptDlg::OnOK() {
    QString name = m_name->text().trimmed();
    // Enter reaches OnOK even while the button is greyed.
    if (name.isEmpty()) return;
    m_strName = CString(name.toStdU16String().c_str());
    // Combo index 0 to 2 becomes type 1 to 3; with the row never unfolded, the preset index 2
    // gives 3, differential.
    m_nType = m_type->currentIndex() + 1;
    done(IDOK);
}

BOOL CTolvanMainApp::RunSnapOptions(CString& name, int& type) {
    CSnapOptDlg dlg;
    if (dlg.DoModal() != IDOK) return FALSE;
    // The caller's variables are written on OK only.
    name = dlg.m_strName;
    type = dlg.m_nType;
    return TRUE;
}
