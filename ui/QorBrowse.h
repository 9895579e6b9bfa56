// The folder-browse dialog on the shell namespace (SHBrowseForFolderW) and its wrapper CQorBrowseFolder,
// which starts at a folder, shows the current path as status text and returns the chosen folder.
#pragma once
#include "QorShell.h"
#include <QDialog>
#include <qorwin/window.h>

class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

using BFFCALLBACK = int (*)(HWND hwnd, UINT msg, LPARAM lParam, LPARAM data);
struct BROWSEINFOW {
    HWND hwndOwner;
    LPCITEMIDLIST pidlRoot; // NULL: Computer
    LPWSTR pszDisplayName;  // MAX_PATH characters: the chosen item's display name
    LPCWSTR lpszTitle;
    UINT ulFlags;
    BFFCALLBACK lpfn;
    LPARAM lParam;
    int iImage;
};
#define BIF_RETURNONLYFSDIRS 0x00000001u
#define BIF_STATUSTEXT 0x00000004u
#define BIF_BROWSEINCLUDEFILES 0x00004000u

#define BFFM_INITIALIZED 1
#define BFFM_SELCHANGED 2
#define BFFM_ENABLEOK (WM_USER + 101)
#define BFFM_SETSELECTIONW (WM_USER + 103)
#define BFFM_SETSTATUSTEXTW (WM_USER + 104)
#define BFFM_SETOKTEXT (WM_USER + 105)
#define BFFM_SETEXPANDED (WM_USER + 106)
#define BFFM_SETSELECTION BFFM_SETSELECTIONW
#define BFFM_SETSTATUSTEXT BFFM_SETSTATUSTEXTW

// Runs the modal dialog; the chosen item's absolute PIDL (free it with CoTaskMemFree), NULL on Cancel.
QORAPI LPITEMIDLIST SHBrowseForFolderW(BROWSEINFOW* info);

// The dialog SHBrowseForFolderW shows (tests find it through the test hook).
class QORAPI CBrowseFolderDlg : public QDialog, public qor::WindowReceiver {
    Q_OBJECT
public:
    explicit CBrowseFolderDlg(BROWSEINFOW* info, QWidget* parent = nullptr);
    ~CBrowseFolderDlg() override;

    QTreeWidget* Tree() const { return m_tree; }
    QLabel* Status() const { return m_status; }
    QPushButton* OkButton() const { return m_ok; }
    // The absolute PIDL of an item (owned by the item).
    LPCITEMIDLIST PidlOf(QTreeWidgetItem* item) const;
    // Selects (or expands) the item of an absolute PIDL, expanding what leads to it; FALSE when the
    // item is not below the root.
    BOOL SelectPidl(LPCITEMIDLIST pidl, bool expandOnly);
    // Tells the callback that the dialog is ready.
    void Start();
    // The chosen item's PIDL once the dialog ended with OK (the caller frees it).
    LPITEMIDLIST TakeResult();

    bool post(std::function<void()> task) override;
    LRESULT handle(UINT msg, WPARAM wParam, LPARAM lParam) override;

private:
    QTreeWidgetItem* AddItem(QTreeWidgetItem* parent, LPCITEMIDLIST abs);
    void Fill(QTreeWidgetItem* item);
    void OnCurrentChanged();
    void OnOk();

    BROWSEINFOW* m_info;
    QTreeWidget* m_tree = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_ok = nullptr;
    bool m_initialised = false;
    LPITEMIDLIST m_result = nullptr;
};

class QORAPI CQorBrowseFolder {
public:
    CQorBrowseFolder();
    virtual ~CQorBrowseFolder();
    CQorBrowseFolder(const CQorBrowseFolder&) = delete;
    CQorBrowseFolder& operator=(const CQorBrowseFolder&) = delete;

    // Runs the dialog from the folder the path names; TRUE with the chosen folder's path in path.
    // Cancel, an item without a file-system path or a path longer than the buffer: FALSE, path unchanged.
    BOOL SelectFolder(CString& path);

    virtual void OnInit();
    virtual void OnSelChanged(LPCITEMIDLIST pidl);

    // Valid while the dialog is open; they do nothing otherwise.
    void EnableOK(BOOL enable);
    void SetOKText(LPCWSTR text);
    void SetStatusText(LPCWSTR text);
    void SetSelection(const void* pathOrPidl, BOOL isPath);
    void SetExpanded(const void* pathOrPidl, BOOL isPath);

    BROWSEINFOW m_bi;

protected:
    static int BrowseCallback(HWND hwnd, UINT msg, LPARAM lParam, LPARAM data);

    HWND m_hDlg = nullptr;
    const WCHAR* m_pszStart = nullptr;
    WCHAR m_szPath[MAX_PATH];
};
