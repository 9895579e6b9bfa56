// The review page: the disc plan's summary, or the stick's figures.
#pragma once
#include "BuilderPage.h"

class CReviewPage : public CBuilderPage {
    Q_OBJECT
public:
    CReviewPage();
};
