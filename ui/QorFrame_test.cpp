// The skinned frame, the side panel and the painted tab control, checked on their pictures.
#include "QorFrame.h"
#include "uitest.h"
#include <QMenu>
#include <QTest>
#include <cstdlib>

using uitest::px;

namespace {
// The picture is written only when QOR_UI_SHOTS is set. The result of the save is ignored, so a
// folder that can't be written to doesn't fail a test.
void keep(const QImage& img, const char* name) {
    if (const char* shots = getenv("QOR_UI_SHOTS")) // a folder to keep the picture in, for a look
        img.save(QString(shots) + "/" + name);
}

// A parent window that records the messages of its children.
class Recorder : public QWidget, public CQorMsgTarget {
public:
    // For WM_NOTIFY, lParam is a pointer to the sender's NMHDR. Its code is copied out on arrival,
    // because the tests look at the record after the call has returned, when the header may be
    // gone.
    struct Msg {
        UINT msg;
        WPARAM wParam;
        LPARAM lParam;
        UINT code;
    };
    // Records every message in order of arrival. The answer is 0, except to TCN_SELCHANGING, which
    // gets refuseChange; a nonzero value there vetoes the tab change.
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
        UINT code = msg == WM_NOTIFY ? reinterpret_cast<NMHDR*>(lParam)->code : 0;
        got.push_back({msg, wParam, lParam, code});
        return msg == WM_NOTIFY && code == TCN_SELCHANGING ? refuseChange : 0;
    }
    std::vector<Msg> got;
    LRESULT refuseChange = 0;
};

// Compares the three colour bytes one by one and ignores the top byte. With the default tolerance,
// 0xDCD568 and 0xDAD76A match (off by 2 in each byte), while a single byte that is off by 3 fails.
bool near(COLORREF a, COLORREF b, int tolerance = 2) {
    for (int s = 0; s < 24; s += 8)
        if (std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)) > tolerance) return false;
    return true;
}

// Finds a system menu entry by the SC_* code in its action's data, so the tests depend neither on
// its text nor on its position. Gives nullptr when no entry carries the code.
QAction* sysEntry(CQorFrame& f, UINT command) {
    for (QAction* a : f.SystemMenu()->actions())
        if (a->data().toUInt() == command) return a;
    return nullptr;
}
} // namespace

