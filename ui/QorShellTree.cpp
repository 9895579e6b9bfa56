/*
 * Shows the shell namespace as a tree that is read level by level: DisplayTree lists the root, and
 * a folder below it is enumerated when it is first expanded. FillTree runs the enumeration,
 * FillItem decides whether a child is shown and builds its item, and SortChildren puts the level
 * in order. An item holds an absolute PIDL, from which paths and folder objects are worked out
 * again on demand. InitTree has to succeed first, since DisplayTree does nothing without the
 * desktop folder. Searches walk down from the Computer item, and saving walks the marks to write
 * absolute paths.
 */
#include "QorShellTree.h"
#include "QorPub.h"
#include "QorXml.h"
#include <QApplication>
#include <algorithm>
#include <atomic>

namespace {

// The parsing names of the virtual folders that are never shown.
const char16_t* const kExcluded[] = {
    u"::{645FF040-5081-101B-9F08-00AA002F954E}", u"::{871C5380-42A0-1069-A2EA-08002B30309D}",
    u"::{21EC2020-3AEA-1069-A2DD-08002B30309D}", u"::{26EE0668-A00A-44D7-9371-BEB064C98683}",
    u"::{5399E694-6CE5-4D6C-8FCE-1D8870FDCBA0}",
};

std::atomic<int> g_pidls{0};

// An item owns the absolute PIDL of its object and frees it with the shell allocator when deleted.
class ShellItem : public QTreeWidgetItem {
public:
    ShellItem(LPITEMIDLIST pidl, bool isVirtual) : m_pidl(pidl), m_virtual(isVirtual) { g_pidls++; }
    ~ShellItem() override {
        // The item fetches the allocator itself, because clear() or a parent item may delete it
        // with no tree at hand to lend one.
        IMalloc* malloc = nullptr;
        if (SUCCEEDED(SHGetMalloc(&malloc))) {
            malloc->Free(m_pidl);
            malloc->Release();
        }
        g_pidls--;
    }
    LPITEMIDLIST m_pidl;
    bool m_virtual;
};

// Null for a null item and for one of another class, such as the invisible root, so callers test
// the result and not the argument.
ShellItem* Shell(QTreeWidgetItem* item) {
    return dynamic_cast<ShellItem*>(item);
}

// Restores the cursor on every way out of a scope; Qt stacks override cursors, so each set needs
// its own restore.
struct WaitCursor {
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

// A path as the selection list carries it: '&' doubled as "&amp;" only where the reader would take it
// for a reference. FALSE for a character the reader cannot get back.
bool ListText(const std::u16string& in, std::u16string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); i++) {
        char16_t c = in[i];
        // A quote would end the attribute the path is written into, and a bar separates file names
        // in the list.
        if (c == u'<' || c == u'>' || c == u'"' || c == u'|' || c < 0x20 || c == 0x7F) return false;
        if (c == u'&') {
            size_t semi = in.find(u';', i + 1);
            // At most 8 characters may stand between the two marks: in "&abcdefgh;" the semicolon
            // is 9 places after the ampersand, the furthest still looked up. "R&D.txt" has no
            // semicolon and passes unchanged.
            if (semi != std::u16string::npos && semi - i <= 9 &&
                QorXmlEntityValue(std::u16string_view(in).substr(i + 1, semi - i - 1)) != 0) {
                out += u"&amp;";
                continue;
            }
        }
        out += c;
    }
    return true;
}

} // namespace

CShellTree::CShellTree(QWidget* parent) : CCheckTree(parent) {
    connect(this, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) { OnItemExpanding(item); });
}

CShellTree::~CShellTree() {
    clear();
    ILFree(m_pidlDrives);
    if (m_pDesktop) m_pDesktop->Release();
    if (m_pMalloc) m_pMalloc->Release();
}

int CShellTree::PidlCount() {
    return g_pidls;
}

