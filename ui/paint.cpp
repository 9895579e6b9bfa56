// Painting helpers: GDI's rules on a QPainter without antialiasing.
#include "QorUI.h"
#include <QFileIconProvider>
#include <QFontMetrics>
#include <QPainter>
#include <QPolygon>
#include <QTreeWidget>
#include <cmath>

namespace {
// Draws lines, frames, boxes, a pie and window parts on a QPainter passed in, with GDI's rule that
// a line stops before its end point and a box before its right and bottom edge. The larger
// drawings are built from the small fill, line and outline helpers. Two things are shared between
// calls: the application icon, which the caption bar reads, and a list of file icons that trees
// find through a property.
QIcon g_appIcon;

// A pen of one pixel in the colour, or no pen.
QPen pen1(COLORREF c) {
    QPen p(QorColor(c));
    p.setWidth(1);
    p.setCosmetic(true);
    return p;
}

// GDI Ellipse and Pie cover (l, t) to (r - 1, b - 1) including the outline.
QRect gdiBox(int l, int t, int r, int b) {
    // QPainter's one-pixel outline reaches one pixel past a QRect's width and height, hence the -
    // 1: (0, 0, 10, 10) gives a 9 x 9 rectangle whose outline ends at pixel 9.
    return QRect(l, t, r - l - 1, b - t - 1);
}

// The point of the pie's top ellipse at the share p (percent), relative to the centre.
QPoint piePoint(double p) {
    // Share 0 is the leftmost point and the angle runs through the front: 0 gives (-62, 0), 25
    // gives (0, 26), 50 gives (61, 0).
    double a = 2 * M_PI * p / 100;
    return QPoint(int(-(std::cos(a) * 62 + 0.5)), int(std::sin(a) * 26 + 0.5));
}
} // namespace

void QorFillRect(QPainter* dc, const CRect& r, COLORREF c) {
    if (r.Width() > 0 && r.Height() > 0) dc->fillRect(r.toQRect(), QorColor(c));
}

void QorLine(QPainter* dc, int x1, int y1, int x2, int y2, COLORREF c) {
    if (x1 == x2 && y1 == y2) return;
    dc->save();
    dc->setRenderHint(QPainter::Antialiasing, false);
    dc->setPen(pen1(c));
    int dx = x2 - x1, dy = y2 - y1;
    // The longer axis counts the pixels, and the early return keeps it above 0 for the division.
    // From (0, 0) to (10, 0) there are 10 steps and drawing stops at (9, 0).
    int steps = std::max(std::abs(dx), std::abs(dy));
    // The last pixel before the end point.
    int ex = x1 + int(std::lround(double(dx) * (steps - 1) / steps));
    int ey = y1 + int(std::lround(double(dy) * (steps - 1) / steps));
    if (steps == 1)
        dc->drawPoint(x1, y1);
    else
        dc->drawLine(x1, y1, ex, ey);
    dc->restore();
}

void QorFrameRect(QPainter* dc, const CRect& r, COLORREF c) {
    if (r.Width() <= 0 || r.Height() <= 0) return;
    dc->save();
    dc->setPen(pen1(c));
    dc->setBrush(Qt::NoBrush);
    dc->drawRect(r.left, r.top, r.Width() - 1, r.Height() - 1);
    dc->restore();
}

void QorRoundRect(QPainter* dc, const CRect& r, COLORREF pen, const QBrush* fill) {
    if (r.Width() <= 1 || r.Height() <= 1) return;
    dc->save();
    dc->setRenderHint(QPainter::Antialiasing, false);
    dc->setPen(pen1(pen));
    dc->setBrush(fill ? *fill : QBrush(Qt::NoBrush));
    dc->drawRoundedRect(QRect(r.left, r.top, r.Width() - 1, r.Height() - 1), 3, 3);
    dc->restore();
}

BOOL QorSetAppIcon(const QIcon& icon) {
    g_appIcon = icon;
    return TRUE;
}
const QIcon& QorAppIcon() {
    return g_appIcon;
}

