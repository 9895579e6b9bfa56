// Progress bar, information static and the partition resize picture, on their pictures and messages.
#include "QorDisplay.h"
#include "uitest.h"
#include <QMouseEvent>
#include <vector>

using uitest::px;

namespace {
// One message as the parent received it.
struct Msg {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
};
// Plays the owner of the controls and records each message that reaches OnMessage, in order of
// arrival.
class Parent : public QWidget, public CQorMsgTarget {
public:
    Parent() {
        resize(400, 200);
        setFont(QorGuiFont());
    }
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
        got.push_back({msg, wParam, lParam});
        return 0;
    }
    std::vector<Msg> got;
};

// Bounding box of the pixels that have exactly this colour; blended pixels at the edge of a letter
// do not count. With no match the box stays empty, which the tests use to prove that a colour is
// absent.
QRect pixelsOf(const QImage& img, COLORREF c, QRect within) {
    QRect box;
    for (int y = within.top(); y <= within.bottom(); y++)
        for (int x = within.left(); x <= within.right(); x++)
            if (px(img, x, y) == c) box |= QRect(x, y, 1, 1);
    return box;
}

// Sends one left-button event straight to the widget, so its handler has finished on return. As in
// real input, a move names no button of its own but reports the left one as held, and a release
// reports none held.
void mouse(QWidget* w, QEvent::Type type, int x, int y) {
    Qt::MouseButton b = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    Qt::MouseButtons held =
        type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(Qt::LeftButton);
    QMouseEvent e(type, QPointF(x, y), w->mapToGlobal(QPointF(x, y)), b, held, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}
} // namespace

TEST(QorDisplay, ProgressBarHalfAndEmptyRanges) {
    Parent parent;
    CProgressBar bar(&parent);
    bar.setGeometry(0, 0, 204, 22);
    parent.show();
    bar.SetRange32(0, 100);
    // SetPos returns the old position: the initial 0 first, then the 50 just set.
    EXPECT_EQ(bar.SetPos(50), 0);
    EXPECT_EQ(bar.SetPos(50), 50);
    QImage img = bar.grab().toImage();
    img.save("/tmp/ui1-progress50.png");
    const QRect r(2, 2, 200, 18);
    const int split = 2 + 100; // the filled part ends here
    EXPECT_EQ(px(img, 100, 0), 0x808080u);
    EXPECT_EQ(px(img, 100, 1), 0xFFFFFFu);
    QImage pattern = QorUiLibraryBitmap(3031);
    // The pattern repeats every 8 columns and 18 rows from the widget's origin, not from the bar's
    // corner. The last filled pixel, (101, 19), therefore shows pattern pixel (5, 1).
    EXPECT_EQ(px(img, 5, 5), QorColorRef(pattern.pixelColor(5 % 8, 5 % 18)));
    EXPECT_EQ(px(img, split - 1, 19), QorColorRef(pattern.pixelColor((split - 1) % 8, 19 % 18)));
    EXPECT_EQ(px(img, split + 40, 10), 0xFFFFFFu);
    // "50%" over the middle: white over the bar, highlight beside it.
    QRect white = pixelsOf(img, 0xFFFFFF, QRect(r.left(), r.top(), split - r.left(), r.height()));
    QRect hi = pixelsOf(img, 0xFF9933, QRect(split, r.top(), r.right() - split + 1, r.height()));
    ASSERT_FALSE(white.isEmpty());
    ASSERT_FALSE(hi.isEmpty());
    // Highlight-coloured text must not leak into the filled part, which shows that the clipping
    // works.
    EXPECT_TRUE(pixelsOf(img, 0xFF9933, QRect(r.left(), r.top(), split - r.left(), r.height())).isEmpty());
    QRect text = white | hi;
    // The text is centred on the whole bar, at 2 + 100 = 102. Three pixels allow for the uneven
    // space around the letters.
    EXPECT_LE(std::abs(text.center().x() - (r.left() + r.width() / 2)), 3);
    EXPECT_LT(hi.width(), text.width()); // "%" and part of "0" beside the bar

    // The last two rows are an empty and a reversed range. Both give 0 rather than a division by
    // zero or a negative share.
    struct {
        int lower, upper, pos;
        double fraction;
    } fractions[] = {
        {0, 100, 100, 1.0}, {0, 100, 25, 0.25}, {10, 20, 15, 0.5}, {5, 5, 5, 0.0}, {9, 3, 4, 0.0}};
    for (auto& f : fractions) {
        bar.SetRange32(f.lower, f.upper);
        bar.SetPos(f.pos);
        EXPECT_DOUBLE_EQ(bar.CalcFraction(bar.GetPos()), f.fraction);
    }
    // An empty range paints an empty bar with "0%".
    bar.SetRange32(5, 5);
    bar.SetPos(5);
    QImage none = bar.grab().toImage();
    EXPECT_EQ(px(none, 5, 5), 0xFFFFFFu);
    EXPECT_FALSE(pixelsOf(none, 0xFF9933, r).isEmpty());
    EXPECT_TRUE(pixelsOf(none, QorColorRef(pattern.pixelColor(5, 5)), r).isEmpty());
    bar.SetRange32(0, 10);
    // The position 5 from the previous range also fits 0..10, so it is what SetPos returns; 99 is
    // then held at 10.
    EXPECT_EQ(bar.SetPos(99), 5);
    EXPECT_EQ(bar.GetPos(), 10);
}

