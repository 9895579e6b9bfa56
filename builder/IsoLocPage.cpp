#include "IsoLocPage.h"
#include "BuilderStrings.h"

namespace {
DlgTemplate Layout() {
    DlgTemplate t;
    t.id = 105;
    t.size = QSize(466, 225);
    return t;
}
} // namespace

CIsoLocPage::CIsoLocPage() : CBuilderPage(Layout(), builder::STR_CREATE_ISO_TITLE, builder::STR_ISOLOC_SUBTITLE, PSWIZB_BACK | PSWIZB_NEXT) {}
