/*
 * Shows a modal folder tree over the shell namespace and hands back the chosen item's absolute
 * PIDL, with a wrapper that turns that PIDL into a path. Tree items carry their PIDL as item data,
 * and a folder's children are read when it is first expanded or when a selection has to pass
 * through it. The dialog and its owner talk both ways: the callback in BROWSEINFOW hears of
 * start-up and selection changes, and BFFM_ messages sent to the dialog's window change its
 * button, status text and selection. Start must follow construction and precede exec, because
 * selection changes are kept from the callback until Start has run.
 */
#include "QorBrowse.h"
#include "testhook.h"
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cstring>

namespace {

// Item data in column 0: the bytes of the absolute PIDL, and a flag that Fill has already handled
// the item.
constexpr int kPidlRole = Qt::UserRole + 0x111;
constexpr int kFilledRole = Qt::UserRole + 0x112;

// Makes a deep copy, terminator included, so the caller may free its PIDL straight afterwards.
QByteArray PidlBytes(LPCITEMIDLIST pidl) {
    return QByteArray(reinterpret_cast<const char*>(pidl), int(ILGetSize(pidl)));
}

QIcon IconOf(LPCITEMIDLIST pidl, QTreeWidget* tree) {
    // With SHGFI_PIDL the first argument is read as a PIDL although its type says path. The index
    // that comes back refers to the system image list, so it is checked against the tree's list
    // before use; an empty icon is the fallback.
    SHFILEINFOW info{};
    const CImageList* list = QorTreeImageList(tree);
    if (!list || !SHGetFileInfoW(reinterpret_cast<LPCWSTR>(pidl), 0, &info, sizeof info,
                                 SHGFI_PIDL | SHGFI_SYSICONINDEX | SHGFI_SMALLICON))
        return QIcon();
    if (info.iIcon < 0 || info.iIcon >= list->GetImageCount()) return QIcon();
    return QIcon(QPixmap::fromImage(list->image(info.iIcon)));
}

// The item count of a PIDL.
int Depth(LPCITEMIDLIST pidl) {
    int n = 0;
    // A zero cb marks the terminator, so null and the empty PIDL both give 0.
    for (auto* p = pidl; p && p->mkid.cb; p = ILNext(p)) n++;
    return n;
}
// The first n items of a PIDL, as a new PIDL.
LPITEMIDLIST Prefix(LPCITEMIDLIST pidl, int n) {
    // Stops at the terminator when n exceeds the item count, so the result is then a full copy.
    // The two bytes added behind the copied items are the zero cb that ends the new PIDL, which
    // the caller frees.
    auto* end = pidl;
    for (int i = 0; i < n && end->mkid.cb; i++) end = ILNext(end);
    size_t bytes = size_t(reinterpret_cast<const BYTE*>(end) - reinterpret_cast<const BYTE*>(pidl));
    auto* p = static_cast<BYTE*>(CoTaskMemAlloc(bytes + 2));
    memcpy(p, pidl, bytes);
    p[bytes] = p[bytes + 1] = 0;
    return reinterpret_cast<LPITEMIDLIST>(p);
}

} // namespace

CBrowseFolderDlg::CBrowseFolderDlg(BROWSEINFOW* info, QWidget* parent) : QDialog(parent), m_info(info) {
    setWindowTitle(QStringLiteral("Browse For Folder"));
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(info->lpszTitle ? QString::fromUtf16(info->lpszTitle) : QString(), this);
    title->setWordWrap(true);
    layout->addWidget(title);
    m_status = new QLabel(this);
    m_status->setVisible(info->ulFlags & BIF_STATUSTEXT);
    layout->addWidget(m_status);
    m_tree = new QTreeWidget(this);
    m_tree->setHeaderHidden(true);
    SetSystemImageList(m_tree);
    layout->addWidget(m_tree);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    m_ok = new QPushButton(QStringLiteral("OK"), this);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_ok->setDefault(true);
    buttons->addWidget(m_ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    resize(320, 380);
    // The signals are connected before the root is added, so expanding the root below already runs
    // Fill and selecting it already runs OnCurrentChanged.
    connect(m_ok, &QPushButton::clicked, this, [this] { OnOk(); });
    connect(cancel, &QPushButton::clicked, this, [this] { done(IDCANCEL); });
    connect(m_tree, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) { Fill(item); });
    connect(m_tree, &QTreeWidget::currentItemChanged, this, [this] { OnCurrentChanged(); });

    LPITEMIDLIST root = nullptr;
    if (info->pidlRoot)
        root = ILClone(info->pidlRoot);
    else
        SHGetFolderLocation(nullptr, CSIDL_DRIVES, nullptr, 0, &root);
    if (root) {
        // AddItem keeps its own copy of the bytes, which is why root can be freed at once.
        QTreeWidgetItem* top = AddItem(m_tree->invisibleRootItem(), root);
        ILFree(root);
        if (top) {
            top->setExpanded(true);
            m_tree->setCurrentItem(top);
        }
    }
    attach();
}

