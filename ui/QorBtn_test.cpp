// The skinned buttons: pictures per state, strips, sprites, clicks and messages to the parent.
#include "QorBtn.h"
#include "uitest.h"
#include <QDesktopServices>
#include <QEnterEvent>
#include <QTest>
#include <QUrl>
#include <vector>

using uitest::px;

namespace {
struct Msg {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
};
// A parent that records every message in order, so a test can check both the content and the
// number of notifications.
class Parent : public QWidget, public CQorMsgTarget {
public:
    Parent() { resize(400, 300); }
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
        got.push_back({msg, wParam, lParam});
        return 0;
    }
    std::vector<Msg> got;
};

// Sends the enter or leave event straight to the widget, so the hover flag does not depend on
// where the real cursor is.
void hover(QWidget* w, bool on) {
    if (on) {
        QEnterEvent e(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
        QApplication::sendEvent(w, &e);
    } else {
        QEvent e(QEvent::Leave);
        QApplication::sendEvent(w, &e);
    }
}

// The bounding box of the pixels of one colour.
QRect pixelsOf(const QImage& img, COLORREF c) {
    // Starts as a null rectangle, so a colour that does not occur gives an empty box.
    QRect box;
    for (int y = 0; y < img.height(); y++)
        for (int x = 0; x < img.width(); x++)
            if (px(img, x, y) == c) box |= QRect(x, y, 1, 1);
    return box;
}
} // namespace

