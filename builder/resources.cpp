// The builder's own artwork, drawn at start: icon 131, the wizard's header bitmap 132 and the welcome
// page's strip 133.
#include "BuilderApp.h"
#include "QorUI.h"
#include <QLinearGradient>
#include <QPainter>

namespace {
// A disc with a small stick beside it.
void DrawMedia(QPainter& p, QRectF disc) {
    p.setPen(QColor(60, 60, 80));
    p.setBrush(QColor(200, 205, 220));
    p.drawEllipse(disc);
    p.setBrush(Qt::white);
    QPointF c = disc.center();
    qreal r = disc.width() / 6;
    p.drawEllipse(c, r, r);
}
} // namespace

void RegisterBuilderResources() {
    QPixmap icon(32, 32);
    icon.fill(Qt::transparent);
    {
        QPainter p(&icon);
        p.setRenderHint(QPainter::Antialiasing);
        DrawMedia(p, QRectF(2, 2, 24, 24));
        p.setPen(QColor(40, 40, 60));
        p.setBrush(QColor(60, 150, 90));
        p.drawRoundedRect(QRectF(20, 14, 10, 16), 2, 2);
    }
    QorUiRegisterIcon(131, QIcon(icon));

    // The header band: a soft blue gradient with a disc at its right end.
    QImage header(486, 58, QImage::Format_RGB32);
    {
        QPainter p(&header);
        QLinearGradient g(0, 0, header.width(), 0);
        g.setColorAt(0, QColor(255, 255, 255));
        g.setColorAt(1, QColor(200, 220, 245));
        p.fillRect(header.rect(), g);
        p.setRenderHint(QPainter::Antialiasing);
        DrawMedia(p, QRectF(header.width() - 52, 6, 46, 46));
    }
    QorUiRegisterBitmap(132, header);

    // The welcome strip: a tall gradient with discs down its middle.
    QImage strip(175, 300, QImage::Format_RGB32);
    {
        QPainter p(&strip);
        QLinearGradient g(0, 0, 0, strip.height());
        g.setColorAt(0, QColor(40, 90, 160));
        g.setColorAt(1, QColor(120, 170, 230));
        p.fillRect(strip.rect(), g);
        p.setRenderHint(QPainter::Antialiasing);
        for (int i = 0; i < 3; i++) DrawMedia(p, QRectF(52, 30 + i * 90, 70, 70));
    }
    QorUiRegisterBitmap(133, strip);
}
