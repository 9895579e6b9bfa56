/*
 * Implements a frameless top-level window with its own caption, borders and title buttons, a
 * gradient side panel of clickable items, and a tab control with a flat-drawn variant. In the
 * frame, a press is hit-tested and becomes a system command; a move or resize goes to the window
 * system or, if that declines, is tracked here under a mouse grab until release. Panel and tabs
 * report clicks to their parent as messages. Painting and hit testing share the same rectangles:
 * the panel stores them in Layout, which must run after items or width change, while the tabs
 * compute them on demand.
 */
#include "QorFrame.h"
#include <QCloseEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QTextLayout>
#include <QWindow>
#include <algorithm>

namespace {
// The window region of a rounded rectangle with 6 x 6 corners.
QRegion roundRegion(int w, int h) {
    QRegion region(0, 0, w, h);
    // Pixels cut from both ends of the first three rows and, mirrored, of the last three: two in
    // the outermost row, then one and one.
    const int cut[3] = {2, 1, 1};
    for (int i = 0; i < 3; i++) {
        int c = cut[i];
        region -= QRegion(0, i, c, 1);
        region -= QRegion(w - c, i, c, 1);
        region -= QRegion(0, h - 1 - i, c, 1);
        region -= QRegion(w - c, h - 1 - i, c, 1);
    }
    return region;
}

int edgeOf(int hit) {
    switch (hit) {
    case HTLEFT:
        return WMSZ_LEFT;
    case HTRIGHT:
        return WMSZ_RIGHT;
    case HTTOP:
        return WMSZ_TOP;
    case HTTOPLEFT:
        return WMSZ_TOPLEFT;
    case HTTOPRIGHT:
        return WMSZ_TOPRIGHT;
    case HTBOTTOM:
        return WMSZ_BOTTOM;
    case HTBOTTOMLEFT:
        return WMSZ_BOTTOMLEFT;
    case HTBOTTOMRIGHT:
        return WMSZ_BOTTOMRIGHT;
    default:
        // Zero is no WMSZ value, so mousePressEvent can use the result directly as a test for a
        // border hit.
        return 0;
    }
}

// A corner yields two flags, so the window system's resize and the tracking in mouseMoveEvent can
// both treat a corner as two independent sides.
Qt::Edges qtEdges(int edge) {
    Qt::Edges e;
    if (edge == WMSZ_LEFT || edge == WMSZ_TOPLEFT || edge == WMSZ_BOTTOMLEFT) e |= Qt::LeftEdge;
    if (edge == WMSZ_RIGHT || edge == WMSZ_TOPRIGHT || edge == WMSZ_BOTTOMRIGHT) e |= Qt::RightEdge;
    if (edge == WMSZ_TOP || edge == WMSZ_TOPLEFT || edge == WMSZ_TOPRIGHT) e |= Qt::TopEdge;
    if (edge == WMSZ_BOTTOM || edge == WMSZ_BOTTOMLEFT || edge == WMSZ_BOTTOMRIGHT) e |= Qt::BottomEdge;
    return e;
}

QAction* addSysEntry(QMenu* m, const char* text, UINT command) {
    QAction* a = m->addAction(QString::fromLatin1(text));
    // The command travels in the action's data; the menu's handlers read it back from there
    // instead of comparing texts.
    a->setData(command);
    return a;
}
} // namespace

// ---- CQorFrame ----

CQorFrame::CQorFrame(QWidget* parent) : QWidget(parent, Qt::Window | Qt::FramelessWindowHint) {
    // Moves must arrive with no button down, or the resize cursors would not appear while the
    // pointer passes over the border.
    setMouseTracking(true);
    // The manual resize in mouseMoveEvent reads these limits back to stop a dragged edge.
    setMinimumSize(300, 260); // the minimum tracking size
    setFont(QorGuiFont());
    m_sysMenu = new QMenu(this);
    addSysEntry(m_sysMenu, "&Restore", SC_RESTORE);
    addSysEntry(m_sysMenu, "Mi&nimize", SC_MINIMIZE);
    addSysEntry(m_sysMenu, "Ma&ximize", SC_MAXIMIZE);
    m_sysMenu->addSeparator();
    addSysEntry(m_sysMenu, "&Close", SC_CLOSE);
    // The entries are worked out anew at each opening, because the window state and the style bits
    // can change in between. Restore is enabled only while the window is maximized or minimized.
    connect(m_sysMenu, &QMenu::aboutToShow, this, [this] {
        for (QAction* a : m_sysMenu->actions()) {
            UINT c = a->data().toUInt();
            if (c == SC_MINIMIZE) a->setEnabled((m_style & WS_MINIMIZEBOX) && !isMinimized());
            if (c == SC_MAXIMIZE) a->setEnabled((m_style & WS_MAXIMIZEBOX) && !isMaximized());
            if (c == SC_RESTORE) a->setEnabled(isMaximized() || isMinimized());
            if (c == SC_CLOSE) a->setEnabled(!m_closeGreyed);
        }
    });
    // None of the entries starts a move or a resize, so the empty point is not used.
    connect(m_sysMenu, &QMenu::triggered, this, [this](QAction* a) { OnSysCommand(a->data().toUInt(), QPoint()); });
}

