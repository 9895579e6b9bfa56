// The image page: the image files put on the discs, and the temp folder of the discs' ISO files.
#pragma once
#include "ImagePage.h"

class CIncludeImgPage : public CImagePageBase {
    Q_OBJECT
public:
    CIncludeImgPage();
    BOOL OnInitDialog() override;
    LRESULT OnWizardBack() override;
    LRESULT OnWizardNext() override;

protected:
    BOOL OnCommand(int id, int code) override;
    void UpdateSizes() override;
    void OnChangeFolder();
    CString Folder() const;
    void Store();
};
