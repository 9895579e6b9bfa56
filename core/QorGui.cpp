// The worker progress channel.
#include "QorGui.h"
#include <cmath>
#include <cstring>
#include <ctime>

namespace {

// Shown by the message box when a question comes without a text.
const WCHAR k_no_text[] = u"????????????";

// Takes the pointer by reference and clears it, so that a later replace or the final clean-up does
// not free it twice.
void free_text(WCHAR*& p) {
    libqorpub_xfree(p);
    p = nullptr;
}

void replace_text(WCHAR*& field, const WCHAR* text) {
    free_text(field);
    field = libqorpub_strdup(text);
}

// Cut to 32 bits; differences stay right because unsigned subtraction wraps the same way.
DWORD now_secs() {
    return (DWORD)(uint64_t)time(nullptr);
}

// A request from the owner window's own thread would wait for the thread that is waiting.
bool on_owner_thread(HWND owner) {
    return owner && GetWindowThreadProcessId(owner, nullptr) == GetCurrentThreadId();
}

// ask_through_ui tells these apart: NoWindow leaves its preset answer standing, GaveUp turns it
// into DLG_CANCEL.
enum class Reply { Answered, NoWindow, GaveUp };

// Posts msg to the owner window and waits until its thread has handled it (request_mutex held). When
// the window has closed, or closes before its handler ran, nothing will answer: the job is told to stop.
Reply request_ui(THREAD_GUI_DATA* rec, UINT msg) {
    HWND owner = rec->owner_wnd;
    // Without an owner window the job simply runs on; no stop is requested.
    if (!owner) return Reply::NoWindow;
    // The handler on the window's thread sets ui_done_event as its last step. The wait also ends
    // when the window goes away, so a closed window cannot hold the worker forever.
    if (PostMessageW(owner, msg, 0, 0) &&
        qor::WaitForWindowReply(owner, rec->ui_done_event, INFINITE) == WAIT_OBJECT_0)
        return Reply::Answered;
    libqorpub_set_stop_request(rec, TRUE);
    return Reply::GaveUp;
}

// Asks a question through the user-interface thread; takes over text (a heap text, or NULL).
DWORD ask_through_ui(THREAD_GUI_DATA* rec, DWORD type, DWORD buttons, WCHAR* text) {
    if (on_owner_thread(rec->owner_wnd)) {
        // The text was handed over with the call, so it is freed on this path too.
        libqorpub_xfree(text);
        libqorpub_set_stop_request(rec, TRUE);
        return DLG_CANCEL;
    }
    // data_mutex is taken before request_mutex, the same order as in
    // libqorpub_sub_progress_update; the reverse could deadlock two threads. Both stay held during
    // the wait, so the dlg_ fields belong to one question at a time. The handlers on the window's
    // thread therefore must not take either mutex.
    WaitForSingleObject(rec->data_mutex, INFINITE);
    free_text(rec->dlg_text);
    rec->dlg_text = text;
    rec->dlg_type = type;
    rec->dlg_buttons = buttons;
    // The answer that stands when there is no owner window.
    rec->dlg_result = DLG_OK;
    WaitForSingleObject(rec->request_mutex, INFINITE);
    if (request_ui(rec, WM_IDLE_POPUP_DIALOG) == Reply::GaveUp) rec->dlg_result = DLG_CANCEL;
    ReleaseMutex(rec->request_mutex);
    free_text(rec->dlg_text);
    // Copied before the release, after which another thread's question may overwrite it.
    DWORD answer = rec->dlg_result;
    ReleaseMutex(rec->data_mutex);
    return answer;
}

// Filled by position, so the entries must follow the order of the members of THREAD_GUI_OPS.
THREAD_GUI_OPS g_ops = {
    libqorpub_set_sub_progress_total, libqorpub_set_progress_total,     libqorpub_sub_progress_update,
    libqorpub_idle_update_progress,   libqorpub_update_percentage,      libqorpub_append_message_to_info_box,
    libqorpub_set_prompt_message,     libqorpub_set_sub_prompt_message, libqorpub_popup_dialog_box,
    libqorpub_idle_popup_dialog,      libqorpub_report_error,           {libqorpub_vthrow_dlg},
};

} // namespace

// The table is writable and shared: a changed entry takes effect for every record that points to
// it.
THREAD_GUI_OPS* libqorpub_get_thread_gui_ops() {
    return &g_ops;
}

// ---- Record life cycle ----