CQorFrame::~CQorFrame() {
    DetachWindow();
}

BOOL CQorFrame::Create(LPCWSTR title, const RECT& rect) {
    for (int i = 0; i < 3; i++) {
        // Buttons made by an earlier call are kept, so a Create that failed halfway can be called
        // again and goes on with the ones still absent.
        if (m_btn[i]) continue;
        auto* b = new CBmpBtn();
        if (!b->Create(3020 + i, CRect(0, 0, 0, 0), this, 3100 + i)) {
            delete b;
            return FALSE;
        }
        m_btn[i] = b;
    }
    setWindowIcon(QorAppIcon());
    setWindowTitle(QString::fromUtf16(title ? title : u""));
    AttachWindow(this);
    for (int i = 0; i < 3; i++) add_control(3100 + i);
    CRect r(rect);
    if (r.Width() > 0 && r.Height() > 0) setGeometry(r.toQRect());
    // Called directly so that the mask and the buttons are placed even when the rectangle was
    // empty and no geometry was set. It has to follow the creation of the buttons, and the null
    // event tells it to skip the base class.
    resizeEvent(nullptr);
    return TRUE;
}

QWidget* CQorFrame::ControlWidget(int id) const {
    // The result is null until Create has made that button.
    if (id >= 3100 && id <= 3102) return m_btn[id - 3100];
    return CWnd::ControlWidget(id);
}

void CQorFrame::GetClientPos(CRect& r) const {
    // Two pixels inside the client frame drawn by paintEvent, which starts at (7, 30) and ends 8
    // short of the right and bottom. A 300 x 260 window gives (9, 32, 290, 250).
    r = CRect(9, 32, width() - 10, height() - 10);
}

void CQorFrame::DisableTitleBtn(UINT index, BOOL disable) {
    // Index 0 is minimize, 1 maximize, 2 close. The first two live in the style bits that the
    // system menu reads on opening; close has its own flag because closeEvent must refuse it too.
    switch (index) {
    case 0:
        m_style = disable ? m_style & ~WS_MINIMIZEBOX : m_style | WS_MINIMIZEBOX;
        break;
    case 1:
        m_style = disable ? m_style & ~WS_MAXIMIZEBOX : m_style | WS_MAXIMIZEBOX;
        break;
    case 2:
        m_closeGreyed = disable;
        for (QAction* a : m_sysMenu->actions())
            if (a->data().toUInt() == SC_CLOSE) a->setEnabled(!disable);
        break;
    default:
        // Leaving here also keeps the index within m_btn for the line after the switch.
        return;
    }
    if (m_btn[index]) m_btn[index]->setEnabled(!disable);
}

int CQorFrame::OnNcHitTest(QPoint p) const {
    // The title buttons lie inside the caption zone, so they are tested first; otherwise a point
    // on one would count as caption and start a move.
    for (CBmpBtn* b : m_btn)
        if (b && b->isVisible() && QRect(b->mapToGlobal(QPoint(0, 0)), b->size()).contains(p)) return HTCLIENT;
    QPoint o = mapToGlobal(QPoint(0, 0));
    // Windows rectangles: right and bottom lie just outside.
    int left = o.x(), top = o.y(), right = o.x() + width(), bottom = o.y() + height();
    int x = p.x(), y = p.y();
    // Corners come before edges because their zones overlap, and they reach 6 pixels in where an
    // edge reaches 3. For a window at (100, 100), the point (105, 103) is the top left corner,
    // (103, 150) the left edge and (105, 150) already client area.
    if (x <= left + 6 && y <= top + 6) return HTTOPLEFT;
    if (x >= right - 6 && y <= top + 6) return HTTOPRIGHT;
    if (x <= left + 6 && y >= bottom - 6) return HTBOTTOMLEFT;
    if (x >= right - 6 && y >= bottom - 6) return HTBOTTOMRIGHT;
    if (x <= left + 3) return HTLEFT;
    if (x >= right - 3) return HTRIGHT;
    if (y <= top + 3) return HTTOP;
    if (y >= bottom - 3) return HTBOTTOM;
    // The 16 x 16 icon area, offsets 7 to 22 in both directions, must be taken out before the
    // caption test, which would include it.
    if (left + 6 < x && x <= left + 22 && top + 6 < y && y <= top + 22) return HTSYSMENU;
    if (y <= top + 32) return HTCAPTION;
    return HTCLIENT;
}

