/*
 * Draws three controls: a two-tone progress bar, a list of names and values, and a partition that
 * can be dragged and resized. The first two repaint directly from their fields, so a setter just
 * stores and calls update(). The partition picture renders its numbers into the image m_memory in
 * resize_area_draw_partition, and paintEvent copies that image to the screen. Its mouse handlers
 * move the edges, post them to the parent and redraw. InvalidateCtrl has to run once the size is
 * known and before the edges or limits are set, because those setters check against the length it
 * works out.
 */
#include "QorDisplay.h"
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>

CProgressBar::CProgressBar(QWidget* parent) : QWidget(parent) {
    PreSubclassWindow();
}

void CProgressBar::PreSubclassWindow() {
    m_bar = QorUiLoadBitmap(3031);
}

void CProgressBar::SetRange32(int lower, int upper) {
    m_lower = lower;
    m_upper = upper;
    // std::clamp needs its low bound first, so a reversed range such as 9..3 is put in order here.
    m_pos = std::clamp(m_pos, std::min(lower, upper), std::max(lower, upper));
    update();
}

int CProgressBar::SetPos(int position) {
    int previous = m_pos;
    m_pos = std::clamp(position, std::min(m_lower, m_upper), std::max(m_lower, m_upper));
    update();
    return previous;
}

double CProgressBar::CalcFraction(int position) const {
    if (m_upper <= m_lower) return 0; // no width to measure against: an empty bar
    // Converting to double before subtracting avoids both integer overflow and integer division:
    // 15 in 10..20 gives 5 / 10 = 0.5.
    double f = (double(position) - m_lower) / (double(m_upper) - m_lower);
    return std::clamp(f, 0.0, 1.0);
}

void CProgressBar::paintEvent(QPaintEvent*) {
    if (m_vertical) return;
    QPainter p(this);
    CRect r(0, 0, width(), height());
    QorFrameRect(&p, r, 0x808080);
    // Each frame takes one pixel per side, so a 204 x 22 widget leaves a bar of 200 x 18 at (2,
    // 2).
    r.DeflateRect(1, 1);
    QorFrameRect(&p, r, 0xFFFFFF);
    r.DeflateRect(1, 1);
    if (r.Width() <= 0 || r.Height() <= 0) return;
    double f = CalcFraction(m_pos);
    // The two parts share one edge, so no gap or overlap appears. At 50% of 200 pixels the filled
    // part ends at 2 + 100 = 102 and the empty part starts there.
    CRect filled(r.left, r.top, r.left + int(f * r.Width()), r.bottom);
    CRect empty(filled.right, r.top, r.right, r.bottom);
    if (filled.Width() > 0) {
        // The brush tiles from the widget's origin, so the pattern stays still while the filled
        // part grows.
        if (m_bar.isNull())
            QorFillRect(&p, filled, GetSysColor(COLOR_HIGHLIGHT));
        else
            p.fillRect(filled.toQRect(), QBrush(m_bar));
    }
    QorFillRect(&p, empty, GetSysColor(COLOR_WINDOW));
    p.setFont(parentWidget() ? parentWidget()->font() : font());
    QString text = QStringLiteral("%1%").arg(int(f * 100));
    // The same text is drawn twice in the same place, each time clipped to one part, so a digit
    // lying across the split changes colour exactly there.
    for (int half = 0; half < 2; half++) {
        const CRect& clip = half == 0 ? filled : empty;
        if (clip.Width() <= 0) continue;
        p.save();
        p.setClipRect(clip.toQRect());
        p.setPen(QorColor(GetSysColor(half == 0 ? COLOR_WINDOW : COLOR_HIGHLIGHT)));
        p.drawText(r.toQRect(), Qt::AlignCenter | Qt::TextSingleLine, text);
        p.restore();
    }
}

CQorInfo::CQorInfo(QWidget* parent) : QWidget(parent) {}

void CQorInfo::AddItem(LPCWSTR name, LPCWSTR value) {
    INFOITEM item;
    item.name = name ? name : u"";
    // An unnamed item gets no colon, but its value still lines up with the others.
    if (!item.name.IsEmpty()) item.name += u":";
    item.value = value ? value : u"";
    m_items.push_back(item);
    update();
}

void CQorInfo::RemoveAll() {
    m_items.clear();
    update();
}