BOOL CShellTree::InitTree(BOOL checks, const WCHAR* filter) {
    // The desktop folder doubles as the mark of a finished setup: a second call succeeds but
    // ignores its arguments, so the first filter and check mode stay.
    if (m_pDesktop) return TRUE;
    if (checks && !CCheckTree::InitTree()) return FALSE;
    if (!SetSystemImageList(this)) return FALSE;
    if (FAILED(SHGetMalloc(&m_pMalloc))) {
        m_pMalloc = nullptr;
        return FALSE;
    }
    m_strFilter = CString(filter ? filter : u"");
    if (FAILED(SHGetDesktopFolder(&m_pDesktop))) {
        m_pDesktop = nullptr;
        // Dropping the allocator again lets a later call start afresh without losing a reference.
        m_pMalloc->Release();
        m_pMalloc = nullptr;
        return FALSE;
    }
    m_bChecks = checks;
    return TRUE;
}

LPCITEMIDLIST CShellTree::GetPidl(HTREEITEM item) const {
    ShellItem* s = Shell(item);
    // The pointer still belongs to the item. An empty PIDL, which would mean the desktop itself,
    // counts as no object.
    return s && !ILIsEmpty(s->m_pidl) ? s->m_pidl : nullptr;
}

BOOL CShellTree::IsVirtual(HTREEITEM item) const {
    ShellItem* s = Shell(item);
    return s && s->m_virtual;
}

// The caller releases the folder it gets.
IShellFolder* CShellTree::BindFolder(HTREEITEM item) {
    LPCITEMIDLIST pidl = GetPidl(item);
    IShellFolder* folder = nullptr;
    if (!m_pDesktop || !pidl || FAILED(m_pDesktop->BindToObject(pidl, nullptr, &folder))) return nullptr;
    return folder;
}

void CShellTree::DisplayTree(LPCITEMIDLIST root) {
    if (!m_pDesktop) return;
    // Forgotten before clear() deletes the item it points to; FillTree sets it again if Computer
    // is among the new items.
    m_hDrives = nullptr;
    ILFree(m_pidlDrives);
    m_pidlDrives = nullptr;
    SHGetFolderLocation(nullptr, CSIDL_DRIVES, nullptr, 0, &m_pidlDrives);
    clear();
    IShellFolder* folder = nullptr;
    LPITEMIDLIST base = nullptr;
    if (root && !ILIsEmpty(root)) {
        if (FAILED(m_pDesktop->BindToObject(root, nullptr, &folder))) return;
        base = ILClone(root);
    } else {
        // The extra reference balances the Release below, which serves both branches.
        m_pDesktop->AddRef();
        folder = m_pDesktop;
        SHGetFolderLocation(nullptr, CSIDL_DESKTOP, nullptr, 0, &base);
    }
    FillTree(folder, base, invisibleRootItem(), kUnchecked);
    // Sorting comes before Computer is expanded and selected, because taking rows out of the view
    // drops their expansion and selection.
    SortChildren(invisibleRootItem(), folder);
    folder->Release();
    ILFree(base);
    if (m_hDrives) {
        Expand(m_hDrives);
        setCurrentItem(m_hDrives);
    }
}

