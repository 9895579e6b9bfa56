/*
 * Gives standard Qt controls a flat look: edits, a spin button, a rich edit, a combo, list boxes,
 * a column header and a tree used as a list. Most of them let the Qt base class paint first and
 * then draw a thin border over the edge, with margins that keep the content clear of it; the combo
 * and the spin button paint themselves entirely. Setup that the constructors leave out, such as
 * the number validator or the flat header, sits in PreSubclassWindow and is missing until that has
 * run. Colours come mostly from the shared g_uiMetrics. Spin presses travel by signal to the
 * number edit, which wraps the value at the ends of its range.
 */
#include "QorFlat.h"
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QStyleOptionComboBox>
#include <QTextBlock>
#include <QTextCursor>

// Draws two rings, each one pixel wide: grey outside and the given colour inside. The border thus
// takes two pixels on every side, which is why the controls reserve margins of 2.
void QorDrawFlatBorder(QPainter* dc, const QRect& window, COLORREF inner) {
    CRect r = CRect::fromQRect(window);
    QorFrameRect(dc, r, 0x808080);
    r.DeflateRect(1, 1);
    QorFrameRect(dc, r, inner);
}

CFlatEdit::CFlatEdit(QWidget* parent) : QLineEdit(parent) {
    setFrame(false);
    setTextMargins(2, 2, 2, 2);
}

// The base class paints first; the other way round its background would cover the border.
void CFlatEdit::paintEvent(QPaintEvent* e) {
    QLineEdit::paintEvent(e);
    QPainter p(this);
    QorDrawFlatBorder(&p, rect(), g_uiMetrics.clrWindow);
}

CSpinButtonCtrl::CSpinButtonCtrl(QWidget* parent) : QWidget(parent) {
    // A child widget without a cursor of its own takes its parent's, which inside an edit would be
    // the text beam.
    setCursor(Qt::ArrowCursor);
}

void CSpinButtonCtrl::mousePressEvent(QMouseEvent* e) {
    // The upper half sends -1 and the lower half 1. CIntEdit::OnDeltaPos subtracts this number, so
    // pressing the upper half raises the value.
    emit deltaPos(e->position().y() < height() / 2.0 ? -1 : 1);
}

void CSpinButtonCtrl::paintEvent(QPaintEvent*) {
    QPainter p(this);
    CRect r(0, 0, width(), height());
    QorFillRect(&p, r, g_uiMetrics.clrBtnFace);
    QorFrameRect(&p, r, g_uiMetrics.clrBtnShadow);
    int mid = height() / 2, cx = width() / 2;
    QorFillRect(&p, CRect(1, mid, width() - 1, mid + 1), g_uiMetrics.clrBtnShadow);
    QPolygon up, down;
    // At 16 by 21 pixels cx is 8 and mid is 10, so the upper arrow runs from (5, 7) and (11, 7) to
    // its tip at (8, 4), and the lower one from (5, 14) and (11, 14) to (8, 17).
    up << QPoint(cx - 3, mid / 2 + 2) << QPoint(cx + 3, mid / 2 + 2) << QPoint(cx, mid / 2 - 1);
    down << QPoint(cx - 3, mid + mid / 2 - 1) << QPoint(cx + 3, mid + mid / 2 - 1)
         << QPoint(cx, mid + mid / 2 + 2);
    p.setPen(Qt::black);
    p.setBrush(Qt::black);
    p.drawPolygon(up);
    p.drawPolygon(down);
}

CIntEdit::CIntEdit(QWidget* parent) : CFlatEdit(parent) {}

void CIntEdit::PreSubclassWindow() {
    // Numbers only.
    setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this));
}

// A second call changes nothing. The button is placed from the edit's size at the time of the
// call, so the edit should have its final size by then.
BOOL CIntEdit::AddSpin() {
    if (m_spin) return TRUE;
    // The right margin is the 16 pixels of the button plus the 2 of the border, so digits do not
    // run under the button.
    setTextMargins(2, 1 + 2, 18, 2);
    m_spin = new CSpinButtonCtrl(this);
    QorSetCtrlId(m_spin, 1);
    m_spin->setGeometry(width() - 16, 0, 16, height());
    m_spin->show();
    connect(m_spin, &CSpinButtonCtrl::deltaPos, this, [this](int d) { OnDeltaPos(d); });
    return TRUE;
}

