// The flat splitter: layout, hiding and showing a row or column, replacing and switching views, bar
// tracking, focus, and commands and notifications that reach the parent.
#include "QorSplitter.h"
#include "uitest.h"
#include <QPushButton>
#include <QRubberBand>
#include <QTest>
#include <set>

namespace {

// Stands in for a real pane: clicking its button sends BN_CLICKED towards the parent, which starts
// the command route. CreateView makes it from RUNTIME_CLASS, so it needs the DYNCREATE macros and
// a default constructor.
class PaneView : public CView {
    DECLARE_DYNCREATE(PaneView)
public:
    PaneView() {
        button = new QPushButton(QStringLiteral("go"), this);
        QorSetCtrlId(button, 1000);
        connect(button, &QPushButton::clicked, this, [this] { QorNotifyParent(button, BN_CLICKED); });
    }
    QPushButton* button;
    int handled = 0; // a command id this view handles itself

protected:
    // With handled left at 0 the view claims no command, not even id 0, so commands go on to the
    // splitter's parent.
    BOOL OnCommand(WPARAM wParam, LPARAM) override { return handled && LOWORD(wParam) == handled; }
};
IMPLEMENT_DYNCREATE(PaneView)

class OtherView : public CView {
    // A second runtime class, needed because ReplaceView refuses a view of the class the pane
    // already has.
    DECLARE_DYNCREATE(OtherView)
};
IMPLEMENT_DYNCREATE(OtherView)

class Doc : public CDocument {};

// The splitter's parent: records what reaches it.
class Host : public QWidget, public CQorMsgTarget {
public:
    struct Msg {
        UINT msg;
        WPARAM wParam;
        LPARAM lParam;
    };
    std::vector<Msg> got;
    LRESULT answer = 0;
    // Records the message before answering, so a test can check both what arrived and that the
    // answer travels back to the sender.
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
        got.push_back({msg, wParam, lParam});
        return answer;
    }
};

class Splitter : public ::testing::Test {
protected:
    // Builds a shown splitter of 600 by 400 filled with PaneViews. rows and cols may be at most 4,
    // the size of views.
    void Make(int rows, int cols, DWORD style = WS_CHILD | WS_VISIBLE) {
        host.resize(600, 400);
        ASSERT_TRUE(split.CreateStatic(&host, rows, cols, style));
        CCreateContext ctx;
        ctx.m_pCurrentDoc = &doc;
        for (int r = 0; r < rows; r++)
            for (int c = 0; c < cols; c++) {
                // Each row and column gets its own ideal size, so a mix-up shows in the geometry:
                // column 1 is 110 wide, row 1 is 90 high.
                ASSERT_TRUE(split.CreateView(r, c, RUNTIME_CLASS(PaneView), CSize(100 + 10 * c, 80 + 10 * r), &ctx));
                views[r][c] = static_cast<PaneView*>(split.GetPane(r, c));
                ASSERT_NE(views[r][c], nullptr);
                views[r][c]->setObjectName(QStringLiteral("v%1%2").arg(r).arg(c));
            }
        split.setGeometry(0, 0, 600, 400);
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
        split.RecalcLayout();
    }
    // Every pane's id is unique; the visible ones are those of the shown grid.
    void CheckIds() {
        std::set<int> ids;
        int visible = 0;
        // Walks the Qt children rather than the grid, so hidden panes are checked for shared ids
        // too; the cast skips children that are not views, such as rubber bands.
        for (QObject* o : split.children()) {
            auto* v = dynamic_cast<CView*>(o);
            if (!v) continue;
            EXPECT_TRUE(ids.insert(QorCtrlId(v)).second) << "shared id " << std::hex << QorCtrlId(v);
            // isVisibleTo asks only whether the pane itself is hidden within the splitter, not
            // whether the window is on screen.
            if (v->isVisibleTo(&split)) {
                visible++;
                int r = -1, c = -1;
                EXPECT_TRUE(split.IsChildPane(v, &r, &c)) << v->objectName().toStdString();
            }
        }
        EXPECT_EQ(visible, split.GetRowCount() * split.GetColumnCount());
    }
    // Lists the panes row by row and skips empty slots. In a full 2 by 2 grid index 3 is pane (1,
    // 1).
    std::vector<QRect> Geometry() {
        std::vector<QRect> g;
        for (auto& row : views)
            for (PaneView* v : row)
                if (v) g.push_back(v->geometry());
        return g;
    }
    // Declared before split, so split is destroyed first and has left its parent by the time host
    // deletes its remaining children; host must never delete a member.
    Host host;
    CFlatSplitter split;
    Doc doc;
    PaneView* views[4][4] = {};
};

