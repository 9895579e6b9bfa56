/*
 * Paints Windows-style buttons and a hyperlink as Qt widgets and reports their clicks to the
 * parent through QorNotifyParent. Enter and leave events set a hover flag in the base class, which
 * DrawState combines with Qt's enabled and down states; window messages reach the buttons through
 * SendMessage. The push, bitmap, command and flat buttons turn Qt's clicked signal into the
 * notification, whereas the check box and radio button swallow the mouse events, keep a checked
 * flag of their own and notify directly. The hyperlink is a label that follows the mouse by
 * grabbing it, and it fits its size only after PreSubclassWindow.
 */
#include "QorBtn.h"
#include <QDesktopServices>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>

CQorButtonBase::CQorButtonBase(QWidget* parent) : QAbstractButton(parent) {
    setAttribute(Qt::WA_Hover);
}

int CQorButtonBase::DrawState() const {
    if (!isEnabled()) return BTN_DISABLED;
    if (isDown()) return BTN_PUSHED;
    return m_hover ? BTN_HOT : BTN_NORMAL;
}

LRESULT CQorButtonBase::SendMessage(UINT msg, WPARAM wParam, LPARAM) {
    switch (msg) {
    case BM_SETSTATE:
        setDown(wParam != 0);
        return 0;
    case BM_GETSTATE:
        return isDown() ? 0x4 : 0;
    case BM_SETSTYLE:
        // Only the low word is replaced, so window bits such as WS_VISIBLE or WS_GROUP survive:
        // 0x5001000B with wParam 1 becomes 0x50010001.
        QorSetStyle(this, (QorStyle(this) & ~0xFFFFu) | DWORD(wParam & 0xFFFF));
        update();
        return 0;
    case BM_CLICK:
        // The parent is told directly; Qt's clicked signal is not emitted, so the connections made
        // by the derived classes do not notify a second time.
        QorNotifyParent(this, BN_CLICKED);
        return 0;
    default:
        return 0;
    }
}

void CQorButtonBase::enterEvent(QEnterEvent* e) {
    if (!m_hover) {
        m_hover = TRUE;
        update();
    }
    QAbstractButton::enterEvent(e);
}

void CQorButtonBase::leaveEvent(QEvent* e) {
    m_hover = FALSE;
    update();
    QAbstractButton::leaveEvent(e);
}

CQorBtn::CQorBtn(QWidget* parent) : CQorButtonBase(parent) {
    QorSetStyle(this, BS_OWNERDRAW);
    // Any Qt click, by mouse or by click(), reaches the parent along this one path.
    connect(this, &QAbstractButton::clicked, this, [this] { QorNotifyParent(this, BN_CLICKED); });
}

void CQorBtn::PreSubclassWindow() {
    QorSetStyle(this, (QorStyle(this) & ~BS_TYPEMASK) | BS_OWNERDRAW);
    setGeometry(x(), y(), width(), 21);
}

LRESULT CQorBtn::SendMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == BM_SETSTYLE) {
        // The default-button style must not undo the owner drawing.
        QorSetStyle(this, (QorStyle(this) & ~0xFFFFu) | DWORD(wParam & 0xFFF0) | BS_OWNERDRAW);
        // The requested default look is kept as a property, since the style bits no longer show
        // it. With wParam 1 the low nibble is dropped and BS_OWNERDRAW put in its place, while the
        // property becomes true.
        setProperty("qorDefault", (wParam & BS_TYPEMASK) == BS_DEFPUSHBUTTON);
        update();
        return 0;
    }
    return CQorButtonBase::SendMessage(msg, wParam, lParam);
}

void CQorBtn::paintEvent(QPaintEvent*) {
    QPainter p(this);
    int s = DrawState();
    CRect r(0, 0, width(), height());
    // A null brush leaves the inside unpainted, so a skin state without a pattern shows only this
    // outer border.
    QorRoundRect(&p, r, g_skin[s].outer, nullptr);
    if (!g_skin[s].pattern.isNull()) {
        CRect in = r;
        in.DeflateRect(1, 1);
        QBrush pattern(g_skin[s].pattern);
        // A texture brush tiles from the widget's origin unless it is moved. Here in.left is 1 and
        // in.top + 1 is 2, so pixel (30, 10) takes the pattern pixel (29, 8), wrapped to the
        // pattern's size.
        pattern.setTransform(QTransform::fromTranslate(in.left, in.top + 1));
        QorRoundRect(&p, in, g_skin[s].inner, &pattern);
    }
    QString t = text();
    if (!t.isEmpty()) {
        p.setFont(font());
        QSize ts = QorStateTextSize(font(), t);
        QPoint at(r.Width() / 2 - ts.width() / 2, r.Height() / 2 - ts.height() / 2);
        QorDrawStateText(&p, at, t, GetSysColor(COLOR_BTNTEXT), s == BTN_DISABLED);
    }
}

