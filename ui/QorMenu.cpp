/*
 * Builds skinned Win32-style menus on top of Qt: menu trees live as plain item lists, and a QMenu
 * is made from them afresh each time a popup is shown. The popup's style maps every QAction back
 * to its item and, for owner-drawn ones, asks the tree's drawing menu to measure and paint, so the
 * item data doubles as icon index in the skinned menu. A chosen command is posted as WM_COMMAND to
 * the owner or returned to the caller. The bar draws one button per top-level item and runs a loop
 * that opens popups one after another; its application event filter picks the next popup, then
 * posts WM_CANCELMODE to close the current one. Two globals tell which popup and which bar are
 * being tracked at the moment.
 */
#include "QorMenu.h"
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleOptionMenuItem>
#include <QTimer>
#include <algorithm>

#ifndef ERROR_RESOURCE_NAME_NOT_FOUND
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#endif

namespace {
QString qs(const CString& s) {
    return QString::fromUtf16(s.GetString());
}
// Clears itself when the popup is destroyed. The bar pointer below is raw, so the bar's destructor
// has to reset it.
QPointer<QMenu> g_trackingMenu;
CQorMenuBar* g_trackingBar = nullptr;

// The item behind an action of a popup: its menu and position.
struct ActionItem {
    CMenu* menu = nullptr;
    size_t position = 0;
};
} // namespace

// Owner-drawn items of a popup: the style asks the drawing menu for their sizes and pictures.
class QorMenuStyle : public QProxyStyle {
public:
    // Filled by build() for the popup and its submenus, since one style object serves the whole
    // tree. A menu and position are stored instead of an item pointer, because a pointer into the
    // item vector would dangle once the vector grows.
    std::map<const QAction*, ActionItem> items;
    bool ownBack = false; // the panel in the drawing menu's background colour
    COLORREF back = 0;

    void drawPrimitive(PrimitiveElement element, const QStyleOption* opt, QPainter* p,
                       const QWidget* widget) const override {
        if (element == PE_PanelMenu && ownBack) {
            p->fillRect(opt->rect, QorColor(back));
            return;
        }
        QProxyStyle::drawPrimitive(element, opt, p, widget);
    }

    // Returns null for an unknown action, for a position past the end (the menu may have shrunk
    // while its popup is open) and for an item without MF_OWNERDRAW. Callers then fall back to the
    // normal Qt style. The menu is written to the out parameter in the last of these cases too, so
    // test the returned item, not the menu.
    const CMenu::Item* itemOf(const QAction* a, CMenu** menu) const {
        auto it = items.find(a);
        if (it == items.end() || it->second.position >= it->second.menu->m_items.size()) return nullptr;
        *menu = it->second.menu;
        const CMenu::Item& item = it->second.menu->m_items[it->second.position];
        return (item.flags & MF_OWNERDRAW) ? &item : nullptr;
    }

    QSize sizeFromContents(ContentsType type, const QStyleOption* opt, const QSize& size,
                           const QWidget* widget) const override {
        const auto* menu = qobject_cast<const QMenu*>(widget);
        const auto* mi = qstyleoption_cast<const QStyleOptionMenuItem*>(opt);
        if (type == CT_MenuItem && menu && mi) {
            // The size comes before the geometry: the action is the one of this kind and text.
            bool separator = mi->menuItemType == QStyleOptionMenuItem::Separator;
            // The first matching action answers: separators share the measurements of the first
            // separator, and items with equal text share those of the first such item.
            for (const QAction* a : menu->actions()) {
                if (a->isSeparator() != separator || (!separator && a->text() != mi->text)) continue;
                CMenu* owner = nullptr;
                const CMenu::Item* item = itemOf(a, &owner);
                if (!item) break;
                // The id tells the drawing menu what kind of row it is: separators were stored
                // with id 0 and popups are passed as 0xFFFFFFFF. Size fields start at 0 and
                // MeasureItem fills them in.
                MEASUREITEMSTRUCT mis{ODT_MENU, 0, item->popup ? 0xFFFFFFFFu : item->id, 0, 0, item->data};
                CMenu* drawer = owner->m_drawer;
                const CMenu::Item* was = drawer->m_ownerItem;
                // A popup row has no command id to look up, so the drawing menu gets the item
                // itself through m_ownerItem while it measures. The former value is put back
                // afterwards, which keeps nested calls correct.
                drawer->m_ownerItem = item;
                drawer->MeasureItem(&mis);
                drawer->m_ownerItem = was;
                return QSize(int(mis.itemWidth), int(mis.itemHeight));
            }
        }
        return QProxyStyle::sizeFromContents(type, opt, size, widget);
    }

