// Library start, resources, image lists and the painting helpers, checked on painted pictures.
#include "QorLang.h"
#include "uitest.h"
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QProcess>
#include <QThread>
#include <QTreeWidget>
#include <QWidget>
#include <cmath>
#include "testkit/testkit.h"

using uitest::canvas;
using uitest::px;

// Nothing here starts the library, so the checks rely on it having been started before the test
// body runs.
TEST(QorUIStart, TextsSkinAndLibraryBitmaps) {
    EXPECT_EQ(std::u16string(QorUiString(STR_ERROR)), u"Error");
    const char16_t* titles[] = {u"Error", u"Warning", u"Information", u"Confirmation"};
    for (int t = 0; t < 4; t++) EXPECT_EQ(std::u16string(QorUiString(STR_ERROR + t)), titles[t]);
    // Checking the last key and the null right behind it shows that no row has slipped against the
    // constants.
    EXPECT_EQ(std::u16string(QorUiStringTable()[STR_INACTIVATE_FINISH].key), u"STR_INACTIVATE_FINISH");
    EXPECT_EQ(QorUiStringTable()[STR_QORUI_COUNT].key, nullptr);
    EXPECT_EQ(std::u16string(QorUiString(STR_OK)), u"Ok");

    // These repeat the colours set in InitInstance, so a change to the skin has to be made in both
    // places.
    const COLORREF outer[4] = {0x6F6F6F, 0xB07E3B, 0x8A612B, 0xB4B1AC};
    const COLORREF inner[4] = {0xF2F2F2, 0xFBF4E7, 0xFBF4E7, 0xFBFBFB};
    for (int s = 0; s < 4; s++) {
        EXPECT_EQ(g_skin[s].outer, outer[s]);
        EXPECT_EQ(g_skin[s].inner, inner[s]);
        EXPECT_EQ(g_skin[s].pattern.size(), QSize(6, 17));
    }
    // The sprite strips are rows of square cells: 3000 is 96 / 16 = 6 cells and 3001 is 78 / 13 =
    // 6 cells.
    struct {
        UINT id;
        int w, h;
    } sizes[] = {{3000, 96, 16},  {3001, 78, 13},  {3010, 6, 17},   {3013, 6, 17},
                 {3020, 104, 17}, {3021, 100, 17}, {3022, 168, 17}, {3023, 168, 17},
                 {3030, 105, 15}, {3031, 8, 18},   {3032, 5, 16}};
    for (auto& s : sizes) {
        QImage b = QorUiLibraryBitmap(s.id);
        EXPECT_EQ(b.size(), QSize(s.w, s.h)) << s.id;
        // A depth of 24 leaves no alpha channel, so transparency has to come from the mask colour
        // given when an image list is made.
        EXPECT_EQ(b.depth(), 24) << s.id;
    }
    EXPECT_EQ(theQorUIApp.m_radioSprites.size(), QSize(96, 16));
    EXPECT_EQ(theQorUIApp.m_checkSprites.size(), QSize(78, 13));
    EXPECT_EQ(theQorUIApp.m_patternBrush.size(), QSize(5, 16));
    EXPECT_FALSE(QorUiLoadIcon(3060).isNull());
    EXPECT_FALSE(QorUiLoadIcon(3061).isNull());

    EXPECT_EQ(g_uiMetrics.clrBtnFace, 0xF0F0F0u);
    // This field is filled through COLOR_3DSHADOW, so it also shows that the 3D name leads to the
    // same colour as the button one.
    EXPECT_EQ(g_uiMetrics.clrBtnShadow2, 0xA0A0A0u);
    EXPECT_EQ(g_uiMetrics.clrWndFrame, 0x646464u);
    EXPECT_EQ(g_uiMetrics.clrGrayText, 0x6D6D6Du);
    EXPECT_EQ(g_uiMetrics.font.pixelSize(), 12);
    // Only the lower bound is checked, because the exact id depends on how many names were
    // registered earlier.
    EXPECT_GE(g_uTaskbarCreated, 0xC000u);
    EXPECT_EQ(RegisterWindowMessageW(u"TaskbarCreated"), g_uTaskbarCreated);
    EXPECT_NE(RegisterWindowMessageW(u"Another"), g_uTaskbarCreated);
}

