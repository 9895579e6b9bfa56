// The tray icon over the in-process notification area (offscreen has no system tray).
#include "QorTray.h"
#include "uitest.h"
#include <QSystemTrayIcon>
#include <vector>

namespace tray = qorui::tray;

namespace {
class Notify : public QWidget, public CQorMsgTarget {
public:
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
        got.push_back({msg, wParam, lParam});
        return 0;
    }
    struct M {
        UINT msg;
        WPARAM w;
        LPARAM l;
    };
    std::vector<M> got;
};
QIcon solid(QColor c) {
    QPixmap p(16, 16);
    p.fill(c);
    return QIcon(p);
}
} // namespace

TEST(QorTray, AddsRetriesTipsAndRestarts) {
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    tray::SetRetryWait(0);
    Notify notify;
    std::u16string longTip(200, u'x');
    {
        CQorTray t;
        tray::RefuseNextAdds(3);
        ASSERT_TRUE(t.Create(TRUE, &notify, solid(Qt::red), longTip.c_str()));
        EXPECT_TRUE(t.IsShow());
        const TrayIconData* d = tray::Find(&notify, 1);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->tip.size(), 127);
        EXPECT_EQ(d->callback, UINT(WM_TRAY_NOTIFY));
        t.ShowIcon();
        EXPECT_EQ(tray::Count(), 1);

        // Clicks reach the notify window.
        EXPECT_TRUE(tray::Click(&notify, 1, WM_LBUTTONDBLCLK));
        ASSERT_EQ(notify.got.size(), 1u);
        EXPECT_EQ(notify.got[0].msg, UINT(WM_TRAY_NOTIFY));
        EXPECT_EQ(notify.got[0].w, 1u);
        EXPECT_EQ(notify.got[0].l, LPARAM(WM_LBUTTONDBLCLK));

        // Animation: an array of one changes nothing; of three cycles.
        QIcon one[1] = {solid(Qt::blue)};
        t.SetIcon(one, 1);
        EXPECT_FALSE(t.Animating());
        QIcon three[3] = {solid(Qt::blue), solid(Qt::green), solid(Qt::yellow)};
        t.SetIcon(three, 3);
        EXPECT_TRUE(t.Animating());
        for (int step = 0; step < 4; step++) {
            t.OnTimer();
            EXPECT_EQ(tray::Find(&notify, 1)->icon.cacheKey(), three[step % 3].cacheKey());
        }
        t.SetIcon(solid(Qt::black));
        EXPECT_FALSE(t.Animating());
        t.SetTip(u"short");
        EXPECT_EQ(tray::Find(&notify, 1)->tip, "short");

        // The task bar restarts: a shown icon comes back, a hidden one stays away.
        tray::Restart();
        EXPECT_EQ(tray::Count(), 1);
        EXPECT_EQ(tray::Find(&notify, 1)->tip, "short");
        t.HideIcon();
        EXPECT_EQ(tray::Count(), 0);
        tray::Restart();
        EXPECT_EQ(tray::Count(), 0);
        EXPECT_FALSE(t.IsShow());
        t.ShowIcon();
        EXPECT_EQ(tray::Count(), 1);
    }
    EXPECT_EQ(tray::Count(), 0); // gone with its window

    // 60 refusals: FALSE and not shown.
    {
        CQorTray t;
        tray::RefuseNextAdds(60);
        EXPECT_FALSE(t.Create(TRUE, &notify, solid(Qt::red), u"tip"));
        EXPECT_FALSE(t.IsShow());
        EXPECT_EQ(tray::Count(), 0);
    }
    // Added later: the tip given to Create stays; a refused ShowIcon leaves it not shown.
    {
        CQorTray t;
        ASSERT_TRUE(t.Create(FALSE, &notify, solid(Qt::red), u"later tip"));
        EXPECT_EQ(tray::Count(), 0);
        tray::RefuseNextAdds(1);
        t.ShowIcon();
        EXPECT_FALSE(t.IsShow());
        t.ShowIcon();
        EXPECT_TRUE(t.IsShow());
        EXPECT_EQ(tray::Find(&notify, 1)->tip, "later tip");
    }
    tray::SetRetryWait(2000);
}
