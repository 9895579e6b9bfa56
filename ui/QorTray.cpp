/*
 * Keeps notification-area icons in a table keyed by owner widget and id, mirrors them into
 * QSystemTrayIcon objects where the system has a tray, and implements the window that manages one
 * icon. CQorTray holds the wanted state in m_data and passes it on through Add, Modify and Delete;
 * changes made while the icon is hidden wait in m_data for the next Add. Create has to come first,
 * as it sets owner, id and callback and registers the window for Restart. Mouse events go back to
 * the owner's OnMessage.
 */
#include "QorTray.h"
#include <QSystemTrayIcon>
#include <QThread>
#include <map>
#include <set>

namespace qorui::tray {
namespace {
struct Key {
    QWidget* owner;
    UINT id;
    bool operator<(const Key& o) const { return owner != o.owner ? owner < o.owner : id < o.id; }
};
std::map<Key, TrayIconData> g_icons;
std::map<Key, QSystemTrayIcon*> g_system;
std::set<CQorTray*> g_windows;
// How many coming Add calls are still to fail.
int g_refuse = 0;
int g_wait = 2000;
bool systemTray() {
    return QSystemTrayIcon::isSystemTrayAvailable();
}
} // namespace

void RegisterWindow(CQorTray* w, bool on) {
    if (on)
        g_windows.insert(w);
    else
        g_windows.erase(w);
}

bool Add(const TrayIconData& d) {
    Key k{d.owner.data(), d.id};
    // Refusals are counted before the duplicate check and leave both tables untouched.
    if (g_refuse > 0) {
        g_refuse--;
        return false;
    }
    if (g_icons.count(k)) return false;
    g_icons[k] = d;
    if (systemTray()) {
        auto* s = new QSystemTrayIcon(d.icon);
        s->setToolTip(d.tip);
        QPointer<QWidget> owner = d.owner;
        UINT id = d.id, cb = d.callback;
        // QPointer turns null when the owner is deleted, and the cast then yields null, so nothing
        // is sent. Activations other than a context click or double click arrive as WM_LBUTTONUP.
        QObject::connect(s, &QSystemTrayIcon::activated, s,
                         [owner, id, cb](QSystemTrayIcon::ActivationReason r) {
                             if (auto* t = dynamic_cast<CQorMsgTarget*>(owner.data()))
                                 t->OnMessage(cb, id,
                                              r == QSystemTrayIcon::Context       ? WM_RBUTTONUP
                                              : r == QSystemTrayIcon::DoubleClick ? WM_LBUTTONDBLCLK
                                                                                  : WM_LBUTTONUP);
                         });
        s->show();
        g_system[k] = s;
    }
    return true;
}

// Replaces the whole record, so callers pass complete data. False means the icon is not in the
// table.
bool Modify(const TrayIconData& d) {
    auto it = g_icons.find(Key{d.owner.data(), d.id});
    if (it == g_icons.end()) return false;
    it->second = d;
    auto s = g_system.find(it->first);
    if (s != g_system.end()) {
        s->second->setIcon(d.icon);
        s->second->setToolTip(d.tip);
    }
    return true;
}

bool Delete(QWidget* owner, UINT id) {
    Key k{owner, id};
    auto s = g_system.find(k);
    if (s != g_system.end()) {
        delete s->second;
        g_system.erase(s);
    }
    return g_icons.erase(k) != 0;
}

int Count() {
    return int(g_icons.size());
}
// The pointer stays good until this icon is deleted or Restart runs; Modify writes into the same
// record.
const TrayIconData* Find(QWidget* owner, UINT id) {
    auto it = g_icons.find(Key{owner, id});
    return it == g_icons.end() ? nullptr : &it->second;
}
void RefuseNextAdds(int n) {
    g_refuse = n;
}

void Restart() {
    // Both tables must be empty before the windows are told, or Add would refuse their icons as
    // duplicates.
    for (auto& s : g_system) delete s.second;
    g_system.clear();
    g_icons.clear();
    // Works on a copy, since a window that registers or unregisters while being told would change
    // the set under the loop.
    std::set<CQorTray*> windows = g_windows;
    for (CQorTray* w : windows) w->OnTaskbarCreated();
}

bool Click(QWidget* owner, UINT id, UINT mouseMessage) {
    const TrayIconData* d = Find(owner, id);
    // An icon whose owner has been deleted counts as not clickable.
    if (!d || !d->owner) return false;
    if (auto* t = dynamic_cast<CQorMsgTarget*>(d->owner.data()))
        t->OnMessage(d->callback, d->id, LPARAM(mouseMessage));
    return true;
}

void SetRetryWait(int ms) {
    g_wait = ms;
}
int RetryWait() {
    return g_wait;
}
} // namespace qorui::tray