    void drawControl(ControlElement element, const QStyleOption* opt, QPainter* p,
                     const QWidget* widget) const override {
        const auto* menu = qobject_cast<const QMenu*>(widget);
        if (element == CE_MenuItem && menu) {
            for (QAction* a : menu->actions()) {
                // While painting, the layout is known, so the row is identified by its rectangle.
                // That tells apart two items with the same text, which the size lookup above
                // cannot do.
                if (menu->actionGeometry(a) != opt->rect) continue;
                CMenu* owner = nullptr;
                const CMenu::Item* item = itemOf(a, &owner);
                if (!item) break;
                UINT state = 0;
                if (opt->state & State_Selected) state |= ODS_SELECTED;
                // Grayed implies disabled here, so a drawer that tests just ODS_DISABLED still
                // sees grayed items.
                if (item->flags & MF_GRAYED) state |= ODS_GRAYED | ODS_DISABLED;
                if (item->flags & MF_DISABLED) state |= ODS_DISABLED;
                if (item->flags & MF_CHECKED) state |= ODS_CHECKED;
                DRAWITEMSTRUCT dis{ODT_MENU, 0,       item->popup ? 0xFFFFFFFFu : item->id, ODA_DRAWENTIRE, state,
                                   nullptr,  p,       CRect::fromQRect(opt->rect),         item->data};
                CMenu* drawer = owner->m_drawer;
                const CMenu::Item* was = drawer->m_ownerItem;
                drawer->m_ownerItem = item;
                // The drawer may change font, pen and background mode freely; save and restore
                // keep those changes from reaching the rows painted after it.
                p->save();
                drawer->DrawItem(&dis);
                p->restore();
                drawer->m_ownerItem = was;
                return;
            }
        }
        QProxyStyle::drawControl(element, opt, p, widget);
    }

    // With zero margins the rows fill the panel right up to its 2 pixel frame, so the icon column
    // drawn by each row joins into one continuous line.
    int pixelMetric(PixelMetric metric, const QStyleOption* opt, const QWidget* widget) const override {
        switch (metric) {
        case PM_MenuHMargin:
        case PM_MenuVMargin:
            return 0;
        case PM_MenuPanelWidth:
            return 2;
        default:
            return QProxyStyle::pixelMetric(metric, opt, widget);
        }
    }

    int styleHint(StyleHint hint, const QStyleOption* opt, const QWidget* widget,
                  QStyleHintReturn* ret) const override {
        if (hint == SH_Menu_FlashTriggeredItem || hint == SH_Menu_FadeOutOnHide) return 0;
        return QProxyStyle::styleHint(hint, opt, widget, ret);
    }
};

// ---- CMenu ----

CMenu::~CMenu() = default;

// Replaces the contents with a copy of the description, recursing into popups. The same drawer is
// handed to each level, so one menu object measures and paints the whole tree. It must therefore
// outlive the items. Separators and popups get id 0 whatever the description says.
void CMenu::Assign(const std::vector<QORMENUITEM>& items, CMenu* drawer) {
    m_items.clear();
    m_drawer = drawer;
    m_created = true;
    for (const QORMENUITEM& d : items) {
        Item item;
        item.id = (d.flags & (MF_SEPARATOR | MF_POPUP)) ? 0 : d.id;
        item.text = CString(d.text.c_str());
        item.flags = d.flags;
        if (d.flags & MF_POPUP) {
            item.popup = std::make_unique<CMenu>();
            item.popup->Assign(d.popup, drawer);
        }
        m_items.push_back(std::move(item));
    }
}

BOOL CMenu::LoadMenu(UINT id) {
    // Loaded into a local list first, so a failed load leaves the present items as they were.
    std::vector<QORMENUITEM> items;
    if (!QorUiLoadMenu(id, &items)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return FALSE;
    }
    Assign(items, this);
    return TRUE;
}

BOOL CMenu::CreatePopupMenu() {
    m_items.clear();
    m_created = true;
    return TRUE;
}

// Returns TRUE just once per creation: a second call finds m_created false and gives FALSE.
// Submenus are owned by their items and go with them, so pointers from GetSubMenu are invalid
// afterwards.
BOOL CMenu::DestroyMenu() {
    bool was = m_created;
    m_items.clear();
    m_created = false;
    return was ? TRUE : FALSE;
}

// With MF_POPUP the contents of the given menu are moved into a new submenu owned by this one. The
// caller keeps an empty object and may destroy it; to reach the attached submenu, ask GetSubMenu.
// The drawer is set after the move so that it reaches the moved items' own submenus as well. Fails
// on a menu that was not created or on a missing popup.
BOOL CMenu::AppendMenu(UINT flags, UINT id, LPCWSTR text, CMenu* popup) {
    if (!m_created || ((flags & MF_POPUP) && !popup)) return FALSE;
    Item item;
    item.flags = flags;
    item.id = (flags & (MF_SEPARATOR | MF_POPUP)) ? 0 : id;
    item.text = CString(text ? text : u"");
    if (flags & MF_POPUP) {
        item.popup = std::make_unique<CMenu>();
        item.popup->m_items = std::move(popup->m_items);
        item.popup->m_created = true;
        popup->m_items.clear();
        item.popup->SetDrawer(m_drawer);
    }
    m_items.push_back(std::move(item));
    return TRUE;
}

