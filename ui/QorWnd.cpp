/*
 * Gives plain Qt widgets a Windows-style id and style bits, and carries messages from a control up
 * its parent chain to the nearest CQorMsgTarget. Sending calls OnMessage at once and returns its
 * answer, while posting leaves the call to the event loop. The id and style live in dynamic
 * properties, so a widget that never had them reads as 0.
 */
#include "QorWnd.h"
#include <QFontMetrics>
#include <QPainter>

CQorMsgTarget::~CQorMsgTarget() = default;

void QorSetCtrlId(QWidget* w, int id) {
    w->setProperty("qorId", id);
    w->setObjectName(QStringLiteral("id%1").arg(id));
}
int QorCtrlId(const QWidget* w) {
    return w->property("qorId").toInt();
}
void QorSetStyle(QWidget* w, DWORD style) {
    w->setProperty("qorStyle", uint(style));
}
DWORD QorStyle(const QWidget* w) {
    return w->property("qorStyle").toUInt();
}

LRESULT QorSendToParent(QWidget* control, UINT msg, WPARAM wParam, LPARAM lParam) {
    for (QWidget* p = control ? control->parentWidget() : nullptr; p; p = p->parentWidget())
        if (auto* t = dynamic_cast<CQorMsgTarget*>(p)) return t->OnMessage(msg, wParam, lParam);
    return 0;
}

void QorNotifyParent(QWidget* control, WORD code) {
    QorSendToParent(control, WM_COMMAND, MAKEWPARAM(QorCtrlId(control), code), QorCtrlParam(control));
}

void QorDrawStateText(QPainter* dc, QPoint at, const QString& text, COLORREF colour, bool disabled) {
    QFontMetrics fm(dc->font());
    // Measured with the ampersands still in, plus 4 pixels, so the shown text fits.
    QRect box(at, QSize(fm.horizontalAdvance(text) + 4, fm.height()));
    dc->save();
    if (disabled) {
        dc->setPen(QorColor(GetSysColor(COLOR_BTNHIGHLIGHT)));
        // The light copy goes first, one pixel down and right, so the shadow-coloured text lies
        // over it.
        dc->drawText(box.translated(1, 1), Qt::AlignLeft | Qt::AlignTop | Qt::TextShowMnemonic, text);
        dc->setPen(QorColor(GetSysColor(COLOR_BTNSHADOW)));
    } else {
        dc->setPen(QorColor(colour));
    }
    dc->drawText(box, Qt::AlignLeft | Qt::AlignTop | Qt::TextShowMnemonic, text);
    dc->restore();
}

QSize QorStateTextSize(const QFont& font, const QString& text) {
    // The ampersands that only mark the underlined character take no room.
    QString shown;
    // "&Back" is measured as "Back" and "A && B" as "A & B"; a lone ampersand at the end is kept.
    for (int i = 0; i < text.size(); i++) {
        if (text[i] == QLatin1Char('&') && i + 1 < text.size()) i++;
        shown += text[i];
    }
    QFontMetrics fm(font);
    return QSize(fm.horizontalAdvance(shown), fm.height());
}

#include <QPointer>
#include <QTimer>

void QorPostToParent(QWidget* control, UINT msg, WPARAM wParam, LPARAM lParam) {
    for (QWidget* p = control ? control->parentWidget() : nullptr; p; p = p->parentWidget()) {
        if (auto* t = dynamic_cast<CQorMsgTarget*>(p)) {
            // t is a bare pointer, so the guard tells whether its widget still exists. The
            // arguments are copied, but anything lParam points to must last until the call runs.
            QPointer<QWidget> guard(p);
            QTimer::singleShot(0, p, [guard, t, msg, wParam, lParam] {
                if (guard) t->OnMessage(msg, wParam, lParam);
            });
            return;
        }
    }
}