Qt::CursorShape CQorFrame::CursorOf(int hit) {
    switch (hit) {
    case HTLEFT:
    case HTRIGHT:
        return Qt::SizeHorCursor;
    case HTTOP:
    case HTBOTTOM:
        return Qt::SizeVerCursor;
    case HTTOPLEFT:
    case HTBOTTOMRIGHT:
        return Qt::SizeFDiagCursor;
    case HTTOPRIGHT:
    case HTBOTTOMLEFT:
        return Qt::SizeBDiagCursor;
    default:
        return Qt::ArrowCursor;
    }
}

void CQorFrame::OnSysCommand(UINT command, QPoint at) {
    // The low four bits are masked off because SC_SIZE carries the dragged edge in them; the
    // SC_SIZE case reads them from the unmasked command.
    switch (command & 0xFFF0u) {
    case SC_MINIMIZE:
        showMinimized();
        return;
    case SC_MAXIMIZE:
        showMaximized();
        return;
    case SC_RESTORE:
        showNormal();
        return;
    case SC_CLOSE:
        close();
        return;
    case SC_MOVE:
        // The window system's own move is preferred. If there is no native window yet or the
        // request is declined, m_track becomes -1 for a move handled here; 0 means idle and a WMSZ
        // value means a resize.
        if (windowHandle() && windowHandle()->startSystemMove()) return;
        m_track = -1;
        break;
    case SC_SIZE: {
        int edge = int(command & 0xF);
        // A plain SC_SIZE without an edge has 0 here and does nothing.
        if (edge < WMSZ_LEFT || edge > WMSZ_BOTTOMRIGHT) return;
        if (windowHandle() && windowHandle()->startSystemResize(qtEdges(edge))) return;
        m_track = edge;
        break;
    }
    default:
        return;
    }
    // Reached only for a move or resize tracked here. The start point and geometry stay fixed for
    // the whole drag, and the grab keeps moves coming when the pointer leaves the window.
    m_trackFrom = at;
    m_trackStart = geometry();
    grabMouse();
}

LRESULT CQorFrame::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        switch (LOWORD(wParam)) {
        case IDC_TITLE_MIN:
            OnSysCommand(SC_MINIMIZE, QPoint());
            return 0;
        case IDC_TITLE_MAX:
            // One button serves both ways: it restores a maximized window and maximizes any other.
            OnSysCommand(isMaximized() ? SC_RESTORE : SC_MAXIMIZE, QPoint());
            return 0;
        case IDC_TITLE_CLOSE:
            OnSysCommand(SC_CLOSE, QPoint());
            return 0;
        default:
            break;
        }
    }
    if (msg == WM_SYSCOMMAND) {
        // Going through short keeps the sign of screen coordinates left of or above the primary
        // screen: -20 arrives as 0xFFEC and becomes -20 again.
        OnSysCommand(UINT(wParam), QPoint(short(LOWORD(lParam)), short(HIWORD(lParam))));
        return 0;
    }
    return CWnd::OnMessage(msg, wParam, lParam);
}

void CQorFrame::closeEvent(QCloseEvent* e) {
    // A close from the window system is SC_CLOSE: refused while it is greyed.
    if (m_closeGreyed) e->ignore();
    else QWidget::closeEvent(e);
}

void CQorFrame::resizeEvent(QResizeEvent* e) {
    // Create passes null to get the placement without a real resize event.
    if (e) QWidget::resizeEvent(e);
    int cx = width(), cy = height(), lw = m_lastWidth, lh = m_lastHeight;
    setMask(roundRegion(cx, cy));
    // Minimize, maximize and close stand edge to edge, ending 8 pixels before the right side. At a
    // width of 300 they start at x = 199, 225 and 250 and the last ends at 292.
    const QRect place[3] = {QRect(cx - 101, 1, 26, 17), QRect(cx - 75, 1, 25, 17), QRect(cx - 50, 1, 42, 17)};
    for (int i = 0; i < 3; i++)
        if (m_btn[i]) m_btn[i]->setGeometry(place[i]);
    // The caption band, the old right edge and the old bottom edge are painted again.
    update(CRect(lw - 101, 0, cx, 18).toQRect());
    update(CRect(std::min(cx, lw) - 9, 0, cx, lh).toQRect());
    update(CRect(0, std::min(cy, lh) - 9, cx, cy).toQRect());
    // Stored only after the updates above, which need the previous size to find the old border.
    m_lastWidth = cx;
    m_lastHeight = cy;
}

void CQorFrame::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.save();
    CRect r(0, 0, width(), height());
    CRect c(r.left + 7, r.top + 30, r.right - 8, r.bottom - 8);
    DrawClientFrame(&p, FALSE, c);
    QRegion clip(r.toQRect());
    // The caption and border are drawn with the client frame's area cut out of the clip, so they
    // can't paint over the frame drawn just before.
    clip -= QRegion(c.toQRect());
    p.setClipRegion(clip);
    DrawCaptionBar(&p, this, r);
    p.restore();
}

