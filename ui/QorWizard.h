// Property sheet in wizard mode and the skinned wizard over it.
#pragma once
#include "QorDlg.h"
#include <vector>

// These values are single bits, so a page can ask for several at once: PSWIZB_BACK | PSWIZB_NEXT
// is 0x3.
#define PSWIZB_BACK 0x1u
#define PSWIZB_NEXT 0x2u
#define PSWIZB_FINISH 0x4u
#define PSWIZB_DISABLEDFINISH 0x8u
#define PSM_SETWIZBUTTONS (WM_USER + 112)
#define ID_WIZBACK 12323
#define ID_WIZNEXT 12324
#define ID_WIZFINISH 12325
#define ID_WIZLINE 12326

class CPropertySheet;

class QORAPI CPropertyPage : public QWidget {
    Q_OBJECT
public:
    explicit CPropertyPage(UINT templateId);
    UINT TemplateId() const { return m_template; }
    virtual BOOL OnSetActive() { return TRUE; }
    // FALSE keeps the page active and makes SetActivePage return FALSE.
    virtual BOOL OnKillActive() { return TRUE; }
    // -1 stays, 0 goes to the neighbour, a page's template id jumps there.
    virtual LRESULT OnWizardBack() { return 0; }
    // With pages 201, 202 and 203, returning 203 from the first skips the second. A page with
    // template id 0 could not be a jump target, as 0 already means the neighbour.
    virtual LRESULT OnWizardNext() { return 0; }
    virtual BOOL OnWizardFinish() { return TRUE; }
    // Asked of the active page on each try to close; FALSE keeps the wizard open.
    virtual BOOL OnQueryCancel() { return TRUE; }
    CPropertySheet* Sheet() const;
    QString m_headerTitle, m_headerSubTitle;

protected:
    void paintEvent(QPaintEvent*) override;
    UINT m_template;
};

class QORAPI CPropertySheet : public CQorBaseDlg {
    Q_OBJECT
public:
    // finish: whether the sheet's template has a Finish button.
    CPropertySheet(const QString& caption, QWidget* parent, bool finish = true);
    // The pages belong to their creator: they are given back, not deleted.
    ~CPropertySheet() override;
    void AddPage(CPropertyPage* page);
    void RemovePage(CPropertyPage* page);
    int GetPageCount() const { return int(m_pages.size()); }
    // Unchecked: i must lie between 0 and GetPageCount() - 1.
    CPropertyPage* GetPage(int i) const { return m_pages[size_t(i)]; }
    CPropertyPage* GetActivePage() const { return m_active >= 0 ? m_pages[size_t(m_active)] : nullptr; }
    int GetActiveIndex() const { return m_active; }
    BOOL SetActivePage(int index);
    void SetStartPage(int index) { m_start = index; }
    void SetWizardButtons(DWORD flags);
    BOOL OnInitDialog() override;
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
    void OnCancel() override;
    // Does nothing on purpose: a wizard ends through Finish or Cancel, not through OK.
    void OnOK() override {}

protected:
    void Back();
    void Next();
    void Finish();
    void JumpBy(LRESULT r, int step);
    std::vector<CPropertyPage*> m_pages;
    // Both are indexes into m_pages, so they shift in meaning when a page before them is removed.
    // -1 means no page is active, and GetActivePage then gives null.
    int m_active = -1, m_start = 0;
    QString m_caption;
};

class QORAPI CQorPage : public CPropertyPage {
    Q_OBJECT
public:
    explicit CQorPage(UINT templateId) : CPropertyPage(templateId) {}
    BOOL OnSetActive() override;
    // Next is greyed while this gives FALSE. The wizard asks again after input, so keep it quick
    // and free of side effects.
    virtual BOOL OnEnableNext() { return TRUE; }
    // PSWIZB_NEXT alone leaves Back greyed; PSWIZB_FINISH shows Finish in place of Next.
    DWORD m_dwWizButtons = PSWIZB_BACK | PSWIZB_NEXT;
};

class QORAPI CQorWizard : public CPropertySheet {
    Q_OBJECT
public:
    // data is kept as a bare pointer and handed back by GetWizardData, so it must stay valid for
    // as long as pages use it.
    CQorWizard(BOOL desktopParent, UINT type, LPCWSTR caption, UINT bitmapId, void* data, bool finish = true);
    BOOL OnInitDialog() override;
    void OnUpdateCmdUI() override;
    void DisableClose(BOOL disable);
    void MovePage(CPropertyPage* page);
    UINT GetWizardType() const { return m_type; }
    void* GetWizardData() const { return m_data; }
    const QString& GetTitle() const { return m_title; }
    QFont* GetTitleFont() { return &m_titleFont; }
    int OnNcHitTest(QPoint global) const;
    CBmpBtn* CloseButton() const { return m_close; }
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    bool CloseAllowed() const override { return !m_closeDisabled; }
    UINT m_type;
    void* m_data;
    CBmpBtn* m_close = nullptr;
    // The slots start null, and a wizard made with finish = false has no Finish button, so test a
    // slot before using it.
    CQorBtn* m_btn[4] = {};
    QImage m_header;
    QFont m_titleFont;
    QString m_title;
    BOOL m_closeDisabled = FALSE;
    QPoint m_dragFrom;
    bool m_dragging = false;
};