// The number of images is the bitmap's width divided by its height, rounded down, and the returned
// size is that height. So 96 x 16 gives 6, 34 x 17 gives 2 and 6 x 17 gives 0.
TEST(QorUIStart, ImageListsLookInTheProgramFirst) {
    CImageList radio;
    UINT size = 0;
    EXPECT_EQ(QorCreateImageList(radio, 3000, 0x808000, &size), 6);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(radio.GetImageSize().cx, 16);
    // The mask colour turns transparent; the sprite's own pixels stay.
    EXPECT_EQ(radio.image(0).pixelColor(0, 0).alpha(), 0);
    EXPECT_EQ(radio.image(0).pixelColor(8, 8).alpha(), 255);

    // This takes an id the library also uses. The image list must find this picture first, while
    // QorUiLibraryBitmap still returns the 6 x 17 one.
    QImage own(34, 17, QImage::Format_RGB888);
    own.fill(QColor(1, 2, 3));
    QorUiRegisterBitmap(3010, own);
    CImageList mine;
    size = 0;
    EXPECT_EQ(QorCreateImageList(mine, 3010, 0xFFFFFF, &size), 2);
    EXPECT_EQ(size, 17u);
    EXPECT_EQ(mine.image(1).pixelColor(3, 3), QColor(1, 2, 3));
    // The skin keeps the library's pattern.
    EXPECT_EQ(QorUiLibraryBitmap(3010).size(), QSize(6, 17));
    EXPECT_EQ(g_skin[0].pattern, QorUiLibraryBitmap(3010));
    // Registration is shared by the whole process, so it is undone here. The next request for 3010
    // then reaches the library's picture.
    QorUiUnregister(3010);
    CImageList lib;
    EXPECT_EQ(QorCreateImageList(lib, 3010, 0xFFFFFF, nullptr), 0); // 6 x 17: no whole square
    CImageList none;
    // An unknown id gives 0 and leaves the list uncreated.
    EXPECT_EQ(QorCreateImageList(none, 4999, 0, &size), 0);
    EXPECT_FALSE(none.IsCreated());

    QTreeWidget tree;
    EXPECT_TRUE(SetSystemImageList(&tree));
    ASSERT_NE(QorTreeImageList(&tree), nullptr);
    EXPECT_GT(QorTreeImageList(&tree)->GetImageCount(), 0);
    EXPECT_FALSE(SetSystemImageList(nullptr));
}

// The used slice starts at the left edge and grows along the front: 25 percent fills the front
// left quarter, 50 the whole front half. Values below 0 and NaN draw an empty pie, values above
// 100 a full one, and 99.995 already counts as full.
TEST(QorUIPaint, PieAtEachShare) {
    const int x = 100, y = 60;
    const COLORREF usedTop = 0xFF00FF, freeTop = 0xFF0000, usedSide = 0x840084, freeSide = 0x840000;
    // Each field is the colour expected at one sample point around the centre. endLine tells
    // whether a black line runs down the side at the very front, which happens at 25 percent
    // because the slice ends exactly there.
    struct Case {
        double percent;
        COLORREF back, frontLeft, frontRight, side, leftSide;
        bool endLine;
    } cases[] = {
        {-5, freeTop, freeTop, freeTop, freeSide, freeSide, false},
        {0, freeTop, freeTop, freeTop, freeSide, freeSide, false},
        {NAN, freeTop, freeTop, freeTop, freeSide, freeSide, false},
        {25, freeTop, usedTop, freeTop, freeSide, usedSide, true},
        {50, freeTop, usedTop, usedTop, usedSide, usedSide, false},
        {99.995, usedTop, usedTop, usedTop, usedSide, usedSide, false},
        {150, usedTop, usedTop, usedTop, usedSide, usedSide, false},
    };
    for (const Case& c : cases) {
        QImage img = canvas(200, 120);
        {
            // The inner block ends the painter before the pixels are read from the image.
            QPainter p(&img);
            QorDrawPie(&p, x, y, c.percent);
        }
        SCOPED_TRACE(c.percent);
        EXPECT_EQ(px(img, x, y - 20), c.back);
        EXPECT_EQ(px(img, x - 30, y + 15), c.frontLeft);
        EXPECT_EQ(px(img, x + 30, y + 15), c.frontRight);
        EXPECT_EQ(px(img, x + 30, y + 29), c.side);
        EXPECT_EQ(px(img, x - 30, y + 29), c.leftSide); // side lines below the used slice
        EXPECT_EQ(px(img, x, y + 33), c.endLine ? 0u : c.side);
        // The side edges in the painter's pen, nothing outside the pie's rectangle.
        EXPECT_EQ(px(img, x - 62, y + 5), 0u);
        EXPECT_EQ(px(img, x + 61, y + 5), 0u);
        CRect r = QorGetPieRect(x, y);
        // The right and bottom edges lie outside the rectangle. With the centre at (100, 60) it
        // covers x from 38 to 161 and y from 34 to 95, and the loop below treats it the same way.
        EXPECT_EQ(r, CRect(x - 62, y - 26, x + 62, y + 36));
        for (int i = 0; i < 200; i++) {
            for (int j = 0; j < 120; j++) {
                if (i < r.left || i >= r.right || j < r.top || j >= r.bottom) {
                    // A fatal check, so one stray pixel stops the test instead of filling the log
                    // with thousands of failures.
                    ASSERT_EQ(px(img, i, j), 0xFFFFFFu) << i << "," << j;
                }
            }
        }
    }
    QImage shot = canvas(200, 120);
    {
        QPainter p(&shot);
        QorDrawPie(&p, x, y, 25);
    }
    // The picture is for looking at; no check reads it back.
    shot.save("/tmp/ui1-pie25.png");
}

