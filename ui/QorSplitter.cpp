/*
 * Lays out a grid of panes separated by draggable bars, and adds a flat variant whose rows,
 * columns and views can be hidden or exchanged. A pane is a child widget found by its control id,
 * which encodes row and column, so moving it to another cell means renumbering it. Sizes live in
 * two info vectors: callers and drags set ideal sizes, RecalcLayout turns them into current sizes,
 * and painting and hit testing read those. CreateStatic must come before CreateView. A drag runs
 * from mousePressEvent through StartTracking and mouseMoveEvent to StopTracking.
 */
#include "QorSplitter.h"
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRubberBand>
#include <climits>

namespace {
constexpr int kScrollBar = 16; // room kept for a scroll bar beside the panes

// Sizes of rows or columns: every one but the last gets its ideal size (hidden below its minimum), the
// last the rest; what does not fit is cut from the end.
void LayoutRowCol(std::vector<CSplitterWnd::CRowColInfo>& info, int count, int size, int gap) {
    if (size < 0) size = 0;
    if (count <= 0) return;
    for (int i = 0; i < count - 1; i++) {
        // The zero is written back to the ideal size, so the pane stays hidden in later layouts
        // until a new ideal size is set.
        if (info[i].nIdealSize < info[i].nMinSize) info[i].nIdealSize = 0;
        info[i].nCurSize = info[i].nIdealSize;
    }
    // INT_MAX makes the last pane larger than whatever is left, so the cut below trims it to
    // exactly the rest. With size 300, gap 8 and a first ideal size of 100, the panes get 100 and
    // 192.
    info[count - 1].nCurSize = INT_MAX;
    for (int i = 0; i < count; i++) {
        auto& p = info[i];
        if (size == 0) {
            p.nCurSize = 0;
            continue;
        }
        // The first pane has none before it to take the room, so it is cut below its minimum
        // instead.
        if (size < p.nMinSize && i != 0) {
            // Too little room: the pane is not shown and its room goes to the one before.
            p.nCurSize = 0;
            info[i - 1].nCurSize += size;
            size = 0;
        } else if (p.nCurSize == 0) {
            // Too small to see.
        } else if (size < p.nCurSize) {
            p.nCurSize = size;
            size = 0;
        } else {
            size -= p.nCurSize;
        }
        // A gap is taken even after a pane of size 0, which matches RecalcLayout: it steps over
        // one gap per pane whatever the pane's size. A remainder no larger than the gap could hold
        // no further pane, so this pane absorbs it and the later ones become 0.
        if (i != count - 1) {
            if (size > gap) {
                size -= gap;
            } else {
                p.nCurSize += size;
                size = 0;
            }
        }
    }
}
} // namespace

CDocument::~CDocument() = default;

CRuntimeClass CView::classCView{"CView", &CView::CreateObject};

CView::CView(QWidget* parent) : QWidget(parent) {
    // A pane counts as active when it holds the focus itself, so a view must accept focus by click
    // and by Tab.
    setFocusPolicy(Qt::StrongFocus);
}
CView* CView::CreateObject() {
    return new CView;
}
// The address of the returned object serves as the identity of the class: ReplaceView compares it
// to see whether a pane already has the wanted class. A derived view that does not override this
// passes for a plain CView.
const CRuntimeClass* CView::GetRuntimeClass() const {
    return &classCView;
}
BOOL CView::OnCommand(WPARAM, LPARAM) {
    return FALSE;
}
BOOL CView::OnNotify(WPARAM, LPARAM, LRESULT*) {
    return FALSE;
}
// A handled command or notification ends here; other messages, and those the handlers decline,
// climb to the parent, whose answer is returned.
LRESULT CView::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_COMMAND && OnCommand(wParam, lParam)) return TRUE;
    LRESULT result = 0;
    if (msg == WM_NOTIFY && OnNotify(wParam, lParam, &result)) return result;
    return QorSendToParent(this, msg, wParam, lParam);
}

CSplitterWnd::CSplitterWnd() : QWidget(nullptr) {
    // Without mouse tracking Qt sends move events only while a button is down, and the cursor
    // could not change over a bar.
    setMouseTracking(true);
}

CSplitterWnd::~CSplitterWnd() = default;

// Works once per splitter: a nonzero m_nMaxRows marks it as created. The limit of 16 comes from
// the pane ids, which give the column 16 values. The scroll styles only reserve room at the right
// and bottom; no scroll bar is made here.
BOOL CSplitterWnd::CreateStatic(QWidget* parent, int rows, int cols, DWORD style, UINT id) {
    if (m_nMaxRows || rows < 1 || rows > 16 || cols < 1 || cols > 16) return FALSE;
    m_nRows = m_nMaxRows = rows;
    m_nCols = m_nMaxCols = cols;
    m_pRowInfo.assign(size_t(rows), CRowColInfo{});
    m_pColInfo.assign(size_t(cols), CRowColInfo{});
    m_bHasHScroll = (style & WS_HSCROLL) != 0;
    m_bHasVScroll = (style & WS_VSCROLL) != 0;
    setParent(parent);
    QorSetCtrlId(this, int(id));
    QorSetStyle(this, style);
    if (style & WS_VISIBLE) show();
    return TRUE;
}

