#include "IncludeImgPage.h"
#include "BuilderStrings.h"

namespace {
DlgTemplate Layout() {
    DlgTemplate t;
    t.id = 108;
    t.size = QSize(466, 225);
    return t;
}
} // namespace

CIncludeImgPage::CIncludeImgPage() : CBuilderPage(Layout(), builder::STR_CREATE_CD_TITLE, builder::STR_INCLUDEIMG_SUBTITLE, PSWIZB_BACK | PSWIZB_NEXT) {}
