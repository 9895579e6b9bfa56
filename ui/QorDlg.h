// Dialog bases drawn without the system's frame, the skinned message box and the small dialogs.
#pragma once
#include "CWnd.h"
#include "QorBtn.h"
#include "QorFlat.h"
#include <QDialog>
#include <map>
#include <vector>

#define HTCLIENT 1
#define HTCAPTION 2
#define HTSYSMENU 3
#define HTNOWHERE 0
#define SC_CLOSE 0xF060u
#define IDD_MSGBOX 101
#define IDD_ABOUT 102
#define IDD_ABOUT2 103
#define IDD_GETNAME 108
#define IDD_PROMPT 109
#define IDC_CLOSE_BTN 3103

#ifndef QOR_MSGBOX_TYPE_DEFINED
#define QOR_MSGBOX_TYPE_DEFINED
enum MSGBOX_TYPE {
    MSGBOX_ERROR = 0,
    MSGBOX_WARNING = 1,
    MSGBOX_INFO = 2,
    MSGBOX_CONFIRM = 3,
    MSGBOX_RETRY = 4,
    MSGBOX_SYSERROR = 5,
};
#endif

// One control of a dialog template, in pixels.
struct QORAPI CtrlTemplate {
    enum Kind { Button, DefButton, Static, Edit, ReadOnlyEdit, ListBox, Icon, GroupBox };
    int id;
    Kind kind;
    QRect rect;
    const char16_t* text;
    DWORD style;
    bool hidden;
};
struct QORAPI DlgTemplate {
    UINT id = 0;
    QSize size;
    bool sysMenu = true;
    std::vector<CtrlTemplate> controls;
};
// The library's templates, and the program's registered over them.
QORAPI const DlgTemplate* QorFindTemplate(UINT id);
QORAPI void QorUiRegisterTemplate(const DlgTemplate& t);

// A control's text, whatever its kind (button, label, line edit, group box); nothing for other kinds.
QORAPI void QorSetCtrlText(QWidget* w, const QString& text);
QORAPI QString QorCtrlText(const QWidget* w);
// Puts a skinned control in a plain one's place (parent, rectangle, style, text, font); the caller
// decides its visibility, then deletes the plain one.
QORAPI void QorTakeCtrlPlace(QWidget* plain, QWidget* skinned, QWidget* parent);
// The plain control of a template entry, placed in parent; with styledButtons a button styled as an
// automatic radio button or check box is one.
QORAPI QWidget* QorCreateCtrl(const CtrlTemplate& c, QWidget* parent, bool styledButtons);

class QORAPI CQorBaseDlg : public QDialog, public CWnd {
    Q_OBJECT
public:
    CQorBaseDlg(UINT templateId, QWidget* parent = nullptr);
    ~CQorBaseDlg() override;
    UINT TemplateId() const { return m_template; }
    INT_PTR DoModal();
    virtual BOOL OnInitDialog();
    virtual void OnOK() {}
    virtual void OnCancel() {}
    // Command-UI update: runs after each batch of events while the dialog is modal.
    virtual void OnUpdateCmdUI() {}
    // A command of a control that OnMessage does not take itself.
    virtual BOOL OnCommand(int id, int code);
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;

    QWidget* GetDlgItem(int id) const;
    void SetDlgItemText(int id, const QString& text);
    QString GetDlgItemText(int id) const;
    // Puts the skinned control in the plain one's place: its rectangle, text, style, visibility and id.
    BOOL SubclassDlgItem(int id, QWidget* skinned);
    // Keeps the control by its id and gives it a handle of its own.
    void add_control(int id, QWidget* w);
    void SetTitle(UINT id, LPCWSTR text);
    void EndDialog(int result) { done(result); }
    QStringList ControlTexts() const;

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void paintEvent(QPaintEvent*) override;
    virtual bool CloseAllowed() const { return true; }
    QWidget* ControlWidget(int id) const override { return id == 0 ? const_cast<CQorBaseDlg*>(this) : GetDlgItem(id); }
    UINT m_template;
    std::map<int, QWidget*> m_items;
    std::vector<int> m_order;
    bool m_built = false;
};

class QORAPI CQorDialog : public CQorBaseDlg {
    Q_OBJECT
public:
    CQorDialog(UINT templateId, QWidget* parent = nullptr, BOOL buttonBand = TRUE);
    BOOL OnInitDialog() override;
    void OnOK() override { done(IDOK); }
    void OnCancel() override { done(IDCANCEL); }
    void GetClientPos(CRect& r) const;
    void DisableClose(BOOL disable);
    BOOL CloseDisabled() const { return m_closeDisabled; }
    // HT* code of a point in global coordinates.
    virtual int OnNcHitTest(QPoint global) const;
    CBmpBtn* CloseButton() const { return m_close; }
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
    // The system menu's entries (SC_* ids): SC_CLOSE.
    QMenu* SystemMenu();

protected:
    void resizeEvent(QResizeEvent* e) override;
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    bool CloseAllowed() const override { return !m_closeDisabled; }
    CQorBtn* m_ok = nullptr;
    CQorBtn* m_cancel = nullptr;
    CBmpBtn* m_close = nullptr;
    BOOL m_band;
    BOOL m_closeDisabled = FALSE;
    QMenu* m_sysMenu = nullptr;
    bool m_dragging = false;
    QPoint m_dragFrom;
};

class QORAPI CMsgBoxDlg : public CQorDialog {
    Q_OBJECT
public:
    CMsgBoxDlg(UINT type, const WCHAR* text, QWidget* parent);
    BOOL OnInitDialog() override;
    BOOL OnCommand(int id, int code) override;
    UINT Type() const { return m_type; }

protected:
    UINT m_type;
    const WCHAR* m_text;
    CQorBtn* m_retry = nullptr;
};

class QORAPI CPromptDlg : public CQorDialog {
    Q_OBJECT
public:
    CPromptDlg(const WCHAR* text, const std::vector<CString>& items, QWidget* parent);
    BOOL OnInitDialog() override;
    CFlatListBox* List() const { return m_list; }

protected:
    const WCHAR* m_text;
    CFlatListBox* m_list = nullptr;
    const std::vector<CString>& m_items;
};

class QORAPI CGetNameDlg : public CQorDialog {
    Q_OBJECT
public:
    CGetNameDlg(const WCHAR* title, QWidget* parent);
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnUpdateCmdUI() override;
    CString m_name;

protected:
    const WCHAR* m_title;
    CFlatEdit* m_edit = nullptr;
};

class QORAPI CAboutDlg : public CQorDialog {
    Q_OBJECT
public:
    CAboutDlg(UINT templateId, QWidget* parent);
    BOOL OnInitDialog() override;
    CHyperLink* Link() const { return m_link; }

protected:
    CHyperLink* m_link = nullptr;
};

QORAPI UINT QorMsgBox(LPCWSTR text, UINT type, QWidget* parent = nullptr);
template <class... A> UINT QorMsgBox(UINT type, qor::fmt::WFormat<A...> format, const A&... args) {
    std::u16string text = qor::fmt::wformat(format.str, args...);
    return QorMsgBox(text.c_str(), type, nullptr);
}
QORAPI BOOL QorPromptDlg(LPCWSTR text, const std::vector<CString>& items);
QORAPI BOOL QorGetNameDlg(LPCWSTR title, CString& name);
QORAPI void QorAbout();
QORAPI void QorAbout2();
// "<product> <version>": the about boxes' title.
QORAPI QString QorAboutTitle();
