// The worker progress channel: how engines on a worker thread report progress, texts, errors and
// questions to the program's user-interface thread.
//
// The program owns one THREAD_GUI_DATA record and hands it to the engines, which call the operations of
// THREAD_GUI_OPS through it. Progress requests and questions post WM_IDLE_UPDATE_PROGRESS or
// WM_IDLE_POPUP_DIALOG to owner_wnd and wait on ui_done_event until the user-interface thread has run
// slot 3 (the refresher) or slot 9 and set the event.
//
// Locks: data_mutex is always taken before request_mutex. A worker may hold data_mutex while it waits
// for the user-interface thread, so a refresher never takes data_mutex, frees info_text after showing it
// (or leaves it to be replaced) and sets ui_done_event last.
//
// A request never waits for a window that cannot answer: when owner_wnd has closed (its handle is dead)
// or the request comes on owner_wnd's own thread, it returns at once, sets stop_request so the job ends,
// and a question answers DLG_CANCEL. With owner_wnd 0 nothing is posted and a question from a worker
// answers DLG_OK.
#pragma once
#include "QorHeap.h"
#include <qorwin.h>
#include <atomic>

// Message-box types, buttons and answers.
#define DLG_INFO 1
#define DLG_WARNING 2
#define DLG_ERROR 3
#define DLG_QUESTION 6
#define DLG_YES 2
#define DLG_NO 4
#define DLG_OK 8
#define DLG_RETRY 16
#define DLG_IGNORE 32
#define DLG_CANCEL 64

// The channel's messages, posted with wParam 0 and lParam 0 to owner_wnd.
#define WM_IDLE_UPDATE_PROGRESS (WM_USER + 1000)
#define WM_IDLE_POPUP_DIALOG (WM_USER + 1001)

// The engines' shared message buffer: 10,240 bytes, 5,120 characters.
#define QOR_MSG_BUFFER_BYTES 10240
#define QOR_MSG_BUFFER_CHARS 5120

struct THREAD_GUI_OPS;

struct THREAD_GUI_DATA {
    HWND prompt_wnd;       // shows prompt_text
    HWND sub_prompt_wnd;   // shows sub_prompt_text
    HWND sub_progress_wnd; // progress bar at sub_percent
    HWND progress_wnd;     // progress bar at percent
    HWND sub_percent_wnd;  // "%d %%" of sub_percent
    HWND percent_wnd;      // "%d %%" of percent
    HWND reserved_wnd;     // stored, read by nothing
    HWND remain_time_wnd;  // for a program's own refresher
    HWND owner_wnd;        // receives the channel's messages and owns the boxes; 0: nothing is posted
    HWND info_box_wnd;     // rich edit to which info_text is appended
    UINT64 sub_progress_total;
    UINT64 sub_progress_done;
    double sub_progress_factor; // worker units to whole-operation units
    UINT64 total;
    UINT64 remain;
    DWORD start_time; // seconds, low 32 bits of the calendar time
    DWORD elapsed_secs;
    DWORD remain_secs;
    DWORD percent;
    DWORD sub_percent;
    WCHAR* info_text; // heap texts owned by the record, or NULL
    WCHAR* prompt_text;
    WCHAR* sub_prompt_text;
    DWORD dlg_type; // the pending question
    DWORD dlg_buttons;
    DWORD dlg_result;
    WCHAR* dlg_text;
    WCHAR* strings[6]; // the sixth is the caption of every box
    BOOL quiet;        // nothing is shown, questions answer 0
    DWORD error_count;
    BOOL worker_running;
    BOOL stop_request; // written and read across threads: see libqorpub_is_stop_requested
    HANDLE worker_thread;
    HANDLE ui_done_event; // auto-reset
    HANDLE data_mutex;
    HANDLE request_mutex;
    THREAD_GUI_OPS* ops;
};

