#include "CdInfoPage.h"
#include "BuilderStrings.h"

namespace {
DlgTemplate Layout() {
    DlgTemplate t;
    t.id = 103;
    t.size = QSize(466, 225);
    return t;
}
} // namespace

CCdInfoPage::CCdInfoPage() : CBuilderPage(Layout(), builder::STR_CREATE_CD_TITLE, builder::STR_CDINFO_SUBTITLE, PSWIZB_BACK | PSWIZB_NEXT) {}
