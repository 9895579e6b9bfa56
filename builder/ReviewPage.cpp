#include "ReviewPage.h"
#include "BuilderStrings.h"

namespace {
DlgTemplate Layout() {
    DlgTemplate t;
    t.id = 106;
    t.size = QSize(466, 225);
    return t;
}
} // namespace

CReviewPage::CReviewPage() : CBuilderPage(Layout(), builder::STR_CREATE_CD_TITLE, builder::STR_REVIEW_SUBTITLE, PSWIZB_BACK | PSWIZB_NEXT) {}
