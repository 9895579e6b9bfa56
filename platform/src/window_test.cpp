/*
 * Drives a QueueReceiver through Win32-style calls to check handles, posted and sent messages,
 * child controls, message boxes and waits for a window's answer. Some tests create the receiver on
 * their own thread and pump it by hand with pump(0). The others use UiThread, which builds the
 * receiver on a new thread, publishes its handle, pumps until stopped and then hands over the
 * receiver's log. Handlers there are installed before the handle is published, so no message can
 * arrive ahead of them. What they record is read after a blocking call has returned or after
 * stop() has joined the thread.
 */
#include "qorwin.h"
#include <gtest/gtest.h>
#include <atomic>
#include <future>
#include <semaphore>
#include <thread>
#include <unistd.h>

using qor::QueueReceiver;

namespace {

// A receiver that also tells when something was queued for it.
class SignalReceiver : public QueueReceiver {
public:
    // Signals after the base call, so a thread woken by acquire() runs when the queueing is
    // already over. The permit is given whatever the base returned, so acquire() alone does not
    // prove that the task was accepted.
    bool post(std::function<void()> task) override {
        bool ok = QueueReceiver::post(std::move(task));
        posted.release();
        return ok;
    }
    // Permits add up, so a post made before the other side reaches acquire() still wakes it.
    std::counting_semaphore<1024> posted{0};
};

// A user-interface thread: builds its receiver, then pumps until stopped, and destroys the receiver on
// its own thread. setup runs on that thread before the handle is published; the thread's work can be
// replaced by body (which gets the receiver and must return when it is done).
template <class R = QueueReceiver> class UiThread {
public:
    // Returns once the new thread has fulfilled the promise, so hwnd() and tid() are valid as soon
    // as the object exists, and variables that setup wrote can be read without a lock.
    explicit UiThread(std::function<void(R&)> setup = {}, std::function<void(R&)> body = {}) {
        std::promise<void> ready;
        auto f = ready.get_future();
        // setup and body are copied because the thread outlives the constructor's parameters. A
        // promise can only be moved, and set_value changes it, hence the mutable lambda.
        m_thread = std::thread([this, setup, body, ready = std::move(ready)]() mutable {
            // Created here and not as a member, so that the window belongs to this thread and is
            // also destroyed on it.
            R r;
            m_tid = GetCurrentThreadId();
            if (setup) setup(r);
            m_hwnd = r.hwnd();
            // The writes to m_tid and m_hwnd must stay above this line: the constructor's thread
            // may read them as soon as it wakes.
            ready.set_value();
            if (body)
                body(r);
            else
                r.run_until([this] { return m_stop.load(); }, 120000);
            // Taken while r still exists; the test reads the copy after the join.
            m_log = r.log();
            // This can be a second close, since some handlers and bodies have already closed the
            // receiver.
            r.close();
        });
        f.wait();
    }
    ~UiThread() { stop(); }
    // Can be called twice: after the first join the thread is no longer joinable, so the
    // destructor's call does nothing more. A body does not see m_stop, so with one the join lasts
    // until the body returns by itself.
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    // Keeps its value after the window has closed, which lets tests try the dead handle.
    HWND hwnd() const { return m_hwnd; }
    DWORD tid() const { return m_tid; }
    // After stop().
    const std::vector<QueueReceiver::Op>& log() const { return m_log; }

private:
    // Declared first but started in the constructor's body, when the members below are already
    // initialized.
    std::thread m_thread;
    // Atomic because the test's thread sets it while the receiver's thread polls it.
    std::atomic<bool> m_stop{false};
    HWND m_hwnd = nullptr;
    DWORD m_tid = 0;
    std::vector<QueueReceiver::Op> m_log;
};

} // namespace

// ---- Posting ----

TEST(WindowPost, ArrivesInOrderOnTheReceiversThread) {
    std::vector<std::pair<WPARAM, DWORD>> seen; // touched on the receiver's thread
    UiThread<> ui([&](QueueReceiver& r) {
        r.on_message = [&](UINT msg, WPARAM w, LPARAM) -> LRESULT {
            if (msg == WM_USER + 1) seen.push_back({w, GetCurrentThreadId()});
            // 42 cannot be mistaken for a failed send, which returns 0.
            return msg == WM_USER + 2 ? 42 : 0;
        };
    });
    for (WPARAM i = 0; i < 200; ++i) ASSERT_TRUE(PostMessageW(ui.hwnd(), WM_USER + 1, i, 0));
    // A send is queued behind the posts, so every post has been handled when it returns.
    EXPECT_EQ(SendMessageW(ui.hwnd(), WM_USER + 2, 0, 0), 42);
    // The join makes the plain vector readable from this thread.
    ui.stop();
    ASSERT_EQ(seen.size(), 200u);
    for (WPARAM i = 0; i < 200; ++i) {
        EXPECT_EQ(seen[i].first, i);
        EXPECT_EQ(seen[i].second, ui.tid());
    }
}

