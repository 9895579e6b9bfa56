/*
 * Shows the contents of a backup as a tree, reading a folder's entries only when it is first
 * expanded. DisplayTree opens the backup and fills the top level; later expansions pass through
 * OnItemExpanding, which rebuilds the folder's path from the item texts and has FillTree add its
 * children. The listings share one find handle, held until another backup is shown or the tree is
 * destroyed. InitTree belongs before DisplayTree, because items take their checks and icons as
 * they are created.
 */
#include "QorRestoreTree.h"
#include "QorFile.h"
#include "QorShell.h"
#include <QApplication>

namespace {
// Qt stacks override cursors, so each one set must be restored once; the destructor does so on
// every way out of the scope.
struct WaitCursor {
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

// Gives -1 on failure, since 0 is a valid index.
int IconIndex(LPCWSTR path, DWORD attributes, UINT flags) {
    SHFILEINFOW info{};
    if (!SHGetFileInfoW(path, attributes, &info, sizeof info, SHGFI_SYSICONINDEX | SHGFI_SMALLICON | flags))
        return -1;
    return info.iIcon;
}
} // namespace

CRestoreTree::CRestoreTree(QWidget* parent) : CCheckTree(parent) {
    // The icons of the system folder, closed and open.
    WCHAR system[MAX_PATH];
    if (GetSystemDirectoryW(system, MAX_PATH)) {
        int closed = IconIndex(system, FILE_ATTRIBUTE_DIRECTORY, SHGFI_USEFILEATTRIBUTES);
        int open = IconIndex(system, FILE_ATTRIBUTE_DIRECTORY, SHGFI_USEFILEATTRIBUTES | SHGFI_OPENICON);
        if (closed >= 0) m_nClosedIcon = closed;
        if (open >= 0) m_nOpenIcon = open;
    }
    connect(this, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) { OnItemExpanding(item); });
}

CRestoreTree::~CRestoreTree() {
    CloseFind();
}

BOOL CRestoreTree::InitTree(BOOL checks) {
    if (checks && !CCheckTree::InitTree()) return FALSE;
    m_bChecks = checks;
    return SetSystemImageList(this);
}

void CRestoreTree::CloseFind() {
    if (m_hFind) QorFindClose(m_hFind);
    m_hFind = nullptr;
}

void CRestoreTree::DisplayTree(LPCWSTR path) {
    if (!path) path = u"";
    // The backup already shown, compared without case, keeps its tree and expanded folders.
    if (!m_strBakFile.IsEmpty() && !m_strBakFile.CompareNoCase(path)) return;
    CloseFind();
    clear();
    // The path is kept only once its backup opened, so a failed one can be shown later.
    m_strBakFile.Empty();
    m_hFind = QorFindOpen(path);
    if (!m_hFind) return;
    m_strBakFile = CString(path);
    FillTree(u"", invisibleRootItem(), kUnchecked);
    if (QTreeWidgetItem* first = topLevelItem(0)) {
        Expand(first);
        setCurrentItem(first);
    }
}

BOOL CRestoreTree::FillTree(LPCWSTR folder, HTREEITEM parent, UINT state) {
    if (!m_hFind || !parent) return FALSE;
    WaitCursor wait;
    CString base(folder ? folder : u"");
    tagQORFINDDATA fd;
    for (BOOL ok = QorFindFirst(m_hFind, base, &fd); ok; ok = QorFindNext(m_hFind, &fd))
        FillItem(base, fd, parent, state);
    return TRUE;
}

HTREEITEM CRestoreTree::FillItem(const CString& folder, const tagQORFINDDATA& data, HTREEITEM parent, UINT state) {
    bool isFolder = data.attributes & FILE_ATTRIBUTE_DIRECTORY;
    CString full = folder + data.name;
    // The closing backslash lets a child's name be appended directly: "Docs\" and "a.txt" give
    // "Docs\a.txt".
    if (isFolder) full += u'\\';
    auto* item = new QTreeWidgetItem;
    item->setText(0, QString::fromStdU16String(data.name.str()));
    item->setData(0, kDataRole, isFolder ? 0x10 : 0);
    // Children start with the state passed in, so a folder checked before its first expansion gets
    // checked children.
    if (m_bChecks) SetState(item, state);
    int normal, selected;
    if (isFolder) {
        // Without SHGFI_USEFILEATTRIBUTES the path must exist on this machine; otherwise the
        // lookup fails and the system folder's icons stand in.
        normal = IconIndex(full, 0, 0);
        selected = IconIndex(full, 0, SHGFI_OPENICON);
        if (normal < 0) normal = m_nClosedIcon;
        if (selected < 0) selected = m_nOpenIcon;
    } else {
        // By the name's extension: the file need not exist here.
        normal = IconIndex(data.name, FILE_ATTRIBUTE_NORMAL, SHGFI_USEFILEATTRIBUTES);
        selected = IconIndex(data.name, FILE_ATTRIBUTE_NORMAL, SHGFI_USEFILEATTRIBUTES | SHGFI_SELECTED);
    }
    item->setData(0, kImageRole, normal);
    item->setData(0, kSelImageRole, selected);
    if (const CImageList* list = QorTreeImageList(this)) {
        QIcon icon;
        if (normal >= 0 && normal < list->GetImageCount())
            icon.addPixmap(QPixmap::fromImage(list->image(normal)), QIcon::Normal);
        if (selected >= 0 && selected < list->GetImageCount())
            icon.addPixmap(QPixmap::fromImage(list->image(selected)), QIcon::Selected);
        item->setIcon(0, icon);
    }
    // An unread folder has no children yet, so its expander must be forced or the user could not
    // open it.
    if (isFolder) item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    parent->addChild(item);
    return item;
}

void CRestoreTree::OnItemExpanding(HTREEITEM item) {
    if (!item || item->data(0, kFilledRole).toBool()) return;
    // Marked before filling, so an empty folder is not read again, and the signal raised by
    // setExpanded in Expand finds the work done.
    item->setData(0, kFilledRole, true);
    CString path;
    if (GetFullPath(item, path) == kFolder) FillTree(path, item, GetState(item));
    item->setChildIndicatorPolicy(item->childCount() ? QTreeWidgetItem::ShowIndicator
                                                     : QTreeWidgetItem::DontShowIndicatorWhenChildless);
}

void CRestoreTree::Expand(HTREEITEM item) {
    if (!item) return;
    OnItemExpanding(item);
    item->setExpanded(true);
}

UINT CRestoreTree::GetFullPath(HTREEITEM item, CString& path) {
    path.Empty();
    if (!item) return 0;
    CString name;
    UINT kind = GetItemType(item, name);
    std::u16string p = name.str();
    if (kind == kFolder) p += u'\\';
    // Ancestors are always folders, so each adds a backslash: a.txt in Docs in Data gives
    // "Data\Docs\a.txt", while Docs itself gives "Data\Docs\".
    for (HTREEITEM up = item->parent(); up; up = up->parent()) p = up->text(0).toStdU16String() + u"\\" + p;
    path = CString(p);
    return kind;
}

BOOL CRestoreTree::GetFileInfo(LPCWSTR path, tagQORFINDDATA* data) {
    return m_hFind && QorFindFirst(m_hFind, path, data);
}

UINT CRestoreTree::GetItemType(HTREEITEM item, CString& name) {
    name = CString(item->text(0).toStdU16String());
    // Relies on the number FillItem stored, 0x10 or 0; an item without one counts as a file.
    return item->data(0, kDataRole).toInt() > 0 ? kFolder : kFile;
}
