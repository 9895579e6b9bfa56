// A splitter window with static rows and columns of views (CSplitterWnd, CView, CDocument,
// CRuntimeClass), and the flat splitter CFlatSplitter: 8-px bars, one row and one column that can be
// hidden and shown again, views replaced or switched, unhandled commands and notifications passed to
// the parent.
#pragma once
#include "QorWnd.h"
#include <QWidget>
#include <vector>

class QRubberBand;

#ifndef QOR_HAVE_NMHDR
#define QOR_HAVE_NMHDR
struct NMHDR {
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
};
#endif

#define WS_HSCROLL 0x00100000u
#define WS_VSCROLL 0x00200000u
#define AFX_IDW_PANE_FIRST 0xE900
#define AFX_IDW_PANE_LAST 0xE9FF

class CView;

// A class by name with a factory.
struct QORAPI CRuntimeClass {
    const char* m_lpszClassName;
    CView* (*m_pfnCreateObject)();
    CView* CreateObject() const { return m_pfnCreateObject ? m_pfnCreateObject() : nullptr; }
};

#define DECLARE_DYNCREATE(cls)                                                                               \
public:                                                                                                      \
    static CRuntimeClass class##cls;                                                                         \
    static CView* CreateObject();                                                                            \
    const CRuntimeClass* GetRuntimeClass() const override;
#define IMPLEMENT_DYNCREATE(cls)                                                                             \
    CRuntimeClass cls::class##cls{#cls, &cls::CreateObject};                                                 \
    CView* cls::CreateObject() { return new cls; }                                                          \
    const CRuntimeClass* cls::GetRuntimeClass() const { return &cls::class##cls; }
#define RUNTIME_CLASS(cls) (&cls::class##cls)

// A document: what the views of a pane show.
class QORAPI CDocument {
public:
    virtual ~CDocument();
};

// A view: a pane of a splitter. It takes the commands of its controls; those it does not handle go on
// to its parent.
class QORAPI CView : public QWidget, public CQorMsgTarget {
    Q_OBJECT
public:
    explicit CView(QWidget* parent = nullptr);
    static CRuntimeClass classCView;
    static CView* CreateObject();
    virtual const CRuntimeClass* GetRuntimeClass() const;
    CDocument* GetDocument() const { return m_pDocument; }
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;

    CDocument* m_pDocument = nullptr;

protected:
    // TRUE when handled.
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    virtual BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result);
};

struct CCreateContext {
    CRuntimeClass* m_pNewViewClass = nullptr;
    CDocument* m_pCurrentDoc = nullptr;
};

class QORAPI CSplitterWnd : public QWidget, public CQorMsgTarget {
    Q_OBJECT
public:
    enum ESplitType { splitBox, splitBar, splitIntersection, splitBorder };
    // Hit codes.
    enum {
        noHit = 0,
        vSplitterBox = 1,
        hSplitterBox = 2,
        bothSplitterBox = 3,
        vSplitterBar1 = 101,
        vSplitterBar15 = 115,
        hSplitterBar1 = 201,
        hSplitterBar15 = 215,
        splitterIntersection1 = 301,
        splitterIntersection225 = 525
    };
    struct CRowColInfo {
        int nMinSize = 0;
        int nIdealSize = 0;
        int nCurSize = 0;
    };

    CSplitterWnd();
    ~CSplitterWnd() override;

    // A splitter of fixed rows and columns (1 to 16 each) as a child of parent.
    BOOL CreateStatic(QWidget* parent, int rows, int cols, DWORD style = WS_CHILD | WS_VISIBLE,
                      UINT id = AFX_IDW_PANE_FIRST);
    BOOL CreateView(int row, int col, CRuntimeClass* viewClass, CSize initial, CCreateContext* context);

    int GetRowCount() const { return m_nRows; }
    int GetColumnCount() const { return m_nCols; }
    int GetMaxRowCount() const { return m_nMaxRows; }
    int GetMaxColumnCount() const { return m_nMaxCols; }
    void GetRowInfo(int row, int& cyCur, int& cyMin) const;
    void SetRowInfo(int row, int cyIdeal, int cyMin);
    void GetColumnInfo(int col, int& cxCur, int& cxMin) const;
    void SetColumnInfo(int col, int cxIdeal, int cxMin);
    int IdFromRowCol(int row, int col) const { return AFX_IDW_PANE_FIRST + row * 16 + col; }
    QWidget* GetPane(int row, int col) const;
    BOOL IsChildPane(QWidget* wnd, int* row, int* col) const;
    // The panes' area: the client area without the border and the scroll-bar space.
    CRect GetInsideRect() const;
    virtual void RecalcLayout();
    virtual int HitTest(CPoint pt) const;
    // The rectangle of a bar or box hit code.
    CRect GetHitRect(int ht) const;

    virtual QWidget* GetActivePane(int* row = nullptr, int* col = nullptr);
    virtual void SetActivePane(int row, int col, QWidget* wnd = nullptr);

    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
    bool IsTracking() const { return m_bTracking; }

protected:
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    virtual BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result);
    virtual void OnDrawSplitter(QPainter* dc, ESplitType type, const CRect& rect);
    virtual void OnPaint(QPainter* dc);
    // The bars between the panes, reaching to right and bottom, and the pane borders.
    void DrawAllSplitBars(QPainter* dc, int right, int bottom);
    virtual void StartTracking(int ht);
    virtual void StopTracking(BOOL accept);
    void OnInvertTracker(const CRect& rect, int which);

    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

    int m_nMaxRows = 0, m_nMaxCols = 0;
    int m_nRows = 0, m_nCols = 0;
    BOOL m_bHasHScroll = FALSE, m_bHasVScroll = FALSE;
    int m_cxSplitter = 7, m_cySplitter = 7;
    int m_cxBorderShare = 0, m_cyBorderShare = 0;
    int m_cxSplitterGap = 7, m_cySplitterGap = 7;
    int m_cxBorder = 2, m_cyBorder = 2;
    std::vector<CRowColInfo> m_pRowInfo, m_pColInfo;
    BOOL m_bTracking = FALSE, m_bTracking2 = FALSE;
    int m_htTrack = noHit;
    CRect m_rectTracker, m_rectTracker2, m_rectLimit;
    CPoint m_ptTrackOffset;
    QRubberBand* m_tracker[2] = {nullptr, nullptr};
};

class QORAPI CFlatSplitter : public CSplitterWnd {
    Q_OBJECT
public:
    CFlatSplitter();

    void HideRow(int row);
    void ShowRow();
    void HideColumn(int col);
    void ShowColumn();
    int HiddenRow() const { return m_nHiddenRow; }
    int HiddenColumn() const { return m_nHiddenCol; }
    BOOL ReplaceView(int row, int col, CRuntimeClass* viewClass);
    BOOL SwitchView(int row, int col, CView* view);

    QWidget* GetActivePane(int* row = nullptr, int* col = nullptr) override;
    void SetActivePane(int row, int col, QWidget* wnd = nullptr) override;

protected:
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    void OnDrawSplitter(QPainter* dc, ESplitType type, const CRect& rect) override;
    void OnPaint(QPainter* dc) override;
    void StartTracking(int ht) override;

private:
    int m_nHiddenCol = -1;
    int m_nHiddenRow = -1;
};