// Fills an empty cell and fails on an occupied one. The initial size becomes the ideal size of the
// whole row and column, so the last view created in a row or column decides it. No layout is done
// here; the sizes take effect at the next RecalcLayout.
BOOL CSplitterWnd::CreateView(int row, int col, CRuntimeClass* viewClass, CSize initial, CCreateContext* context) {
    if (row < 0 || row >= m_nRows || col < 0 || col >= m_nCols || !viewClass || GetPane(row, col)) return FALSE;
    CView* view = viewClass->CreateObject();
    if (!view) return FALSE;
    // As a child, the view is deleted with the splitter and can be found by GetPane. setParent
    // also hides a widget, hence the show() below.
    view->setParent(this);
    QorSetCtrlId(view, IdFromRowCol(row, col));
    if (context) view->m_pDocument = context->m_pCurrentDoc;
    m_pColInfo[size_t(col)].nIdealSize = initial.cx;
    m_pRowInfo[size_t(row)].nIdealSize = initial.cy;
    view->show();
    return TRUE;
}

// The range checked is the row count at creation, so the slot that HideRow uses for the size of a
// hidden row can be read too. An index out of range yields zeros.
void CSplitterWnd::GetRowInfo(int row, int& cyCur, int& cyMin) const {
    cyCur = cyMin = 0;
    if (row < 0 || row >= m_nMaxRows) return;
    cyCur = m_pRowInfo[size_t(row)].nCurSize;
    cyMin = m_pRowInfo[size_t(row)].nMinSize;
}
// Stores the sizes without moving anything; call RecalcLayout afterwards.
void CSplitterWnd::SetRowInfo(int row, int cyIdeal, int cyMin) {
    if (row < 0 || row >= m_nMaxRows) return;
    m_pRowInfo[size_t(row)].nIdealSize = cyIdeal;
    m_pRowInfo[size_t(row)].nMinSize = cyMin;
}
void CSplitterWnd::GetColumnInfo(int col, int& cxCur, int& cxMin) const {
    cxCur = cxMin = 0;
    if (col < 0 || col >= m_nMaxCols) return;
    cxCur = m_pColInfo[size_t(col)].nCurSize;
    cxMin = m_pColInfo[size_t(col)].nMinSize;
}
void CSplitterWnd::SetColumnInfo(int col, int cxIdeal, int cxMin) {
    if (col < 0 || col >= m_nMaxCols) return;
    m_pColInfo[size_t(col)].nIdealSize = cxIdeal;
    m_pColInfo[size_t(col)].nMinSize = cxMin;
}

// Searches the direct children by id, whether visible or not, and returns null for an empty cell.
// Row and column are not checked against the current counts, which lets ShowRow and ShowColumn
// look up panes parked beyond the grid.
QWidget* CSplitterWnd::GetPane(int row, int col) const {
    int id = IdFromRowCol(row, col);
    for (QObject* o : children())
        if (auto* w = qobject_cast<QWidget*>(o); w && !w->isWindow() && QorCtrlId(w) == id) return w;
    return nullptr;
}

// Reverses IdFromRowCol: an id 18 above AFX_IDW_PANE_FIRST is row 1, column 2. Just direct
// children within the current counts qualify, so a control inside a view does not. The outputs may
// be null and are left alone on failure.
BOOL CSplitterWnd::IsChildPane(QWidget* wnd, int* row, int* col) const {
    if (!wnd || wnd->parentWidget() != this) return FALSE;
    int id = QorCtrlId(wnd) - AFX_IDW_PANE_FIRST;
    int r = id / 16, c = id % 16;
    if (id < 0 || r >= m_nRows || c >= m_nCols) return FALSE;
    if (row) *row = r;
    if (col) *col = c;
    return TRUE;
}

// With a width of 300, a border of 2 and the vertical scroll style, the area runs from x = 2 to
// 282, the right edge not included.
CRect CSplitterWnd::GetInsideRect() const {
    CRect r(0, 0, width(), height());
    r.DeflateRect(m_cxBorder, m_cyBorder);
    if (m_bHasVScroll) r.right -= kScrollBar;
    if (m_bHasHScroll) r.bottom -= kScrollBar;
    return r;
}

// Does nothing before CreateStatic. Must run after any change of ideal sizes, counts or pane ids,
// since it is what computes the current sizes and places the panes.
void CSplitterWnd::RecalcLayout() {
    if (!m_nRows || !m_nCols) return;
    CRect client(0, 0, width(), height());
    client.DeflateRect(m_cxBorder, m_cyBorder);
    CRect inside = GetInsideRect();
    LayoutRowCol(m_pColInfo, m_nCols, inside.Width(), m_cxSplitterGap);
    LayoutRowCol(m_pRowInfo, m_nRows, inside.Height(), m_cySplitterGap);
    int x = client.left;
    for (int col = 0; col < m_nCols; col++) {
        int cx = m_pColInfo[size_t(col)].nCurSize;
        int y = client.top;
        for (int row = 0; row < m_nRows; row++) {
            int cy = m_pRowInfo[size_t(row)].nCurSize;
            if (QWidget* pane = GetPane(row, col)) pane->setGeometry(x, y, cx, cy);
            y += cy + m_cySplitterGap;
        }
        x += cx + m_cxSplitterGap;
    }
    // The bars and borders are painted by the splitter itself, so moving the panes alone would
    // leave them at their old places.
    update();
}

