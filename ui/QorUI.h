// The user-interface library: application object, skin, shared colours and font, resources by id and
// the exported painting helpers. Colours are COLORREF values 0x00BBGGRR.
#pragma once
#include <qorwin.h>
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QVector>
#include <string>
#include <vector>

class QPainter;
class QTreeWidget;
class QWidget;
class QMenu;

// Windows rectangles: right and bottom lie outside.
struct RECT {
    LONG left, top, right, bottom;
};
class QORAPI CRect : public RECT {
public:
    CRect() : RECT{0, 0, 0, 0} {}
    CRect(LONG l, LONG t, LONG r, LONG b) : RECT{l, t, r, b} {}
    CRect(const RECT& r) : RECT(r) {}
    LONG Width() const { return right - left; }
    LONG Height() const { return bottom - top; }
    bool operator==(const CRect& o) const {
        return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
    }
    void DeflateRect(LONG x, LONG y) {
        left += x;
        top += y;
        right -= x;
        bottom -= y;
    }
    QRect toQRect() const { return QRect(left, top, right - left, bottom - top); }
    static CRect fromQRect(const QRect& r) {
        return CRect(r.left(), r.top(), r.left() + r.width(), r.top() + r.height());
    }
};
struct CPoint {
    LONG x = 0, y = 0;
    CPoint() = default;
    CPoint(LONG px, LONG py) : x(px), y(py) {}
};
struct CSize {
    LONG cx = 0, cy = 0;
    CSize() = default;
    CSize(LONG w, LONG h) : cx(w), cy(h) {}
};

// The one COLORREF conversion.
inline QColor QorColor(COLORREF c) {
    return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}
inline COLORREF QorColorRef(const QColor& c) {
    return COLORREF(c.red()) | (COLORREF(c.green()) << 8) | (COLORREF(c.blue()) << 16);
}
#define RGB(r, g, b) (COLORREF(BYTE(r)) | (COLORREF(BYTE(g)) << 8) | (COLORREF(BYTE(b)) << 16))

// System colours (the answers of a default desktop) and metrics.
#define COLOR_3DFACE 15
#define COLOR_BTNFACE 15
#define COLOR_3DSHADOW 16
#define COLOR_BTNSHADOW 16
#define COLOR_GRAYTEXT 17
#define COLOR_BTNTEXT 18
#define COLOR_3DHILIGHT 20
#define COLOR_BTNHIGHLIGHT 20
#define COLOR_WINDOW 5
#define COLOR_WINDOWFRAME 6
#define COLOR_HIGHLIGHT 13
#define SM_CXBORDER 5
#define SM_CXHTHUMB 10
#define LOGPIXELSY 90
QORAPI COLORREF GetSysColor(int index);
QORAPI int GetSystemMetrics(int index);
// A message id for a name, the same for the same name in this process: 0xC000 and above.
QORAPI UINT RegisterWindowMessageW(LPCWSTR name);

// The shared font and colours, read once when the library starts.
struct UI_METRICS {
    QFont font; // the message font
    COLORREF clrBtnHilight = 0, clrBtnShadow = 0, clrBtnFace = 0, clrBtnText = 0, clrGrayText = 0,
             clrWndFrame = 0, clrBtnFace2 = 0, clrBtnHilight2 = 0, clrBtnShadow2 = 0, clrWindow = 0;
};
QORAPI extern UI_METRICS g_uiMetrics;
QORAPI extern UINT g_uTaskbarCreated;
// The default GUI font and the caption font.
QORAPI QFont QorGuiFont();
QORAPI QFont QorCaptionFont();

// One state of the button skin: a fill pattern (null when its bitmap is missing) and two border colours.
struct SKIN_STATE {
    QImage pattern;
    COLORREF outer = 0;
    COLORREF inner = 0;
};
enum { SKIN_NORMAL = 0, SKIN_HOT = 1, SKIN_PUSHED = 2, SKIN_DISABLED = 3 };
QORAPI extern SKIN_STATE g_skin[4];

// The library's application object: started in the program's QApplication.
class QORAPI CQorUIApp {
public:
    BOOL InitInstance();
    int ExitInstance();
    QImage m_patternBrush; // bitmap 3032
    QImage m_radioSprites; // bitmap 3000
    QImage m_checkSprites; // bitmap 3001
    bool started() const { return m_started; }

private:
    bool m_started = false;
};
QORAPI extern CQorUIApp theQorUIApp;
// Starts the library when the program's QApplication was made before it was loaded (tests).
QORAPI void QorUiStart();

