/*
 * Shows what is about to be built and lets the user go on from there. A disc's text comes from the
 * plan that BuildDiscPlan works out, a stick's from UsbActivate. Both are made again on each
 * activation, so they follow choices changed on earlier pages.
 */
#include "ReviewPage.h"
#include "BuilderApp.h"
#include "BuilderStrings.h"
#include "DiscPlan.h"

namespace {
DlgTemplate Layout() {
    using K = CtrlTemplate::Kind;
    DlgTemplate t;
    t.id = 106;
    t.size = QSize(466, 225);
    t.controls = {
        {1046, K::Static, QRect(10, 2, 300, 18), u"", 0, false},
        {1006, K::ReadOnlyEdit, QRect(10, 24, 445, 190), u"", 0, false},
    };
    return t;
}
} // namespace

CReviewPage::CReviewPage()
    : CBuilderPage(Layout(), builder::STR_CREATE_CD_TITLE, builder::STR_REVIEW_SUBTITLE, PSWIZB_BACK | PSWIZB_NEXT) {}

CReviewPage::~CReviewPage() {
    if (theApp.m_nMediaType == MEDIA_CD) theApp.FreeDiscPlan();
}

BOOL CReviewPage::OnInitDialog() {
    SetDlgItemText(1046, BuilderString(builder::STR_BUILD_INFO_TITLE));
    m_log = new CFlatRichEdit();
    SubclassDlgItem(1006, m_log);
    m_log->setReadOnly(true);
    m_log->SetFormat(12, 0, 0);
    return TRUE;
}

BOOL CReviewPage::OnSetActive() {
    // m_log is created in OnInitDialog, so the page must be built before anything below writes to
    // it.
    EnsureBuilt();
    m_headerTitle = QString::fromUtf16(
        BuilderString(theApp.m_nMediaType == MEDIA_USB ? builder::STR_CREATE_USB_TITLE : builder::STR_CREATE_CD_TITLE));
    m_dwWizButtons = PSWIZB_BACK | PSWIZB_NEXT;
    if (theApp.m_nMediaType == MEDIA_CD) {
        if (BuildDiscPlan(theApp)) {
            m_log->ClearText();
            m_log->InsertString(-1, DiscSummary(theApp).GetString());
        } else {
            // Without a plan Next is withheld, which is why OnWizardNext has no check of its own
            // for a disc.
            m_dwWizButtons = PSWIZB_BACK;
        }
    } else if (theApp.m_nMediaType == MEDIA_USB) {
        UsbActivate();
    }
    return CBuilderPage::OnSetActive();
}

LRESULT CReviewPage::OnWizardNext() {
    if (theApp.m_nMediaType == MEDIA_USB) return UsbWizardNext();
    return 0;
}
