/*
 * Asks for the path, volume id and images of one ISO file. The free-space line follows the path,
 * whether it was typed or chosen in the save dialog, and the required size follows the list. Next
 * needs a path and a volume id, then checks console files and space before Store passes the
 * choices to the application object. Unlike on the image page, all images go into a single file,
 * so their sum counts.
 */
#include "IsoLocPage.h"
#include "BuilderApp.h"
#include "BuilderStrings.h"
#include "FileDialog.h"
#include "QorPub2.h"
#include <QLineEdit>

namespace {
DlgTemplate Layout() {
    using K = CtrlTemplate::Kind;
    DlgTemplate t;
    t.id = 105;
    t.size = QSize(466, 225);
    t.controls = {
        {1103, K::Static, QRect(10, 2, 300, 16), u"", 0, false},
        {1064, K::Static, QRect(10, 22, 75, 18), u"", 0, false},
        {1007, K::Edit, QRect(90, 20, 280, 20), u"", WS_TABSTOP, false},
        {1008, K::Button, QRect(380, 20, 75, 21), u"", WS_TABSTOP, false},
        {1033, K::Static, QRect(90, 44, 365, 16), u"", 0, false},
        {1105, K::Static, QRect(10, 64, 120, 18), u"", 0, false},
        {1106, K::Edit, QRect(135, 62, 235, 20), u"", WS_TABSTOP, false},
        {1104, K::Button, QRect(10, 86, 400, 20), u"", BS_AUTOCHECKBOX | WS_TABSTOP, false},
        {1016, K::ListBox, QRect(10, 108, 360, 86), u"", 0, false},
        {1017, K::Button, QRect(380, 108, 75, 21), u"", WS_TABSTOP, false},
        {1018, K::Button, QRect(380, 136, 75, 21), u"", WS_TABSTOP, false},
        {1021, K::Static, QRect(10, 200, 360, 18), u"", 0, false},
    };
    return t;
}
} // namespace

CIsoLocPage::CIsoLocPage()
    : CImagePageBase(Layout(), builder::STR_CREATE_ISO_TITLE, builder::STR_ISOLOC_SUBTITLE, PSWIZB_BACK | PSWIZB_NEXT) {}

BOOL CIsoLocPage::OnInitDialog() {
    // Sets up the list and the recovery size that UpdateSizes reads at the end of this method.
    InitImageControls();
    SetDlgItemText(1103, BuilderString(builder::STR_ISO_PATHNAME));
    SetDlgItemText(1064, BuilderString(builder::STR_STATIC_FILENAME));
    SetDlgItemText(1008, BuilderString(builder::STR_BROWSE));
    SetDlgItemText(1105, BuilderString(builder::STR_VOLID_TITLE));
    SetDlgItemText(1007, theApp.m_strIsoPath.GetString());
    ShowFreeSpace(theApp.m_strIsoPath);
    if (auto* vol = qobject_cast<QLineEdit*>(GetDlgItem(1106))) {
        // The volume id is held to 16 characters, both for typing and for the stored text put in
        // here.
        vol->setMaxLength(16);
        vol->setText(QString::fromUtf16(theApp.m_strVolumeId.GetString()).left(16));
    }
    // Typed paths are measured when editing ends, not at each key, so the drive is not queried for
    // half a path.
    if (auto* path = qobject_cast<QLineEdit*>(GetDlgItem(1007)))
        connect(path, &QLineEdit::editingFinished, this, [this] { ShowFreeSpace(Path()); });
    UpdateSizes();
    return TRUE;
}

CString CIsoLocPage::Path() const {
    return CString(GetDlgItemText(1007).toStdU16String().c_str());
}

// With a console of 300 MB and images of 500 and 200 MB the ISO needs 1,000 MB. The result goes
// into the application object at once, and OnWizardNext reads it back from there.
void CIsoLocPage::UpdateSizes() {
    UINT64 sum = 0, largest = 0;
    ImageSizes(sum, largest);
    theApp.m_u64SpaceRequired = theApp.m_u64RecoverySize + sum;
    SetDlgItemText(1021, QString::fromStdU16String(qor::fmt::wformat(u"%s %s", BuilderString(builder::STR_SPACE_REQUIRED),
                                                                   QorFormatSize(theApp.m_u64SpaceRequired).GetString())));
}

void CIsoLocPage::OnBrowse() {
    FileDialogPlan plan;
    plan.open = false;
    plan.overwritePrompt = true;
    plan.title = BuilderString(builder::STR_SELECT_ISO_FILE);
    plan.defExt = u".iso";
    plan.filter = u"iso File(*.iso)|*.iso||";
    // Starts from what the edit holds now, even if it was typed and not yet stored.
    plan.initial = Path();
    std::vector<CString> paths;
    // Any result but OK leaves the old path standing; after OK the first entry is the chosen file.
    if (RunFileDialog(this, plan, paths) != FILEDLG_OK) return;
    SetDlgItemText(1007, paths[0].GetString());
    ShowFreeSpace(paths[0]);
}

BOOL CIsoLocPage::OnCommand(int id, int code) {
    if (id == 1008) {
        OnBrowse();
        return TRUE;
    }
    return CImagePageBase::OnCommand(id, code);
}

// Both the volume id and the path must be filled in. Whether the path is usable is not tested
// here.
BOOL CIsoLocPage::OnEnableNext() {
    return !GetDlgItemText(1106).isEmpty() && !GetDlgItemText(1007).isEmpty();
}

// Takes over the edits as they stand. Back calls it without checks, Next only after the checks
// have passed.
void CIsoLocPage::Store() {
    theApp.m_strVolumeId = CString(GetDlgItemText(1106).toStdU16String().c_str());
    theApp.m_strIsoPath = Path();
    StoreImages();
}

LRESULT CIsoLocPage::OnWizardBack() {
    Store();
    return 0;
}

LRESULT CIsoLocPage::OnWizardNext() {
    if (!m_strMissing.IsEmpty()) {
        QorMsgBox(0, qor_runtime_format(BuilderString(builder::STR_FILE_NOT_EXIST)), m_strMissing.GetString());
        return -1;
    }
    const CString path = Path();
    // The path is read from the edit and its drive measured anew, so the comparison does not rest
    // on the figure of an earlier path.
    ShowFreeSpace(path);
    UpdateSizes();
    if (m_u64Free < theApp.m_u64SpaceRequired) {
        // The message gives the drive letter, or a question mark for an empty path, and the
        // shortfall plus 1 MB: 1,000 MB needed with 400 MB free asks for 601 MB.
        QorMsgBox(2, qor_runtime_format(BuilderString(builder::STR_NOT_ENOUGH_DRIVE_SPACE)), path.IsEmpty() ? WCHAR(u'?') : path[0],
                  QorFormatSize(theApp.m_u64SpaceRequired - m_u64Free + 1048576).GetString());
        return -1;
    }
    Store();
    return 0;
}
