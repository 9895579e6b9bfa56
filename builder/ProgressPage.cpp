#include "ProgressPage.h"
#include "BuilderStrings.h"

namespace {
DlgTemplate Layout() {
    DlgTemplate t;
    t.id = 104;
    t.size = QSize(466, 225);
    return t;
}
} // namespace

CProgressPage::CProgressPage() : CBuilderPage(Layout(), builder::STR_CREATE_CD_TITLE, builder::STR_PROG_SUBTITLE, PSWIZB_DISABLEDFINISH) {}
