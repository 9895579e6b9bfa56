/*
 * Drives the worker progress channel from both ends and checks the record, the texts and the boxes
 * it leaves behind. Some tests call the operations directly on the test's thread, where a
 * QueueReceiver stands for the owner window and logs its boxes. The others start a worker with
 * libqorpub_start_thread while ProgressWindow pumps messages on a thread of its own, so requests,
 * refreshes and answers really cross threads. A worker leaves its findings in globals, which the
 * test reads after the worker has ended, and the window's log is copied out when its thread
 * finishes. Such a test therefore waits for the worker first, stops the window next and only then
 * looks at the log.
 */
#include "QorGui.h"
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <ctime>
#include <future>
#include <mutex>
#include <semaphore>
#include <thread>

using qor::QueueReceiver;
using Op = QueueReceiver::Op;

namespace {

// Stored as the sixth string of the record, which the channel uses as the caption of its boxes;
// tests compare captions with it.
const WCHAR k_title[] = u"Tolvan Backup";

// Control ids of the test's progress window.
enum { ID_PROMPT = 1, ID_SUB_PROMPT, ID_SUB_PROGRESS, ID_PROGRESS, ID_SUB_PERCENT, ID_PERCENT, ID_INFO = 10 };

// Gives each test a freshly initialised record. The tests that start a worker pass it the address
// of rec, so the worker must have ended before TearDown destroys the record.
class Channel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(libqorpub_init_thread_gui_data(&rec));
        // The five NULLs become empty strings in the record; only the caption is given.
        libqorpub_set_strings(&rec, nullptr, nullptr, nullptr, nullptr, nullptr, k_title);
    }
    // Runs on whatever the test left, so a test that destroys the record itself has to initialise
    // it again before it returns.
    void TearDown() override { libqorpub_destory_thread_gui_data(&rec); }
    THREAD_GUI_DATA rec;
};

// A receiver that also tells when something was queued for it.
class SignalReceiver : public QueueReceiver {
public:
    // Queues first and releases the semaphore afterwards, so a thread that wakes from
    // posted.acquire() finds the task already in the queue.
    bool post(std::function<void()> task) override {
        bool ok = QueueReceiver::post(std::move(task));
        posted.release();
        return ok;
    }
    // The count only grows in tests that never acquire it, one per post, so the maximum is
    // 1,048,576 instead of 1; a release beyond the maximum is not allowed.
    std::counting_semaphore<1 << 20> posted{0};
};

// The program's user-interface thread with a progress window: its handler runs the channel's slots 3
// and 9 for rec, and its message boxes are answered by script (called on that thread). The window is
// handed to the channel before the constructor returns. body, when given, replaces the plain pump loop.
class ProgressWindow {
public:
    using Script = std::function<int(const std::u16string& text, UINT type)>;
    // Starts the thread from the constructor body, when the members it uses through this are
    // already built. The promise is moved into the lambda, which is why the lambda is mutable.
    ProgressWindow(THREAD_GUI_DATA& rec, Script script, std::function<void(SignalReceiver&)> body = {})
        : m_rec(rec), m_script(std::move(script)) {
        std::promise<void> ready;
        auto f = ready.get_future();
        m_thread = std::thread([this, body, ready = std::move(ready)]() mutable {
            // Created on this thread so that the window belongs to it: a request made on another
            // thread can then wait while this one pumps.
            SignalReceiver r;
            m_tid = GetCurrentThreadId();
            // Indexed by control id. The highest id is 10, hence 11 entries; entry 0 and entries 7
            // to 9 stay NULL.
            HWND c[11] = {};
            for (int id : {ID_PROMPT, ID_SUB_PROMPT, ID_SUB_PROGRESS, ID_PROGRESS, ID_SUB_PERCENT, ID_PERCENT,
                           ID_INFO})
                c[id] = r.add_control(id);
            // Counts first, then offers the message to m_on_message, then runs the channel. A
            // message that the override swallows is therefore still counted.
            r.on_message = [this, &r](UINT msg, WPARAM w, LPARAM l) -> LRESULT {
                if (msg == WM_IDLE_UPDATE_PROGRESS) ++m_refreshes;
                if (msg == WM_IDLE_POPUP_DIALOG) ++m_questions;
                // When the override returns true, neither slot runs, so ui_done_event is not set
                // here and the worker gets no answer from this message.
                if (m_on_message) {
                    LRESULT res = 0;
                    if (m_on_message(r, msg, res)) return res;
                }
                // Called through the record's table, not by function name, so a refresher
                // installed in the table would be the one that runs.
                if (msg == WM_IDLE_UPDATE_PROGRESS) return m_rec.ops->idle_update_progress(&m_rec);
                if (msg == WM_IDLE_POPUP_DIALOG) return m_rec.ops->idle_popup_dialog(&m_rec);
                return r.default_handle(msg, w, l);
            };
            r.on_box = [this](const std::u16string& text, const std::u16string&, UINT type) {
                // A box must appear on the window's own thread even though a worker asked the
                // question; the tests expect this count to stay 0.
                if (GetCurrentThreadId() != m_tid) ++m_boxes_elsewhere;
                // Without a script the answer is 0, the same value a box gives when it could not
                // be shown.
                return m_script ? m_script(text, type) : 0;
            };
            m_hwnd = r.hwnd();
            // Must come before ready.set_value(): once the constructor returns, a test may start a
            // worker that reads owner_wnd. The two NULLs are the reserved and remaining-time
            // windows, which these tests do without.
            libqorpub_set_window_handle(&m_rec, c[ID_PROMPT], c[ID_SUB_PROMPT], c[ID_SUB_PROGRESS],
                                        c[ID_PROGRESS], c[ID_SUB_PERCENT], c[ID_PERCENT], nullptr, nullptr,
                                        r.hwnd(), c[ID_INFO]);
            ready.set_value();
            // A body runs instead of the loop that watches m_stop, so it has to return by itself;
            // otherwise the join in stop() would never end.
            if (body)
                body(r);
            else
                r.run_until([this] { return m_stop.load(); }, 120000);
            // The receiver lives on this thread's stack, so its log and the info box text are
            // copied to members before it goes away.
            m_log = r.log();
            m_text = r.text(ID_INFO);
            r.close();
        });
        // Holds the constructor until the handles are in the record, and makes m_hwnd and the
        // record's fields written by the thread visible to the caller.
        f.wait();
    }
    // Joins before the members are destroyed. A std::thread destroyed while still joinable would
    // end the process, and the thread uses the other members until it finishes.
    ~ProgressWindow() { stop(); }
    // Set before the first request: handles a message instead of the channel (true when it did).
    std::function<bool(SignalReceiver&, UINT, LRESULT&)> m_on_message;