void CQorInfo::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QorFillRect(&p, CRect(0, 0, width(), height()), 0xFFFFFF);
    if (m_items.isEmpty()) return;
    QFont font = QorGuiFont();
    QFontMetrics fm(font);
    p.setFont(font);
    p.setPen(Qt::black);
    int w = 0;
    auto q = [](const CString& s) { return QString::fromUtf16(s.GetString()); };
    // The first pass draws the names and finds the widest; the values can be placed only after
    // that.
    for (int i = 0; i < m_items.size(); i++) {
        QString name = q(m_items[i].name);
        int nw = fm.horizontalAdvance(name);
        p.drawText(QRect(0, 16 * i, nw, 16), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, name);
        w = std::max(w, nw);
    }
    int n = int(m_items.size());
    for (int i = 0; i < n; i++) {
        QString value = q(m_items[i].value);
        // Values before the last are cut to one 16-pixel row. The last one wraps over the height
        // that is left: as the third item in 64 pixels it gets 32.
        if (i < n - 1) {
            QRect box(w + 6, 16 * i, width() - w - 6, 16);
            p.drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                       fm.elidedText(value, Qt::ElideRight, box.width()));
        } else {
            QRect box(w + 6, 16 * i, width() - w - 6, height() - 16 * i);
            p.drawText(box, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, value);
        }
    }
}

CPartitionResizePic::CPartitionResizePic(QWidget* parent) : QWidget(parent) {
    // Without tracking, moves arrive only while a button is held, and the cursor could not change
    // over the handles.
    setMouseTracking(true);
}

BOOL CPartitionResizePic::Create(DWORD style, const RECT& rect, QWidget* parent, UINT id) {
    m_tracking = FALSE;
    setParent(parent);
    QorSetCtrlId(this, int(id));
    QorSetStyle(this, style);
    setGeometry(CRect(rect).toQRect());
    setCursor(Qt::ArrowCursor);
    // Giving a widget a new parent hides it, so showing comes last.
    if (style & WS_VISIBLE) show();
    return TRUE;
}

void CPartitionResizePic::InvalidateCtrl() {
    // The layout is worked out only while there is no image; later calls keep the edges and limits
    // and just repaint.
    if (m_memory.isNull()) {
        m_client = CRect(0, 0, width(), height());
        m_width = m_client.Width();
        m_dragStart = m_dragEnd = m_dragMove = FALSE;
        m_xEnd = 0;
        // Sixteen pixels go to the two 8-pixel handles: a width of 216 leaves a length of 200.
        m_partLen = m_width - 16;
        if (m_partLen >= 0) {
            m_min = 16;
            m_max = m_width;
        }
        // At least 1 x 1, since an image of zero size is null and cannot be painted on.
        m_memory =
            QImage(std::max(1, m_client.Width()), std::max(1, m_client.Height()), QImage::Format_RGB32);
        m_memory.fill(QorColor(0x808000));
    }
    update();
}

void CPartitionResizePic::resize_area_set_x_start(int x) {
    if (x >= 0 && x <= m_partLen) m_xStart = x;
}
void CPartitionResizePic::resize_area_set_x_end(int x) {
    // Kept as a pixel edge that includes both handles, so 120 is stored as 136. Values out of
    // range are ignored, not clamped.
    if (x >= 0 && x <= m_partLen) m_xEnd = x + 16;
}
void CPartitionResizePic::resize_area_set_size_limits(int min, int max) {
    if (min >= 0 && min <= m_partLen && max >= 0) {
        m_min = min + 16;
        m_max = max + 16;
    }
}
void CPartitionResizePic::resize_area_get_size_limits(int* min, int* max) const {
    if (min) *min = m_min - 16;
    if (max) *max = m_max - 16;
}

void CPartitionResizePic::resize_area_draw_partition() {
    if (m_memory.isNull()) InvalidateCtrl();
    QPainter p(&m_memory);
    // With edges 20 and 136 and 40 used, 136 - 40 - 20 - 16 = 60 pixels are free.
    m_free = std::max(0, m_xEnd - m_used - m_xStart - 16);
    int len = m_xEnd - m_xStart;
    QorFillRect(&p, CRect(0, 0, m_width, 70), 0x408080);
    QorFillRect(&p, CRect(m_xStart, 0, m_xStart + len, 12), m_type == 1 ? 0xFF0000 : 0x800000);
    QorFillRect(&p, CRect(m_xStart, 12, m_xStart + len, 70), m_type == 2 ? 0x008000 : 0xD8E9EC);
    QorFillRect(&p, CRect(m_xStart + 8, 20, m_xStart + 8 + m_used, 62), 0xBAF8F8);
    QorFillRect(&p, CRect(m_xStart + 8 + m_used, 20, m_xStart + 8 + m_used + m_free, 62), 0xFFFFFF);
    p.end();
    InvalidateCtrl();
}

