// The recorder page: the recorders found (a probe runs while none is known), one chosen.
#pragma once
#include "BuilderPage.h"
#include "QorFlat.h"

class CSelCdRwPage : public CBuilderPage {
    Q_OBJECT
public:
    CSelCdRwPage();
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnEnableNext() override;
    LRESULT OnWizardNext() override;
    CFlatList* List() const { return m_list; }

protected:
    void Fill();
    CFlatList* m_list = nullptr;
};
