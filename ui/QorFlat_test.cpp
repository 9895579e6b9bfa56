// Flat controls: borders, the integer edit's range and spin, the rich edit's insertions, list extents,
// the combo's button and the header's separators and sort arrow.
#include "QorFlat.h"
#include "uitest.h"
#include <QTest>

using uitest::px;

// Runs the edit through its limits in sequence: each SetRange call leaves a range and a maximum
// text length that the following checks rely on, so the blocks can't be reordered freely.
TEST(QorFlat, IntEditRangeSpinAndTyping) {
    CIntEdit e;
    e.resize(80, 21);
    e.PreSubclassWindow();
    ASSERT_TRUE(e.AddSpin());
    e.show();
    // The spin takes the rightmost 16 pixels at full height, so x is 64 in an 80-pixel edit.
    EXPECT_EQ(e.Spin()->geometry(), QRect(80 - 16, 0, 16, 21));
    EXPECT_EQ(QorCtrlId(e.Spin()), 1);

    // A value outside the range is moved to the nearer end, and the maximum length is the digit
    // count of the upper end: 100 gives 3, 10 gives 2, 9 gives 1.
    struct {
        int min, max, value;
        const char* shown;
        int maxLength;
    } ranges[] = {{0, 100, 250, "100", 3}, {0, 100, -4, "0", 3}, {1, 10, 10, "10", 2}, {5, 9, 7, "7", 1}};
    for (auto& r : ranges) {
        e.SetRange(r.min, r.max, r.value);
        EXPECT_EQ(e.text(), r.shown);
        EXPECT_EQ(e.maxLength(), r.maxLength);
    }
    e.SetRange(9, 1, 3); // ignored
    EXPECT_EQ(e.text(), "7");
    // The rejected call left 5 to 9 in force, so 100 is cut to 9 rather than to 1.
    e.SetValue(100);
    EXPECT_EQ(e.text(), "9");

    // The spin: up (upper half) raises by one, wrapping at the ends.
    e.SetRange(1, 10, 10);
    // Starts from 10 in the range 1 to 10: up wraps to 1 and goes on to 2, then down gives 1,
    // wraps to 10 and ends at 9.
    struct {
        bool up;
        const char* after;
    } steps[] = {{true, "1"}, {true, "2"}, {false, "1"}, {false, "10"}, {false, "9"}};
    for (auto& s : steps) {
        // The spin is 21 pixels high, so y = 3 falls in the upper half and y = 17 in the lower.
        QTest::mouseClick(e.Spin(), Qt::LeftButton, {}, QPoint(8, s.up ? 3 : 17));
        EXPECT_EQ(e.text(), s.after);
    }

    // Typing is clamped at once; only digits go in.
    struct {
        int min, max;
        const char* keys;
        const char* shown;
    } typed[] = {{5, 9, "0", "5"}, {0, 100, "250", "100"}, {0, 100, "4x2", "42"}, {0, 999, "", ""}};
    for (auto& t : typed) {
        e.SetRange(t.min, t.max, t.min);
        // SetRange has just written the minimum into the edit; without clearing it the typed
        // digits would join that text. The row with no keys shows that an emptied edit stays empty
        // until something is typed.
        e.clear();
        QTest::keyClicks(&e, t.keys);
        EXPECT_EQ(e.text(), t.shown) << t.keys;
    }
    // setText goes past the key filter. The last range, 0 to 999, allows three characters, so the
    // edit holds "12a" and the value comes from its leading digits.
    e.setText("12abc");
    EXPECT_EQ(e.GetValue(), 12);
    e.setText("");
    EXPECT_EQ(e.GetValue(), 0);

    QImage img = e.grab().toImage();
    EXPECT_EQ(px(img, 30, 0), 0x808080u);
    EXPECT_EQ(px(img, 30, 20), 0x808080u);
    EXPECT_EQ(px(img, 0, 10), 0x808080u);
    EXPECT_EQ(px(img, 30, 1), 0xFFFFFFu);
}

