// A notification-area icon that stays there: retried additions, re-added when the task bar restarts,
// icon, tip and animation; mouse events go to the notify window as WM_TRAY_NOTIFY.
#pragma once
#include "QorWnd.h"
#include <QIcon>
#include <QPointer>
#include <QTimer>
#include <vector>

#define WM_TRAY_NOTIFY (WM_USER + 301)
#define WM_LBUTTONDOWN 0x0201u
#define WM_LBUTTONUP 0x0202u
#define WM_LBUTTONDBLCLK 0x0203u
#define WM_RBUTTONUP 0x0205u

// One icon as the notification area keeps it.
struct QORAPI TrayIconData {
    QPointer<QWidget> owner; // the notify window
    UINT id = 0;
    UINT callback = 0;
    QIcon icon;
    QString tip;
};

// The notification area: the system's tray where there is one, else one of this process that keeps the
// icons (tests: refuse additions, restart, click).
namespace qorui::tray {
QORAPI bool Add(const TrayIconData& d);
QORAPI bool Modify(const TrayIconData& d);
QORAPI bool Delete(QWidget* owner, UINT id);
// The in-process area's view and controls.
QORAPI int Count();
QORAPI const TrayIconData* Find(QWidget* owner, UINT id);
QORAPI void RefuseNextAdds(int n);
// The task bar restarts: every icon goes and each tray window gets TaskbarCreated.
QORAPI void Restart();
// A mouse message on an icon, delivered to its notify window.
QORAPI bool Click(QWidget* owner, UINT id, UINT mouseMessage);
// The wait between failed additions (2000 ms unless a test sets it).
QORAPI void SetRetryWait(int ms);
} // namespace qorui::tray

class QORAPI CQorTray : public QWidget {
    Q_OBJECT
public:
    CQorTray();
    ~CQorTray() override;
    BOOL Create(BOOL addNow, QWidget* notify, const QIcon& icon, LPCWSTR tip);
    void ShowIcon();
    void HideIcon();
    void SetIcon(const QIcon& icon);
    void SetIcon(const QIcon* icons, UINT count);
    void SetTip(LPCWSTR tip);
    BOOL IsShow() const { return m_shown; }
    // One animation step (timer 1).
    void OnTimer();
    // The TaskbarCreated message: a shown icon is added again.
    LRESULT OnTaskbarCreated();
    bool Animating() const { return m_timer.isActive(); }
    void DestroyWindow();

protected:
    BOOL m_shown = FALSE;
    UINT m_index = 0;
    std::vector<QIcon> m_icons;
    TrayIconData m_data;
    QTimer m_timer;
    bool m_created = false;
};