void CSplitterWnd::resizeEvent(QResizeEvent*) {
    RecalcLayout();
}

// Returns a hit code for a point in the splitter's coordinates. Bars are tested by the width of
// the gap between panes, and a point in both a column gap and a row gap is an intersection.
int CSplitterWnd::HitTest(CPoint pt) const {
    CRect client(0, 0, width(), height());
    client.DeflateRect(m_cxBorder, m_cyBorder);
    CRect inside = GetInsideRect();
    auto in = [&](const CRect& r) { return pt.x >= r.left && pt.x < r.right && pt.y >= r.top && pt.y < r.bottom; };
    // A split box exists only while fewer rows are shown than were created. The boxes are tested
    // first because they lie in the scroll-bar strips, which the bar tests below also cover.
    if (m_bHasVScroll && m_nRows < m_nMaxRows &&
        in(CRect(inside.right, client.top, client.right, client.top + m_cySplitter)))
        return vSplitterBox;
    if (m_bHasHScroll && m_nCols < m_nMaxCols &&
        in(CRect(client.left, inside.bottom, client.left + m_cxSplitter, client.bottom)))
        return hSplitterBox;
    // The loop stops at the column whose following gap holds the point; running through to the
    // last column means no vertical bar was hit.
    int col = 0, x = client.left;
    for (; col < m_nCols - 1; col++) {
        x += m_pColInfo[size_t(col)].nCurSize;
        if (pt.x >= x && pt.x < x + m_cxSplitterGap) break;
        x += m_cxSplitterGap;
    }
    int row = 0, y = client.top;
    for (; row < m_nRows - 1; row++) {
        y += m_pRowInfo[size_t(row)].nCurSize;
        if (pt.y >= y && pt.y < y + m_cySplitterGap) break;
        y += m_cySplitterGap;
    }
    if (!in(client)) return noHit;
    // Intersections are numbered 15 to a row: row 1, column 2 gives 301 + 15 + 2 = 318.
    // StartTracking and StopTracking decode it with / 15 and % 15.
    if (col != m_nCols - 1) return row != m_nRows - 1 ? splitterIntersection1 + row * 15 + col : vSplitterBar1 + col;
    if (row != m_nRows - 1) return hSplitterBar1 + row;
    return noHit;
}

CRect CSplitterWnd::GetHitRect(int ht) const {
    CRect client(0, 0, width(), height());
    client.DeflateRect(m_cxBorder, m_cyBorder);
    CRect inside = GetInsideRect();
    // A box yields a bar across the whole inside area, the shape to be dragged, not the small box
    // itself.
    if (ht == vSplitterBox) return CRect(inside.left, client.top, inside.right, client.top + m_cySplitter);
    if (ht == hSplitterBox) return CRect(client.left, inside.top, client.left + m_cxSplitter, inside.bottom);
    if (ht >= vSplitterBar1 && ht <= vSplitterBar15) {
        int x = client.left;
        // Sums the columns up to the bar, with a gap before each but the first. With border 2, gap
        // 7 and columns of 100 and 80, code 102 gives x = 2 + 100 + 7 + 80 = 189.
        for (int c = 0; c <= ht - vSplitterBar1 && c < m_nCols; c++)
            x += m_pColInfo[size_t(c)].nCurSize + (c ? m_cxSplitterGap : 0);
        return CRect(x, inside.top, x + m_cxSplitter, inside.bottom);
    }
    if (ht >= hSplitterBar1 && ht <= hSplitterBar15) {
        int y = client.top;
        for (int r = 0; r <= ht - hSplitterBar1 && r < m_nRows; r++)
            y += m_pRowInfo[size_t(r)].nCurSize + (r ? m_cySplitterGap : 0);
        return CRect(inside.left, y, inside.right, y + m_cySplitter);
    }
    // Intersection codes also end here and give an empty rectangle; StartTracking asks for their
    // two bars separately.
    return CRect();
}

// Slot 0 holds the band of the dragged bar, slot 1 that of the row bar in an intersection drag.
// The bands are made on first use, reused by later drags and deleted by Qt with the splitter.
void CSplitterWnd::OnInvertTracker(const CRect& rect, int which) {
    if (!m_tracker[which]) m_tracker[which] = new QRubberBand(QRubberBand::Rectangle, this);
    m_tracker[which]->setGeometry(rect.toQRect());
    m_tracker[which]->show();
    m_tracker[which]->raise();
}

