// Resources by id: the program's layer over the library's, the library's art drawn at start, image lists.
#include "QorUI.h"
#include <QMenu>
#include <QMutex>
#include <QPainter>
#include <QPointer>
#include <map>

namespace {
// Keeps bitmaps, icons and menus by numeric id in two layers and turns bitmap strips into image
// lists. Registering writes to the program layer, while the library layer is filled with art drawn
// in code by QorUiDrawLibraryResources, which has to run before that art can be found. The
// QorUiLoad functions look in the program layer first, so a registered id replaces the library's.
// One mutex guards both layers, and results are handed out as copies; CImageList takes no lock of
// its own.
struct Layer {
    std::map<UINT, QImage> bitmaps;
    std::map<UINT, QIcon> icons;
    std::map<UINT, std::vector<QORMENUITEM>> menus;
};
// Not recursive: a function that holds it must not call another one here that takes it. The
// drawing helpers below take no lock, so they may run under it.
QMutex g_lock;
Layer g_program, g_library;

QImage rgb(int w, int h, COLORREF fill) {
    QImage img(w, h, QImage::Format_RGB888);
    img.fill(QorColor(fill));
    return img;
}

// A vertical blend from top to bottom colour, for patterns and button strips.
void vblend(QImage& img, QRect r, COLORREF top, COLORREF bottom) {
    QColor a = QorColor(top), b = QorColor(bottom);
    for (int y = r.top(); y <= r.bottom(); y++) {
        // Dividing by height - 1 makes the last row exactly the bottom colour; a single row gets
        // the top colour.
        double t = r.height() > 1 ? double(y - r.top()) / (r.height() - 1) : 0;
        QColor c(int(a.red() + (b.red() - a.red()) * t), int(a.green() + (b.green() - a.green()) * t),
                 int(a.blue() + (b.blue() - a.blue()) * t));
        for (int x = r.left(); x <= r.right(); x++) img.setPixelColor(x, y, c);
    }
}

// Check-box sprites: 6 boxes of 13 x 13 (normal, hot, disabled; unchecked then checked).
QImage checkSprites() {
    QImage img = rgb(78, 13, 0xFFFFFF);
    QPainter p(&img);
    const COLORREF frame[3] = {0x8F8F8F, 0xB07E3B, 0xC0C0C0};
    const COLORREF fill[3] = {0xF4F4F4, 0xFDF4E8, 0xF4F4F4};
    const COLORREF mark[3] = {0x202020, 0x7A4A12, 0xB4B4B4};
    for (int i = 0; i < 6; i++) {
        // i % 3 picks the state and i >= 3 adds the tick: box 4 starts at x = 52 and is hot and
        // checked.
        int s = i % 3, x = i * 13;
        p.fillRect(x, 0, 13, 13, QorColor(fill[s]));
        p.setPen(QorColor(frame[s]));
        p.drawRect(x, 0, 12, 12);
        if (i >= 3) {
            p.setPen(QPen(QorColor(mark[s]), 2));
            p.drawLine(x + 3, 6, x + 5, 9);
            p.drawLine(x + 5, 9, x + 9, 3);
        }
    }
    return img;
}

// Radio sprites: 6 circles of 16 x 16 on the transparent colour 0x808000.
QImage radioSprites() {
    // The painter's default of no antialiasing keeps edge pixels from blending with the
    // background, so a mask of 0x808000 matches it exactly.
    QImage img = rgb(96, 16, 0x808000);
    QPainter p(&img);
    const COLORREF frame[3] = {0x8F8F8F, 0xB07E3B, 0xC0C0C0};
    const COLORREF dot[3] = {0x303030, 0x7A4A12, 0xA0A0A0};
    for (int i = 0; i < 6; i++) {
        int s = i % 3, x = i * 16;
        p.setPen(QorColor(frame[s]));
        p.setBrush(QorColor(0xF8F8F8));
        p.drawEllipse(x + 1, 1, 13, 13);
        if (i >= 3) {
            p.setPen(Qt::NoPen);
            p.setBrush(QorColor(dot[s]));
            p.drawEllipse(x + 5, 5, 6, 6);
        }
    }
    return img;
}

// A strip of 4 button faces (normal, hot, pushed, disabled) of width w each, 17 high; close strip with a
// cross.
QImage buttonStrip(int w, bool cross) {
    QImage img = rgb(w * 4, 17, 0xFFFFFF);
    const COLORREF top[4] = {0xF7E3C6, 0xFDF0DC, 0xC89A5A, 0xE8E8E8};
    const COLORREF bottom[4] = {0xD9A761, 0xF0C27A, 0xA8763A, 0xD0D0D0};
    // For the cross strip's top colour the & keeps the low byte and cuts down the other two:
    // 0xF7E3C6 & 0x5060FF is 0x5060C6. The disabled face has its own greys.
    for (int s = 0; s < 4; s++)
        vblend(img, QRect(s * w, 0, w, 17), cross ? (s == 3 ? 0xD0D0D0 : top[s] & 0x5060FF) : top[s],
               cross ? (s == 3 ? 0xB8B8B8 : bottom[s] & 0x3040E0) : bottom[s]);
    QPainter p(&img);
    for (int s = 0; s < 4; s++) {
        p.setPen(QorColor(0x444444));
        p.drawRect(s * w, 0, w - 1, 16);
        if (cross) {
            int cx = s * w + w / 2, cy = 8;
            p.setPen(QPen(QorColor(s == 3 ? 0x909090 : 0xFFFFFF), 2));
            p.drawLine(cx - 4, cy - 4, cx + 4, cy + 4);
            p.drawLine(cx - 4, cy + 4, cx + 4, cy - 4);
        }
    }
    return img;
}

// Check-tree state images, 7 of 15 x 15: none, unchecked, checked, partly checked, then the three disabled.
QImage treeStates() {
    QImage img = rgb(105, 15, 0xFFFFFF);
    QPainter p(&img);
    // Cell 0 stays blank. Cells 4 to 6 repeat 1 to 3 in grey: 5 - 3 = 2 is the partly checked one.
    for (int i = 1; i < 7; i++) {
        int x = i * 15;
        bool grey = i >= 4;
        int kind = grey ? i - 3 : i; // 1 unchecked, 2 partly checked, 3 checked
        p.setPen(QorColor(grey ? 0xB0B0B0 : 0x707070));
        p.setBrush(QorColor(grey ? 0xF0F0F0 : 0xFFFFFF));
        p.drawRect(x + 1, 1, 12, 12);
        if (kind == 3) {
            p.setPen(QPen(QorColor(grey ? 0xA0A0A0 : 0x1E7A1E), 2));
            p.drawLine(x + 4, 7, x + 6, 10);
            p.drawLine(x + 6, 10, x + 10, 4);
        } else if (kind == 2) {
            p.fillRect(x + 4, 4, 7, 7, QorColor(grey ? 0xC0C0C0 : 0x3C8C3C));
        }
    }
    return img;
}

QIcon drawnIcon(COLORREF body, COLORREF accent) {
    QIcon icon;
    for (int size : {16, 32}) {
        QPixmap pm(size, size);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QorColor(0x444444));
        p.setBrush(QorColor(body));
        p.drawRoundedRect(QRectF(0.5, 0.5, size - 1, size - 1), size / 6.0, size / 6.0);
        p.setBrush(QorColor(accent));
        p.drawEllipse(QRectF(size * 0.25, size * 0.25, size * 0.5, size * 0.5));
        icon.addPixmap(pm);
    }
    return icon;
}
} // namespace