BOOL libqorpub_init_thread_gui_data(THREAD_GUI_DATA* rec) {
    if (!rec) return FALSE;
    // Old contents are overwritten, not freed, so a record in use must be destroyed before it is
    // initialized again.
    memset(rec, 0, sizeof(*rec));
    // Auto-reset: one SetEvent releases one wait, so an answer already taken cannot satisfy the
    // next request.
    rec->ui_done_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (rec->ui_done_event) rec->data_mutex = CreateMutexW(nullptr, FALSE, nullptr);
    if (rec->data_mutex) rec->request_mutex = CreateMutexW(nullptr, FALSE, nullptr);
    // Each object is created only if the one before it was, so the last handle tells whether all
    // three exist.
    if (!rec->request_mutex) {
        // Saved because the clean-up below could replace the error the caller wants to see.
        DWORD err = GetLastError();
        if (rec->ui_done_event) CloseHandle(rec->ui_done_event);
        if (rec->data_mutex) CloseHandle(rec->data_mutex);
        memset(rec, 0, sizeof(*rec));
        SetLastError(err);
        return FALSE;
    }
    rec->ops = &g_ops;
    return TRUE;
}

// The worker must have ended first: it waits on these handles and uses these texts.
void libqorpub_destory_thread_gui_data(THREAD_GUI_DATA* rec) {
    if (!rec) return;
    for (HANDLE h : {rec->ui_done_event, rec->data_mutex, rec->request_mutex})
        if (h) CloseHandle(h);
    free_text(rec->info_text);
    free_text(rec->prompt_text);
    free_text(rec->sub_prompt_text);
    free_text(rec->dlg_text);
    for (WCHAR*& s : rec->strings) free_text(s);
    // With everything zero, a second call finds no handle or text to release.
    memset(rec, 0, sizeof(*rec));
}

THREAD_GUI_DATA* libqorpub_set_window_handle(THREAD_GUI_DATA* rec, HWND prompt, HWND subPrompt,
                                             HWND subProgress, HWND progress, HWND subPercent, HWND percent,
                                             HWND reserved, HWND remainTime, HWND owner, HWND infoBox) {
    if (!rec) return rec;
    rec->prompt_wnd = prompt;
    rec->sub_prompt_wnd = subPrompt;
    rec->sub_progress_wnd = subProgress;
    rec->progress_wnd = progress;
    rec->sub_percent_wnd = subPercent;
    rec->percent_wnd = percent;
    rec->reserved_wnd = reserved;
    rec->remain_time_wnd = remainTime;
    rec->owner_wnd = owner;
    rec->info_box_wnd = infoBox;
    // Zero is the value later percentages are compared with, so the first whole percent counts as
    // a change.
    rec->percent = 0;
    rec->sub_percent = 0;
    return rec;
}

void libqorpub_set_strings(THREAD_GUI_DATA* rec, const WCHAR* s0, const WCHAR* s1, const WCHAR* s2,
                           const WCHAR* s3, const WCHAR* s4, const WCHAR* s5) {
    if (!rec) return;
    const WCHAR* in[6] = {s0, s1, s2, s3, s4, s5};
    // Copies are kept, so the caller's strings may go away. strings[5] serves as the caption of
    // message boxes.
    for (int i = 0; i < 6; ++i) replace_text(rec->strings[i], in[i]);
}

// ---- The worker ----

BOOL libqorpub_start_thread(THREAD_GUI_DATA* rec, QOR_GUI_THREAD_PROC proc) {
    if (!rec || !proc) return FALSE;
    // Cleared before the thread exists; doing it afterwards could wipe out a stop request meant
    // for the new worker.
    libqorpub_set_stop_request(rec, FALSE);
    uintptr_t h = _beginthreadex(nullptr, 0, proc, rec, 0, nullptr);
    if (!h) return FALSE;
    rec->worker_thread = reinterpret_cast<HANDLE>(h);
    return TRUE;
}

