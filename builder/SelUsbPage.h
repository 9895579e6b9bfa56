// The USB stick page: the removable drives, one chosen.
#pragma once
#include "BuilderPage.h"

class CSelUsbPage : public CBuilderPage {
    Q_OBJECT
public:
    CSelUsbPage();
};