// Icons are drawn through QPixmap, so the QGuiApplication must exist first. Only the library layer
// is written; bitmaps the program registered earlier keep precedence.
void QorUiDrawLibraryResources() {
    QMutexLocker g(&g_lock);
    auto& b = g_library.bitmaps;
    b[3000] = radioSprites();
    b[3001] = checkSprites();
    const COLORREF top[4] = {0xFCFCFC, 0xFEF6EA, 0xF0D6A8, 0xF4F4F4};
    const COLORREF bottom[4] = {0xDCDCDC, 0xF6D9A6, 0xE0B36E, 0xEAEAEA};
    for (int s = 0; s < 4; s++) {
        QImage pat = rgb(6, 17, top[s]);
        vblend(pat, QRect(0, 0, 6, 17), top[s], bottom[s]);
        b[3010 + s] = pat;
    }
    b[3020] = buttonStrip(26, false);
    b[3021] = buttonStrip(25, false);
    b[3022] = buttonStrip(42, false);
    b[3023] = buttonStrip(42, true);
    b[3030] = treeStates();
    QImage prog = rgb(8, 18, 0);
    // Rows 0 to 8 and 9 to 17 blend separately, so the colour jumps in the middle.
    vblend(prog, QRect(0, 0, 8, 9), 0x7FD97F, 0x33B533);
    vblend(prog, QRect(0, 9, 8, 9), 0x1F9F1F, 0x46C846);
    b[3031] = prog;
    QImage tab = rgb(5, 16, 0);
    vblend(tab, QRect(0, 0, 5, 16), 0xFFFFFF, 0xF1E3CF);
    b[3032] = tab;
    g_library.icons[3060] = drawnIcon(0xEAB23B, 0xFFFFFF);
    g_library.icons[3061] = drawnIcon(0x3BB2EA, 0xFFFFFF);
}

void QorUiRegisterBitmap(UINT id, const QImage& bitmap) {
    QMutexLocker g(&g_lock);
    // A null bitmap removes the entry, so a library bitmap with the id shows again. Other formats
    // lose their alpha here; transparency comes later from a mask colour.
    if (bitmap.isNull())
        g_program.bitmaps.erase(id);
    else
        g_program.bitmaps[id] = bitmap.convertToFormat(QImage::Format_RGB888);
}
void QorUiRegisterIcon(UINT id, const QIcon& icon) {
    QMutexLocker g(&g_lock);
    // A null icon is stored, not erased, and still hides the library's; QorUiUnregister removes
    // it.
    g_program.icons[id] = icon;
}
void QorUiRegisterMenu(UINT id, const std::vector<QORMENUITEM>& menu) {
    QMutexLocker g(&g_lock);
    g_program.menus[id] = menu;
}
void QorUiUnregister(UINT id) {
    QMutexLocker g(&g_lock);
    g_program.bitmaps.erase(id);
    g_program.icons.erase(id);
    g_program.menus.erase(id);
}