void CPartitionResizePic::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (!m_memory.isNull()) p.drawImage(0, 0, m_memory);
}

bool CPartitionResizePic::OnStartHandle(int x, int y) const {
    return x >= m_xStart && x <= m_xStart + 8 && y >= 12 && y < 71;
}
bool CPartitionResizePic::OnEndHandle(int x, int y) const {
    return x >= m_xEnd - 8 && x <= m_xEnd && y >= 12 && y < 71;
}
bool CPartitionResizePic::OnBody(int x) const {
    // Shares a boundary pixel with each handle; callers test the handles first, so the handle wins
    // unless resizing is disabled.
    return x >= m_xStart + 8 && x <= m_xEnd - 8;
}

void CPartitionResizePic::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    int x = int(e->position().x()), y = int(e->position().y());
    m_dragStart = m_dragEnd = m_dragMove = FALSE;
    if (!m_disabled && OnStartHandle(x, y))
        m_dragStart = TRUE;
    else if (!m_disabled && OnEndHandle(x, y))
        m_dragEnd = TRUE;
    else if (OnBody(x))
        m_dragMove = TRUE;
    m_lastX = x;
}

void CPartitionResizePic::mouseReleaseEvent(QMouseEvent*) {
    m_dragStart = m_dragEnd = m_dragMove = FALSE;
    setCursor(Qt::ArrowCursor);
}

void CPartitionResizePic::mouseMoveEvent(QMouseEvent* e) {
    int x = int(e->position().x()), y = int(e->position().y());
    m_tracking = TRUE;
    int d = x - m_lastX, len = m_xEnd - m_xStart, full = m_width;
    // The parent gets the end without the handle pixels, the same value that resize_area_get_x_end
    // returns.
    auto post = [this](UINT msg) { QorPostToParent(this, msg, WPARAM(m_xStart), LPARAM(m_xEnd - 16)); };
    if (m_dragStart) {
        // Dragging from 22 to 102 with edges 20 and 136 and m_min 46 would leave 116 - 80 = 36
        // pixels, so the start stops at 136 - 46 = 90.
        if (d >= 0 && len - d < m_min)
            m_xStart = m_xEnd - m_min;
        else if (d < 0 && len - d > m_max)
            m_xStart = m_xEnd - m_max;
        else
            m_xStart += d;
        m_xStart = std::max(0, m_xStart);
        post(WM_RESIZE_START);
    } else if (m_dragEnd) {
        if (d < 0 && len + d < m_min)
            m_xEnd = m_xStart + m_min;
        else if (d >= 0 && len + d > m_max)
            m_xEnd = m_xStart + m_max;
        else
            m_xEnd += d;
        m_xEnd = std::min(full, m_xEnd);
        post(WM_RESIZE_END);
    } else if (m_dragMove) {
        if (d < 0) {
            // A move keeps the length: at either border both edges are set together.
            if (m_xStart + d > 0) {
                m_xStart += d;
                m_xEnd += d;
            } else {
                m_xStart = 0;
                m_xEnd = len;
            }
        } else if (m_xEnd + d < full) {
            m_xStart += d;
            m_xEnd += d;
        } else {
            m_xEnd = full;
            m_xStart = full - len;
        }
        post(WM_RESIZE_MOVE);
    } else {
        // No drag is running: only the cursor changes, and nothing is posted or redrawn.
        if (!m_disabled && (OnStartHandle(x, y) || OnEndHandle(x, y)))
            setCursor(Qt::SizeHorCursor);
        else if (OnBody(x))
            setCursor(Qt::SizeAllCursor);
        else
            setCursor(Qt::ArrowCursor);
        return;
    }
    m_lastX = x;
    resize_area_draw_partition();
}

void CPartitionResizePic::leaveEvent(QEvent* e) {
    setCursor(Qt::ArrowCursor);
    m_tracking = FALSE;
    QWidget::leaveEvent(e);
}