namespace qorui::tray {
void RegisterWindow(CQorTray* w, bool on);
int RetryWait();
} // namespace qorui::tray

CQorTray::CQorTray() {
    m_timer.setInterval(500);
    connect(&m_timer, &QTimer::timeout, this, &CQorTray::OnTimer);
}

CQorTray::~CQorTray() {
    DestroyWindow();
}

namespace {
QString cutTip(LPCWSTR tip) {
    return tip ? QString::fromUtf16(tip).left(127) : QString();
}
} // namespace

BOOL CQorTray::Create(BOOL addNow, QWidget* notify, const QIcon& icon, LPCWSTR tip) {
    setWindowTitle(QStringLiteral("Qor_Tray_Icon_Wnd"));
    m_created = true;
    qorui::tray::RegisterWindow(this, true);
    m_data.owner = notify;
    m_data.id = 1;
    m_data.callback = WM_TRAY_NOTIFY;
    m_data.icon = icon;
    // The tip is kept for a later ShowIcon too.
    m_data.tip = cutTip(tip);
    if (!addNow) return TRUE;
    // Each failed try sleeps on the calling thread: with 2000 ms, 60 refusals take about 120
    // seconds.
    for (int attempt = 1; attempt <= 60; attempt++) {
        if (qorui::tray::Add(m_data)) {
            m_shown = TRUE;
            return TRUE;
        }
        if (qorui::tray::RetryWait() > 0) QThread::msleep(qorui::tray::RetryWait());
    }
    // The window stays created and registered, so ShowIcon can still add the icon later.
    return FALSE;
}

// Makes a single attempt without waiting; if it is refused, m_shown stays FALSE and the next call
// tries again.
void CQorTray::ShowIcon() {
    if (!m_shown && m_created) m_shown = qorui::tray::Add(m_data) ? TRUE : FALSE;
}

void CQorTray::HideIcon() {
    if (m_shown) {
        qorui::tray::Delete(m_data.owner.data(), m_data.id);
        m_shown = FALSE;
    }
}

void CQorTray::SetIcon(const QIcon& icon) {
    m_icons.clear();
    m_timer.stop();
    m_data.icon = icon;
    qorui::tray::Modify(m_data);
}

void CQorTray::SetIcon(const QIcon* icons, UINT count) {
    // Fewer than two icons cannot animate; the call is ignored and a running animation goes on.
    if (!icons || count < 2) return;
    // The icons are copied, so the caller's array may go away. The first one appears at the next
    // timer tick.
    m_icons.assign(icons, icons + count);
    m_index = 0;
    m_timer.start();
}

void CQorTray::SetTip(LPCWSTR tip) {
    m_data.tip = cutTip(tip);
    qorui::tray::Modify(m_data);
}

void CQorTray::OnTimer() {
    if (m_icons.size() < 2) return;
    // Wraps before use: with three icons the index runs 0, 1, 2, and 3 becomes 0. The size check
    // above also prevents a division by zero.
    m_index %= UINT(m_icons.size());
    m_data.icon = m_icons[m_index];
    qorui::tray::Modify(m_data);
    m_index++;
}

LRESULT CQorTray::OnTaskbarCreated() {
    if (m_shown) qorui::tray::Add(m_data);
    return 1;
}

void CQorTray::DestroyWindow() {
    // Makes a second call harmless, as the destructor calls this again after an explicit
    // DestroyWindow.
    if (!m_created) return;
    m_timer.stop();
    HideIcon();
    m_icons.clear();
    // Restart must not find a destroyed window in the set.
    qorui::tray::RegisterWindow(this, false);
    m_created = false;
}
