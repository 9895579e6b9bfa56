// Menus of our own (item trees loaded from the menu resources, shown as QMenu popups), the owner-drawn
// menu with an icon column, and the menu bar of patterned buttons that opens the popups below them.
#pragma once
#include "CWnd.h"
#include <QPointer>
#include <QWidget>
#include <memory>
#include <vector>

class QMenu;
class QAction;
class QPainter;

// Item flags (MF_*), by command or by position.
#define MF_STRING 0x0000u
#define MF_ENABLED 0x0000u
#define MF_BYCOMMAND 0x0000u
#define MF_GRAYED 0x0001u
#define MF_DISABLED 0x0002u
#define MF_CHECKED 0x0008u
#define MF_POPUP 0x0010u
#define MF_OWNERDRAW 0x0100u
#define MF_BYPOSITION 0x0400u
#define MF_SEPARATOR 0x0800u
#define TPM_LEFTALIGN 0x0000u
#define TPM_RIGHTBUTTON 0x0002u
#define TPM_VERTICAL 0x0040u
#define TPM_NONOTIFY 0x0080u
#define TPM_RETURNCMD 0x0100u
#ifndef WM_CANCELMODE
#define WM_CANCELMODE 0x001Fu
#endif
#ifndef WM_DRAWITEM
#define WM_DRAWITEM 0x002Bu
#endif
#ifndef WM_MEASUREITEM
#define WM_MEASUREITEM 0x002Cu
#endif
#define ODT_MENU 1
#define ODA_DRAWENTIRE 0x0001u
#define ODS_SELECTED 0x0001u
#define ODS_GRAYED 0x0002u
#define ODS_DISABLED 0x0004u
#define ODS_CHECKED 0x0008u

struct MEASUREITEMSTRUCT {
    UINT CtlType;
    UINT CtlID;
    UINT itemID; // 0 for a separator
    UINT itemWidth;
    UINT itemHeight;
    ULONG_PTR itemData;
};
struct DRAWITEMSTRUCT {
    UINT CtlType;
    UINT CtlID;
    UINT itemID;
    UINT itemAction;
    UINT itemState; // ODS_*
    HWND hwndItem;
    QPainter* hDC;
    RECT rcItem;
    ULONG_PTR itemData;
};

class QORAPI CMenu {
public:
    struct Item {
        UINT id = 0;
        CString text;
        UINT flags = 0;
        ULONG_PTR data = 0;
        std::unique_ptr<CMenu> popup;
    };

    CMenu() = default;
    virtual ~CMenu();
    CMenu(const CMenu&) = delete;
    CMenu& operator=(const CMenu&) = delete;

    // The menu resource through the resource chain (the program's first); FALSE when there is none.
    BOOL LoadMenu(UINT id);
    BOOL CreatePopupMenu();
    BOOL DestroyMenu();
    // Appends a command (id), a separator (MF_SEPARATOR) or a popup (MF_POPUP: takes the menu's items).
    BOOL AppendMenu(UINT flags, UINT id = 0, LPCWSTR text = nullptr, CMenu* popup = nullptr);
    UINT GetMenuItemCount() const { return UINT(m_items.size()); }
    // The command of an item; 0 for a separator, 0xFFFFFFFF for a popup or a position out of range.
    UINT GetMenuItemID(int position) const;
    CMenu* GetSubMenu(int position) const;
    // Enables, greys or disables an item (the first with the command, in popups too, or by position):
    // the previous MF_GRAYED and MF_DISABLED bits, 0xFFFFFFFF when there is no such item.
    UINT EnableMenuItem(UINT item, UINT enable);
    // The item's flags (a popup: its item count in the high byte), 0xFFFFFFFF when there is none.
    UINT GetMenuState(UINT item, UINT flags) const;
    int GetMenuString(UINT item, CString& text, UINT flags) const;
    BOOL ModifyMenu(UINT item, UINT flags, UINT newId, LPCWSTR text);
    BOOL SetMenuItemData(UINT item, ULONG_PTR data, BOOL byPosition);
    ULONG_PTR GetMenuItemData(UINT item, BOOL byPosition) const;
    const std::vector<Item>& Items() const { return m_items; }

