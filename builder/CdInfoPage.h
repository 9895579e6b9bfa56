// The disc information page: the inserted disc's state and capacity, the volume id.
#pragma once
#include "BuilderPage.h"

class CCdInfoPage : public CBuilderPage {
    Q_OBJECT
public:
    CCdInfoPage();
};
