// Window handles, message delivery to receivers, message boxes.
#include "qorwin/window.h"
#include "qorwin/error.h"
#include "qorwin/handle.h"
#include "qorwin/sync.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <unistd.h>
#include <unordered_map>

namespace qor {

namespace {

// One attached window. The record outlives the receiver: it stays while handlers of the closed window
// still run, so senders and waiters learn when no answer can come any more.
struct Window {
    std::mutex lock;
    std::condition_variable changed;    // a handler ended or the window closed
    WindowReceiver* receiver = nullptr; // null once closed
    DWORD thread = 0;
    int busy = 0;          // handlers running now (nested ones included)
    HANDLE idle = nullptr; // manual-reset event: closed and no handler running (made on demand)
    HWND hwnd = nullptr;
    std::map<int, HWND> controls; // guarded by g_lock

    ~Window() {
        if (idle) CloseHandle(idle);
    }
    bool finished() const { return !receiver && busy == 0; }
};

using WindowRef = std::shared_ptr<Window>;

// What a handle leads to: a window (id 0) or one of its controls.
struct Target {
    WindowRef win;
    int id = 0;
};

std::mutex g_lock; // the handle map and every window's control map; taken before a window's lock
std::unordered_map<uintptr_t, Target>& handles() {
    static auto* m = new std::unordered_map<uintptr_t, Target>; // lives past static destructors
    return *m;
}
// Handle values are never reused; they start far above the kernel handles' values.
std::atomic<uintptr_t> g_next{0x10000};

HWND new_handle() {
    return reinterpret_cast<HWND>(g_next.fetch_add(4));
}

std::mutex g_boxLock;
MessageBoxHandler& box_handler() {
    static auto* h = new MessageBoxHandler;
    return *h;
}

// A window's handle (and its controls') leave the map once it is closed and idle.
void forget(const WindowRef& w) {
    std::lock_guard g(g_lock);
    handles().erase(reinterpret_cast<uintptr_t>(w->hwnd));
    for (auto& [id, h] : w->controls) handles().erase(reinterpret_cast<uintptr_t>(h));
}

// The window behind a handle, closed ones included while they still have a record.
bool find(HWND hwnd, Target& t) {
    if (!hwnd) return false;
    std::lock_guard g(g_lock);
    auto it = handles().find(reinterpret_cast<uintptr_t>(hwnd));
    if (it == handles().end()) return false;
    t = it->second;
    return true;
}

// The target of a live window's handle; false with ERROR_INVALID_WINDOW_HANDLE otherwise.
bool find_live(HWND hwnd, Target& t) {
    if (find(hwnd, t)) {
        std::lock_guard g(t.win->lock);
        if (t.win->receiver) return true;
    }
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
}

// The state of one SendMessageW from another thread.
struct Call {
    bool started = false;
    bool done = false;
    LRESULT result = 0;
};

// Runs fn with the receiver on the receiver's thread, unless the window has closed. Counts the handler
// as running meanwhile; the last handler of a closed window marks it idle.
template <class F> bool run_handler(const WindowRef& w, Call* call, F&& fn) {
    WindowReceiver* r;
    {
        std::lock_guard g(w->lock);
        if (!w->receiver) return false;
        r = w->receiver;
        ++w->busy;
        if (call) call->started = true;
    }
    struct Done {
        const WindowRef& w;
        Call* call;
        LRESULT result = 0;
        ~Done() {
            bool last;
            {
                std::lock_guard g(w->lock);
                if (call) {
                    call->result = result;
                    call->done = true;
                }
                --w->busy;
                last = w->finished();
                if (last && w->idle) SetEvent(w->idle);
                w->changed.notify_all();
            }
            if (last) forget(w);
        }
    } done{w, call};
    done.result = fn(*r); // the receiver may be gone after this: only the record is touched
    return true;
}

LRESULT dispatch(WindowReceiver& r, int id, UINT msg, WPARAM wParam, LPARAM lParam) {
    return id == 0 ? r.handle(msg, wParam, lParam) : r.control_message(id, msg, wParam, lParam);
}

// Runs fn on the receiver's thread and waits for it: directly on that thread, else through the post
// hook. False (ERROR_INVALID_WINDOW_HANDLE) when the window closed before fn ran.
bool call_on_receiver(const Target& t, const std::function<LRESULT(WindowReceiver&)>& fn, LRESULT* out) {
    const WindowRef& w = t.win;
    if (w->thread == GetCurrentThreadId()) {
        if (run_handler(w, nullptr, [&](WindowReceiver& r) { return *out = fn(r); })) return true;
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    auto call = std::make_shared<Call>();
    std::unique_lock l(w->lock);
    if (!w->receiver) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    bool queued = false;
    try {
        // fn refers to the sender's stack: it runs only while the sender waits below.
        queued = w->receiver->post([w, call, fn]() { run_handler(w, call.get(), fn); });
    } catch (...) {
    }
    if (!queued) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return false;
    }
    w->changed.wait(l, [&] { return call->done || (!w->receiver && !call->started); });
    if (!call->done) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    *out = call->result;
    return true;
}

// Messages whose parameters point into the sender's memory cannot be posted.
bool sync_only(UINT msg) {
    return msg == WM_SETTEXT || msg == WM_GETTEXT || msg == EM_REPLACESEL || msg == EM_GETSEL;
}

} // namespace

// ---- WindowReceiver ----

WindowReceiver::~WindowReceiver() {
    detach();
}

HWND WindowReceiver::attach() {
    if (m_hwnd) return m_hwnd;
    auto w = std::make_shared<Window>();
    w->receiver = this;
    w->thread = GetCurrentThreadId();
    w->hwnd = new_handle();
    {
        std::lock_guard g(g_lock);
        handles()[reinterpret_cast<uintptr_t>(w->hwnd)] = Target{w, 0};
    }
    m_thread = w->thread;
    m_hwnd = w->hwnd;
    return m_hwnd;
}

void WindowReceiver::detach() {
    if (!m_hwnd) return;
    Target t;
    HWND h = m_hwnd;
    m_hwnd = nullptr;
    m_selection.clear();
    if (!find(h, t)) return;
    bool last;
    {
        std::lock_guard g(t.win->lock);
        t.win->receiver = nullptr;
        last = t.win->finished();
        if (last && t.win->idle) SetEvent(t.win->idle);
        t.win->changed.notify_all();
    }
    if (last) forget(t.win);
}

HWND WindowReceiver::add_control(int id) {
    if (!m_hwnd || id == 0) return nullptr;
    std::lock_guard g(g_lock);
    auto it = handles().find(reinterpret_cast<uintptr_t>(m_hwnd));
    if (it == handles().end()) return nullptr;
    WindowRef w = it->second.win;
    auto c = w->controls.find(id);
    if (c != w->controls.end()) return c->second;
    HWND h = new_handle();
    w->controls[id] = h;
    handles()[reinterpret_cast<uintptr_t>(h)] = Target{w, id};
    return h;
}

LRESULT WindowReceiver::handle(UINT msg, WPARAM wParam, LPARAM lParam) {
    return default_handle(msg, wParam, lParam);
}

LRESULT WindowReceiver::control_message(int id, UINT msg, WPARAM wParam, LPARAM lParam) {
    // The selection, resolved against the current text: start -1 is the end, end -1 (or past it) too.
    auto selection = [&](size_t& start, size_t& end) {
        size_t len = text(id).size();
        auto it = m_selection.find(id);
        long s = it == m_selection.end() ? 0 : it->second.first;
        long e = it == m_selection.end() ? 0 : it->second.second;
        start = s < 0 || (size_t)s > len ? len : (size_t)s;
        end = s < 0 || e < 0 || (size_t)e > len ? len : (size_t)e;
        if (start > end) std::swap(start, end);
    };
    switch (msg) {
    case WM_SETTEXT:
        return set_text(id, lParam ? reinterpret_cast<const WCHAR*>(lParam) : u"") ? TRUE : FALSE;
    case WM_GETTEXT: {
        auto* buf = reinterpret_cast<WCHAR*>(lParam);
        if (!buf || wParam == 0) return 0;
        std::u16string s = text(id);
        size_t n = std::min(s.size(), (size_t)wParam - 1);
        std::copy_n(s.data(), n, buf);
        buf[n] = 0;
        return (LRESULT)n;
    }
    case WM_GETTEXTLENGTH:
        return (LRESULT)text(id).size();
    case PBM_SETPOS:
        return set_progress_pos(id, (int)wParam);
    case PBM_GETPOS:
        return progress_pos(id);
    case EM_SETSEL:
        m_selection[id] = {(long)(int)wParam, (long)(int)lParam};
        return 0;
    case EM_GETSEL: {
        size_t s, e;
        selection(s, e);
        if (wParam) *reinterpret_cast<DWORD*>(wParam) = (DWORD)s;
        if (lParam) *reinterpret_cast<DWORD*>(lParam) = (DWORD)e;
        return MAKELONG(s, e);
    }
    case EM_REPLACESEL: {
        std::u16string t = lParam ? reinterpret_cast<const WCHAR*>(lParam) : u"";
        size_t s, e;
        selection(s, e);
        if (s == text(id).size())
            append_text(id, t);
        else
            replace_text(id, s, e, t);
        m_selection[id] = {(long)(s + t.size()), (long)(s + t.size())}; // the caret after the new text
        return 0;
    }
    default:
        return 0;
    }
}

int WindowReceiver::set_progress_pos(int, int) {
    return 0;
}
int WindowReceiver::progress_pos(int) {
    return 0;
}
bool WindowReceiver::set_text(int, const std::u16string&) {
    return false;
}
std::u16string WindowReceiver::text(int) {
    return {};
}

void WindowReceiver::append_text(int id, const std::u16string& t) {
    size_t len = text(id).size();
    replace_text(id, len, len, t);
}

void WindowReceiver::replace_text(int id, size_t start, size_t end, const std::u16string& t) {
    std::u16string s = text(id);
    start = std::min(start, s.size());
    end = std::clamp(end, start, s.size());
    set_text(id, s.substr(0, start) + t + s.substr(end));
}

int WindowReceiver::message_box(const std::u16string&, const std::u16string&, UINT) {
    return 0;
}

// ---- QueueReceiver ----

QueueReceiver::QueueReceiver() {
    attach();
}

QueueReceiver::~QueueReceiver() {
    detach();
}

bool QueueReceiver::post(std::function<void()> task) {
    {
        std::lock_guard g(m_lock);
        m_queue.push_back(std::move(task));
    }
    m_ready.notify_one();
    return true;
}

size_t QueueReceiver::pump(DWORD ms) {
    if (GetCurrentThreadId() != thread_id()) return 0;
    size_t n = 0;
    std::unique_lock l(m_lock);
    auto ready = [&] { return !m_queue.empty(); };
    if (ms == INFINITE)
        m_ready.wait(l, ready);
    else if (!m_ready.wait_for(l, std::chrono::milliseconds(ms), ready))
        return 0;
    while (!m_queue.empty()) {
        std::function<void()> task = std::move(m_queue.front());
        m_queue.pop_front();
        l.unlock();
        task();
        ++n;
        l.lock();
    }
    return n;
}

bool QueueReceiver::run_until(const std::function<bool()>& pred, DWORD ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return pred();
        // Short slices, so a condition that another thread makes true without posting is seen soon.
        pump((DWORD)std::min<int64_t>(left.count(), 10));
    }
    return true;
}

