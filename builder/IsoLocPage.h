// The ISO location page: the ISO file's path, the volume id and the image files it holds.
#pragma once
#include "BuilderPage.h"

class CIsoLocPage : public CBuilderPage {
    Q_OBJECT
public:
    CIsoLocPage();
};