// 0xFFFFFFFF stands for both a bad position and a popup, while a separator gives 0. Callers that
// want a real command have to exclude both values, as the bar's mousePressEvent does.
UINT CMenu::GetMenuItemID(int position) const {
    if (position < 0 || size_t(position) >= m_items.size() || m_items[position].popup) return 0xFFFFFFFFu;
    return m_items[position].id;
}

CMenu* CMenu::GetSubMenu(int position) const {
    if (position < 0 || size_t(position) >= m_items.size()) return nullptr;
    return m_items[position].popup.get();
}

CMenu::Item* CMenu::Find(UINT item, UINT flags) {
    return const_cast<Item*>(static_cast<const CMenu*>(this)->Find(item, flags));
}

// By position, just this level is looked at. By command, the search goes depth first through
// submenus and the first match wins; popups and separators are skipped, so their stored id 0
// cannot match a search for 0. The returned pointer is valid until the item list changes.
const CMenu::Item* CMenu::Find(UINT item, UINT flags) const {
    if (flags & MF_BYPOSITION) return item < m_items.size() ? &m_items[item] : nullptr;
    for (const Item& i : m_items) {
        if (!i.popup && !(i.flags & MF_SEPARATOR) && i.id == item) return &i;
        if (i.popup)
            if (const Item* in = i.popup->Find(item, flags)) return in;
    }
    return nullptr;
}

// The second argument carries both the lookup mode and the new state. Both state bits are replaced
// together: graying a plain item with MF_GRAYED | MF_DISABLED returns 0, and enabling it again
// returns those two bits. Other flags, such as the check mark, stay.
UINT CMenu::EnableMenuItem(UINT item, UINT enable) {
    Item* i = Find(item, enable);
    if (!i) return 0xFFFFFFFFu;
    UINT old = i->flags & (MF_GRAYED | MF_DISABLED);
    i->flags = (i->flags & ~(MF_GRAYED | MF_DISABLED)) | (enable & (MF_GRAYED | MF_DISABLED));
    return old;
}

UINT CMenu::GetMenuState(UINT item, UINT flags) const {
    const Item* i = Find(item, flags);
    if (!i) return 0xFFFFFFFFu;
    // A popup packs its item count above the low byte: a grayed popup with 3 items gives 0x01 |
    // 0x10 | 0x300 = 0x311. The mask drops MF_OWNERDRAW (0x100), which would otherwise be mixed
    // into the count.
    if (i->popup) return (i->flags & 0xFFu) | MF_POPUP | (i->popup->GetMenuItemCount() << 8);
    return i->flags;
}

int CMenu::GetMenuString(UINT item, CString& text, UINT flags) const {
    const Item* i = Find(item, flags);
    if (!i) {
        text = CString();
        return 0;
    }
    text = i->text;
    return text.GetLength();
}

// The new flags replace the old ones, so a check mark or gray state that is not passed again is
// lost. What survives is the popup and owner-draw marking, since the submenu stays attached and
// the drawer must keep painting the item. MF_BYPOSITION belongs to the lookup and is not stored.
// Null text keeps the old text, and the item data is untouched.
BOOL CMenu::ModifyMenu(UINT item, UINT flags, UINT newId, LPCWSTR text) {
    Item* i = Find(item, flags);
    if (!i) return FALSE;
    UINT keep = i->flags & (MF_POPUP | MF_OWNERDRAW);
    i->flags = (flags & ~(MF_BYPOSITION | MF_POPUP)) | keep;
    if (!i->popup) i->id = (flags & MF_SEPARATOR) ? 0 : newId;
    if (text) i->text = CString(text);
    return TRUE;
}

BOOL CMenu::SetMenuItemData(UINT item, ULONG_PTR data, BOOL byPosition) {
    Item* i = Find(item, byPosition ? MF_BYPOSITION : MF_BYCOMMAND);
    if (!i) return FALSE;
    i->data = data;
    return TRUE;
}

ULONG_PTR CMenu::GetMenuItemData(UINT item, BOOL byPosition) const {
    const Item* i = Find(item, byPosition ? MF_BYPOSITION : MF_BYCOMMAND);
    return i ? i->data : 0;
}

void CMenu::SetDrawer(CMenu* drawer) {
    m_drawer = drawer;
    for (Item& i : m_items)
        if (i.popup) i.popup->SetDrawer(drawer);
}