CBrowseFolderDlg::~CBrowseFolderDlg() {
    detach();
    // Still set only when the dialog ended with OK and nobody called TakeResult.
    ILFree(m_result);
}

bool CBrowseFolderDlg::post(std::function<void()> task) {
    // The task runs later from the event loop of the dialog's thread, never inside this call; Qt
    // drops it if the dialog is destroyed first.
    return QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

LPCITEMIDLIST CBrowseFolderDlg::PidlOf(QTreeWidgetItem* item) const {
    if (!item) return nullptr;
    // The bytes are shared with the item's own copy, so they live as long as the item.
    QByteArray b = item->data(0, kPidlRole).toByteArray();
    // The desktop's empty PIDL still has its two terminator bytes, so nullptr means an item
    // without a PIDL, not the desktop.
    return b.isEmpty() ? nullptr : reinterpret_cast<LPCITEMIDLIST>(b.constData());
}

QTreeWidgetItem* CBrowseFolderDlg::AddItem(QTreeWidgetItem* parent, LPCITEMIDLIST abs) {
    // An absolute PIDL is relative to the desktop, so the desktop folder can name any item
    // directly, without binding to its parent. An item whose name can't be read is not added and
    // the result is null.
    IShellFolder* desk = nullptr;
    if (FAILED(SHGetDesktopFolder(&desk))) return nullptr;
    STRRET ret{};
    CString name;
    bool ok = SUCCEEDED(desk->GetDisplayNameOf(abs, SHGDN_NORMAL, &ret)) && QorStrRetToString(ret, abs, name);
    ULONG attrs = SFGAO_FOLDER | SFGAO_HASSUBFOLDER;
    // The desktop is not a child of itself, so its attributes are set here rather than asked for.
    if (ILIsEmpty(abs))
        attrs = SFGAO_FOLDER | SFGAO_HASSUBFOLDER;
    else if (FAILED(desk->GetAttributesOf(1, &abs, &attrs)))
        attrs = 0;
    desk->Release();
    if (!ok) return nullptr;
    auto* item = new QTreeWidgetItem(parent, QStringList{QString::fromStdU16String(name.str())});
    item->setData(0, kPidlRole, PidlBytes(abs));
    item->setIcon(0, IconOf(abs, m_tree));
    // A folder shows the expander before its children are known; without it the user could not
    // open the item and so trigger Fill.
    item->setChildIndicatorPolicy(attrs & SFGAO_FOLDER ? QTreeWidgetItem::ShowIndicator
                                                       : QTreeWidgetItem::DontShowIndicatorWhenChildless);
    return item;
}

void CBrowseFolderDlg::Fill(QTreeWidgetItem* item) {
    if (!item || item->data(0, kFilledRole).toBool()) return;
    // Set before the work, so a folder that fails to open is not tried again on the next
    // expansion.
    item->setData(0, kFilledRole, true);
    LPCITEMIDLIST abs = PidlOf(item);
    IShellFolder* desk = nullptr;
    if (!abs || FAILED(SHGetDesktopFolder(&desk))) return;
    IShellFolder* folder = nullptr;
    // The desktop serves as its own folder here. The extra AddRef balances the two Release calls,
    // one through desk and one through folder.
    HRESULT hr = ILIsEmpty(abs) ? (desk->AddRef(), folder = desk, S_OK) : desk->BindToObject(abs, nullptr, &folder);
    desk->Release();
    if (FAILED(hr)) return;
    DWORD flags = SHCONTF_FOLDERS | SHCONTF_INCLUDEHIDDEN;
    if (m_info->ulFlags & BIF_BROWSEINCLUDEFILES) flags |= SHCONTF_NONFOLDERS;
    IEnumIDList* list = nullptr;
    std::vector<LPITEMIDLIST> children;
    if (SUCCEEDED(folder->EnumObjects(nullptr, flags, &list))) {
        LPITEMIDLIST child = nullptr;
        ULONG got = 0;
        while (list->Next(1, &child, &got) == S_OK && got == 1) children.push_back(child);
        list->Release();
    }
    std::stable_sort(children.begin(), children.end(), [folder](LPITEMIDLIST a, LPITEMIDLIST b) {
        // CompareIDs returns its order in the low 16 bits, read as a signed value: 0xFFFF is -1,
        // so a goes first. A failed comparison counts as not less.
        HRESULT r = folder->CompareIDs(0, a, b);
        return SUCCEEDED(r) && HRESULT_CODE_SHORT(r) < 0;
    });
    folder->Release();
    for (LPITEMIDLIST child : children) {
        // Children come relative to the folder; joining them to its PIDL gives the absolute form
        // that AddItem and PidlOf work with.
        LPITEMIDLIST full = ILCombine(abs, child);
        ILFree(child);
        abs = PidlOf(item); // the item's data may have moved
        if (full) AddItem(item, full);
        ILFree(full);
    }
    if (!item->childCount()) item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
}

BOOL CBrowseFolderDlg::SelectPidl(LPCITEMIDLIST pidl, bool expandOnly) {
    QTreeWidgetItem* item = m_tree->topLevelItem(0);
    if (!pidl || !item) return FALSE;
    LPCITEMIDLIST rootPidl = PidlOf(item);
    int depth = Depth(rootPidl), want = Depth(pidl);
    LPITEMIDLIST head = Prefix(pidl, depth);
    // A PIDL shorter than the root's comes back whole from Prefix and so can't match it.
    bool below = ILIsEqual(head, rootPidl);
    ILFree(head);
    if (!below) return FALSE;
    // Goes down one level per round. With a root of one item and a target of three, it looks for
    // the child equal to the first two items, then for the one equal to all three. A target equal
    // to the root skips the loop and is used itself.
    for (int d = depth + 1; d <= want && item; d++) {
        // Called directly because setExpanded emits no signal for an item that is already
        // expanded; the filled flag makes a repeat harmless.
        Fill(item);
        item->setExpanded(true);
        LPITEMIDLIST step = Prefix(pidl, d);
        QTreeWidgetItem* next = nullptr;
        for (int i = 0; i < item->childCount() && !next; i++)
            if (ILIsEqual(PidlOf(item->child(i)), step)) next = item->child(i);
        ILFree(step);
        // The levels opened so far stay expanded, but the current item is unchanged.
        if (!next) return FALSE;
        item = next;
    }
    if (expandOnly) {
        Fill(item);
        item->setExpanded(true);
    } else {
        m_tree->setCurrentItem(item);
        m_tree->scrollToItem(item);
    }
    return TRUE;
}

void CBrowseFolderDlg::OnCurrentChanged() {
    LPCITEMIDLIST pidl = PidlOf(m_tree->currentItem());
    if (m_info->ulFlags & BIF_RETURNONLYFSDIRS) {
        CString path;
        // Runs before the callback below, so a BFFM_ENABLEOK sent from there has the last word.
        m_ok->setEnabled(pidl && QorShellGetPath(pidl, path));
    }
    if (m_initialised && m_info->lpfn && pidl)
        m_info->lpfn(hwnd(), BFFM_SELCHANGED, LPARAM(pidl), m_info->lParam);
}

void CBrowseFolderDlg::OnOk() {
    LPCITEMIDLIST pidl = PidlOf(m_tree->currentItem());
    if (!pidl || !m_ok->isEnabled()) return;
    ILFree(m_result);
    // PidlOf points into the tree item, which dies with the dialog, so the result needs its own
    // copy.
    m_result = ILClone(pidl);
    if (m_info->pszDisplayName) {
        std::u16string name = m_tree->currentItem()->text(0).toStdU16String();
        // Leaves room for the terminator in a buffer of MAX_PATH characters: with 260, a name of
        // 300 is cut to 259 and 520 bytes are copied.
        if (name.size() >= MAX_PATH) name.resize(MAX_PATH - 1);
        memcpy(m_info->pszDisplayName, name.c_str(), (name.size() + 1) * 2);
    }
    done(IDOK);
}

void CBrowseFolderDlg::Start() {
    if (m_info->lpfn) m_info->lpfn(hwnd(), BFFM_INITIALIZED, 0, m_info->lParam);
    m_initialised = true; // the callback hears of selection changes from here on
}

LPITEMIDLIST CBrowseFolderDlg::TakeResult() {
    // Ownership moves to the caller; clearing the member keeps the destructor from freeing it too.
    LPITEMIDLIST r = m_result;
    m_result = nullptr;
    return r;
}

LRESULT CBrowseFolderDlg::handle(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case BFFM_ENABLEOK:
        m_ok->setEnabled(lParam != 0);
        return 0;
    case BFFM_SETOKTEXT:
        m_ok->setText(lParam ? QString::fromUtf16(reinterpret_cast<LPCWSTR>(lParam)) : QString());
        return 0;
    case BFFM_SETSTATUSTEXTW:
        m_status->setText(lParam ? QString::fromUtf16(reinterpret_cast<LPCWSTR>(lParam)) : QString());
        return 0;
    case BFFM_SETSELECTIONW:
    case BFFM_SETEXPANDED: {
        if (!lParam) return 0;
        LPITEMIDLIST own = nullptr;
        LPCITEMIDLIST pidl = reinterpret_cast<LPCITEMIDLIST>(lParam);
        // A nonzero wParam says lParam is a path, which is turned into a PIDL owned here.
        // Otherwise lParam is the sender's PIDL and is not freed. A path that gives no PIDL makes
        // SelectPidl return FALSE.
        if (wParam) pidl = own = QorShellPidlFromPath(reinterpret_cast<LPCWSTR>(lParam));
        BOOL ok = SelectPidl(pidl, msg == BFFM_SETEXPANDED);
        ILFree(own);
        return ok;
    }
    }
    return default_handle(msg, wParam, lParam);
}