CBmpBtn::CBmpBtn(QWidget* parent) : CQorButtonBase(parent) {
    QorSetStyle(this, BS_OWNERDRAW);
    connect(this, &QAbstractButton::clicked, this, [this] { QorNotifyParent(this, BN_CLICKED); });
}

void CBmpBtn::PreSubclassWindow() {
    QorSetStyle(this, (QorStyle(this) & ~BS_TYPEMASK) | BS_OWNERDRAW);
}

BOOL CBmpBtn::Create(UINT bitmapId, const RECT& rect, QWidget* parent, UINT id) {
    m_strip = QorUiLoadBitmap(bitmapId);
    // The image is loaded before the widget is touched: on failure the parent, id, style and
    // geometry stay as they were, though m_strip is now null.
    if (m_strip.isNull()) return FALSE;
    setParent(parent);
    QorSetCtrlId(this, int(id));
    QorSetStyle(this, WS_CHILD | WS_VISIBLE | BS_OWNERDRAW);
    setGeometry(CRect(rect).toQRect());
    // setParent hides a widget, so it has to be shown again.
    show();
    return TRUE;
}

BOOL CBmpBtn::SetBtn(UINT bitmapId) {
    // The old strip is dropped even when the load fails; paintEvent then draws nothing until a
    // later call succeeds.
    m_strip = QorUiLoadBitmap(bitmapId);
    update();
    return m_strip.isNull() ? FALSE : TRUE;
}

void CBmpBtn::paintEvent(QPaintEvent*) {
    if (m_strip.isNull()) return;
    QPainter p(this);
    // The strip holds one cell per DrawState value, side by side, and the cell width is taken from
    // the widget. A button 30 px wide reads its disabled picture from x = 90, so the widget must
    // be exactly as wide as a cell.
    p.drawImage(QPoint(0, 0), m_strip, QRect(width() * DrawState(), 0, width(), height()));
}

CCmdBtn::CCmdBtn(QWidget* parent) : CQorButtonBase(parent) {
    QorSetStyle(this, BS_OWNERDRAW);
    connect(this, &QAbstractButton::clicked, this, [this] { QorNotifyParent(this, BN_CLICKED); });
}

BOOL CCmdBtn::Create(UINT iconId, LPCWSTR note, const RECT& rect, QWidget* parent, UINT id) {
    setParent(parent);
    QorSetCtrlId(this, int(id));
    QorSetStyle(this, WS_CHILD | WS_VISIBLE | BS_OWNERDRAW);
    setGeometry(CRect(rect).toQRect());
    show();
    // The button is already placed and visible here, so FALSE means only that the icon and note
    // were not set; a later SetBtn can still supply them.
    return SetBtn(iconId, note);
}

BOOL CCmdBtn::SetBtn(UINT iconId, LPCWSTR note) {
    QIcon icon = QorUiProgramIcon(iconId);
    if (icon.isNull()) return FALSE;
    m_icon = icon;
    // A null note keeps the previous text, and an unknown icon returns earlier and leaves both
    // icon and note unchanged.
    if (note) m_note = QString::fromUtf16(note);
    update();
    return TRUE;
}

void CCmdBtn::paintEvent(QPaintEvent*) {
    QPainter p(this);
    CRect r(0, 0, width(), height());
    if (m_hover) {
        QBrush fill(QorColor(0xFCF4E5));
        QorRoundRect(&p, r, 0xFBE6B6, &fill);
    } else {
        QorFillRect(&p, r, 0xFFFFFF);
    }
    if (!m_icon.isNull()) p.drawPixmap(6, 6, m_icon.pixmap(32, 32));
    CRect area = r;
    area.DeflateRect(5, 5);
    // The text begins at x = 5 + 38 = 43, clear of the icon, which covers x 6 to 37.
    area.left += 38;
    p.setFont(font());
    p.setPen(QorColor(GetSysColor(COLOR_BTNTEXT)));
    QFontMetrics fm(font());
    p.drawText(area.toQRect(), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text());
    // The title takes one line; the note wraps in what is left below it.
    area.top += fm.height();
    p.drawText(area.toQRect(), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, m_note);
}

