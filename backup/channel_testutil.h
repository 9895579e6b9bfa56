// Tests only: channels for the engine's tests.
//
// - QuietChannel: a record without an owner window whose boxes are recorded (from any thread) and
//   answered by script; for tests that call the engine's steps on their own thread.
// - JobChannel: a real record whose owner window is a qor::QueueReceiver on the test's thread, with a
//   progress window's controls; run() starts a job and pumps until WM_WORK_FINISHED.
#pragma once
#include "QorGui.h"
#include "backup.h"
#include "image_init.h"
#include "win_disk.h"

#include <qorwin.h>
#include <testkit/gui_recorder.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using BakBox = testkit::GuiRecorder::Box;

// The test kit's recorder, handed to the three engines.
class QuietChannel : public testkit::GuiRecorder {
public:
    QuietChannel()
        : GuiRecorder({libqorbak_set_thread_gui, libqordisk_set_thread_gui, libqorimg_set_thread_gui}) {}
};

class JobChannel {
public:
    enum { ID_PROMPT = 1, ID_SUB_PROMPT, ID_SUB_PROGRESS, ID_PROGRESS, ID_INFO = 10 };

    JobChannel() {
        libqorpub_init_thread_gui_data(&record);
        libqorpub_set_strings(&record, nullptr, nullptr, nullptr, nullptr, nullptr, u"Tolvan");
        HWND prompt = owner.add_control(ID_PROMPT), sub = owner.add_control(ID_SUB_PROMPT);
        HWND subBar = owner.add_control(ID_SUB_PROGRESS), bar = owner.add_control(ID_PROGRESS);
        HWND info = owner.add_control(ID_INFO);
        libqorpub_set_window_handle(&record, prompt, sub, subBar, bar, nullptr, nullptr, nullptr, nullptr,
                                    owner.hwnd(), info);
        owner.on_message = [this](UINT msg, WPARAM w, LPARAM) -> LRESULT {
            if (msg == WM_IDLE_UPDATE_PROGRESS) {
                // The worker waits for this refresh: a hook sees the job at a fixed point.
                if (on_refresh && record.sub_prompt_text) on_refresh(std::u16string(record.sub_prompt_text));
                return record.ops->idle_update_progress(&record);
            }
            if (msg == WM_IDLE_POPUP_DIALOG) return record.ops->idle_popup_dialog(&record);
            if (msg == WM_WORK_FINISHED) {
                finished = true;
                result = (DWORD)w;
                ++finished_count;
            }
            return 0;
        };
        owner.on_box = [this](const std::u16string& text, const std::u16string&, UINT type) -> int {
            boxes.push_back({type, 0, text});
            if (on_box) return on_box(text, type);
            return (type & 0xF) == MB_OK ? IDOK : IDCANCEL;
        };
        attach();
    }
    ~JobChannel() {
        libqorbak_set_thread_gui(nullptr, nullptr, nullptr);
        libqordisk_set_thread_gui(nullptr, nullptr, nullptr);
        libqorimg_set_thread_gui(nullptr, nullptr, nullptr);
        libqorpub_destory_thread_gui_data(&record);
    }
    JobChannel(const JobChannel&) = delete;
    JobChannel& operator=(const JobChannel&) = delete;

    // Hands the record to the three engines (the reported flag starts at 0).
    void attach() {
        libqorbak_set_thread_gui(&record, buffer, &reported);
        libqordisk_set_thread_gui(&record, buffer, &reported);
        libqorimg_set_thread_gui(&record, buffer, &reported);
    }

    // Starts the backup and pumps until it has ended; the wParam of WM_WORK_FINISHED as an int (-1 for
    // 0xFFFFFFFF), or -2 when the job did not start or did not end in time.
    int run_backup(_BACKUP_SETTING_* setting, _DISK_INFOMATION* disks,
                   const std::function<void()>& during = {}) {
        finished = false;
        if (!QorStartBackup(setting, disks)) return -2;
        const bool ended = owner.run_until(
            [&] {
                if (during) during();
                return finished;
            },
            600000);
        // The worker posts last; let it end before the next job.
        if (ended && record.worker_thread) {
            WaitForSingleObject(record.worker_thread, INFINITE);
            CloseHandle(record.worker_thread);
            record.worker_thread = nullptr;
        }
        return ended ? (int)result : -2;
    }

    std::u16string info_text() { return owner.text(ID_INFO); }

    THREAD_GUI_DATA record{};
    WCHAR buffer[QOR_MSG_BUFFER_CHARS]{};
    int reported = 0;
    qor::QueueReceiver owner;
    std::function<int(const std::u16string& text, UINT type)> on_box;
    // Called on the test's thread with the prompt about to be shown, while the worker waits.
    std::function<void(const std::u16string& prompt)> on_refresh;
    std::vector<BakBox> boxes; // type: the MB_* style
    bool finished = false;
    DWORD result = 0;
    int finished_count = 0;
};
