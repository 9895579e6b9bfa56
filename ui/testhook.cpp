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
} // namespace

void Push(Handler handler) {
    QMutexLocker g(&g_lock);
    g_armed = true;
    g_queue.push_back(std::move(handler));
}

void Reset() {
    QMutexLocker g(&g_lock);
    g_armed = false;
    g_queue.clear();
    g_log.clear();
}

std::vector<LogEntry> Log() {
    QMutexLocker g(&g_lock);
    return g_log;
}

void EnterModal(const Modal& modal, const QString& text) {
    Handler h;
    {
        QMutexLocker g(&g_lock);
        if (!g_armed) return;
        LogEntry e{modal.templateId, modal.title, text, modal.type, g_queue.empty()};
        g_log.push_back(e);
        if (!g_queue.empty()) {
            h = std::move(g_queue.front());
            g_queue.pop_front();
        }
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