TEST(QorFlat, RichEditInsertions) {
    CFlatRichEdit r;
    r.resize(300, 120);
    EXPECT_TRUE(r.SetFormat(14, 0x0000FF, CFE_BOLD));
    // The height is given in pixels and kept in twips, 15 to the pixel at 96 pixels per inch, so
    // 14 becomes 210.
    EXPECT_EQ(r.FormatHeightTwips(), 14 * 15);
    // Position -2 appends the text and a line break, -1 appends the text alone, and a position
    // past the end, such as 999, means the end. Position 3 in ">first" lies after ">fi". The rows
    // build on one another.
    struct {
        int position;
        const char16_t* text;
        const char* whole;
    } cases[] = {{-2, u"first", "first\n"},
                 {-1, u"tail", "first\ntail"},
                 {0, u">", ">first\ntail"},
                 {3, u"_", ">fi_rst\ntail"},
                 {999, u"!", ">fi_rst\ntail!"}};
    for (auto& c : cases) {
        r.InsertText(c.position, u"%s", c.text);
        EXPECT_EQ(r.toPlainText(), c.whole);
    }
    r.InsertText(-1, u" %d%%", 50);
    EXPECT_EQ(r.toPlainText(), ">fi_rst\ntail! 50%");
    // The stored format is on the inserted text.
    QTextCursor c(r.document());
    // A cursor reports the format of the character before it, so position 2 reads the "f" of
    // "first". The colour 0x0000FF has red in its low byte, hence QColor(255, 0, 0).
    c.setPosition(2);
    EXPECT_EQ(c.charFormat().foreground().color(), QColor(255, 0, 0));
    EXPECT_EQ(c.charFormat().fontWeight(), QFont::Bold);
    r.SetFormat(10, 0x00FF00, CFE_ITALIC | CFE_UNDERLINE);
    r.InsertText(-2, u"%s", u"green");
    // The text now ends in "green" and a line break; two back from the end, the cursor reads the
    // second "e".
    c.setPosition(int(r.toPlainText().size()) - 2);
    EXPECT_EQ(c.charFormat().foreground().color(), QColor(0, 255, 0));
    EXPECT_TRUE(c.charFormat().fontItalic());
    EXPECT_TRUE(c.charFormat().fontUnderline());
    EXPECT_NE(c.charFormat().fontWeight(), QFont::Bold);
    r.DeleteText(0, 1);
    EXPECT_TRUE(r.toPlainText().startsWith("fi_rst\n"));
    EXPECT_TRUE(r.SetAlign(PFA_CENTER));
    EXPECT_FALSE(r.SetAlign(7));
    r.ClearText();
    EXPECT_EQ(r.toPlainText(), "");
    QImage img = r.grab().toImage();
    EXPECT_EQ(px(img, 150, 0), 0x808080u);
    EXPECT_EQ(px(img, 299, 60), 0x808080u);
    EXPECT_EQ(px(img, 150, 1), 0xFFFFFFu);
}