// Begins a drag if the code has a rectangle. m_bTracking is set only after that check, so callers
// can test it to learn whether a drag began.
void CSplitterWnd::StartTracking(int ht) {
    if (ht == noHit || m_bTracking) return;
    m_bTracking2 = FALSE;
    m_rectLimit = GetInsideRect();
    if (ht >= splitterIntersection1 && ht <= splitterIntersection225) {
        int row = (ht - splitterIntersection1) / 15, col = (ht - splitterIntersection1) % 15;
        m_rectTracker = GetHitRect(vSplitterBar1 + col);
        m_rectTracker2 = GetHitRect(hSplitterBar1 + row);
        m_bTracking2 = TRUE;
    } else {
        m_rectTracker = GetHitRect(ht);
    }
    if (m_rectTracker.Width() <= 0 && m_rectTracker.Height() <= 0) return;
    // Key events go to the widget with focus, so Escape can cancel the drag only if the splitter
    // takes it.
    setFocus();
    repaint();
    // repaint() draws at once instead of waiting for the event loop, so the panes are up to date
    // before the band appears over them.
    for (QWidget* w : findChildren<QWidget*>()) w->repaint();
    m_bTracking = TRUE;
    m_htTrack = ht;
    OnInvertTracker(m_rectTracker, 0);
    if (m_bTracking2) OnInvertTracker(m_rectTracker2, 1);
}

// Ends a drag. When not accepted, the sizes stay as they were, because the drag itself moved only
// the bands.
void CSplitterWnd::StopTracking(BOOL accept) {
    if (!m_bTracking) return;
    for (QRubberBand* band : m_tracker)
        if (band) band->hide();
    m_bTracking = FALSE;
    if (!accept) return;
    CRect client(0, 0, width(), height());
    client.DeflateRect(m_cxBorder, m_cyBorder);
    // The distance from the column's left edge to the dragged bar becomes its ideal width, or 0
    // (hidden) if below the minimum. With border 2, gap 7 and a first column of 100, dropping the
    // second bar at x = 209 gives 209 - 109 = 100. Later columns keep their ideal sizes and the
    // last takes up the difference.
    auto trackCol = [&](int col, int x) {
        int left = client.left;
        for (int c = 0; c < col; c++) left += m_pColInfo[size_t(c)].nCurSize + m_cxSplitterGap;
        auto& info = m_pColInfo[size_t(col)];
        info.nIdealSize = x - left < info.nMinSize ? 0 : x - left;
    };
    auto trackRow = [&](int row, int y) {
        int top = client.top;
        for (int r = 0; r < row; r++) top += m_pRowInfo[size_t(r)].nCurSize + m_cySplitterGap;
        auto& info = m_pRowInfo[size_t(row)];
        info.nIdealSize = y - top < info.nMinSize ? 0 : y - top;
    };
    int ht = m_htTrack;
    if (ht >= vSplitterBar1 && ht <= vSplitterBar15) {
        trackCol(ht - vSplitterBar1, m_rectTracker.left);
    } else if (ht >= hSplitterBar1 && ht <= hSplitterBar15) {
        trackRow(ht - hSplitterBar1, m_rectTracker.top);
    } else if (ht >= splitterIntersection1 && ht <= splitterIntersection225) {
        // In an intersection drag the first rectangle is the column bar and the second the row
        // bar, so each axis reads its own.
        trackCol((ht - splitterIntersection1) % 15, m_rectTracker.left);
        trackRow((ht - splitterIntersection1) / 15, m_rectTracker2.top);
    } else {
        return; // a split box: the rows and columns of a static splitter stay
    }
    RecalcLayout();
}

void CSplitterWnd::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton || m_bTracking) return QWidget::mousePressEvent(e);
    QPoint p = e->position().toPoint();
    int ht = HitTest(CPoint(p.x(), p.y()));
    StartTracking(ht);
    // The offset keeps the grabbed point under the mouse: a bar at 102 grabbed at 105 gives 3, and
    // a move to 155 puts it at 152. Here y is measured from the row bar of an intersection.
    if (m_bTracking) m_ptTrackOffset = CPoint(p.x() - m_rectTracker.left, p.y() - m_rectTracker2.top);
    // A single bar uses only the first rectangle; the second does not belong to this drag.
    if (m_bTracking && !m_bTracking2) m_ptTrackOffset.y = p.y() - m_rectTracker.top;
}

