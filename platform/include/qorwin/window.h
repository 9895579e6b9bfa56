// Windows and window messages as the engines and libraries see them.
//
// A window handle (HWND) is a handle of ours, never reused: once its window closes the handle stays
// dead. A window is a receiver (qor::WindowReceiver) registered for a handle; its child controls have
// handles of their own that lead to the same receiver with the control's id. Every message is handled
// on the receiver's thread (the thread that attached it):
// - PostMessageW queues the message through the receiver's post hook and returns at once;
// - SendMessageW on the receiver's thread calls the handler directly; from another thread it waits
//   until the receiver's thread has handled it, and fails (0, ERROR_INVALID_WINDOW_HANDLE) when the
//   window closes before the message was handled;
// - MessageBoxW shows the box through the owner's receiver, on its thread, like a send.
// Messages still queued when a window closes are dropped; once a window is closed and its last running
// handler has returned, none of its handlers runs again.
//
// The user-interface library registers its windows; qor::QueueReceiver is a plain receiver with its own
// queue, for engines and tests.
#pragma once
#include "types.h"
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <deque>
#include <string>
#include <vector>

#ifndef ERROR_MESSAGE_SYNC_ONLY
#define ERROR_MESSAGE_SYNC_ONLY 1159L
#endif
#ifndef ERROR_INVALID_WINDOW_HANDLE
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#endif
#ifndef ERROR_CONTROL_ID_NOT_FOUND
#define ERROR_CONTROL_ID_NOT_FOUND 1421L
#endif
#ifndef ERROR_INVALID_MSGBOX_STYLE
#define ERROR_INVALID_MSGBOX_STYLE 1438L
#endif
#ifndef ERROR_NOT_ENOUGH_QUOTA
#define ERROR_NOT_ENOUGH_QUOTA 1816L
#endif

// Messages.
#define WM_SETTEXT 0x000Cu
#define WM_GETTEXT 0x000Du
#define WM_GETTEXTLENGTH 0x000Eu
#define WM_USER 0x0400u

// Edit and rich-edit controls. EM_SETSEL (start, end) in UTF-16 units: end -1 is the end of the text,
// start -1 puts the selection (empty) at the end; EM_REPLACESEL (canUndo, text) replaces the selection,
// so after EM_SETSEL (-1, -1) it appends.
#define EM_GETSEL 0x00B0u
#define EM_SETSEL 0x00B1u
#define EM_REPLACESEL 0x00C2u

// Progress bars.
#define PBM_SETPOS (WM_USER + 2)
#define PBM_GETPOS (WM_USER + 8)

// Message boxes: buttons, icons, default button, modality and extras.
#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ABORTRETRYIGNORE 0x00000002u
#define MB_YESNOCANCEL 0x00000003u
#define MB_YESNO 0x00000004u
#define MB_RETRYCANCEL 0x00000005u
#define MB_ICONHAND 0x00000010u
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONEXCLAMATION 0x00000030u
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONASTERISK 0x00000040u
#define MB_ICONINFORMATION MB_ICONASTERISK
#define MB_DEFBUTTON1 0x00000000u
#define MB_DEFBUTTON2 0x00000100u
#define MB_DEFBUTTON3 0x00000200u
#define MB_DEFBUTTON4 0x00000300u
#define MB_APPLMODAL 0x00000000u
#define MB_SYSTEMMODAL 0x00001000u
#define MB_TASKMODAL 0x00002000u
#define MB_SETFOREGROUND 0x00010000u
#define MB_TOPMOST 0x00040000u
#define MB_SERVICE_NOTIFICATION 0x00200000u
#define MB_TYPEMASK 0x0000000Fu
#define MB_ICONMASK 0x000000F0u
#define MB_DEFMASK 0x00000F00u

// Message-box answers.
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7

QORAPI BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
QORAPI LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
QORAPI BOOL IsWindow(HWND hwnd);
// The id of the thread that handles the window's messages, 0 for a dead handle; *processId when given.
QORAPI DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId);
QORAPI BOOL SetWindowTextW(HWND hwnd, LPCWSTR text);
QORAPI int GetWindowTextW(HWND hwnd, LPWSTR buffer, int maxCount);
QORAPI int GetWindowTextLengthW(HWND hwnd);
// The handle of a control of the window by its id (NULL, ERROR_CONTROL_ID_NOT_FOUND), and back.
QORAPI HWND GetDlgItem(HWND dialog, int id);
QORAPI int GetDlgCtrlID(HWND control);
QORAPI HWND GetParent(HWND hwnd);
// The answer (ID*), or 0 when the box cannot be shown: a dead owner (ERROR_INVALID_WINDOW_HANDLE), a
// bad style (ERROR_INVALID_MSGBOX_STYLE), or no owner and no box handler (ERROR_NOT_SUPPORTED).
QORAPI int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

namespace qor {

// A window: handles the messages of its handle and of its controls on the thread that attached it.
// A derived class calls attach() when it is ready for messages and detach() first thing in its
// destructor, both on the receiver's thread.
class QORAPI WindowReceiver {
public:
    WindowReceiver() = default;
    virtual ~WindowReceiver();
    WindowReceiver(const WindowReceiver&) = delete;
    WindowReceiver& operator=(const WindowReceiver&) = delete;