// Marks the items present now, at every level. An item appended later has just the flags given to
// AppendMenu, so it needs MF_OWNERDRAW there to look like the others.
void CMenu::SetOwnerDrawAll(CMenu* drawer) {
    m_drawer = drawer;
    for (Item& i : m_items) {
        i.flags |= MF_OWNERDRAW;
        if (i.popup) i.popup->SetOwnerDrawAll(drawer);
    }
}

// Default drawer: an owner-drawn item measured by this gets the size 0 x 0 and nothing is painted
// for it. Derived menus override both.
void CMenu::MeasureItem(MEASUREITEMSTRUCT*) {}
void CMenu::DrawItem(DRAWITEMSTRUCT*) {}

namespace {
// Mirrors one menu level into a QMenu and recurses for submenus. The style is set on each level
// because Qt does not pass a widget's style on to its children.
void build(QMenu* q, CMenu* menu, QorMenuStyle* style) {
    q->setStyle(style);
    // Qt would otherwise hide separators at the ends and merge neighbouring ones, and the popup
    // would no longer show each item of the list.
    q->setSeparatorsCollapsible(false);
    for (size_t n = 0; n < menu->Items().size(); n++) {
        const CMenu::Item& i = menu->Items()[n];
        QAction* a;
        if (i.flags & MF_SEPARATOR) {
            a = q->addSeparator();
        } else if (i.popup) {
            // The parent is what frees the submenu: QMenu::addMenu does not take ownership.
            auto* sub = new QMenu(qs(i.text), q);
            build(sub, i.popup.get(), style);
            a = q->addMenu(sub);
        } else {
            a = q->addAction(qs(i.text));
            // Just commands carry an id. Separators and submenu actions have no data, which reads
            // back as 0, meaning no command. The checked state below is a copy; a click on the
            // item does not alter the menu's own flags.
            a->setData(i.id);
            if (i.flags & MF_CHECKED) {
                a->setCheckable(true);
                a->setChecked(true);
            }
        }
        a->setEnabled(!(i.flags & (MF_GRAYED | MF_DISABLED)));
        style->items[a] = ActionItem{menu, n};
    }
}
} // namespace

QMenu* CMenu::TrackingMenu() {
    return g_trackingMenu;
}

// Blocks in a nested event loop until the popup closes. With TPM_RETURNCMD the result is the
// chosen id, or 0 when nothing was chosen; otherwise it is TRUE even for a dismissed popup, and
// the choice arrives at the owner as WM_COMMAND.
BOOL CMenu::TrackPopupMenu(UINT flags, int x, int y, QWidget* owner, const RECT*) {
    if (!m_created) return FALSE;
    QMenu popup(owner);
    auto* style = new QorMenuStyle;
    // setStyle does not take ownership, so the style is parented to the popup and lives as long as
    // the submenus that use it.
    style->setParent(&popup);
    if (auto* skinned = dynamic_cast<CQorMenu*>(m_drawer)) {
        style->ownBack = true;
        style->back = skinned->GetBkColor();
    }
    build(&popup, this, style);
    // Popups can nest when a handler opens another one inside exec; the outer one becomes the
    // tracked menu again when the inner returns.
    QPointer<QMenu> outer = g_trackingMenu;
    g_trackingMenu = &popup;
    QAction* chosen = popup.exec(QPoint(x, y));
    g_trackingMenu = outer;
    UINT id = chosen ? chosen->data().toUInt() : 0;
    if (flags & TPM_RETURNCMD) return BOOL(id);
    if (id && owner && !(flags & TPM_NONOTIFY)) {
        // The command is queued, not called directly, so the handler runs after this function has
        // unwound and may itself open menus or destroy the owner. An owner without a window handle
        // gets it through a zero timer, with a guard in case it is gone by then.
        WPARAM w = MAKEWPARAM(id, 0);
        if (auto* wnd = dynamic_cast<CWnd*>(owner); wnd && wnd->GetSafeHwnd()) {
            PostMessageW(wnd->GetSafeHwnd(), WM_COMMAND, w, 0);
        } else if (auto* t = dynamic_cast<CQorMsgTarget*>(owner)) {
            QPointer<QWidget> guard(owner);
            QTimer::singleShot(0, owner, [guard, t, w] {
                if (guard) t->OnMessage(WM_COMMAND, w, 0);
            });
        }
    }
    return TRUE;
}

// ---- CQorMenu ----