// Without a drag it just picks the cursor for the bar below the mouse. During one it moves the
// bands, and the panes follow on release.
void CSplitterWnd::mouseMoveEvent(QMouseEvent* e) {
    QPoint p = e->position().toPoint();
    if (!m_bTracking) {
        int ht = HitTest(CPoint(p.x(), p.y()));
        if (ht >= vSplitterBar1 && ht <= vSplitterBar15)
            setCursor(Qt::SizeHorCursor);
        else if (ht >= hSplitterBar1 && ht <= hSplitterBar15)
            setCursor(Qt::SizeVerCursor);
        else if (ht >= splitterIntersection1 && ht <= splitterIntersection225)
            setCursor(Qt::SizeAllCursor);
        else
            unsetCursor();
        return;
    }
    // Limits the left edge so that the whole bar stays inside: with limits 2 to 298 and a width of
    // 7, the furthest left edge is 291.
    auto moveX = [&](CRect& r) {
        int w = r.Width();
        int x = std::clamp(int(p.x() - m_ptTrackOffset.x), int(m_rectLimit.left), int(m_rectLimit.right) - w);
        r.left = x;
        r.right = x + w;
    };
    auto moveY = [&](CRect& r, LONG offset) {
        int h = r.Height();
        int y = std::clamp(int(p.y() - offset), int(m_rectLimit.top), int(m_rectLimit.bottom) - h);
        r.top = y;
        r.bottom = y + h;
    };
    int ht = m_htTrack;
    // An intersection moves the column bar sideways here and the row bar up or down below. A split
    // box matches none of these tests, so its band stays put.
    if ((ht >= vSplitterBar1 && ht <= vSplitterBar15) || m_bTracking2) moveX(m_rectTracker);
    if (ht >= hSplitterBar1 && ht <= hSplitterBar15) moveY(m_rectTracker, m_ptTrackOffset.y);
    if (m_bTracking2) moveY(m_rectTracker2, m_ptTrackOffset.y);
    OnInvertTracker(m_rectTracker, 0);
    if (m_bTracking2) OnInvertTracker(m_rectTracker2, 1);
}

void CSplitterWnd::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && m_bTracking) {
        StopTracking(TRUE);
        return;
    }
    QWidget::mouseReleaseEvent(e);
}

void CSplitterWnd::keyPressEvent(QKeyEvent* e) {
    if (m_bTracking && e->key() == Qt::Key_Escape) {
        StopTracking(FALSE);
        return;
    }
    QWidget::keyPressEvent(e);
}

QWidget* CSplitterWnd::GetActivePane(int* row, int* col) {
    QWidget* focus = QApplication::focusWidget();
    return IsChildPane(focus, row, col) ? focus : nullptr;
}

// A given wnd takes precedence, and row and col are then ignored. An empty cell leaves the focus
// where it is.
void CSplitterWnd::SetActivePane(int row, int col, QWidget* wnd) {
    QWidget* w = wnd ? wnd : GetPane(row, col);
    if (w) w->setFocus(Qt::OtherFocusReason);
}

BOOL CSplitterWnd::OnCommand(WPARAM, LPARAM) {
    return FALSE;
}
BOOL CSplitterWnd::OnNotify(WPARAM, LPARAM, LRESULT*) {
    return FALSE;
}

// The parent's end of the chain begun in CView::OnMessage. The handlers are virtual, so in a
// CFlatSplitter this call reaches the overrides that forward to its own parent. Other messages
// stop here with 0.
LRESULT CSplitterWnd::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_COMMAND) return OnCommand(wParam, lParam);
    if (msg == WM_NOTIFY) {
        LRESULT result = 0;
        OnNotify(wParam, lParam, &result);
        return result;
    }
    return 0;
}

void CSplitterWnd::OnDrawSplitter(QPainter* dc, ESplitType type, const CRect& rect) {
    // Without a painter the call is a request to repaint that area later.
    if (!dc) {
        update(rect.toQRect());
        return;
    }
    switch (type) {
    case splitBorder:
        QorFrameRect(dc, rect, GetSysColor(COLOR_BTNSHADOW));
        QorFrameRect(dc, CRect(rect.left + 1, rect.top + 1, rect.right - 1, rect.bottom - 1),
                     GetSysColor(COLOR_WINDOWFRAME));
        break;
    default:
        QorFillRect(dc, rect, GetSysColor(COLOR_BTNFACE));
    }
}

// Steps by share, bar and share, while RecalcLayout steps by the gap. The two agree as long as gap
// = bar + 2 * share, as with 7 = 7 + 0; change these fields together.
void CSplitterWnd::DrawAllSplitBars(QPainter* dc, int right, int bottom) {
    CRect client(0, 0, width(), height());
    client.DeflateRect(m_cxBorder, m_cyBorder);
    CRect rect = client;
    for (int col = 0; col < m_nCols - 1; col++) {
        rect.left += m_pColInfo[size_t(col)].nCurSize + m_cxBorderShare;
        rect.right = rect.left + m_cxSplitter;
        if (rect.left > right) break;
        OnDrawSplitter(dc, splitBar, CRect(rect.left, client.top, rect.right, bottom));
        rect.left = rect.right + m_cxBorderShare;
    }
    rect = client;
    for (int row = 0; row < m_nRows - 1; row++) {
        rect.top += m_pRowInfo[size_t(row)].nCurSize + m_cyBorderShare;
        rect.bottom = rect.top + m_cySplitter;
        if (rect.top > bottom) break;
        OnDrawSplitter(dc, splitBar, CRect(client.left, rect.top, right, rect.bottom));
        rect.top = rect.bottom + m_cyBorderShare;
    }
    // Each pane's border, in the ring of m_cxBorder around it.
    int x = client.left;
    // The borders come after the bars because their rings overlap them. With an 8-px bar at 102 to
    // 110 and border 2, the neighbouring rings take 2 px on each side and leave 104 to 108 of the
    // bar visible.
    for (int col = 0; col < m_nCols; col++) {
        int cx = m_pColInfo[size_t(col)].nCurSize;
        int y = client.top;
        for (int row = 0; row < m_nRows; row++) {
            int cy = m_pRowInfo[size_t(row)].nCurSize;
            OnDrawSplitter(dc, splitBorder, CRect(x - m_cxBorder, y - m_cyBorder, x + cx + m_cxBorder, y + cy + m_cyBorder));
            y += cy + m_cySplitterGap;
        }
        x += cx + m_cxSplitterGap;
    }
}