    // Registers the window; the calling thread becomes the receiver's thread. Returns the new handle.
    HWND attach();
    // The window closes: its handle and its controls' handles die, queued messages are dropped and
    // senders waiting for an answer return. Called again it does nothing.
    void detach();
    HWND hwnd() const { return m_hwnd; }
    DWORD thread_id() const { return m_thread; }
    // Gives control id (not 0) a handle of its own (the same handle when called again); NULL when the
    // window is not attached.
    HWND add_control(int id);

    // Runs a task on the receiver's thread soon, in the order posted; false when it cannot be queued.
    // Called from any thread; must not block.
    virtual bool post(std::function<void()> task) = 0;

    // A message for the window itself. The default handles the text and control messages as for a
    // control of id 0 and answers 0 to the rest.
    virtual LRESULT handle(UINT msg, WPARAM wParam, LPARAM lParam);
    // A message for one of the controls; the default turns the text, edit and progress-bar messages
    // into the operations below.
    virtual LRESULT control_message(int id, UINT msg, WPARAM wParam, LPARAM lParam);

    // Window operations (id 0 is the window itself), always on the receiver's thread.
    virtual int set_progress_pos(int id, int pos); // previous position
    virtual int progress_pos(int id);
    virtual bool set_text(int id, const std::u16string& text);
    virtual std::u16string text(int id);
    // Appends to a rich edit (EM_REPLACESEL at the end of the text).
    virtual void append_text(int id, const std::u16string& text);
    // Replaces [start, end) of the text; the default rewrites the whole text.
    virtual void replace_text(int id, size_t start, size_t end, const std::u16string& text);
    // Shows a message box owned by the window; returns an ID* answer, 0 when it cannot be shown.
    virtual int message_box(const std::u16string& text, const std::u16string& caption, UINT type);

    // Handling for the messages nobody else handles (the default of handle()).
    LRESULT default_handle(UINT msg, WPARAM wParam, LPARAM lParam) {
        return control_message(0, msg, wParam, lParam);
    }

private:
    HWND m_hwnd = nullptr;
    DWORD m_thread = 0;
    std::map<int, std::pair<long, long>> m_selection; // per edit control, touched on the receiver's thread
};

// A receiver with its own queue: messages are handled by the thread that created it, while that thread
// pumps. Controls keep their text and position in memory, and every operation is logged.
class QORAPI QueueReceiver : public WindowReceiver {
public:
    // One operation done on the window or a control, in order.
    struct Op {
        enum Kind { Message, Progress, Text, Append, Replace, Box };
        explicit Op(Kind k) : kind(k) {}
        Kind kind;
        int id = 0;             // control id (0: the window)
        UINT msg = 0;           // Message: the message; Box: the type
        WPARAM wParam = 0;      // Message
        LPARAM lParam = 0;      // Message
        int value = 0;          // Progress: the position; Box: the answer
        std::u16string text;    // Text, Append, Replace; Box: the text
        std::u16string caption; // Box
    };

    // Attached on the calling thread.
    QueueReceiver();
    ~QueueReceiver() override;

    // Closes the window (the handle dies) while the object stays; on the receiver's thread.
    void close() { detach(); }

    // Runs queued work on the receiver's thread: waits up to ms for the first item, then runs what is
    // queued without waiting. Returns the number of items run; 0 at once on another thread.
    size_t pump(DWORD ms);
    // Pumps until pred() holds or ms have passed; returns pred().
    bool run_until(const std::function<bool()>& pred, DWORD ms);

    // Handlers, set before other threads use the window. on_message gets the messages of the window
    // itself (default_handle() when unset); on_box answers message boxes (0 when unset).
    std::function<LRESULT(UINT msg, WPARAM wParam, LPARAM lParam)> on_message;
    std::function<int(const std::u16string& text, const std::u16string& caption, UINT type)> on_box;

    // The log and the controls' state: read on the receiver's thread, or after it stopped pumping.
    const std::vector<Op>& log() const { return m_log; }

    bool post(std::function<void()> task) override;
    LRESULT handle(UINT msg, WPARAM wParam, LPARAM lParam) override;
    int set_progress_pos(int id, int pos) override;
    int progress_pos(int id) override;
    bool set_text(int id, const std::u16string& text) override;
    std::u16string text(int id) override;
    void append_text(int id, const std::u16string& text) override;
    void replace_text(int id, size_t start, size_t end, const std::u16string& text) override;
    int message_box(const std::u16string& text, const std::u16string& caption, UINT type) override;

private:
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<std::function<void()>> m_queue;
    std::vector<Op> m_log;
    std::map<int, std::u16string> m_text;
    std::map<int, int> m_pos;
};

// Message boxes without an owner: the handler the user-interface library (or a test) installs; it is
// called on the asking thread. An empty handler removes it.
using MessageBoxHandler =
    std::function<int(const std::u16string& text, const std::u16string& caption, UINT type)>;
QORAPI void SetMessageBoxHandler(MessageBoxHandler handler);

// Waits for an answer that the window's handler gives by setting event (a request posted to the window
// earlier). WAIT_OBJECT_0 when the event was signalled (and taken); WAIT_TIMEOUT; WAIT_FAILED with
// ERROR_INVALID_WINDOW_HANDLE when the window has closed and none of its handlers runs any more, so the
// answer will never come.
QORAPI DWORD WaitForWindowReply(HWND hwnd, HANDLE event, DWORD milliseconds);

} // namespace qor
