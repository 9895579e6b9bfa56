// Menus from resources, the owner-drawn popup and the menu bar with its popup loop.
#include "QorMenu.h"
#include "uitest.h"
#include <QMenu>
#include <QPainter>
#include <QTest>
#include <QTimer>
#include <functional>

using uitest::px;

namespace {
void keep(const QImage& img, const char* name) {
    if (const char* shots = getenv("QOR_UI_SHOTS")) // a folder to keep the picture in, for a look
        img.save(QString(shots) + "/" + name);
}

constexpr UINT IDM_MAIN = 600, IDB_ICONS = 7101, IDB_BAR = 7102, IDB_BUTTON = 7103;

// The bar's menu: File and Edit popups, a command with text, a command and a popup without text.
void registerResources() {
    using I = QORMENUITEM;
    QorUiRegisterMenu(IDM_MAIN, {I{0,
                                   u"&File",
                                   MF_POPUP,
                                   {I{101, u"&New", 0, {}}, I{102, u"&Open a file", 0, {}}, I{0, u"", MF_SEPARATOR, {}},
                                    I{103, u"E&xit", MF_GRAYED, {}}}},
                                 I{0, u"&Edit", MF_POPUP, {I{201, u"&Copy", 0, {}}}},
                                 I{301, u"Help", 0, {}},
                                 I{302, u"", 0, {}},
                                 I{0, u"", MF_POPUP, {I{401, u"Extra", 0, {}}}}});
    // Two 16 x 16 icons: blue and green squares on the mask colour.
    QImage icons(32, 16, QImage::Format_RGB888);
    icons.fill(QorColor(0x808000));
    for (int i = 0; i < 2; i++)
        for (int y = 3; y < 13; y++)
            for (int x = 3; x < 13; x++) icons.setPixelColor(i * 16 + x, y, QorColor(i ? 0x00C000 : 0xC00000));
    QorUiRegisterBitmap(IDB_ICONS, icons);
    QImage bar(4, 30, QImage::Format_RGB888);
    for (int y = 0; y < 30; y++)
        for (int x = 0; x < 4; x++) bar.setPixelColor(x, y, QorColor(RGB(0x30 + y, 0x50, 0x90 + x)));
    QorUiRegisterBitmap(IDB_BAR, bar);
    QImage button(4, 18, QImage::Format_RGB888);
    for (int y = 0; y < 18; y++)
        for (int x = 0; x < 4; x++) button.setPixelColor(x, y, QorColor(RGB(0xF0, 0xC0 + y, 0x40 + x)));
    QorUiRegisterBitmap(IDB_BUTTON, button);
}

class Recorder : public QWidget, public CQorMsgTarget {
public:
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM) override {
        if (msg == WM_COMMAND) commands.push_back(LOWORD(wParam));
        return 0;
    }
    std::vector<UINT> commands;
};

// Runs steps on the popups as they open: step i runs once the i-th popup shows. A popup that stays
// open after the last step is closed, so no test hangs.
class PopupSteps : public QObject {
public:
    using Step = std::function<void(QMenu*)>;
    explicit PopupSteps(std::vector<Step> steps) : m_steps(std::move(steps)) {
        connect(&m_timer, &QTimer::timeout, this, [this] { poll(); });
        m_timer.start(5);
    }
    size_t ran() const { return m_ran; }

private:
    void poll() {
        QMenu* m = CMenu::TrackingMenu();
        if (!m || !m->isVisible() || m == m_last) return;
        m_last = m;
        if (m_ran < m_steps.size())
            m_steps[m_ran++](m);
        else
            m->close();
    }
    std::vector<Step> m_steps;
    size_t m_ran = 0;
    QPointer<QMenu> m_last;
    QTimer m_timer;
};

QAction* actionOf(QMenu* m, const QString& text) {
    for (QAction* a : m->actions())
        if (a->text() == text) return a;
    return nullptr;
}

void sendMouse(QWidget* to, QEvent::Type type, QPoint global) {
    QMouseEvent e(type, to->mapFromGlobal(global), global, type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                  type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(to, &e);
}
} // namespace

