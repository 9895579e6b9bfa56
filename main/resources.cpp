// The program's own artwork, drawn at start: icon 140 and the image strip 206.
#include "TolvanMain.h"
#include <QPainter>

namespace {
constexpr int kImage = 16;
constexpr int kImages = 10;
const QColor kMask(0x00, 0x80, 0x80); // COLORREF 0x808000
} // namespace

void RegisterTolvanResources() {
    // A disk with a green arrow: the program icon.
    QPixmap icon(32, 32);
    icon.fill(Qt::transparent);
    {
        QPainter p(&icon);
        p.setPen(QColor(40, 40, 60));
        p.setBrush(QColor(110, 130, 170));
        p.drawRoundedRect(3, 8, 26, 16, 3, 3);
        p.setBrush(QColor(60, 170, 80));
        const QPoint arrow[3] = {QPoint(16, 11), QPoint(23, 16), QPoint(16, 21)};
        p.drawPolygon(arrow, 3);
    }
    QorUiRegisterIcon(140, QIcon(icon));

    // Ten square images on the mask colour, each a coloured disk of its own shade.
    QImage strip(kImage * kImages, kImage, QImage::Format_RGB32);
    strip.fill(kMask);
    {
        QPainter p(&strip);
        for (int i = 0; i < kImages; i++) {
            p.setPen(QColor(30, 30, 30));
            p.setBrush(QColor::fromHsv(i * 36, 160, 220));
            p.drawRect(i * kImage + 2, 4, kImage - 5, kImage - 9);
        }
    }
    QorUiRegisterBitmap(206, strip);
}
