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

} // namespace qorui::testhook