TEST(CMenu, ItemsStatesAndTracking) {
    registerResources();
    CMenu menu;
    EXPECT_FALSE(menu.LoadMenu(9999));
    ASSERT_TRUE(menu.LoadMenu(IDM_MAIN));
    EXPECT_EQ(menu.GetMenuItemCount(), 5u);
    EXPECT_EQ(menu.GetMenuItemID(0), 0xFFFFFFFFu); // a popup
    EXPECT_EQ(menu.GetMenuItemID(2), 301u);
    EXPECT_EQ(menu.GetMenuItemID(9), 0xFFFFFFFFu);
    CMenu* file = menu.GetSubMenu(0);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetMenuItemID(2), 0u);
    EXPECT_EQ(menu.GetMenuState(0, MF_BYPOSITION), MF_POPUP | (4u << 8));
    EXPECT_EQ(menu.GetMenuState(103, MF_BYCOMMAND), UINT(MF_GRAYED)); // found in the popup
    EXPECT_EQ(file->GetMenuState(2, MF_BYPOSITION), UINT(MF_SEPARATOR));
    EXPECT_EQ(menu.GetMenuState(777, MF_BYCOMMAND), 0xFFFFFFFFu);
    EXPECT_EQ(menu.EnableMenuItem(103, MF_ENABLED), UINT(MF_GRAYED));
    EXPECT_EQ(menu.GetMenuState(103, MF_BYCOMMAND), 0u);
    EXPECT_EQ(menu.EnableMenuItem(2, MF_BYPOSITION | MF_DISABLED), 0u);
    EXPECT_EQ(menu.GetMenuState(2, MF_BYPOSITION), UINT(MF_DISABLED));
    EXPECT_EQ(menu.EnableMenuItem(777, MF_GRAYED), 0xFFFFFFFFu);
    CString text;
    EXPECT_EQ(menu.GetMenuString(102, text, MF_BYCOMMAND), 12);
    EXPECT_EQ(text, u"&Open a file");

    // Menus built in code: a popup takes the items of the menu appended, which stay drawn by the style.
    CMenu built, sub;
    EXPECT_FALSE(built.AppendMenu(MF_STRING, 5, u"Five")); // not created yet
    ASSERT_TRUE(built.CreatePopupMenu());
    ASSERT_TRUE(sub.CreatePopupMenu());
    ASSERT_TRUE(sub.AppendMenu(MF_STRING, 5, u"Five"));
    EXPECT_FALSE(built.AppendMenu(MF_POPUP, 0, u"Sub", nullptr));
    ASSERT_TRUE(built.AppendMenu(MF_POPUP, 0, u"Sub", &sub));
    ASSERT_TRUE(built.AppendMenu(MF_SEPARATOR));
    EXPECT_EQ(sub.GetMenuItemCount(), 0u);
    EXPECT_EQ(built.GetMenuState(5, MF_BYCOMMAND), UINT(MF_STRING));
    EXPECT_EQ(built.GetMenuState(0, MF_BYPOSITION), MF_POPUP | (1u << 8));

    // A popup is QMenu::exec; the choice is posted to the owner, or returned with TPM_RETURNCMD.
    Recorder owner;
    PopupSteps steps({[](QMenu* m) {
                          EXPECT_EQ(m->actions().size(), 4);
                          EXPECT_FALSE(actionOf(m, "E&xit")->isEnabled()); // greyed again below
                          QAction* open = actionOf(m, "&Open a file");
                          QTest::mouseClick(m, Qt::LeftButton, {}, m->actionGeometry(open).center());
                      },
                      [](QMenu* m) {
                          QAction* n = actionOf(m, "&New");
                          QTest::mouseClick(m, Qt::LeftButton, {}, m->actionGeometry(n).center());
                      },
                      [](QMenu* m) { QTest::keyClick(m, Qt::Key_Escape); }});
    menu.EnableMenuItem(103, MF_GRAYED);
    EXPECT_TRUE(file->TrackPopupMenu(TPM_LEFTALIGN, 50, 50, &owner));
    EXPECT_TRUE(owner.commands.empty()); // posted, not sent
    QApplication::processEvents();
    EXPECT_EQ(owner.commands, std::vector<UINT>{102});
    EXPECT_EQ(file->TrackPopupMenu(TPM_RETURNCMD, 50, 50, &owner), 101);
    EXPECT_EQ(file->TrackPopupMenu(TPM_RETURNCMD, 50, 50, &owner), 0); // closed without a choice
    QApplication::processEvents();
    EXPECT_EQ(owner.commands.size(), 1u);
    EXPECT_EQ(steps.ran(), 3u);
    EXPECT_EQ(CMenu::TrackingMenu(), nullptr);
}

