/*
 * Keeps the list of image files that two wizard pages share. The list control itself holds the
 * current choice: sizes, duplicate checks and storing all read it through ListedImages, and the
 * application object is read when the controls are set up and written by StoreImages. Each change
 * ends in UpdateSizes, which the derived page supplies, so InitImageControls has to run before it.
 */
#include "ImagePage.h"
#include "BuilderApp.h"
#include "BuilderStrings.h"
#include "DiscPlan.h"
#include "FileDialog.h"
#include "QorPub.h"
#include "QorPub2.h"
#include "QorWinpe.h"
#include <QCheckBox>

CAtlArray<CString> CImagePageBase::ListedImages() const {
    CAtlArray<CString> out;
    if (m_list)
        for (int i = 0; i < m_list->count(); i++) out.Add(CString(m_list->item(i)->text().toStdU16String().c_str()));
    return out;
}

BOOL CImagePageBase::IncludeChecked() const {
    return m_include && m_include->isChecked();
}

// A file whose size cannot be read counts as 0. Files of 2,049 and 2,048 bytes count as 4,096 and
// 2,048: sum 6,144, largest 4,096.
void CImagePageBase::ImageSizes(UINT64& sum, UINT64& largest) const {
    sum = largest = 0;
    if (!IncludeChecked()) return;
    for (const CString& f : ListedImages()) {
        UINT64 size = 0;
        if (!QorGetFileSize(f.GetString(), size, 1)) size = 0;
        size = RoundToDiscSector(size);
        sum += size;
        if (size > largest) largest = size;
    }
}

void CImagePageBase::InitImageControls() {
    // Also fills m_strMissing, which the pages test on Next to refuse going on without the console
    // files.
    theApp.m_u64RecoverySize = QorWpeFilesExist(m_strMissing, 1, 2048);
    m_list = new CFlatListBox();
    SubclassDlgItem(1016, m_list);
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    for (const CString& f : theApp.m_arrImageFiles) m_list->AddString(f.GetString());
    m_include = qobject_cast<QCheckBox*>(GetDlgItem(1104));
    SetDlgItemText(1104, BuilderString(builder::STR_INC_IMG_TITLE));
    SetDlgItemText(1017, BuilderString(builder::STR_ADD));
    SetDlgItemText(1018, BuilderString(builder::STR_DELETE));
    // The box is set before EnableImageControls, which derives the state of the list and its
    // buttons from it.
    if (m_include) m_include->setChecked(theApp.m_bIncludeImages);
    EnableImageControls();
}

void CImagePageBase::EnableImageControls() {
    bool on = IncludeChecked();
    for (int id : {1016, 1017, 1018})
        if (QWidget* w = GetDlgItem(id)) w->setEnabled(on);
}

void CImagePageBase::ShowFreeSpace(const CString& path) {
    // Zero first, so that a short path or a failed query leaves no figure of an earlier drive
    // behind for the check on Next.
    m_u64Free = 0;
    if (path.GetLength() < 3) {
        SetDlgItemText(1033, u"");
        return;
    }
    // The first three characters form the drive's root: "D:\temp\" gives "D:\".
    WCHAR root[4] = {path[0], path[1], path[2], 0};
    ULARGE_INTEGER free{}, total{}, all{};
    if (GetDiskFreeSpaceExW(root, &free, &total, &all)) m_u64Free = free.QuadPart;
    SetDlgItemText(1033, BuilderFormat(builder::STR_AVAILABLE_ON_DRIVE, path[0], QorFormatSize(m_u64Free).GetString()).c_str());
}

int CImagePageBase::AddImages(const std::vector<CString>& paths) {
    int added = 0;
    for (const CString& p : paths) {
        // Read again for each path, so that two files of one name picked in the same dialog clash
        // as well.
        CAtlArray<CString> listed = ListedImages();
        bool same = false;
        const WCHAR* name = wcsrchr(p.GetString(), u'\\');
        name = name ? name + 1 : p.GetString();
        const CString* clash = nullptr;
        for (const CString& l : listed) {
            if (l == p) {
                same = true;
                break;
            }
            const WCHAR* other = wcsrchr(l.GetString(), u'\\');
            other = other ? other + 1 : l.GetString();
            // The first clash is kept while the search goes on, because an exact match further
            // down is skipped without a message. Names are compared without regard to case.
            if (!clash && _wcsicmp(name, other) == 0) clash = &l;
        }
        if (same) continue;
        if (clash) {
            // Every image lies at the medium's root: two of one name cannot both be there.
            QorMsgBox(2, u"An image file named %s is already listed:\n%s", name, clash->GetString());
            continue;
        }
        m_list->AddString(p.GetString());
        added++;
    }
    return added;
}

void CImagePageBase::OnAdd() {
    FileDialogPlan plan;
    plan.open = true;
    plan.multi = true;
    plan.title = BuilderString(builder::STR_SELECT_IMAGE_FILES);
    plan.defExt = u".vyx";
    plan.filter = u"Image File(*.vyx)|*.vyx|All Files (*.*)|*.*||";
    plan.bufferChars = kImageNameBuffer;
    // The dialog starts from the image listed last.
    if (m_list->count() > 0) plan.initial = CString(m_list->item(m_list->count() - 1)->text().toStdU16String().c_str());
    std::vector<CString> paths;
    int r = RunFileDialog(this, plan, paths);
    if (r == FILEDLG_BUFFER_TOO_SMALL) {
        QorMsgBox(BuilderString(builder::STR_FNERR_BUF), 2);
        return;
    }
    if (r != FILEDLG_OK) return;
    AddImages(paths);
    UpdateSizes();
}

void CImagePageBase::OnDelete() {
    // Deleting an item takes it out of the list widget; selectedItems returned a separate list, so
    // the loop is not disturbed.
    for (QListWidgetItem* item : m_list->selectedItems()) delete item;
    UpdateSizes();
}

BOOL CImagePageBase::OnCommand(int id, int code) {
    switch (id) {
    case 1017:
        OnAdd();
        return TRUE;
    case 1018:
        OnDelete();
        return TRUE;
    case 1104:
        EnableImageControls();
        UpdateSizes();
        return TRUE;
    default:
        return CBuilderPage::OnCommand(id, code);
    }
}

void CImagePageBase::StoreImages() {
    // The list is stored even when the box is unchecked, so the files are still there when the
    // page is built again.
    theApp.m_bIncludeImages = IncludeChecked();
    theApp.m_arrImageFiles.Copy(ListedImages());
}
