// A tree whose items carry a three-state check mark (1 unchecked, 2 partly checked, 3 checked, in bits
// 12 to 15 of the item state) drawn from the library's bitmap 3030, and that writes the checked items
// into a selection list file.
#pragma once
#include "QorUI.h"
#include <QTreeWidget>
#include <string>

using HTREEITEM = QTreeWidgetItem*;

constexpr UINT TVIS_STATEIMAGEMASK = 0xF000;
constexpr UINT INDEXTOSTATEIMAGEMASK(UINT i) {
    return i << 12;
}

class QORAPI CCheckTree : public QTreeWidget {
    Q_OBJECT
public:
    enum { kUnchecked = 1, kPartly = 2, kChecked = 3 };
    enum { kFile = 2, kFolder = 3 };
    // The item data role holding the item state (the check state in bits 12 to 15).
    static constexpr int kStateRole = Qt::UserRole + 0x130;
    static constexpr int kStateSize = 15; // width and height of a state image

    explicit CCheckTree(QWidget* parent = nullptr);
    ~CCheckTree() override;

    BOOL InitTree();
    UINT GetState(HTREEITEM item) const;
    BOOL SetState(HTREEITEM item, UINT state);
    UINT GetChildrenState(HTREEITEM item) const;
    BOOL SaveToXml(LPCWSTR path);
    const CImageList& StateImages() const { return m_images; }
    // The item whose state image lies under a point of the viewport (null when none).
    HTREEITEM HitTestStateImage(QPoint pos) const;
    // The rectangle of an item's state image in viewport coordinates (empty when it has none).
    QRect StateImageRect(HTREEITEM item) const;

protected:
    virtual BOOL OnHitCheck(HTREEITEM item, UINT state);
    virtual BOOL WriteTree();
    virtual UINT GetItemType(HTREEITEM item, CString& name);
    BOOL WriteNode(HTREEITEM item, BOOL& fileWritten);
    BOOL WriteChildNodes(HTREEITEM item, BOOL& fileWritten);
    // Appends formatted text to the file being written; FALSE once anything failed.
    BOOL Write(const CString& text);

    void mousePressEvent(QMouseEvent* event) override;

private:
    void SetSubtree(HTREEITEM item, UINT state);

    HANDLE m_hFile = nullptr;
    void* m_pTransaction = nullptr; // never set: a plain file is created
    CImageList m_images;
    std::u16string m_out; // text not yet written
    BOOL m_badName = FALSE;
};