void QorDrawBox(QPainter* dc, int x, int y, int cx, int cy, COLORREF fill) {
    if (cx <= 0 || cy <= 0) return;
    auto frame = [&](int l, int t, int r, int b, COLORREF tl, COLORREF br) {
        if (r <= l || b <= t) return;
        QorFillRect(dc, CRect(l, t, r, t + 1), tl);     // top
        QorFillRect(dc, CRect(l, t, l + 1, b), tl);     // left
        // Drawn after the top edge, so the top right corner pixel takes the br colour; the bottom
        // edge starts at l + 1 and leaves the lower left one to tl.
        QorFillRect(dc, CRect(r - 1, t, r, b), br);     // right
        QorFillRect(dc, CRect(l + 1, b - 1, r, b), br); // bottom
    };
    frame(x, y, x + cx, y + cy, 0x98A8A8, 0xF8FCF8);
    frame(x + 1, y + 1, x + cx - 1, y + cy - 1, 0x606C70, 0xE0ECF0);
    QorFillRect(dc, CRect(x + 2, y + 2, x + cx - 2, y + cy - 2), fill);
}

CRect QorGetPieRect(int x, int y) {
    return CRect(x - 62, y - 26, x + 62, y + 36);
}

void QorDrawPie(QPainter* dc, int x, int y, double percent) {
    // NaN needs its own test, since it would pass both comparisons unchanged.
    if (std::isnan(percent) || percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    dc->save();
    dc->setRenderHint(QPainter::Antialiasing, false);
    const QPen startPen = dc->pen();
    const QColor usedTop = QorColor(0xFF00FF), freeTop = QorColor(0xFF0000);
    // The front wall spans shares 0 to 50, so from 50 on all of it has the used colour.
    const QColor side = QorColor(percent >= 50 ? 0x840084 : 0x840000);

    dc->setBrush(side);
    dc->drawEllipse(gdiBox(x - 62, y - 16, x + 62, y + 36));
    // Fills the wall between the widest rows of the two ellipses, which lie 10 apart. The top
    // ellipse comes after and covers what overlaps it.
    dc->fillRect(QRect(x - 62, y, 124, 10), side);
    dc->setBrush(freeTop);
    dc->drawEllipse(gdiBox(x - 62, y - 26, x + 62, y + 26));

    QPoint e = piePoint(percent);
    QPoint end(x + e.x(), y + e.y()), start(x - 62, y);
    bool slice = false;
    dc->setBrush(usedTop);
    // Rounding puts both 0 and 100 percent on the start point, so the percentage decides between
    // no slice and a full ellipse. Otherwise drawPie takes sixteenths of a degree: 25 percent is
    // 1440.
    if (end == start && percent < 0.01) {
    } else if (end == start && percent >= 99.99) {
        dc->drawEllipse(gdiBox(x - 62, y - 26, x + 62, y + 26));
    } else {
        // From the left point counter-clockwise (on screen) through the front to the end point.
        dc->drawPie(gdiBox(x - 62, y - 26, x + 62, y + 26), 180 * 16, int(std::lround(percent * 3.6 * 16)));
        slice = true;
    }
    if (slice && percent < 50) {
        // Repaints the used part of the wall column by column. A step of 0.1 moves at most about
        // 0.4 pixel sideways, so no column is skipped.
        for (double p = percent; p >= 0; p -= 0.1) {
            QPoint q = piePoint(p);
            QorLine(dc, x + q.x(), y + q.y(), x + q.x(), y + q.y() + 9, 0x840084);
        }
        QorLine(dc, end.x(), end.y(), end.x(), end.y() + 10, 0);
    }
    dc->setPen(startPen);
    dc->drawLine(x - 62, y, x - 62, y + 9);
    dc->drawLine(x + 61, y, x + 61, y + 9);
    dc->restore();
}

void QorDrawGradientLine(QPainter* dc, CPoint start, int length) {
    if (length <= 0) return;
    for (int i = 0; i < length; i++) {
        // From blue 0xC8 at the left to white at the right.
        double t = length > 1 ? double(i) / length : 0;
        int r = int(255 * t), g = int(255 * t), b = int(0xC8 + (255 - 0xC8) * t);
        dc->fillRect(QRect(start.x + i, start.y - 1, 1, 1), QColor(r, g, b));
    }
}

void DrawClientFrame(QPainter* dc, BOOL band, CRect rect) {
    // Font and background mode stay set on the painter after the call, even for an empty rect, so
    // text drawn next uses them.
    dc->setFont(QorGuiFont());
    dc->setBackgroundMode(Qt::TransparentMode);
    if (rect.Width() <= 0 || rect.Height() <= 0) return;
    QorFillRect(dc, rect, 0xFFFFFF);
    QorFrameRect(dc, rect, 0x7D766F);
    if (band) {
        // rect is a copy, so the caller's stays as it was. (0, 0, 200, 100) gives a band from (2,
        // 58) to (198, 98).
        rect.DeflateRect(2, 2);
        rect.top = rect.bottom - 40;
        QorFillRect(dc, rect, 0xF0F0F0);
    }
}

void DrawCaptionBar(QPainter* dc, QWidget* window, CRect rect) {
    QBrush fill(QorColor(0xEAB23B));
    QorRoundRect(dc, CRect(rect.left, rect.top, rect.right - 1, rect.bottom - 1), 0x444444, &fill);
    QorRoundRect(dc, CRect(rect.left + 1, rect.top + 1, rect.right - 2, rect.bottom - 2), 0xF5D99D, nullptr);
    // Icon and title sit at fixed painter coordinates, not relative to rect, so the bar is
    // expected at the painter's origin.
    if (!g_appIcon.isNull()) dc->drawPixmap(8, 8, g_appIcon.pixmap(16, 16));
    QString title = window ? window->windowTitle() : QString();
    if (!title.isEmpty()) {
        dc->save();
        QFont f = QorGuiFont();
        dc->setFont(f);
        dc->setPen(Qt::white);
        QFontMetrics fm(f);
        int y = (32 - fm.height()) / 2;
        dc->drawText(QRect(32, y, std::max(0, int(rect.right) - 32), fm.height()),
                     Qt::AlignLeft | Qt::AlignTop, title);
        dc->restore();
    }
}

void DrawDropArrow(CRect rect, COLORREF colour, QPainter* dc) {
    dc->save();
    dc->setRenderHint(QPainter::Antialiasing, false);
    dc->setPen(pen1(colour));
    dc->setBrush(QorColor(colour));
    QPolygon tri;
    tri << QPoint(rect.left, rect.top) << QPoint(rect.right, rect.top)
        << QPoint((rect.left + rect.right) / 2, rect.bottom);
    dc->drawPolygon(tri, Qt::WindingFill);
    dc->restore();
}

namespace {
// The small icons of the file kinds, one list for every tree.
const CImageList* systemImageList() {
    static CImageList list;
    static bool made = false;
    if (!made) {
        // Set whatever the outcome, so the icons are fetched once even if none is found.
        made = true;
        QFileIconProvider icons;
        list.Create(16, 16, ILC_MASK, 8, 1);
        for (auto kind : {QAbstractFileIconProvider::Computer, QAbstractFileIconProvider::Drive,
                          QAbstractFileIconProvider::Folder, QAbstractFileIconProvider::File,
                          QAbstractFileIconProvider::Network, QAbstractFileIconProvider::Trashcan,
                          QAbstractFileIconProvider::Desktop})
            list.Add(icons.icon(kind));
    }
    return list.GetImageCount() ? &list : nullptr;
}
} // namespace

BOOL SetSystemImageList(QTreeWidget* tree) {
    const CImageList* list = tree ? systemImageList() : nullptr;
    if (!list) return FALSE;
    // The property holds a bare address; it stays valid because the list is a function static.
    tree->setProperty("qorImageList", QVariant::fromValue<quintptr>(quintptr(list)));
    tree->setIconSize(QSize(16, 16));
    return TRUE;
}

const CImageList* QorTreeImageList(QTreeWidget* tree) {
    if (!tree) return nullptr;
    return reinterpret_cast<const CImageList*>(tree->property("qorImageList").value<quintptr>());
}
