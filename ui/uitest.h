// Shared by the library's tests: one offscreen QApplication for the test program, and picture helpers.
#pragma once
#include "QorUI.h"
#include <QApplication>
#include <QImage>
#include <QTreeWidgetItem>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <testkit/testkit.h>
#include <vector>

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

// The texts of an item's children, in order.
inline QStringList child_texts(QTreeWidgetItem* item) {
    QStringList t;
    for (int i = 0; item && i < item->childCount(); i++) t << item->child(i)->text(0);
    return t;
}

// UTF-16LE bytes of a text, as the selection list files hold it.
inline std::string utf16_bytes(std::u16string_view text) {
    std::string b;
    for (char16_t c : text) {
        b += char(c & 0xFF);
        b += char(c >> 8);
    }
    return b;
}

// A selection list file with the given body.
inline std::string list_file(std::u16string_view body) {
    return utf16_bytes(u"\xFEFF<QorFile>" + std::u16string(body) + u"</QorFile>");
}

// Runs filebak_driver.exe of the build as a child: its exit status and output.
inline testkit::ToolRun filebak_driver(const std::vector<std::string>& args) {
    return testkit::run_program("filebak_driver.exe", args);
}

} // namespace uitest