BOOL CQorMenu::LoadMenu(UINT menuId, UINT iconBitmapId, const QFont* font, COLORREF text, COLORREF back) {
    // The base load comes first because SetOwnerDrawAll marks existing items. If the icons fail to
    // load, FALSE is returned with the items already in place but not marked for owner drawing. A
    // null font means that Font() asks for the GUI font at each use.
    if (!CMenu::LoadMenu(menuId)) return FALSE;
    UINT size = 0;
    m_iconCount = QorCreateImageList(m_icons, iconBitmapId, 0x808000, &size);
    if (m_iconCount <= 0) return FALSE;
    m_iconSize = int(size);
    SetOwnerDrawAll(this);
    m_hasFont = font != nullptr;
    if (font) m_font = *font;
    m_textColor = text;
    m_bkColor = back;
    return TRUE;
}

QFont CQorMenu::Font() const {
    return m_hasFont ? m_font : QorGuiFont();
}

// Stores the icon index in the item data, the same field SetMenuItemData writes. Null text empties
// the item's text here, whereas ModifyMenu would keep it.
BOOL CQorMenu::SetMenuItem(UINT item, UINT icon, LPCWSTR text, BOOL byPosition) {
    Item* i = Find(item, byPosition ? MF_BYPOSITION : MF_BYCOMMAND);
    if (!i) return FALSE;
    i->data = icon;
    i->text = CString(text ? text : u"");
    return TRUE;
}

BOOL CQorMenu::DrawIcon(QPainter* dc, UINT index, const CPoint& at) const {
    if (index >= UINT(m_iconCount)) return FALSE;
    m_icons.Draw(dc, int(index), QPoint(at.x, at.y));
    return TRUE;
}

// With 16 pixel icons and a text 50 wide, a row is 16 + 50 + 24 = 90 wide and 28 high; a separator
// is 6 high. The text comes from the item set by the style, or by id when the call arrives without
// one.
void CQorMenu::MeasureItem(MEASUREITEMSTRUCT* mis) {
    mis->itemWidth = 120;
    mis->itemHeight = mis->itemID == 0 ? 6 : UINT(m_iconSize + 12);
    CString text;
    if (OwnerItem())
        text = OwnerItem()->text;
    else if (mis->itemID)
        GetMenuString(mis->itemID, text, MF_BYCOMMAND);
    if (!text.IsEmpty()) mis->itemWidth = UINT(m_iconSize + QFontMetrics(Font()).horizontalAdvance(qs(text)) + 24);
}

void CQorMenu::DrawItem(DRAWITEMSTRUCT* dis) {
    QPainter* dc = dis->hDC;
    CRect r(dis->rcItem);
    // Horizontal layout with 16 pixel icons, measured from the left edge: icon from 6 to 22, the
    // two column lines at 28 and 29, text from 34. A text 50 wide then ends at 84, inside the 90
    // from MeasureItem. Change these offsets together with that method.
    const int ic = m_iconSize;
    if (dis->itemID == 0) {
        QorFillRect(dc, r, m_bkColor);
        QorLine(dc, r.left + ic + 12, r.top, r.left + ic + 12, r.bottom, 0xE0E0E0);
        QorLine(dc, r.left + ic + 13, r.top + 2, r.right, r.top + 2, 0xE0E0E0);
        QorLine(dc, r.left + ic + 13, r.top, r.left + ic + 13, r.bottom, 0xFFFFFF);
        QorLine(dc, r.left + ic + 13, r.top + 3, r.right, r.top + 3, 0xFFFFFF);
        return;
    }
    bool disabled = dis->itemState & (ODS_GRAYED | ODS_DISABLED);
    auto column = [&](const CRect& c, COLORREF first, COLORREF second) {
        QorLine(dc, c.left + ic + 12, c.top, c.left + ic + 12, c.bottom, first);
        QorLine(dc, c.left + ic + 13, c.top, c.left + ic + 13, c.bottom, second);
    };
    // A disabled row shows no highlight under the mouse. In the highlighted one, the column is
    // shortened by a pixel at top and bottom to stay off the rounded border.
    if ((dis->itemState & ODS_SELECTED) && !disabled) {
        QBrush fill(QorColor(0xF3EBDA));
        QorRoundRect(dc, r, 0xEBD5A8, &fill);
        column(CRect(r.left, r.top + 1, r.right, r.bottom - 1), 0xE9E5DC, 0xFFFBF3);
    } else {
        QorFillRect(dc, r, m_bkColor);
        column(r, 0xE0E0E0, 0xFFFFFF);
    }
    // Data at or above the icon count means no icon; the space for it stays empty so that the
    // texts line up.
    if (dis->itemData < ULONG_PTR(m_iconCount))
        DrawIcon(dc, UINT(dis->itemData), CPoint(r.left + 6, r.top + (r.Height() - ic) / 2));
    CString text;
    if (OwnerItem())
        text = OwnerItem()->text;
    else
        GetMenuString(dis->itemID, text, MF_BYCOMMAND);
    if (text.IsEmpty()) return;
    dc->setFont(Font());
    dc->setBackgroundMode(Qt::TransparentMode);
    dc->setPen(QorColor(disabled ? g_uiMetrics.clrGrayText : m_textColor));
    int x = r.left + ic + 18;
    dc->drawText(QRect(x, r.top, std::max(0, int(r.right) - x), r.Height()),
                 Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextShowMnemonic, qs(text));
}