TEST(QorDisplay, InfoRows) {
    CQorInfo info;
    // Four rows of 16 pixels for three items, so the last value has two rows to wrap over.
    info.resize(200, 64);
    info.AddItem(u"Disk", u"Disk 0");
    info.AddItem(u"", u"no name");
    info.AddItem(u"Longer name", u"the last value wraps over the rows that are left below it");
    EXPECT_EQ(info.Items()[0].name, u"Disk:");
    EXPECT_EQ(info.Items()[1].name, u"");
    QImage img = info.grab().toImage();
    img.save("/tmp/ui1-info.png");
    // Measured with the colon, because AddItem stores it as part of the name and it widens the
    // column.
    int w = QFontMetrics(QorGuiFont()).horizontalAdvance("Longer name:");
    // The search starts right of the widest name, so the black pixels found belong to the value.
    for (int row = 0; row < 2; row++) {
        QRect value = pixelsOf(img, 0, QRect(w + 1, 16 * row, 200 - w - 1, 16));
        ASSERT_FALSE(value.isEmpty()) << row;
        EXPECT_GE(value.left(), w + 6);
    }
    EXPECT_TRUE(pixelsOf(img, 0, QRect(0, 16, w, 16)).isEmpty());                // the unnamed row
    EXPECT_FALSE(pixelsOf(img, 0, QRect(w + 6, 48, 200 - w - 6, 16)).isEmpty()); // wrapped
    info.RemoveAll();
    EXPECT_TRUE(pixelsOf(info.grab().toImage(), 0, QRect(0, 0, 200, 64)).isEmpty());
}

