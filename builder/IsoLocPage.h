// The ISO location page: the ISO file's path, the volume id and the image files the ISO holds.
#pragma once
#include "ImagePage.h"

class CIsoLocPage : public CImagePageBase {
    Q_OBJECT
public:
    CIsoLocPage();
    BOOL OnInitDialog() override;
    BOOL OnEnableNext() override;
    LRESULT OnWizardBack() override;
    LRESULT OnWizardNext() override;

protected:
    BOOL OnCommand(int id, int code) override;
    void UpdateSizes() override;
    void OnBrowse();
    CString Path() const;
    void Store();
};