LPITEMIDLIST SHBrowseForFolderW(BROWSEINFOW* info) {
    if (!info) return nullptr;
    CBrowseFolderDlg dlg(info, QApplication::activeWindow());
    dlg.Start();
    qorui::testhook::Modal m{&dlg, 0, dlg.windowTitle(), {}, 0};
    m.texts << QString::fromUtf16(info->lpszTitle ? info->lpszTitle : u"");
    // Comes after Start, so the hook sees the status text the callback has set.
    qorui::testhook::EnterModal(m, dlg.Status()->text());
    // Cancel ends with IDCANCEL and reject() with 0; neither is IDOK. The result must be taken
    // before dlg goes out of scope.
    return dlg.exec() == IDOK ? dlg.TakeResult() : nullptr;
}

CQorBrowseFolder::CQorBrowseFolder() : m_bi{} {
    m_szPath[0] = 0;
    // The dialog writes the display name into the same buffer that SelectFolder later overwrites
    // with the path.
    m_bi.pszDisplayName = m_szPath;
    m_bi.lpfn = &CQorBrowseFolder::BrowseCallback;
    // The callback finds its object through this address, so the object must stay where it is.
    m_bi.lParam = LPARAM(this);
}

CQorBrowseFolder::~CQorBrowseFolder() = default;

