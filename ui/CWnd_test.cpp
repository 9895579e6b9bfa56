// Window handles of the library's dialogs: messages from worker threads, MessageBoxW boxes, the answer
// file of whole-program runs and the about box of another process.
#include "QorDisplay.h"
#include "QorDlg.h"
#include "testhook.h"
#include "uitest.h"
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <atomic>
#include <thread>
#include "testkit/testkit.h"

namespace hook = qorui::testhook;

namespace {
QWidget* item(QWidget* window, int id) {
    return window->findChild<QWidget*>(QStringLiteral("id%1").arg(id));
}

// Clears the hooks at both ends, so answers left over from a test that stopped early do not meet
// the modals of the next one.
class HookGuard {
public:
    HookGuard() { hook::Reset(); }
    ~HookGuard() { hook::Reset(); }
};

constexpr UINT IDD_TEST = 900;
constexpr UINT WM_DOUBLE = WM_USER + 5;
constexpr UINT WM_FINISH = WM_USER + 1;

// Control 1100 is a text and 1101 an edit field; EngineDlg and ComboDlg add more controls in their
// constructors. The answer script below names this template as 900 and uses the same control
// numbers, so a change here has to be made there too.
void registerTestTemplate() {
    using K = CtrlTemplate;
    QorUiRegisterTemplate({IDD_TEST,
                           QSize(300, 200),
                           true,
                           {{1, K::DefButton, QRect(130, 160, 75, 14), u"OK", WS_TABSTOP, false},
                            {2, K::Button, QRect(210, 160, 75, 14), u"Cancel", WS_TABSTOP, false},
                            {1100, K::Static, QRect(20, 40, 260, 16), u"", 0, false},
                            {1101, K::Edit, QRect(20, 60, 260, 20), u"", WS_TABSTOP, false}}});
}

// A dialog that doubles WM_USER+5's wParam and ends with WM_USER+1's lParam.
class EngineDlg : public CQorDialog {
public:
    // The bar is not part of the template: add_control gives it number 1102, under which
    // GetDlgItem finds it.
    EngineDlg() : CQorDialog(IDD_TEST, nullptr, TRUE) {
        m_bar = new CProgressBar(this);
        m_bar->setGeometry(20, 90, 260, 18);
        add_control(1102, m_bar);
    }
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
        if (msg == WM_DOUBLE) {
            onGui = QThread::currentThread() == qApp->thread();
            return LRESULT(wParam * 2);
        }
        if (msg == WM_FINISH) {
            done(int(lParam));
            return 0;
        }
        return CQorDialog::OnMessage(msg, wParam, lParam);
    }
    CProgressBar* m_bar;
    std::atomic<bool> onGui{false};
};

// Sorts by the x position within the box, so the answer follows what is seen and not the order of
// creation. Hidden buttons are left out, and the box must already be shown for the positions to
// mean anything.
std::vector<int> shownButtons(QWidget* box) {
    std::vector<std::pair<int, int>> at;
    for (auto* b : box->findChildren<QAbstractButton*>())
        if (b->isVisible()) at.push_back({b->mapTo(box, QPoint(0, 0)).x(), QorCtrlId(b)});
    std::sort(at.begin(), at.end());
    std::vector<int> ids;
    for (auto& [x, id] : at) ids.push_back(id);
    return ids;
}
} // namespace

