// The build page: builds the chosen medium on a worker and shows what happens.
#pragma once
#include "BuilderPage.h"

class CProgressPage : public CBuilderPage {
    Q_OBJECT
public:
    CProgressPage();
};
