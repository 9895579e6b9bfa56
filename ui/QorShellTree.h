// A check tree of the shell namespace: the desktop's contents with Computer expanded to the drives,
// folders filled when first expanded, files optionally limited to a list of extensions. It writes the
// checked items as a backup selection list whose top elements are absolute paths.
#pragma once
#include "QorCheckTree.h"
#include "QorShell.h"

class QORAPI CShellTree : public CCheckTree {
    Q_OBJECT
public:
    // Item data roles: the normal and selected image index, and whether the item was filled.
    static constexpr int kImageRole = Qt::UserRole + 0x131;
    static constexpr int kSelImageRole = Qt::UserRole + 0x132;
    static constexpr int kFilledRole = Qt::UserRole + 0x133;

    explicit CShellTree(QWidget* parent = nullptr);
    ~CShellTree() override;

    BOOL InitTree(BOOL checks, const WCHAR* filter);
    void DisplayTree(LPCITEMIDLIST root);
    LPCITEMIDLIST GetPidl(HTREEITEM item) const;
    // The item has no file-system path (a virtual folder such as Computer).
    BOOL IsVirtual(HTREEITEM item) const;
    // 0 failure, 1 a virtual object (path empty), 2 a file, 3 a folder (path ends with a backslash).
    UINT GetFullPath(HTREEITEM item, CString* path);
    HTREEITEM SearchTree(LPCWSTR path);
    HTREEITEM SearchRoot(LPCWSTR path);
    HTREEITEM FindSubItem(HTREEITEM item, LPCWSTR name);
    HTREEITEM AddFolder(HTREEITEM parent, LPCWSTR name);
    HTREEITEM DrivesItem() const { return m_hDrives; }
    // Expands an item, filling it the first time.
    void Expand(HTREEITEM item);
    // The PIDLs the items of all shell trees hold.
    static int PidlCount();

protected:
    BOOL OnHitCheck(HTREEITEM item, UINT state) override;
    BOOL WriteTree() override;
    UINT GetItemType(HTREEITEM item, CString& name) override;
    BOOL WriteSelRoot(HTREEITEM item);
    // Shows one child of a folder (rel: its PIDL in the folder, abs: its absolute PIDL, which the new
    // item takes); null when it is not shown.
    HTREEITEM FillItem(IShellFolder* folder, LPCITEMIDLIST rel, LPITEMIDLIST abs, HTREEITEM parent, UINT state);
    BOOL FillTree(IShellFolder* folder, LPCITEMIDLIST pidl, HTREEITEM parent, UINT state);
    void OnItemExpanding(HTREEITEM item);
    void SortChildren(HTREEITEM parent, IShellFolder* folder);

private:
    IShellFolder* BindFolder(HTREEITEM item);

    IMalloc* m_pMalloc = nullptr;
    IShellFolder* m_pDesktop = nullptr;
    CString m_strFilter;
    LPITEMIDLIST m_pidlDrives = nullptr;
    HTREEITEM m_hDrives = nullptr;
    BOOL m_bChecks = FALSE;
};