    // Raises the flag, then joins. A second call, such as the destructor's after an explicit
    // stop(), finds nothing to join and does no harm. Call it only when the worker no longer needs
    // the window to answer.
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    bool stopping() const { return m_stop; }
    HWND hwnd() const { return m_hwnd; }
    int refreshes() const { return m_refreshes; }
    int questions() const { return m_questions; }
    int boxes_elsewhere() const { return m_boxes_elsewhere; }
    // After stop().
    const std::vector<Op>& log() const { return m_log; }
    const std::u16string& info_text() const { return m_text; }
    // Returns copies in the order they were logged; the default id of -1 accepts operations on
    // every control.
    std::vector<Op> ops(Op::Kind kind, int id = -1) const {
        std::vector<Op> out;
        for (const Op& op : m_log)
            if (op.kind == kind && (id < 0 || op.id == id)) out.push_back(op);
        return out;
    }

private:
    // Held by reference, so the record must outlive this object. In the tests the window is a
    // local of the test body and is gone before the fixture's TearDown.
    THREAD_GUI_DATA& m_rec;
    Script m_script;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    HWND m_hwnd = nullptr;
    DWORD m_tid = 0;
    // Atomic because a test may read the counts while the window's thread is still pumping, as the
    // stop test does.
    std::atomic<int> m_refreshes{0}, m_questions{0}, m_boxes_elsewhere{0};
    // Plain, without a lock: written by the window's thread just before it ends and read after the
    // join in stop().
    std::vector<Op> m_log;
    std::u16string m_text;
};

// Waits for the worker to end; its exit code is read so that its writes are seen.
bool wait_worker(THREAD_GUI_DATA& rec) {
    DWORD code;
    // The limit of 60,000 ms turns a worker that hangs into a failed assertion instead of a test
    // run that never ends. The exit code is asked for only when the wait succeeded.
    return WaitForSingleObject(rec.worker_thread, 60000) == WAIT_OBJECT_0 &&
           GetExitCodeThread(rec.worker_thread, &code);
}

// Builds the expected error text straight from the system, so the comparison holds in whatever
// language the system answers.
std::u16string system_text(DWORD code) {
    WCHAR* p = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function stores the address of a new buffer in p,
    // hence the cast of &p. Inserts are ignored because no arguments are passed for them.
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                       FORMAT_MESSAGE_ALLOCATE_BUFFER,
                   nullptr, code, 0, reinterpret_cast<LPWSTR>(&p), 0, nullptr);
    // p is still NULL when the code has no system text; the result is then empty, and LocalFree
    // accepts NULL.
    std::u16string s = p ? p : u"";
    LocalFree(p);
    return s;
}

} // namespace

// ---- The record ----

TEST_F(Channel, InitCreatesTheHandlesAndDestroyClearsEverything) {
    EXPECT_NE(rec.ui_done_event, nullptr);
    EXPECT_NE(rec.data_mutex, nullptr);
    EXPECT_NE(rec.request_mutex, nullptr);
    EXPECT_EQ(rec.ops, libqorpub_get_thread_gui_ops());
    // The OR is 0 only if all three flags are 0.
    EXPECT_EQ(rec.quiet | rec.worker_running | rec.stop_request, 0);
    EXPECT_EQ(std::u16string(rec.strings[5]), k_title);
    EXPECT_EQ(std::u16string(rec.strings[0]), u""); // NULL gives an empty string
    // A wait of 0 ms just polls. If the event started out set, the first request would return
    // before its refresh had run.
    EXPECT_EQ(WaitForSingleObject(rec.ui_done_event, 0), WAIT_TIMEOUT);

    // Puts heap texts into the record, so that destroying it below has something to free and to
    // clear.
    rec.ops->append_message_to_info_box(&rec, u"info");
    rec.ops->set_prompt_message(&rec, u"prompt");
    libqorpub_set_strings(&rec, u"a", u"b", u"c", u"d", u"e", u"f"); // replaces the old copies
    // A made-up handle: the test only stores and compares it and makes no request before the
    // record is destroyed.
    HWND h = reinterpret_cast<HWND>(0x100);
    // Set to 7 so that the check below can tell that handing over the windows resets both
    // percentages.
    rec.percent = rec.sub_percent = 7;
    libqorpub_set_window_handle(&rec, h, h, h, h, h, h, h, h, h, h);
    EXPECT_EQ(rec.owner_wnd, h);
    EXPECT_EQ(rec.percent + rec.sub_percent, 0u);

    libqorpub_destory_thread_gui_data(&rec);
    THREAD_GUI_DATA zero;
    // memset rather than an initialiser, because memcmp also compares the padding bytes between
    // fields.
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(&rec, &zero, sizeof rec), 0);
    EXPECT_FALSE(libqorpub_init_thread_gui_data(nullptr));
    ASSERT_TRUE(libqorpub_init_thread_gui_data(&rec)); // for TearDown
}