// With polls of 0 or less it only makes the request, and TRUE does not mean the worker has ended.
// Otherwise it waits up to polls times 200 ms, 25 polls being 5 seconds. After FALSE the worker
// may still be running and using the record.
BOOL libqorpub_stop_thread(THREAD_GUI_DATA* rec, int polls) {
    if (!rec) return FALSE;
    libqorpub_set_stop_request(rec, TRUE);
    if (polls <= 0) return TRUE;
    // Each poll looks whether the worker has ended and gives it up to 200 ms more. Reading the exit code
    // of an ended worker also orders its last writes before the caller's reads.
    for (int i = 0; i < polls; ++i) {
        DWORD r = WaitForSingleObject(rec->worker_thread, 200);
        DWORD code;
        if (r == WAIT_OBJECT_0) return GetExitCodeThread(rec->worker_thread, &code);
        // Neither ended nor timed out: the wait itself failed, for instance on an invalid handle,
        // and repeating it would not help.
        if (r != WAIT_TIMEOUT) return FALSE;
    }
    return FALSE;
}

// ---- Progress and texts ----

void libqorpub_set_sub_progress_total(THREAD_GUI_DATA* rec, UINT64 subTotal, double factor) {
    // subTotal is in the units of the overall total; factor converts the deltas reported later
    // into those units.
    rec->sub_progress_total = subTotal;
    rec->sub_progress_factor = factor;
    rec->sub_progress_done = 0;
}

void libqorpub_set_progress_total(THREAD_GUI_DATA* rec, UINT64 total) {
    rec->total = total;
    // Progress is measured by what remains, so remain equal to total means 0 percent.
    rec->remain = total;
}

// With total 1000, sub total 400 and factor 2.0, a delta of 50 gives d = 100: remain falls to 900,
// the sub progress is 100 of 400 = 25 percent, and the overall value becomes 10 percent.
void libqorpub_sub_progress_update(THREAD_GUI_DATA* rec, DWORD delta) {
    WaitForSingleObject(rec->data_mutex, INFINITE);
    // A total of 0 means that no progress is shown, and it would be a divisor below.
    if (rec->total != 0 && rec->sub_progress_total != 0) {
        double scaled = (double)delta * rec->sub_progress_factor;
        // A negative or NaN product counts as 0; fractions are cut off at each call.
        UINT64 d = scaled > 0 ? (UINT64)scaled : 0;
        // Stops at 0, since the unsigned subtraction would otherwise wrap to a huge remainder.
        rec->remain = rec->remain > d ? rec->remain - d : 0;
        rec->sub_progress_done += d;
        if (rec->sub_progress_done > rec->sub_progress_total)
            rec->sub_progress_done = rec->sub_progress_total;
        DWORD p = (DWORD)(rec->sub_progress_done * 100 / rec->sub_progress_total);
        // Each update blocks until the window has drawn it, so only a new whole percent is passed
        // on.
        if (p != rec->sub_percent) {
            rec->sub_percent = p;
            rec->ops->update_percentage(rec); // still under data_mutex: texts cannot change meanwhile
        }
    }
    ReleaseMutex(rec->data_mutex);
}

void libqorpub_update_percentage(THREAD_GUI_DATA* rec) {
    if (rec->quiet) return;
    if (rec->total != 0 && !libqorpub_is_stop_requested(rec)) {
        // Computed in double so that a remain above total gives a negative value instead of
        // wrapping.
        double f = ((double)rec->total - (double)rec->remain) / (double)rec->total * 100.0;
        // Brought into the int32_t range first, because converting a double outside it is
        // undefined.
        f = std::trunc(std::fmax(std::fmin(f, 2147483647.0), -2147483648.0));
        DWORD p = (DWORD)(int32_t)f;
        if (p != rec->percent) {
            rec->elapsed_secs = now_secs() - rec->start_time;
            // Within the first second there is no rate yet, and the division would be by zero.
            if (rec->elapsed_secs != 0) {
                UINT64 done = rec->total > rec->remain ? rec->total - rec->remain : 0;
                // Whole units per second: 100 units done in 20 seconds give 5, and 900 remaining
                // then take 180 seconds. Below one unit per second the rate is 0 and the earlier
                // estimate stays.
                UINT64 rate = done / rec->elapsed_secs;
                if (rate != 0) rec->remain_secs = (DWORD)(rec->remain / rate);
            }
        }
        rec->percent = p;
    }
    // The owner's thread cannot wait for itself, so the job is told to stop instead.
    if (on_owner_thread(rec->owner_wnd)) {
        libqorpub_set_stop_request(rec, TRUE);
        return;
    }
    // One request at a time, so that the event answers the request that is waiting for it.
    WaitForSingleObject(rec->request_mutex, INFINITE);
    request_ui(rec, WM_IDLE_UPDATE_PROGRESS);
    ReleaseMutex(rec->request_mutex);
}