TEST(QorUIPaint, BoxGradientFramesAndArrow) {
    QImage img = canvas(100, 80);
    {
        QPainter p(&img);
        // The last two arguments before the colour are a width and a height, so the box covers x
        // 10 to 39 and y 10 to 29. Two bevel rings, darker at the top left and lighter at the
        // bottom right, surround a fill that starts at (12, 12).
        QorDrawBox(&p, 10, 10, 30, 20, 0x123456);
        // The line lands on the row above the given point: y is 4, not 5, and x runs from 50 up to
        // but not including 90.
        QorDrawGradientLine(&p, CPoint(50, 5), 40);
        DrawDropArrow(CRect(60, 20, 70, 25), 0x0000FF, &p);
    }
    struct {
        int x, y;
        COLORREF c;
    } box[] = {{20, 10, 0x98A8A8}, {10, 20, 0x98A8A8}, {39, 20, 0xF8FCF8}, {20, 29, 0xF8FCF8},
               {20, 11, 0x606C70}, {11, 20, 0x606C70}, {38, 20, 0xE0ECF0}, {20, 28, 0xE0ECF0},
               {12, 12, 0x123456}, {37, 27, 0x123456}, {40, 20, 0xFFFFFF}, {20, 30, 0xFFFFFF},
               {50, 4, 0xC80000},  {50, 5, 0xFFFFFF},  {90, 4, 0xFFFFFF},  {65, 21, 0x0000FF},
               {65, 24, 0x0000FF}, {60, 24, 0xFFFFFF}};
    for (auto& b : box) EXPECT_EQ(px(img, b.x, b.y), b.c) << b.x << "," << b.y;
    // The gradient brightens from left to right.
    EXPECT_LT(img.pixelColor(55, 4).red(), img.pixelColor(85, 4).red());

    QImage dlg = canvas(200, 120);
    QWidget w;
    w.setWindowTitle("Caption");
    QIcon icon = QorUiLoadIcon(3060);
    // The application icon is shared state. It is set for the caption bar and emptied again after
    // painting, so later tests don't inherit it.
    QorSetAppIcon(icon);
    {
        QPainter p(&dlg);
        DrawClientFrame(&p, TRUE, CRect(0, 0, 200, 120));
        DrawCaptionBar(&p, &w, CRect(0, 0, 200, 32));
    }
    QorSetAppIcon(QIcon());
    dlg.save("/tmp/ui1-frame.png");
    // The points pin down where the areas meet. The client area is white down to row 77 and grey
    // by row 80, the caption's dark lines are rows 0 and 30, and column 199 still belongs to the
    // frame.
    struct {
        int x, y;
        COLORREF c;
    } fr[] = {{100, 119, 0x7D766F}, {199, 60, 0x7D766F},  {0, 60, 0x7D766F},   {100, 50, 0xFFFFFF},
              {100, 80, 0xF0F0F0},  {100, 117, 0xF0F0F0}, {100, 77, 0xFFFFFF}, {1, 100, 0xFFFFFF},
              {100, 0, 0x444444},   {100, 30, 0x444444},  {198, 16, 0x444444}, {100, 1, 0xF5D99D},
              {100, 29, 0xF5D99D},  {150, 16, 0xEAB23B},  {199, 16, 0x7D766F}, {100, 31, 0xFFFFFF}};
    for (auto& f : fr) EXPECT_EQ(px(dlg, f.x, f.y), f.c) << f.x << "," << f.y;
    // The icon at (8, 8); the title in white from x 32 within the caption's middle rows.
    EXPECT_NE(px(dlg, 15, 15), 0xEAB23Bu);
    // The starting values lie outside the picture, so if no white pixel is found, whiteLeft stays
    // 1000 and fails its upper limit.
    int whiteLeft = 1000, whiteTop = 1000, whiteBottom = -1;
    for (int i = 20; i < 190; i++)
        for (int j = 2; j < 30; j++)
            if (px(dlg, i, j) == 0xFFFFFF) {
                whiteLeft = std::min(whiteLeft, i);
                whiteTop = std::min(whiteTop, j);
                whiteBottom = std::max(whiteBottom, j);
            }
    EXPECT_GE(whiteLeft, 32);
    EXPECT_LE(whiteLeft, 34);
    EXPECT_GE(whiteTop, 6);
    EXPECT_LE(whiteBottom, 25);
}

