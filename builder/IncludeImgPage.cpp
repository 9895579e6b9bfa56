/*
 * Lets the user choose the images for a set of discs and the folder in which each disc's ISO file
 * is made. Every change of list or box recomputes the sizes, and a change of folder its free
 * space. Next checks console files and space again before Store hands the choices to the
 * application object, where the build picks them up.
 */
#include "IncludeImgPage.h"
#include "BuilderApp.h"
#include "BuilderStrings.h"
#include "DiscPlan.h"
#include "QorBrowse.h"
#include "QorPub2.h"
#include <algorithm>

namespace {
DlgTemplate Layout() {
    using K = CtrlTemplate::Kind;
    DlgTemplate t;
    t.id = 108;
    t.size = QSize(466, 225);
    t.controls = {
        {1108, K::Static, QRect(10, 4, 80, 18), u"", 0, false},
        {1030, K::ReadOnlyEdit, QRect(90, 2, 280, 20), u"", 0, false},
        {1031, K::Button, QRect(380, 2, 75, 21), u"", WS_TABSTOP, false},
        {1033, K::Static, QRect(90, 26, 365, 18), u"", 0, false},
        {1104, K::Button, QRect(10, 48, 400, 20), u"", BS_AUTOCHECKBOX | WS_TABSTOP, false},
        {1016, K::ListBox, QRect(10, 72, 360, 110), u"", 0, false},
        {1017, K::Button, QRect(380, 72, 75, 21), u"", WS_TABSTOP, false},
        {1018, K::Button, QRect(380, 100, 75, 21), u"", WS_TABSTOP, false},
        {1110, K::Static, QRect(10, 188, 220, 18), u"", 0, false},
        {1021, K::Static, QRect(240, 188, 215, 18), u"", 0, false},
    };
    return t;
}
} // namespace

CIncludeImgPage::CIncludeImgPage()
    : CImagePageBase(Layout(), builder::STR_CREATE_CD_TITLE, builder::STR_INCLUDEIMG_SUBTITLE, PSWIZB_BACK | PSWIZB_NEXT) {}

BOOL CIncludeImgPage::OnInitDialog() {
    // First, because UpdateSizes below needs the list, the include box and the recovery size that
    // it sets up.
    InitImageControls();
    SetDlgItemText(1108, BuilderString(builder::STR_TEMP_DIR));
    SetDlgItemText(1031, BuilderString(builder::STR_CHANGE));
    SetDlgItemText(1030, theApp.m_strTempDir.GetString());
    ShowFreeSpace(theApp.m_strTempDir);
    UpdateSizes();
    return TRUE;
}

CString CIncludeImgPage::Folder() const {
    return CString(GetDlgItemText(1030).toStdU16String().c_str());
}

// Three figures come from the recovery size r and the images. With r = 300 MB and images of 500
// and 200 MB, the total shown is 1,000 MB and the temp space shown is 800 MB, the console plus the
// largest image. Each disc must hold 500 MB plus the reserve.
void CIncludeImgPage::UpdateSizes() {
    UINT64 sum = 0;
    ImageSizes(sum, m_u64Largest);
    const UINT64 r = theApp.m_u64RecoverySize;
    SetDlgItemText(1110, QString::fromStdU16String(qor::fmt::wformat(u"%s %s", BuilderString(builder::STR_TOTAL_SIZE),
                                                                   QorFormatSize(r + sum).GetString())));
    SetDlgItemText(1021, QString::fromStdU16String(qor::fmt::wformat(u"%s %s", BuilderString(builder::STR_SPACE_REQUIRED),
                                                                   QorFormatSize(r + m_u64Largest).GetString())));
    // The need of one disc, not of the temp folder: the progress page compares it with the
    // capacity of the inserted medium.
    theApp.m_u64SpaceRequired = std::max(r, m_u64Largest) + kDiscFsReserve;
}

void CIncludeImgPage::OnChangeFolder() {
    CQorBrowseFolder browse;
    browse.m_bi.lpszTitle = BuilderString(builder::STR_BFF_TITLE);
    CString path = Folder();
    if (!browse.SelectFolder(path)) return;
    // The build appends the ISO's file name directly to this folder, so it must end in a
    // backslash. The empty test comes first to keep the index from being -1.
    if (path.IsEmpty() || path[path.GetLength() - 1] != u'\\') path += u"\\";
    SetDlgItemText(1030, path.GetString());
    ShowFreeSpace(path);
}

BOOL CIncludeImgPage::OnCommand(int id, int code) {
    if (id == 1031) {
        OnChangeFolder();
        return TRUE;
    }
    return CImagePageBase::OnCommand(id, code);
}

void CIncludeImgPage::Store() {
    theApp.m_strTempDir = Folder();
    StoreImages();
}

// Back keeps the choices too, without checks, so that they are not lost on return.
LRESULT CIncludeImgPage::OnWizardBack() {
    Store();
    return 0;
}

LRESULT CIncludeImgPage::OnWizardNext() {
    if (!m_strMissing.IsEmpty()) {
        QorMsgBox(0, qor_runtime_format(BuilderString(builder::STR_FILE_NOT_EXIST)), m_strMissing.GetString());
        return -1;
    }
    const CString folder = Folder();
    // Measured again, as the drive may have filled up or an image changed its size since the page
    // was shown.
    ShowFreeSpace(folder);
    UpdateSizes();
    const UINT64 need = theApp.m_u64RecoverySize + m_u64Largest;
    if (m_u64Free < need) {
        // The message names the shortfall plus 1 MB (1,048,576 bytes): 900 MB needed and 700 MB
        // free ask for 201 MB. Returning -1 keeps the page open.
        QorMsgBox(2, qor_runtime_format(BuilderString(builder::STR_NOT_ENOUGH_DRIVE_SPACE)), folder.IsEmpty() ? WCHAR(u'?') : folder[0],
                  QorFormatSize(need - m_u64Free + 1048576).GetString());
        return -1;
    }
    Store();
    return 0;
}