// The owner window's answer to WM_IDLE_UPDATE_PROGRESS, run on its thread while the worker waits.
// It takes no mutex, because the waiting worker may hold both. Windows left NULL are skipped.
int libqorpub_idle_update_progress(THREAD_GUI_DATA* rec) {
    WCHAR text[32];
    _snwprintf(text, 32, u"%d %%", (int)rec->sub_percent);
    if (rec->sub_progress_wnd) SendMessageW(rec->sub_progress_wnd, PBM_SETPOS, (WPARAM)rec->sub_percent, 0);
    if (rec->sub_percent_wnd) SetWindowTextW(rec->sub_percent_wnd, text);
    _snwprintf(text, 32, u"%d %%", (int)rec->percent);
    if (rec->progress_wnd) SendMessageW(rec->progress_wnd, PBM_SETPOS, (WPARAM)rec->percent, 0);
    if (rec->percent_wnd) SetWindowTextW(rec->percent_wnd, text);
    if (rec->info_box_wnd && rec->info_text) {
        // -1, -1 clears the selection, so EM_REPLACESEL inserts the text without overwriting any.
        SendMessageW(rec->info_box_wnd, EM_SETSEL, (WPARAM)-1, (LPARAM)-1);
        SendMessageW(rec->info_box_wnd, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(rec->info_text));
    }
    // Each text is shown once; if kept, it would be added to the box again at the next update.
    free_text(rec->info_text);
    if (rec->prompt_wnd && rec->prompt_text) SetWindowTextW(rec->prompt_wnd, rec->prompt_text);
    if (rec->sub_prompt_wnd && rec->sub_prompt_text)
        SetWindowTextW(rec->sub_prompt_wnd, rec->sub_prompt_text);
    free_text(rec->prompt_text);
    free_text(rec->sub_prompt_text);
    // Must come last: from here on the worker runs again and may replace the texts used above.
    SetEvent(rec->ui_done_event);
    return 0;
}

// Holds one pending text, which the next progress update shows; a second call before that update
// replaces the first text.
void libqorpub_append_message_to_info_box(THREAD_GUI_DATA* rec, const WCHAR* text) {
    WaitForSingleObject(rec->data_mutex, INFINITE);
    replace_text(rec->info_text, text);
    ReleaseMutex(rec->data_mutex);
}

void libqorpub_set_prompt_message(THREAD_GUI_DATA* rec, const WCHAR* text) {
    WaitForSingleObject(rec->data_mutex, INFINITE);
    replace_text(rec->sub_prompt_text, text);
    ReleaseMutex(rec->data_mutex);
}

void libqorpub_set_sub_prompt_message(THREAD_GUI_DATA* rec, const WCHAR* text) {
    libqorpub_set_prompt_message(rec, text);
}

// ---- Questions and errors ----

DWORD libqorpub_popup_dialog_box(THREAD_GUI_DATA* rec, HWND parent, DWORD type, DWORD buttons,
                                 const WCHAR* text) {
    UINT style;
    switch (type) {
    case DLG_WARNING:
        style = MB_ICONWARNING;
        break;
    case DLG_ERROR:
    case 4:
    case 5:
        style = MB_ICONERROR;
        break;
    case DLG_QUESTION:
        style = MB_ICONQUESTION;
        break;
    default:
        style = MB_ICONINFORMATION;
        break;
    }
    // The combination must match exactly; any other gets a plain OK box. The default button is the
    // last one, No or Cancel, except in the three-button retry box, where it is Retry.
    switch (buttons) {
    case DLG_YES | DLG_NO:
        style |= MB_YESNO | MB_DEFBUTTON2;
        break;
    case DLG_YES | DLG_NO | DLG_CANCEL:
        style |= MB_YESNOCANCEL | MB_DEFBUTTON3;
        break;
    case DLG_OK | DLG_CANCEL:
        style |= MB_OKCANCEL | MB_DEFBUTTON2;
        break;
    case DLG_RETRY | DLG_CANCEL:
        style |= MB_RETRYCANCEL | MB_DEFBUTTON2;
        break;
    case DLG_RETRY | DLG_IGNORE | DLG_CANCEL:
        style |= MB_ABORTRETRYIGNORE | MB_DEFBUTTON2;
        break;
    default:
        style |= MB_OK;
        break;
    }
    // strings[5] may still be NULL, in which case MessageBoxW uses its own title.
    const WCHAR* caption = rec ? rec->strings[5] : nullptr;
    switch (MessageBoxW(parent, text ? text : k_no_text, caption, style)) {
    case IDOK:
        return DLG_OK;
    case IDYES:
        return DLG_YES;
    case IDNO:
        return DLG_NO;
    case IDRETRY:
        return DLG_RETRY;
    case IDIGNORE:
        return DLG_IGNORE;
    case IDCANCEL:
    // The retry and ignore box has an Abort button in place of Cancel; both count as cancelled.
    case IDABORT:
        return DLG_CANCEL;
    default:
        // MessageBoxW returns 0 when it could not show the box.
        return 0;
    }
}

