// Answers for modal windows in tests: each handler queued here runs on the GUI thread once the next
// modal window shows, and may look at it, click, type or end it. Once a handler was queued, a modal
// window that finds the queue empty is ended with Cancel and logged as unexpected: no test hangs.
#pragma once
#include "QorUI.h"
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

class QDialog;

namespace qorui::testhook {

struct Modal {
    QDialog* window = nullptr;
    UINT templateId = 0;
    QString title;
    QStringList texts; // the texts of the controls, in template order
    UINT type = 0;     // the message box type
};
struct LogEntry {
    UINT templateId = 0;
    QString title;
    QString text;
    UINT type = 0;
    bool unexpected = false;
};

using Handler = std::function<void(const Modal&)>;
QORAPI void Push(Handler handler);
// Forgets queued handlers and the log; modal windows run for real again.
QORAPI void Reset();
QORAPI std::vector<LogEntry> Log();
// Called by the modal windows when they enter their loop (GUI thread).
QORAPI void EnterModal(const Modal& modal, const QString& text);

// Answers for whole-program runs: the file the environment variable QORUI_SCRIPT names is read when the
// library starts. Lines (blank ones and those starting with '#' are skipped):
//   log <file>            every modal window is appended to the file as one line:
//                         "template=<id> type=<type> title=<title> text=<text>", with " unexpected"
//                         when no answer took it, and a line "failed: <step>" for a step that failed
//   timeout <seconds>     how long a wait step waits at most (30 s unless set)
//   template <id>         starts an answer for the next modal window of this template,
//   title <text>          or of this title,
//   any                   or any;
// and the steps of an answer, run in order once the window shows:
//   click <id>            a left click in the middle of the control
//   type <id> <text>      the control's text (an edit, a combo box's edit)
//   pick <id> <item>      a combo box, list box or report list item, by index (negative: from the
//                         end, -1 the last) or by its text (a report list's first column)
//   wait <id> <text>      until the control's text contains the text; when it does not in time, the
//                         window ends with Cancel
//   copy <id> <file>      the control's text into the file (UTF-8), as a wait step reads it
//   save <file>           the window's picture (PNG)
//   end <result>          ends the window with the result
// A modal window takes the first answer not used yet that matches it; none: it ends with Cancel.
// False (with the reason) when the file cannot be read or has a bad line.
QORAPI bool LoadScript(const QString& path, QString* error);
// The script's part of EnterModal: the handler of the answer that takes the window, empty for none.
using ScriptSource = std::function<Handler(const Modal& modal, const QString& text)>;
QORAPI void SetScriptSource(ScriptSource source);

} // namespace qorui::testhook