// ---- CQorMenuBar ----

CQorMenuBar::CQorMenuBar() : QWidget(nullptr) {
    setMouseTracking(true);
}

CQorMenuBar::~CQorMenuBar() {
    // PopupLoop returns early when the bar dies during a popup, so the global must be cleared
    // here.
    if (g_trackingBar == this) g_trackingBar = nullptr;
    DetachWindow();
}

CQorMenuBar* CQorMenuBar::TrackingBar() {
    return g_trackingBar;
}

// The bar starts with an empty rectangle and no buttons; AddMenuBtn lays them out and must come
// after this, because it reads the loaded menu. A FALSE result concerns the menu: the widget
// itself is already shown and attached.
BOOL CQorMenuBar::Create(UINT menuId, UINT iconBitmapId, QWidget* parent) {
    setParent(parent);
    QorSetCtrlId(this, 111);
    QorSetStyle(this, WS_CHILD | WS_VISIBLE);
    setGeometry(0, 0, 0, 0);
    show();
    AttachWindow(this);
    return m_menu.LoadMenu(menuId, iconBitmapId, nullptr, 0, 0xF1F1F1);
}

// Nothing is changed until both pictures are loaded and the bar is taller than a button. With a
// button picture 22 high and a bar 32 high, h is 26 and buttons run from 3 to 29. A popup text 40
// wide gives w = 40 + 34 + 12 = 86, so the first button spans 6 to 94 and the next starts at 100.
// Button n stands for menu position n throughout the class.
BOOL CQorMenuBar::AddMenuBtn(UINT barBitmapId, UINT buttonBitmapId) {
    QImage bar = QorUiLoadBitmap(barBitmapId), button = QorUiLoadBitmap(buttonBitmapId);
    if (bar.isNull() || button.isNull()) return FALSE;
    int h = button.height() >= 1 ? button.height() + 4 : 0;
    if (h == 0 || bar.height() <= h) return FALSE;
    m_barBrush = bar;
    m_buttonBrush = button;
    int top = (bar.height() - h) / 2, bottom = top + h;
    QFontMetrics fm(QorGuiFont());
    m_buttons.clear();
    for (UINT i = 0; i < m_menu.GetMenuItemCount(); i++) {
        CString text;
        m_menu.GetMenuString(i, text, MF_BYPOSITION);
        int w = text.IsEmpty() ? 28 : fm.horizontalAdvance(qs(text)) + 34;
        if (m_menu.GetSubMenu(int(i))) w += 12;
        int left = m_buttons.empty() ? 6 : int(m_buttons.back().right) + 6;
        m_buttons.push_back(CRect(left, top, left + w + 2, bottom));
    }
    update();
    return TRUE;
}

bool CQorMenuBar::Enabled(int index) const {
    // For a position outside the menu, GetMenuState returns 0xFFFFFFFF, which has the gray bits
    // set, so such a button counts as disabled.
    return !(m_menu.GetMenuState(UINT(index), MF_BYPOSITION) & (MF_GRAYED | MF_DISABLED));
}

bool CQorMenuBar::HasPopup(int index) const {
    return m_menu.GetSubMenu(index) != nullptr;
}

void CQorMenuBar::RepaintButton(int index) {
    if (index >= 0 && size_t(index) < m_buttons.size()) repaint(m_buttons[index].toQRect());
}

void CQorMenuBar::DisableMenuBtn(int index, BOOL disable) {
    if (index < 0 || size_t(index) >= m_buttons.size() || index >= int(m_menu.GetMenuItemCount())) return;
    // The two values have opposite senses: an enabled button with disable FALSE compares true
    // against false and needs no work.
    if (Enabled(index) != bool(disable)) return; // already so
    m_menu.EnableMenuItem(UINT(index), MF_BYPOSITION | (disable ? MF_GRAYED | MF_DISABLED : MF_ENABLED));
    RepaintButton(index);
}

BOOL CQorMenuBar::SetMenuItem(UINT item, UINT icon, LPCWSTR text, BOOL byPosition) {
    return m_menu.SetMenuItem(item, icon, text, byPosition);
}

int CQorMenuBar::ButtonAt(QPoint p) const {
    for (size_t i = 0; i < m_buttons.size(); i++)
        if (m_buttons[i].toQRect().contains(p)) return int(i);
    return -1;
}

