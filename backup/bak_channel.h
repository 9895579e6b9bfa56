// The job's texts and progress through the channel kept by libqorbak_set_thread_gui. Each call is dropped
// when there is no channel or its table lacks the slot.
#pragma once
#include "QorBakStrings.h"
#include "backup.h"

#include <algorithm>
#include <string>

namespace qor::bak {

inline void ui_prompt(const WCHAR* text) {
    THREAD_GUI_DATA* g = qor_bak_gui();
    if (g && g->ops && g->ops->set_prompt_message) g->ops->set_prompt_message(g, text);
}
inline void ui_append(const WCHAR* text) {
    THREAD_GUI_DATA* g = qor_bak_gui();
    if (g && g->ops && g->ops->append_message_to_info_box) g->ops->append_message_to_info_box(g, text);
}
inline void ui_update() {
    THREAD_GUI_DATA* g = qor_bak_gui();
    if (g && g->ops && g->ops->update_percentage) g->ops->update_percentage(g);
}
inline void ui_sub_total(UINT64 total, double factor) {
    THREAD_GUI_DATA* g = qor_bak_gui();
    if (g && g->ops && g->ops->set_sub_progress_total) g->ops->set_sub_progress_total(g, total, factor);
}
// The slot takes a DWORD: a larger delta goes in several steps.
inline void ui_sub_update(UINT64 delta) {
    THREAD_GUI_DATA* g = qor_bak_gui();
    if (!g || !g->ops || !g->ops->sub_progress_update) return;
    while (delta) {
        const DWORD d = (DWORD)std::min<UINT64>(delta, 0x7FFFFFFF);
        g->ops->sub_progress_update(g, d);
        delta -= d;
    }
}

// Shows a line: the prompt, the info box, a refresh.
inline void show_line(const WCHAR* text) {
    ui_prompt(text);
    ui_append(text);
    ui_update();
}
inline void show_line(const std::u16string& text) {
    show_line(text.c_str());
}
// Logs a line: the info box with a line feed, a refresh.
inline void log_line(const WCHAR* text) {
    std::u16string s = text ? text : u"";
    s += u'\n';
    ui_append(s.c_str());
    ui_update();
}
// "Canceled", "Done" or "Failed" for the state of the job.
inline void log_state() {
    THREAD_GUI_DATA* g = qor_bak_gui();
    if (qor_bak_stop_requested(g))
        log_line(QorBakString(STR_CANCELED));
    else if (qor_bak_errors(g) == 0)
        log_line(QorBakString(STR_DONE));
    else
        log_line(QorBakString(STR_FAILED));
}

} // namespace qor::bak