// Slot 11 takes its arguments packed; call it as ops->throw_dlg(record, type, buttons, u"format", ...),
// which checks the arguments against the format as qor_format does.
using QOR_THROW_DLG_PROC = DWORD (*)(THREAD_GUI_DATA* record, DWORD type, DWORD buttons, const WCHAR* format,
                                     const qor::fmt::Arg* args, size_t count);
struct QOR_THROW_DLG_SLOT {
    QOR_THROW_DLG_PROC proc;
    template <class... A>
    DWORD operator()(THREAD_GUI_DATA* record, DWORD type, DWORD buttons, qor::fmt::WFormat<A...> format,
                     const A&... a) const {
        const qor::fmt::Arg args[sizeof...(A) + 1] = {qor::fmt::make_arg(a)..., qor::fmt::Arg()};
        return proc(record, type, buttons, format.str, args, sizeof...(A));
    }
};

using QOR_POPUP_DIALOG_PROC = DWORD (*)(THREAD_GUI_DATA* record, HWND parent, DWORD type, DWORD buttons,
                                        const WCHAR* text);

// The process's operation table, shared by every record; writable (a program installs its refresher in
// idle_update_progress).
struct THREAD_GUI_OPS {
    // 0: sub_progress_total and the factor set, sub_progress_done 0 (no lock).
    void (*set_sub_progress_total)(THREAD_GUI_DATA* record, UINT64 subTotal, double factor);
    // 1: total = remain = total (no lock).
    void (*set_progress_total)(THREAD_GUI_DATA* record, UINT64 total);
    // 2: the sub-step advances by delta under data_mutex; a new sub_percent calls slot 4.
    void (*sub_progress_update)(THREAD_GUI_DATA* record, DWORD delta);
    // 3: the refresher, on the user-interface thread; sets ui_done_event last.
    int (*idle_update_progress)(THREAD_GUI_DATA* record);
    // 4: recomputes the percentages and has the user-interface thread refresh, waiting until it did.
    void (*update_percentage)(THREAD_GUI_DATA* record);
    // 5: info_text replaced by a copy of text (under data_mutex).
    void (*append_message_to_info_box)(THREAD_GUI_DATA* record, const WCHAR* text);
    // 6 and 7: sub_prompt_text replaced by a copy of text (under data_mutex).
    void (*set_prompt_message)(THREAD_GUI_DATA* record, const WCHAR* text);
    void (*set_sub_prompt_message)(THREAD_GUI_DATA* record, const WCHAR* text);
    // 8: shows a message box on the calling thread; the DLG_* answer, 0 when it could not be shown.
    QOR_POPUP_DIALOG_PROC popup_dialog_box;
    // 9: on the user-interface thread: asks the pending question, stores the answer, sets ui_done_event.
    int (*idle_popup_dialog)(THREAD_GUI_DATA* record);
    // 10: shows the system text of the calling thread's last error.
    void (*report_error)(THREAD_GUI_DATA* record);
    // 11: formats a text and asks it, through the user-interface thread while a worker runs.
    QOR_THROW_DLG_SLOT throw_dlg;
};
static_assert(sizeof(THREAD_GUI_OPS) == 12 * sizeof(void*));

QORAPI THREAD_GUI_OPS* libqorpub_get_thread_gui_ops();

// Record life cycle.
QORAPI BOOL libqorpub_init_thread_gui_data(THREAD_GUI_DATA* record);
QORAPI void libqorpub_destory_thread_gui_data(THREAD_GUI_DATA* record);
QORAPI THREAD_GUI_DATA* libqorpub_set_window_handle(THREAD_GUI_DATA* record, HWND prompt, HWND subPrompt,
                                                    HWND subProgress, HWND progress, HWND subPercent,
                                                    HWND percent, HWND reserved, HWND remainTime, HWND owner,
                                                    HWND infoBox);
QORAPI void libqorpub_set_strings(THREAD_GUI_DATA* record, const WCHAR* s0, const WCHAR* s1, const WCHAR* s2,
                                  const WCHAR* s3, const WCHAR* s4, const WCHAR* s5);