TEST_F(Splitter, LayoutIdsAndBars) {
    Make(3, 4);
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 4; c++) {
            // The id step per row is 16 whatever the number of columns, so pane (2, 3) has 0xE900
            // + 32 + 3 = 0xE923.
            EXPECT_EQ(QorCtrlId(views[r][c]), 0xE900 + 16 * r + c);
            EXPECT_EQ(views[r][c]->GetDocument(), &doc);
        }
    // Panes start 2 px in; each but the last has its ideal size, 8 px apart.
    EXPECT_EQ(views[0][0]->geometry(), QRect(2, 2, 100, 80));
    // Left edge: 2 for the margin, 100 for column 0 and 8 for the bar give 110.
    EXPECT_EQ(views[0][1]->geometry(), QRect(110, 2, 110, 80));
    EXPECT_EQ(views[1][0]->geometry(), QRect(2, 90, 100, 90));
    // The last column takes the space that is left: it starts at 356 and is 242 wide instead of
    // its ideal 130. QRect's right is inclusive, hence the extra 1.
    EXPECT_EQ(views[2][3]->geometry().right(), 600 - 2 - 1);
    EXPECT_EQ(views[2][3]->geometry().bottom(), 400 - 2 - 1);
    // The gaps between panes span x 102 to 109 and 220 to 227, and y 82 to 89 and 180 to 187. A
    // point in one gap hits that bar, and a point in both hits an intersection.
    EXPECT_EQ(split.HitTest(CPoint(105, 40)), CSplitterWnd::vSplitterBar1);
    EXPECT_EQ(split.HitTest(CPoint(225, 40)), CSplitterWnd::vSplitterBar1 + 1);
    EXPECT_EQ(split.HitTest(CPoint(50, 85)), CSplitterWnd::hSplitterBar1);
    EXPECT_EQ(split.HitTest(CPoint(105, 85)), CSplitterWnd::splitterIntersection1);
    // Intersections are numbered 15 to a row, so the one below row 1 and right of column 1 is 15 +
    // 1 after the first.
    EXPECT_EQ(split.HitTest(CPoint(225, 185)), CSplitterWnd::splitterIntersection1 + 15 + 1);
    EXPECT_EQ(split.HitTest(CPoint(50, 40)), CSplitterWnd::noHit);

    QImage img = split.grab().toImage();
    // Set QOR_UI_SHOTS to an existing directory to keep the picture for viewing; the checks do not
    // depend on it.
    if (const char* shots = getenv("QOR_UI_SHOTS")) img.save(QString(shots) + "/splitter.png");
    // The bar is white, each pane framed grey with a white ring inside.
    EXPECT_EQ(uitest::px(img, 105, 40), 0xFFFFFFu);
    EXPECT_EQ(uitest::px(img, 105, 85), 0xFFFFFFu); // the intersection
    EXPECT_EQ(uitest::px(img, 0, 40), 0x808080u);
    EXPECT_EQ(uitest::px(img, 1, 40), 0xFFFFFFu);
    // Pane (0, 0) covers x 2 to 101, so its white ring is at 102 and its grey frame at 103.
    EXPECT_EQ(uitest::px(img, 103, 40), 0x808080u); // the border right of pane (0, 0)
    EXPECT_EQ(uitest::px(img, 102, 40), 0xFFFFFFu);
    CheckIds();
}