QImage QorUiLoadBitmap(UINT id) {
    QMutexLocker g(&g_lock);
    for (Layer* l : {&g_program, &g_library}) {
        auto it = l->bitmaps.find(id);
        if (it != l->bitmaps.end()) return it->second;
    }
    return {};
}
QImage QorUiLibraryBitmap(UINT id) {
    QMutexLocker g(&g_lock);
    auto it = g_library.bitmaps.find(id);
    return it == g_library.bitmaps.end() ? QImage() : it->second;
}
QIcon QorUiLoadIcon(UINT id) {
    QMutexLocker g(&g_lock);
    for (Layer* l : {&g_program, &g_library}) {
        auto it = l->icons.find(id);
        if (it != l->icons.end()) return it->second;
    }
    return {};
}
QIcon QorUiProgramIcon(UINT id) {
    QMutexLocker g(&g_lock);
    auto it = g_program.icons.find(id);
    return it == g_program.icons.end() ? QIcon() : it->second;
}
bool QorUiLoadMenu(UINT id, std::vector<QORMENUITEM>* menu) {
    QMutexLocker g(&g_lock);
    for (Layer* l : {&g_program, &g_library}) {
        auto it = l->menus.find(id);
        if (it != l->menus.end()) {
            // menu may be null to ask only whether the id exists; without a match *menu is left
            // alone.
            if (menu) *menu = it->second;
            return true;
        }
    }
    return false;
}

BOOL CImageList::Create(int cx, int cy, UINT, int initial, int) {
    // Bad sizes leave the old list intact; success drops the old images. The flags and the last
    // argument have no effect here.
    if (cx <= 0 || cy <= 0) return FALSE;
    m_images.clear();
    m_images.reserve(initial > 0 ? initial : 0);
    m_cx = cx;
    m_cy = cy;
    m_created = true;
    return TRUE;
}

int CImageList::Add(const QImage& bitmap, COLORREF mask) {
    if (!m_created || bitmap.isNull()) return -1;
    int first = GetImageCount();
    QImage src = bitmap.convertToFormat(QImage::Format_ARGB32);
    QRgb key = QorColor(mask).rgb();
    // Cuts whole tiles from left to right; a remainder narrower than m_cx is dropped, so 40 pixels
    // at 16 give two images. Rows missing in src stay transparent.
    for (int x = 0; x + m_cx <= src.width(); x += m_cx) {
        QImage one(m_cx, m_cy, QImage::Format_ARGB32);
        one.fill(Qt::transparent);
        for (int y = 0; y < m_cy && y < src.height(); y++)
            for (int i = 0; i < m_cx; i++) {
                // Alpha is forced to opaque because key is opaque too; a pixel with any other
                // alpha could not equal it.
                QRgb px = src.pixel(x + i, y) | 0xFF000000u;
                one.setPixel(i, y, px == key ? 0u : px);
            }
        m_images.push_back(one);
    }
    return GetImageCount() > first ? first : -1;
}

int CImageList::Add(const QIcon& icon) {
    if (!m_created || icon.isNull()) return -1;
    // pixmap may return a smaller picture than asked for, so scaled brings each image to the tile
    // size.
    m_images.push_back(
        icon.pixmap(m_cx, m_cy).toImage().convertToFormat(QImage::Format_ARGB32).scaled(m_cx, m_cy));
    return GetImageCount() - 1;
}

void CImageList::Draw(QPainter* dc, int index, QPoint at) const {
    // An index of -1 from a failed Add draws nothing.
    if (index >= 0 && index < GetImageCount()) dc->drawImage(at, m_images[index]);
}

void CImageList::DeleteImageList() {
    m_images.clear();
    // Add refuses images until Create is called again.
    m_created = false;
    m_cx = m_cy = 0;
}

int QorCreateImageList(CImageList& list, UINT bitmapId, COLORREF mask, UINT* size) {
    QImage bmp = QorUiLoadBitmap(bitmapId);
    if (bmp.isNull() || bmp.width() == 0 || bmp.height() == 0) return 0;
    int h = bmp.height();
    // Tiles are squares of the bitmap's height: 96 x 16 gives 6 images of 16. A bitmap narrower
    // than its height yields none, though list and size are set by then.
    if (!list.Create(h, h, ILC_COLORDDB | ILC_MASK, bmp.width() / h, 1)) return 0;
    if (size) *size = UINT(h);
    list.Add(bmp, mask);
    return list.GetImageCount();
}