TEST(QorFlat, ListBoxExtents) {
    CFlatListBox l;
    l.resize(120, 80);
    QFontMetrics fm(l.font());
    // The expected extent is the text's advance in the list's own font plus 3 pixels.
    auto w = [&](const char* s) { return fm.horizontalAdvance(s) + 3; };
    struct Step {
        char op; // a add, i insert, d delete, r reset
        int index;
        const char16_t* text;
        int result, extent;
    };
    // Adding and inserting return the new row, deleting returns how many rows are left. After the
    // third step the order is "mid width", "short", "a much wider entry", so deleting row 2
    // removes the widest and the extent must be measured again from the rest.
    const Step steps[] = {
        {'a', 0, u"short", 0, w("short")},
        {'a', 0, u"a much wider entry", 1, w("a much wider entry")},
        {'i', 0, u"mid width", 0, w("a much wider entry")},
        {'i', 9, u"bad index", LB_ERR, w("a much wider entry")},
        {'d', 2, nullptr, 2, w("mid width")}, // the widest goes: the next widest
        {'d', 5, nullptr, LB_ERR, w("mid width")},
        {'d', 0, nullptr, 1, w("short")},
        {'d', 0, nullptr, 0, 0},
        {'a', 0, u"again", 0, w("again")},
    };
    for (const Step& s : steps) {
        int got = s.op == 'a'   ? l.AddString(s.text)
                  : s.op == 'i' ? l.InsertString(s.index, s.text)
                                : l.DeleteString(s.index);
        EXPECT_EQ(got, s.result) << s.op << s.index;
        EXPECT_EQ(l.StoredExtent(), s.extent) << s.op << s.index;
        EXPECT_EQ(l.GetHorizontalExtent(), s.extent);
    }
    l.ResetContent();
    EXPECT_EQ(l.GetCount(), 0);
    EXPECT_EQ(l.StoredExtent(), 0);
    EXPECT_EQ(l.GetHorizontalExtent(), w("again")); // the list's own extent stays
    QImage img = l.grab().toImage();
    EXPECT_EQ(px(img, 60, 0), 0x808080u);
    EXPECT_EQ(px(img, 60, 1), 0xFFFFFFu);

    CDragLB d;
    // Sorting and multiple selection are switched on first so that the checks can show
    // PreSubclassWindow undoing both.
    d.setSortingEnabled(true);
    d.setSelectionMode(QAbstractItemView::MultiSelection);
    d.PreSubclassWindow();
    EXPECT_FALSE(d.isSortingEnabled());
    EXPECT_EQ(d.selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(d.dragDropMode(), QAbstractItemView::NoDragDrop);
    d.EnableDrag(TRUE);
    EXPECT_EQ(d.dragDropMode(), QAbstractItemView::InternalMove);
    EXPECT_EQ(d.AddString(u"x"), 0);
}

TEST(QorFlat, ComboButtonAndArrow) {
    CFlatCombo c;
    c.addItem("Item");
    c.resize(100, 30);
    c.PreSubclassWindow();
    // The height of 30 set above gives way to a fixed 21, on which the arrow position below
    // depends.
    EXPECT_EQ(c.height(), 21);
    c.show();
    for (bool enabled : {true, false}) {
        c.setEnabled(enabled);
        QImage img = c.grab().toImage();
        const int W = 100;
        EXPECT_EQ(px(img, 40, 0), 0x808080u);
        EXPECT_EQ(px(img, 40, 1), 0xFFFFFFu);
        EXPECT_EQ(px(img, W - 18 - 1, 10), 0x808080u); // right edge of the text part
        EXPECT_EQ(px(img, W - 19, 10), 0x808080u);     // left edge of the button part
        EXPECT_EQ(px(img, W - 1, 10), 0x808080u);
        EXPECT_EQ(px(img, W - 3, 4), 0xF0F0F0u);
        // The arrow: b = (W-17, 2, W-2, H-2); left = b.left + (15 - 6) / 2 - 1, top = 2 + (17 - 3) / 2.
        int left = W - 17 + 4 - 1, top = 2 + 7;
        // With W = 100 the arrow starts at (86, 9), is 7 pixels wide and narrows by one pixel on
        // both sides per row, ending in the single pixel (89, 12). That is why (86, 11) shows the
        // button face.
        COLORREF arrow = enabled ? 0 : 0x6D6D6D;
        EXPECT_EQ(px(img, left, top), arrow);
        EXPECT_EQ(px(img, left + 6, top), arrow);
        EXPECT_EQ(px(img, left + 3, top + 3), arrow);
        EXPECT_EQ(px(img, left, top + 2), 0xF0F0F0u);
        if (enabled) img.save("/tmp/ui1-combo.png");
    }
}

TEST(QorFlat, HeaderSeparatorsAndSortArrow) {
    CFlatList list;
    list.PreSubclassWindow();
    list.setColumnCount(3);
    list.setHeaderLabels({"Name", "Size", "Date"});
    CFlatHdr* h = list.Header();
    ASSERT_NE(h, nullptr);
    h->InitializeHeader();
    // With stretching off, the columns end at x = 190 and the separators fall at the fixed
    // positions 60 and 140 tested below.
    h->setStretchLastSection(false);
    h->resizeSection(0, 60);
    h->resizeSection(1, 80);
    h->resizeSection(2, 50);
    list.resize(260, 120);
    list.show();
    QApplication::processEvents();

    h->SetItemBitmap(2, QImage(8, 8, QImage::Format_RGB888));
    struct {
        int column;
        BOOL ascending;
        int previous;
        bool ownerDrawn;
    } sorts[] = {{2, TRUE, -1, false}, {0, TRUE, 2, true}, {0, FALSE, 0, true}, {1, TRUE, 0, true}};
    for (auto& s : sorts) {
        EXPECT_EQ(h->SetSortImage(s.column, s.ascending), s.previous);
        EXPECT_EQ(h->IsOwnerDrawn(s.column), s.ownerDrawn);
    }
    h->SetSortImage(0, TRUE);
    QImage img = h->viewport()->grab().toImage();
    img.save("/tmp/ui1-header.png");
    const int B = img.height();
    const COLORREF face = 0xF0F0F0, hi = 0xFFFFFF, sh = 0xA0A0A0;
    struct {
        int x, y;
        COLORREF c;
    } pts[] = {{100, 0, hi},
               {0, 5, hi},
               {100, B - 1, sh},
               {img.width() - 1, 1, sh},
               {img.width() - 1, 5, face},
               {60, 5, sh},
               {61, 5, hi},
               {59, 5, face},
               {58, 5, face},
               {140, 5, sh},
               {141, 5, hi},
               // the ascending arrow of column 0 (R 60, o 6): highlight from (48, 5), shadow from (44, B - 7)
               {48, 5, hi},
               {44, B - 7, sh}};
    for (auto& p : pts) EXPECT_EQ(px(img, p.x, p.y), p.c) << p.x << "," << p.y;
    h->SetSortImage(0, FALSE);
    img = h->viewport()->grab().toImage();
    // Descending: highlight from (51, 5), shadow from (47, B - 6).
    EXPECT_EQ(px(img, 51, 5), hi);
    EXPECT_EQ(px(img, 47, B - 6), sh);
    QImage frame = list.grab().toImage();
    EXPECT_EQ(px(frame, 100, 0), 0x808080u);
    EXPECT_EQ(px(frame, 259, 60), 0x808080u);
    EXPECT_EQ(px(frame, 0, 60), 0x808080u);
    EXPECT_EQ(px(frame, 100, 119), 0x808080u);
    EXPECT_EQ(h->geometry().topLeft(), QPoint(1, 1));
    frame.save("/tmp/ui1-list.png");
}