TEST_F(Splitter, HideAndShowRowAndColumnRestoreEveryPane) {
    Make(3, 4, WS_CHILD | WS_VISIBLE | WS_VSCROLL);
    // Hiding the first row moves the later ones up: GetPane(0, c) must now give the view that was
    // created in row 1.
    split.HideRow(0);
    EXPECT_EQ(split.GetRowCount(), 2);
    EXPECT_EQ(split.HiddenRow(), 0);
    for (int c = 0; c < 4; c++) {
        EXPECT_FALSE(views[0][c]->isVisibleTo(&split));
        EXPECT_EQ(split.GetPane(0, c), views[1][c]);
        EXPECT_EQ(split.GetPane(1, c), views[2][c]);
    }
    CheckIds();
    // A hidden row leaves the split box above the scroll-bar space: two frames, white inside.
    QImage img = split.grab().toImage();
    if (const char* shots = getenv("QOR_UI_SHOTS")) img.save(QString(shots) + "/splitter-hidden-row.png");
    CRect inside = split.GetInsideRect();
    // From the box's left edge inwards, offset 0 is the face-coloured frame, 1 the highlight frame
    // and 3 the white interior.
    EXPECT_EQ(uitest::px(img, inside.right + 4 + 3, 4), 0xFFFFFFu);
    EXPECT_EQ(uitest::px(img, inside.right + 4 + 1, 4), g_uiMetrics.clrBtnHilight);
    EXPECT_EQ(uitest::px(img, inside.right + 4, 4), g_uiMetrics.clrBtnFace);

    split.ShowRow();
    EXPECT_EQ(split.GetRowCount(), 3);
    EXPECT_EQ(split.HiddenRow(), -1);
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 4; c++) {
            EXPECT_EQ(split.GetPane(r, c), views[r][c]);
            EXPECT_TRUE(views[r][c]->isVisibleTo(&split));
        }
    // A restored pane must get its size back as well; being visible with no width or height would
    // not do.
    for (const QRect& g : Geometry()) EXPECT_FALSE(g.isEmpty());
    CheckIds();

    // A middle column, and the last one.
    for (int col : {1, 3}) {
        split.HideColumn(col);
        EXPECT_EQ(split.GetColumnCount(), 3);
        // Columns after the hidden one move left. With column 1 hidden, places 0, 1 and 2 show the
        // original columns 0, 2 and 3; with column 3 hidden nothing moves.
        for (int r = 0; r < 3; r++)
            for (int c = 0; c < 3; c++) EXPECT_EQ(split.GetPane(r, c), views[r][c < col ? c : c + 1]);
        CheckIds();
        split.ShowColumn();
        for (int r = 0; r < 3; r++)
            for (int c = 0; c < 4; c++) EXPECT_EQ(split.GetPane(r, c), views[r][c]);
        for (const QRect& g : Geometry()) EXPECT_FALSE(g.isEmpty());
        CheckIds();
    }
}

TEST_F(Splitter, HideAndShowThatCannotBeDoneChangeNothing) {
    Make(2, 2);
    // Reads the ids through the stored pointers, not GetPane, so an id that moved to another view
    // is noticed.
    auto ids = [&] {
        std::vector<int> v;
        for (int r = 0; r < 2; r++)
            for (int c = 0; c < 2; c++) v.push_back(QorCtrlId(views[r][c]));
        return v;
    };
    const std::vector<int> start = ids();
    split.ShowRow(); // nothing hidden
    split.ShowColumn();
    // 2 is one past the last row and -1 lies below the first; both must be ignored.
    split.HideRow(2);
    split.HideRow(-1);
    split.HideColumn(2);
    split.HideColumn(-1);
    EXPECT_EQ(ids(), start);
    EXPECT_EQ(split.GetRowCount(), 2);
    EXPECT_EQ(split.GetColumnCount(), 2);

    split.HideRow(1);
    split.HideRow(0); // one row at a time: it would be the last one left anyway
    split.HideColumn(0); // not while a row is hidden
    EXPECT_EQ(split.GetRowCount(), 1);
    EXPECT_EQ(split.GetColumnCount(), 2);
    CheckIds();
    // No column was hidden, so this must do nothing and leave the hidden row for ShowRow to bring
    // back.
    split.ShowColumn();
    split.ShowRow();
    EXPECT_EQ(ids(), start);
    CheckIds();

    // The last column of a one-column splitter stays.
    CFlatSplitter one;
    ASSERT_TRUE(one.CreateStatic(&host, 1, 1));
    // A null context is allowed here; the view is still created.
    ASSERT_TRUE(one.CreateView(0, 0, RUNTIME_CLASS(PaneView), CSize(10, 10), nullptr));
    one.HideColumn(0);
    one.HideRow(0);
    EXPECT_EQ(one.GetColumnCount(), 1);
    EXPECT_EQ(one.GetRowCount(), 1);
    EXPECT_TRUE(one.GetPane(0, 0)->isVisibleTo(&one));
}