TEST(QorFrame, HitCodesButtonsAndMinimumSize) {
    CQorFrame frame;
    ASSERT_TRUE(frame.Create(u"Frame window", CRect(100, 100, 500, 400)));
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    EXPECT_EQ(frame.size(), QSize(400, 300));
    EXPECT_TRUE(IsWindow(frame.GetSafeHwnd()));
    // The buttons touch each other: 299 + 26 = 325, 325 + 25 = 350, and 350 + 42 = 392, which
    // leaves 8 px to the right edge of the 400 px frame.
    const QRect place[3] = {QRect(299, 1, 26, 17), QRect(325, 1, 25, 17), QRect(350, 1, 42, 17)};
    for (int i = 0; i < 3; i++) {
        ASSERT_NE(frame.TitleButton(i), nullptr);
        EXPECT_EQ(frame.TitleButton(i)->geometry(), place[i]);
        EXPECT_EQ(QorCtrlId(frame.TitleButton(i)), 3100 + i);
    }
    CRect client;
    frame.GetClientPos(client);
    // In a 400 x 300 frame this leaves 9 px on the left, 32 on top, and 10 each on the right and
    // at the bottom.
    EXPECT_EQ(client, CRect(9, 32, 390, 290));

    // The cases are in frame coordinates, but OnNcHitTest takes global ones, so the frame's origin
    // is added to each. They come in pairs on both sides of a limit: x = 3 is still the left edge
    // and 4 is client, while on the right the edge starts at 397. Corners reach further in than
    // edges: (6, 6) still sizes by the corner and (7, 7) is the system menu.
    QPoint o = frame.mapToGlobal(QPoint(0, 0));
    struct Case {
        int x, y, hit;
    } cases[] = {
        {5, 10, HTCAPTION},      {10, 10, HTSYSMENU},     {2, 20, HTLEFT},       {0, 0, HTTOPLEFT},
        {6, 6, HTTOPLEFT},       {3, 100, HTLEFT},        {4, 100, HTCLIENT},    {394, 2, HTTOPRIGHT},
        {397, 100, HTRIGHT},     {396, 100, HTCLIENT},    {200, 3, HTTOP},       {200, 4, HTCAPTION},
        {200, 32, HTCAPTION},    {200, 33, HTCLIENT},     {200, 297, HTBOTTOM},  {6, 294, HTBOTTOMLEFT},
        {394, 294, HTBOTTOMRIGHT}, {22, 22, HTSYSMENU},   {23, 22, HTCAPTION},   {7, 7, HTSYSMENU},
        {360, 5, HTCLIENT}, // the close button
    };
    for (const Case& c : cases) EXPECT_EQ(frame.OnNcHitTest(o + QPoint(c.x, c.y)), c.hit) << c.x << "," << c.y;
    EXPECT_EQ(CQorFrame::CursorOf(HTLEFT), Qt::SizeHorCursor);
    EXPECT_EQ(CQorFrame::CursorOf(HTBOTTOM), Qt::SizeVerCursor);
    EXPECT_EQ(CQorFrame::CursorOf(HTTOPLEFT), Qt::SizeFDiagCursor);
    EXPECT_EQ(CQorFrame::CursorOf(HTBOTTOMLEFT), Qt::SizeBDiagCursor);
    EXPECT_EQ(CQorFrame::CursorOf(HTCAPTION), Qt::ArrowCursor);
    // A move with no button pressed is enough to change the cursor.
    QTest::mouseMove(&frame, QPoint(398, 150));
    EXPECT_EQ(frame.cursor().shape(), Qt::SizeHorCursor);

    // Sizing by the bottom-right corner stops at 300 x 260; the buttons follow the right edge.
    QTest::mousePress(&frame, Qt::LeftButton, {}, QPoint(398, 298));
    // The size follows the distance from the press point: (-50, -20) turns 400 x 300 into 350 x
    // 280. The next move, to (100, 50), would give 102 x 52 and is held at the minimum.
    QTest::mouseMove(&frame, QPoint(398 - 50, 298 - 20));
    EXPECT_EQ(frame.size(), QSize(350, 280));
    QTest::mouseMove(&frame, QPoint(100, 50));
    EXPECT_EQ(frame.size(), QSize(300, 260));
    QTest::mouseRelease(&frame, Qt::LeftButton, {}, QPoint(100, 50));
    // 250 + 42 = 292, again 8 px from the right edge of the frame, now 300 px wide.
    EXPECT_EQ(frame.TitleButton(2)->geometry(), QRect(250, 1, 42, 17));
    // By the left edge: the right edge stays.
    QRect before = frame.geometry();
    QTest::mousePress(&frame, Qt::LeftButton, {}, QPoint(1, 150));
    // From x = 1 to -40 is 41 px to the left, so the width grows from 300 to 341 while the left
    // edge moves and the right one stays.
    QTest::mouseMove(&frame, QPoint(-40, 150));
    QTest::mouseRelease(&frame, Qt::LeftButton, {}, QPoint(-40, 150));
    EXPECT_EQ(frame.geometry().right(), before.right());
    EXPECT_EQ(frame.width(), 341);
    // The minimum also holds for a resize from code, not just for sizing by mouse.
    frame.resize(100, 100);
    EXPECT_EQ(frame.size(), QSize(300, 260));
}