// The pushed handlers answer the modals in turn: the first meets the dialog and starts the worker,
// the second the owned box, the third the box without owner. The worker's sends are carried out by
// the event loop of DoModal, and its two boxes hold it until a handler clicks.
TEST(CWnd, EngineMessagesFromWorkersReachTheDialog) {
    HookGuard guard;
    registerTestTemplate();
    EngineDlg dlg;
    HWND h = dlg.GetSafeHwnd();
    ASSERT_TRUE(IsWindow(h));
    HWND text = GetDlgItem(h, 1100), bar = GetDlgItem(h, 1102);
    ASSERT_NE(text, nullptr);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(GetDlgCtrlID(text), 1100);

    // A send on the dialog's own thread is a direct call.
    EXPECT_EQ(SendMessageW(h, WM_DOUBLE, 4, 0), 8);
    EXPECT_TRUE(dlg.onGui);
    // Cleared so that the check at the end can only pass through the worker's send.
    dlg.onGui = false;

    // The worker and its results live outside the handler, which returns while the thread is still
    // running.
    std::thread worker;
    struct Seen {
        LRESULT doubled = 0, setText = 0;
        std::u16string readBack, title;
        int owned = 0, unowned = 0, previousPos = -1;
        BOOL posted = FALSE;
    } seen;
    hook::Push([&](const hook::Modal& m) {
        EXPECT_EQ(m.window, &dlg);
        worker = std::thread([&, h, text, bar] {
            seen.setText = SendMessageW(text, WM_SETTEXT, 0, LPARAM(u"from a worker"));
            WCHAR buf[64];
            GetWindowTextW(text, buf, 64);
            seen.readBack = buf;
            SetWindowTextW(h, u"Engine title");
            GetWindowTextW(h, buf, 64);
            seen.title = buf;
            seen.doubled = SendMessageW(h, WM_DOUBLE, 21, 0);
            SendMessageW(bar, PBM_SETPOS, 40, 0);
            seen.previousPos = int(SendMessageW(bar, PBM_SETPOS, 60, 0));
            seen.owned = MessageBoxW(h, u"Owned box", u"Question", MB_YESNO | MB_ICONQUESTION);
            seen.unowned = MessageBoxW(nullptr, u"Box without owner", u"Notice", MB_OKCANCEL);
            // Comes last, as it ends the dialog: everything the worker sends before needs the
            // window and its loop.
            seen.posted = PostMessageW(h, WM_FINISH, 0, 77);
        });
    });
    hook::Push([&](const hook::Modal& m) {
        EXPECT_EQ(m.title, "Question");
        EXPECT_EQ(m.type, UINT(MB_YESNO | MB_ICONQUESTION));
        EXPECT_EQ(m.window->parentWidget(), &dlg);
        EXPECT_EQ(shownButtons(m.window), (std::vector<int>{IDYES, IDNO}));
        QTest::mouseClick(item(m.window, IDNO), Qt::LeftButton);
    });
    hook::Push([&](const hook::Modal& m) {
        EXPECT_EQ(m.title, "Notice");
        EXPECT_EQ(m.window->parentWidget(), nullptr);
        EXPECT_EQ(m.texts.first(), "Box without owner");
        QTest::mouseClick(item(m.window, IDCANCEL), Qt::LeftButton);
    });
    EXPECT_EQ(dlg.DoModal(), 77);
    // Joined before seen is read, so that the worker's writes are finished and visible to this
    // thread.
    worker.join();
    EXPECT_EQ(seen.setText, TRUE);
    EXPECT_EQ(seen.readBack, u"from a worker");
    EXPECT_EQ(dlg.GetDlgItemText(1100), "from a worker");
    EXPECT_EQ(seen.title, u"Engine title");
    EXPECT_EQ(dlg.windowTitle(), "Engine title");
    EXPECT_EQ(seen.doubled, 42);
    EXPECT_TRUE(dlg.onGui);
    EXPECT_EQ(seen.previousPos, 40);
    EXPECT_EQ(dlg.m_bar->GetPos(), 60);
    EXPECT_EQ(seen.owned, IDNO);
    EXPECT_EQ(seen.unowned, IDCANCEL);
    EXPECT_TRUE(seen.posted);
    for (const auto& e : hook::Log()) EXPECT_FALSE(e.unexpected) << e.title.toStdString();
}

TEST(CWnd, ClosedDialogsHandleDie) {
    registerTestTemplate();
    HWND h;
    {
        EngineDlg dlg;
        h = dlg.GetSafeHwnd();
        // A post is an event: it runs from the event loop, not before the call returns.
        ASSERT_TRUE(PostMessageW(h, WM_DOUBLE, 1, 0));
        EXPECT_FALSE(dlg.onGui);
        QApplication::processEvents();
        EXPECT_TRUE(dlg.onGui);
        ASSERT_TRUE(PostMessageW(h, WM_DOUBLE, 1, 0)); // dropped with the window
    }
    QApplication::processEvents();
    EXPECT_FALSE(IsWindow(h));
    // The main thread sits in join() and runs no event loop here, so a send that still waited for
    // the window would hang; a dead handle has to fail at once.
    std::thread([h] {
        SetLastError(0);
        EXPECT_EQ(SendMessageW(h, WM_DOUBLE, 1, 0), 0);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
        EXPECT_FALSE(PostMessageW(h, WM_DOUBLE, 1, 0));
    }).join();
}

