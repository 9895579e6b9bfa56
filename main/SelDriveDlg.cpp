// The drive dialog and the program's way to show it.
#include "SelDriveDlg.h"
#include "QorBrowse.h"
#include "QorDebug.h"
#include "QorPavlin.h"
#include "QorPub2.h"
#include "TolvanMain.h"
#include "TolvanStrings.h"

namespace {

using K = CtrlTemplate;

// Registers the layout only when it is not found yet, so a second dialog reuses it. View, Try
// Again and the check box carry true as their last value; OnInitDialog shows them just in the
// modes that use them.
UINT UseTemplate() {
    if (!QorFindTemplate(IDD_SEL_DRIVE))
        QorUiRegisterTemplate(
            {IDD_SEL_DRIVE,
             QSize(440, 300),
             true,
             {{1086, K::Static, QRect(20, 40, 400, 58), u"", 0, false},
              {1101, K::GroupBox, QRect(16, 104, 408, 100), u"", 0, false},
              {1123, K::Static, QRect(30, 128, 220, 16), u"", 0, false},
              {1009, K::Static, QRect(256, 125, 80, 21), u"", WS_TABSTOP, false},
              {1110, K::Button, QRect(344, 125, 70, 14), u"View", WS_TABSTOP, true},
              {1124, K::Static, QRect(30, 164, 220, 16), u"", 0, false},
              {1008, K::Static, QRect(256, 161, 80, 21), u"", WS_TABSTOP, false},
              {1117, K::Button, QRect(344, 161, 70, 14), u"Refresh", WS_TABSTOP, false},
              {1125, K::Button, QRect(30, 216, 250, 16), u"", WS_TABSTOP | BS_AUTOCHECKBOX, true},
              {IDC_SELDRIVE_TRY_AGAIN, K::Button, QRect(20, 260, 90, 14), u"Try Again", WS_TABSTOP, true},
              {1, K::DefButton, QRect(250, 260, 80, 14), u"OK", WS_TABSTOP, false},
              {2, K::Button, QRect(340, 260, 80, 14), u"Cancel", WS_TABSTOP, false}}});
    return IDD_SEL_DRIVE;
}

QString str(int index) {
    return QString::fromUtf16(TolvanString(index));
}

bool is_letter(QChar c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// The letter a combo's text begins with, 0 when it does not begin with one.
WCHAR combo_letter(const QComboBox* combo) {
    QString t = combo->currentText();
    // Upper case, so that letters from both combos can be compared directly: "d:" and "D:" both
    // give 'D'.
    return !t.isEmpty() && is_letter(t[0]) ? WCHAR(t[0].toUpper().unicode()) : 0;
}

QString drive_text(WCHAR letter) {
    return QString(QChar(letter)) + u':';
}

UINT drive_type(WCHAR letter) {
    // GetDriveTypeW wants the root with its trailing backslash, so 'D' becomes "D:\" here and not
    // the "D:" of drive_text.
    const WCHAR root[4] = {letter, u':', u'\\', 0};
    return GetDriveTypeW(root);
}

} // namespace

// UseTemplate runs while the base's arguments are evaluated, so the template exists before the
// base constructor gets its id. m_mode is set only after the base constructor is done.
CSelDriveDlg::CSelDriveDlg(int mode, QWidget* parent) : CQorDialog(UseTemplate(), parent, TRUE), m_mode(mode) {}

BOOL CSelDriveDlg::OnInitDialog() {
    CQorDialog::OnInitDialog();
    setWindowTitle(QString::fromUtf16(g_szProductTitle));
    raise();
    activateWindow();
    if (m_mode == 0)
        SetDlgItemText(1086, QString::fromStdU16String(TolvanFormat(tolvan::STR_EXPLAIN_INST, g_szProductTitle)));
    else
        SetDlgItemText(1086, str(m_mode == 1 ? tolvan::STR_EXPLAIN_RUN : tolvan::STR_EXPLAIN_RES2));
    SetDlgItemText(1101, str(tolvan::STR_STATIC_CHOOSE_DRIVE));
    SetDlgItemText(1123, str(tolvan::STR_STATIC_SYSDRIVE));
    SetDlgItemText(1124, str(tolvan::STR_STATIC_BAKDRIVE));

    m_sysCombo = new CFlatCombo();
    SubclassDlgItem(1009, m_sysCombo);
    m_sysCombo->PreSubclassWindow();
    // Outside mode 2 the system drive is given by theApp and can only be read. If it is 0 the
    // combo stays empty, and OnOK then does nothing.
    if (m_mode != 2) {
        if (theApp.m_cSysDrive) m_sysCombo->addItem(drive_text(theApp.m_cSysDrive));
        m_sysCombo->setCurrentIndex(m_sysCombo->count() ? 0 : -1);
        m_sysCombo->setEnabled(false);
    } else {
        for (WCHAR c = u'C'; c <= u'Z'; c++)
            if (drive_type(c) == DRIVE_FIXED) m_sysCombo->addItem(drive_text(c));
        // Mode 2 lets the user pick among the fixed drives and only suggests one. Without a match
        // the index is -1, so no letter is chosen until the user picks one.
        WCHAR sys = QorFindSysDrive();
        m_sysCombo->setCurrentIndex(sys ? m_sysCombo->findText(drive_text(sys)) : -1);
    }

    m_bakCombo = new CFlatCombo();
    SubclassDlgItem(1008, m_bakCombo);
    m_bakCombo->PreSubclassWindow();
    // The combo has to exist before this call, which clears and fills it.
    FillBackupDrives(QorFindBackupDrive());

    m_refresh = new CQorBtn();
    SubclassDlgItem(1117, m_refresh);
    m_refresh->PreSubclassWindow();
    m_view = new CQorBtn();
    SubclassDlgItem(1110, m_view);
    m_view->PreSubclassWindow();
    m_tryAgain = new CQorBtn();
    SubclassDlgItem(IDC_SELDRIVE_TRY_AGAIN, m_tryAgain);
    m_tryAgain->PreSubclassWindow();
    if (m_mode == 2) {
        m_view->setText(str(tolvan::STR_VIEW));
        m_view->show();
        m_tryAgain->setText(str(tolvan::STR_TRY_AGAIN));
        m_tryAgain->show();
        if (m_ok) m_ok->setText(str(tolvan::STR_TRAY_CREATESNAP));
        if (m_cancel) m_cancel->setText(str(tolvan::STR_RESTART));
    }

    m_check = new CCheckBox();
    SubclassDlgItem(1125, m_check);
    // Ticked in every mode, also where the box stays hidden. OnOK turns this state into its
    // result, so modes 1 and 2 end with IDOK on success, and only mode 0 lets the user untick it.
    m_check->SendMessage(BM_SETCHECK, BST_CHECKED, 0);
    if (m_mode == 0) {
        m_check->setText(str(tolvan::STR_BAK_NOW));
        m_check->AdjustFitText();
        m_check->show();
    }
    m_refresh->setText(str(tolvan::STR_REFRESH));
    return TRUE;
}

void CSelDriveDlg::FillBackupDrives(WCHAR preselect) {
    m_bakCombo->clear();
    DWORD mask = GetLogicalDrives();
    for (WCHAR c = u'C'; c <= u'Z'; c++) {
        // Bit 0 of the mask is drive A, so C is tested with 1 << 2 = 4. The excluded drive is the
        // one in theApp, not the one picked in the system combo, which is why OnOK still compares
        // the two letters.
        if (!(mask & (1u << (c - u'A'))) || c == theApp.m_cSysDrive) continue;
        UINT type = drive_type(c);
        if (type == DRIVE_REMOVABLE || type == DRIVE_FIXED) m_bakCombo->addItem(drive_text(c));
    }
    // With no drive found the combo stays empty and OnOK refuses to go on; Refresh can fill it
    // later.
    if (!m_bakCombo->count()) return;
    int at = preselect ? m_bakCombo->findText(drive_text(preselect), Qt::MatchStartsWith) : -1;
    m_bakCombo->setCurrentIndex(at < 0 ? 0 : at);
}

void CSelDriveDlg::OnRefresh() {
    FillBackupDrives(QorFindBackupDrive());
}

void CSelDriveDlg::OnView() {
    // The letter only decides whether the browser opens; it is not passed on as a starting folder.
    if (!combo_letter(m_sysCombo)) return;
    // Only a look at the drives' contents: whatever is chosen is dropped.
    BROWSEINFOW bi{};
    bi.hwndOwner = GetSafeHwnd();
    bi.pidlRoot = nullptr;
    bi.lpszTitle = TolvanString(tolvan::STR_VIEW_DRIVE);
    bi.ulFlags = BIF_BROWSEINCLUDEFILES;
    // The shell allocates the returned item list and the caller has to free it; NULL means that
    // the user cancelled.
    if (LPITEMIDLIST chosen = SHBrowseForFolderW(&bi)) CoTaskMemFree(chosen);
}

BOOL CSelDriveDlg::OnCommand(int id, int code) {
    if (code != BN_CLICKED) return FALSE;
    switch (id) {
    case 1117:
        OnRefresh();
        return TRUE;
    case 1110:
        OnView();
        return TRUE;
    case IDC_SELDRIVE_TRY_AGAIN:
        done(IDC_SELDRIVE_TRY_AGAIN);
        return TRUE;
    default:
        return FALSE;
    }
}

// Checks the choice step by step and keeps the dialog open at each return. theApp is changed only
// after all checks have passed and the folder exists, so a refused choice leaves the program's
// settings as they were.
void CSelDriveDlg::OnOK() {
    WCHAR sys = combo_letter(m_sysCombo), bak = combo_letter(m_bakCombo);
    if (!sys || !bak) return;
    // Stored before the checks, so these two members can also hold a pair that is refused below.
    m_cSys = sys;
    m_cBak = bak;
    if (sys == bak) {
        QorMsgBox(MSGBOX_INFO, qor_runtime_format(TolvanString(tolvan::STR_BAKLOC_SAME_SYSDRV)), sys);
        return;
    }
    // A drive without a Windows system folder is still accepted if the user confirms it.
    if (!QorHasWinSysDir(sys) &&
        QorMsgBox(MSGBOX_CONFIRM, qor_runtime_format(TolvanString(tolvan::STR_CONFIRM_FORCE_BAK)), sys) != IDOK)
        return;
    // The free space is checked only when the drive holds no backup files yet; the minimum depends
    // on the system drive, not on the backup drive.
    if (QorGetBakFilesSize(bak) == 0) {
        unsigned long long minimum = QorGetBakMinFreeSize(sys);
        const WCHAR root[4] = {bak, u':', u'\\', 0};
        ULARGE_INTEGER avail{};
        // A failed query counts as too little space. The value is what the calling user may use,
        // which quotas can make smaller than the free space of the disk.
        if (!GetDiskFreeSpaceExW(root, &avail, nullptr, nullptr) || avail.QuadPart < minimum) {
            CString size = QorFormatSize(minimum);
            QorMsgBox(MSGBOX_INFO, qor_runtime_format(TolvanString(tolvan::STR_SPACE_SMALL)), g_szProductTitle,
                      size.GetString());
            return;
        }
    }
    if (!QorCreateBakDir(bak)) {
        QorMsgBox(MSGBOX_SYSERROR, u"Failed to create backup directory in drive %c:", bak);
        return;
    }
    // The trailing backslash is part of the stored folder: drive D gives "D:\", the folder name
    // and a closing "\".
    theApp.m_strBackupFolder.Format(u"%c:\\%s\\", bak, g_szBackupFolderName);
    theApp.m_cSysDrive = sys;
    // IDCANCEL here means that the box was unticked. The folder and the system drive are set by
    // then, so a caller cannot take IDCANCEL as proof that nothing changed.
    done(m_check->SendMessage(BM_GETCHECK, 0, 0) == BST_CHECKED ? IDOK : IDCANCEL);
}

UINT CTolvanMainApp::RunSelDriveDlg(int mode) {
    CSelDriveDlg dlg(mode);
    UINT result = UINT(dlg.DoModal());
    QOR_TRACE(TRACE_INFO, 0, u"Drive dialog (mode %d) ended with %u", mode, result);
    return result;
}