int libqorpub_idle_popup_dialog(THREAD_GUI_DATA* rec) {
    // The result is stored before the event is set, since the worker reads it as soon as it wakes.
    // The text stays with the asking thread, which frees it after the wait.
    rec->dlg_result =
        rec->ops->popup_dialog_box(rec, rec->owner_wnd, rec->dlg_type, rec->dlg_buttons, rec->dlg_text);
    SetEvent(rec->ui_done_event);
    return 0;
}

// Reports the thread's last error, so it has to be called directly after the failing call.
void libqorpub_report_error(THREAD_GUI_DATA* rec) {
    if (!rec || rec->quiet) return;
    WCHAR* sys = nullptr;
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                       FORMAT_MESSAGE_ALLOCATE_BUFFER,
                   nullptr, GetLastError(), 0, reinterpret_cast<LPWSTR>(&sys), 0, nullptr);
    // ask_through_ui takes over its text and releases it with libqorpub_xfree, while sys comes
    // from the system and needs LocalFree; hence the copy.
    if (rec->worker_running)
        ask_through_ui(rec, DLG_ERROR, DLG_OK, sys ? libqorpub_strdup(sys) : nullptr);
    else
        rec->ops->popup_dialog_box(rec, rec->owner_wnd, DLG_ERROR, DLG_OK, sys);
    if (sys) LocalFree(sys);
}

// Returns 0 when nothing was asked: no record, quiet mode, no format or an empty text. DLG_OK is
// also the answer when memory for the text runs out.
DWORD libqorpub_vthrow_dlg(THREAD_GUI_DATA* rec, DWORD type, DWORD buttons, const WCHAR* format,
                           const qor::fmt::Arg* args, size_t count) {
    if (!rec || rec->quiet || !format) return 0;
    std::u16string s;
    qor::fmt::vformat(s, format, args, count);
    if (s.empty()) return 0;
    auto* text = static_cast<WCHAR*>(libqorpub_xmalloc((DWORD)((s.size() + 2) * sizeof(WCHAR))));
    if (!text) return DLG_OK;
    memcpy(text, s.data(), s.size() * sizeof(WCHAR));
    // Here the text passes to ask_through_ui; on the direct path below it is still owned here and
    // freed after the box closes.
    if (rec->worker_running) return ask_through_ui(rec, type, buttons, text);
    DWORD answer = rec->ops->popup_dialog_box(rec, rec->owner_wnd, type, buttons, text);
    libqorpub_xfree(text);
    return answer;
}

void libqorpub_report_engine_error_v(THREAD_GUI_DATA* rec, WCHAR* buffer, int* reported, const WCHAR* source,
                                     int line, const WCHAR* function, const WCHAR* format,
                                     const qor::fmt::Arg* args, size_t count) {
    if (!rec) return;
    std::u16string s = qor_format(u"%s(%d)-%s.", source ? source : u"", line, function ? function : u"");
    if (format) qor::fmt::vformat(s, format, args, count);
    std::u16string local;
    // A caller's buffer must hold QOR_MSG_BUFFER_CHARS characters; without one, a local string
    // serves for this call.
    if (!buffer) {
        local.resize(QOR_MSG_BUFFER_CHARS);
        buffer = local.data();
    }
    qor::fmt::copy_bounded(buffer, QOR_MSG_BUFFER_CHARS, s);
    buffer[QOR_MSG_BUFFER_CHARS - 1] = 0;
    // Checked after the buffer is filled: each error updates the buffer, but only the first one
    // opens a dialog.
    if (reported && *reported) return;
    // Passed as an argument of "%s", so percent signs in the message are not read as formats.
    if (rec->ops) rec->ops->throw_dlg(rec, DLG_ERROR, DLG_OK, u"%s", (const WCHAR*)buffer);
    if (reported) *reported = 1;
}
