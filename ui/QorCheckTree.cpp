/*
 * Keeps a check state in the item data of a tree widget, paints it as a small image and saves the
 * checked part of the tree as a selection list. A click on an image sets the item and everything
 * below it, then recomputes the ancestors from their children. Saving walks the tree from those
 * states, collects the text in a member string and writes it out in one go at the end. The node
 * writers share that string and a bad-name flag, both of which SaveToXml resets before the walk.
 */
#include "QorCheckTree.h"
#include "QorXml.h"
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <atomic>

namespace {

// Atomic, so saves running on different threads take different numbers for their temporary file
// names.
std::atomic<DWORD> g_tempCounter{0};

// Draws an item's state image at the left of its cell, the item itself beside it.
class StateDelegate : public QStyledItemDelegate {
public:
    explicit StateDelegate(CCheckTree* tree) : QStyledItemDelegate(tree), m_tree(tree) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        // The state doubles as the image index: 0x3000 gives image 3, and 0 means the item has no
        // box.
        UINT image = (index.data(CCheckTree::kStateRole).toUInt() & TVIS_STATEIMAGEMASK) >> 12;
        const CImageList& list = m_tree->StateImages();
        if (image == 0 || index.column() != 0 || image >= UINT(list.GetImageCount())) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        int y = option.rect.top() + (option.rect.height() - CCheckTree::kStateSize) / 2;
        list.Draw(painter, int(image), QPoint(option.rect.left(), y));
        QStyleOptionViewItem rest = option;
        rest.rect.setLeft(option.rect.left() + CCheckTree::kStateSize + 1);
        QStyledItemDelegate::paint(painter, rest, index);
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize s = QStyledItemDelegate::sizeHint(option, index);
        // Reserves the same 16 pixels by which paint moves the item to the right, so the text is
        // not cut short.
        if (index.column() == 0 && (index.data(CCheckTree::kStateRole).toUInt() & TVIS_STATEIMAGEMASK))
            s = QSize(s.width() + CCheckTree::kStateSize + 1,
                      std::max(s.height(), CCheckTree::kStateSize + 1));
        return s;
    }

private:
    CCheckTree* m_tree;
};

} // namespace

CCheckTree::CCheckTree(QWidget* parent) : QTreeWidget(parent) {
    // Buttons, lines, lines at the root, the selection always shown.
    setRootIsDecorated(true);
    setHeaderHidden(true);
    setItemDelegate(new StateDelegate(this));
}

CCheckTree::~CCheckTree() {
    if (m_hFile && m_hFile != INVALID_HANDLE_VALUE) CloseHandle(m_hFile);
}

BOOL CCheckTree::InitTree() {
    m_images.DeleteImageList();
    if (!QorCreateImageList(m_images, 3030, 0xFF00FF, nullptr)) return FALSE;
    setIndentation(kStateSize + 1);
    viewport()->update();
    return m_images.IsCreated();
}

UINT CCheckTree::GetState(HTREEITEM item) const {
    if (!item) return 0;
    return (item->data(0, kStateRole).toUInt() & TVIS_STATEIMAGEMASK) >> 12;
}

BOOL CCheckTree::SetState(HTREEITEM item, UINT state) {
    if (!item || state > 15) return FALSE;
    UINT old = item->data(0, kStateRole).toUInt();
    // Replaces the four state bits and keeps the rest: 0x1005 with state 3 becomes 0x3005. A state
    // above 15 would spill into bit 16, hence the check above.
    item->setData(0, kStateRole, (old & ~TVIS_STATEIMAGEMASK) | INDEXTOSTATEIMAGEMASK(state));
    return TRUE;
}