    // Shows the menu as a popup at the screen point and waits until it closes. The chosen command is
    // posted to the owner as WM_COMMAND and the result is TRUE; with TPM_RETURNCMD the command is
    // returned instead (0 for none) and nothing is posted.
    BOOL TrackPopupMenu(UINT flags, int x, int y, QWidget* owner, const RECT* ignored = nullptr);
    // The popup open now (its top-level QMenu), null when none.
    static QMenu* TrackingMenu();

    // Owner-drawn items: their size and painting. The item being measured or drawn is OwnerItem().
    virtual void MeasureItem(MEASUREITEMSTRUCT* mis);
    virtual void DrawItem(DRAWITEMSTRUCT* dis);

protected:
    Item* Find(UINT item, UINT flags);
    const Item* Find(UINT item, UINT flags) const;
    const Item* OwnerItem() const { return m_ownerItem; }
    // The menu that measures and draws the owner-drawn items, on every level.
    void SetDrawer(CMenu* drawer);
    // Every item of every level becomes owner-drawn, measured and drawn by the drawer.
    void SetOwnerDrawAll(CMenu* drawer);
    void Assign(const std::vector<QORMENUITEM>& items, CMenu* drawer);

    std::vector<Item> m_items;
    CMenu* m_drawer = this; // the menu whose MeasureItem and DrawItem paint the owner-drawn items
    const Item* m_ownerItem = nullptr;
    bool m_created = false;

    friend class QorMenuStyle;
};

class QORAPI CQorMenu : public CMenu {
public:
    // The menu through the resource chain, the icons from the bitmap (mask 0x808000); FALSE when the
    // menu does not load or the list has no icon. A null font: the default GUI font.
    BOOL LoadMenu(UINT menuId, UINT iconBitmapId, const QFont* font, COLORREF text, COLORREF back);
    // Sets the item's icon index (its data) and text.
    BOOL SetMenuItem(UINT item, UINT icon, LPCWSTR text, BOOL byPosition);
    BOOL DrawIcon(QPainter* dc, UINT index, const CPoint& at) const;
    COLORREF GetBkColor() const { return m_bkColor; }
    COLORREF GetTextColor() const { return m_textColor; }
    int IconSize() const { return m_iconSize; }
    int IconCount() const { return m_iconCount; }
    QFont Font() const;

    void DrawItem(DRAWITEMSTRUCT* dis) override;
    void MeasureItem(MEASUREITEMSTRUCT* mis) override;

protected:
    bool m_hasFont = false;
    QFont m_font;
    COLORREF m_textColor = 0;
    COLORREF m_bkColor = 0xF1F1F1;
    int m_iconSize = 16;
    int m_iconCount = 0;
    CImageList m_icons;
};

// A bar of patterned buttons for the top-level items of a menu; a button with a popup opens it below.
class QORAPI CQorMenuBar : public QWidget, public CWnd {
    Q_OBJECT
public:
    CQorMenuBar();
    ~CQorMenuBar() override;
    // A visible child with id 111 and an empty rectangle, then the menu with its icons.
    BOOL Create(UINT menuId, UINT iconBitmapId, QWidget* parent);
    BOOL AddMenuBtn(UINT barBitmapId, UINT buttonBitmapId);
    void DisableMenuBtn(int index, BOOL disable);
    BOOL SetMenuItem(UINT item, UINT icon, LPCWSTR text, BOOL byPosition);
    CQorMenu& GetMenu() { return m_menu; }
    const std::vector<CRect>& ButtonRects() const { return m_buttons; }
    int HotIndex() const { return m_hot; }
    int TrackingIndex() const { return m_tracking; }
    // The bar whose popup is open in this process, null when none.
    static CQorMenuBar* TrackingBar();

    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
    // The popup's choices: posted to the parent as WM_COMMAND, then handled as usual.
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);

protected:
    void paintEvent(QPaintEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    int ButtonAt(QPoint p) const;
    bool Enabled(int index) const;
    bool HasPopup(int index) const;
    void RepaintButton(int index);
    void PopupLoop();
    // The next enabled button with a popup from index in the direction (+1 or -1), wrapping; -1 none.
    int NeighbourPopup(int index, int step) const;

    BOOL m_hoverTracking = FALSE;
    QImage m_barBrush, m_buttonBrush;
    int m_hot = -1;
    int m_next = -1;
    int m_tracking = -1;
    CQorMenu m_menu;
    std::vector<CRect> m_buttons;
};