void CQorFrame::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
    QPoint g = e->globalPosition().toPoint();
    int hit = OnNcHitTest(g);
    if (int edge = edgeOf(hit)) {
        // Border presses go out as a WM_SYSCOMMAND message and come back through OnMessage, with
        // the edge added to SC_SIZE and the two screen coordinates packed as 16-bit halves.
        SendMessageW(GetSafeHwnd(), WM_SYSCOMMAND, SC_SIZE + UINT(edge), LPARAM(DWORD(WORD(g.x())) | (DWORD(WORD(g.y())) << 16)));
        return;
    }
    switch (hit) {
    case HTSYSMENU:
        m_sysMenu->popup(g);
        return;
    case HTCAPTION:
        OnSysCommand(SC_MOVE, g);
        return;
    default:
        QWidget::mousePressEvent(e);
    }
}

void CQorFrame::mouseMoveEvent(QMouseEvent* e) {
    QPoint g = e->globalPosition().toPoint();
    if (m_track && (e->buttons() & Qt::LeftButton)) {
        // The distance is taken from the start of the drag, not from the last move, so rounding
        // and clamping do not add up and a clamped edge picks up the pointer again when it
        // returns.
        QPoint d = g - m_trackFrom;
        QRect r = m_trackStart;
        if (m_track == -1) {
            move(r.topLeft() + d);
            return;
        }
        int minW = minimumWidth(), minH = minimumHeight();
        // QRect::right and bottom name the last pixel inside, so one is added to work with edges
        // just outside.
        int left = r.left(), top = r.top(), right = r.right() + 1, bottom = r.bottom() + 1;
        // The dragged side stops where the minimum size is reached and the opposite side stays
        // put. With left 100, right 500 and a minimum of 300, dragging by 150 asks for 250 but
        // stops at 200.
        if (qtEdges(m_track) & Qt::LeftEdge) left = std::min(left + d.x(), right - minW);
        if (qtEdges(m_track) & Qt::RightEdge) right = std::max(right + d.x(), left + minW);
        if (qtEdges(m_track) & Qt::TopEdge) top = std::min(top + d.y(), bottom - minH);
        if (qtEdges(m_track) & Qt::BottomEdge) bottom = std::max(bottom + d.y(), top + minH);
        setGeometry(left, top, right - left, bottom - top);
        return;
    }
    setCursor(CursorOf(OnNcHitTest(g)));
    QWidget::mouseMoveEvent(e);
}

void CQorFrame::mouseReleaseEvent(QMouseEvent* e) {
    // Only a drag tracked here set m_track and took the grab; both are given up together. Moves
    // run by the window system leave m_track at 0.
    if (m_track) {
        m_track = 0;
        releaseMouse();
    }
    QWidget::mouseReleaseEvent(e);
}

// ---- CQorPanel ----

namespace {
void roundRect3(QPainter* dc, const CRect& r, COLORREF pen, const QColor* fill) {
    if (r.Width() <= 1 || r.Height() <= 1) return;
    dc->save();
    dc->setRenderHint(QPainter::Antialiasing, false);
    QPen p(QorColor(pen));
    p.setWidth(1);
    dc->setPen(p);
    dc->setBrush(fill ? QBrush(*fill) : QBrush(Qt::NoBrush));
    // A one-pixel outline covers one pixel more than the rectangle's size, so the size is reduced
    // by one: a width of 10 paints columns 0 to 9 and stays inside r.
    dc->drawRoundedRect(QRect(r.left, r.top, r.Width() - 1, r.Height() - 1), 1.5, 1.5);
    dc->restore();
}

// Text wrapped as an edit control wraps it (at words, a word too long at any character), one line
// under the other at the font's height. Returns the lines' height; paints them when dc is given.
int wrapText(QPainter* dc, const QFont& font, const QString& text, QRect box) {
    QFontMetrics fm(font);
    QTextLayout layout(text, font);
    QTextOption o;
    o.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(o);
    layout.beginLayout();
    int n = 0;
    for (QTextLine l = layout.createLine(); l.isValid(); l = layout.createLine()) {
        // A narrow panel can give a negative box width, which is treated as zero.
        l.setLineWidth(std::max(0, box.width()));
        l.setPosition(QPointF(0, n * fm.height()));
        n++;
    }
    layout.endLayout();
    if (dc) {
        dc->save();
        // Intersecting keeps the clip already set by the caller. The box height matters only here;
        // it does not limit the height returned.
        dc->setClipRect(box, Qt::IntersectClip);
        layout.draw(dc, box.topLeft());
        dc->restore();
    }
    // Empty text still counts as one line, so an item without text keeps a usable height.
    return std::max(n, 1) * fm.height();
}
} // namespace