TEST(CWnd, AWindowClosedByItsOwnMessage) {
    registerTestTemplate();
    struct Closing : EngineDlg {
        LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
            if (msg == WM_USER + 7) {
                // The task is still running inside the sink when the window goes, so
                // TaskSink::release() takes its deleteLater path; a plain delete there would pull
                // the sink from under its own event().
                delete this;
                return 0;
            }
            return EngineDlg::OnMessage(msg, wParam, lParam);
        }
    };
    auto* dlg = new Closing;
    HWND h = dlg->GetSafeHwnd();
    ASSERT_TRUE(PostMessageW(h, WM_USER + 7, 0, 0));
    ASSERT_TRUE(PostMessageW(h, WM_DOUBLE, 1, 0)); // dropped: the window has gone by then
    QApplication::processEvents();
    // processEvents() leaves deferred deletes alone, so the one for the sink is delivered here by
    // hand.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(IsWindow(h));
    EXPECT_FALSE(PostMessageW(h, WM_DOUBLE, 1, 0));
}

TEST(CWnd, MessageBoxButtonsAndEscape) {
    HookGuard guard;
    struct Case {
        UINT type;
        std::vector<int> buttons; // left to right
        int escape;               // the answer of Esc; 0: Esc does nothing
        // With MB_DEFBUTTON4 on Retry/Cancel the index 3 is beyond the two buttons, so the first
        // one, IDRETRY, is expected.
        int defaultButton;
    } cases[] = {
        {MB_OK, {IDOK}, IDOK, IDOK},
        {MB_OKCANCEL | MB_DEFBUTTON2, {IDOK, IDCANCEL}, IDCANCEL, IDCANCEL},
        {MB_ABORTRETRYIGNORE | MB_DEFBUTTON3, {IDABORT, IDRETRY, IDIGNORE}, 0, IDIGNORE},
        {MB_YESNOCANCEL, {IDYES, IDNO, IDCANCEL}, IDCANCEL, IDYES},
        {MB_YESNO | MB_DEFBUTTON2, {IDYES, IDNO}, 0, IDNO},
        {MB_RETRYCANCEL | MB_DEFBUTTON4, {IDRETRY, IDCANCEL}, IDCANCEL, IDRETRY},
        {MB_RETRYCANCEL + 1, {IDCANCEL, IDTRYAGAIN, IDCONTINUE}, IDCANCEL, IDCANCEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        hook::Push([&](const hook::Modal& m) {
            EXPECT_EQ(shownButtons(m.window), c.buttons);
            auto* def = qobject_cast<QPushButton*>(item(m.window, c.defaultButton));
            ASSERT_NE(def, nullptr);
            EXPECT_TRUE(def->isDefault());
            // Where Esc has an answer, this already ends the box and the block below is skipped.
            // Otherwise the box must still be there and the last button is clicked to end it,
            // which is why expected falls back to buttons.back().
            QTest::keyClick(m.window, Qt::Key_Escape);
            if (!c.escape) {
                EXPECT_TRUE(m.window->isVisible());
                m.window->close(); // a close from the window system is refused too
                EXPECT_TRUE(m.window->isVisible());
                QTest::mouseClick(item(m.window, c.buttons.back()), Qt::LeftButton);
            }
        });
        int expected = c.escape ? c.escape : c.buttons.back();
        EXPECT_EQ(MessageBoxW(nullptr, u"text", u"caption", c.type), expected);
    }
    // Icons: one for each icon kind, none without.
    for (UINT icon : {0u, MB_ICONHAND, MB_ICONQUESTION, MB_ICONEXCLAMATION, MB_ICONASTERISK}) {
        hook::Push([icon](const hook::Modal& m) {
            // The icon label exists with number 20 even in a box without icon; only its visibility
            // differs.
            auto* l = qobject_cast<QLabel*>(item(m.window, 20));
            ASSERT_NE(l, nullptr);
            EXPECT_EQ(l->isVisibleTo(m.window), icon != 0);
            m.window->done(IDOK);
        });
        EXPECT_EQ(MessageBoxW(nullptr, u"t", u"c", MB_OK | icon), IDOK);
    }
    SetLastError(0);
    // 7 is one above the last style that SysMsgBox lists. It must be refused before a box is made,
    // as the box itself would fall back to a lone OK; no handler is pushed for it.
    EXPECT_EQ(MessageBoxW(nullptr, u"t", u"c", 7), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_MSGBOX_STYLE));
}

// ---- The answer file ----

