// The USB stick page: the removable drives with a partition, one chosen.
#pragma once
#include "BuilderPage.h"

class CFlatList;

class CSelUsbPage : public CBuilderPage {
    Q_OBJECT
public:
    CSelUsbPage();
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnEnableNext() override;
    LRESULT OnWizardNext() override;
    // Scans the disks once per run (the disk-parse dialog), then lists the removable drives C to Z that
    // have a partition; the first row selected.
    void FillList();
    // The letter of the selected row, 0 without one.
    WCHAR SelectedLetter() const;

    CFlatList* m_list = nullptr;
};