CQorPanel::CQorPanel() : QWidget(nullptr) {
    // The item under the pointer is highlighted with no button pressed, which needs plain moves to
    // be delivered.
    setMouseTracking(true);
}

CQorPanel::~CQorPanel() {
    DetachWindow();
}

BOOL CQorPanel::Create(UINT iconBitmapId, UINT pictureBitmapId, QWidget* parent) {
    m_picture = QorUiLoadBitmap(pictureBitmapId);
    // Both bitmaps are loaded before the window is given a parent or attached, so a failure leaves
    // it unattached.
    if (m_picture.isNull()) return FALSE;
    if (QorCreateImageList(m_icons, iconBitmapId, 0x808000, nullptr) <= 0) return FALSE;
    setParent(parent);
    QorSetCtrlId(this, 0);
    setGeometry(0, 0, 0, 0);
    // Setting a parent hides a widget in Qt, so it has to be shown again.
    show();
    AttachWindow(this);
    // The default GUI font at 10 points on the screen's 96 pixels per inch.
    m_font = QorGuiFont();
    // Whole-number division: 960 / 72 gives 13 pixels.
    m_font.setPixelSize(10 * 96 / 72);
    // Until this is set, GetMaxWidth returns 0 and Layout does nothing, so resize events arriving
    // earlier are harmless to the item rectangles.
    m_hasFont = true;
    return TRUE;
}

// Only stores the item. It gets its rectangle from the next Layout, through a direct call or a
// resize.
BOOL CQorPanel::AddItem(LPCWSTR text, int icon) {
    PANELITEM item;
    item.text = CString(text ? text : u"");
    item.icon = icon;
    m_items.push_back(item);
    return TRUE;
}

int CQorPanel::GetMaxWidth() const {
    if (!m_hasFont) return 0;
    QFontMetrics fm(m_font);
    int widest = 0;
    for (const PANELITEM& i : m_items)
        widest = std::max(widest, fm.horizontalAdvance(QString::fromUtf16(i.text.GetString())));
    // The 64 pixels are what Layout takes off the panel width before wrapping, so at this width
    // the longest text fits on one line.
    return widest + 64;
}

void CQorPanel::Layout() {
    if (!m_hasFont) return;
    int cx = width();
    int top = 16;
    for (PANELITEM& i : m_items) {
        // The wrapping width, cx - 64, must equal the text width in paintEvent, or lines would
        // break differently from what was measured. There the item width cx - 24 loses 16 for the
        // inset and 24 for the icon; with cx = 200 both give 136.
        int h = wrapText(nullptr, m_font, QString::fromUtf16(i.text.GetString()), QRect(52, top, cx - 12 - 52, 32));
        // The 16 extra pixels are the 8-pixel inset above and below the text. A 15-pixel line
        // gives a first item from 16 to 47, and the next starts at 47 without a gap.
        i.rect = CRect(12, top, cx - 12, top + h + 16);
        top = i.rect.bottom;
    }
    update();
}

void CQorPanel::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    Layout();
}

void CQorPanel::paintEvent(QPaintEvent* e) {
    // Everything is composed in an image first and copied once at the end, so half-painted states
    // do not show.
    QImage off(size(), QImage::Format_RGB32);
    {
        QPainter p(&off);
        int h = height();
        const int top[3] = {0x40, 0x7E, 0xBE}, bottom[3] = {0x68, 0xD5, 0xDC};
        for (int y = 0; y < h; y++) {
            // Linear blend per row. With h = 200, row 100 has red 64 + 40 * 100 / 200 = 84. The
            // divisor is kept at 1 or more.
            QColor c(top[0] + (bottom[0] - top[0]) * y / std::max(1, h),
                     top[1] + (bottom[1] - top[1]) * y / std::max(1, h),
                     top[2] + (bottom[2] - top[2]) * y / std::max(1, h));
            p.fillRect(0, y, width(), 1, c);
        }
        if (!m_picture.isNull()) {
            // The default scaling picks existing pixels without blending, so the key colour
            // survives exactly and can be compared afterwards. Matching pixels become fully
            // transparent.
            QImage pic = m_picture.scaled(96, 96).convertToFormat(QImage::Format_ARGB32);
            QRgb key = QorColor(0x808000).rgb();
            for (int y = 0; y < pic.height(); y++)
                for (int x = 0; x < pic.width(); x++)
                    if ((pic.pixel(x, y) | 0xFF000000u) == key) pic.setPixel(x, y, 0);
            p.drawImage(width() - 116, h - 116, pic);
        }
        p.setFont(m_font);
        p.setBackgroundMode(Qt::TransparentMode);
        p.setPen(Qt::white);
        for (size_t n = 0; n < m_items.size(); n++) {
            const PANELITEM& i = m_items[n];
            CRect r = i.rect;
            if (int(n) == m_hot && r.Width() > 0 && r.Height() > 0) {
                QImage hot(r.Width(), r.Height(), QImage::Format_RGB32);
                // This is the gradient's top colour written with blue in the high byte; it shows
                // at the corners that the rounded outline leaves free.
                hot.fill(QorColor(0xBE7E40));
                QPainter hp(&hot);
                roundRect3(&hp, CRect(0, 0, r.Width(), r.Height()), 0x6B7823, nullptr);
                QColor fill = QorColor(0x7C8C4E);
                roundRect3(&hp, CRect(1, 1, r.Width() - 1, r.Height() - 1), 0xA3B288, &fill);
                hp.end();
                p.save();
                // The highlight is laid half-transparent over the gradient, before the icon and
                // text so that those stay at full strength.
                p.setOpacity(127 / 255.0);
                p.drawImage(r.left, r.top, hot);
                p.restore();
            }
            r.DeflateRect(8, 8);
            m_icons.Draw(&p, i.icon, QPoint(r.left, r.top));
            QRect text(r.left + 24, r.top, std::max(0, int(r.Width()) - 24), std::max(0, int(r.Height())));
            wrapText(&p, m_font, QString::fromUtf16(i.text.GetString()), text);
        }
    }
    QPainter p(this);
    p.setClipRegion(e->region());
    p.drawImage(0, 0, off);
}

