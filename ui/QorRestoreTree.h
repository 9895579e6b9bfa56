// A check tree of the contents of one file backup, read through the backup's find functions; folders
// are filled when first expanded. It writes the checked items as a restore selection list whose top
// elements are named by the backup's roots.
#pragma once
#include "QorCheckTree.h"
#include "FindData.h"

// A find handle of the backup library.
using HQORFIND = void*;

class QORAPI CRestoreTree : public CCheckTree {
    Q_OBJECT
public:
    // Item data roles: 0x10 for a folder, 0 for a file; the normal and selected image index; filled.
    static constexpr int kDataRole = Qt::UserRole + 0x132;
    static constexpr int kImageRole = Qt::UserRole + 0x133;
    static constexpr int kSelImageRole = Qt::UserRole + 0x134;
    static constexpr int kFilledRole = Qt::UserRole + 0x135;

    explicit CRestoreTree(QWidget* parent = nullptr);
    ~CRestoreTree() override;

    BOOL InitTree(BOOL checks);
    // Shows the backup whose main volume the path names; the same backup again changes nothing.
    void DisplayTree(LPCWSTR path);
    // The path inside the backup: folders end with a backslash, files do not. 2 file, 3 folder, 0 none.
    UINT GetFullPath(HTREEITEM item, CString& path);
    BOOL GetFileInfo(LPCWSTR path, tagQORFINDDATA* data);
    CString GetBakFile() const { return m_strBakFile; }
    void CloseFind();
    int ClosedIcon() const { return m_nClosedIcon; }
    int OpenIcon() const { return m_nOpenIcon; }
    // Expands an item, filling it the first time.
    void Expand(HTREEITEM item);

protected:
    UINT GetItemType(HTREEITEM item, CString& name) override;
    BOOL FillTree(LPCWSTR folder, HTREEITEM parent, UINT state);
    HTREEITEM FillItem(const CString& folder, const tagQORFINDDATA& data, HTREEITEM parent, UINT state);
    void OnItemExpanding(HTREEITEM item);

private:
    int m_nClosedIcon = 3;
    int m_nOpenIcon = 5;
    HQORFIND m_hFind = nullptr;
    CString m_strBakFile;
    BOOL m_bChecks = FALSE;
};