TEST(CQorMenu, OwnerDrawnSizesAndPixels) {
    registerResources();
    CQorMenu bad;
    EXPECT_FALSE(bad.LoadMenu(IDM_MAIN, 9999, nullptr, 0, 0xF1F1F1)); // no icons
    CQorMenu menu;
    ASSERT_TRUE(menu.LoadMenu(IDM_MAIN, IDB_ICONS, nullptr, 0, 0xF1F1F1));
    EXPECT_EQ(menu.IconSize(), 16);
    EXPECT_EQ(menu.IconCount(), 2);
    EXPECT_EQ(menu.GetBkColor(), 0xF1F1F1u);
    EXPECT_EQ(menu.GetTextColor(), 0u);
    EXPECT_TRUE(menu.GetMenuState(101, MF_BYCOMMAND) & MF_OWNERDRAW);
    EXPECT_TRUE(menu.GetMenuState(0, MF_BYPOSITION) & MF_POPUP);
    EXPECT_TRUE(menu.SetMenuItem(102, 1, u"&Open", FALSE));
    EXPECT_TRUE(menu.SetMenuItem(103, 5, u"E&xit", FALSE)); // icon index past the count
    EXPECT_TRUE(menu.SetMenuItem(1, 0, u"&Edit", TRUE));
    EXPECT_FALSE(menu.SetMenuItem(999, 0, u"x", FALSE));
    QImage canvas = uitest::canvas(40, 40);
    {
        QPainter p(&canvas);
        EXPECT_TRUE(menu.DrawIcon(&p, 1, CPoint(0, 0)));
        EXPECT_FALSE(menu.DrawIcon(&p, 2, CPoint(20, 20)));
    }
    EXPECT_EQ(px(canvas, 8, 8), 0x00C000u);
    EXPECT_EQ(px(canvas, 28, 28), 0xFFFFFFu);

    QFontMetrics fm(QorGuiFont());
    CMenu* file = menu.GetSubMenu(0);
    QImage plain, selected;
    QRect rects[4];
    PopupSteps steps({[&](QMenu* m) {
        QApplication::processEvents();
        for (int i = 0; i < 4; i++) rects[i] = m->actionGeometry(m->actions()[i]);
        plain = m->grab().toImage();
        m->setActiveAction(m->actions()[1]);
        QApplication::processEvents();
        selected = m->grab().toImage();
        m->close();
    }});
    file->TrackPopupMenu(TPM_RETURNCMD, 10, 10, nullptr);
    ASSERT_EQ(steps.ran(), 1u);
    keep(plain, "menu.png");
    keep(selected, "menu-selected.png");
    // Items 16 + 12 high, the separator 6; all as wide as the widest (16 + text + 24, at least 120).
    int widest = std::max({120, 16 + fm.horizontalAdvance("&New") + 24, 16 + fm.horizontalAdvance("&Open") + 24,
                           16 + fm.horizontalAdvance("E&xit") + 24});
    EXPECT_EQ(rects[0].height(), 28);
    EXPECT_EQ(rects[1].height(), 28);
    EXPECT_EQ(rects[2].height(), 6);
    EXPECT_EQ(rects[3].height(), 28);
    EXPECT_EQ(rects[0].width(), widest);
    EXPECT_EQ(rects[1].top(), rects[0].bottom() + 1);

    QRect n = rects[0], o = rects[1], s = rects[2], x = rects[3];
    // A plain item: the background, the icon column's lines, icon 0 (blue) and black text.
    EXPECT_EQ(px(plain, n.left() + 2, n.top() + 2), 0xF1F1F1u);
    EXPECT_EQ(px(plain, n.left() + 28, n.top() + 5), 0xE0E0E0u);
    EXPECT_EQ(px(plain, n.left() + 29, n.top() + 5), 0xFFFFFFu);
    EXPECT_EQ(px(plain, n.left() + 6 + 8, n.top() + 6 + 8), 0xC00000u);
    auto count = [](const QImage& img, QRect r, COLORREF c) {
        int k = 0;
        for (int y = r.top(); y <= r.bottom(); y++)
            for (int xx = r.left(); xx <= r.right(); xx++) k += px(img, xx, y) == c;
        return k;
    };
    QRect textOf(int(n.left()) + 34, n.top(), 60, n.height());
    EXPECT_GT(count(plain, textOf, 0x000000), 10);
    // The greyed item: grey text at its place, no icon (index 5 of 2).
    QRect greyText = textOf.translated(0, x.top() - n.top());
    EXPECT_GT(count(plain, greyText, 0x6D6D6D), 10);
    EXPECT_EQ(count(plain, greyText, 0x000000), 0);
    EXPECT_EQ(px(plain, x.left() + 6 + 8, x.top() + 6 + 8), 0xF1F1F1u);
    // The separator: grey then white lines right of the icon column.
    EXPECT_EQ(px(plain, s.left() + 60, s.top() + 2), 0xE0E0E0u);
    EXPECT_EQ(px(plain, s.left() + 60, s.top() + 3), 0xFFFFFFu);
    EXPECT_EQ(px(plain, s.left() + 60, s.top() + 1), 0xF1F1F1u);
    EXPECT_EQ(px(plain, s.left() + 28, s.top() + 4), 0xE0E0E0u);
    // The selected item: a rounded frame 0xEBD5A8 filled 0xF3EBDA, the column lines inside it.
    EXPECT_EQ(px(selected, o.left() + 20, o.top()), 0xEBD5A8u);
    EXPECT_EQ(px(selected, o.left() + 20, o.bottom()), 0xEBD5A8u);
    EXPECT_EQ(px(selected, o.left(), o.top()), 0xF1F1F1u); // outside the rounded corner
    EXPECT_EQ(px(selected, o.left() + 3, o.top() + 3), 0xF3EBDAu);
    EXPECT_EQ(px(selected, o.left() + 28, o.top() + 5), 0xE9E5DCu);
    EXPECT_EQ(px(selected, o.left() + 29, o.top() + 5), 0xFFFBF3u);
    EXPECT_EQ(px(selected, o.left() + 6 + 8, o.top() + 6 + 8), 0x00C000u); // icon 1 set above
    EXPECT_EQ(px(selected, n.left() + 2, n.top() + 2), 0xF1F1F1u);
}

