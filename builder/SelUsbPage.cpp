#include "SelUsbPage.h"
#include "BuilderStrings.h"

namespace {
DlgTemplate Layout() {
    DlgTemplate t;
    t.id = 109;
    t.size = QSize(466, 225);
    return t;
}
} // namespace

CSelUsbPage::CSelUsbPage() : CBuilderPage(Layout(), builder::STR_CREATE_USB_TITLE, builder::STR_SELUSB_SUBTITLE, PSWIZB_BACK | PSWIZB_NEXT) {}