int CQorPanel::ItemAt(QPoint pt) const {
    for (size_t n = 0; n < m_items.size(); n++)
        if (m_items[n].rect.toQRect().contains(pt)) return int(n);
    return -1;
}

void CQorPanel::mouseMoveEvent(QMouseEvent* e) {
    m_tracking = TRUE; // enter and leave events come from the window system
    int now = ItemAt(e->position().toPoint());
    if (now != m_hot) {
        // The old item is invalidated before m_hot changes and the new one after, so just these
        // two areas are painted again.
        if (m_hot >= 0) update(m_items[m_hot].rect.toQRect());
        m_hot = now;
        if (m_hot >= 0) update(m_items[m_hot].rect.toQRect());
    }
    QWidget::mouseMoveEvent(e);
}

void CQorPanel::leaveEvent(QEvent* e) {
    m_tracking = FALSE;
    if (m_hot >= 0) update(m_items[m_hot].rect.toQRect());
    m_hot = -1;
    QWidget::leaveEvent(e);
}

void CQorPanel::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) {
        int at = ItemAt(e->position().toPoint());
        // The parent is told on the press, not on the release, with the item's index as WPARAM.
        if (at >= 0) QorSendToParent(this, WM_PANEL_CLICK, WPARAM(at), 0);
    }
    QWidget::mousePressEvent(e);
}

// ---- CTabCtrl ----

CTabCtrl::CTabCtrl(QWidget* parent) : QWidget(parent) {
    setFont(QorGuiFont());
    // Focus by Tab key and by click; CQorTab draws its focus rectangle from it.
    setFocusPolicy(Qt::StrongFocus);
}

BOOL CTabCtrl::Create(DWORD style, const RECT& rect, QWidget* parent, UINT id) {
    setParent(parent);
    QorSetStyle(this, style);
    QorSetCtrlId(this, int(id));
    setGeometry(CRect(rect).toQRect());
    PreSubclassWindow();
    setVisible(style & WS_VISIBLE);
    return TRUE;
}

int CTabCtrl::InsertItem(int index, LPCWSTR text) {
    if (index < 0) return -1;
    // An index past the end appends.
    index = std::min(index, GetItemCount());
    m_items.insert(m_items.begin() + index, CString(text ? text : u""));
    // The first item becomes the selection. Otherwise the same item stays selected: with item 1
    // selected, inserting at 0 or 1 moves the selection to 2. No notification is sent.
    if (m_sel < 0)
        m_sel = 0;
    else if (index <= m_sel)
        m_sel++;
    update();
    return index;
}

BOOL CTabCtrl::DeleteItem(int index) {
    if (index < 0 || index >= GetItemCount()) return FALSE;
    m_items.erase(m_items.begin() + index);
    // When the selected item goes, the one that moves into its place is selected, or the new last
    // one: deleting item 2 of three selects item 1. An emptied control has -1.
    if (index == m_sel)
        m_sel = m_items.empty() ? -1 : std::min(m_sel, GetItemCount() - 1);
    else if (index < m_sel)
        m_sel--;
    update();
    return TRUE;
}

BOOL CTabCtrl::DeleteAllItems() {
    m_items.clear();
    m_sel = -1;
    update();
    return TRUE;
}

