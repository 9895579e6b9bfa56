// The disc information page: the inserted disc's state and capacity, the volume id; Next waits for a
// usable disc.
#pragma once
#include "BuilderPage.h"

class CCdInfoPage : public CBuilderPage {
    Q_OBJECT
public:
    CCdInfoPage();
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnEnableNext() override;
    LRESULT OnWizardBack() override;
    LRESULT OnWizardNext() override;
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
    // Reads the disc again (the wait dialog's disc query) and shows it.
    void Refresh();

protected:
    BOOL OnCommand(int id, int code) override;
    void StoreVolumeId();
};
