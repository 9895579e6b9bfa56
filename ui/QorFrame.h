// The skinned resizable top-level window, the side panel of hot-tracked entries and the painted tab
// control over a tab control of our own.
#pragma once
#include "CWnd.h"
#include "QorBtn.h"
#include <QWidget>
#include <vector>

#ifndef WM_SYSCOMMAND
#define WM_SYSCOMMAND 0x0112u
#endif
#ifndef SC_SIZE
#define SC_SIZE 0xF000u
#endif
#ifndef SC_MOVE
#define SC_MOVE 0xF010u
#endif
#ifndef SC_MINIMIZE
#define SC_MINIMIZE 0xF020u
#endif
#ifndef SC_MAXIMIZE
#define SC_MAXIMIZE 0xF030u
#endif
#ifndef SC_CLOSE
#define SC_CLOSE 0xF060u
#endif
#ifndef SC_RESTORE
#define SC_RESTORE 0xF120u
#endif
#ifndef WMSZ_LEFT
#define WMSZ_LEFT 1
#endif
#ifndef WMSZ_RIGHT
#define WMSZ_RIGHT 2
#endif
#ifndef WMSZ_TOP
#define WMSZ_TOP 3
#endif
#ifndef WMSZ_TOPLEFT
#define WMSZ_TOPLEFT 4
#endif
#ifndef WMSZ_TOPRIGHT
#define WMSZ_TOPRIGHT 5
#endif
#ifndef WMSZ_BOTTOM
#define WMSZ_BOTTOM 6
#endif
#ifndef WMSZ_BOTTOMLEFT
#define WMSZ_BOTTOMLEFT 7
#endif
#ifndef WMSZ_BOTTOMRIGHT
#define WMSZ_BOTTOMRIGHT 8
#endif
#ifndef HTNOWHERE
#define HTNOWHERE 0
#endif
#ifndef HTCLIENT
#define HTCLIENT 1
#endif
#ifndef HTCAPTION
#define HTCAPTION 2
#endif
#ifndef HTSYSMENU
#define HTSYSMENU 3
#endif
#ifndef HTLEFT
#define HTLEFT 10
#endif
#ifndef HTRIGHT
#define HTRIGHT 11
#endif
#ifndef HTTOP
#define HTTOP 12
#endif
#ifndef HTTOPLEFT
#define HTTOPLEFT 13
#endif
#ifndef HTTOPRIGHT
#define HTTOPRIGHT 14
#endif
#ifndef HTBOTTOM
#define HTBOTTOM 15
#endif
#ifndef HTBOTTOMLEFT
#define HTBOTTOMLEFT 16
#endif
#ifndef HTBOTTOMRIGHT
#define HTBOTTOMRIGHT 17
#endif
#ifndef WS_MINIMIZEBOX
#define WS_MINIMIZEBOX 0x00020000u
#endif
#ifndef WS_MAXIMIZEBOX
#define WS_MAXIMIZEBOX 0x00010000u
#endif
#ifndef WS_SYSMENU
#define WS_SYSMENU 0x00080000u
#endif
#ifndef WS_POPUP
#define WS_POPUP 0x80000000u
#endif
#ifndef WS_CLIPSIBLINGS
#define WS_CLIPSIBLINGS 0x04000000u
#endif
#ifndef WS_CLIPCHILDREN
#define WS_CLIPCHILDREN 0x02000000u
#endif
#ifndef IDC_TITLE_MIN
#define IDC_TITLE_MIN 3100
#endif
#ifndef IDC_TITLE_MAX
#define IDC_TITLE_MAX 3101
#endif
#ifndef IDC_TITLE_CLOSE
#define IDC_TITLE_CLOSE 3102
#endif
#ifndef WM_PANEL_CLICK
#define WM_PANEL_CLICK (WM_USER + 300)
#endif

class QMenu;

// A frameless top-level window with its own caption, title buttons and sizing edges.
class QORAPI CQorFrame : public QWidget, public CWnd {
    Q_OBJECT
public:
    explicit CQorFrame(QWidget* parent = nullptr);
    ~CQorFrame() override;
    // Creates the title buttons (bitmaps 3020 to 3022 through the resource chain) and the handle; FALSE
    // when a bitmap does not load.
    BOOL Create(LPCWSTR title, const RECT& rect);
    void GetClientPos(CRect& r) const;
    // 0: the minimize box, 1: the maximize box, 2: the system menu's close; its title button follows.
    void DisableTitleBtn(UINT index, BOOL disable);
    DWORD GetStyle() const { return m_style; }
    // HT* code of a point in global coordinates.
    virtual int OnNcHitTest(QPoint global) const;
    // WM_SYSCOMMAND: SC_MINIMIZE, SC_MAXIMIZE, SC_RESTORE, SC_CLOSE, SC_SIZE + edge, SC_MOVE.
    virtual void OnSysCommand(UINT command, QPoint at);
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
    CBmpBtn* TitleButton(int i) const { return m_btn[i]; }
    QMenu* SystemMenu() const { return m_sysMenu; }
    // The Qt cursor of a hit code.
    static Qt::CursorShape CursorOf(int hit);

protected:
    void resizeEvent(QResizeEvent* e) override;
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    QWidget* ControlWidget(int id) const override;