TEST(CQorMenuBar, ButtonsPaintingAndCommands) {
    registerResources();
    Recorder parent;
    parent.resize(400, 60);
    CQorMenuBar bar;
    ASSERT_TRUE(bar.Create(IDM_MAIN, IDB_ICONS, &parent));
    EXPECT_EQ(QorCtrlId(&bar), 111);
    EXPECT_TRUE(IsWindow(bar.GetSafeHwnd()));
    EXPECT_FALSE(bar.AddMenuBtn(IDB_BAR, 9999));
    EXPECT_FALSE(bar.AddMenuBtn(IDB_BUTTON, IDB_BAR)); // the bar no higher than a button
    ASSERT_TRUE(bar.AddMenuBtn(IDB_BAR, IDB_BUTTON));
    QFontMetrics fm(QorGuiFont());
    auto& b = bar.ButtonRects();
    ASSERT_EQ(b.size(), 5u);
    // Band: 22 px (button bitmap + 4) centred in the bar bitmap's 30.
    EXPECT_EQ(b[0], CRect(6, 4, 6 + fm.horizontalAdvance("&File") + 34 + 12 + 2, 26));
    EXPECT_EQ(b[2].Width(), fm.horizontalAdvance("Help") + 34 + 2);
    EXPECT_EQ(b[3].Width(), 30); // no text, no popup
    EXPECT_EQ(b[4].Width(), 42); // no text, a popup
    for (int i = 1; i < 5; i++) EXPECT_EQ(b[i].left, b[i - 1].right + 6);
    EXPECT_TRUE(bar.SetMenuItem(2, 1, u"Help", TRUE));
    EXPECT_TRUE(bar.SetMenuItem(3, 9, u"", TRUE)); // past the icons: none drawn

    bar.setGeometry(0, 0, 400, 30);
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
    QImage img = bar.grab().toImage();
    keep(img, "menubar.png");
    const QImage barBmp = QorUiLoadBitmap(IDB_BAR), btnBmp = QorUiLoadBitmap(IDB_BUTTON);
    EXPECT_EQ(px(img, 390, 10), QorColorRef(barBmp.pixelColor(390 % 4, 10)));
    EXPECT_EQ(px(img, b[2].left + 6 + 8, 15), 0x00C000u); // icon 1 of Help
    EXPECT_EQ(px(img, b[3].left + 6 + 8, 15), QorColorRef(barBmp.pixelColor((b[3].left + 14) % 4, 15)));
    int white = 0;
    for (int y = b[2].top; y < b[2].bottom; y++)
        for (int x = b[2].left + 28; x < b[2].right - 4; x++) white += px(img, x, y) == 0xFFFFFFu;
    EXPECT_GT(white, 10);
    // The last button: icon 0 (every item's index unless set), then the white drop arrow.
    int ay = b[4].top + (b[4].Height() - 3) / 2;
    EXPECT_EQ(px(img, b[4].left + 6 + 8, 15), 0xC00000u);
    EXPECT_EQ(px(img, b[4].left + 22 + 6 + 3, ay), 0xFFFFFFu);
    EXPECT_EQ(px(img, b[4].left + 22 + 6 + 3, ay + 2), 0xFFFFFFu);
    EXPECT_EQ(px(img, b[4].left + 22 + 6, ay + 2), QorColorRef(barBmp.pixelColor((b[4].left + 28) % 4, ay + 2)));

    // Hot: a 0xCEB8A3 rounded frame, a black one inside, the button pattern within.
    QTest::mouseMove(&bar, QPoint(b[2].left + 3, 15));
    EXPECT_EQ(bar.HotIndex(), 2);
    QImage hot = bar.grab().toImage();
    keep(hot, "menubar-hot.png");
    CRect r = b[2];
    EXPECT_EQ(px(hot, r.left + 10, r.top), 0xCEB8A3u);
    EXPECT_EQ(px(hot, r.left + 10, r.top + 1), 0x000000u);
    EXPECT_EQ(px(hot, r.left + 10, r.bottom - 2), 0x000000u);
    EXPECT_EQ(px(hot, r.left + 3, r.top + 3), QorColorRef(btnBmp.pixelColor((3 - 1) % 4, (3 - 2 + 18) % 18)));

    // Disabled twice: grey text, the second call repaints nothing.
    struct PaintCount : QObject {
        int n = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            n += e->type() == QEvent::Paint;
            return false;
        }
    } paints;
    bar.installEventFilter(&paints);
    bar.DisableMenuBtn(2, TRUE);
    QApplication::processEvents();
    EXPECT_GT(paints.n, 0);
    EXPECT_TRUE(bar.GetMenu().GetMenuState(2, MF_BYPOSITION) & MF_GRAYED);
    paints.n = 0;
    bar.DisableMenuBtn(2, TRUE);
    bar.DisableMenuBtn(7, TRUE);
    QApplication::processEvents();
    EXPECT_EQ(paints.n, 0);
    bar.removeEventFilter(&paints);
    QImage grey = bar.grab().toImage();
    int greyPx = 0;
    for (int y = r.top; y < r.bottom; y++)
        for (int x = r.left + 28; x < r.right - 4; x++) greyPx += px(grey, x, y) == 0x6D6D6Du;
    EXPECT_GT(greyPx, 10);
    EXPECT_EQ(px(grey, r.left + 10, r.top), QorColorRef(barBmp.pixelColor((r.left + 10) % 4, r.top))); // no hot look

    // Clicks: a disabled button does nothing, a command button posts its id to the parent.
    QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(r.left + 5, 15));
    bar.DisableMenuBtn(2, FALSE);
    QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(r.left + 5, 15));
    QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(b[3].left + 5, 15));
    EXPECT_TRUE(parent.commands.empty());
    QApplication::processEvents();
    EXPECT_EQ(parent.commands, (std::vector<UINT>{301, 302}));
}

