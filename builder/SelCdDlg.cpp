/*
 * Asks for the recorder's drive letter, offering the drives that Windows reports as CD-ROM.
 * OnInitDialog puts a combo box in place of the template's edit control and fills it, and OnOK
 * turns the chosen text back into a letter. m_cLetter stays 0 unless the dialog ends with IDOK.
 */
#include "SelCdDlg.h"
#include <QComboBox>

namespace {
UINT SelCdTemplate() {
    // The initialiser of a local static runs once, so later dialogs reuse the registered template.
    static const bool registered = [] {
        using K = CtrlTemplate::Kind;
        QorUiRegisterTemplate({IDD_SELCD,
                               QSize(340, 170),
                               true,
                               {{1078, K::Static, QRect(20, 42, 300, 48), u"", 0, false},
                                {1079, K::Edit, QRect(20, 96, 120, 20), u"", WS_TABSTOP, false},
                                {IDOK, K::DefButton, QRect(165, 135, 75, 14), u"OK", WS_TABSTOP, false},
                                {IDCANCEL, K::Button, QRect(250, 135, 75, 14), u"Cancel", WS_TABSTOP, false}}});
        return true;
    }();
    (void)registered;
    return IDD_SELCD;
}
} // namespace

CSelCdDlg::CSelCdDlg(QWidget* parent) : CQorDialog(SelCdTemplate(), parent, TRUE) {}

BOOL CSelCdDlg::OnInitDialog() {
    CQorDialog::OnInitDialog();
    setWindowTitle(QStringLiteral("Please specify recordable drive"));
    SetDlgItemText(1078, QStringLiteral("Cannot automatically detect the drive letter of your recordable drive. "
                                        "Please specify the correct drive letter below:"));
    m_combo = new CFlatCombo();
    SubclassDlgItem(1079, m_combo);
    m_combo->PreSubclassWindow();
    DWORD mask = GetLogicalDrives();
    for (int i = 'C' - 'A'; i <= 'Z' - 'A'; i++) {
        // Bit 0 stands for A:, so the loop starts at bit 2; a mask of 0x0C means C: and D:.
        if (!(mask & (1u << i))) continue;
        WCHAR root[4] = {WCHAR(u'A' + i), u':', u'\\', 0};
        if (GetDriveTypeW(root) != DRIVE_CDROM) continue;
        m_combo->addItem(QString(QChar(u'A' + i)) + QLatin1Char(':'));
    }
    if (m_combo->count() == 0) {
        m_combo->addItem(QStringLiteral("No devices available"));
        // The disabled box also tells OnOK that its text is a notice and not a drive.
        m_combo->setEnabled(false);
        if (QWidget* ok = GetDlgItem(IDOK)) ok->setEnabled(false);
    }
    m_combo->setCurrentIndex(0);
    return TRUE;
}

void CSelCdDlg::OnOK() {
    if (!m_combo || !m_combo->isEnabled()) return;
    QString text = m_combo->currentText();
    if (text.size() != 2 || !text[0].isLetter()) return;
    m_cLetter = WCHAR(text[0].toUpper().unicode());
    done(IDOK);
}