// Checks the push button from style to pixels: its fixed height, each skin state, the text and the
// click messages.
TEST(QorBtn, SkinPerState) {
    Parent parent;
    CQorBtn btn(&parent);
    btn.setGeometry(10, 30, 80, 14);
    btn.PreSubclassWindow();
    EXPECT_EQ(btn.geometry(), QRect(10, 30, 80, 21));
    EXPECT_EQ(QorStyle(&btn) & BS_TYPEMASK, BS_OWNERDRAW);
    // Asking for the default-button style must leave the type owner-drawn, or the skin would be
    // lost.
    EXPECT_EQ(btn.SendMessage(BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE), 0);
    EXPECT_EQ(QorStyle(&btn) & BS_TYPEMASK, BS_OWNERDRAW);
    parent.show();

    // The hot variants of pushed and disabled check the precedence in DrawState: hover must not
    // change either.
    struct Case {
        const char* name;
        bool enabled, hot, down;
        int state;
    } cases[] = {{"normal", true, false, false, SKIN_NORMAL},
                 {"hot", true, true, false, SKIN_HOT},
                 {"pushed", true, false, true, SKIN_PUSHED},
                 {"pushed hot", true, true, true, SKIN_PUSHED},
                 {"disabled", false, false, false, SKIN_DISABLED},
                 {"disabled hot", false, true, false, SKIN_DISABLED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        btn.setEnabled(c.enabled);
        hover(&btn, c.hot);
        btn.setDown(c.down);
        EXPECT_EQ(btn.DrawState(), c.state);
        QImage img = btn.grab().toImage();
        const SKIN_STATE& s = g_skin[c.state];
        // Samples the middle of the four edges, away from the corners. At 80 x 21 the last column
        // is 79 and the last row 20.
        EXPECT_EQ(px(img, 40, 0), s.outer);
        EXPECT_EQ(px(img, 40, 20), s.outer);
        EXPECT_EQ(px(img, 0, 10), s.outer);
        EXPECT_EQ(px(img, 79, 10), s.outer);
        // The inner border lies one pixel further in, at row 1 and column 78.
        EXPECT_EQ(px(img, 40, 1), s.inner);
        EXPECT_EQ(px(img, 78, 10), s.inner);
        // The pattern's origin is one pixel into the border, one row lower.
        for (int y : {3, 10, 18})
            EXPECT_EQ(px(img, 30, y), QorColorRef(s.pattern.pixelColor((30 - 1) % 6, (y - 2) % 17))) << y;
        if (c.state == SKIN_NORMAL) img.save("/tmp/ui1-btn-normal.png");

        // Without its pattern a state shows the outer border alone.
        QImage keep = g_skin[c.state].pattern;
        // g_skin is shared by all buttons, so the pattern is removed for one grab and put back
        // before the checks. The reference s still gives the right border colours, as only the
        // pattern changes.
        g_skin[c.state].pattern = QImage();
        QImage bare = btn.grab().toImage();
        g_skin[c.state].pattern = keep;
        EXPECT_EQ(px(bare, 40, 0), s.outer);
        EXPECT_NE(px(bare, 40, 1), s.inner);
        EXPECT_EQ(px(bare, 30, 10), px(bare, 30, 3)); // no gradient: nothing painted inside
        EXPECT_EQ(px(bare, 30, 18), px(bare, 30, 3));
    }
    // Returns to the normal state, because the text checks below compare enabled and disabled
    // pictures of an idle button.
    hover(&btn, false);
    btn.setDown(false);

    // The text centred; embossed grey when disabled, with no black left.
    btn.setFont(QorGuiFont());
    btn.setText("&Next");
    btn.setEnabled(true);
    QImage on = btn.grab().toImage();
    QRect black = pixelsOf(on, 0x000000);
    // An empty box has no meaningful centre, so the test stops here if no text was drawn.
    ASSERT_FALSE(black.isEmpty());
    // The middle is 80 / 2 = 40 across and 21 / 2 = 10 down. The slack is there because the ink of
    // the letters need not be centred in the measured text box.
    EXPECT_LE(std::abs(black.center().x() - 40), 2) << black.left() << " " << black.right();
    EXPECT_LE(std::abs(black.center().y() - 10), 3);
    on.save("/tmp/ui1-btn-text.png");
    btn.setEnabled(false);
    QImage off = btn.grab().toImage();
    EXPECT_TRUE(pixelsOf(off, 0x000000).isEmpty());
    QRect grey = pixelsOf(off, 0xA0A0A0);
    // The grey copy must start exactly where the black text did; only the light copy of the
    // embossing may be offset.
    EXPECT_EQ(grey.topLeft(), black.topLeft());
    off.save("/tmp/ui1-btn-disabled.png");

    btn.setEnabled(true);
    QTest::mouseClick(&btn, Qt::LeftButton);
    // The id is set between the two clicks, so only the second message can carry it, and that is
    // the one examined.
    QorSetCtrlId(&btn, 1);
    QTest::mouseClick(&btn, Qt::LeftButton);
    ASSERT_EQ(parent.got.size(), 2u);
    EXPECT_EQ(parent.got[1].msg, WM_COMMAND);
    // The control id is in the low word and the notification code in the high word.
    EXPECT_EQ(parent.got[1].wParam, MAKEWPARAM(1, BN_CLICKED));
    EXPECT_EQ(parent.got[1].lParam, QorCtrlParam(&btn));
    EXPECT_EQ(btn.objectName(), "id1");
}

// Checks the cell choice of the bitmap button, the layout of the command button and what both do
// with unknown resource ids.
TEST(QorBtn, BitmapStripAndCommandButton) {
    QImage strip(120, 17, QImage::Format_RGB888);
    const COLORREF colours[4] = {0x112233, 0x445566, 0x778899, 0xAABBCC};
    // Four cells of 30 x 17, each in one colour, so one pixel tells which cell was painted.
    for (int i = 0; i < 4; i++)
        for (int y = 0; y < 17; y++)
            for (int x = 0; x < 30; x++) strip.setPixelColor(i * 30 + x, y, QorColor(colours[i]));
    QorUiRegisterBitmap(9001, strip);
    Parent parent;
    CBmpBtn bad;
    // Nothing is registered under 9999, so Create has to fail.
    EXPECT_FALSE(bad.Create(9999, CRect(0, 0, 30, 17), &parent, 5));
    CBmpBtn b;
    ASSERT_TRUE(b.Create(9001, CRect(5, 5, 35, 22), &parent, 7));
    // Right and bottom are exclusive: 35 - 5 = 30 wide and 22 - 5 = 17 high, the size of one cell.
    EXPECT_EQ(b.geometry(), QRect(5, 5, 30, 17));
    EXPECT_EQ(QorCtrlId(&b), 7);
    parent.show();
    struct {
        bool enabled, hot, down;
        int index;
    } cases[] = {
        {true, false, false, 0}, {true, true, false, 1}, {true, true, true, 2}, {false, true, true, 3}};
    // The last case is hot and down as well as disabled, and must still paint cell 3.
    for (auto& c : cases) {
        b.setEnabled(c.enabled);
        hover(&b, c.hot);
        b.setDown(c.down);
        QImage img = b.grab().toImage();
        // The first and last pixel of the cell together show that the picture starts and ends on
        // the cell's borders; one pixel off would take in the neighbour's colour.
        EXPECT_EQ(px(img, 0, 0), colours[c.index]);
        EXPECT_EQ(px(img, 29, 16), colours[c.index]);
    }
    EXPECT_FALSE(b.SetBtn(9999));
    QorUiUnregister(9001);

    // The command button looks its icon up among the registered ones, so a loaded icon is
    // registered under a test id first.
    QorUiRegisterIcon(9002, QorUiLoadIcon(3060));
    CCmdBtn cmd;
    EXPECT_FALSE(cmd.Create(3060, u"note", CRect(0, 0, 200, 60), &parent, 8)); // the program's icons only
    // The failed Create has already given the button its parent and place, so SetBtn alone
    // completes it.
    ASSERT_TRUE(cmd.SetBtn(9002, u"A note that wraps over the second line of the command button"));
    cmd.setText("Title");
    cmd.resize(200, 60);
    QImage plain = cmd.grab().toImage();
    EXPECT_EQ(px(plain, 100, 55), 0xFFFFFFu);
    EXPECT_EQ(px(plain, 9, 22), 0xEAB23Bu); // the icon at (6, 6)
    EXPECT_EQ(px(plain, 3, 3), 0xFFFFFFu);
    hover(&cmd, true);
    QImage hot = cmd.grab().toImage();
    EXPECT_EQ(px(hot, 100, 0), 0xFBE6B6u);
    EXPECT_EQ(px(hot, 100, 55), 0xFCF4E5u);
    hot.save("/tmp/ui1-cmdbtn.png");
    EXPECT_FALSE(pixelsOf(hot, 0).isEmpty());
    // Title and note must start at x = 43 or later. The search covers the whole picture, so it
    // also relies on the icon having no pure black pixel.
    EXPECT_GE(pixelsOf(hot, 0).left(), 5 + 38);
    QorUiUnregister(9002);
}

// Checks the frame at rest and when down. No mouse move is sent, so the highlighted frame plays no
// part.
TEST(QorBtn, FlatButtonFrames) {
    Parent parent;
    CFlatBtn f(&parent);
    f.setGeometry(0, 0, 40, 24);
    parent.show();
    QImage flat = f.grab().toImage();
    // At rest the frame has the colour of the button face and cannot be seen.
    EXPECT_EQ(px(flat, 0, 10), 0xF0F0F0u);
    EXPECT_EQ(px(flat, 39, 10), 0xF0F0F0u);
    f.setDown(true);
    QImage sunk = f.grab().toImage();
    // Pushed, the shadow is at the top and left and the highlight at the right and bottom, column
    // 39 and row 23.
    EXPECT_EQ(px(sunk, 0, 10), 0xA0A0A0u);
    EXPECT_EQ(px(sunk, 20, 0), 0xA0A0A0u);
    EXPECT_EQ(px(sunk, 39, 10), 0xFFFFFFu);
    EXPECT_EQ(px(sunk, 20, 23), 0xFFFFFFu);
    f.setDown(false);
    f.setText("Go");
    f.setEnabled(false);
    // Disabled text is drawn in the grey text colour, not embossed as on the push button.
    EXPECT_FALSE(pixelsOf(f.grab().toImage(), 0x6D6D6D).isEmpty());
}

TEST(QorBtn, CheckBoxAndRadioGroups) {
    Parent parent;
    CCheckBox check(&parent);
    check.setGeometry(0, 0, 120, 17);
    check.setText("Check");
    QorSetCtrlId(&check, 20);
    parent.show();
    // Covers the six sprites, with hover also set on a disabled box to show that it is ignored
    // there.
    struct {
        bool checked, enabled, hot;
        int sprite;
    } sprites[] = {{false, true, false, 0}, {false, true, true, 1}, {false, false, true, 2},
                   {true, true, false, 3},  {true, true, true, 4},  {true, false, false, 5}};
    for (auto& s : sprites) {
        check.SendMessage(BM_SETCHECK, s.checked ? BST_CHECKED : BST_UNCHECKED, 0);
        check.setEnabled(s.enabled);
        hover(&check, s.hot);
        EXPECT_EQ(check.SpriteIndex(), s.sprite);
        QImage img = check.grab().toImage();
        QImage want = theQorUIApp.m_checkSprites.copy(s.sprite * 13, 0, 13, 13);
        // The sprite sits at x = 2 and, in a box 17 px high, at y = (17 - 13) / 2 = 2.
        for (int y = 0; y < 13; y++)
            for (int x = 0; x < 13; x++)
                ASSERT_EQ(px(img, 2 + x, 2 + y), QorColorRef(want.pixelColor(x, y))) << s.sprite;
        EXPECT_EQ(px(img, 0, 0), 0xFFFFFFu);
        QRect text = pixelsOf(img, s.enabled ? 0 : 0xA0A0A0);
        ASSERT_FALSE(text.isEmpty());
        // Text is placed at x = 19; the first letter's ink may begin up to two pixels later.
        EXPECT_GE(text.left(), 19);
        EXPECT_LE(text.left(), 21);
    }
    check.setEnabled(true);
    hover(&check, false);
    check.SendMessage(BM_SETCHECK, 2, 0); // only 1 checks
    EXPECT_EQ(check.SendMessage(BM_GETCHECK, 0, 0), BST_UNCHECKED);
    // The press alone must not change the check; the release does.
    QTest::mousePress(&check, Qt::LeftButton);
    EXPECT_EQ(check.SendMessage(BM_GETCHECK, 0, 0), BST_UNCHECKED);
    QTest::mouseRelease(&check, Qt::LeftButton);
    EXPECT_EQ(check.SendMessage(BM_GETCHECK, 0, 0), BST_CHECKED);
    // One message for one click: the earlier BM_SETCHECK calls must not have notified the parent.
    ASSERT_EQ(parent.got.size(), 1u);
    EXPECT_EQ(parent.got[0].wParam, MAKEWPARAM(20, BN_CLICKED));
    check.AdjustFitText();
    EXPECT_EQ(check.width(), QFontMetrics(QorGuiFont()).horizontalAdvance("Check") + 21);

    // A group: radio 1, a check box, radio 2; then a new group with radio 3.
    Parent dlg;
    CRadioBox r1(&dlg);
    // QorSetStyle sets the whole style, so the radio type is given again along with WS_GROUP.
    QorSetStyle(&r1, BS_AUTORADIOBUTTON | WS_GROUP);
    CCheckBox inGroup(&dlg);
    CRadioBox r2(&dlg);
    CRadioBox r3(&dlg);
    QorSetStyle(&r3, BS_AUTORADIOBUTTON | WS_GROUP);
    int y = 0;
    for (QWidget* w : std::initializer_list<QWidget*>{&r1, &inGroup, &r2, &r3}) {
        w->setGeometry(0, y, 100, 18);
        y += 20;
    }
    QorSetCtrlId(&r2, 31);
    dlg.show();
    // Setting a check by message does not clear the other buttons, so three controls can start out
    // checked.
    r1.SendMessage(BM_SETCHECK, 1, 0);
    inGroup.SendMessage(BM_SETCHECK, 1, 0);
    r3.SendMessage(BM_SETCHECK, 1, 0);
    // The search goes back from r2 to r1, which has WS_GROUP, then forward until r3 begins the
    // next group; only r1 is cleared.
    QTest::mousePress(&r2, Qt::LeftButton);
    QTest::mouseRelease(&r2, Qt::LeftButton);
    EXPECT_EQ(r2.SendMessage(BM_GETCHECK, 0, 0), BST_CHECKED);
    EXPECT_EQ(r1.SendMessage(BM_GETCHECK, 0, 0), BST_UNCHECKED);
    EXPECT_EQ(inGroup.SendMessage(BM_GETCHECK, 0, 0), BST_CHECKED); // a check box is no radio button
    EXPECT_EQ(r3.SendMessage(BM_GETCHECK, 0, 0), BST_CHECKED);      // another group
    QTest::mouseClick(&r2, Qt::LeftButton);
    EXPECT_EQ(r2.SendMessage(BM_GETCHECK, 0, 0), BST_CHECKED);
    // Two presses give two messages, the second although r2 was already checked; the releases add
    // none.
    ASSERT_EQ(dlg.got.size(), 2u);
    EXPECT_EQ(dlg.got[1].wParam, MAKEWPARAM(31, BN_CLICKED));
    // The radio sprite with its transparent colour over white.
    QImage img = r2.grab().toImage();
    // At height 18 the sprite starts at y = (18 - 16) / 2 = 1, so this is its corner, where the
    // white background must show.
    EXPECT_EQ(px(img, 0, 1), 0xFFFFFFu);
    // Cell 3 is the checked sprite in its normal state.
    QImage want = theQorUIApp.m_radioSprites.copy(3 * 16, 0, 16, 16);
    EXPECT_EQ(px(img, 8, 9), QorColorRef(want.pixelColor(8, 8)));
    img.save("/tmp/ui1-radio.png");
}

namespace {
// Collects the addresses that would be opened. It needs Q_OBJECT and a slot because
// QDesktopServices calls the handler by its name.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.push_back(url); }
};
} // namespace

