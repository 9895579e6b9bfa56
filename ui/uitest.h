// Shared by the library's tests: one offscreen QApplication for the test program, and picture helpers.
#pragma once
#include "QorUI.h"
#include <QApplication>
#include <QImage>
#include <cstdlib>
#include <gtest/gtest.h>

namespace uitest {

class AppEnv : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "ui_test";
        static char* argv[] = {name, nullptr};
        m_app = new QApplication(argc, argv);
        QorUiStart();
    }
    void TearDown() override {
        delete m_app;
        m_app = nullptr;
    }

private:
    QApplication* m_app = nullptr;
};

inline ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new AppEnv);

// The COLORREF of a pixel.
inline COLORREF px(const QImage& img, int x, int y) {
    return QorColorRef(img.pixelColor(x, y));
}

// A white 24-bit picture to paint on.
inline QImage canvas(int w, int h) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Qt::white);
    return img;
}

} // namespace uitest