TEST_F(Splitter, FocusMovesOffAHiddenRowAndWraps) {
    Make(3, 2);
    // Qt gives keyboard focus only within the active window, and the active pane is found from the
    // focus.
    host.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
    split.SetActivePane(2, 1);
    int r = -1, c = -1;
    EXPECT_EQ(split.GetActivePane(&r, &c), views[2][1]);
    EXPECT_EQ(r, 2);
    EXPECT_EQ(c, 1);
    split.HideRow(2); // the last row: the focus wraps to row 0
    // The row changes but the column is kept, so focus goes from (2, 1) to (0, 1).
    EXPECT_EQ(split.GetActivePane(&r, &c), views[0][1]);
    EXPECT_EQ(r, 0);
    split.ShowRow();
    split.HideRow(0); // the next row, which becomes row 0
    EXPECT_EQ(split.GetActivePane(&r, &c), views[1][1]);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(c, 1);
    split.ShowRow();
    // A focus outside the panes: no active pane.
    views[0][0]->button->setFocus();
    // The button sits inside pane (0, 0), yet null is expected: focus on a pane's child does not
    // make that pane active.
    EXPECT_EQ(split.GetActivePane(&r, &c), nullptr);
    // When a view is passed it wins over the row and column: views[1][0] becomes active, not pane
    // (0, 0).
    split.SetActivePane(0, 0, views[1][0]);
    EXPECT_EQ(split.GetActivePane(), views[1][0]);
}

TEST_F(Splitter, ReplaceAndSwitchViews) {
    Make(2, 2);
    std::vector<QRect> before = Geometry();
    // The pane already holds a PaneView, so asking for the same class returns FALSE and replaces
    // nothing.
    EXPECT_FALSE(split.ReplaceView(1, 1, RUNTIME_CLASS(PaneView)));
    EXPECT_TRUE(split.ReplaceView(1, 1, RUNTIME_CLASS(OtherView)));
    auto* other = dynamic_cast<OtherView*>(split.GetPane(1, 1));
    ASSERT_NE(other, nullptr);
    // The new view takes over the old one's place: its id (0xE900 + 16 + 1), document and
    // geometry.
    EXPECT_EQ(QorCtrlId(other), 0xE911);
    EXPECT_EQ(other->GetDocument(), &doc);
    EXPECT_EQ(other->geometry(), before[3]);
    EXPECT_EQ(std::string(other->GetRuntimeClass()->m_lpszClassName), "OtherView");
    EXPECT_FALSE(split.ReplaceView(1, 1, RUNTIME_CLASS(OtherView)));
    views[1][1] = nullptr; // destroyed

    auto* spare = new PaneView;
    spare->setParent(&split);
    // An id outside the 2 by 2 grid, so the waiting view cannot be taken for a pane.
    QorSetCtrlId(spare, 0xE9F0);
    spare->hide();
    // Unlike ReplaceView, SwitchView keeps the old view alive: the two exchange ids and
    // visibility, so switching back later restores the first state.
    EXPECT_TRUE(split.SwitchView(0, 0, spare));
    EXPECT_EQ(split.GetPane(0, 0), spare);
    EXPECT_EQ(QorCtrlId(views[0][0]), 0xE9F0);
    EXPECT_FALSE(views[0][0]->isVisibleTo(&split));
    EXPECT_TRUE(spare->isVisibleTo(&split));
    EXPECT_EQ(spare->geometry(), before[0]);
    EXPECT_FALSE(split.SwitchView(0, 0, spare));
    EXPECT_TRUE(split.SwitchView(0, 0, views[0][0]));
    EXPECT_EQ(split.GetPane(0, 0), views[0][0]);
    EXPECT_EQ(QorCtrlId(spare), 0xE9F0);
}