void CSplitterWnd::OnPaint(QPainter* dc) {
    CRect client(0, 0, width(), height());
    client.DeflateRect(m_cxBorder, m_cyBorder);
    CRect inside = GetInsideRect();
    if (m_bHasVScroll && m_nRows < m_nMaxRows)
        OnDrawSplitter(dc, splitBox, CRect(inside.right, client.top, client.right, client.top + m_cySplitter));
    if (m_bHasHScroll && m_nCols < m_nMaxCols)
        OnDrawSplitter(dc, splitBox, CRect(client.left, inside.bottom, client.left + m_cxSplitter, client.bottom));
    DrawAllSplitBars(dc, inside.right, inside.bottom);
}

void CSplitterWnd::paintEvent(QPaintEvent*) {
    QPainter p(this);
    OnPaint(&p);
}

// The flat splitter.

CFlatSplitter::CFlatSplitter() {
    // The border share stays 0, so bar and gap must be equal for the painted bars to match the
    // layout.
    m_cxSplitter = m_cySplitter = 8;
    m_cxSplitterGap = m_cySplitterGap = 8;
}

void CFlatSplitter::OnDrawSplitter(QPainter* dc, ESplitType type, const CRect& rect) {
    if (!dc) {
        update(rect.toQRect());
        return;
    }
    switch (type) {
    case splitBox: {
        // Two 3-D frames, white inside.
        CRect r = rect;
        // The top and left strips stop one pixel short, so the top-right and bottom-left corners
        // belong to the bottom-right colour.
        auto frame3d = [dc](const CRect& f, COLORREF topLeft, COLORREF bottomRight) {
            QorFillRect(dc, CRect(f.left, f.top, f.right - 1, f.top + 1), topLeft);
            QorFillRect(dc, CRect(f.left, f.top, f.left + 1, f.bottom - 1), topLeft);
            QorFillRect(dc, CRect(f.right - 1, f.top, f.right, f.bottom), bottomRight);
            QorFillRect(dc, CRect(f.left, f.bottom - 1, f.right, f.bottom), bottomRight);
        };
        frame3d(r, g_uiMetrics.clrBtnFace, g_uiMetrics.clrWndFrame);
        r.DeflateRect(1, 1);
        frame3d(r, g_uiMetrics.clrBtnHilight, g_uiMetrics.clrBtnShadow);
        r.DeflateRect(1, 1);
        QorFillRect(dc, r, 0xFFFFFF);
        break;
    }
    case splitBar:
    case splitIntersection:
        QorFillRect(dc, rect, 0xFFFFFF);
        break;
    case splitBorder:
        QorFrameRect(dc, rect, 0x808080);
        QorFrameRect(dc, CRect(rect.left + 1, rect.top + 1, rect.right - 1, rect.bottom - 1), 0xFFFFFF);
        break;
    }
}

// Differs from the base in that the bars reach 4 px beyond the inside area, the split boxes run to
// the window's edge, and the crossings are painted separately.
void CFlatSplitter::OnPaint(QPainter* dc) {
    CRect c(0, 0, width(), height());
    CRect p = GetInsideRect();
    CRect inside = p;
    p.left -= 4;
    p.top -= 4;
    p.right += 4;
    p.bottom += 4;
    if (m_bHasVScroll && m_nRows < m_nMaxRows)
        OnDrawSplitter(dc, splitBox, CRect(p.right, c.top, c.right, c.top + m_cySplitter));
    if (m_bHasHScroll && m_nCols < m_nMaxCols)
        OnDrawSplitter(dc, splitBox, CRect(c.left, p.bottom, c.left + m_cxSplitter, c.bottom));
    DrawAllSplitBars(dc, p.right, p.bottom);
    // Where the row and column bars cross, inside the panes' area.
    dc->save();
    // The clip keeps the crossings out of the margin and scroll-bar strips. They are painted after
    // DrawAllSplitBars, so they cover the corners of the pane borders that reach into the
    // crossing.
    dc->setClipRect(inside.toQRect());
    CRect client(0, 0, width(), height());
    client.DeflateRect(m_cxBorder, m_cyBorder);
    int y = client.top;
    for (int row = 0; row < m_nRows - 1; row++) {
        y += m_pRowInfo[size_t(row)].nCurSize + m_cyBorderShare;
        int x = client.left;
        for (int col = 0; col < m_nCols - 1; col++) {
            x += m_pColInfo[size_t(col)].nCurSize + m_cxBorderShare;
            OnDrawSplitter(dc, splitIntersection, CRect(x, y, x + m_cxSplitter, y + m_cySplitter));
            x += m_cxSplitter + m_cxBorderShare;
        }
        y += m_cySplitter + m_cyBorderShare;
    }
    dc->restore();
}

