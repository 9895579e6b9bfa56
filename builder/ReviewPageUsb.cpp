// The review page's USB branch.
#include "ReviewPage.h"

void CReviewPage::UsbActivate() {}

LRESULT CReviewPage::UsbWizardNext() {
    return 0;
}