TEST(QorFrame, TitleButtonsAndDisabling) {
    CQorFrame frame;
    ASSERT_TRUE(frame.Create(u"Frame", CRect(0, 0, 400, 300)));
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));

    // An index of 3 or more changes nothing.
    DWORD style = frame.GetStyle();
    frame.DisableTitleBtn(5, TRUE);
    EXPECT_EQ(frame.GetStyle(), style);
    for (int i = 0; i < 3; i++) EXPECT_TRUE(frame.TitleButton(i)->isEnabled());
    EXPECT_TRUE(sysEntry(frame, SC_CLOSE)->isEnabled());

    // Close has no style bit of its own here: index 2 greys the menu entry and the button and
    // leaves GetStyle unchanged, unlike indexes 0 and 1.
    frame.DisableTitleBtn(2, TRUE);
    EXPECT_FALSE(sysEntry(frame, SC_CLOSE)->isEnabled());
    EXPECT_FALSE(frame.TitleButton(2)->isEnabled());
    EXPECT_EQ(frame.GetStyle(), style);
    EXPECT_FALSE(frame.close()); // the window system's close is refused too
    EXPECT_TRUE(frame.isVisible());

    frame.DisableTitleBtn(0, TRUE);
    EXPECT_EQ(frame.GetStyle(), style & ~WS_MINIMIZEBOX);
    EXPECT_FALSE(frame.TitleButton(0)->isEnabled());
    // The minimize box is given back before the maximize box is taken, so that the next style
    // check sees exactly one bit missing.
    frame.DisableTitleBtn(0, FALSE);
    frame.DisableTitleBtn(1, TRUE);
    EXPECT_EQ(frame.GetStyle(), style & ~WS_MAXIMIZEBOX);
    frame.DisableTitleBtn(1, FALSE);
    EXPECT_EQ(frame.GetStyle(), style);

    // Maximize, restore, then close through the buttons.
    QTest::mouseClick(frame.TitleButton(1), Qt::LeftButton);
    EXPECT_TRUE(frame.isMaximized());
    // The same button toggles: the second click restores the maximized frame.
    QTest::mouseClick(frame.TitleButton(1), Qt::LeftButton);
    EXPECT_FALSE(frame.isMaximized());
    // Close has been disabled since the start of the test and must be enabled again, or the click
    // on its button below would do nothing.
    frame.DisableTitleBtn(2, FALSE);
    EXPECT_TRUE(sysEntry(frame, SC_CLOSE)->isEnabled());
    QTest::mouseClick(frame.TitleButton(2), Qt::LeftButton);
    EXPECT_FALSE(frame.isVisible());
}

TEST(QorFrame, Picture) {
    CQorFrame frame;
    // Larger than the 300 x 260 minimum, so the size isn't adjusted and the fixed sample points
    // below hold.
    ASSERT_TRUE(frame.Create(u"Frame", CRect(0, 0, 320, 280)));
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    QImage img = frame.grab().toImage();
    keep(img, "frame.png");
    EXPECT_EQ(px(img, 150, 20), 0xEAB23Bu); // the caption
    EXPECT_EQ(px(img, 0, 150), 0x444444u);  // the outer edge
    EXPECT_EQ(px(img, 3, 150), 0xEAB23Bu);  // the frame around the content
    EXPECT_EQ(px(img, 7, 150), 0x7D766Fu);  // the content's border
    EXPECT_EQ(px(img, 150, 30), 0x7D766Fu);
    EXPECT_EQ(px(img, 150, 271), 0x7D766Fu);
    EXPECT_EQ(px(img, 150, 260), 0xFFFFFFu); // no button band
    EXPECT_EQ(px(img, 150, 100), 0xFFFFFFu);
    // The window's mask cuts off the corner pixel, but the top edge is already inside it 3 px
    // further right.
    EXPECT_FALSE(frame.mask().contains(QPoint(0, 0)));
    EXPECT_TRUE(frame.mask().contains(QPoint(3, 0)));
}