// Looks at direct children only, so their own states must already be up to date. One partly
// checked child settles the result; otherwise 3 and 1 give 2, while 3 and 3 give 3. A child with
// state 0 counts as unchecked.
UINT CCheckTree::GetChildrenState(HTREEITEM item) const {
    if (!item || item->childCount() == 0) return kUnchecked;
    bool anyChecked = false, anyUnchecked = false;
    for (int i = 0; i < item->childCount(); i++) {
        UINT s = GetState(item->child(i));
        if (s == kPartly) return kPartly;
        if (s == kChecked)
            anyChecked = true;
        else
            anyUnchecked = true;
    }
    if (anyChecked && anyUnchecked) return kPartly;
    return anyChecked ? kChecked : kUnchecked;
}

QRect CCheckTree::StateImageRect(HTREEITEM item) const {
    if (!item || GetState(item) == 0) return QRect();
    QRect r = visualItemRect(item);
    if (r.isEmpty()) return QRect();
    // Must match the place where StateDelegate::paint draws the image, or clicks would miss the
    // visible box.
    return QRect(r.left(), r.top() + (r.height() - kStateSize) / 2, kStateSize, kStateSize);
}

HTREEITEM CCheckTree::HitTestStateImage(QPoint pos) const {
    HTREEITEM item = itemAt(pos);
    if (item && StateImageRect(item).contains(pos)) return item;
    return nullptr;
}

void CCheckTree::SetSubtree(HTREEITEM item, UINT state) {
    SetState(item, state);
    for (int i = 0; i < item->childCount(); i++) SetSubtree(item->child(i), state);
}

void CCheckTree::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        if (HTREEITEM item = HitTestStateImage(event->position().toPoint())) {
            UINT old = GetState(item);
            // Asked with the old state before anything changes, so a refusal leaves all marks as
            // they were.
            if (OnHitCheck(item, old)) {
                SetSubtree(item, old == kUnchecked ? kChecked : kUnchecked);
                // Goes from the nearest parent upwards, because each ancestor's state is derived
                // from the level just updated.
                for (HTREEITEM p = item->parent(); p; p = p->parent()) SetState(p, GetChildrenState(p));
                viewport()->update();
            }
        }
    }
    QTreeWidget::mousePressEvent(event);
}

BOOL CCheckTree::OnHitCheck(HTREEITEM, UINT) {
    return TRUE;
}

// The empty name makes WriteNode skip the item, so a derived class has to override this to get
// anything written.
UINT CCheckTree::GetItemType(HTREEITEM item, CString& name) {
    name = CString();
    return item && item->childCount() ? kFolder : kFile;
}

BOOL CCheckTree::WriteTree() {
    // Files written directly in the root element are closed by a bar too.
    BOOL fileWritten = FALSE;
    if (!WriteChildNodes(invisibleRootItem(), fileWritten)) return FALSE;
    return !fileWritten || Write(CString(u"|"));
}

BOOL CCheckTree::Write(const CString& text) {
    if (m_badName) return FALSE;
    m_out += text.str();
    return TRUE;
}