TEST(CQorMenuBar, PopupLoopFollowsTheMouseAndTheArrows) {
    registerResources();
    Recorder parent;
    parent.resize(400, 60);
    CQorMenuBar bar;
    ASSERT_TRUE(bar.Create(IDM_MAIN, IDB_ICONS, &parent));
    ASSERT_TRUE(bar.AddMenuBtn(IDB_BAR, IDB_BUTTON));
    bar.setGeometry(0, 0, 400, 30);
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
    auto& b = bar.ButtonRects();
    auto centre = [&](int i) { return bar.mapToGlobal(b[i].toQRect().center()); };

    // File opens; a move over Help (no popup) keeps it; a move over Edit switches; a click on Edit's own
    // button closes it for good.
    QStringList opened;
    {
    PopupSteps mouse({[&](QMenu* m) {
                          opened << m->actions()[0]->text();
                          EXPECT_EQ(CQorMenuBar::TrackingBar(), &bar);
                          EXPECT_EQ(bar.TrackingIndex(), 0);
                          EXPECT_EQ(bar.HotIndex(), 0);
                          EXPECT_GE(m->pos().y(), bar.mapToGlobal(QPoint(0, b[0].bottom)).y() + 1);
                          sendMouse(m, QEvent::MouseMove, centre(2));
                          QApplication::processEvents();
                          EXPECT_TRUE(m->isVisible());
                          sendMouse(m, QEvent::MouseMove, centre(1));
                      },
                      [&](QMenu* m) {
                          opened << m->actions()[0]->text();
                          EXPECT_EQ(bar.TrackingIndex(), 1);
                          sendMouse(m, QEvent::MouseButtonPress, centre(1));
                      }});
    QTest::mouseClick(&bar, Qt::LeftButton, {}, b[0].toQRect().center());
    EXPECT_EQ(opened, (QStringList{"&New", "&Copy"}));
    EXPECT_EQ(mouse.ran(), 2u);
    }
    EXPECT_EQ(CQorMenuBar::TrackingBar(), nullptr);
    EXPECT_EQ(bar.HotIndex(), -1);
    EXPECT_EQ(bar.TrackingIndex(), -1);
    EXPECT_EQ(CMenu::TrackingMenu(), nullptr);

    // Arrows: right skips the buttons without a popup and wraps; left goes back; a disabled popup is
    // skipped. A command chosen in a popup reaches the parent.
    bar.DisableMenuBtn(1, TRUE);
    opened.clear();
    auto note = [&](Qt::Key k) {
        return [&, k](QMenu* m) {
            opened << m->actions()[0]->text();
            QTest::keyClick(m, k);
        };
    };
    {
    PopupSteps arrows({note(Qt::Key_Right), note(Qt::Key_Right), note(Qt::Key_Left), note(Qt::Key_Left),
                       [&](QMenu* m) {
                           opened << m->actions()[0]->text();
                           QTest::mouseClick(m, Qt::LeftButton, {}, m->actionGeometry(m->actions()[1]).center());
                       }});
    QTest::mouseClick(&bar, Qt::LeftButton, {}, b[0].toQRect().center());
    EXPECT_EQ(opened, (QStringList{"&New", "Extra", "&New", "Extra", "&New"}));
    }
    EXPECT_TRUE(parent.commands.empty()); // posted to the bar, which posts it to its parent
    EXPECT_TRUE(QTest::qWaitFor([&] { return !parent.commands.empty(); }, 5000));
    EXPECT_EQ(parent.commands, std::vector<UINT>{102});
    EXPECT_EQ(CQorMenuBar::TrackingBar(), nullptr);

    // WM_CANCELMODE closes the open popup; with no next index the loop ends.
    PopupSteps cancel({[&](QMenu*) { SendMessageW(bar.GetSafeHwnd(), WM_CANCELMODE, 0, 0); }});
    QTest::mouseClick(&bar, Qt::LeftButton, {}, b[4].toQRect().center());
    EXPECT_EQ(cancel.ran(), 1u);
    EXPECT_EQ(CQorMenuBar::TrackingBar(), nullptr);
}