// Run as a child with QORUI_SCRIPT set: the boxes and the dialog below are answered by the file.
TEST(QorScript, Child) {
    if (qgetenv("QORUI_SCRIPT").isEmpty()) GTEST_SKIP() << "runs as the child of AnswersModalsOfAWholeRun";
    registerTestTemplate();
    // The modals from here on come in the order of the script's entries in
    // AnswersModalsOfAWholeRun, so the two have to be changed together.
    EXPECT_EQ(QorMsgBox(u"Shall we proceed?", MSGBOX_CONFIRM), UINT(IDOK));
    EXPECT_EQ(MessageBoxW(nullptr, u"Keep it?", u"Question", MB_YESNO), IDNO);
    {
        class ComboDlg : public CQorDialog {
        public:
            ComboDlg() : CQorDialog(IDD_TEST, nullptr, TRUE) {
                combo = new CFlatCombo(this);
                combo->setGeometry(20, 90, 200, 22);
                combo->addItems({"First", "Second", "Third"});
                add_control(1200, combo);
                list = new CFlatList(this);
                list->setGeometry(20, 120, 100, 40);
                for (const char* name : {"Oldest", "Middle", "Newest"})
                    list->addTopLevelItem(new QTreeWidgetItem(QStringList{name, "when"}));
                // Starts on the first entry, so that Newest at the end can only come from the
                // script's pick, where -1 takes the last entry.
                list->setCurrentItem(list->topLevelItem(0));
                add_control(1201, list);
            }
            BOOL OnInitDialog() override {
                CQorDialog::OnInitDialog();
                // The text the script waits for comes later.
                QTimer::singleShot(200, this, [this] { SetDlgItemText(1100, "Ready now"); });
                return TRUE;
            }
            CFlatCombo* combo;
            CFlatList* list;
        } dlg;
        // QComboBox sends activated for a user's choice and not for setCurrentIndex(), so 2 shows
        // that the script picks as a user would.
        int activated = -1;
        QObject::connect(dlg.combo, &QComboBox::activated, [&](int i) { activated = i; });
        EXPECT_EQ(dlg.DoModal(), IDOK);
        EXPECT_EQ(dlg.combo->currentIndex(), 2);
        EXPECT_EQ(activated, 2);
        EXPECT_EQ(dlg.GetDlgItemText(1101), "typed text");
        ASSERT_NE(dlg.list->currentItem(), nullptr);
        EXPECT_EQ(dlg.list->currentItem()->text(0), "Newest");
    }
    // The script has no entry for this box; it is cancelled and logged as unexpected.
    EXPECT_EQ(QorMsgBox(u"Nobody answers this", MSGBOX_CONFIRM), UINT(IDCANCEL));
    {
        CQorDialog waits(IDD_TEST, nullptr, TRUE); // its text never comes
        EXPECT_EQ(waits.DoModal(), IDCANCEL);
    }
}

namespace {
struct ChildRun {
    // Stays -1 when the child does not start or runs out of time, which matches neither 0 nor 2,
    // the codes the tests ask for.
    int exitCode = -1;
    QString output;
};
// Runs this same test program again with only QorScript.Child selected and the path of the answers
// passed through the environment. A process of its own lets a bad script stop the child without
// stopping these tests.
ChildRun runScriptChild(const QString& script, const testkit::TempDir& dir) {
    QString path = QString::fromStdString(dir.file("answers.txt"));
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(script.toUtf8());
    f.close();
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QORUI_SCRIPT", path);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QFile::symLinkTarget("/proc/self/exe"), {"--gtest_filter=QorScript.Child"});
    ChildRun r;
    if (!child.waitForStarted() || !child.waitForFinished(120000)) {
        child.kill();
        child.waitForFinished();
        return r;
    }
    r.exitCode = child.exitCode();
    r.output = QString::fromUtf8(child.readAll());
    return r;
}
} // namespace