// ---- Progress arithmetic (no window) ----

TEST_F(Channel, SubStepAdvance) {
    // With a factor of 2.0, each worker unit counts as two. Three updates of 100 give 600 of 1000
    // in the sub-step, 60 percent, and leave 4000 - 600 = 3400, so the whole stands at 600 / 4000
    // = 15 percent.
    rec.ops->set_progress_total(&rec, 4000);
    rec.ops->set_sub_progress_total(&rec, 1000, 2.0);
    for (int i = 0; i < 3; ++i) rec.ops->sub_progress_update(&rec, 100);
    EXPECT_EQ(rec.sub_progress_done, 600u);
    EXPECT_EQ(rec.remain, 3400u);
    EXPECT_EQ(rec.sub_percent, 60u);
    EXPECT_EQ(rec.percent, 15u);

    // 300 units count as 600, which would take the sub-step to 1200. Only the sub-step is capped;
    // remain still falls by the full 600, to 2800, and the whole reaches 1200 / 4000 = 30 percent.
    rec.ops->sub_progress_update(&rec, 300); // capped at the sub-total
    EXPECT_EQ(rec.sub_progress_done, 1000u);
    EXPECT_EQ(rec.sub_percent, 100u);
    EXPECT_EQ(rec.remain, 2800u);
    EXPECT_EQ(rec.percent, 30u);

    // 2000 units count as 4000, more than the 2800 left, so remain stops at 0 instead of wrapping
    // round as an unsigned number.
    rec.ops->sub_progress_update(&rec, 2000); // more than remains
    EXPECT_EQ(rec.remain, 0u);
    EXPECT_EQ(rec.percent, 30u); // sub_percent did not change, so nothing was recomputed
}

// An update is ignored while either total is 0. The first half leaves out the whole total, the
// second sets a sub-total of 0.
TEST_F(Channel, NothingMovesWithoutTotals) {
    rec.ops->set_sub_progress_total(&rec, 1000, 1.0);
    rec.ops->sub_progress_update(&rec, 500);
    EXPECT_EQ(rec.sub_progress_done, 0u);
    EXPECT_EQ(rec.sub_percent, 0u);

    rec.ops->set_progress_total(&rec, 1000);
    rec.ops->set_sub_progress_total(&rec, 0, 1.0);
    rec.ops->sub_progress_update(&rec, 500);
    EXPECT_EQ(rec.remain, 1000u);
}

TEST_F(Channel, PercentTimesAndTheStopFreeze) {
    rec.total = 1000;
    rec.remain = 750;
    // Pretends that the job began 50 seconds ago, which gives the time estimate something to
    // divide by.
    rec.start_time = (DWORD)time(nullptr) - 50;
    rec.ops->update_percentage(&rec);
    EXPECT_EQ(rec.percent, 25u);
    ASSERT_GE(rec.elapsed_secs, 50u);
    // Uses the elapsed time that the record stored, since the clock may tick during the test. At
    // 50 seconds, 250 units done make 5 per second, and 750 remaining units take 150 seconds; at
    // 51 the whole-number rate is 4 and the estimate 187.
    UINT64 rate = 250 / rec.elapsed_secs;
    ASSERT_NE(rate, 0u);
    EXPECT_EQ(rec.remain_secs, (DWORD)(750 / rate));

    libqorpub_set_stop_request(&rec, TRUE);
    // Nothing remaining would mean 100 percent, so a value still at 25 shows that the
    // recomputation was skipped.
    rec.remain = 0;
    rec.ops->update_percentage(&rec);
    EXPECT_EQ(rec.percent, 25u); // frozen once a stop is requested

    libqorpub_set_stop_request(&rec, FALSE);
    // 1000 - 2000 gives -1000 of 1000, or -100 percent. The field is a DWORD, so the sign shows
    // only when it is read as an int.
    rec.remain = 2000; // more than the total: a negative percentage
    rec.ops->update_percentage(&rec);
    EXPECT_EQ((int)rec.percent, -100);
}

TEST_F(Channel, PromptAndSubPromptBothSetTheSubPrompt) {
    rec.ops->set_prompt_message(&rec, u"first");
    EXPECT_EQ(std::u16string(rec.sub_prompt_text), u"first");
    rec.ops->set_sub_prompt_message(&rec, u"second");
    EXPECT_EQ(std::u16string(rec.sub_prompt_text), u"second");
    // Slot 6 writes the sub-prompt as slot 7 does, so prompt_text is never filled by these calls.
    EXPECT_EQ(rec.prompt_text, nullptr);
    // A NULL text is stored as an empty string, so info_text becomes a real allocation and not
    // NULL.
    rec.ops->append_message_to_info_box(&rec, nullptr);
    ASSERT_NE(rec.info_text, nullptr);
    EXPECT_EQ(std::u16string(rec.info_text), u"");
}

// ---- Message boxes on the calling thread ----