HTREEITEM CShellTree::FillItem(IShellFolder* folder, LPCITEMIDLIST rel, LPITEMIDLIST abs, HTREEITEM parent,
                               UINT state) {
    // 1 is a virtual object, 2 a file, 3 a folder. It also stays 1 when there is a path but its
    // attributes cannot be read, and such an item is then treated as virtual.
    UINT kind = 1;
    CString path;
    if (QorShellGetPath(abs, path)) {
        DWORD a = GetFileAttributesW(path);
        if (a != INVALID_FILE_ATTRIBUTES) {
            // Links and junctions are left out before the filter is asked, whatever they point to.
            if (a & FILE_ATTRIBUTE_REPARSE_POINT) return nullptr;
            if (a & FILE_ATTRIBUTE_DIRECTORY) {
                kind = 3;
            } else {
                kind = 2;
                if (!m_strFilter.IsEmpty() && !QorFindExtName(m_strFilter, path)) return nullptr;
            }
        }
    }
    ULONG attrs = SFGAO_FOLDER | SFGAO_HASSUBFOLDER;
    if (FAILED(folder->GetAttributesOf(1, &rel, &attrs))) attrs = 0;
    if (kind == 1) {
        // Among virtual objects just the folders are shown, less those whose parsing name is in
        // kExcluded.
        if (!(attrs & SFGAO_FOLDER)) return nullptr;
        STRRET ret{};
        CString parsing;
        if (FAILED(folder->GetDisplayNameOf(rel, SHGDN_INFOLDER | SHGDN_FORPARSING, &ret)) ||
            !QorStrRetToString(ret, rel, parsing))
            return nullptr;
        for (const char16_t* ex : kExcluded)
            if (!StrCmpIW(parsing, ex)) return nullptr;
    }
    STRRET ret{};
    CString name;
    if (FAILED(folder->GetDisplayNameOf(rel, SHGDN_INFOLDER, &ret)) || !QorStrRetToString(ret, rel, name))
        return nullptr;

    // From here the item owns abs, so no path below may return null: the caller would free the
    // PIDL a second time.
    auto* item = new ShellItem(abs, kind == 1);
    item->setText(0, QString::fromStdU16String(name.str()));
    if (m_bChecks) SetState(item, state);
    SHFILEINFOW info{};
    int normal = -1, selected = -1;
    // With SHGFI_PIDL the first argument is read as a PIDL, hence the cast. A failed lookup leaves
    // the index at -1, which the range checks below keep out of the icon.
    if (SHGetFileInfoW(reinterpret_cast<LPCWSTR>(abs), 0, &info, sizeof info,
                       SHGFI_PIDL | SHGFI_SYSICONINDEX | SHGFI_SMALLICON))
        normal = info.iIcon;
    UINT extra = (attrs & SFGAO_FOLDER) ? SHGFI_OPENICON : SHGFI_SELECTED;
    if (SHGetFileInfoW(reinterpret_cast<LPCWSTR>(abs), 0, &info, sizeof info,
                       SHGFI_PIDL | SHGFI_SYSICONINDEX | SHGFI_SMALLICON | extra))
        selected = info.iIcon;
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
    // The button appears without a look inside, so an empty folder has one until its first
    // expansion.
    if (attrs & SFGAO_FOLDER) item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    parent->addChild(item);
    return item;
}

// pidl is the absolute PIDL of folder; joined with each relative one it gives the child's own. The
// children start with the mark passed in state.
BOOL CShellTree::FillTree(IShellFolder* folder, LPCITEMIDLIST pidl, HTREEITEM parent, UINT state) {
    if (!folder || !parent) return FALSE;
    WaitCursor wait;
    IEnumIDList* list = nullptr;
    if (FAILED(folder->EnumObjects(nullptr,
                                   SHCONTF_FOLDERS | SHCONTF_NONFOLDERS | SHCONTF_INCLUDEHIDDEN |
                                       SHCONTF_INCLUDESUPERHIDDEN,
                                   &list)))
        return FALSE;
    LPITEMIDLIST rel = nullptr;
    ULONG got = 0;
    while (list->Next(1, &rel, &got) == S_OK && got == 1) {
        LPITEMIDLIST abs = ILCombine(pidl, rel);
        HTREEITEM item = abs ? FillItem(folder, rel, abs, parent, state) : nullptr;
        // FillItem did not take the PIDL, so it is freed here; rel is freed on each round either
        // way.
        if (!item)
            ILFree(abs);
        else if (!m_hDrives && ILIsEqual(abs, m_pidlDrives))
            m_hDrives = item;
        m_pMalloc->Free(rel);
    }
    list->Release();
    return TRUE;
}

