#include "FormatPage.h"
#include "BuilderStrings.h"

namespace {
DlgTemplate Layout() {
    DlgTemplate t;
    t.id = 110;
    t.size = QSize(466, 225);
    return t;
}
} // namespace

CFormatPage::CFormatPage() : CBuilderPage(Layout(), builder::STR_CREATE_USB_TITLE, builder::STR_FORMAT_SUBTITLE, PSWIZB_BACK) {}