TEST(QorPanel, LayoutPaintingAndClicks) {
    // Three 16 x 16 icons and a red picture with a transparent square.
    QImage icons(48, 16, QImage::Format_RGB888);
    // Each icon is a 12 x 12 square with a 2 px margin of the background colour. The shift gives
    // each its own colour: 0x00FF00, 0x03FC00 and 0x0FF000.
    icons.fill(QorColor(0x808000));
    for (int i = 0; i < 3; i++)
        for (int y = 2; y < 14; y++)
            for (int x = 2; x < 14; x++) icons.setPixelColor(i * 16 + x, y, QorColor(0x00FF00u << (i * 2)));
    // The format has no alpha channel, so the top left quarter can become transparent only through
    // its colour, 0x808000.
    QImage picture(96, 96, QImage::Format_RGB888);
    picture.fill(QorColor(0x0000FF));
    for (int y = 0; y < 48; y++)
        for (int x = 0; x < 48; x++) picture.setPixelColor(x, y, QorColor(0x808000));
    QorUiRegisterBitmap(7001, icons);
    QorUiRegisterBitmap(7002, picture);

    Recorder parent;
    parent.resize(400, 500);
    CQorPanel missing;
    // Create needs both bitmaps. Each call lacks one of them, 7999 being an id this test registers
    // nothing under, and the panel still has no width afterwards.
    EXPECT_FALSE(missing.Create(7001, 7999, &parent));
    EXPECT_FALSE(missing.Create(7999, 7002, &parent));
    EXPECT_EQ(missing.GetMaxWidth(), 0);

    CQorPanel panel;
    EXPECT_EQ(panel.GetMaxWidth(), 0); // no font before Create
    ASSERT_TRUE(panel.Create(7001, 7002, &parent));
    EXPECT_TRUE(IsWindow(panel.GetSafeHwnd()));
    EXPECT_TRUE(panel.AddItem(u"Backup", 0));
    EXPECT_TRUE(panel.AddItem(u"Restore", 1));
    EXPECT_TRUE(panel.AddItem(u"Settings and more", 7)); // no such icon: text only
    QFont font = QorGuiFont();
    // Must match the font the panel measures with, since the expected width and row heights below
    // are computed from it.
    font.setPixelSize(13);
    QFontMetrics fm(font);
    // The 64 px agree with the layout checked below: 12 px beside the entry and 8 px inside it on
    // both sides, plus 24 px from the icon's left edge to the text.
    EXPECT_EQ(panel.GetMaxWidth(), fm.horizontalAdvance("Settings and more") + 64);

    parent.show();
    panel.setGeometry(0, 0, 240, 400);
    int h = fm.height();
    ASSERT_EQ(panel.Items().size(), 3u);
    // Entries follow each other without a gap, each one text line plus 16 px high. With a line
    // height of 15, the first would span 16 to 47 and the second 47 to 78.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(panel.Items()[i].rect, CRect(12, 16 + i * (h + 16), 228, 16 + (i + 1) * (h + 16))) << i;

    QImage img = panel.grab().toImage();
    keep(img, "panel.png");
    EXPECT_EQ(px(img, 2, 0), 0xBE7E40u); // the gradient's top colour
    EXPECT_TRUE(near(px(img, 2, 399), 0xDCD568u));
    // The picture at the bottom right, its 0x808000 part transparent.
    EXPECT_EQ(px(img, 240 - 116 + 70, 400 - 116 + 70), 0x0000FFu);
    EXPECT_NE(px(img, 240 - 116 + 10, 400 - 116 + 10), 0x808000u);
    // The gradient runs from top to bottom, so column 2 of the same row shows what the background
    // must look like behind the transparent part.
    EXPECT_TRUE(near(px(img, 240 - 116 + 10, 400 - 116 + 10), px(img, 2, 400 - 116 + 10)));
    // Icons at the item's rectangle shrunk by 8; white text from 24 px further right.
    CRect r0 = panel.Items()[0].rect;
    EXPECT_EQ(px(img, r0.left + 8 + 8, r0.top + 8 + 8), 0x00FF00u);
    // Glyph shapes depend on the font, so it is enough that one pure white pixel turns up in the
    // first 40 px of the text area.
    bool white = false;
    for (int y = r0.top + 8; y < r0.bottom - 8; y++)
        for (int x = r0.left + 8 + 24; x < r0.left + 8 + 24 + 40; x++) white |= px(img, x, y) == 0xFFFFFFu;
    EXPECT_TRUE(white);
    CRect r2 = panel.Items()[2].rect;
    EXPECT_EQ(px(img, r2.left + 8 + 8, r2.top + 8 + 8), px(img, 2, r2.top + 8 + 8)); // no icon 7

    // The hot look: 0x7C8C4E inside the two rounded rectangles, blended at alpha 127.
    QTest::mouseMove(&panel, QPoint(r0.left + 100, r0.top + 3));
    EXPECT_EQ(panel.HotItem(), 0);
    QImage hot = panel.grab().toImage();
    keep(hot, "panel-hot.png");
    // Mixes each colour byte as (under * 128 + over * 127) / 255. For 0xBE under 0x7C that is
    // (24320 + 15748) / 255 = 157, or 0x9D.
    auto blend = [](COLORREF under, COLORREF over) {
        COLORREF out = 0;
        for (int s = 0; s < 24; s += 8)
            out |= COLORREF((int((under >> s) & 0xFF) * 128 + int((over >> s) & 0xFF) * 127) / 255) << s;
        return out;
    };
    // Three px below the entry's top is above the text, which starts 8 px down, so only the hot
    // fill covers the gradient here. The entry's top row is checked separately because the outline
    // has another colour.
    QPoint in(r0.left + 150, r0.top + 3);
    EXPECT_TRUE(near(px(hot, in.x(), in.y()), blend(px(img, in.x(), in.y()), 0x7C8C4E), 3))
        << std::hex << px(hot, in.x(), in.y());
    EXPECT_TRUE(near(px(hot, r0.left + 50, r0.top), blend(px(img, r0.left + 50, r0.top), 0x6B7823), 3));
    EXPECT_EQ(px(hot, r2.left + 150, r2.top + 3), px(img, r2.left + 150, r2.top + 3)); // not hot
    // The point (5, 5) is outside every entry, as they start at x = 12 and y = 16, so the hot
    // entry is cleared.
    QTest::mouseMove(&panel, QPoint(5, 5));
    EXPECT_EQ(panel.HotItem(), -1);

    // A click sends WM_USER + 300 with the index, also for an item that is not hot.
    QTest::mouseClick(&panel, Qt::LeftButton, {}, QPoint(r2.left + 20, r2.top + 5));
    QTest::mouseClick(&panel, Qt::LeftButton, {}, QPoint(5, 5)); // between items: nothing
    // Exactly one message in total: the hover moves and the click outside the entries sent nothing
    // to the parent.
    ASSERT_EQ(parent.got.size(), 1u);
    EXPECT_EQ(parent.got[0].msg, UINT(WM_USER + 300));
    EXPECT_EQ(parent.got[0].wParam, WPARAM(2));
    EXPECT_EQ(parent.got[0].lParam, 0);
    QorUiUnregister(7001);
    QorUiUnregister(7002);
}