// A reversed range is ignored and leaves the old limits and text in place, which also keeps m_min
// <= m_max for the clamping elsewhere. The length limit follows the digits of max: 100 allows
// three characters.
void CIntEdit::SetRange(int min, int max, int value) {
    if (min > max) return;
    m_min = min;
    m_max = max;
    setMaxLength(QString::number(max).size());
    SetValue(value);
}

// Skips leading blanks, takes one optional sign and reads digits up to the first other character,
// so "12a" gives 12 and empty text gives 0.
int CIntEdit::GetValue() const {
    QString t = text();
    int i = 0;
    while (i < t.size() && t[i].isSpace()) i++;
    bool neg = i < t.size() && t[i] == QLatin1Char('-');
    if (neg || (i < t.size() && t[i] == QLatin1Char('+'))) i++;
    long long v = 0;
    // The sum is capped at 2147483648, so no length of text can overflow it. Negated, that cap is
    // exactly INT32_MIN; left positive, the clamp below brings it down to INT32_MAX.
    for (; i < t.size() && t[i] >= QLatin1Char('0') && t[i] <= QLatin1Char('9'); i++)
        v = std::min<long long>(v * 10 + (t[i].unicode() - '0'), 0x7FFFFFFFLL + 1);
    v = neg ? -v : v;
    return int(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

void CIntEdit::SetValue(int value) {
    setText(QString::number(std::clamp(value, m_min, m_max)));
}

void CIntEdit::keyPressEvent(QKeyEvent* e) {
    // The base class handles the key first, so the check below sees the text with the key already
    // applied.
    CFlatEdit::keyPressEvent(e);
    // Keys that carry no text, such as the arrows, cannot have changed the number.
    if (e->text().isEmpty()) return;
    // The limits are applied after each key, not when the edit is left. With a range of 1 to 31,
    // typing 4 and then 5 gives 31, and an emptied edit reads as 0 and becomes 1.
    int v = GetValue();
    if (v < m_min)
        setText(QString::number(m_min));
    else if (v > m_max)
        setText(QString::number(m_max));
}

LRESULT CIntEdit::OnDeltaPos(int delta) {
    // Computed in 64 bits so that a step beyond the limits of int does not overflow. The value
    // wraps: with a range of 0 to 10, going up from 10 gives 0 and going down from 0 gives 10.
    long long v = (long long)GetValue() - delta;
    if (v > m_max)
        v = m_min;
    else if (v < m_min)
        v = m_max;
    SetValue(int(std::clamp<long long>(v, m_min, m_max)));
    return 0;
}

CFlatRichEdit::CFlatRichEdit(QWidget* parent) : QTextEdit(parent) {
    setFrameShape(QFrame::NoFrame);
    setViewportMargins(2, 2, 2, 2);
    // Pasted text arrives without its own formatting.
    setAcceptRichText(false);
    m_face = QorGuiFont().family().left(31);
}

// In a scroll area paintEvent belongs to the viewport, while the widget's own paint event arrives
// here. The border lies in the margin around the viewport, so it has to be drawn from this place.
bool CFlatRichEdit::event(QEvent* e) {
    bool r = QTextEdit::event(e);
    if (e->type() == QEvent::Paint) {
        QPainter p(this);
        QorDrawFlatBorder(&p, rect(), g_uiMetrics.clrWindow);
    }
    return r;
}

// Only stores the format, which later InsertString calls use; existing text is not touched. The
// height is kept times 15 and divided again on use, so 12 is stored as 180 and comes out as 12
// pixels.
BOOL CFlatRichEdit::SetFormat(LONG height, COLORREF colour, DWORD effects) {
    m_height = height * 15;
    m_colour = colour;
    m_effects = effects;
    return TRUE;
}

void CFlatRichEdit::InsertString(int position, std::u16string text) {
    // Position -2 appends the text as a line of its own: it gets a line break and then goes to the
    // end, like any negative position.
    if (position == -2) {
        text += u"\n";
        position = -1;
    }
    QTextCharFormat f;
    if (!m_face.isEmpty()) f.setFontFamilies({m_face});
    f.setFontWeight(m_effects & CFE_BOLD ? QFont::Bold : QFont::Normal);
    f.setFontItalic(m_effects & CFE_ITALIC);
    f.setFontUnderline(m_effects & CFE_UNDERLINE);
    f.setFontStrikeOut(m_effects & CFE_STRIKEOUT);
    f.setForeground(QorColor(m_colour));
    // Without a positive height the size is left out of the format instead of being set to zero.
    if (m_height > 0) f.setProperty(QTextFormat::FontPixelSize, int(m_height / 15));
    QTextCursor c = textCursor();
    c.mergeCharFormat(f); // the selection takes the format first
    int end = int(toPlainText().size());
    // A position past the end also means the end: with 5 characters of text, 9 becomes 5.
    int at = position < 0 || position > end ? end : position;
    c.setPosition(at);
    c.insertText(QString::fromStdU16String(text), f);
    // The cursor worked on is a copy, so it is handed back to move the visible caret behind the
    // new text.
    setTextCursor(c);
}

void CFlatRichEdit::DeleteText(int start, int end) {
    QTextCursor c = textCursor();
    int len = int(toPlainText().size());
    // Negative or too large positions mean the end of the text, so DeleteText(0, -1) removes
    // everything and DeleteText(-1, -1) nothing.
    auto fit = [len](int v) { return v < 0 || v > len ? len : v; };
    c.setPosition(fit(start));
    c.setPosition(fit(end), QTextCursor::KeepAnchor);
    c.removeSelectedText();
    setTextCursor(c);
}

void CFlatRichEdit::ClearText() {
    clear();
}

BOOL CFlatRichEdit::SetAlign(WORD alignment) {
    Qt::Alignment a = alignment == PFA_RIGHT    ? Qt::AlignRight
                      : alignment == PFA_CENTER ? Qt::AlignHCenter
                                                : Qt::AlignLeft;
    // An unknown value falls through to left in the selection above, so it has to be refused
    // before the alignment is applied.
    if (alignment < PFA_LEFT || alignment > PFA_CENTER) return FALSE;
    setAlignment(a);
    return TRUE;
}

// Fifteen units make one pixel, so 300 gives a margin of 20. The change reaches the paragraphs of
// the selection, or the one holding the caret, and keeps their other block settings.
BOOL CFlatRichEdit::SetIndent(LONG start, LONG right) {
    QTextBlockFormat b;
    b.setLeftMargin(start / 15.0);
    b.setRightMargin(right / 15.0);
    b.setTextIndent(0);
    QTextCursor c = textCursor();
    c.mergeBlockFormat(b);
    return TRUE;
}

// Returns 0 for either setting, so the result must not be read as the new state.
BOOL CFlatRichEdit::AutoURLDetect(BOOL enable) {
    m_autoUrl = enable;
    return 0;
}

CFlatCombo::CFlatCombo(QWidget* parent) : QComboBox(parent) {}

void CFlatCombo::PreSubclassWindow() {
    // The height is fixed at 21 pixels, whatever a layout or template asks for.
    setFixedHeight(15 + 6);
}

void CFlatCombo::paintEvent(QPaintEvent*) {
    QPainter p(this);
    CRect c(0, 0, width(), height());
    int w = GetSystemMetrics(SM_CXHTHUMB);
    QorFillRect(&p, c, 0xFFFFFF);
    // The text part ends one pixel after the button part begins, so their borders share a grey
    // line. With a width of 100 and w at 17, the text covers columns 0 to 81 and the button starts
    // at 81.
    CRect text(c.left, c.top, c.right - w - 1, c.bottom);
    p.setFont(font());
    p.setPen(QorColor(isEnabled() ? 0 : g_uiMetrics.clrGrayText));
    p.drawText(QRect(text.left + 3, text.top, text.Width() - 6, text.Height()),
               Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, currentText());
    QorDrawFlatBorder(&p, text.toQRect(), 0xFFFFFF);
    CRect button(c.right - w - 2, c.top, c.right, c.bottom);
    QorDrawFlatBorder(&p, button.toQRect(), 0xFFFFFF);
    CRect b = button;
    b.DeflateRect(2, 2);
    QorFillRect(&p, b, g_uiMetrics.clrBtnFace);
    // Centres the 6 by 3 arrow in the button's face and then moves it one pixel left. In the
    // example above, at height 21, the face starts at (83, 2) and measures 15 by 17, which puts
    // the arrow at (86, 9).
    int left = b.left + (b.Width() - 6) / 2 - 1, top = b.top + (b.Height() - 3) / 2;
    DrawDropArrow(CRect(left, top, left + 6, top + 3), isEnabled() ? 0 : g_uiMetrics.clrGrayText, &p);
}

CFlatDateTime::CFlatDateTime(QWidget* parent) : QDateTimeEdit(parent) {
    setFrame(false);
}

void CFlatDateTime::paintEvent(QPaintEvent* e) {
    QDateTimeEdit::paintEvent(e);
    QPainter p(this);
    QorDrawFlatBorder(&p, rect(), g_uiMetrics.clrWindow);
}

CFlatListBox::CFlatListBox(QWidget* parent) : QListWidget(parent) {
    setFrameShape(QFrame::NoFrame);
    setViewportMargins(2, 2, 2, 2);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

bool CFlatListBox::event(QEvent* e) {
    bool r = QListWidget::event(e);
    // Drawn here and not in paintEvent for the same reason as in CFlatRichEdit. CDragLB clears
    // m_border to keep its system frame.
    if (m_border && e->type() == QEvent::Paint) {
        QPainter p(this);
        QorDrawFlatBorder(&p, rect(), 0xFFFFFF);
    }
    return r;
}

int CFlatListBox::TextWidth(const QString& s) const {
    return QFontMetrics(font()).horizontalAdvance(s) + 3 * GetSystemMetrics(SM_CXBORDER);
}

void CFlatListBox::SetHorizontalExtent(int extent) {
    m_listExtent = extent;
}

int CFlatListBox::AddString(LPCWSTR text) {
    return InsertString(-1, text);
}

int CFlatListBox::InsertString(int index, LPCWSTR text) {
    // Index -1 appends, and an index equal to the count is still valid and does the same. Null
    // text or any other index outside the list gives LB_ERR and changes nothing.
    if (!text || index < -1 || index > count()) return LB_ERR;
    QString s = QString::fromUtf16(text);
    int at = index == -1 ? count() : index;
    insertItem(at, s);
    int w = TextWidth(s);
    // Inserting can only widen the extent, so comparing with the new row is enough.
    if (w > m_extent) {
        m_extent = w;
        SetHorizontalExtent(m_extent);
    }
    return at;
}

int CFlatListBox::DeleteString(int index) {
    if (index < 0 || index >= count()) return LB_ERR;
    // takeItem hands the item over to the caller, so it has to be deleted here.
    delete takeItem(index);
    m_extent = 0;
    // The removed row may have been the widest, so the remaining ones are all measured again. The
    // result is the number of rows left, not an index.
    for (int i = 0; i < count(); i++) m_extent = std::max(m_extent, TextWidth(item(i)->text()));
    SetHorizontalExtent(m_extent);
    return count();
}

void CFlatListBox::ResetContent() {
    clear();
    m_extent = 0;
}

// Undoes the flat border and margins of the base class in favour of a styled frame. Dragging stays
// off until EnableDrag turns it on.
CDragLB::CDragLB(QWidget* parent) : CFlatListBox(parent) {
    m_border = false;
    setFrameShape(QFrame::StyledPanel);
    setViewportMargins(0, 0, 0, 0);
    setDragDropMode(QAbstractItemView::NoDragDrop);
}

void CDragLB::PreSubclassWindow() {
    // A sorted list would put dragged rows straight back in order.
    setSortingEnabled(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setDefaultDropAction(Qt::MoveAction);
}

void CDragLB::EnableDrag(BOOL enable) {
    m_drag = enable;
    setDragDropMode(enable ? QAbstractItemView::InternalMove : QAbstractItemView::NoDragDrop);
}

CFlatHdr::CFlatHdr(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
    setSectionsClickable(true);
    setHighlightSections(false);
}

void CFlatHdr::InitializeHeader() {
    setFont(g_uiMetrics.font);
    viewport()->update();
}

// Returns the former sort column. A column without a bitmap joins m_ownerDrawn and stays there
// after the sorting moves on, so paintSection keeps drawing it, then without the arrow.
int CFlatHdr::SetSortImage(int column, BOOL ascending) {
    int previous = m_sortColumn;
    m_sortColumn = column;
    m_ascending = ascending;
    if (!m_bitmaps.count(column)) {
        m_ownerDrawn.insert(column);
        viewport()->update();
    }
    return previous;
}

void CFlatHdr::SetItemBitmap(int column, const QImage& bitmap) {
    m_bitmaps[column] = bitmap;
    viewport()->update();
}

namespace {
// The top and left lines stop one pixel short, so the top right and bottom left corners take the
// second colour.
void frame3d(QPainter* p, const CRect& r, COLORREF tl, COLORREF br) {
    QorFillRect(p, CRect(r.left, r.top, r.right - 1, r.top + 1), tl);
    QorFillRect(p, CRect(r.left, r.top, r.left + 1, r.bottom - 1), tl);
    QorFillRect(p, CRect(r.right - 1, r.top, r.right, r.bottom), br);
    QorFillRect(p, CRect(r.left, r.bottom - 1, r.right, r.bottom), br);
}
} // namespace

void CFlatHdr::paintSection(QPainter* p, const QRect& rect, int logical) const {
    if (!m_ownerDrawn.count(logical)) {
        QHeaderView::paintSection(p, rect, logical);
        return;
    }
    p->save();
    p->setClipRect(rect);
    CRect item = CRect::fromQRect(rect);
    QorFillRect(p, item, g_uiMetrics.clrBtnFace2);
    const int o = m_offset;
    CRect label = item;
    if (logical == m_pressed) { // a pressed item draws 1 px right and 2 px down
        label.left += 1;
        label.top += 2;
        label.right += 1;
    }
    // Keeps room for the arrow on top of the normal margins. With o at 6, a sorted section 100
    // pixels wide leaves its label 6 to 76.
    if (logical == m_sortColumn) label.right -= 3 * o;
    label.left += o;
    label.right -= o;
    QString t = model() ? model()->headerData(logical, orientation()).toString().left(255) : QString();
    // A section too narrow for its margins gets no text, but can still get its arrow.
    if (label.left < label.right) {
        int align = model() ? model()->headerData(logical, orientation(), Qt::TextAlignmentRole).toInt() : 0;
        Qt::Alignment h = (align & Qt::AlignRight)     ? Qt::AlignRight
                          : (align & Qt::AlignHCenter) ? Qt::AlignHCenter
                                                       : Qt::AlignLeft;
        QFontMetrics fm(font());
        p->setFont(font());
        p->setPen(QorColor(g_uiMetrics.clrBtnText));
        p->drawText(label.toQRect(), int(h | Qt::AlignVCenter) | Qt::TextSingleLine,
                    fm.elidedText(t, Qt::ElideRight, label.Width()));
    }
    if (logical == m_sortColumn) {
        const int R = item.right, B = item.bottom, T = item.top;
        const COLORREF hi = g_uiMetrics.clrBtnHilight2, sh = g_uiMetrics.clrBtnShadow2;
        // Both arrows are centred 2 * o from the right edge. With o at 6, the ascending one has
        // its tip at R - 12 and its base from R - 15 to R - 9; the descending one has its wide
        // side on top. Light lines on the right and shadow on the left make them look raised.
        if (m_ascending) {
            QorLine(p, R - 2 * o, T + o - 1, R - 3 * o / 2, T + B - o, hi);
            QorLine(p, R - 3 * o / 2, T + B - o, R - 5 * o / 2 - 2, T + B - o, hi);
            QorLine(p, R - 5 * o / 2 - 1, T + B - o - 1, R - 2 * o, T + o - 2, sh);
        } else {
            QorLine(p, R - 3 * o / 2, T + o - 1, R - 2 * o - 1, T + B - o + 1, hi);
            QorLine(p, R - 2 * o - 1, T + B - o, R - 5 * o / 2 - 1, T + o - 1, sh);
            QorLine(p, R - 5 * o / 2 - 1, T + o - 1, R - 3 * o / 2, T + o - 1, sh);
        }
    }
    p->restore();
}

void CFlatHdr::mousePressEvent(QMouseEvent* e) {
    // The index is set before the base class runs, so the repaint shows the label shifted while
    // the button is held.
    if (e->button() == Qt::LeftButton) m_pressed = logicalIndexAt(e->position().toPoint());
    viewport()->update();
    QHeaderView::mousePressEvent(e);
}

void CFlatHdr::mouseReleaseEvent(QMouseEvent* e) {
    m_pressed = -1;
    viewport()->update();
    QHeaderView::mouseReleaseEvent(e);
}

void CFlatHdr::paintEvent(QPaintEvent* e) {
    QHeaderView::paintEvent(e);
    QPainter p(viewport());
    CRect r(0, 0, viewport()->width(), viewport()->height());
    const COLORREF face = g_uiMetrics.clrBtnFace2, hi = g_uiMetrics.clrBtnHilight2,
                   sh = g_uiMetrics.clrBtnShadow2;
    // Two rings in the face colour cover the edges left by the section painting, then the raised
    // frame goes on top.
    frame3d(&p, r, face, face);
    CRect in = r;
    in.DeflateRect(1, 1);
    frame3d(&p, in, face, face);
    frame3d(&p, r, hi, sh);
    QorLine(&p, r.right - 1, 2, r.right - 1, r.bottom - 2, face);
    // Starts left of the view by the scrolled distance, so the dividers follow horizontal
    // scrolling.
    int x = -offset();
    for (int v = 0; v < count(); v++) {
        // Goes through the sections in screen order, since moved columns differ from their logical
        // order. A first section of 100 pixels, unscrolled, gets face colour in columns 98 and 99,
        // shadow in 100 and light in 101.
        int logical = logicalIndex(v);
        if (isSectionHidden(logical)) continue;
        x += sectionSize(logical);
        QorLine(&p, x, 2, x, r.bottom - 2, sh);
        QorLine(&p, x + 1, 2, x + 1, r.bottom - 2, hi);
        QorLine(&p, x - 1, 2, x - 1, r.bottom - 2, face);
        QorLine(&p, x - 2, 2, x - 2, r.bottom - 2, face);
    }
}

CFlatList::CFlatList(QWidget* parent) : QTreeWidget(parent) {
    setRootIsDecorated(false);
    setItemsExpandable(false);
    // Lets Qt measure one row for all of them, so every row must have the same height.
    setUniformRowHeights(true);
}

void CFlatList::PreSubclassWindow() {
    setFrameShape(QFrame::NoFrame);
    // Switches on the inset placing in updateGeometries, which leaves the base layout alone until
    // then.
    m_flat = true;
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setAllColumnsShowFocus(true);
    if (!m_header) {
        m_header = new CFlatHdr(this);
        setHeader(m_header);
    }
}

void CFlatList::updateGeometries() {
    // The base class sets its own margins and header position, so it has to run before they are
    // replaced.
    QTreeWidget::updateGeometries();
    // Changing the viewport margins can lead back into this method; m_placing stops that inner
    // call from placing everything again.
    if (!m_flat || m_placing) return;
    // The client area is 1 px smaller on every side: the header and the rows move in.
    m_placing = true;
    int hh = header()->isHidden() ? 0 : header()->sizeHint().height();
    // With a header 20 pixels high the rows start at y 21 and the header is put at y 1, leaving
    // row 0 for the border. A hidden header counts as height 0.
    setViewportMargins(1, 1 + hh, 1, 1);
    QRect vg = viewport()->geometry();
    header()->setGeometry(vg.left(), vg.top() - hh, vg.width(), hh);
    m_placing = false;
}

bool CFlatList::event(QEvent* e) {
    bool r = QTreeWidget::event(e);
    // The single grey ring falls into the one pixel margin around the header and the rows.
    if (e->type() == QEvent::Paint) {
        QPainter p(this);
        QorFrameRect(&p, CRect(0, 0, width(), height()), 0x808080);
    }
    return r;
}
