// Tests only: a progress channel without a window for the engines' tests. It records every box an
// engine throws (from any thread), the prompt and info texts, the progress steps and the error reports,
// and answers questions from a script (DLG_CANCEL, which is Abort, when the script is empty). The
// channel setters of the engines it serves are named; they get the record until the recorder goes:
//
//   testkit::GuiRecorder gui({libqordisk_set_thread_gui});
//   gui.answers.push_back(DLG_RETRY);
//   ... run the engine ...
//   EXPECT_TRUE(gui.any_report_contains(u"sector"));
//
// One recorder at a time (the callbacks find it through a static). Header-only: the test kit itself
// does not link the core library.
#pragma once
#include "QorGui.h"

#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

namespace testkit {

class GuiRecorder {
public:
    using Setter = void (*)(THREAD_GUI_DATA* gui, WCHAR* buffer, int* reported);
    struct Box {
        DWORD type, buttons;
        std::u16string text;
    };
    enum Flags : unsigned {
        kEveryReport = 1,  // the engines get no reported flag, so every report is shown, not only the first
        kLibrarySteps = 2, // an initialised record keeps the core library's progress and text steps
    };

    explicit GuiRecorder(std::initializer_list<Setter> engines = {}, unsigned flags = 0)
        : m_engines(engines) {
        ops = *libqorpub_get_thread_gui_ops();
        ops.throw_dlg.proc = throw_dlg;
        if (flags & kLibrarySteps) {
            libqorpub_init_thread_gui_data(&record);
            m_initialised = true;
        } else {
            ops.report_error = [](THREAD_GUI_DATA*) { with([](GuiRecorder& g) { ++g.report_errors; }); };
            ops.update_percentage = [](THREAD_GUI_DATA*) { with([](GuiRecorder& g) { ++g.updates; }); };
            ops.sub_progress_update = [](THREAD_GUI_DATA*, DWORD delta) {
                with([delta](GuiRecorder& g) { g.progress += delta; });
            };
            ops.set_sub_progress_total = [](THREAD_GUI_DATA*, UINT64, double) {};
            ops.set_progress_total = [](THREAD_GUI_DATA*, UINT64) {};
            ops.append_message_to_info_box = [](THREAD_GUI_DATA*, const WCHAR* t) {
                with([t](GuiRecorder& g) { g.infos.push_back(t ? t : u""); });
            };
            ops.set_prompt_message = [](THREAD_GUI_DATA*, const WCHAR* t) {
                with([t](GuiRecorder& g) { g.prompts.push_back(t ? t : u""); });
            };
        }
        record.ops = &ops;
        current() = this;
        for (Setter s : m_engines) s(&record, buffer, (flags & kEveryReport) ? nullptr : &reported);
    }
    ~GuiRecorder() {
        for (Setter s : m_engines) s(nullptr, nullptr, nullptr);
        current() = nullptr;
        if (m_initialised) {
            record.ops = libqorpub_get_thread_gui_ops();
            libqorpub_destory_thread_gui_data(&record);
        }
    }
    GuiRecorder(const GuiRecorder&) = delete;
    GuiRecorder& operator=(const GuiRecorder&) = delete;

    // The boxes so far (a copy taken under the lock, for tests whose engine still runs).
    std::vector<Box> all_boxes() {
        std::lock_guard<std::mutex> l(m_lock);
        return boxes;
    }
    // The texts of every box, in order.
    std::vector<std::u16string> texts() const {
        std::vector<std::u16string> v;
        for (const Box& b : boxes) v.push_back(b.text);
        return v;
    }
    // Boxes of a type (DLG_ERROR, DLG_WARNING, ...) with OK only: the engine's reports.
    std::vector<std::u16string> reports(DWORD type) const {
        std::vector<std::u16string> v;
        for (const Box& b : boxes)
            if (b.type == type && b.buttons == DLG_OK) v.push_back(b.text);
        return v;
    }
    std::vector<std::u16string> errors() const { return reports(DLG_ERROR); }
    // Boxes that ask (more buttons than OK).
    std::vector<std::u16string> questions() const {
        std::vector<std::u16string> v;
        for (const Box& b : boxes)
            if (b.buttons != DLG_OK) v.push_back(b.text);
        return v;
    }
    bool any_box_contains(const std::u16string& part) {
        for (const Box& b : all_boxes())
            if (b.text.find(part) != std::u16string::npos) return true;
        return false;
    }
    bool any_report_contains(const std::u16string& part) const {
        for (const Box& b : boxes)
            if (b.buttons == DLG_OK && b.text.find(part) != std::u16string::npos) return true;
        return false;
    }
    bool error_has(const std::u16string& part) const {
        for (const auto& t : errors())
            if (t.find(part) != std::u16string::npos) return true;
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> l(m_lock);
        boxes.clear();
        reported = 0;
    }

    THREAD_GUI_OPS ops{}; // the record's operations: a test may replace one
    THREAD_GUI_DATA record{};
    WCHAR buffer[QOR_MSG_BUFFER_CHARS]{};
    int reported = 0;
    std::vector<Box> boxes;
    std::deque<DWORD> answers;         // for questions, in order; DLG_CANCEL when empty
    std::function<void()> on_question; // runs before a question is answered
    std::vector<std::u16string> infos, prompts;
    UINT64 progress = 0; // the sum of the sub-progress steps
    int report_errors = 0, updates = 0;

private:
    static GuiRecorder*& current() {
        static GuiRecorder* p = nullptr;
        return p;
    }
    template <class F> static void with(F f) {
        GuiRecorder* g = current();
        std::lock_guard<std::mutex> l(g->m_lock);
        f(*g);
    }
    static DWORD throw_dlg(THREAD_GUI_DATA*, DWORD type, DWORD buttons, const WCHAR* format,
                           const qor::fmt::Arg* args, size_t count) {
        GuiRecorder* g = current();
        std::u16string text;
        qor::fmt::vformat(text, format, args, count);
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> l(g->m_lock);
            g->boxes.push_back({type, buttons, text});
            if (buttons == DLG_OK) return DLG_OK;
            hook = g->on_question;
        }
        if (hook) hook();
        std::lock_guard<std::mutex> l(g->m_lock);
        if (g->answers.empty()) return DLG_CANCEL;
        const DWORD a = g->answers.front();
        g->answers.pop_front();
        return a;
    }

    std::vector<Setter> m_engines;
    bool m_initialised = false;
    std::mutex m_lock;
};

} // namespace testkit
