// The recorder page: the recorders found, one chosen.
#pragma once
#include "BuilderPage.h"

class CSelCdRwPage : public CBuilderPage {
    Q_OBJECT
public:
    CSelCdRwPage();
};
