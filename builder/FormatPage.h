// The format page: repartitions and formats the chosen stick.
#pragma once
#include "BuilderPage.h"

class CFormatPage : public CBuilderPage {
    Q_OBJECT
public:
    CFormatPage();
};
