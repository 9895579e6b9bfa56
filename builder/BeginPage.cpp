/*
 * Fills the first wizard page with the slogan texts and paints an art strip down its left edge.
 * Until the controls are built and the bitmap is loaded, resizing and painting do nothing beyond
 * the base class.
 */
#include "BeginPage.h"
#include "BuilderApp.h"
#include "BuilderStrings.h"
#include "QorUI.h"
#include <QPainter>

namespace {
constexpr UINT kStripBitmap = 133;
constexpr int kStripWidth = 175;

DlgTemplate Layout() {
    using K = CtrlTemplate::Kind;
    DlgTemplate t;
    t.id = 101;
    t.size = QSize(466, 281);
    t.controls = {
        {1100, K::Static, QRect(190, 20, 260, 130), u"", 0, false},
        {1101, K::Static, QRect(190, 160, 260, 70), u"", 0, false},
        {1102, K::Static, QRect(190, 250, 260, 20), u"", 0, false},
    };
    return t;
}
} // namespace

CBeginPage::CBeginPage() : CBuilderPage(Layout(), -1, -1, PSWIZB_NEXT) {}

BOOL CBeginPage::OnInitDialog() {
    SetDlgItemText(1100, BuilderString(builder::STR_BUILDER_SLOGAN1));
    SetDlgItemText(1101, BuilderFormat(builder::STR_BUILDER_SLOGAN2, g_szProductTitle, g_szProductTitle).c_str());
    SetDlgItemText(1102, BuilderString(builder::STR_CLICK_NEXT_CONTINUE));
    m_strip = QorUiLoadBitmap(kStripBitmap);
    PlaceContinueText();
    return TRUE;
}

void CBeginPage::PlaceContinueText() {
    // Resizes can arrive before the controls exist, hence the null test and the extra call from
    // OnInitDialog. At height 281 the 20-pixel control goes from y 250 to 261.
    if (QWidget* w = GetDlgItem(1102)) w->move(w->x(), height() - w->height());
}

void CBeginPage::resizeEvent(QResizeEvent* e) {
    CBuilderPage::resizeEvent(e);
    PlaceContinueText();
}

void CBeginPage::paintEvent(QPaintEvent* e) {
    CBuilderPage::paintEvent(e);
    if (m_strip.isNull()) return;
    QPainter p(this);
    p.drawImage(QRect(0, 0, kStripWidth, height()), m_strip);
}