// Appends one item to the output. A fully checked folder becomes an empty element whose children
// are not visited, so their names are not checked either; a partly checked one lists its children.
BOOL CCheckTree::WriteNode(HTREEITEM item, BOOL& fileWritten) {
    UINT state = GetState(item);
    if (state == kUnchecked) return TRUE;
    CString name;
    UINT kind = GetItemType(item, name);
    if (name.IsEmpty() || (kind != kFile && kind != kFolder)) return TRUE;
    // A name that the reader would not read back as itself (a damaged archive) is refused; an '&' is
    // written as it is unless the reader would take it for a reference.
    std::u16string text;
    const std::u16string& n = name.str();
    for (size_t i = 0; i < n.size(); i++) {
        char16_t c = n[i];
        if (c == u'<' || c == u'>' || c == u'"' || c == u'|' || c < 0x20 || c == 0x7F) {
            m_badName = TRUE;
            SetLastError(ERROR_INVALID_NAME);
            return FALSE;
        }
        if (c == u'&') {
            size_t semi = n.find(u';', i + 1);
            // Looks at no more than 8 characters between '&' and ';'. "&#65;" names a character
            // and becomes "&amp;#65;", while the first '&' of "Tom & Jerry &amp;" has its ';' 12
            // places on and stays as it is.
            if (semi != std::u16string::npos && semi - i <= 9 &&
                QorXmlEntityValue(std::u16string_view(n).substr(i + 1, semi - i - 1)) != 0) {
                text += u"&amp;";
                continue;
            }
        }
        text += c;
    }
    if (kind == kFile) {
        fileWritten = TRUE;
        return Write(CString(u"|" + text));
    }
    if (!Write(CString(u"<d n=\"" + text + u"\">"))) return FALSE;
    if (state == kPartly) {
        // Fresh for each folder, so that files in a subfolder do not add a bar to this one. Each
        // file brings its leading bar and the last one is closed here: "|a|b|".
        BOOL own = FALSE;
        for (int i = 0; i < item->childCount(); i++)
            if (!WriteNode(item->child(i), own)) return FALSE;
        if (own && !Write(CString(u"|"))) return FALSE;
    }
    return Write(CString(u"</d>"));
}

BOOL CCheckTree::WriteChildNodes(HTREEITEM item, BOOL& fileWritten) {
    if (!item) return FALSE;
    // The invisible root is let through first because it carries no check state of its own.
    if (item != invisibleRootItem() && GetState(item) != kPartly) return TRUE;
    for (int i = 0; i < item->childCount(); i++)
        if (!WriteNode(item->child(i), fileWritten)) return FALSE;
    return TRUE;
}

BOOL CCheckTree::SaveToXml(LPCWSTR path) {
    if (!path || !*path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The list is written to a new file beside the old one and replaces it only once complete.
    CString temp;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
        temp.Format(u"%s.%lu-%lu.tmp", path, DWORD(GetCurrentThreadId()), DWORD(++g_tempCounter));
        h = CreateFileW(temp, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
        // Only a name already in use is worth another try; any other error ends the loop and stays
        // as the last error for the caller.
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS &&
            GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    m_hFile = h;
    m_badName = FALSE;
    m_out.assign(1, char16_t(0xFEFF));
    m_out += u"<QorFile>";
    BOOL ok = WriteTree() && !m_badName;
    // Fetched at once, since the closing and deleting below may overwrite the last error.
    DWORD err = ok ? 0 : GetLastError();
    if (ok) {
        m_out += u"</QorFile>";
        size_t done = 0;
        while (ok && done < m_out.size()) {
            // Counts in UTF-16 units but writes bytes, at most 2 MiB at a time: 1,500,000 units go
            // out as 2,097,152 and then 902,848 bytes.
            DWORD bytes = DWORD(std::min<size_t>(m_out.size() - done, 1u << 20) * 2);
            DWORD written = 0;
            if (!WriteFile(h, m_out.data() + done, bytes, &written, nullptr)) {
                ok = FALSE;
                err = GetLastError();
            } else if (written != bytes) {
                ok = FALSE;
                err = ERROR_WRITE_FAULT;
            }
            done += bytes / 2;
        }
        // Flushed before the move, so the old list is not replaced by one whose data has yet to
        // reach the disk.
        if (ok && !FlushFileBuffers(h)) {
            ok = FALSE;
            err = GetLastError();
        }
    }
    m_out.clear();
    m_badName = FALSE;
    // The handle was opened without delete sharing, so the move below would fail while it is open.
    CloseHandle(h);
    m_hFile = nullptr;
    if (ok && !MoveFileExW(temp, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ok = FALSE;
        err = GetLastError();
    }
    if (!ok) {
        DeleteFileW(temp);
        // Set after DeleteFileW, which may change the last error; a failure that left no code is
        // reported as a write fault.
        SetLastError(err ? err : ERROR_WRITE_FAULT);
        return FALSE;
    }
    return TRUE;
}
