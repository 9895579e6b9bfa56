// The base of the builder's wizard pages: a CQorPage with a window handle, its controls built from its
// layout on the first activation (then OnInitDialog), commands routed to OnCommand.
#pragma once
#include "QorDlg.h"
#include "QorWizard.h"
#include <map>
#include <vector>

class CBuilderWizard;

class CBuilderPage : public CQorPage, public CWnd {
    Q_OBJECT
public:
    // layout: the page's template (its id is the page's template id); title and subtitle: text indexes of
    // the header (-1 for none); buttons: the wizard buttons (PSWIZB_*).
    CBuilderPage(const DlgTemplate& layout, int title, int subtitle, DWORD buttons);
    ~CBuilderPage() override;

    // Runs once, on the first activation, after the layout's controls were built.
    virtual BOOL OnInitDialog() { return TRUE; }
    BOOL OnSetActive() override;
    // A command of a control (WM_COMMAND); TRUE when taken.
    virtual BOOL OnCommand(int id, int code);
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
    BOOL IsBuilt() const { return m_built; }
    // Builds the controls and runs OnInitDialog unless done before.
    void EnsureBuilt();

    QWidget* GetDlgItem(int id) const;
    void SetDlgItemText(int id, const QString& text);
    void SetDlgItemText(int id, const WCHAR* text) { SetDlgItemText(id, QString::fromUtf16(text ? text : u"")); }
    QString GetDlgItemText(int id) const;
    // Keeps the control by its id (its clicks become commands).
    void add_control(int id, QWidget* w);
    // Puts a skinned control in the plain one's place: rectangle, text, visibility and id.
    BOOL SubclassDlgItem(int id, QWidget* skinned);
    QStringList ControlTexts() const;
    // The page's client rectangle (its own size).
    CRect ClientRect() const { return CRect(0, 0, width(), height()); }

    CBuilderWizard* Wizard() const;

protected:
    QWidget* ControlWidget(int id) const override { return id == 0 ? const_cast<CBuilderPage*>(this) : GetDlgItem(id); }
    DlgTemplate m_layout;
    std::map<int, QWidget*> m_items;
    std::vector<int> m_order;
    bool m_built = false;
};
