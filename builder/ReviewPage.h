// The review page: the disc plan's summary (disc road), or the stick's figures (USB road).
#pragma once
#include "BuilderPage.h"
#include "QorFlat.h"

class CReviewPage : public CBuilderPage {
    Q_OBJECT
public:
    CReviewPage();
    ~CReviewPage() override;
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    LRESULT OnWizardNext() override;
    CFlatRichEdit* Log() const { return m_log; }

    // The USB branch (USB road): the stick's summary on activation, and the checks of Next (-1 stays).
    void UsbActivate();
    LRESULT UsbWizardNext();

protected:
    CFlatRichEdit* m_log = nullptr;
};