// Returns the previous selection, or -1 for a bad index, and sends no notification;
// mousePressEvent adds those for clicks.
int CTabCtrl::SetCurSel(int index) {
    if (index < 0 || index >= GetItemCount()) return -1;
    int old = m_sel;
    m_sel = index;
    update();
    return old;
}

CString CTabCtrl::GetItemText(int index, int max) const {
    if (index < 0 || index >= GetItemCount() || max <= 0) return CString();
    std::u16string t = m_items[index].GetString();
    // The limit counts the terminating null as in the Windows call, so max = 5 yields at most four
    // characters.
    if (int(t.size()) > max - 1) t.resize(max - 1);
    return CString(t.c_str());
}

BOOL CTabCtrl::SetItemText(int index, LPCWSTR text) {
    if (index < 0 || index >= GetItemCount()) return FALSE;
    m_items[index] = CString(text ? text : u"");
    update();
    return TRUE;
}

void CTabCtrl::SetPadding(CSize padding) {
    m_padding = padding;
    update();
}

CSize CTabCtrl::SetItemSize(CSize size) {
    CSize old = m_itemSize;
    m_itemSize = size;
    update();
    return old;
}

int CTabCtrl::ItemWidth(int index) const {
    QFontMetrics fm(font());
    // The width comes from the text and the padding on both sides, not from m_itemSize.cx. A
    // 40-pixel text with a padding of 16 makes a 72-pixel tab.
    return fm.horizontalAdvance(QString::fromUtf16(m_items[index].GetString())) + 2 * m_padding.cx;
}

int CTabCtrl::RowBottom() const {
    // A fixed item height takes precedence; otherwise the font's height plus the vertical padding
    // is used. The row starts at y = 2, leaving room for the selected tab to rise.
    int h = m_itemSize.cy > 0 ? m_itemSize.cy : QFontMetrics(font()).height() + 2 * m_padding.cy;
    return 2 + h;
}

BOOL CTabCtrl::GetItemRect(int index, RECT* rect) const {
    if (!rect || index < 0 || index >= GetItemCount()) return FALSE;
    // Tabs stand side by side from x = 2, so the position is the sum of the widths before it:
    // widths 50 and 60 put item 1 at 52 to 112.
    int x = 2;
    for (int i = 0; i < index; i++) x += ItemWidth(i);
    *rect = CRect(x, 2, x + ItemWidth(index), RowBottom());
    return TRUE;
}

void CTabCtrl::AdjustRect(BOOL larger, RECT* rect) const {
    if (!rect) return;
    // With a row bottom of 20 the page starts 22 below the top: (0, 0, 200, 100) becomes (4, 22,
    // 196, 96). The larger direction undoes this exactly unless the smaller one had to be clamped
    // to an empty rectangle.
    int top = RowBottom() + 2;
    if (larger) {
        *rect = CRect(rect->left - 4, rect->top - top, rect->right + 4, rect->bottom + 4);
    } else {
        *rect = CRect(rect->left + 4, rect->top + top, rect->right - 4, rect->bottom - 4);
        if (rect->bottom < rect->top) rect->bottom = rect->top;
        if (rect->right < rect->left) rect->right = rect->left;
    }
}

int CTabCtrl::HitTest(QPoint p) const {
    for (int i = 0; i < GetItemCount(); i++) {
        CRect r;
        GetItemRect(i, &r);
        // The selected tab is drawn larger and so is hit larger. The first match wins, so on its
        // left seam the earlier tab gets the click and on its right seam the selected one does.
        if (i == m_sel) r = CRect(r.left - 2, r.top - 2, r.right + 2, r.bottom);
        if (r.toQRect().contains(p)) return i;
    }
    return -1;
}

LRESULT CTabCtrl::Notify(UINT code) {
    // The header lives on the stack, so the receiver must not keep its address. Its window handle
    // is null; the sender is known by its id.
    NMHDR hdr{nullptr, UINT_PTR(QorCtrlId(this)), code};
    return QorSendToParent(this, WM_NOTIFY, WPARAM(QorCtrlId(this)), LPARAM(&hdr));
}

void CTabCtrl::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) {
        setFocus(Qt::MouseFocusReason);
        int at = HitTest(e->position().toPoint());
        // A nonzero answer to TCN_SELCHANGING vetoes the change. TCN_SELCHANGE follows SetCurSel,
        // so the parent can already read the new selection.
        if (at >= 0 && at != m_sel && !Notify(TCN_SELCHANGING)) {
            SetCurSel(at);
            Notify(TCN_SELCHANGE);
        }
    }
    QWidget::mousePressEvent(e);
}

void CTabCtrl::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QorColor(GetSysColor(COLOR_BTNFACE)));
    for (int i = 0; i < GetItemCount(); i++) {
        CRect r;
        GetItemRect(i, &r);
        QorFrameRect(&p, r, GetSysColor(COLOR_BTNSHADOW));
        p.drawText(r.toQRect(), Qt::AlignCenter, QString::fromUtf16(m_items[i].GetString()));
    }
}