TEST_F(Channel, PopupMapsTypesButtonsAndAnswers) {
    QueueReceiver owner;
    int next = 0;
    owner.on_box = [&](const std::u16string&, const std::u16string&, UINT) { return next; };
    struct Case {
        DWORD type, buttons;
        int answer;
        UINT style;
        DWORD result;
    };
    // Buttons are sums of DLG_ values: 6 is Yes and No, 70 adds Cancel, 72 is OK and Cancel, 80
    // Retry and Cancel, 112 Retry, Ignore and Cancel. Other sums, such as 99, fall back to a plain
    // OK box. Types 4 and 5 show the error icon, 0 and 7 the information icon. Windows' Abort
    // answer comes back as DLG_CANCEL.
    const Case cases[] = {
        {DLG_INFO, DLG_OK, IDOK, MB_ICONINFORMATION | MB_OK, DLG_OK},
        {DLG_WARNING, 6, IDNO, MB_ICONWARNING | MB_YESNO | MB_DEFBUTTON2, DLG_NO},
        {DLG_ERROR, 70, IDYES, MB_ICONERROR | MB_YESNOCANCEL | MB_DEFBUTTON3, DLG_YES},
        {4, 72, IDCANCEL, MB_ICONERROR | MB_OKCANCEL | MB_DEFBUTTON2, DLG_CANCEL},
        {5, 80, IDRETRY, MB_ICONERROR | MB_RETRYCANCEL | MB_DEFBUTTON2, DLG_RETRY},
        {DLG_QUESTION, 112, IDABORT, MB_ICONQUESTION | MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, DLG_CANCEL},
        {DLG_QUESTION, 112, IDIGNORE, MB_ICONQUESTION | MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, DLG_IGNORE},
        {0, 99, IDOK, MB_ICONINFORMATION | MB_OK, DLG_OK},
        {7, 8, 0, MB_ICONINFORMATION | MB_OK, 0}, // the box could not be shown
    };
    for (const Case& c : cases) {
        next = c.answer;
        EXPECT_EQ(rec.ops->popup_dialog_box(&rec, owner.hwnd(), c.type, c.buttons, u"text"), c.result)
            << c.type << "/" << c.buttons;
        ASSERT_FALSE(owner.log().empty());
        const Op& box = owner.log().back();
        EXPECT_EQ(box.msg, c.style) << c.type << "/" << c.buttons;
        EXPECT_EQ(box.caption, k_title);
        EXPECT_EQ(box.text, u"text");
    }
    // A NULL text does not suppress the box; a row of twelve question marks is shown in its place.
    next = IDOK;
    rec.ops->popup_dialog_box(&rec, owner.hwnd(), DLG_INFO, DLG_OK, nullptr);
    EXPECT_EQ(owner.log().back().text, u"????????????");

    // The handle is kept past close() to show that a parent which no longer exists gives the
    // answer 0.
    HWND dead = owner.hwnd();
    owner.close();
    EXPECT_EQ(rec.ops->popup_dialog_box(&rec, dead, DLG_INFO, DLG_OK, u"text"), 0u);
}

TEST_F(Channel, QuietShowsAndPostsNothing) {
    QueueReceiver owner;
    owner.on_box = [](const std::u16string&, const std::u16string&, UINT) { return IDOK; };
    rec.owner_wnd = owner.hwnd();
    rec.quiet = TRUE;
    rec.total = rec.remain = 100;
    rec.ops->update_percentage(&rec);
    EXPECT_EQ(rec.ops->throw_dlg(&rec, DLG_ERROR, DLG_OK, u"%s", u"x"), 0u);
    // With a worker marked as running, a question on the owner's own thread would normally set
    // stop_request and answer Cancel. Quiet is decided earlier: the answer is 0 and the flag stays
    // clear.
    rec.worker_running = TRUE;
    EXPECT_EQ(rec.ops->throw_dlg(&rec, DLG_ERROR, DLG_OK, u"%s", u"x"), 0u);
    SetLastError(ERROR_ACCESS_DENIED);
    rec.ops->report_error(&rec);
    // Nothing was posted either, since pumping the queue finds no message to handle.
    EXPECT_EQ(owner.pump(0), 0u);
    EXPECT_TRUE(owner.log().empty());
    EXPECT_EQ(libqorpub_is_stop_requested(&rec), FALSE);
}

TEST_F(Channel, QuestionsWithoutAWorkerShowOnTheOwner) {
    QueueReceiver owner;
    owner.on_box = [](const std::u16string& text, const std::u16string&, UINT) {
        return text == u"Delete C:\\ 100%?" ? IDYES : IDNO;
    };
    rec.owner_wnd = owner.hwnd();
    EXPECT_EQ(rec.ops->throw_dlg(&rec, DLG_QUESTION, 6, u"Delete %s 100%%?", u"C:\\"), (DWORD)DLG_YES);
    EXPECT_EQ(libqorpub_throw_dlg(&rec, DLG_QUESTION, 6, u"%s", u"other"), (DWORD)DLG_NO);
    // The answer 0 is none of the DLG_ values. The log below still holds two boxes, one for each
    // question actually asked.
    EXPECT_EQ(rec.ops->throw_dlg(&rec, DLG_QUESTION, 6, u"%s", u""), 0u); // empty text: not asked
    EXPECT_EQ(owner.log().size(), 2u);
    EXPECT_EQ(libqorpub_throw_dlg(nullptr, DLG_QUESTION, 6, u"x"), 0u);

    // A translated text is a format chosen at run time.
    const WCHAR* translated = u"Reading %s failed, Retry?";
    owner.on_box = [](const std::u16string&, const std::u16string&, UINT) { return IDRETRY; };
    EXPECT_EQ(rec.ops->throw_dlg(&rec, DLG_ERROR, 80, qor_runtime_format(translated), u"vxbackup1.vyx"),
              (DWORD)DLG_RETRY);
    EXPECT_EQ(owner.log().back().text, u"Reading vxbackup1.vyx failed, Retry?");
}