CFlatBtn::CFlatBtn(QWidget* parent) : CQorButtonBase(parent) {
    // Without tracking, Qt sends mouse moves only while a button is held, and mouseMoveEvent is
    // what starts the highlight.
    setMouseTracking(true);
    m_timer.setInterval(10);
    connect(&m_timer, &QTimer::timeout, this, &CFlatBtn::TimerStep);
    connect(this, &QAbstractButton::clicked, this, [this] { QorNotifyParent(this, BN_CLICKED); });
}

void CFlatBtn::SetIcon(const QIcon& icon, CSize size) {
    // With a null pushed icon, paintEvent shifts the normal icon by one pixel while the button is
    // down.
    SetIcon(icon, QIcon(), size);
}

void CFlatBtn::SetIcon(const QIcon& icon, const QIcon& pushed, CSize size) {
    m_cxIcon = size.cx;
    m_cyIcon = size.cy;
    m_iconPushed = pushed;
    m_iconNormal = icon;
    update();
}

void CFlatBtn::SetBitmap(const QImage& bitmap) {
    m_bitmap = bitmap;
    update();
}

// Polls the cursor while the highlight is on, so it goes out even when no further mouse event
// arrives. Inside and not pressed, the timer keeps running; otherwise it stops, and the next mouse
// move starts it again.
void CFlatBtn::TimerStep() {
    bool inside = rect().contains(mapFromGlobal(QCursor::pos())) || (underMouse() && m_hover);
    if (inside && !m_pressed) {
        if (!m_highlighted) {
            m_highlighted = TRUE;
            update();
        }
        return;
    }
    m_timer.stop();
    // update() only queues the paint, which runs after the flag below is cleared.
    if (m_highlighted) update();
    m_highlighted = FALSE;
}

void CFlatBtn::mouseMoveEvent(QMouseEvent* e) {
    m_timer.start();
    TimerStep();
    CQorButtonBase::mouseMoveEvent(e);
}

void CFlatBtn::mousePressEvent(QMouseEvent* e) {
    // m_pressed follows the physical left button. Qt's isDown() differs: it turns false when the
    // held mouse is dragged off the button, and setDown can set it without a mouse.
    if (e->button() == Qt::LeftButton) m_pressed = TRUE;
    CQorButtonBase::mousePressEvent(e);
}

void CFlatBtn::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) m_pressed = FALSE;
    CQorButtonBase::mouseReleaseEvent(e);
}

namespace {
// A 1-px 3-D frame: top and left in one colour, bottom and right in the other.
void frame3d(QPainter* p, const CRect& r, COLORREF tl, COLORREF br) {
    // The top strip stops one pixel short of the right edge and the left strip one short of the
    // bottom, so those two corners take the second colour. For 40 x 24 the top covers x 0 to 38.
    QorFillRect(p, CRect(r.left, r.top, r.right - 1, r.top + 1), tl);
    QorFillRect(p, CRect(r.left, r.top, r.left + 1, r.bottom - 1), tl);
    QorFillRect(p, CRect(r.right - 1, r.top, r.right, r.bottom), br);
    QorFillRect(p, CRect(r.left, r.bottom - 1, r.right, r.bottom), br);
}
// Grey-embossed image: a shape of the opaque pixels, white offset by one, then shadow.
void drawEmbossed(QPainter* p, QPoint at, const QImage& img) {
    // ARGB32 gives each pixel an alpha to test. Any alpha above 0 counts as part of the shape, so
    // soft edges become solid and an image without transparency becomes a full block.
    QImage mask = img.convertToFormat(QImage::Format_ARGB32);
    auto tint = [&](COLORREF c) {
        // Each tint works on its own copy, which leaves mask intact for the second colour.
        QImage t = mask;
        QColor col = QorColor(c);
        for (int y = 0; y < t.height(); y++)
            for (int x = 0; x < t.width(); x++)
                if (qAlpha(t.pixel(x, y)) > 0) t.setPixelColor(x, y, col);
        return t;
    };
    p->drawImage(at + QPoint(1, 1), tint(GetSysColor(COLOR_BTNHIGHLIGHT)));
    p->drawImage(at, tint(GetSysColor(COLOR_BTNSHADOW)));
}
} // namespace

