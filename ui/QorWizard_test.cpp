// The skinned wizard: page placement, buttons, Next greyed by the page, jumps and the cancel query.
#include "QorWizard.h"
#include "testhook.h"
#include "uitest.h"
#include <QTest>

using uitest::px;
namespace hook = qorui::testhook;

namespace {
// A page whose answers are plain fields, so a test can change its behaviour while the wizard is
// open. queried counts the cancel queries, refused ones included.
class Page : public CQorPage {
public:
    Page(UINT id, const char* title) : CQorPage(id) { m_headerTitle = title; }
    BOOL OnEnableNext() override { return enableNext; }
    LRESULT OnWizardNext() override { return next; }
    BOOL OnQueryCancel() override {
        queried++;
        return allowCancel;
    }
    BOOL OnKillActive() override { return leave; }
    bool enableNext = true, allowCancel = true, leave = true;
    LRESULT next = 0;
    int queried = 0;
};
// Relies on the object name "id<N>" that QorSetCtrlId gives a control; null when there is no such
// control.
QWidget* item(QWidget* w, int id) {
    return w->findChild<QWidget*>(QStringLiteral("id%1").arg(id));
}
} // namespace

TEST(QorWizard, PagesButtonsAndCancel) {
    hook::Reset();
    // Declared before the wizard, so the pages outlive it: the wizard does not own them.
    Page a(201, ""), b(202, "Second page"), c(203, "Third");
    b.m_headerSubTitle = "What this page asks";
    b.m_dwWizButtons = PSWIZB_BACK | PSWIZB_NEXT;
    a.m_dwWizButtons = PSWIZB_NEXT;
    CQorWizard wiz(FALSE, 7, u"Media", 9999, nullptr, false); // a template without Finish
    EXPECT_EQ(wiz.GetTitle(), "Media Wizard");
    EXPECT_EQ(wiz.GetWizardType(), 7u);
    wiz.AddPage(&a);
    wiz.AddPage(&b);
    wiz.AddPage(&c);
    // Queued before DoModal, which blocks: the hook runs these steps while the wizard is open.
    hook::Push([&](const hook::Modal& m) {
        QWidget* w = m.window;
        QApplication::processEvents();
        EXPECT_EQ(m.title, "Media Wizard");
        // That is 466 by 281: 17 pixels free on either side and 59 below for the buttons. An empty
        // header title lets the page start at 40.
        EXPECT_EQ(a.geometry(), QRect(17, 40, 500 - 34, 380 - 59 - 40));
        EXPECT_EQ(item(w, ID_WIZFINISH), nullptr);
        for (int id : {IDCANCEL, ID_WIZBACK, ID_WIZNEXT}) {
            auto* btn = dynamic_cast<CQorBtn*>(item(w, id));
            ASSERT_NE(btn, nullptr) << id;
            EXPECT_EQ(btn->geometry().top(), 380 - 17 - 23);
            EXPECT_EQ(btn->height(), 21);
        }
        EXPECT_EQ(qobject_cast<QAbstractButton*>(item(w, ID_WIZBACK))->text(), "< Back");
        EXPECT_EQ(qobject_cast<QAbstractButton*>(item(w, ID_WIZNEXT))->text(), "Next >");
        EXPECT_FALSE(item(w, ID_WIZBACK)->isEnabled()); // PSWIZB_NEXT alone
        // From x = 450 to 492, leaving 8 pixels to the right edge.
        EXPECT_EQ(wiz.CloseButton()->geometry(), QRect(500 - 50, 1, 42, 17));

        QTest::mouseClick(item(w, ID_WIZNEXT), Qt::LeftButton);
        QApplication::processEvents();
        EXPECT_EQ(wiz.GetActivePage(), &b);
        // This page has a header title, so it starts 56 pixels lower than the first one.
        EXPECT_EQ(b.geometry().top(), 96);
        EXPECT_TRUE(item(w, ID_WIZBACK)->isEnabled());
        QImage img = w->grab().toImage();
        img.save("/tmp/ui1-wizard.png");
        EXPECT_EQ(px(img, 200, 15), 0xEAB23Bu);
        EXPECT_EQ(px(img, 100, 30), 0x7D766Fu);
        // Grows to the bounding box of the pure black pixels, which are the title's text.
        QRect title;
        for (int y = 38; y < 60; y++)
            for (int x = 15; x < 400; x++)
                if (px(img, x, y) == 0) title |= QRect(x, y, 1, 1);
        // The scan starts at exactly these bounds, so they hold once a black pixel is found. With
        // none, the rectangle stays at 0,0 and both checks fail.
        EXPECT_GE(title.left(), 7 + 8);
        EXPECT_GE(title.top(), 30 + 8);

        // Next greyed by the page; Back and Cancel stay.
        b.enableNext = false;
        QTest::mouseClick(item(w, ID_WIZBACK), Qt::LeftButton); // back to a, then forward again
        QTest::mouseClick(item(w, ID_WIZNEXT), Qt::LeftButton);
        QApplication::processEvents();
        QTest::keyClick(w, Qt::Key_Shift); // an input batch: the update runs after it
        QApplication::processEvents();
        EXPECT_FALSE(item(w, ID_WIZNEXT)->isEnabled());
        EXPECT_TRUE(item(w, ID_WIZBACK)->isEnabled());
        EXPECT_TRUE(item(w, IDCANCEL)->isEnabled());
        b.enableNext = true;
        QApplication::processEvents();
        QTest::keyClick(w, Qt::Key_Shift);
        QApplication::processEvents();
        EXPECT_TRUE(item(w, ID_WIZNEXT)->isEnabled());

        // OnWizardNext: -1 stays, a page id jumps.
        b.next = -1;
        QTest::mouseClick(item(w, ID_WIZNEXT), Qt::LeftButton);
        EXPECT_EQ(wiz.GetActivePage(), &b);
        // A direct jump does not go through OnWizardNext, so b's -1 does not hold it back; only
        // OnKillActive could.
        wiz.SetActivePage(0);
        a.next = 203;
        QTest::mouseClick(item(w, ID_WIZNEXT), Qt::LeftButton);
        EXPECT_EQ(wiz.GetActivePage(), &c);
        // A page that refuses to be left stops even a direct jump, and c stays active for the
        // close checks below.
        c.leave = false;
        EXPECT_FALSE(wiz.SetActivePage(0));
        c.leave = true;

        // Close asks the cancel query; refused, the wizard stays.
        c.allowCancel = false;
        QTest::mouseClick(wiz.CloseButton(), Qt::LeftButton, {}, QPoint(20, 8));
        w->close();
        // One query from the close button and one from the window's own close; both were refused.
        EXPECT_EQ(c.queried, 2);
        EXPECT_TRUE(w->isVisible());
        c.allowCancel = true;
        // The third query is granted, which ends DoModal with IDCANCEL.
        QTest::mouseClick(wiz.CloseButton(), Qt::LeftButton, {}, QPoint(20, 8));
    });
    EXPECT_EQ(wiz.DoModal(), IDCANCEL);
    EXPECT_EQ(c.queried, 3);
    // The page object itself lives on; only the wizard's list shrinks from 3 to 2.
    wiz.RemovePage(&b);
    EXPECT_EQ(wiz.GetPageCount(), 2);
    hook::Reset();
}

// The sheet has both buttons here, so Next exists but is hidden, unlike the missing Finish above.
// The Finish button's id becomes DoModal's result.
TEST(QorWizard, FinishReplacesNext) {
    hook::Reset();
    Page a(301, "Only");
    a.m_dwWizButtons = PSWIZB_BACK | PSWIZB_FINISH;
    CQorWizard wiz(FALSE, 0, u"Build", 0, nullptr);
    wiz.AddPage(&a);
    hook::Push([&](const hook::Modal& m) {
        QApplication::processEvents();
        EXPECT_TRUE(item(m.window, ID_WIZFINISH)->isVisible());
        EXPECT_FALSE(item(m.window, ID_WIZNEXT)->isVisible());
        EXPECT_EQ(qobject_cast<QAbstractButton*>(item(m.window, ID_WIZFINISH))->text(), "Finish");
        QTest::mouseClick(item(m.window, ID_WIZFINISH), Qt::LeftButton);
    });
    EXPECT_EQ(wiz.DoModal(), ID_WIZFINISH);
    hook::Reset();
}