void CShellTree::OnItemExpanding(HTREEITEM item) {
    if (!item || item->data(0, kFilledRole).toBool()) return;
    // Set before the enumeration, so a folder that cannot be opened is not tried again.
    item->setData(0, kFilledRole, true);
    IShellFolder* folder = BindFolder(item);
    if (!folder) {
        item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
        return;
    }
    // The children take over the folder's mark, so one checked while still unread shows its
    // contents checked.
    FillTree(folder, GetPidl(item), item, GetState(item));
    SortChildren(item, folder);
    folder->Release();
    item->setChildIndicatorPolicy(item->childCount() ? QTreeWidgetItem::ShowIndicator
                                                     : QTreeWidgetItem::DontShowIndicatorWhenChildless);
}

void CShellTree::Expand(HTREEITEM item) {
    if (!item) return;
    // Filling first means the children exist on return; the signal that setExpanded may raise then
    // finds the filled mark and does nothing.
    OnItemExpanding(item);
    item->setExpanded(true);
}

void CShellTree::SortChildren(HTREEITEM parent, IShellFolder* folder) {
    if (!parent || !folder) return;
    QList<QTreeWidgetItem*> children = parent->takeChildren();
    std::stable_sort(children.begin(), children.end(), [folder](QTreeWidgetItem* a, QTreeWidgetItem* b) {
        ShellItem *sa = Shell(a), *sb = Shell(b);
        if (!sa || !sb) return false;
        // CompareIDs wants PIDLs relative to the folder, so the last item of each absolute one is
        // passed. The order is the signed low word: 0xFFFF reads as -1 and puts a first, while a
        // failed comparison counts as equal.
        HRESULT r = folder->CompareIDs(0, ILFindLastID(sa->m_pidl), ILFindLastID(sb->m_pidl));
        return SUCCEEDED(r) && HRESULT_CODE_SHORT(r) < 0;
    });
    parent->addChildren(children);
}

UINT CShellTree::GetFullPath(HTREEITEM item, CString* path) {
    if (path) path->Empty();
    LPCITEMIDLIST pidl = GetPidl(item);
    if (!pidl) return 0;
    if (IsVirtual(item)) return 1;
    CString p;
    if (!QorShellGetPath(pidl, p)) return 0;
    // Read from the disk on each call, so an object deleted since the fill gives 0.
    DWORD a = GetFileAttributesW(p);
    if (a == INVALID_FILE_ATTRIBUTES) return 0;
    UINT kind = (a & FILE_ATTRIBUTE_DIRECTORY) ? 3 : 2;
    if (kind == 3 && (p.IsEmpty() || p[p.GetLength() - 1] != u'\\')) p += u'\\';
    if (path) *path = p;
    return kind;
}

HTREEITEM CShellTree::SearchRoot(LPCWSTR path) {
    if (!m_hDrives || !path || wcslen(path) < 3) return nullptr;
    // "c:\src" gives "c:\", which matches the drive path "C:\" as case is ignored.
    std::u16string root(path, 3);
    Expand(m_hDrives);
    for (int i = 0; i < m_hDrives->childCount(); i++) {
        CString p;
        if (GetFullPath(m_hDrives->child(i), &p) == 3 && !StrCmpIW(p, root.c_str())) return m_hDrives->child(i);
    }
    return nullptr;
}

// Looks at the display text of children already loaded; the caller expands the item first.
HTREEITEM CShellTree::FindSubItem(HTREEITEM item, LPCWSTR name) {
    if (!item || !name) return nullptr;
    for (int i = 0; i < item->childCount(); i++)
        if (!StrCmpIW(reinterpret_cast<LPCWSTR>(item->child(i)->text(0).utf16()), name)) return item->child(i);
    return nullptr;
}

