// Tests only: a scripted receiver of the disk model's channel. It records every box, prompt and info
// text, and answers questions from a script (Cancel when the script is empty).
#pragma once
#include "QorGui.h"
#include "win_disk.h"
#include <deque>
#include <string>
#include <vector>

// Stands in as the disk model's thread GUI for as long as the object lives, so a test can read
// what the engine reported and decide how its questions are answered. The constructor registers
// the object's own record, buffer and flag, and the destructor takes them out again. The callbacks
// find the object through one static pointer, so only one instance may exist at a time. Answers
// have to be queued before the engine asks.
class ScriptedGui {
public:
    struct Box {
        DWORD type, buttons;
        std::u16string text;
    };

    ScriptedGui() {
        m_ops = *libqorpub_get_thread_gui_ops();
        m_ops.throw_dlg.proc = throw_dlg;
        m_ops.report_error = [](THREAD_GUI_DATA*) { ++active()->report_errors; };
        m_ops.set_prompt_message = [](THREAD_GUI_DATA*, const WCHAR* t) { active()->prompts.push_back(t); };
        m_ops.append_message_to_info_box = [](THREAD_GUI_DATA*, const WCHAR* t) {
            active()->infos.push_back(t);
        };
        m_ops.update_percentage = [](THREAD_GUI_DATA*) { ++active()->updates; };
        // The progress callbacks do nothing, so scans and copies can report progress without
        // leaving anything in the recorded data.
        m_ops.set_sub_progress_total = [](THREAD_GUI_DATA*, UINT64, double) {};
        m_ops.set_progress_total = [](THREAD_GUI_DATA*, UINT64) {};
        m_ops.sub_progress_update = [](THREAD_GUI_DATA*, DWORD) {};
        record.ops = &m_ops;
        // Set before the channel is registered, so that a callback finds the object from the first
        // call on.
        current() = this;
        libqordisk_set_thread_gui(&record, buffer, &reported);
    }
    ~ScriptedGui() {
        // Unregisters first: a callback arriving after the pointer is cleared would go through
        // null.
        libqordisk_set_thread_gui(nullptr, nullptr, nullptr);
        current() = nullptr;
    }
    // A copy's record.ops would still point at the m_ops of the original, and the static pointer
    // knows only one object.
    ScriptedGui(const ScriptedGui&) = delete;
    ScriptedGui& operator=(const ScriptedGui&) = delete;

    // Boxes of a type (DLG_ERROR, DLG_WARNING, ...) with OK only: the engine reports.
    std::vector<std::u16string> reports(DWORD type) const {
        std::vector<std::u16string> v;
        for (const Box& b : boxes)
            if (b.type == type && b.buttons == DLG_OK) v.push_back(b.text);
        return v;
    }
    // Questions with Retry/Cancel.
    std::vector<std::u16string> questions() const {
        std::vector<std::u16string> v;
        for (const Box& b : boxes)
            if (b.buttons == (DLG_RETRY | DLG_CANCEL)) v.push_back(b.text);
        return v;
    }
    bool any_report_contains(const std::u16string& part) const {
        for (const Box& b : boxes)
            if (b.buttons == DLG_OK && b.text.find(part) != std::u16string::npos) return true;
        return false;
    }

    THREAD_GUI_DATA record{};
    WCHAR buffer[QOR_MSG_BUFFER_CHARS]{};
    int reported = 0;
    std::vector<Box> boxes;
    std::deque<DWORD> answers;
    std::vector<std::u16string> prompts, infos;
    int report_errors = 0, updates = 0;

private:
    static ScriptedGui*& current() {
        static ScriptedGui* p = nullptr;
        return p;
    }
    static ScriptedGui* active() { return current(); }
    static DWORD throw_dlg(THREAD_GUI_DATA*, DWORD type, DWORD buttons, const WCHAR* format,
                           const qor::fmt::Arg* args, size_t count) {
        ScriptedGui* g = active();
        std::u16string text;
        qor::fmt::vformat(text, format, args, count);
        g->boxes.push_back({type, buttons, text});
        // A box with only OK takes nothing from the script. With answers {DLG_RETRY}, a question,
        // a report and a second question return Retry, OK and Cancel.
        if (buttons == DLG_OK) return DLG_OK;
        if (g->answers.empty()) return DLG_CANCEL;
        DWORD a = g->answers.front();
        g->answers.pop_front();
        return a;
    }

    THREAD_GUI_OPS m_ops{};
};
