// Skinned dialogs and message boxes, answered through the test hook.
#include "QorDlg.h"
#include "QorError.h"
#include "testhook.h"
#include "uitest.h"
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QTest>
#include <QThread>
#include <atomic>
#include <thread>

using uitest::px;
namespace hook = qorui::testhook;

namespace {
// Looks a control up by the object name "id" plus its number, at any depth below the window. The
// result is null when the dialog has no such control, so callers that may ask for a missing one
// test it first.
QWidget* item(const hook::Modal& m, int id) {
    return m.window->findChild<QWidget*>(QStringLiteral("id%1").arg(id));
}

// Resets the hook on entry and on every way out, including the early return of a failed ASSERT.
// Answers left in the queue by one test would otherwise be taken by the next one, and the log
// sizes checked below count from an empty log.
class HookGuard {
public:
    HookGuard() { hook::Reset(); }
    ~HookGuard() { hook::Reset(); }
};
} // namespace

TEST(QorDlg, MessageBoxTypes) {
    HookGuard guard;
    // One row per box and button. Type 9 stands for a number with no type of its own, which is
    // expected to look like an information box; types 3 and 4 are repeated so that each of their
    // buttons is clicked once.
    struct Case {
        UINT type;
        const char* title;
        std::vector<int> buttons; // visible, left to right
        int click;                // the button clicked: its id is the result
    } cases[] = {
        {0, "Error", {1}, 1},
        {1, "Warning", {1}, 1},
        {2, "Information", {1}, 1},
        {9, "Information", {1}, 1},
        {3, "Confirmation", {1, 2}, 1},
        {3, "Confirmation", {1, 2}, 2},
        {4, "Confirmation", {4, 5, 2}, 4},
        {4, "Confirmation", {4, 5, 2}, 5},
        {4, "Confirmation", {4, 5, 2}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // Shows that the queued answer really ran. Without it, a box that ended by itself with the
        // expected number would pass.
        bool checked = false;
        // The answer has to be queued before QorMsgBox is called, because that call does not
        // return until the box has ended. The references it captures stay valid for the same
        // reason.
        hook::Push([&](const hook::Modal& m) {
            EXPECT_EQ(m.templateId, UINT(IDD_MSGBOX));
            EXPECT_EQ(m.title, c.title);
            std::vector<int> shown;
            // Collects the visible buttons in order of id. Type 4 gives 1, 2, 4, 5 minus the
            // hidden OK, that is {2, 4, 5}.
            for (int id : {1, 2, 4, 5}) {
                QWidget* b = item(m, id);
                if (b && b->isVisible()) shown.push_back(id);
            }
            // Ordering by x turns that into the order on screen, so {2, 4, 5} becomes {4, 5, 2}:
            // Retry, Ignore, Cancel.
            std::sort(shown.begin(), shown.end(),
                      [&](int a, int b) { return item(m, a)->x() < item(m, b)->x(); });
            EXPECT_EQ(shown, c.buttons);
            if (c.buttons.size() == 1) {
                EXPECT_EQ(item(m, 1)->geometry(), QRect(270, 120, 75, 21)); // where Cancel was
                EXPECT_EQ(qobject_cast<QAbstractButton*>(item(m, 1))->text(), "Ok");
            }
            if (c.type == 4) {
                EXPECT_EQ(qobject_cast<QAbstractButton*>(item(m, 4))->text(), "Retry");
                EXPECT_EQ(qobject_cast<QAbstractButton*>(item(m, 5))->text(), "Ignore");
                EXPECT_EQ(qobject_cast<QAbstractButton*>(item(m, 2))->text(), "Cancel");
            }
            EXPECT_FALSE(qobject_cast<QLabel*>(item(m, 3110))->pixmap().isNull());
            EXPECT_EQ(qobject_cast<QLabel*>(item(m, 3111))->text(), "Some text");
            checked = true;
            // The click ends the box, so it comes after the last look at its controls.
            QTest::mouseClick(item(m, c.click), Qt::LeftButton);
        });
        EXPECT_EQ(QorMsgBox(u"Some text", c.type), UINT(c.click));
        EXPECT_TRUE(checked);
    }
    // The close button ends a box with 2.
    hook::Push([](const hook::Modal& m) {
        // The button is 42 by 17 pixels, so (20, 8) is near its middle.
        QTest::mouseClick(item(m, IDC_CLOSE_BTN), Qt::LeftButton, {}, QPoint(20, 8));
    });
    EXPECT_EQ(QorMsgBox(u"x", 2), 2u);
    // Type 5: the text of the error set before.
    SetLastError(ERROR_FILE_NOT_FOUND);
    // The expected text is built from the code itself, while the box has to fetch it from the last
    // error. The last error must therefore still be ERROR_FILE_NOT_FOUND when QorMsgBox starts.
    CString expected = QorFormatMessage(ERROR_FILE_NOT_FOUND);
    hook::Push([&](const hook::Modal& m) {
        EXPECT_EQ(m.title, "Error");
        EXPECT_EQ(qobject_cast<QLabel*>(item(m, 3111))->text(),
                  QString::fromUtf16(u"Copy failed\r\nError: ") + QString::fromUtf16(expected.GetString()));
        QTest::mouseClick(item(m, 1), Qt::LeftButton);
    });
    // With the type first this is the formatting overload: "Copy %s" becomes "Copy failed" before
    // the error line is added to it.
    EXPECT_EQ(QorMsgBox(5, u"Copy %s", u"failed"), 1u);
    auto log = hook::Log();
    ASSERT_FALSE(log.empty());
    // The box was asked for as type 5 but is logged as type 0, the plain error box it is shown as.
    EXPECT_EQ(log.back().type, 0u);
    EXPECT_FALSE(log.back().unexpected);
}

TEST(QorDlg, WorkerBoxesRunOnTheGuiThreadAndUnexpectedOnesEnd) {
    HookGuard guard;
    std::atomic<bool> onGui{false};
    hook::Push([&](const hook::Modal& m) {
        // Runs inside the box, so the current thread here is the one the box runs on.
        onGui = QThread::currentThread() == qApp->thread();
        QTest::mouseClick(item(m, 2), Qt::LeftButton);
    });
    std::atomic<UINT> result{0};
    std::atomic<bool> done{false};
    // The box needs the GUI thread while the worker waits for its result, so this thread keeps
    // handling events until done is set; joining at once would leave both waiting for each other.
    // The worker stores result before done, so result is ready when the loop ends.
    std::thread worker([&] {
        result = QorMsgBox(u"from a worker", 3);
        done = true;
    });
    while (!done) QApplication::processEvents(QEventLoop::AllEvents, 20);
    worker.join();
    EXPECT_TRUE(onGui);
    EXPECT_EQ(result, 2u);
    // No answer queued: the box ends with Cancel and is logged.
    EXPECT_EQ(QorMsgBox(u"nobody answers", 3), 2u);
    auto log = hook::Log();
    // One entry for the worker's answered box and one for the unanswered box. ASSERT stops here on
    // a shorter log, since log[1] is read next.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[1].unexpected);
    EXPECT_EQ(log[1].text, "nobody answers");
}

TEST(QorDlg, SkinnedFrameHitTestsAndDrag) {
    CQorDialog dlg(IDD_MSGBOX, nullptr, TRUE);
    // Called by hand because the dialog is only shown, not run through DoModal.
    dlg.OnInitDialog();
    dlg.show();
    ASSERT_NE(dlg.CloseButton(), nullptr);
    // The window is 360 pixels wide, so the button covers x 310 to 351 and y 1 to 17. The hit test
    // at (320, 8) further down relies on this.
    EXPECT_EQ(dlg.CloseButton()->geometry(), QRect(360 - 50, 1, 42, 17));
    QImage img = dlg.grab().toImage();
    img.save("/tmp/ui1-dialog.png");
    struct {
        int x, y;
        COLORREF c;
    } pts[] = {{200, 26, 0xEAB23B},  {200, 0, 0x444444},   {0, 80, 0x444444},   {1, 80, 0xF5D99D},
               {4, 80, 0xEAB23B},    {100, 30, 0x7D766F},  {7, 80, 0x7D766F},   {351, 80, 0x7D766F},
               {100, 151, 0x7D766F}, {100, 100, 0xFFFFFF}, {30, 115, 0xF0F0F0}, {30, 149, 0xF0F0F0},
               {30, 109, 0xFFFFFF},  {356, 80, 0xEAB23B}};
    for (auto& p : pts) EXPECT_EQ(px(img, p.x, p.y), p.c) << p.x << "," << p.y;
    // The mask cuts the window's corners off: (0, 0) and the last pixel (359, 159) lie outside it,
    // while (3, 3) is already inside.
    EXPECT_FALSE(dlg.mask().contains(QPoint(0, 0)));
    EXPECT_FALSE(dlg.mask().contains(QPoint(359, 159)));
    EXPECT_TRUE(dlg.mask().contains(QPoint(3, 3)));
    CRect client;
    dlg.GetClientPos(client);
    EXPECT_EQ(client, CRect(9, 32, 350, 109));

    auto g = [&](int x, int y) { return dlg.mapToGlobal(QPoint(x, y)); };
    EXPECT_EQ(dlg.OnNcHitTest(g(10, 10)), HTCAPTION); // no system menu on the message box
    // Row 32 is the last one that counts as caption, although the rectangle from GetClientPos
    // already starts at 32.
    EXPECT_EQ(dlg.OnNcHitTest(g(200, 32)), HTCAPTION);
    EXPECT_EQ(dlg.OnNcHitTest(g(200, 33)), HTCLIENT);
    // The point is at caption height but on the close button, which has to count as client so that
    // pressing it does not start a drag.
    EXPECT_EQ(dlg.OnNcHitTest(g(320, 8)), HTCLIENT);
    CQorDialog named(IDD_GETNAME, nullptr, TRUE);
    named.show();
    auto gn = [&](int x, int y) { return named.mapToGlobal(QPoint(x, y)); };
    // The four points fix the system menu's square: 7 to 22 hits with both ends included, while x
    // 6 and x 23 fall back to the caption.
    EXPECT_EQ(named.OnNcHitTest(gn(7, 7)), HTSYSMENU);
    EXPECT_EQ(named.OnNcHitTest(gn(22, 22)), HTSYSMENU);
    EXPECT_EQ(named.OnNcHitTest(gn(6, 10)), HTCAPTION);
    EXPECT_EQ(named.OnNcHitTest(gn(23, 10)), HTCAPTION);

    // The caption drags the window.
    QPoint before = dlg.pos();
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(200, 15), QPointF(g(200, 15)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&dlg, &press);
    // As in a real drag, the move names no button of its own but reports the left one as held. Its
    // global point is worked out before the window moves, 30 right and 20 down from the press.
    QMouseEvent move(QEvent::MouseMove, QPointF(230, 35), QPointF(g(230, 35)), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(&dlg, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(230, 35), QPointF(g(230, 35)), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&dlg, &release);
    EXPECT_EQ(dlg.pos(), before + QPoint(30, 20));

    // A greyed close refuses the window system's close and the close button.
    named.DisableClose(TRUE);
    EXPECT_FALSE(named.CloseButton()->isEnabled());
    EXPECT_FALSE(named.SystemMenu()->actions()[0]->isEnabled());
    // The refused close leaves the window visible; the same call after DisableClose(FALSE) hides
    // it.
    named.close();
    EXPECT_TRUE(named.isVisible());
    named.DisableClose(FALSE);
    named.close();
    EXPECT_FALSE(named.isVisible());
}

TEST(QorDlg, BaseDialogIgnoresEnterAndEscape) {
    HookGuard guard;
    CQorBaseDlg dlg(IDD_PROMPT, nullptr);
    hook::Push([](const hook::Modal& m) {
        // OnOK and OnCancel are empty in the base class, so neither key may end the dialog.
        QTest::keyClick(m.window, Qt::Key_Return);
        QTest::keyClick(m.window, Qt::Key_Escape);
        EXPECT_TRUE(m.window->isVisible());
        // No button gives 7, so getting it back shows that DoModal returns whatever done was
        // given.
        m.window->done(7);
    });
    EXPECT_EQ(dlg.DoModal(), 7);
    // A skinned dialog ends with them.
    CQorDialog skinned(IDD_PROMPT, nullptr, TRUE);
    hook::Push([](const hook::Modal& m) { QTest::keyClick(m.window, Qt::Key_Escape); });
    EXPECT_EQ(skinned.DoModal(), IDCANCEL);
}

TEST(QorDlg, NameEntryPromptAndAbout) {
    HookGuard guard;
    CString name(u"   ");
    hook::Push([](const hook::Modal& m) {
        EXPECT_EQ(m.title, "Rename");
        // The OK button's state is set by OnUpdateCmdUI after a batch of events, so a batch has to
        // run before the button is checked. The same holds after the typing below.
        QApplication::processEvents();
        EXPECT_FALSE(item(m, 1)->isEnabled());
        EXPECT_EQ(qobject_cast<QLabel*>(item(m, 1027))->text(), "Name:");
        EXPECT_EQ(qobject_cast<QLabel*>(item(m, 1028))->text(), "Please entry a new name");
        auto* edit = qobject_cast<QLineEdit*>(item(m, 1026));
        EXPECT_EQ(edit->maxLength(), 260);
        edit->clear();
        // The blanks at both ends are expected to be trimmed, giving "new name". A name made of
        // blanks alone, as at the start, leaves OK disabled.
        QTest::keyClicks(edit, "  new name  ");
        QApplication::processEvents();
        EXPECT_TRUE(item(m, 1)->isEnabled());
        QTest::mouseClick(item(m, 1), Qt::LeftButton);
    });
    EXPECT_TRUE(QorGetNameDlg(u"Rename", name));
    EXPECT_EQ(name, u"new name");
    hook::Push([](const hook::Modal& m) {
        qobject_cast<QLineEdit*>(item(m, 1026))->setText("other");
        QTest::mouseClick(item(m, 2), Qt::LeftButton);
    });
    // Cancel must leave the caller's string as it was, although the edit already held "other".
    EXPECT_FALSE(QorGetNameDlg(u"Rename", name));
    EXPECT_EQ(name, u"new name");

    std::vector<CString> items = {CString(u"C:\\one"), CString(u"D:\\a longer second entry")};
    hook::Push([](const hook::Modal& m) {
        EXPECT_EQ(m.title, "Warning");
        auto* list = dynamic_cast<CFlatListBox*>(item(m, 1029));
        EXPECT_NE(list, nullptr);
        EXPECT_EQ(list->GetCount(), 2);
        EXPECT_GT(list->StoredExtent(), 0);
        QTest::mouseClick(item(m, 1), Qt::LeftButton);
    });
    EXPECT_TRUE(QorPromptDlg(u"These are in use:", items));

    // A second about box while one is open returns at once.
    hook::Push([](const hook::Modal& m) {
        EXPECT_EQ(m.title, QorAboutTitle());
        EXPECT_EQ(qobject_cast<QLabel*>(item(m, 1010))->text(), QorAboutTitle());
        auto* link = dynamic_cast<CHyperLink*>(item(m, 1003));
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(link->URL(), QOR_WEB_ADDRESS);
        EXPECT_TRUE(qobject_cast<QLineEdit*>(item(m, 1004))->text().startsWith("Build: "));
        QorAbout(); // no second box: the open one is raised
        QTest::mouseClick(item(m, 1), Qt::LeftButton);
    });
    QorAbout2();
    auto log = hook::Log();
    // Two name boxes, one prompt and one about box. The QorAbout call made while the about box was
    // open adds no entry.
    EXPECT_EQ(log.size(), 4u);
    for (auto& e : log) EXPECT_FALSE(e.unexpected);
}