// Walks round the bar from index in the given direction to the next enabled button with a popup.
// The double modulo wraps negative values: with 4 buttons, index 0 and step -1, -1 % 4 is -1, plus
// 4 gives 3. The last step returns to index itself, so the caller must check for that; an empty
// bar skips the loop and gives -1.
int CQorMenuBar::NeighbourPopup(int index, int step) const {
    int n = int(m_buttons.size());
    for (int k = 1; k <= n; k++) {
        int i = ((index + step * k) % n + n) % n;
        if (Enabled(i) && HasPopup(i)) return i;
    }
    return -1;
}

void CQorMenuBar::paintEvent(QPaintEvent* e) {
    QPainter p(this);
    p.save();
    p.setBackgroundMode(Qt::TransparentMode);
    QFont font = QorGuiFont();
    p.setFont(font);
    QFontMetrics fm(font);
    if (!m_barBrush.isNull()) p.fillRect(e->rect(), QBrush(m_barBrush));
    for (size_t n = 0; n < m_buttons.size(); n++) {
        int i = int(n);
        CRect r = m_buttons[n];
        bool enabled = Enabled(i);
        if (enabled && i == m_hot) {
            QorRoundRect(&p, r, 0xCEB8A3, nullptr);
            CRect in(r.left + 1, r.top + 1, r.right - 1, r.bottom - 1);
            QBrush b(m_buttonBrush);
            // Moves the texture's origin to the button; without it the pattern would start at the
            // bar's corner and look different on each button.
            b.setTransform(QTransform::fromTranslate(in.left, in.top + 1));
            QorRoundRect(&p, in, 0x000000, &b);
        }
        int x = r.left;
        ULONG_PTR icon = m_menu.GetMenuItemData(UINT(i), TRUE);
        if (icon < ULONG_PTR(m_menu.IconCount())) {
            m_menu.DrawIcon(&p, UINT(icon), CPoint(x + 6, r.top + (r.Height() - 16) / 2));
            x += 22;
        }
        COLORREF c = enabled ? 0xFFFFFF : g_uiMetrics.clrGrayText;
        CString text;
        m_menu.GetMenuString(UINT(i), text, MF_BYPOSITION);
        if (!text.IsEmpty()) {
            p.setPen(QorColor(c));
            p.drawText(QRect(x + 6, r.top, std::max(0, int(r.right) - x - 6), r.Height()),
                       Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextShowMnemonic, qs(text));
            x += 6 + fm.horizontalAdvance(qs(text));
        }
        if (HasPopup(i)) {
            int top = r.top + (r.Height() - 3) / 2;
            DrawDropArrow(CRect(x + 6, top, x + 12, top + 3), c, &p);
        }
    }
    p.restore();
}

void CQorMenuBar::mouseMoveEvent(QMouseEvent* e) {
    m_hoverTracking = TRUE; // leave events come from the window system
    int now = ButtonAt(e->position().toPoint());
    if (now != m_hot) {
        int old = m_hot;
        // Set before repainting, because repaint() paints at once and paintEvent reads m_hot. An
        // index of -1 is ignored by RepaintButton.
        m_hot = now;
        RepaintButton(old);
        RepaintButton(now);
    }
    QWidget::mouseMoveEvent(e);
}

void CQorMenuBar::leaveEvent(QEvent* e) {
    m_hoverTracking = FALSE;
    // While a popup is open its button stays highlighted although the mouse has moved into the
    // popup; PopupLoop clears it at the end.
    if (g_trackingBar != this && m_hot >= 0) {
        int old = m_hot;
        m_hot = -1;
        RepaintButton(old);
    }
    QWidget::leaveEvent(e);
}

void CQorMenuBar::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
    m_tracking = ButtonAt(e->position().toPoint());
    if (m_tracking >= 0 && Enabled(m_tracking)) {
        UINT id = m_menu.GetMenuItemID(m_tracking);
        if (HasPopup(m_tracking)) {
            // The popup's event loop may destroy the bar, so no member may be touched afterwards
            // without this check.
            QPointer<CQorMenuBar> self(this);
            PopupLoop();
            if (!self) return;
        } else if (id > 0 && id != 0xFFFFFFFFu) {
            QorPostToParent(this, WM_COMMAND, MAKEWPARAM(id, 0), 0);
        }
    }
    m_tracking = -1;
}

