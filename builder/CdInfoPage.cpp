/*
 * Queries the disc in the chosen recorder, shows the result and takes the volume label. Each
 * activation posts the refresh button's command, and Next queries again, since the disc may have
 * been changed meanwhile. Capacity and disc kind go to the application object, where the disc plan
 * later reads the capacity. The recorder letter must be set there before this page is shown.
 */
#include "CdInfoPage.h"
#include "BuilderApp.h"
#include "BuilderStrings.h"
#include "BuilderWizard.h"
#include "QorOptical.h"
#include "QorPub2.h"
#include "WaitingDlg.h"
#include <QLabel>
#include <QLineEdit>

namespace {
// A COLORREF holds red in its low byte, so this is pure blue.
constexpr COLORREF kSupportColour = 0xFF0000;

DlgTemplate Layout() {
    using K = CtrlTemplate::Kind;
    DlgTemplate t;
    t.id = 103;
    t.size = QSize(466, 225);
    t.controls = {
        {1057, K::Static, QRect(10, 2, 200, 18), u"", 0, false},
        {1058, K::Static, QRect(20, 24, 110, 18), u"", 0, false},
        {1011, K::Static, QRect(135, 24, 320, 18), u"", 0, false},
        {1009, K::Static, QRect(135, 44, 320, 18), u"", 0, false},
        {1059, K::Static, QRect(20, 66, 110, 18), u"", 0, false},
        {1029, K::Static, QRect(135, 66, 320, 18), u"", 0, false},
        {1003, K::Button, QRect(135, 90, 75, 21), u"", WS_TABSTOP, false},
        {1004, K::Button, QRect(220, 90, 75, 21), u"", WS_TABSTOP, false},
        {1020, K::Button, QRect(305, 90, 75, 21), u"", WS_TABSTOP, false},
        {1066, K::Static, QRect(10, 120, 445, 36), u"", 0, false},
        {1105, K::Static, QRect(10, 166, 120, 18), u"", 0, false},
        {1106, K::Edit, QRect(135, 164, 235, 20), u"", WS_TABSTOP, false},
    };
    return t;
}
} // namespace

CCdInfoPage::CCdInfoPage()
    : CBuilderPage(Layout(), builder::STR_CREATE_CD_TITLE, builder::STR_CDINFO_SUBTITLE, PSWIZB_BACK | PSWIZB_NEXT) {}

BOOL CCdInfoPage::OnInitDialog() {
    SetDlgItemText(1057, BuilderString(builder::STR_MEDIA_INFO_TITLE));
    SetDlgItemText(1058, BuilderString(builder::STR_DRIVE_TITLE));
    SetDlgItemText(1059, BuilderString(builder::STR_FREE_SPACE_TITLE));
    SetDlgItemText(1066, BuilderFormat(builder::STR_CD_SUPPORT, g_szProductTitle).c_str());
    if (auto* l = qobject_cast<QLabel*>(GetDlgItem(1066))) {
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, QorColor(kSupportColour));
        l->setPalette(p);
    }
    SetDlgItemText(1105, BuilderString(builder::STR_VOLID_TITLE));
    SetDlgItemText(1003, BuilderString(builder::STR_EJECT));
    SetDlgItemText(1004, BuilderString(builder::STR_REFRESH));
    SetDlgItemText(1020, BuilderString(builder::STR_ERASE));
    if (QWidget* erase = GetDlgItem(1020)) erase->setEnabled(false);
    // The label is cut to 16 characters here, and StoreVolumeId writes the cut text back: "Dovrane
    // Pavlin Quenbry" becomes "Dovrane Pavlin Q" once the user presses Back or Next.
    if (auto* vol = qobject_cast<QLineEdit*>(GetDlgItem(1106))) {
        vol->setMaxLength(16);
        vol->setText(QString::fromUtf16(theApp.m_strVolumeId.GetString()).left(16));
    }
    return TRUE;
}

BOOL CCdInfoPage::OnSetActive() {
    BOOL r = CBuilderPage::OnSetActive();
    // Posted, not called, so that activation completes before Refresh opens its modal dialog. The
    // base call comes first because it builds the controls that Refresh fills.
    PostMessageW(GetSafeHwnd(), WM_COMMAND, MAKEWPARAM(1004, BN_CLICKED), 0);
    return r;
}

// The wait dialog has to finish first: the text and capacity calls after it report on the disc it
// has just queried.
void CCdInfoPage::Refresh() {
    {
        CWaitingDlg wait(1, Wizard());
        wait.DoModal();
    }
    CString name, state;
    QorGetDiscText(theApp.m_cRecorderLetter, name, state);
    SetDlgItemText(1011, name.GetString());
    SetDlgItemText(1009, state.GetString());
    UINT64 capacity = 0;
    int blank = 0, erasable = 0;
    QorGetDiscInfo(capacity, blank, erasable);
    theApp.m_u64DiscCapacity = capacity;
    SetDlgItemText(1029, QorFormatSize(capacity).GetString());
}

BOOL CCdInfoPage::OnCommand(int id, int code) {
    switch (id) {
    case 1004:
        Refresh();
        return TRUE;
    case 1003:
        QorEjectDisc();
        return TRUE;
    case 1020:
        return TRUE; // never enabled; erasing is not offered here
    default:
        return CBuilderPage::OnCommand(id, code);
    }
}

// The registered message number is 0 until it has been obtained; without the first test, message 0
// (WM_NULL) would then be taken for it.
LRESULT CCdInfoPage::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    // A disc inserted while the page shows starts no AutoPlay.
    if (g_uQueryCancelAutoPlay && msg == g_uQueryCancelAutoPlay) return TRUE;
    return CBuilderPage::OnMessage(msg, wParam, lParam);
}

// Looks only at the label and at whether a disc is ready; blankness and size are left to
// OnWizardNext.
BOOL CCdInfoPage::OnEnableNext() {
    return !GetDlgItemText(1106).isEmpty() && QorIsDiscReady();
}

void CCdInfoPage::StoreVolumeId() {
    theApp.m_strVolumeId = CString(GetDlgItemText(1106).toStdU16String().c_str());
}

LRESULT CCdInfoPage::OnWizardBack() {
    StoreVolumeId();
    return 0;
}

// A result of -1 keeps the wizard on this page and 0 lets it go on. The label is stored first, so
// it is kept even when the page is not left.
LRESULT CCdInfoPage::OnWizardNext() {
    StoreVolumeId();
    for (;;) {
        // Read anew on each pass, so a disc exchanged while the question was open is seen.
        Refresh();
        UINT64 capacity = 0;
        int blank = 0, erasable = 0;
        theApp.m_bLargeMedium = QorGetDiscInfo(capacity, blank, erasable);
        theApp.m_u64DiscCapacity = capacity;
        if (blank) break;
        if (!erasable) return 0;
        if (QorMsgBox(BuilderString(builder::STR_OVERWRITE_QUESTION), 3) != IDOK) return -1;
    }
    // A disc of exactly the required size passes.
    if (theApp.m_u64SpaceRequired > theApp.m_u64DiscCapacity) {
        QorMsgBox(2, qor_runtime_format(BuilderString(builder::STR_CD_IS_TOO_SMALL)),
                  QorFormatSize(theApp.m_u64DiscCapacity).GetString(), QorFormatSize(theApp.m_u64SpaceRequired).GetString());
        return -1;
    }
    return 0;
}