void CFlatBtn::paintEvent(QPaintEvent*) {
    QPainter p(this);
    CRect r(0, 0, width(), height());
    bool sel = isDown();
    bool disabled = !isEnabled();
    QorFillRect(&p, r, g_uiMetrics.clrBtnFace);
    if (sel)
        frame3d(&p, r, g_uiMetrics.clrBtnShadow, g_uiMetrics.clrBtnHilight);
    else if (m_highlighted)
        frame3d(&p, r, g_uiMetrics.clrBtnHilight, g_uiMetrics.clrBtnShadow);
    else
        frame3d(&p, r, g_uiMetrics.clrBtnFace, g_uiMetrics.clrBtnFace);
    int d = sel ? 1 : 0;
    if (!text().isEmpty()) {
        // Both sides move by d, so the text shifts without being squeezed: a pushed 40 x 24 button
        // uses (3, 1, 39, 25).
        CRect t(r.left + 2 + d, r.top + d, r.right - 2 + d, r.bottom + d);
        p.setFont(g_uiMetrics.font);
        p.setPen(QorColor(disabled ? g_uiMetrics.clrGrayText : g_uiMetrics.clrBtnText));
        p.drawText(t.toQRect(), Qt::AlignCenter | Qt::TextSingleLine, text());
    }
    if (!m_iconNormal.isNull() && m_cxIcon > 0 && m_cyIcon > 0) {
        QPoint at((width() - m_cxIcon) / 2, (height() - m_cyIcon) / 2);
        QIcon icon = m_iconNormal;
        if (sel && !m_iconPushed.isNull())
            icon = m_iconPushed;
        else if (sel)
            at += QPoint(1, 1);
        // QIcon may return a pixmap smaller than requested; scaling to the exact size keeps it
        // centred at the position computed above.
        QImage img = icon.pixmap(m_cxIcon, m_cyIcon).toImage().scaled(m_cxIcon, m_cyIcon);
        if (disabled)
            drawEmbossed(&p, at, img);
        else
            p.drawImage(at, img);
    }
    // The bitmap is drawn last, from the top left corner, and so covers any text or icon beneath
    // it.
    if (!m_bitmap.isNull()) {
        if (disabled)
            drawEmbossed(&p, QPoint(d, d), m_bitmap);
        else
            p.drawImage(QPoint(d, d), m_bitmap);
    }
}

CCheckBox::CCheckBox(QWidget* parent) : CQorButtonBase(parent) {
    // There is no connection to clicked here, because mouseReleaseEvent notifies the parent
    // itself.
    QorSetStyle(this, BS_AUTOCHECKBOX);
}

int CCheckBox::SpriteIndex() const {
    // Disabled wins over hover, so a checked, disabled box under the mouse gives 2 + 3 = 5.
    int state = !isEnabled() ? 2 : (m_hover ? 1 : 0);
    return state + 3 * (m_checked ? 1 : 0);
}

LRESULT CCheckBox::SendMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case BM_SETCHECK:
        // Anything but BST_CHECKED unchecks, and the parent is not notified of a change made by
        // message.
        m_checked = wParam == BST_CHECKED;
        update();
        return 0;
    case BM_GETCHECK:
        return m_checked ? BST_CHECKED : BST_UNCHECKED;
    default:
        return CQorButtonBase::SendMessage(msg, wParam, lParam);
    }
}

void CCheckBox::AdjustFitText() {
    if (!parentWidget() || text().isEmpty()) return;
    QFontMetrics fm(QorGuiFont());
    // paintBox starts the text at x = 19; 21 leaves two pixels after it. The width is measured in
    // the same font that CCheckBox::paintEvent passes on.
    resize(fm.horizontalAdvance(text()) + 21, height());
    update();
}