BOOL CQorBrowseFolder::SelectFolder(CString& path) {
    // Borrows the caller's string, which stays unchanged while the dialog runs; OnInit reads it.
    m_pszStart = path.GetString();
    LPITEMIDLIST pidl = SHBrowseForFolderW(&m_bi);
    // From here on the helpers do nothing again, as the dialog's window is gone.
    m_hDlg = nullptr;
    m_pszStart = nullptr;
    if (!pidl) return FALSE;
    WCHAR chosen[MAX_PATH];
    BOOL ok = SHGetPathFromIDListW(pidl, chosen);
    CoTaskMemFree(pidl);
    if (!ok) return FALSE;
    memcpy(m_szPath, chosen, sizeof chosen);
    path = CString(m_szPath);
    return TRUE;
}

void CQorBrowseFolder::OnInit() {
    // This selection does not reach OnSelChanged, since the dialog is not yet marked as
    // initialised, so the status text is set separately. It shows the start path as the caller
    // spelled it.
    SetSelection(m_pszStart, TRUE);
    SetStatusText(m_pszStart);
}

void CQorBrowseFolder::OnSelChanged(LPCITEMIDLIST pidl) {
    WCHAR path[MAX_PATH];
    // An item without a file-system path leaves the previous status text standing.
    if (SHGetPathFromIDListW(pidl, path)) SetStatusText(path);
}

void CQorBrowseFolder::EnableOK(BOOL enable) {
    if (m_hDlg) SendMessageW(m_hDlg, BFFM_ENABLEOK, 0, enable);
}
void CQorBrowseFolder::SetOKText(LPCWSTR text) {
    if (m_hDlg) SendMessageW(m_hDlg, BFFM_SETOKTEXT, 0, LPARAM(text));
}
void CQorBrowseFolder::SetStatusText(LPCWSTR text) {
    if (m_hDlg) SendMessageW(m_hDlg, BFFM_SETSTATUSTEXTW, 0, LPARAM(text));
}
void CQorBrowseFolder::SetSelection(const void* pathOrPidl, BOOL isPath) {
    // isPath travels in wParam and tells the dialog how to read the pointer.
    if (m_hDlg) SendMessageW(m_hDlg, BFFM_SETSELECTIONW, isPath, LPARAM(pathOrPidl));
}
void CQorBrowseFolder::SetExpanded(const void* pathOrPidl, BOOL isPath) {
    if (m_hDlg) SendMessageW(m_hDlg, BFFM_SETEXPANDED, isPath, LPARAM(pathOrPidl));
}

int CQorBrowseFolder::BrowseCallback(HWND hwnd, UINT msg, LPARAM lParam, LPARAM data) {
    auto* self = reinterpret_cast<CQorBrowseFolder*>(data);
    if (!self) return 0;
    // Stored before the dispatch, because OnInit and OnSelChanged send their messages through it.
    self->m_hDlg = hwnd;
    if (msg == BFFM_INITIALIZED)
        self->OnInit();
    else if (msg == BFFM_SELCHANGED)
        self->OnSelChanged(reinterpret_cast<LPCITEMIDLIST>(lParam));
    return 0;
}