TEST(QorScript, AnswersModalsOfAWholeRun) {
    testkit::TempDir dir;
    QString log = QString::fromStdString(dir.file("modals.log"));
    QString picture = QString::fromStdString(dir.file("dialog.png"));
    QString copied = QString::fromStdString(dir.file("copied.txt"));
    // Each title or template line opens the entry for one modal, and the lines up to the next one
    // act on it. click takes a button's number: 7 is IDNO and 1 is IDOK. The three paths go in
    // with a single arg call, so a path that itself holds %2 is not replaced again.
    QString script = QStringLiteral("# answers\n"
                                    "log %1\n"
                                    "timeout 2\n"
                                    "title Question\n"
                                    "click 7\n"
                                    "template 101\n"
                                    "wait 3111 proceed\n"
                                    "click 1\n"
                                    "template 900\n"
                                    "wait 1100 Ready\n"
                                    "pick 1200 Third\n"
                                    "type 1101 typed text\n"
                                    "pick 1201 -1\n"
                                    "wait 1201 Newest\n"
                                    "copy 1101 %3\n"
                                    "save %2\n"
                                    "click 1\n"
                                    "template 900\n"
                                    "wait 1100 never\n")
                         .arg(log, picture, copied);
    ChildRun run = runScriptChild(script, dir);
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    QFile f(log);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QStringList lines = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 6) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[0], "template=101 type=3 title=Confirmation text=Shall we proceed?");
    EXPECT_EQ(lines[1], "template=0 type=4 title=Question text=Keep it?");
    EXPECT_TRUE(lines[2].startsWith("template=900 type=0 ")) << lines[2].toStdString();
    EXPECT_EQ(lines[3], "template=101 type=3 title=Confirmation text=Nobody answers this unexpected");
    EXPECT_TRUE(lines[4].startsWith("template=900 ")) << lines[4].toStdString();
    // The script did have an entry for this dialog, so it is not unexpected; what failed is the
    // wait, on the line after.
    EXPECT_FALSE(lines[4].endsWith("unexpected"));
    EXPECT_EQ(lines[5], "failed: wait 1100 never");
    QFile text(copied);
    ASSERT_TRUE(text.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(text.readAll()), "typed text");
    QImage shot(picture);
    ASSERT_FALSE(shot.isNull());
    EXPECT_EQ(shot.size(), QSize(300, 200));
    // The picture shows the dialog's skin: the caption's blue at the top, the white content below.
    EXPECT_EQ(uitest::px(shot, 150, 130), 0xFFFFFFu);
}

// The texts break the script's rules in different ways: an action before any title or template, a
// number that is not one, a missing argument, an unknown word, a timeout of 0. The child must end
// with 2 and say why; a failed test would end it with 1.
TEST(QorScript, BadFilesStopTheProgram) {
    for (const char* bad :
         {"click 1\n", "template x\n", "title T\nclick\n", "any\njump 3\n", "any\ncopy 1020\n", "log\n", "timeout 0\n"}) {
        SCOPED_TRACE(bad);
        testkit::TempDir dir;
        ChildRun run = runScriptChild(QString::fromLatin1(bad), dir);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(run.output.contains("QORUI_SCRIPT: ")) << run.output.toStdString();
    }
    // Loading a missing file in this process is reported by false and does not end it.
    EXPECT_FALSE(hook::LoadScript("/nonexistent/answers.txt", nullptr));
}

// ---- One about box across processes ----

TEST(QorAboutOther, Child) {
    if (qgetenv("QORUI_ABOUT_CHILD").isEmpty()) GTEST_SKIP() << "runs as the child of AboutOfAnotherProcess";
    HookGuard guard;
    hook::Push([](const hook::Modal& m) { m.window->done(IDCANCEL); }); // a box here would be a fault
    QorAbout();
    EXPECT_TRUE(hook::Log().empty());
}

// The handler runs while this process's about box is open, and starts the child inside it. The
// child's QorAbout then has to find this box, bring it back and return.
TEST(QorAboutOther, AboutOfAnotherProcessReturnsAtOnce) {
    HookGuard guard;
    int childExit = -1;
    QString output;
    hook::Push([&](const hook::Modal& m) {
        m.window->showMinimized();
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QORUI_ABOUT_CHILD", "1");
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QFile::symLinkTarget("/proc/self/exe"), {"--gtest_filter=QorAboutOther.Child"});
        // This process answers the child's request from its event loop meanwhile.
        QDeadlineTimer limit(120000);
        // Both calls are needed: processEvents() lets this process answer the child, and
        // waitForFinished() notices its end. Waiting only for the child would leave its request
        // unanswered. After 120 s the child is killed.
        while (child.state() != QProcess::NotRunning && !limit.hasExpired()) {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            child.waitForFinished(20);
        }
        if (child.state() != QProcess::NotRunning) child.kill();
        child.waitForFinished();
        childExit = child.exitCode();
        output = QString::fromUtf8(child.readAll());
        EXPECT_FALSE(m.window->isMinimized()); // restored by the request
        m.window->done(IDOK);
    });
    QorAbout();
    EXPECT_EQ(childExit, 0) << output.toStdString();
}