// The window a second process raises: shown minimised until a request restores it.
TEST(QorUIPreInstance, Child) {
    // The variable is set only by the parent test below. In an ordinary run it is absent and this
    // test skips itself.
    QByteArray title = qgetenv("QORUI_CHILD_TITLE");
    if (title.isEmpty()) GTEST_SKIP() << "runs as the other process of RaisesAWindowOfAnotherProcess";
    QWidget w;
    w.setWindowTitle(QString::fromUtf8(title));
    w.showMinimized();
    // The file appears after the window has been shown, which tells the parent that it may start
    // looking for the title.
    QFile ready(QString::fromUtf8(qgetenv("QORUI_CHILD_READY")));
    ASSERT_TRUE(ready.open(QIODevice::WriteOnly));
    ready.close();
    while (w.isMinimized()) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    // This second file is written only after the window has left the minimised state. If no
    // request arrives, the loop above keeps running and the parent's wait times out.
    QFile done(QString::fromUtf8(qgetenv("QORUI_CHILD_READY")) + ".raised");
    ASSERT_TRUE(done.open(QIODevice::WriteOnly));
}

// Goes from titles that must be refused, through a window of this process, to one owned by a child
// process running this same test binary.
TEST(QorUIPreInstance, RaisesAWindowOfAnotherProcess) {
    EXPECT_FALSE(QorShowPreInstanceWnd(u"No window has this title"));
    EXPECT_FALSE(QorShowPreInstanceWnd(nullptr));

    QWidget local;
    local.setWindowTitle("Local window");
    local.showMinimized();
    EXPECT_TRUE(QorShowPreInstanceWnd(u"Local window"));
    EXPECT_FALSE(local.isMinimized());
    // The whole title has to match; a leading part of it is not enough.
    EXPECT_FALSE(QorShowPreInstanceWnd(u"Local"));

    testkit::TempDir dir;
    QString ready = QString::fromStdString(dir.file("ready"));
    QProcess child;
    // The child starts from a copy of this process's environment, so it keeps the display settings
    // it needs to open a window.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QORUI_CHILD_TITLE", "Other process window");
    env.insert("QORUI_CHILD_READY", ready);
    child.setProcessEnvironment(env);
    // On Linux this link names the running executable, and the filter limits the child to the one
    // test that plays the other process.
    child.start(QFile::symLinkTarget("/proc/self/exe"), {"--gtest_filter=QorUIPreInstance.Child"});
    ASSERT_TRUE(child.waitForStarted());
    while (!QFile::exists(ready) && child.state() == QProcess::Running) QThread::msleep(20);
    // The wait also ends when the child dies early, and this check tells the two outcomes apart.
    ASSERT_TRUE(QFile::exists(ready));
    EXPECT_TRUE(QorShowPreInstanceWnd(u"Other process window"));
    ASSERT_TRUE(child.waitForFinished(60000));
    EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardOutput().toStdString();
    EXPECT_TRUE(QFile::exists(ready + ".raised"));
    // The ended process's entry is ignored.
    EXPECT_FALSE(QorShowPreInstanceWnd(u"Other process window"));
}