void CFlatSplitter::StartTracking(int ht) {
    // As the base: the active view is not told that its frame is deactivated, so the splitter may live
    // in any parent window.
    CSplitterWnd::StartTracking(ht);
}

QWidget* CFlatSplitter::GetActivePane(int* row, int* col) {
    QWidget* focus = QApplication::focusWidget();
    return IsChildPane(focus, row, col) ? focus : nullptr;
}

void CFlatSplitter::SetActivePane(int row, int col, QWidget* wnd) {
    QWidget* w = wnd ? wnd : GetPane(row, col);
    if (w) w->setFocus(Qt::OtherFocusReason);
}

BOOL CFlatSplitter::OnCommand(WPARAM wParam, LPARAM lParam) {
    if (CSplitterWnd::OnCommand(wParam, lParam)) return TRUE;
    // The base handles no command, so each one is offered to the parent, and its answer decides
    // whether it counts as handled.
    return BOOL(QorSendToParent(this, WM_COMMAND, wParam, lParam));
}

// Reports every notification as handled, with the parent's answer in result, which must not be
// null.
BOOL CFlatSplitter::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) {
    if (CSplitterWnd::OnNotify(wParam, lParam, result)) return TRUE;
    *result = QorSendToParent(this, WM_NOTIFY, wParam, lParam);
    return TRUE;
}

// Parks the panes of the row under the row number equal to the old row count and moves those below
// up by one. With 3 rows, hiding row 1 renumbers its panes to row 3 and row 2 to row 1, leaving
// rows 0 and 1 in the grid. The panes stay alive for ShowRow.
void CFlatSplitter::HideRow(int rowHide) {
    // One row or column hidden at a time, and never the last one left.
    if (m_nHiddenRow >= 0 || m_nHiddenCol >= 0 || rowHide < 0 || rowHide >= m_nRows || m_nRows < 2) return;
    m_nHiddenRow = rowHide;
    int rowActive = 0, colActive = 0;
    // The focus moves to the next row, or the first after the last, while the ids still describe
    // the old grid.
    if (GetActivePane(&rowActive, &colActive) && rowActive == rowHide) {
        if (++rowActive >= m_nRows) rowActive = 0;
        SetActivePane(rowActive, colActive);
    }
    for (int col = 0; col < m_nCols; col++) {
        QWidget* hide = GetPane(rowHide, col);
        std::vector<QWidget*> below;
        // The panes are collected before any id changes, because GetPane searches by id and would
        // find the wrong ones halfway through.
        for (int row = rowHide + 1; row < m_nRows; row++) below.push_back(GetPane(row, col));
        if (hide) {
            hide->hide();
            QorSetCtrlId(hide, IdFromRowCol(m_nRows, col));
        }
        for (int row = rowHide + 1; row < m_nRows; row++)
            if (QWidget* pane = below[size_t(row - rowHide - 1)]) QorSetCtrlId(pane, IdFromRowCol(row - 1, col));
    }
    int size = m_pRowInfo[size_t(rowHide)].nCurSize;
    m_nRows--;
    // The slot just past the shown rows is not touched by the layout, so it can keep the hidden
    // row's height until ShowRow.
    m_pRowInfo[size_t(m_nRows)].nCurSize = size;
    RecalcLayout();
}

// Undoes HideRow: the rows from the old position on move down by one and the parked panes return
// to their place. Does nothing when no row is hidden.
void CFlatSplitter::ShowRow() {
    if (m_nHiddenRow < 0) return;
    int rowNew = m_nHiddenRow;
    m_nRows++;
    for (int col = 0; col < m_nCols; col++) {
        QWidget* show = GetPane(m_nRows, col); // the id of (row count before hiding, col)
        std::vector<QWidget*> moving;
        for (int row = m_nRows - 2; row >= rowNew; row--) moving.push_back(GetPane(row, col));
        int i = 0;
        for (int row = m_nRows - 2; row >= rowNew; row--, i++)
            if (QWidget* pane = moving[size_t(i)]) QorSetCtrlId(pane, IdFromRowCol(row + 1, col));
        if (show) {
            QorSetCtrlId(show, IdFromRowCol(rowNew, col));
            show->show();
        }
    }
    // Reads the parked height first, since the next layout overwrites that slot. With heights 100,
    // 50 and the rest, hiding row 1 left 50 in slot 2; now row 1 gets 50 as its ideal height again
    // and row 2 inherits the current height of slot 1.
    int stored = m_pRowInfo[size_t(m_nRows - 1)].nCurSize;
    for (int row = m_nRows - 1; row > rowNew; row--)
        m_pRowInfo[size_t(row)].nIdealSize = m_pRowInfo[size_t(row - 1)].nCurSize;
    m_pRowInfo[size_t(rowNew)].nIdealSize = stored;
    m_nHiddenRow = -1;
    RecalcLayout();
}

