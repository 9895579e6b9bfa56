// The media page: CD/DVD, ISO file or USB stick; a changed choice rebuilds the wizard's page set.
#pragma once
#include "BuilderPage.h"

class CSelMediaPage : public CBuilderPage {
    Q_OBJECT
public:
    CSelMediaPage();
    BOOL OnInitDialog() override;
    LRESULT OnWizardNext() override;
    // The first checked media button (0, 1 or 2), -1 for none.
    int CheckedType() const;
};