TEST(QorTab, ItemsPaintingAndSelection) {
    Recorder parent;
    parent.resize(320, 200);
    CQorTab tab;
    ASSERT_TRUE(tab.Create(WS_CHILD | WS_VISIBLE, CRect(10, 10, 310, 160), &parent, 1200));
    // Inserting at the current count appends. The first insertion also selects its tab, which is
    // why the selection is 0 without a call of SetCurSel.
    for (const char16_t* t : {u"General", u"Schedule", u"Advanced"}) tab.InsertItem(tab.GetItemCount(), t);
    EXPECT_EQ(tab.GetCurSel(), 0);
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
    QFontMetrics fm(QorGuiFont());
    CRect r0, r1, r2;
    ASSERT_TRUE(tab.GetItemRect(0, &r0));
    ASSERT_TRUE(tab.GetItemRect(1, &r1));
    ASSERT_TRUE(tab.GetItemRect(2, &r2));
    // The width is the text plus 16 px of padding on both sides, and the 18 px height puts the
    // bottom at 20.
    EXPECT_EQ(r0, CRect(2, 2, 2 + fm.horizontalAdvance("General") + 32, 20));
    EXPECT_EQ(r1.left, r0.right);
    // r2 still holds the third tab's rectangle and is used below, so the failing call must leave
    // it untouched.
    EXPECT_FALSE(tab.GetItemRect(3, &r2));
    CRect area(0, 0, 300, 150);
    // The display area starts 2 px below the tabs' bottom at 20. Adjusting back must give the
    // original rectangle exactly.
    tab.AdjustRect(FALSE, &area);
    EXPECT_EQ(area.top, 22);
    tab.AdjustRect(TRUE, &area);
    EXPECT_EQ(area, CRect(0, 0, 300, 150));

    // The first picture must be taken without the focus, or the focus rectangle would show in it.
    tab.clearFocus();
    QImage img = tab.grab().toImage();
    keep(img, "tab.png");
    const COLORREF pen = 0x958C89;
    const QImage& pattern = theQorUIApp.m_patternBrush;
    // An unselected tab: its outline, and the pattern from (left + 2, top + 2) beside the text; the
    // selected tab overlaps its neighbour's left edge.
    EXPECT_EQ(px(img, r2.left, r2.top + 8), pen);
    EXPECT_EQ(px(img, r2.left + 8, r2.top), pen);
    EXPECT_EQ(px(img, r2.right - 1, r2.top + 8), pen);
    EXPECT_EQ(px(img, r2.left + 1, r2.top + 8), 0xFFFFFFu);
    EXPECT_EQ(px(img, r2.left + 8, r2.top + 1), 0xFFFFFFu);
    // The selected tab is drawn 1 px past its own rectangle. It paints over the left edge of its
    // neighbour, and the line at r1.left + 1 is the selected tab's right outline.
    EXPECT_EQ(px(img, r1.left, r1.top + 8), 0xFFFFFFu);
    EXPECT_EQ(px(img, r1.left + 1, r1.top + 8), pen);
    // The 5 x 16 pattern starts anew in each tab. Six columns are compared, so the sixth shows
    // that it repeats, and they end well before the text at left + 16.
    for (CRect r : {r1, r2})
        for (int y = r.top + 2; y < r.bottom; y++)
            for (int x = r.left + 2; x < r.left + 8; x++)
                ASSERT_EQ(px(img, x, y), QorColorRef(pattern.pixelColor((x - r.left - 2) % 5, (y - r.top - 2) % 16)))
                    << x << "," << y;
    // The selected tab: white, wider, open into the page frame.
    CRect s(r0.left - 2, r0.top - 2, r0.right + 1, r0.bottom);
    EXPECT_EQ(px(img, s.left, s.top + 5), pen);
    EXPECT_EQ(px(img, s.left + 5, s.top), pen);
    EXPECT_EQ(px(img, s.right, s.top + 5), pen);
    // Row 20 is the top line of the page frame. It is left white below the selected tab, so tab
    // and page join, and is drawn again beyond the tabs.
    for (int x = s.left + 1; x < s.left + 8; x++) EXPECT_EQ(px(img, x, s.bottom), 0xFFFFFFu) << x;
    EXPECT_EQ(px(img, 250, s.bottom), pen); // the tab row's bottom beyond the tabs
    EXPECT_EQ(px(img, 299, 100), pen);
    EXPECT_EQ(px(img, 150, 149), pen);
    EXPECT_EQ(px(img, 0, 100), pen);
    EXPECT_EQ(px(img, 150, 100), 0xFFFFFFu);
    // The focus rectangle only while the control has the focus.
    CRect fr(s.left + 2, s.top + 2, s.right - 2, s.bottom - 1);
    EXPECT_EQ(px(img, fr.left, fr.top), 0xFFFFFFu);
    tab.setFocus();
    // Lets the pending events run, so that the focus change is handled before the picture is
    // taken.
    QApplication::processEvents();
    QImage focused = tab.grab().toImage();
    keep(focused, "tab-focus.png");
    // The focus rectangle is dotted: going down its left side, black and untouched white pixels
    // alternate.
    EXPECT_EQ(px(focused, fr.left, fr.top), 0u);
    EXPECT_EQ(px(focused, fr.left, fr.top + 2), 0u);
    EXPECT_EQ(px(focused, fr.left, fr.top + 1), 0xFFFFFFu);

    // Clicks: TCN_SELCHANGING, then TCN_SELCHANGE; a refused change keeps the selection.
    QTest::mouseClick(&tab, Qt::LeftButton, {}, QPoint(r2.left + 5, r2.top + 5));
    EXPECT_EQ(tab.GetCurSel(), 2);
    // Two messages in all, so inserting the tabs, which also selected the first one, sent no
    // notification.
    ASSERT_EQ(parent.got.size(), 2u);
    EXPECT_EQ(parent.got[0].code, UINT(TCN_SELCHANGING));
    EXPECT_EQ(parent.got[1].code, UINT(TCN_SELCHANGE));
    EXPECT_EQ(parent.got[1].wParam, WPARAM(1200));
    parent.refuseChange = TRUE;
    QTest::mouseClick(&tab, Qt::LeftButton, {}, QPoint(r0.left + 5, r0.top + 5));
    EXPECT_EQ(tab.GetCurSel(), 2);
    // Only TCN_SELCHANGING was added to the two earlier messages; after a refusal no TCN_SELCHANGE
    // follows.
    EXPECT_EQ(parent.got.size(), 3u);
    QTest::mouseClick(&tab, Qt::LeftButton, {}, QPoint(200, 100)); // the page: nothing
    EXPECT_EQ(parent.got.size(), 3u);
    // The limit counts a terminator, as in a C buffer: 4 leaves room for three characters of
    // "Schedule".
    EXPECT_EQ(tab.GetItemText(1, 4), u"Sch");
}