// Opens the popup of m_tracking, waits for it to close, then goes on with the one the event filter
// left in m_next. Moving from button 0 to button 2 sets m_next to 2 and closes the popup, and the
// next round opens 2. If an item is chosen or the popup is dismissed, m_next is still -1 and the
// loop ends.
void CQorMenuBar::PopupLoop() {
    QPointer<CQorMenuBar> self(this);
    while (m_tracking >= 0 && size_t(m_tracking) < m_buttons.size() && HasPopup(m_tracking)) {
        int old = m_hot;
        m_hot = m_tracking;
        RepaintButton(old);
        RepaintButton(m_hot);
        // An open popup grabs the mouse and keyboard, so the bar itself sees no events then;
        // filtering the application lets it follow them.
        qApp->installEventFilter(this);
        g_trackingBar = this;
        const CRect& r = m_buttons[m_tracking];
        QPoint at = mapToGlobal(QPoint(r.left, r.bottom));
        m_next = -1;
        m_menu.GetSubMenu(m_tracking)->TrackPopupMenu(TPM_VERTICAL, std::max(0, at.x()), at.y() + 1, this);
        if (!self) return; // the bar went while its popup was open
        m_tracking = m_next;
        qApp->removeEventFilter(this);
        g_trackingBar = nullptr;
    }
    if (m_hot >= 0) {
        int old = m_hot;
        m_hot = -1;
        RepaintButton(old);
    }
}

// m_next is set before the close is posted, since PopupLoop reads it as soon as the popup returns.
// Comparing with m_next also prevents a new WM_CANCELMODE for each further mouse move over the
// same button.
bool CQorMenuBar::eventFilter(QObject* watched, QEvent* e) {
    if (g_trackingBar != this) return false;
    switch (e->type()) {
    case QEvent::MouseMove:
    case QEvent::MouseButtonPress: {
        auto* me = static_cast<QMouseEvent*>(e);
        QPoint local = mapFromGlobal(me->globalPosition().toPoint());
        int at = rect().contains(local) ? ButtonAt(local) : -1;
        if (e->type() == QEvent::MouseMove) {
            // Another popup under the mouse: this one closes and the loop opens that one.
            if (at >= 0 && at != m_tracking && at != m_next && Enabled(at) && HasPopup(at)) {
                m_next = at;
                PostMessageW(GetSafeHwnd(), WM_CANCELMODE, 0, 0);
            }
            return false;
        }
        // A press on the button whose popup is open is swallowed; passed on, it could reach the
        // bar again after the popup closes and reopen it.
        if (me->button() == Qt::LeftButton && at >= 0 && at == m_tracking) {
            m_next = -1;
            PostMessageW(GetSafeHwnd(), WM_CANCELMODE, 0, 0);
            return true; // the popup closes and stays closed
        }
        return false;
    }
    case QEvent::KeyPress: {
        auto* ke = static_cast<QKeyEvent*>(e);
        QMenu* top = CMenu::TrackingMenu();
        // Arrow keys switch popups just from the top-level menu. In a submenu they are left to Qt,
        // so Left closes that submenu first.
        if ((ke->key() != Qt::Key_Left && ke->key() != Qt::Key_Right) || watched != top) return false;
        // Right on an item with a submenu opens it, as in any menu.
        if (ke->key() == Qt::Key_Right && top->activeAction() && top->activeAction()->menu()) return false;
        int to = NeighbourPopup(m_tracking, ke->key() == Qt::Key_Right ? 1 : -1);
        if (to >= 0 && to != m_tracking && m_next != to) {
            m_next = to;
            PostMessageW(GetSafeHwnd(), WM_CANCELMODE, 0, 0);
        }
        return true;
    }
    default:
        return false;
    }
}

// The bar owns the popups it opens and so receives their WM_COMMAND; this hands it on to the
// parent, as for a button without popup.
BOOL CQorMenuBar::OnCommand(WPARAM wParam, LPARAM lParam) {
    QorPostToParent(this, WM_COMMAND, wParam, lParam);
    return FALSE;
}

LRESULT CQorMenuBar::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_COMMAND:
        OnCommand(wParam, lParam);
        return 0;
    // Popups close from the innermost outwards, as each close makes the next one active. The limit
    // of 16 ends the loop if a popup refuses to close. The tracking test makes a message that
    // arrives after the loop has ended harmless to other popups.
    case WM_CANCELMODE:
        // Closes the open popup (and its open submenus): the popup loop goes on with the next index.
        if (g_trackingBar == this)
            for (int i = 0; i < 16 && QApplication::activePopupWidget(); i++) QApplication::activePopupWidget()->close();
        return 0;
    case WM_MEASUREITEM: {
        auto* mis = reinterpret_cast<MEASUREITEMSTRUCT*>(lParam);
        if (mis && mis->CtlType == ODT_MENU) m_menu.MeasureItem(mis);
        return TRUE;
    }
    case WM_DRAWITEM: {
        auto* dis = reinterpret_cast<DRAWITEMSTRUCT*>(lParam);
        if (dis && dis->CtlType == ODT_MENU) m_menu.DrawItem(dis);
        return TRUE;
    }
    default:
        return CWnd::OnMessage(msg, wParam, lParam);
    }
}