// Follows one link through its life: fitted, clicked, visited, hovered and left, with the text
// colour checked on the way.
TEST(QorBtn, HyperLinkOpensAndColours) {
    UrlCatcher catcher;
    // With this handler in place, a click on an https link lands in the catcher and starts no
    // browser.
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    Parent parent;
    CHyperLink link(&parent);
    link.setGeometry(10, 10, 300, 40);
    link.setText("https://example.org/help");
    link.PreSubclassWindow();
    // No address was set, so the link takes its text as the address.
    EXPECT_EQ(link.URL(), "https://example.org/help");
    QFontMetrics fm(link.font());
    // The top left corner stays at (10, 10) while the size shrinks from 300 x 40 to that of the
    // text.
    EXPECT_EQ(link.geometry(), QRect(10, 10, fm.horizontalAdvance(link.text()), fm.height()));
    EXPECT_TRUE(link.font().underline());
    parent.show();
    EXPECT_EQ(link.TextColour(), 0xEE0000u);
    EXPECT_FALSE(pixelsOf(link.grab().toImage(), 0xEE0000).isEmpty());
    QTest::mouseClick(&link, Qt::LeftButton, {}, QPoint(3, 3));
    ASSERT_EQ(catcher.urls.size(), 1u);
    EXPECT_EQ(catcher.urls[0], QUrl("https://example.org/help"));
    EXPECT_TRUE(link.IsVisited());
    EXPECT_FALSE(pixelsOf(link.grab().toImage(), 0x8B1A55).isEmpty());
    QTest::mouseMove(&link, QPoint(4, 4));
    QMouseEvent move(QEvent::MouseMove, QPointF(4, 4), QPointF(4, 4), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    // The simulated move may not have reached the link; in that case one is sent directly.
    if (!link.IsOver()) QApplication::sendEvent(&link, &move);
    EXPECT_TRUE(link.IsOver());
    EXPECT_EQ(link.TextColour(), 0xFF9933u);
    link.SetColors(0x010101, 0x020202, 0x030303);
    // Hover takes precedence over visited, although the link has been clicked.
    EXPECT_EQ(link.TextColour(), 0x030303u);
    link.SetColors(0x010101, 0x020202, 0xFFFFFFFF);
    EXPECT_EQ(link.TextColour(), 0xFF9933u);
    // A move to x = -20 is outside the link, which is how it learns that the mouse has left.
    QMouseEvent out(QEvent::MouseMove, QPointF(-20, 4), QPointF(-20, 4), Qt::NoButton, Qt::NoButton,
                    Qt::NoModifier);
    QApplication::sendEvent(&link, &out);
    EXPECT_FALSE(link.IsOver());
    // With the hover over, the visited colour shows, not the plain link colour, because the click
    // succeeded.
    EXPECT_EQ(link.TextColour(), 0x020202u);
    // The handler is removed while the catcher still exists, as it is a local object.
    QDesktopServices::unsetUrlHandler("https");
}

#include "QorBtn_test.moc"