LRESULT QueueReceiver::handle(UINT msg, WPARAM wParam, LPARAM lParam) {
    Op op(Op::Message);
    op.msg = msg;
    op.wParam = wParam;
    op.lParam = lParam;
    m_log.push_back(op);
    return on_message ? on_message(msg, wParam, lParam) : default_handle(msg, wParam, lParam);
}

int QueueReceiver::set_progress_pos(int id, int pos) {
    int old = m_pos[id];
    m_pos[id] = pos;
    Op op(Op::Progress);
    op.id = id;
    op.value = pos;
    m_log.push_back(op);
    return old;
}

int QueueReceiver::progress_pos(int id) {
    return m_pos[id];
}

bool QueueReceiver::set_text(int id, const std::u16string& t) {
    m_text[id] = t;
    Op op(Op::Text);
    op.id = id;
    op.text = t;
    m_log.push_back(op);
    return true;
}

std::u16string QueueReceiver::text(int id) {
    auto it = m_text.find(id);
    return it == m_text.end() ? std::u16string() : it->second;
}

void QueueReceiver::append_text(int id, const std::u16string& t) {
    m_text[id] += t;
    Op op(Op::Append);
    op.id = id;
    op.text = t;
    m_log.push_back(op);
}

void QueueReceiver::replace_text(int id, size_t start, size_t end, const std::u16string& t) {
    std::u16string& s = m_text[id];
    start = std::min(start, s.size());
    end = std::clamp(end, start, s.size());
    s = s.substr(0, start) + t + s.substr(end);
    Op op(Op::Replace);
    op.id = id;
    op.text = t;
    m_log.push_back(op);
}