void CCheckBox::paintBox(const QImage& sprites, int size, int y, bool masked, const QFont& font) {
    QPainter p(this);
    QorFillRect(&p, CRect(0, 0, width(), height()), 0xFFFFFF);
    int index = SpriteIndex();
    if (!sprites.isNull()) {
        // Sprites are square cells in one row: index 5 at size 13 starts at x = 65.
        QImage one = sprites.copy(index * size, 0, size, size);
        if (masked) {
            // The masked route makes a one-cell image list in which 0x808000 is transparent,
            // letting the white fill show through. It draws at x = 0, the plain route at x = 2.
            CImageList l;
            l.Create(size, size, ILC_MASK, 1, 1);
            l.Add(one, 0x808000);
            l.Draw(&p, 0, QPoint(0, y));
        } else {
            p.drawImage(QPoint(2, y), one);
        }
    }
    if (!text().isEmpty()) {
        p.setFont(font);
        QSize ts = QorStateTextSize(font, text());
        QorDrawStateText(&p, QPoint(19, (height() - ts.height()) / 2), text(), GetSysColor(COLOR_BTNTEXT),
                         !isEnabled());
    }
}

void CCheckBox::paintEvent(QPaintEvent*) {
    paintBox(theQorUIApp.m_checkSprites, 13, (height() - 13) / 2, false, QorGuiFont());
}

void CCheckBox::changeEvent(QEvent* e) {
    if (e->type() == QEvent::EnabledChange) update();
    CQorButtonBase::changeEvent(e);
}

void CCheckBox::mousePressEvent(QMouseEvent* e) {
    // The press is kept from QAbstractButton, which would otherwise go down and emit clicked; the
    // check changes on release.
    e->accept();
}
void CCheckBox::mouseDoubleClickEvent(QMouseEvent* e) {
    e->accept();
}
void CCheckBox::mouseReleaseEvent(QMouseEvent* e) {
    e->accept();
    if (e->button() != Qt::LeftButton) return;
    // The flag changes before the notification, so a parent that answers with BM_GETCHECK reads
    // the new state.
    m_checked = !m_checked;
    update();
    QorNotifyParent(this, BN_CLICKED);
}

CRadioBox::CRadioBox(QWidget* parent) : CCheckBox(parent) {
    QorSetStyle(this, BS_AUTORADIOBUTTON);
}

void CRadioBox::paintEvent(QPaintEvent*) {
    paintBox(theQorUIApp.m_radioSprites, 16, (height() - 16) / 2, true, font());
}

namespace {
// Counts widgets of this class whatever their style, and other widgets by their style type.
bool isRadio(QWidget* w) {
    DWORD type = QorStyle(w) & BS_TYPEMASK;
    return dynamic_cast<CRadioBox*>(w) || type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON;
}
} // namespace

// Selects on the press. Pressing a button that is already checked changes nothing but still
// notifies the parent.
void CRadioBox::mousePressEvent(QMouseEvent* e) {
    e->accept();
    if (e->button() != Qt::LeftButton) return;
    if (!m_checked && parentWidget()) {
        // The dialog group: from the nearest control with WS_GROUP at or before this one to the next.
        QList<QWidget*> sib;
        // The order of children() decides the groups. It is the order of creation unless raise()
        // or lower() has changed it.
        for (QObject* o : parentWidget()->children())
            if (auto* w = qobject_cast<QWidget*>(o)) sib.push_back(w);
        int me = int(sib.indexOf(this));
        int first = me;
        while (first > 0 && !(QorStyle(sib[first]) & WS_GROUP)) first--;
        for (int i = first; i < sib.size(); i++) {
            // The test i > first keeps the group's own first control from ending the loop. For
            // radio (WS_GROUP), check box, radio, radio (WS_GROUP), a press on the third scans
            // from index 0 and stops at 3.
            if (i > first && (QorStyle(sib[i]) & WS_GROUP)) break;
            if (sib[i] == this || !isRadio(sib[i])) continue;
            // The buttons of this family hold their own checked flag, which Qt's setChecked would
            // not touch, so they are cleared by message.
            if (auto* b = dynamic_cast<CQorButtonBase*>(sib[i]))
                b->SendMessage(BM_SETCHECK, BST_UNCHECKED, 0);
            else if (auto* a = qobject_cast<QAbstractButton*>(sib[i]))
                a->setChecked(false);
        }
        m_checked = TRUE;
        update();
    }
    QorNotifyParent(this, BN_CLICKED);
}
void CRadioBox::mouseReleaseEvent(QMouseEvent* e) {
    // The inherited release handler would toggle the button off again and notify twice.
    e->accept();
}
void CRadioBox::mouseDoubleClickEvent(QMouseEvent* e) {
    e->accept();
}