    CBmpBtn* m_btn[3] = {nullptr, nullptr, nullptr};
    int m_lastWidth = 0, m_lastHeight = 0;
    DWORD m_style = WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
    QMenu* m_sysMenu = nullptr;
    bool m_closeGreyed = false;
    // Moving and sizing by mouse moves where the window system does neither.
    int m_track = 0; // WMSZ_* edge, or -1 for a move
    QPoint m_trackFrom;
    QRect m_trackStart;
};

struct PANELITEM {
    CString text;
    int icon = 0;
    CRect rect;
};

// A column of entries with icons on a gradient; a click on an entry sends WM_USER + 300 (its index).
class QORAPI CQorPanel : public QWidget, public CWnd {
    Q_OBJECT
public:
    CQorPanel();
    ~CQorPanel() override;
    BOOL Create(UINT iconBitmapId, UINT pictureBitmapId, QWidget* parent);
    BOOL AddItem(LPCWSTR text, int icon);
    int GetMaxWidth() const;
    int HotItem() const { return m_hot; }
    const std::vector<PANELITEM>& Items() const { return m_items; }

protected:
    void resizeEvent(QResizeEvent* e) override;
    void paintEvent(QPaintEvent*) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void leaveEvent(QEvent* e) override;
    int ItemAt(QPoint p) const;
    void Layout();

    bool m_hasFont = false;
    QFont m_font;
    BOOL m_tracking = FALSE;
    int m_hot = -1;
    QImage m_picture;
    CImageList m_icons;
    std::vector<PANELITEM> m_items;
};

// Tab control notifications (WM_NOTIFY).
#ifndef QOR_HAVE_NMHDR
#define QOR_HAVE_NMHDR
struct NMHDR {
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
};
#endif
#ifndef TCN_FIRST
#define TCN_FIRST (0U - 550U)
#endif
#ifndef TCN_SELCHANGE
#define TCN_SELCHANGE (TCN_FIRST - 1)
#endif
#ifndef TCN_SELCHANGING
#define TCN_SELCHANGING (TCN_FIRST - 2)
#endif

// A row of tabs: items with texts, one selected; the tabs lie in one row from (2, 2).
class QORAPI CTabCtrl : public QWidget {
    Q_OBJECT
public:
    explicit CTabCtrl(QWidget* parent = nullptr);
    BOOL Create(DWORD style, const RECT& rect, QWidget* parent, UINT id);
    virtual void PreSubclassWindow() {}
    int InsertItem(int index, LPCWSTR text);
    BOOL DeleteItem(int index);
    BOOL DeleteAllItems();
    int GetItemCount() const { return int(m_items.size()); }
    int GetCurSel() const { return m_sel; }
    // The previous selection; -1 for an index out of range. Sends no notification.
    int SetCurSel(int index);
    BOOL GetItemRect(int index, RECT* rect) const;
    // The item's text, at most max - 1 characters.
    CString GetItemText(int index, int max = 260) const;
    BOOL SetItemText(int index, LPCWSTR text);
    // Padding left and right of an item's text, and above and below it.
    void SetPadding(CSize padding);
    CSize GetPadding() const { return m_padding; }
    // The item height (cy); the width is used by fixed-width tabs only. The previous size.
    CSize SetItemSize(CSize size);
    // FALSE: the display area of a window rectangle; TRUE: the window rectangle of a display area.
    void AdjustRect(BOOL larger, RECT* rect) const;
    // The item at a point, -1 for none.
    int HitTest(QPoint p) const;
    int RowBottom() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    int ItemWidth(int index) const;
    LRESULT Notify(UINT code);
    std::vector<CString> m_items;
    int m_sel = -1;
    CSize m_padding{6, 3};
    CSize m_itemSize{0, 0};
};

class QORAPI CQorTab : public CTabCtrl {
    Q_OBJECT
public:
    explicit CQorTab(QWidget* parent = nullptr);
    // Padding (16, 0) and tabs 18 px high.
    void PreSubclassWindow() override;
    void UpdateSelectedItem();

protected:
    void paintEvent(QPaintEvent*) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
};