int QueueReceiver::message_box(const std::u16string& t, const std::u16string& caption, UINT type) {
    int answer = on_box ? on_box(t, caption, type) : 0;
    Op op(Op::Box);
    op.msg = type;
    op.value = answer;
    op.text = t;
    op.caption = caption;
    m_log.push_back(op);
    return answer;
}

// ---- Waiting for a window's answer ----

void SetMessageBoxHandler(MessageBoxHandler handler) {
    std::lock_guard g(g_boxLock);
    box_handler() = std::move(handler);
}

DWORD WaitForWindowReply(HWND hwnd, HANDLE event, DWORD milliseconds) {
    // The answer may have come before the window finished.
    auto last_look = [event]() -> DWORD {
        if (WaitForSingleObject(event, 0) == WAIT_OBJECT_0) return WAIT_OBJECT_0;
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return WAIT_FAILED;
    };
    Target t;
    if (!find(hwnd, t)) return last_look();
    HANDLE idle;
    {
        std::lock_guard g(t.win->lock);
        if (!t.win->idle) t.win->idle = CreateEventW(nullptr, TRUE, t.win->finished(), nullptr);
        idle = t.win->idle;
    }
    if (!idle) return WAIT_FAILED;
    HANDLE both[2] = {event, idle};
    DWORD r = WaitForMultipleObjects(2, both, FALSE, milliseconds);
    if (r == WAIT_OBJECT_0 + 1) return last_look();
    return r; // t keeps idle open until here
}

} // namespace qor