// ---- CQorTab ----

CQorTab::CQorTab(QWidget* parent) : CTabCtrl(parent) {}

void CQorTab::PreSubclassWindow() {
    CTabCtrl::PreSubclassWindow();
    SetPadding(CSize(16, 0));
    // With a fixed height of 18 the row bottom is 20, and the vertical padding has no effect.
    SetItemSize(CSize(m_itemSize.cx, 18));
}

void CQorTab::UpdateSelectedItem() {
    CRect r;
    // The area is grown to cover the raised tab and the line below it. With no selection
    // GetItemRect fails and nothing is repainted.
    if (GetItemRect(GetCurSel(), &r)) update(CRect(r.left - 2, r.top - 2, r.right + 2, r.bottom + 1).toQRect());
}

void CQorTab::focusInEvent(QFocusEvent* e) {
    CTabCtrl::focusInEvent(e);
    UpdateSelectedItem();
}

void CQorTab::focusOutEvent(QFocusEvent* e) {
    CTabCtrl::focusOutEvent(e);
    UpdateSelectedItem();
}

void CQorTab::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.save();
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setFont(QorGuiFont());
    p.setBackgroundMode(Qt::TransparentMode);
    const COLORREF pen = 0x958C89;
    CRect client(0, 0, width(), height());
    QorFillRect(&p, client, 0xFFFFFF);
    const QImage& pattern = theQorUIApp.m_patternBrush;
    auto text = [&](const CRect& r, int i) {
        p.setPen(QorColor(GetSysColor(COLOR_BTNTEXT)));
        p.drawText(r.toQRect(), Qt::AlignCenter | Qt::TextSingleLine,
                   QString::fromUtf16(GetItemText(i).GetString()));
    };
    for (int i = 0; i < GetItemCount(); i++) {
        // The selected tab is left for last because it overlaps its neighbours by a few pixels and
        // must cover their edges.
        if (i == GetCurSel()) continue;
        CRect r;
        GetItemRect(i, &r);
        QorLine(&p, r.left, r.bottom, r.left, r.top, pen);
        QorLine(&p, r.left, r.top, r.right - 1, r.top, pen);
        QorLine(&p, r.right - 1, r.top, r.right - 1, r.bottom, pen);
        CRect f(r.left + 2, r.top + 2, r.right - 2, r.bottom);
        if (!pattern.isNull() && f.Width() > 0 && f.Height() > 0) {
            QBrush b(pattern);
            b.setTransform(QTransform::fromTranslate(f.left, f.top)); // the brush origin at the fill's corner
            p.fillRect(f.toQRect(), b);
        }
        text(r, i);
    }
    CRect r;
    if (GetItemRect(GetCurSel(), &r)) {
        CRect s(r.left - 2, r.top - 2, r.right + 1, r.bottom);
        int row = s.bottom;
        QPolygon line;
        // One closed outline of tab and page: up and over the tab, along the row to the right
        // side, round the page and back to the tab's foot. It leaves out the stretch under the
        // tab. A tab at (2, 2, 70, 20) gives s = (0, 0, 71, 20).
        line << QPoint(s.left, s.bottom) << QPoint(s.left, s.top) << QPoint(s.right, s.top)
             << QPoint(s.right, row) << QPoint(client.right - 1, row)
             << QPoint(client.right - 1, client.bottom - 1) << QPoint(client.left, client.bottom - 1)
             << QPoint(client.left, row) << QPoint(s.left, row);
        for (int i = 0; i + 1 < line.size(); i++)
            QorLine(&p, line[i].x(), line[i].y(), line[i + 1].x(), line[i + 1].y(), pen);
        // The fill reaches one row past the tab's bottom so that tab and page join without a line,
        // and it wipes the neighbours' edges inside the raised area. The label therefore has to be
        // drawn after it.
        QorFillRect(&p, CRect(s.left + 1, s.top + 1, s.right, s.bottom + 1), 0xFFFFFF);
        if (hasFocus()) {
            // The dotted focus rectangle (every other pixel).
            CRect fr(s.left + 2, s.top + 2, s.right - 2, s.bottom - 1);
            QColor dot = QorColor(0);
            for (int x = fr.left; x < fr.right; x++)
                for (int y : {int(fr.top), int(fr.bottom) - 1})
                    if (((x - fr.left) & 1) == 0) p.fillRect(x, y, 1, 1, dot);
            for (int y = fr.top; y < fr.bottom; y++)
                for (int x : {int(fr.left), int(fr.right) - 1})
                    if (((y - fr.top) & 1) == 0) p.fillRect(x, y, 1, 1, dot);
        }
        text(s, GetCurSel());
    }
    p.restore();
}