// The library's language table.
enum {
    STR_BUILD_NUM,
    STR_COPYRIGHT,
    STR_RETRY,
    STR_IGNORE,
    STR_WIZ,
    STR_ERROR,
    STR_WARN,
    STR_INFO,
    STR_CONFIRM,
    STR_STATIC_NAME,
    STR_STATIC_ENTRY_NAME,
    STR_OK,
    STR_CANCEL,
    STR_BACK,
    STR_NEXT,
    STR_FINISH,
    STR_ABOUT,
    STR_STATIC_DRIVE_WPE,
    STR_INSTALLING,
    STR_FIXING,
    STR_CHANGING,
    STR_SPLIT_AUTO,
    STR_NOT_ENOUGH_DRIVE_SPACE2,
    STR_NOT_MBR_DISK,
    STR_FILE_NOT_EXIST,
    STR_CMDBTN_ACTIVATE,
    STR_MSG_EXIT_WORK,
    STR_CMDNOTE_INACTIVATE,
    STR_EXPLAIN_INST_WPE,
    STR_ALREADY_ACTIVATE,
    STR_CONFIRM_INACTIVATE,
    STR_CANNOT_INACTIVATE,
    STR_INACTIVATE_FINISH,
    STR_QORUI_COUNT
};
struct QORSTR;
QORAPI QORSTR* QorUiStringTable();
QORAPI const WCHAR* QorUiString(int index);

// One item of a menu resource: a command (id), a separator (MF_SEPARATOR) or a popup of items
// (MF_POPUP); flags are MF_* bits.
struct QORMENUITEM {
    UINT id = 0;
    std::u16string text;
    UINT flags = 0;
    std::vector<QORMENUITEM> popup;
};

// Resources by id in two layers: the program's (registered by the program) and the library's (drawn at
// start). Loading through the resource chain tries the program first.
QORAPI void QorUiRegisterBitmap(UINT id, const QImage& bitmap);
QORAPI void QorUiRegisterIcon(UINT id, const QIcon& icon);
QORAPI void QorUiRegisterMenu(UINT id, const std::vector<QORMENUITEM>& menu);
QORAPI void QorUiUnregister(UINT id);
QORAPI QImage QorUiLoadBitmap(UINT id);    // the chain; null when none
QORAPI QImage QorUiLibraryBitmap(UINT id); // the library's own
QORAPI QIcon QorUiLoadIcon(UINT id);       // the chain
QORAPI QIcon QorUiProgramIcon(UINT id);    // the program's only
QORAPI bool QorUiLoadMenu(UINT id, std::vector<QORMENUITEM>* menu); // the chain

// An image list: square images of one size with a mask colour.
#define ILC_MASK 0x0001u
#define ILC_COLORDDB 0x00FEu
class QORAPI CImageList {
public:
    BOOL Create(int cx, int cy, UINT flags, int initial, int grow);
    // Splits the bitmap into images of the list's width; pixels of the mask colour become transparent.
    int Add(const QImage& bitmap, COLORREF mask);
    int Add(const QIcon& icon);
    int GetImageCount() const { return int(m_images.size()); }
    CSize GetImageSize() const { return CSize(m_cx, m_cy); }
    bool IsCreated() const { return m_created; }
    const QImage& image(int i) const { return m_images[i]; }
    void Draw(QPainter* dc, int index, QPoint at) const;
    void DeleteImageList();

private:
    bool m_created = false;
    int m_cx = 0, m_cy = 0;
    QVector<QImage> m_images;
};

QORAPI int QorCreateImageList(CImageList& list, UINT bitmapId, COLORREF mask, UINT* size);
// Raises a titled top-level window of any QorUI process of this machine; FALSE when none has the title.
QORAPI BOOL QorShowPreInstanceWnd(LPCWSTR title);
QORAPI BOOL QorSetAppIcon(const QIcon& icon);
QORAPI const QIcon& QorAppIcon();
QORAPI void QorDrawBox(QPainter* dc, int x, int y, int cx, int cy, COLORREF fill);
QORAPI CRect QorGetPieRect(int x, int y);
QORAPI void QorDrawPie(QPainter* dc, int x, int y, double percent);
QORAPI void QorDrawGradientLine(QPainter* dc, CPoint start, int length);

// Painting helpers of the skinned windows (QPainter without antialiasing, GDI's rules).
QORAPI void DrawClientFrame(QPainter* dc, BOOL band, CRect rect);
QORAPI void DrawCaptionBar(QPainter* dc, QWidget* window, CRect rect);
QORAPI void DrawDropArrow(CRect rect, COLORREF colour, QPainter* dc);
QORAPI BOOL SetSystemImageList(QTreeWidget* tree);
// The image list SetSystemImageList gave the tree (null when none).
QORAPI const CImageList* QorTreeImageList(QTreeWidget* tree);

// GDI-style drawing on a QPainter: a rectangle outline and fills exclude right and bottom; a line
// leaves out its end point.
QORAPI void QorFillRect(QPainter* dc, const CRect& r, COLORREF c);
QORAPI void QorLine(QPainter* dc, int x1, int y1, int x2, int y2, COLORREF c);
QORAPI void QorFrameRect(QPainter* dc, const CRect& r, COLORREF c);
// RoundRect(l, t, r, b, 6, 6) with an optional fill.
QORAPI void QorRoundRect(QPainter* dc, const CRect& r, COLORREF pen, const QBrush* fill);