CHyperLink::CHyperLink(QWidget* parent) : QLabel(parent), m_crHover(GetSysColor(COLOR_HIGHLIGHT)) {}

// Finishes the setup once text and style are known. Address and text stand in for each other when
// one is empty, and m_subclassed must be set before Refit, which does nothing without it.
void CHyperLink::PreSubclassWindow() {
    QorSetStyle(this, QorStyle(this) | SS_NOTIFY);
    if (m_url.isEmpty()) m_url = text();
    if (text().isEmpty()) setText(m_url);
    m_font = font();
    m_font.setUnderline(m_underline);
    setFont(m_font);
    setMouseTracking(true);
    setCursor(Qt::PointingHandCursor);
    setToolTip(m_url);
    m_subclassed = true;
    Refit();
}

void CHyperLink::SetURL(LPCWSTR address) {
    // A null address clears the link. Before PreSubclassWindow it is only stored; the tooltip is
    // set there.
    m_url = address ? QString::fromUtf16(address) : QString();
    if (m_subclassed) {
        Refit();
        setToolTip(m_url);
    }
}

void CHyperLink::SetColors(COLORREF link, COLORREF visited, COLORREF hover) {
    m_crLink = link;
    m_crVisited = visited;
    // 0xFFFFFFFF, the default argument, selects the system highlight colour.
    m_crHover = hover == 0xFFFFFFFF ? GetSysColor(COLOR_HIGHLIGHT) : hover;
    update();
}

void CHyperLink::SetVisited(BOOL visited) {
    m_visited = visited;
    update();
}

void CHyperLink::SetAutoSize(BOOL adjust) {
    m_adjust = adjust;
    Refit();
}

void CHyperLink::SetUnderline(BOOL underline) {
    m_underline = underline;
    if (m_subclassed) {
        m_font = font();
        m_font.setUnderline(underline);
        setFont(m_font);
    }
}

COLORREF CHyperLink::TextColour() const {
    return m_over ? m_crHover : (m_visited ? m_crVisited : m_crLink);
}

// Shrinks the widget to its text so that only the text reacts to the mouse.
void CHyperLink::Refit() {
    if (!m_adjust || !m_subclassed) return;
    QRect r = geometry();
    QFontMetrics fm(font());
    QSize ext(fm.horizontalAdvance(text()), fm.height());
    DWORD st = QorStyle(this);
    // Centred vertically, a text 16 px high in a box at top 10 and height 40 moves to top 22;
    // otherwise the top stays.
    if (st & SS_CENTERIMAGE)
        r = QRect(r.left(), r.top() + (r.height() - ext.height()) / 2, r.width(), ext.height());
    else
        r.setHeight(ext.height());
    // The two low style bits give the alignment, and that edge or centre stays in place.
    // Right-aligned at left 10, width 300 and text width 120, right() is 309, so the new left is
    // 190.
    if ((st & 3) == SS_CENTER)
        r = QRect(r.left() + (r.width() - ext.width()) / 2, r.top(), ext.width(), r.height());
    else if ((st & 3) == SS_RIGHT)
        r.setLeft(r.right() + 1 - ext.width());
    else
        r.setWidth(ext.width());
    setGeometry(r);
}

void CHyperLink::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setFont(font());
    p.setPen(QorColor(TextColour()));
    p.drawText(rect(), int(alignment()) | Qt::TextSingleLine, text());
}

void CHyperLink::mouseMoveEvent(QMouseEvent* e) {
    if (!m_over) {
        m_over = TRUE;
        update();
        // With the mouse grabbed, moves outside the link still arrive here, and the first of them
        // ends the hover and releases the grab.
        grabMouse();
    } else if (!rect().contains(e->position().toPoint())) {
        m_over = FALSE;
        releaseMouse();
        update();
    }
    QLabel::mouseMoveEvent(e);
}

void CHyperLink::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) {
        // The link counts as visited only if the address was opened, but the parent is told of the
        // click either way. fromUserInput also accepts an address without a scheme.
        if (QDesktopServices::openUrl(QUrl::fromUserInput(m_url))) {
            m_visited = TRUE;
            update();
        }
        QorNotifyParent(this, STN_CLICKED);
    }
    QLabel::mouseReleaseEvent(e);
}