TEST(WindowPost, DeadHandlesFailAndAreNeverReused) {
    // Cleared so that the code checked below must come from the failing call and not from an
    // earlier one.
    SetLastError(0);
    EXPECT_FALSE(PostMessageW(nullptr, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(PostMessageW(reinterpret_cast<HWND>(0x7777), WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);

    // Outlives the receiver, so the same value can be tried after the close and again once another
    // receiver exists.
    HWND old;
    {
        QueueReceiver r;
        old = r.hwnd();
        EXPECT_TRUE(IsWindow(old));
        r.close();
        EXPECT_FALSE(IsWindow(old));
        EXPECT_FALSE(PostMessageW(old, WM_USER, 0, 0));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
    }
    // Created when the first receiver is gone, the moment at which a handle value could be
    // recycled. If it were, a late post to the old window would reach this one.
    QueueReceiver again;
    EXPECT_NE(again.hwnd(), old);
    EXPECT_FALSE(IsWindow(old));
    SetLastError(0);
    // 0 is also a legal answer from a handler, so the last error is what tells the failure apart.
    EXPECT_EQ(SendMessageW(old, WM_USER, 0, 0), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(GetWindowThreadProcessId(old, nullptr), 0u);
}

TEST(WindowPost, MessagesPointingIntoTheSenderCannotBePosted) {
    QueueReceiver r;
    // These messages carry a pointer in LPARAM. A post returns before the message is handled, when
    // the sender's buffer may be gone, so even a live window on the same thread refuses them.
    for (UINT msg : {WM_SETTEXT, WM_GETTEXT, EM_REPLACESEL}) {
        SetLastError(0);
        EXPECT_FALSE(PostMessageW(r.hwnd(), msg, 0, reinterpret_cast<LPARAM>(u"x"))) << msg;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_MESSAGE_SYNC_ONLY);
    }
}

TEST(WindowPost, QueuedMessagesAreDroppedWhenTheWindowCloses) {
    int handled = 0;
    QueueReceiver r;
    r.on_message = [&](UINT, WPARAM, LPARAM) -> LRESULT { return ++handled; };
    // Nothing pumps on this thread yet, so all three messages are still queued when close() runs.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(PostMessageW(r.hwnd(), WM_USER, 0, 0));
    r.close();
    r.pump(0);
    EXPECT_EQ(handled, 0);
}

TEST(WindowPost, OnlyTheReceiversThreadPumps) {
    int handled = 0;
    QueueReceiver r;
    r.on_message = [&](UINT, WPARAM, LPARAM) -> LRESULT { return ++handled; };
    ASSERT_TRUE(PostMessageW(r.hwnd(), WM_USER, 0, 0));
    // Starts at 1 so that the 0 expected below can only come from pump().
    size_t elsewhere = 1;
    std::thread([&] { elsewhere = r.pump(0); }).join();
    EXPECT_EQ(elsewhere, 0u);
    EXPECT_EQ(handled, 0);
    // The foreign pump has left the message in the queue, so the owner still finds exactly one.
    EXPECT_EQ(r.pump(0), 1u);
    EXPECT_EQ(handled, 1);
}

// ---- Sending ----

TEST(WindowSend, OnTheReceiversThreadTheHandlerRunsDirectly) {
    QueueReceiver r;
    DWORD ran = 0;
    r.on_message = [&](UINT, WPARAM w, LPARAM l) -> LRESULT {
        ran = GetCurrentThreadId();
        // Adding both parameters shows that both arrive: 40 and 2 give 42.
        return (LRESULT)(w + l);
    };
    EXPECT_EQ(SendMessageW(r.hwnd(), WM_USER, 40, 2), 42); // nothing pumps
    EXPECT_EQ(ran, GetCurrentThreadId());
    DWORD pid = 0;
    EXPECT_EQ(GetWindowThreadProcessId(r.hwnd(), &pid), GetCurrentThreadId());
    EXPECT_EQ(pid, (DWORD)getpid());
}

TEST(WindowSend, FromAnotherThreadItWaitsForTheReceiversThread) {
    std::atomic<DWORD> ran{0};
    UiThread<> ui([&](QueueReceiver& r) {
        r.on_message = [&](UINT, WPARAM w, LPARAM) -> LRESULT {
            ran = GetCurrentThreadId();
            return (LRESULT)w * 2;
        };
    });
    EXPECT_EQ(GetWindowThreadProcessId(ui.hwnd(), nullptr), ui.tid());
    // Starts at 1 because 0 * 2 would look like the 0 of a failed send.
    for (WPARAM i = 1; i <= 50; ++i) EXPECT_EQ(SendMessageW(ui.hwnd(), WM_USER, i, 0), (LRESULT)i * 2);
    EXPECT_EQ(ran.load(), ui.tid());
}

TEST(WindowSend, FailsWhenTheWindowClosesBeforeHandlingIt) {
    std::atomic<int> handled{0};
    // The second function replaces the pump loop, so nothing can handle the message between its
    // arrival and the close.
    UiThread<SignalReceiver> ui(
        [&](SignalReceiver& r) { r.on_message = [&](UINT, WPARAM, LPARAM) -> LRESULT { return ++handled; }; },
        [](SignalReceiver& r) {
            r.posted.acquire(); // the send is queued and its sender waits
            r.close();
            // Gives the dropped message a chance to run; handled must still be 0 afterwards.
            r.pump(0);
        });
    SetLastError(0);
    // The sender must be released with a failure and not wait forever. Had the handler run, the
    // answer would be 1.
    EXPECT_EQ(SendMessageW(ui.hwnd(), WM_USER, 0, 0), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
    ui.stop();
    EXPECT_EQ(handled.load(), 0);
}

TEST(WindowSend, AHandlerThatClosesItsWindowStillAnswers) {
    UiThread<> ui([](QueueReceiver& r) {
        // r lives on the stack of the thread that runs this handler, so the reference stays valid
        // for as long as messages are pumped.
        r.on_message = [&r](UINT, WPARAM, LPARAM) -> LRESULT {
            r.close();
            return 7;
        };
    });
    EXPECT_EQ(SendMessageW(ui.hwnd(), WM_USER, 0, 0), 7);
    EXPECT_FALSE(IsWindow(ui.hwnd()));
}

// ---- Controls ----

TEST(WindowControls, TextProgressAndRichEditFromAnotherThread) {
    // Filled in by setup on the other thread and readable here because the constructor waits for
    // it.
    HWND bar = nullptr, label = nullptr, edit = nullptr;
    UiThread<> ui([&](QueueReceiver& r) {
        bar = r.add_control(100);
        label = r.add_control(101);
        edit = r.add_control(102);
        // An id already in use gives back the existing control, and id 0 is refused.
        EXPECT_EQ(r.add_control(100), bar);
        EXPECT_EQ(r.add_control(0), nullptr);
    });
    HWND h = ui.hwnd();
    EXPECT_EQ(GetDlgItem(h, 100), bar);
    EXPECT_EQ(GetDlgItem(h, 102), edit);
    SetLastError(0);
    EXPECT_EQ(GetDlgItem(h, 999), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_CONTROL_ID_NOT_FOUND);
    EXPECT_EQ(GetDlgCtrlID(label), 101);
    EXPECT_EQ(GetParent(label), h);
    EXPECT_EQ(GetParent(h), nullptr);
    EXPECT_TRUE(IsWindow(bar));

    // Progress bar: each position answers the previous one.
    EXPECT_EQ(SendMessageW(bar, PBM_SETPOS, 30, 0), 0);
    EXPECT_EQ(SendMessageW(bar, PBM_SETPOS, 60, 0), 30);
    EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 60);

    // Static text, cut to the reader's buffer.
    EXPECT_TRUE(SetWindowTextW(label, u"12 %"));
    WCHAR buf[16];
    EXPECT_EQ(GetWindowTextW(label, buf, 16), 4);
    EXPECT_EQ(std::u16string(buf), u"12 %");
    EXPECT_EQ(GetWindowTextLengthW(label), 4);
    // A buffer of 3 holds two characters and the terminator, so u"12 %" comes back as u"12" and
    // the count is 2.
    EXPECT_EQ(GetWindowTextW(label, buf, 3), 2);
    EXPECT_EQ(std::u16string(buf), u"12");
    // With size 0 there is no room even for the terminator.
    EXPECT_EQ(GetWindowTextW(label, buf, 0), 0);

    // Rich edit: selection -1..-1 is the end, so the replacement appends; other selections replace.
    struct Step {
        long start, end;
        const WCHAR* text;
        const WCHAR* after;
    };
    // The steps build on each other. In u"abcd\r\n", 1..3 covers "bc", which gives u"aXd\r\n";
    // 0..-1 covers the whole text. The reversed 2..1 is taken as 1..2, so the middle letter of
    // u"all" becomes "-". 50..60 lies past the three characters and is cut to the end, so "!" is
    // appended.
    const Step steps[] = {
        {-1, -1, u"ab", u"ab"},   {-1, -1, u"cd\r\n", u"abcd\r\n"},
        {1, 3, u"X", u"aXd\r\n"}, {0, -1, u"all", u"all"},
        {2, 1, u"-", u"a-l"},     {50, 60, u"!", u"a-l!"},
    };
    for (const Step& s : steps) {
        SendMessageW(edit, EM_SETSEL, (WPARAM)s.start, (LPARAM)s.end);
        // The text pointer may be sent, though not posted, because the send returns after the
        // control has used it.
        SendMessageW(edit, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(s.text));
        WCHAR text[64];
        GetWindowTextW(edit, text, 64);
        EXPECT_EQ(std::u16string(text), s.after) << "selection " << s.start << ".." << s.end;
    }
    ui.stop();
    // Closing the receiver takes its controls with it, so their handles are dead too.
    EXPECT_FALSE(IsWindow(bar));
    EXPECT_FALSE(SetWindowTextW(label, u"late"));
    EXPECT_EQ(GetDlgCtrlID(label), 0);

    // The operations in order: the two positions, the text, then appends and replacements.
    std::vector<QueueReceiver::Op::Kind> kinds;
    for (auto& op : ui.log()) kinds.push_back(op.kind);
    using K = QueueReceiver::Op::Kind;
    // Reading a text or position and setting a selection leave no entry. The last step counts as
    // Append because its selection was cut to the end of the text.
    std::vector<K> want = {K::Progress, K::Progress, K::Text,    K::Append, K::Append,
                           K::Replace,  K::Replace,  K::Replace, K::Append};
    EXPECT_EQ(kinds, want);
    // Entry 3 is the first append, after two positions and one text, so it carries the rich edit's
    // id.
    EXPECT_EQ(ui.log()[3].id, 102);
    EXPECT_EQ(ui.log()[4].text, u"cd\r\n");
}

// ---- Message boxes ----

TEST(WindowMessageBox, TheOwnersThreadShowsIt) {
    std::atomic<DWORD> ran{0};
    UiThread<> ui([&](QueueReceiver& r) {
        r.on_box = [&](const std::u16string&, const std::u16string&, UINT) {
            ran = GetCurrentThreadId();
            return IDNO;
        };
    });
    EXPECT_EQ(MessageBoxW(ui.hwnd(), u"Go on?", u"Title", MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2), IDNO);
    EXPECT_EQ(ran.load(), ui.tid());
    // The answer is not matched against the style: IDNO comes back although an MB_OK box has no
    // such button. The null text and caption show up in the log as an empty string and "Error".
    EXPECT_EQ(MessageBoxW(ui.hwnd(), nullptr, nullptr, MB_OK), IDNO);
    HWND h = ui.hwnd();
    ui.stop();
    ASSERT_EQ(ui.log().size(), 2u);
    EXPECT_EQ(ui.log()[0].kind, QueueReceiver::Op::Box);
    EXPECT_EQ(ui.log()[0].text, u"Go on?");
    EXPECT_EQ(ui.log()[0].caption, u"Title");
    EXPECT_EQ(ui.log()[0].msg, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
    EXPECT_EQ(ui.log()[0].value, IDNO);
    EXPECT_EQ(ui.log()[1].text, u"");
    EXPECT_EQ(ui.log()[1].caption, u"Error");

    SetLastError(0);
    EXPECT_EQ(MessageBoxW(h, u"late", u"t", MB_OK), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
}

TEST(WindowMessageBox, BadStylesAndMissingOwners) {
    QueueReceiver r;
    r.on_box = [](const std::u16string&, const std::u16string&, UINT) { return IDOK; };
    // on_box would answer IDOK, so the 0 shows that a bad style never gets as far as an answer.
    for (UINT bad : {7u, 0xFu, 0x50u, 0x400u}) {
        SetLastError(0);
        EXPECT_EQ(MessageBoxW(r.hwnd(), u"x", u"y", bad), 0) << bad;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_MSGBOX_STYLE);
    }
    SetLastError(0);
    // No owner means no receiver to ask, and at this point no general handler is set.
    EXPECT_EQ(MessageBoxW(nullptr, u"x", u"y", MB_OK), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);

    DWORD ran = 0;
    std::u16string seen;
    // The lambda refers to locals of this test, so it has to be removed again before they go out
    // of scope.
    qor::SetMessageBoxHandler([&](const std::u16string& text, const std::u16string& caption, UINT type) {
        ran = GetCurrentThreadId();
        seen = text + u"|" + caption;
        return type == MB_RETRYCANCEL ? IDRETRY : IDOK;
    });
    int answer = 0;
    DWORD asker = 0;
    // Asked from a thread other than the one that installed the handler, so ran == asker proves
    // that the caller's thread runs it.
    std::thread([&] {
        asker = GetCurrentThreadId();
        answer = MessageBoxW(nullptr, u"Disk?", u"Q", MB_RETRYCANCEL);
    }).join();
    qor::SetMessageBoxHandler({});
    EXPECT_EQ(answer, IDRETRY);
    EXPECT_EQ(ran, asker);
    EXPECT_EQ(seen, u"Disk?|Q");
    // With the handler removed, a box without an owner fails as before.
    EXPECT_EQ(MessageBoxW(nullptr, u"x", u"y", MB_OK), 0);
}

// ---- Waiting for a window's answer ----

class WindowReply : public ::testing::Test {
protected:
    // Auto-reset and initially unset: a successful wait takes the signal, so the next wait needs a
    // new answer.
    void SetUp() override { ASSERT_TRUE(event = CreateEventW(nullptr, FALSE, FALSE, nullptr)); }
    void TearDown() override { CloseHandle(event); }
    HANDLE event = nullptr;
};

TEST_F(WindowReply, TheHandlerSetsTheEvent) {
    // ui is local to the test body, so its thread has been joined before TearDown closes the
    // event.
    UiThread<> ui([this](QueueReceiver& r) {
        r.on_message = [this](UINT, WPARAM, LPARAM) -> LRESULT { return SetEvent(event); };
    });
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(PostMessageW(ui.hwnd(), WM_USER, 0, 0));
        EXPECT_EQ(qor::WaitForWindowReply(ui.hwnd(), event, INFINITE), WAIT_OBJECT_0);
    }
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT); // each answer was taken
}

TEST_F(WindowReply, NoAnswerComesFromAWindowThatClosedFirst) {
    UiThread<SignalReceiver> ui(
        [this](SignalReceiver& r) {
            r.on_message = [this](UINT, WPARAM, LPARAM) -> LRESULT { return SetEvent(event); };
        },
        [](SignalReceiver& r) {
            // Waits until the post is queued, so that close() drops a message that really was
            // pending.
            r.posted.acquire();
            r.close();
            r.pump(0);
        });
    ASSERT_TRUE(PostMessageW(ui.hwnd(), WM_USER, 0, 0));
    SetLastError(0);
    // With INFINITE, the wait can end only by noticing that the window is gone, as nobody sets the
    // event.
    EXPECT_EQ(qor::WaitForWindowReply(ui.hwnd(), event, INFINITE), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_WINDOW_HANDLE);
    ui.stop();
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

TEST_F(WindowReply, AHandlerThatClosesTheWindowStillAnswers) {
    // The handler closes its window before it answers: the waiter must wait for the answer.
    UiThread<> ui([this](QueueReceiver& r) {
        r.on_message = [this, &r](UINT, WPARAM, LPARAM) -> LRESULT {
            r.close();
            // Widens the gap between close and answer: a waiter that gave up as soon as the window
            // was dead would return WAIT_FAILED here.
            Sleep(50);
            return SetEvent(event);
        };
    });
    ASSERT_TRUE(PostMessageW(ui.hwnd(), WM_USER, 0, 0));
    EXPECT_EQ(qor::WaitForWindowReply(ui.hwnd(), event, INFINITE), WAIT_OBJECT_0);
}

TEST_F(WindowReply, TimeoutsAndDeadHandles) {
    QueueReceiver r;
    EXPECT_EQ(qor::WaitForWindowReply(r.hwnd(), event, 20), WAIT_TIMEOUT);
    HWND h = r.hwnd();
    r.close();
    // The window is already dead when the wait starts, so it must fail at once and not block.
    EXPECT_EQ(qor::WaitForWindowReply(h, event, INFINITE), WAIT_FAILED);
    SetEvent(event);
    EXPECT_EQ(qor::WaitForWindowReply(h, event, INFINITE), WAIT_OBJECT_0); // an answer given before closing
}