TEST_F(Channel, WithoutAnOwnerAWorkerIsAnsweredOk) {
    rec.worker_running = TRUE;
    int shown = 0;
    // The handler captures shown by reference, so it has to be removed again before this test
    // returns.
    qor::SetMessageBoxHandler([&](const std::u16string&, const std::u16string&, UINT) {
        ++shown;
        return IDNO;
    });
    DWORD answer = 0;
    // Asked on a second thread and joined at once: the join makes answer readable here and also
    // shows that the question did not wait for a window.
    std::thread([&] { answer = rec.ops->throw_dlg(&rec, DLG_QUESTION, 6, u"Go on?"); }).join();
    EXPECT_EQ(answer, (DWORD)DLG_OK);
    EXPECT_EQ(rec.dlg_text, nullptr);
    rec.total = rec.remain = 10;
    rec.ops->update_percentage(&rec);
    rec.ops->report_error(&rec);
    EXPECT_EQ(shown, 0);
    // Having no owner is not the same as having a closed one: the job is allowed to go on.
    EXPECT_EQ(libqorpub_is_stop_requested(&rec), FALSE);

    // Without a worker the box has no owner: the process's box handler shows it.
    rec.worker_running = FALSE;
    EXPECT_EQ(rec.ops->throw_dlg(&rec, DLG_QUESTION, 6, u"Go on?"), (DWORD)DLG_NO);
    EXPECT_EQ(shown, 1);
    // With neither an owner nor a handler there is no way to show the box, so the question below
    // answers 0.
    qor::SetMessageBoxHandler({});
    EXPECT_EQ(rec.ops->throw_dlg(&rec, DLG_QUESTION, 6, u"Go on?"), 0u);
}