// The worker: started with the record as its argument; stopped by setting stop_request and polling up
// to polls times, 200 ms apart.
using QOR_GUI_THREAD_PROC = unsigned (*)(void* record);
QORAPI BOOL libqorpub_start_thread(THREAD_GUI_DATA* record, QOR_GUI_THREAD_PROC proc);
QORAPI BOOL libqorpub_stop_thread(THREAD_GUI_DATA* record, int polls);

// stop_request is set on one thread and polled on others: these read and write it atomically.
inline BOOL libqorpub_is_stop_requested(const THREAD_GUI_DATA* record) {
    return std::atomic_ref<BOOL>(const_cast<BOOL&>(record->stop_request)).load(std::memory_order_acquire);
}
inline void libqorpub_set_stop_request(THREAD_GUI_DATA* record, BOOL stop) {
    std::atomic_ref<BOOL>(record->stop_request).store(stop, std::memory_order_release);
}

// The operations (the table's initial contents).
QORAPI void libqorpub_set_sub_progress_total(THREAD_GUI_DATA* record, UINT64 subTotal, double factor);
QORAPI void libqorpub_set_progress_total(THREAD_GUI_DATA* record, UINT64 total);
QORAPI void libqorpub_sub_progress_update(THREAD_GUI_DATA* record, DWORD delta);
QORAPI int libqorpub_idle_update_progress(THREAD_GUI_DATA* record);
QORAPI void libqorpub_update_percentage(THREAD_GUI_DATA* record);
QORAPI void libqorpub_append_message_to_info_box(THREAD_GUI_DATA* record, const WCHAR* text);
QORAPI void libqorpub_set_prompt_message(THREAD_GUI_DATA* record, const WCHAR* text);
QORAPI void libqorpub_set_sub_prompt_message(THREAD_GUI_DATA* record, const WCHAR* text);
QORAPI DWORD libqorpub_popup_dialog_box(THREAD_GUI_DATA* record, HWND parent, DWORD type, DWORD buttons,
                                        const WCHAR* text);
QORAPI int libqorpub_idle_popup_dialog(THREAD_GUI_DATA* record);
QORAPI void libqorpub_report_error(THREAD_GUI_DATA* record);
QORAPI DWORD libqorpub_vthrow_dlg(THREAD_GUI_DATA* record, DWORD type, DWORD buttons, const WCHAR* format,
                                  const qor::fmt::Arg* args, size_t count);

// Formats a text and asks it (slot 11 of the record's table); 0 without a record.
template <class... A>
DWORD libqorpub_throw_dlg(THREAD_GUI_DATA* record, DWORD type, DWORD buttons, qor::fmt::WFormat<A...> format,
                          const A&... a) {
    if (!record || !record->ops) return 0;
    const qor::fmt::Arg args[sizeof...(A) + 1] = {qor::fmt::make_arg(a)..., qor::fmt::Arg()};
    return record->ops->throw_dlg.proc(record, type, buttons, format.str, args, sizeof...(A));
}

// An engine's error report: "%s(%d)-%s." with the source name, line and function, then the message,
// into the shared buffer (at most 5,119 characters); shown as a DLG_ERROR box with OK only while the
// reported flag is 0 (or when there is no flag), after which the flag is 1. Nothing without a record.
QORAPI void libqorpub_report_engine_error_v(THREAD_GUI_DATA* record, WCHAR* buffer, int* reported,
                                            const WCHAR* source, int line, const WCHAR* function,
                                            const WCHAR* format, const qor::fmt::Arg* args, size_t count);
template <class... A>
void libqorpub_report_engine_error(THREAD_GUI_DATA* record, WCHAR* buffer, int* reported, const WCHAR* source,
                                   int line, const WCHAR* function, qor::fmt::WFormat<A...> format,
                                   const A&... a) {
    const qor::fmt::Arg args[sizeof...(A) + 1] = {qor::fmt::make_arg(a)..., qor::fmt::Arg()};
    libqorpub_report_engine_error_v(record, buffer, reported, source, line, function, format.str, args,
                                    sizeof...(A));
}