TEST(QorDisplay, ResizePictureDrags) {
    Parent parent;
    // The lambda returns nothing because ASSERT_TRUE leaves it with a bare return.
    auto make = [&](CPartitionResizePic& pic, int y) {
        ASSERT_TRUE(pic.Create(WS_CHILD | WS_VISIBLE, CRect(0, y, 216, y + 71), &parent, 40));
        // The order matters: until InvalidateCtrl has set the length to 200, resize_area_set_x_end
        // would refuse 120.
        pic.InvalidateCtrl();
        EXPECT_EQ(pic.resize_area_get_part_len(), 200);
        int mn = 0, mx = 0;
        pic.resize_area_get_size_limits(&mn, &mx);
        EXPECT_EQ(mn, 0);
        EXPECT_EQ(mx, 200);
        pic.resize_area_set_x_start(20);
        pic.resize_area_set_x_end(120);
        pic.resize_area_set_size_limits(30, 150);
        pic.resize_area_set_used(40);
        pic.resize_area_draw_partition();
    };
    // The second picture is never dragged; it shows that no state is shared between the two.
    CPartitionResizePic pic, other;
    make(pic, 0);
    make(other, 80);
    parent.show();

    // Setters ignore values outside their ranges.
    pic.resize_area_set_x_end(201);
    pic.resize_area_set_x_start(-1);
    // Refused for a minimum above the length of 200; the next call is refused for a negative
    // maximum.
    pic.resize_area_set_size_limits(201, 10);
    pic.resize_area_set_size_limits(10, -1);
    EXPECT_EQ(pic.resize_area_get_x_start(), 20);
    EXPECT_EQ(pic.resize_area_get_x_end(), 120);
    int mn = 0, mx = 0;
    pic.resize_area_get_size_limits(&mn, &mx);
    EXPECT_EQ(mn, 30);
    EXPECT_EQ(mx, 150);

    QImage img = pic.grab().toImage();
    img.save("/tmp/ui1-resize.png");
    // The points lie on both sides of the boundaries. The partition covers columns 20 to 135, the
    // used part 28 to 67 and the free part 68 to 127. Row 70 is below the drawn area and still has
    // the fill colour of the image.
    struct {
        int x, y;
        COLORREF c;
    } pts[] = {{10, 30, 0x408080},  {20, 0, 0x800000},   {135, 11, 0x800000}, {136, 5, 0x408080},
               {21, 15, 0xD8E9EC},  {28, 20, 0xBAF8F8},  {67, 61, 0xBAF8F8},  {68, 20, 0xFFFFFF},
               {127, 61, 0xFFFFFF}, {128, 30, 0xD8E9EC}, {30, 62, 0xD8E9EC},  {100, 70, 0x808000}};
    for (auto& p : pts) EXPECT_EQ(px(img, p.x, p.y), p.c) << p.x << "," << p.y;

    // from and to are pixels in the widget, while start and end are in the units of the getters,
    // without the handles.
    struct Drag {
        const char* name;
        BOOL disabled;
        int from, to;
        UINT msg; // 0: nothing posted
        int start, end;
    };
    // With edges 20 and 136, a press at 22 takes the start handle, 132 the end handle and 60 the
    // body, while 180 misses all three. Dragging the end from 132 to 216 asks for 116 + 84 = 200
    // pixels; the limit of 166 stops it at 186, reported as 170.
    const Drag drags[] = {
        {"start edge below the minimum", FALSE, 22, 102, WM_RESIZE_START, 90, 120},
        {"start edge past the maximum", FALSE, 22, -100, WM_RESIZE_START, 0, 120},
        {"start edge inside", FALSE, 22, 32, WM_RESIZE_START, 30, 120},
        {"end edge past the maximum", FALSE, 132, 216, WM_RESIZE_END, 20, 170},
        {"end edge below the minimum", FALSE, 132, 40, WM_RESIZE_END, 20, 50},
        {"whole past the left", FALSE, 60, -50, WM_RESIZE_MOVE, 0, 100},
        {"whole past the right", FALSE, 60, 300, WM_RESIZE_MOVE, 100, 200},
        {"whole by ten", FALSE, 60, 70, WM_RESIZE_MOVE, 30, 130},
        {"disabled handle", TRUE, 22, 60, 0, 20, 120},
        {"disabled body", TRUE, 60, 50, WM_RESIZE_MOVE, 10, 110},
        {"outside the partition", FALSE, 180, 150, 0, 20, 120},
    };
    for (const Drag& d : drags) {
        SCOPED_TRACE(d.name);
        // The previous drag moved the edges, so each case starts again from 20 and 120.
        pic.resize_area_set_x_start(20);
        pic.resize_area_set_x_end(120);
        pic.resize_area_set_disable_resize(d.disabled);
        pic.resize_area_draw_partition();
        parent.got.clear();
        // Row 40 lies within the handle rows, 12 to 70.
        mouse(&pic, QEvent::MouseButtonPress, d.from, 40);
        mouse(&pic, QEvent::MouseMove, d.to, 40);
        mouse(&pic, QEvent::MouseButtonRelease, d.to, 40);
        // The messages are posted, so the event loop has to run before the parent has them.
        QApplication::processEvents();
        EXPECT_EQ(pic.resize_area_get_x_start(), d.start);
        EXPECT_EQ(pic.resize_area_get_x_end(), d.end);
        if (d.msg) {
            // Only the move posts; the press and the release add nothing.
            ASSERT_EQ(parent.got.size(), 1u);
            EXPECT_EQ(parent.got[0].msg, d.msg);
            EXPECT_EQ(parent.got[0].wParam, WPARAM(d.start));
            EXPECT_EQ(parent.got[0].lParam, LPARAM(d.end));
        } else {
            EXPECT_TRUE(parent.got.empty());
        }
        // The other picture keeps its own partition.
        EXPECT_EQ(other.resize_area_get_x_start(), 20);
        EXPECT_EQ(other.resize_area_get_x_end(), 120);
    }
    // After a drag the picture follows the partition.
    EXPECT_EQ(px(pic.grab().toImage(), 5, 30), 0x408080u);
}
