// The welcome page: what the three kinds of recovery media are, with the art strip at its left.
#pragma once
#include "BuilderPage.h"
#include <QImage>

class CBeginPage : public CBuilderPage {
    Q_OBJECT
public:
    CBeginPage();
    BOOL OnInitDialog() override;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    // Moves control 1102 down so that its bottom meets the page's bottom.
    void PlaceContinueText();
    QImage m_strip;
};