TEST_F(Channel, ReportErrorShowsTheSystemText) {
    QueueReceiver owner;
    owner.on_box = [](const std::u16string&, const std::u16string&, UINT) { return IDOK; };
    rec.owner_wnd = owner.hwnd();
    // report_error reads the last error of the calling thread, so nothing that could change it may
    // come between these two calls.
    SetLastError(ERROR_FILE_NOT_FOUND);
    rec.ops->report_error(&rec);
    ASSERT_EQ(owner.log().size(), 1u);
    EXPECT_EQ(owner.log()[0].text, system_text(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(owner.log()[0].text.empty());
    EXPECT_EQ(owner.log()[0].msg, MB_ICONERROR | MB_OK);
    SetLastError(0xE0FF1234); // no text
    rec.ops->report_error(&rec);
    EXPECT_EQ(owner.log().back().text, u"????????????");
}

// ---- Engine errors ----

TEST_F(Channel, EngineErrorsShowOncePerRunRetriesEveryTime) {
    QueueReceiver owner;
    owner.on_box = [](const std::u16string&, const std::u16string&, UINT type) {
        // Masking with MB_TYPEMASK leaves only the button set, so icon and default button do not
        // affect the choice. Retry boxes get Cancel, the others OK.
        return (type & MB_TYPEMASK) == MB_RETRYCANCEL ? IDCANCEL : IDOK;
    };
    rec.owner_wnd = owner.hwnd();
    auto* buffer = static_cast<WCHAR*>(libqorpub_xmalloc(QOR_MSG_BUFFER_BYTES));
    ASSERT_NE(buffer, nullptr);
    int reported = 0;

    // The text is shown literally: a percent sign in it is no format.
    libqorpub_report_engine_error(&rec, buffer, &reported, u"win_disk", 120, u"qor_read_sectors", u"%s",
                                  u"read 100%s of %d");
    EXPECT_EQ(std::u16string(buffer), u"win_disk(120)-qor_read_sectors.read 100%s of %d");
    EXPECT_EQ(reported, 1);
    // The flag is already 1, so no box appears, but the buffer is still rewritten with the newer
    // message.
    libqorpub_report_engine_error(&rec, buffer, &reported, u"win_disk", 130, u"qor_write_sectors",
                                  u"Write failed: %d", 5);
    EXPECT_EQ(std::u16string(buffer), u"win_disk(130)-qor_write_sectors.Write failed: 5");
    ASSERT_EQ(owner.log().size(), 1u); // the second error was not shown
    EXPECT_EQ(owner.log()[0].text, u"win_disk(120)-qor_read_sectors.read 100%s of %d");
    EXPECT_EQ(owner.log()[0].msg, MB_ICONERROR | MB_OK);

    // throw_dlg knows nothing of the reported flag: both prompts are shown, which brings the log
    // from one box to three.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(rec.ops->throw_dlg(&rec, DLG_ERROR, 80, u"Reading disk failed, Retry?"), (DWORD)DLG_CANCEL);
    EXPECT_EQ(owner.log().size(), 3u);

    reported = 0; // the record handed to the engines again
    libqorpub_report_engine_error(&rec, buffer, &reported, u"image", 1, u"f", u"again");
    EXPECT_EQ(owner.log().size(), 4u);
    // With no flag there is nothing to remember that an error was shown, so both calls show a box
    // and the log goes from four to six.
    for (int i = 0; i < 2; ++i)
        libqorpub_report_engine_error(&rec, buffer, nullptr, u"image", 2, u"f", u"no flag");
    EXPECT_EQ(owner.log().size(), 6u);

    // Cut at 5,119 characters.
    std::u16string longText(6000, u'x');
    reported = 0;
    // The prefix "image(3)-f." takes 11 characters and the message 6000. The result stops at
    // 5,119, which leaves the last of the buffer's 5,120 places for the terminating zero.
    libqorpub_report_engine_error(&rec, buffer, &reported, u"image", 3, u"f", u"%s", longText);
    EXPECT_EQ(std::u16string(buffer).size(), (size_t)QOR_MSG_BUFFER_CHARS - 1);
    EXPECT_EQ(owner.log().back().text.size(), (size_t)QOR_MSG_BUFFER_CHARS - 1);

    // Without a record nothing is reported.
    buffer[0] = u'#';
    // The # put in the first place survives, which shows that the buffer is left alone when there
    // is no record.
    libqorpub_report_engine_error(nullptr, buffer, &reported, u"image", 4, u"f", u"lost");
    EXPECT_EQ(buffer[0], u'#');
    libqorpub_xfree(buffer);
}

// ---- Starting and stopping the worker ----

namespace {
// Starts at 0, so stubborn_worker blocks until the test releases it; the test must do so or the
// thread stays behind.
std::binary_semaphore g_release{0};
std::atomic<void*> g_arg{nullptr};
unsigned quick_worker(void* arg) {
    g_arg = arg;
    return 0;
}
unsigned stubborn_worker(void*) {
    g_release.acquire(); // ignores stop_request
    return 0;
}
} // namespace

TEST_F(Channel, StopThreadPolls) {
    EXPECT_FALSE(libqorpub_stop_thread(nullptr, 1));
    EXPECT_FALSE(libqorpub_stop_thread(&rec, 1)); // no worker: its state cannot be read
    // Zero polls return TRUE without looking at the worker, so that result does not mean the
    // worker has ended.
    EXPECT_TRUE(libqorpub_stop_thread(&rec, 0));

    EXPECT_FALSE(libqorpub_start_thread(&rec, nullptr));
    // A stop left over from an earlier run has to be cleared by the start, or the new worker would
    // quit at once.
    libqorpub_set_stop_request(&rec, TRUE);
    ASSERT_TRUE(libqorpub_start_thread(&rec, quick_worker));
    EXPECT_EQ(libqorpub_is_stop_requested(&rec), FALSE);
    ASSERT_TRUE(wait_worker(rec));
    EXPECT_EQ(g_arg.load(), &rec);
    EXPECT_TRUE(libqorpub_stop_thread(&rec, 1));
    EXPECT_TRUE(libqorpub_is_stop_requested(&rec));
    // The test closes the handle itself before the next start stores a new one in worker_thread.
    CloseHandle(rec.worker_thread);

    ASSERT_TRUE(libqorpub_start_thread(&rec, stubborn_worker));
    // Three polls, 200 ms apart, give up after roughly 600 ms while the worker is still blocked.
    EXPECT_FALSE(libqorpub_stop_thread(&rec, 3));
    EXPECT_TRUE(libqorpub_stop_thread(&rec, 0));
    g_release.release();
    // Up to 200 polls allow some 40 seconds, but the call returns as soon as the released worker
    // has ended.
    EXPECT_TRUE(libqorpub_stop_thread(&rec, 200));
    CloseHandle(rec.worker_thread);
}

// ---- Across threads ----

namespace {

// What the worker learnt, read by the test after the worker ended.
struct WorkerResult {
    std::mutex lock;
    DWORD question = 0, retry = 0;
    int retries = 0;
    bool stopped = false;
    int steps = 0;
};
WorkerResult g_result;
// 5,120 characters of two bytes each, the 10,240 bytes that the error report expects to be able to
// fill.
WCHAR g_buffer[QOR_MSG_BUFFER_CHARS];
int g_reported = 0;

unsigned job_worker(void* arg) {
    auto* rec = static_cast<THREAD_GUI_DATA*>(arg);
    // This flag makes throw_dlg send its question to the user-interface thread instead of showing
    // the box here, so it is set before the first request.
    rec->worker_running = TRUE;
    rec->start_time = (DWORD)time(nullptr);
    rec->ops->set_progress_total(rec, 1000);
    rec->ops->set_sub_progress_total(rec, 1000, 1.0);
    for (int i = 0; i < 10; ++i) {
        std::u16string step = qor_format(u"Step %d", i), line = qor_format(u"line %d\r\n", i);
        // Both texts are set before the update, whose wait lasts until the window has shown them.
        // Without that wait the next pass could replace info_text unseen and a line would be
        // missing from the info box.
        rec->ops->set_prompt_message(rec, step.c_str());
        rec->ops->append_message_to_info_box(rec, line.c_str());
        // 100 of 1000 moves the sub-percentage by exactly 10 on each pass, so ten passes make ten
        // refreshes.
        rec->ops->sub_progress_update(rec, 100); // a new sub-percentage: waits for the refresh
    }
    DWORD question = rec->ops->throw_dlg(rec, DLG_QUESTION, 6, u"Question %d?", 1);
    libqorpub_report_engine_error(rec, g_buffer, &g_reported, u"win_disk", 10, u"job", u"first %s",
                                  u"failure");
    libqorpub_report_engine_error(rec, g_buffer, &g_reported, u"win_disk", 20, u"job", u"second failure");
    DWORD retry;
    int retries = 0;
    do ++retries;
    while ((retry = rec->ops->throw_dlg(rec, DLG_ERROR, 80, u"Reading disk failed, Retry?")) == DLG_RETRY);
    // Cleared after the last question, since the questions above rely on it to reach the window's
    // thread.
    rec->worker_running = FALSE;
    // Taken only after the channel calls are over, so the lock is never held while this thread
    // waits for the window.
    std::lock_guard g(g_result.lock);
    g_result.question = question;
    g_result.retry = retry;
    g_result.retries = retries;
    g_result.stopped = libqorpub_is_stop_requested(rec);
    return 0;
}

} // namespace

TEST_F(Channel, AWorkerReportsThroughTheUserInterfaceThread) {
    int retryAsked = 0; // on the window's thread
    ProgressWindow win(rec, [&](const std::u16string& text, UINT) {
        if (text == u"Question 1?") return IDNO;
        // The first two prompts answer Retry and the third Cancel, so the worker's loop ends with
        // retries at 3.
        if (text == u"Reading disk failed, Retry?") return ++retryAsked < 3 ? IDRETRY : IDCANCEL;
        return IDOK;
    });
    // A global that outlives the test, so it is reset here; at 1 the first failure would not be
    // shown.
    g_reported = 0;
    ASSERT_TRUE(libqorpub_start_thread(&rec, job_worker));
    ASSERT_TRUE(wait_worker(rec));
    win.stop();

    {
        std::lock_guard g(g_result.lock);
        EXPECT_EQ(g_result.question, (DWORD)DLG_NO);
        EXPECT_EQ(g_result.retry, (DWORD)DLG_CANCEL);
        EXPECT_EQ(g_result.retries, 3);
        EXPECT_FALSE(g_result.stopped);
    }
    EXPECT_EQ(win.refreshes(), 10);
    // The second engine error posts no question because the flag is already set, so 1 + 1 + 3 = 5.
    EXPECT_EQ(win.questions(), 5); // the question, one error box, three retry prompts
    EXPECT_EQ(win.boxes_elsewhere(), 0);
    EXPECT_EQ(rec.dlg_text, nullptr);
    // NULL again after the last refresh, because the refresher frees the text once it is shown.
    EXPECT_EQ(rec.info_text, nullptr);

    // Every refresh arrived, in order.
    std::vector<int> sub, whole;
    for (const Op& op : win.ops(Op::Progress, ID_SUB_PROGRESS)) sub.push_back(op.value);
    for (const Op& op : win.ops(Op::Progress, ID_PROGRESS)) whole.push_back(op.value);
    // Sub-total and total are both 1000 and the factor is 1.0, so the two bars go through the same
    // values.
    std::vector<int> want = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
    EXPECT_EQ(sub, want);
    EXPECT_EQ(whole, want);
    std::vector<std::u16string> percents, steps;
    for (const Op& op : win.ops(Op::Text, ID_PERCENT)) percents.push_back(op.text);
    for (const Op& op : win.ops(Op::Text, ID_SUB_PROMPT)) steps.push_back(op.text);
    ASSERT_EQ(percents.size(), 10u);
    EXPECT_EQ(percents.front(), u"10 %");
    EXPECT_EQ(percents.back(), u"100 %");
    ASSERT_EQ(steps.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(steps[i], qor_format(u"Step %d", i));
    EXPECT_TRUE(win.ops(Op::Text, ID_PROMPT).empty());
    EXPECT_EQ(win.info_text(),
              u"line 0\r\nline 1\r\nline 2\r\nline 3\r\nline 4\r\nline 5\r\nline 6\r\nline 7\r\n"
              u"line 8\r\nline 9\r\n");
    EXPECT_EQ(win.ops(Op::Append, ID_INFO).size(), 10u);

    // The boxes, in order, with the product title.
    auto boxes = win.ops(Op::Box);
    ASSERT_EQ(boxes.size(), 5u);
    EXPECT_EQ(boxes[0].text, u"Question 1?");
    EXPECT_EQ(boxes[0].msg, MB_ICONQUESTION | MB_YESNO | MB_DEFBUTTON2);
    EXPECT_EQ(boxes[1].text, u"win_disk(10)-job.first failure");
    EXPECT_EQ(boxes[1].msg, MB_ICONERROR | MB_OK);
    for (int i = 2; i < 5; ++i) EXPECT_EQ(boxes[i].msg, MB_ICONERROR | MB_RETRYCANCEL | MB_DEFBUTTON2);
    for (const Op& b : boxes) EXPECT_EQ(b.caption, k_title);
    // The second failure had no box of its own, yet it is the message left in the buffer.
    EXPECT_EQ(std::u16string(g_buffer), u"win_disk(20)-job.second failure");
    CloseHandle(rec.worker_thread);
}

namespace {
std::atomic<int> g_loops{0};
unsigned endless_worker(void* arg) {
    auto* rec = static_cast<THREAD_GUI_DATA*>(arg);
    rec->worker_running = TRUE;
    // Far more units than the test will use up, so the job ends through stop_request and not by
    // finishing.
    rec->ops->set_progress_total(rec, 1000000000);
    while (!libqorpub_is_stop_requested(rec)) {
        rec->ops->set_sub_progress_total(rec, 100, 1.0);
        // The flag is checked in the inner loop as well, so a stop takes effect after the current
        // step and not after the remaining steps of a hundred.
        for (int i = 0; i < 100 && !libqorpub_is_stop_requested(rec); ++i) {
            rec->ops->sub_progress_update(rec, 1);
            ++g_loops;
        }
        rec->ops->set_prompt_message(rec, u"working");
    }
    rec->worker_running = FALSE;
    return 0;
}
} // namespace

TEST_F(Channel, StopEndsAWorkerThatWaitsForRefreshes) {
    ProgressWindow win(rec, nullptr);
    // Counted since the last run of the worker, so it starts again from 0. Every step changes the
    // sub-percentage by one and waits for a refresh, so waiting for 300 steps proves that worker
    // and window are exchanging messages.
    g_loops = 0;
    ASSERT_TRUE(libqorpub_start_thread(&rec, endless_worker));
    while (g_loops < 300) Sleep(1);
    // Called while the window is still pumping, because the worker may be in the middle of a wait
    // when the flag is set and needs that refresh to come back and see it.
    EXPECT_TRUE(libqorpub_stop_thread(&rec, 200));
    EXPECT_GE(win.refreshes(), 3);
    CloseHandle(rec.worker_thread);
}

namespace {
struct ClosedResult {
    std::mutex lock;
    DWORD question = 0, error = 0;
    bool stopped = false;
};
ClosedResult g_closed;

unsigned closing_worker(void* arg) {
    auto* rec = static_cast<THREAD_GUI_DATA*>(arg);
    rec->worker_running = TRUE;
    rec->ops->set_progress_total(rec, 100);
    rec->ops->set_sub_progress_total(rec, 100, 1.0);
    // Reports until the window closes: the refresh that cannot come any more stops the job.
    while (!libqorpub_is_stop_requested(rec)) {
        // Starts a new sub-step when the present one is full; otherwise the percentage would stay
        // at 100 and no further refresh would be requested.
        if (rec->sub_progress_done == rec->sub_progress_total)
            rec->ops->set_sub_progress_total(rec, 100, 1.0);
        rec->ops->sub_progress_update(rec, 1);
    }
    // Cleared so that the value read after the question shows what the question itself did, not
    // what the refresh did before it.
    libqorpub_set_stop_request(rec, FALSE);
    DWORD question = rec->ops->throw_dlg(rec, DLG_QUESTION, 6, u"Still there?");
    // Read before the two calls below, which may set the flag too.
    bool stopped = libqorpub_is_stop_requested(rec);
    SetLastError(ERROR_ACCESS_DENIED);
    // These two calls have no result to check; the point is that they return although the window
    // is gone. If one waited, wait_worker would fail.
    rec->ops->report_error(rec);
    rec->ops->update_percentage(rec);
    rec->worker_running = FALSE;
    std::lock_guard g(g_closed.lock);
    g_closed.question = question;
    g_closed.stopped = stopped;
    return 0;
}
} // namespace

// The window closes while the worker waits for it: the worker's calls return, the job is told to stop
// and questions answer Cancel. Both ways: the handler closes the window without answering, or the window
// closes with the request still queued.
TEST_F(Channel, AClosedOwnerReleasesTheWorker) {
    for (bool queued : {false, true}) {
        SCOPED_TRACE(queued ? "closed with the request queued" : "closed by the handler");
        std::function<void(SignalReceiver&)> body;
        if (queued)
            body = [](SignalReceiver& r) {
                r.posted.acquire(); // the first refresh request is queued: close without handling it
                r.close();
                r.pump(0);
            };
        // The script would answer Yes, so the Cancel found below cannot have come from a box.
        ProgressWindow win(
            rec, [](const std::u16string&, UINT) { return IDYES; }, body);
        if (!queued)
            win.m_on_message = [n = 0](SignalReceiver& r, UINT msg, LRESULT&) mutable {
                // Other messages do not advance n. The first two refreshes go to the channel as
                // usual; the third closes the window and reports the message as handled, leaving
                // the worker in its wait with no answer.
                if (msg != WM_IDLE_UPDATE_PROGRESS || ++n < 3) return false;
                r.close();
                return true;
            };
        ASSERT_TRUE(libqorpub_start_thread(&rec, closing_worker));
        ASSERT_TRUE(wait_worker(rec));
        win.stop();
        std::lock_guard g(g_closed.lock);
        EXPECT_EQ(g_closed.question, (DWORD)DLG_CANCEL);
        EXPECT_TRUE(g_closed.stopped);
        EXPECT_TRUE(win.ops(Op::Box).empty());
        EXPECT_EQ(rec.dlg_text, nullptr);
        CloseHandle(rec.worker_thread);
        libqorpub_set_stop_request(&rec, FALSE);
    }
}

// A request made on the owner window's own thread would wait for itself: it returns at once.
TEST_F(Channel, RequestsOnTheOwnersThreadReturnAtOnce) {
    QueueReceiver owner;
    owner.on_box = [](const std::u16string&, const std::u16string&, UINT) { return IDYES; };
    rec.owner_wnd = owner.hwnd();
    // Set by hand: no worker exists, but the flag sends the questions below down the path that
    // posts to the owner and waits.
    rec.worker_running = TRUE;
    rec.total = rec.remain = 100;
    rec.ops->update_percentage(&rec);
    EXPECT_TRUE(libqorpub_is_stop_requested(&rec));

    libqorpub_set_stop_request(&rec, FALSE);
    // A sub-total of 100 makes the update of 10 a new sub-percentage, which is what leads it to
    // slot 4.
    rec.ops->set_sub_progress_total(&rec, 100, 1.0);
    rec.ops->sub_progress_update(&rec, 10); // through slot 4, under data_mutex
    EXPECT_TRUE(libqorpub_is_stop_requested(&rec));

    libqorpub_set_stop_request(&rec, FALSE);
    // The owner's handler would have said Yes; Cancel shows that the box was never reached.
    EXPECT_EQ(rec.ops->throw_dlg(&rec, DLG_QUESTION, 6, u"Go on?"), (DWORD)DLG_CANCEL);
    EXPECT_TRUE(libqorpub_is_stop_requested(&rec));
    EXPECT_EQ(rec.dlg_text, nullptr);

    libqorpub_set_stop_request(&rec, FALSE);
    SetLastError(ERROR_ACCESS_DENIED);
    rec.ops->report_error(&rec);
    EXPECT_TRUE(libqorpub_is_stop_requested(&rec));
    EXPECT_EQ(owner.pump(0), 0u);
    EXPECT_TRUE(owner.log().empty());
}

// A worker without an owner window is answered DLG_OK and never waits.
TEST_F(Channel, AWorkerWithoutAWindowIsAnsweredOk) {
    // Static because the worker is a lambda converted to a plain function pointer, which cannot
    // capture a local variable.
    static std::atomic<DWORD> answer{0};
    ASSERT_TRUE(libqorpub_start_thread(&rec, [](void* arg) -> unsigned {
        auto* r = static_cast<THREAD_GUI_DATA*>(arg);
        r->worker_running = TRUE;
        r->ops->set_progress_total(r, 10);
        r->ops->set_sub_progress_total(r, 10, 1.0);
        for (int i = 0; i < 10; ++i) r->ops->sub_progress_update(r, 1);
        answer = r->ops->throw_dlg(r, DLG_ERROR, 112, u"Abort?");
        r->worker_running = FALSE;
        return 0;
    }));
    ASSERT_TRUE(wait_worker(rec));
    // The buttons 112 offer Retry, Ignore and Cancel, yet the answer is OK. A caller that runs
    // without a window must be ready for an answer it did not offer.
    EXPECT_EQ(answer.load(), (DWORD)DLG_OK);
    // The ten steps of 1 cover the total of 10, so the percentages are kept up to date even when
    // nobody displays them.
    EXPECT_EQ(rec.percent, 100u);
    EXPECT_FALSE(libqorpub_is_stop_requested(&rec));
    CloseHandle(rec.worker_thread);
}