using namespace qor;

BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    Target t;
    if (!find_live(hwnd, t)) return FALSE;
    if (sync_only(msg)) {
        SetLastError(ERROR_MESSAGE_SYNC_ONLY);
        return FALSE;
    }
    const WindowRef& w = t.win;
    std::lock_guard g(w->lock);
    if (!w->receiver) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    bool queued = false;
    try {
        int id = t.id;
        queued = w->receiver->post([w, id, msg, wParam, lParam]() {
            run_handler(w, nullptr, [&](WindowReceiver& r) { return dispatch(r, id, msg, wParam, lParam); });
        });
    } catch (...) {
    }
    if (!queued) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return FALSE;
    }
    return TRUE;
}

LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    Target t;
    if (!find_live(hwnd, t)) return 0;
    LRESULT result = 0;
    int id = t.id;
    if (!call_on_receiver(
            t, [&](WindowReceiver& r) { return dispatch(r, id, msg, wParam, lParam); }, &result))
        return 0;
    return result;
}

BOOL IsWindow(HWND hwnd) {
    Target t;
    if (!find(hwnd, t)) return FALSE;
    std::lock_guard g(t.win->lock);
    return t.win->receiver ? TRUE : FALSE;
}

DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId) {
    Target t;
    if (!find_live(hwnd, t)) {
        if (processId) *processId = 0;
        return 0;
    }
    if (processId) *processId = (DWORD)getpid();
    return t.win->thread;
}

BOOL SetWindowTextW(HWND hwnd, LPCWSTR text) {
    return SendMessageW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : u"")) ? TRUE : FALSE;
}

int GetWindowTextW(HWND hwnd, LPWSTR buffer, int maxCount) {
    if (!buffer || maxCount <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    buffer[0] = 0;
    return (int)SendMessageW(hwnd, WM_GETTEXT, (WPARAM)maxCount, reinterpret_cast<LPARAM>(buffer));
}

int GetWindowTextLengthW(HWND hwnd) {
    return (int)SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0);
}

HWND GetDlgItem(HWND dialog, int id) {
    Target t;
    if (!find_live(dialog, t)) return nullptr;
    std::lock_guard g(g_lock);
    auto it = t.win->controls.find(id);
    if (t.id != 0 || it == t.win->controls.end()) {
        SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
        return nullptr;
    }
    return it->second;
}

int GetDlgCtrlID(HWND control) {
    Target t;
    if (!find_live(control, t)) return 0;
    return t.id;
}

HWND GetParent(HWND hwnd) {
    Target t;
    if (!find_live(hwnd, t)) return nullptr;
    if (t.id == 0) return nullptr;
    return t.win->hwnd;
}

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    if ((type & MB_TYPEMASK) > MB_RETRYCANCEL + 1 || (type & MB_ICONMASK) > MB_ICONASTERISK ||
        (type & MB_DEFMASK) > MB_DEFBUTTON4) {
        SetLastError(ERROR_INVALID_MSGBOX_STYLE);
        return 0;
    }
    std::u16string t = text ? text : u"";
    std::u16string c = caption ? caption : u"Error";
    if (!owner) {
        MessageBoxHandler h;
        {
            std::lock_guard g(g_boxLock);
            h = box_handler();
        }
        if (!h) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return 0;
        }
        return h(t, c, type);
    }
    Target target;
    if (!find_live(owner, target)) return 0;
    LRESULT answer = 0;
    if (!call_on_receiver(
            target, [&](WindowReceiver& r) { return (LRESULT)r.message_box(t, c, type); }, &answer))
        return 0;
    return (int)answer;
}
