#include "SelCdRwPage.h"
#include "BuilderStrings.h"

namespace {
DlgTemplate Layout() {
    DlgTemplate t;
    t.id = 102;
    t.size = QSize(466, 225);
    return t;
}
} // namespace

CSelCdRwPage::CSelCdRwPage() : CBuilderPage(Layout(), builder::STR_CREATE_CD_TITLE, builder::STR_SELCDRW_SUBTITLE, PSWIZB_BACK | PSWIZB_NEXT) {}