HTREEITEM CShellTree::SearchTree(LPCWSTR path) {
    if (!m_hDrives || !path || wcslen(path) < 2 || path[1] != u':') return nullptr;
    if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return nullptr;
    std::u16string p(path);
    // With a closing backslash each component ends at a separator, so the find below cannot fail.
    // "C:\src" becomes "C:\src\": the part from 3 to 6 is "src", and pos 7 ends the loop. "C:"
    // becomes "C:\" and yields the drive itself.
    if (p.back() != u'\\') p += u'\\';
    HTREEITEM item = SearchRoot(p.c_str());
    if (!item) return nullptr;
    size_t pos = 3;
    while (pos < p.size()) {
        size_t end = p.find(u'\\', pos);
        std::u16string part = p.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty()) continue;
        Expand(item);
        HTREEITEM next = FindSubItem(item, part.c_str());
        // An existing object may still be hidden by the filter or as a link; the deepest item
        // reached is then the result.
        if (!next) break;
        item = next;
    }
    scrollToItem(item);
    setCurrentItem(item);
    return item;
}

// The parent should have been filled before, as a first fill appends what it lists without looking
// for items already there.
HTREEITEM CShellTree::AddFolder(HTREEITEM parent, LPCWSTR name) {
    IShellFolder* folder = BindFolder(parent);
    if (!folder) return nullptr;
    LPITEMIDLIST rel = nullptr;
    HTREEITEM item = nullptr;
    if (SUCCEEDED(folder->ParseDisplayName(nullptr, nullptr, name, nullptr, &rel, nullptr))) {
        LPITEMIDLIST abs = ILCombine(GetPidl(parent), rel);
        item = abs ? FillItem(folder, rel, abs, parent, kUnchecked) : nullptr;
        if (!item) ILFree(abs);
        SortChildren(parent, folder);
        m_pMalloc->Free(rel);
    }
    folder->Release();
    return item;
}

BOOL CShellTree::OnHitCheck(HTREEITEM item, UINT state) {
    // state is the mark before the click. An unchecked virtual folder has no path to write and
    // refuses, but a marked one may be cleared.
    return !(state == kUnchecked && IsVirtual(item));
}

UINT CShellTree::GetItemType(HTREEITEM item, CString& name) {
    name.Empty();
    CString path;
    UINT kind = GetFullPath(item, &path);
    if (kind != kFile && kind != kFolder) return kind;
    std::u16string p = path.str();
    while (!p.empty() && p.back() == u'\\') p.pop_back();
    // "C:\src\a\" is cut to "C:\src\a" and gives "a"; "C:\" is cut to "C:" and has no backslash
    // left.
    size_t slash = p.rfind(u'\\');
    if (slash == std::u16string::npos) return 0; // a drive root
    name = CString(p.substr(slash + 1));
    return kind;
}

BOOL CShellTree::WriteTree() {
    return WriteSelRoot(invisibleRootItem());
}

BOOL CShellTree::WriteSelRoot(HTREEITEM item) {
    if (!item) return FALSE;
    bool parentVirtual = item == invisibleRootItem() || IsVirtual(item);
    for (int i = 0; i < item->childCount(); i++) {
        HTREEITEM child = item->child(i);
        UINT state = GetState(child);
        if (state == kUnchecked) continue;
        // A virtual folder gets no element of its own; the search for absolute paths goes on among
        // its children.
        if (IsVirtual(child) || !parentVirtual) {
            if (!WriteSelRoot(child)) return FALSE;
            continue;
        }
        CString path;
        UINT kind = GetFullPath(child, &path);
        if (kind != kFile && kind != kFolder) continue;
        std::u16string text;
        if (!ListText(path.str(), text)) {
            SetLastError(ERROR_INVALID_NAME);
            return FALSE;
        }
        if (!Write(CString(u"<r p=\"" + text + u"\">"))) return FALSE;
        // A checked item is written as an empty element, which stands for all it holds; a partly
        // checked one lists its marked children.
        if (state == kPartly) {
            BOOL fileWritten = FALSE;
            for (int j = 0; j < child->childCount(); j++)
                if (!WriteNode(child->child(j), fileWritten)) return FALSE;
            // Closes the run of file names: with boot.ini marked the text is |boot.ini|, and its
            // last bar comes from here.
            if (fileWritten && !Write(CString(u"|"))) return FALSE;
        }
        if (!Write(CString(u"</r>"))) return FALSE;
    }
    return TRUE;
}
