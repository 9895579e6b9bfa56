/*
 * Hands each modal window its answer: EnterModal takes the oldest queued handler, or asks the
 * script source when the queue is empty, logs the window and posts the answer to the event loop.
 * The queue, log, script source and armed flag share one mutex.
 */
#include "testhook.h"
#include <QDialog>
#include <QMutex>
#include <QPointer>
#include <QTimer>
#include <deque>

namespace qorui::testhook {
namespace {
QMutex g_lock;
bool g_armed = false;
std::deque<Handler> g_queue;
std::vector<LogEntry> g_log;
ScriptSource g_script;
} // namespace

void Push(Handler handler) {
    QMutexLocker g(&g_lock);
    g_armed = true;
    g_queue.push_back(std::move(handler));
}

void SetScriptSource(ScriptSource source) {
    QMutexLocker g(&g_lock);
    g_script = std::move(source);
    if (g_script) g_armed = true;
}

void Reset() {
    QMutexLocker g(&g_lock);
    // An installed script source outlives a reset and keeps the hook armed.
    g_armed = g_script != nullptr;
    g_queue.clear();
    g_log.clear();
}

std::vector<LogEntry> Log() {
    QMutexLocker g(&g_lock);
    return g_log;
}

void EnterModal(const Modal& modal, const QString& text) {
    Handler h;
    ScriptSource script;
    {
        QMutexLocker g(&g_lock);
        if (!g_armed) return;
        if (!g_queue.empty()) {
            h = std::move(g_queue.front());
            g_queue.pop_front();
        } else {
            script = g_script;
        }
    }
    // Runs with the lock released: the mutex is not recursive, so a source that called Push or Log
    // would deadlock.
    if (script) h = script(modal, text);
    {
        QMutexLocker g(&g_lock);
        g_log.push_back(LogEntry{modal.templateId, modal.title, text, modal.type, !h});
    }
    QPointer<QDialog> w(modal.window);
    QTimer::singleShot(0, modal.window, [w, h, modal] {
        if (!w) return;
        if (h)
            h(modal);
        else
            w->done(IDCANCEL);
    });
}

} // namespace qorui::testhook
