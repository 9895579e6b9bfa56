// The review page's USB branch.
#include "ReviewPage.h"
#include "ReviewUsb.h"

namespace {
// The console files found missing on the last activation (one review page per run).
CString g_missing;
} // namespace

void CReviewPage::UsbActivate() {
    const CString summary = UsbReviewSummary(g_missing);
    m_log->ClearText();
    m_log->InsertString(-1, summary.GetString());
}

LRESULT CReviewPage::UsbWizardNext() {
    return UsbReviewCheck(g_missing) ? 0 : -1;
}
