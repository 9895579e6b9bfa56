// The image page: the image files put on the discs and the temp folder.
#pragma once
#include "BuilderPage.h"

class CIncludeImgPage : public CBuilderPage {
    Q_OBJECT
public:
    CIncludeImgPage();
};