// The counterpart of HideRow for columns: with 3 columns, hiding column 0 parks its panes as
// column 3 and renumbers 1 and 2 to 0 and 1. A hidden row also blocks it.
void CFlatSplitter::HideColumn(int colHide) {
    if (m_nHiddenRow >= 0 || m_nHiddenCol >= 0 || colHide < 0 || colHide >= m_nCols || m_nCols < 2) return;
    m_nHiddenCol = colHide;
    int rowActive = 0, colActive = 0;
    if (GetActivePane(&rowActive, &colActive) && colActive == colHide) {
        if (++colActive >= m_nCols) colActive = 0;
        SetActivePane(rowActive, colActive);
    }
    for (int row = 0; row < m_nRows; row++) {
        QWidget* hide = GetPane(row, colHide);
        std::vector<QWidget*> right;
        for (int col = colHide + 1; col < m_nCols; col++) right.push_back(GetPane(row, col));
        if (hide) {
            hide->hide();
            QorSetCtrlId(hide, IdFromRowCol(row, m_nCols));
        }
        for (int col = colHide + 1; col < m_nCols; col++)
            if (QWidget* pane = right[size_t(col - colHide - 1)]) QorSetCtrlId(pane, IdFromRowCol(row, col - 1));
    }
    int size = m_pColInfo[size_t(colHide)].nCurSize;
    m_nCols--;
    // Keeps the width for ShowColumn, in the slot that has just left the grid.
    m_pColInfo[size_t(m_nCols)].nCurSize = size;
    RecalcLayout();
}

void CFlatSplitter::ShowColumn() {
    if (m_nHiddenCol < 0) return;
    int colNew = m_nHiddenCol;
    m_nCols++;
    for (int row = 0; row < m_nRows; row++) {
        QWidget* show = GetPane(row, m_nCols);
        std::vector<QWidget*> moving;
        for (int col = m_nCols - 2; col >= colNew; col--) moving.push_back(GetPane(row, col));
        int i = 0;
        for (int col = m_nCols - 2; col >= colNew; col--, i++)
            if (QWidget* pane = moving[size_t(i)]) QorSetCtrlId(pane, IdFromRowCol(row, col + 1));
        if (show) {
            QorSetCtrlId(show, IdFromRowCol(row, colNew));
            show->show();
        }
    }
    // Shown columns shift by their current widths, not their ideal ones, so they come back as wide
    // as they were on screen.
    int stored = m_pColInfo[size_t(m_nCols - 1)].nCurSize;
    for (int col = m_nCols - 1; col > colNew; col--)
        m_pColInfo[size_t(col)].nIdealSize = m_pColInfo[size_t(col - 1)].nCurSize;
    m_pColInfo[size_t(colNew)].nIdealSize = stored;
    m_nHiddenCol = -1;
    RecalcLayout();
}

// Deletes the view in a cell and creates one of another class with the same document; pointers to
// the old view become invalid. Row and col must be valid, as they index the info vectors directly.
// Returns FALSE if the cell already has that class.
BOOL CFlatSplitter::ReplaceView(int row, int col, CRuntimeClass* viewClass) {
    auto* old = dynamic_cast<CView*>(GetPane(row, col));
    if (!viewClass || (old && old->GetRuntimeClass() == viewClass)) return FALSE;
    CCreateContext context;
    context.m_pNewViewClass = viewClass;
    context.m_pCurrentDoc = old ? old->m_pDocument : nullptr;
    // Copied because CreateView overwrites the ideal sizes of the row and column; they are put
    // back afterwards so that the layout does not change.
    CRowColInfo rowInfo = m_pRowInfo[size_t(row)], colInfo = m_pColInfo[size_t(col)];
    // The old view must go first, since CreateView refuses an occupied cell.
    if (QWidget* pane = GetPane(row, col)) delete pane;
    if (!CreateView(row, col, viewClass, CSize(colInfo.nCurSize, rowInfo.nCurSize), &context)) return FALSE;
    m_pRowInfo[size_t(row)].nIdealSize = rowInfo.nIdealSize;
    m_pColInfo[size_t(col)].nIdealSize = colInfo.nIdealSize;
    RecalcLayout();
    return TRUE;
}

// Puts an existing view into a cell and hides the one there, which stays a child of the splitter
// and can be switched back later. Returns FALSE for a null view or one already in the cell.
BOOL CFlatSplitter::SwitchView(int row, int col, CView* view) {
    QWidget* old = GetPane(row, col);
    if (!view || old == view) return FALSE;
    if (view->parentWidget() != this) view->setParent(this);
    int id = IdFromRowCol(row, col);
    // The two views trade ids. If the old one kept its own, two children would share the cell's id
    // and GetPane could return the hidden one.
    int other = QorCtrlId(view);
    if (old) {
        QorSetCtrlId(old, other);
        old->hide();
    }
    QorSetCtrlId(view, id);
    view->show();
    RecalcLayout();
    return TRUE;
}