TEST_F(Splitter, ABarDragResizesThePanes) {
    Make(2, 3);
    int cur = 0, min = 0;
    split.GetColumnInfo(0, cur, min);
    ASSERT_EQ(cur, 100);
    QPoint bar = split.GetHitRect(CSplitterWnd::vSplitterBar1).toQRect().center();
    QTest::mousePress(&split, Qt::LeftButton, {}, bar);
    ASSERT_TRUE(split.IsTracking());
    QTest::mouseMove(&split, bar + QPoint(40, 0));
    auto bands = split.findChildren<QRubberBand*>();
    ASSERT_FALSE(bands.empty());
    EXPECT_TRUE(bands[0]->isVisible());
    // The bar starts at 2 + 100 = 102, and the band follows the mouse by 40.
    EXPECT_EQ(bands[0]->geometry().left(), 102 + 40);
    QTest::mouseRelease(&split, Qt::LeftButton, {}, bar + QPoint(40, 0));
    EXPECT_FALSE(split.IsTracking());
    // The pointer is read after the release, so the splitter must hide its band when tracking ends
    // and not delete it.
    EXPECT_FALSE(bands[0]->isVisible());
    split.GetColumnInfo(0, cur, min);
    EXPECT_EQ(cur, 140);
    EXPECT_EQ(views[0][1]->geometry().left(), 2 + 140 + 8);

    // An intersection moves both; Escape gives up.
    QPoint cross(2 + 140 + 4, 2 + 80 + 4);
    ASSERT_EQ(split.HitTest(CPoint(cross.x(), cross.y())), CSplitterWnd::splitterIntersection1);
    QTest::mousePress(&split, Qt::LeftButton, {}, cross);
    // Moving by (-20, 30) makes column 0 140 - 20 = 120 wide and row 0 80 + 30 = 110 high.
    QTest::mouseMove(&split, cross + QPoint(-20, 30));
    QTest::mouseRelease(&split, Qt::LeftButton, {}, cross + QPoint(-20, 30));
    split.GetColumnInfo(0, cur, min);
    EXPECT_EQ(cur, 120);
    split.GetRowInfo(0, cur, min);
    EXPECT_EQ(cur, 110);
    QTest::mousePress(&split, Qt::LeftButton, {}, split.GetHitRect(CSplitterWnd::vSplitterBar1).toQRect().center());
    // Releasing here would widen column 0 well past 120; Escape must drop that.
    QTest::mouseMove(&split, QPoint(300, 50));
    QTest::keyClick(&split, Qt::Key_Escape);
    EXPECT_FALSE(split.IsTracking());
    split.GetColumnInfo(0, cur, min);
    EXPECT_EQ(cur, 120);
}

TEST_F(Splitter, UnhandledCommandsAndNotificationsReachTheParent) {
    Make(1, 2);
    // The click passes the pane's OnCommand, which declines it, and then reaches host exactly
    // once.
    QTest::mouseClick(views[0][1]->button, Qt::LeftButton);
    ASSERT_EQ(host.got.size(), 1u);
    EXPECT_EQ(host.got[0].msg, WM_COMMAND);
    // The low word is the control id and the high word the notification code; lParam identifies
    // the button.
    EXPECT_EQ(host.got[0].wParam, MAKEWPARAM(1000, BN_CLICKED));
    EXPECT_EQ(host.got[0].lParam, QorCtrlParam(views[0][1]->button));
    // A view that handles the command keeps it.
    views[0][0]->handled = 1000;
    QTest::mouseClick(views[0][0]->button, Qt::LeftButton);
    EXPECT_EQ(host.got.size(), 1u);
    // A notification: the parent's answer comes back.
    host.answer = 77;
    NMHDR hdr{nullptr, 1000, 0xFFFFFFF0u};
    // The header lives on the stack, which works because the call returns only after host has
    // answered. Its address must arrive unchanged.
    EXPECT_EQ(QorSendToParent(views[0][1]->button, WM_NOTIFY, 1000, LPARAM(&hdr)), 77);
    ASSERT_EQ(host.got.size(), 2u);
    EXPECT_EQ(host.got[1].msg, WM_NOTIFY);
    EXPECT_EQ(host.got[1].lParam, LPARAM(&hdr));
}

} // namespace
