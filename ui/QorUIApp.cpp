// The library's start: system colours and metrics, the shared font, the skin, the language table.
#include "QorUI.h"
#include "QorLang.h"
#include <QCoreApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <map>
#include <mutex>

namespace {
// Rows are reached by position: a STR_ constant is the index of its row, so a new text goes in at
// the place of its constant. The null pair sits at index STR_QORUI_COUNT and closes the table.
// Placeholders such as %s or %c are filled in by callers and have to stay in any reworded text.
QORSTR g_strings[] = {
    {u"STR_BUILD_NUM", u"Build:"},
    {u"STR_COPYRIGHT", u"Copyright (C) Tolvan developers. All rights reserved."},
    {u"STR_RETRY", u"Retry"},
    {u"STR_IGNORE", u"Ignore"},
    {u"STR_WIZ", u"%s Wizard"},
    {u"STR_ERROR", u"Error"},
    {u"STR_WARN", u"Warning"},
    {u"STR_INFO", u"Information"},
    {u"STR_CONFIRM", u"Confirmation"},
    {u"STR_STATIC_NAME", u"Name:"},
    {u"STR_STATIC_ENTRY_NAME", u"Please entry a new name"},
    {u"STR_OK", u"Ok"},
    {u"STR_CANCEL", u"Cancel"},
    {u"STR_BACK", u"Back"},
    {u"STR_NEXT", u"Next"},
    {u"STR_FINISH", u"Finish"},
    {u"STR_ABOUT", u"About"},
    {u"STR_STATIC_DRIVE_WPE", u"Store the Recovery Console in drive:"},
    {u"STR_INSTALLING", u"Installing the Recovery Console, please wait..."},
    {u"STR_FIXING", u"Some files of the Recovery Console are missing. Repairing..."},
    {u"STR_CHANGING", u"Copying snapshots to drive %c:, please wait..."},
    {u"STR_SPLIT_AUTO", u"Automatic"},
    {u"STR_NOT_ENOUGH_DRIVE_SPACE2", u"There is not enough free space on drive %c:."},
    {u"STR_NOT_MBR_DISK", u"The disk%u isn't with a DOS type partition table!"},
    {u"STR_FILE_NOT_EXIST", u"The following file is missing:\n%s"},
    {u"STR_CMDBTN_ACTIVATE", u"Activate Recovery Console"},
    {u"STR_MSG_EXIT_WORK", u"Are you sure you want to exit before the operation is finished?"},
    {u"STR_CMDNOTE_INACTIVATE",
     u"If you choose this option, you must build a bootable recovery CD/DVD or USB "
     u"flash drive to boot your computer into the Recovery Console."},
    {u"STR_EXPLAIN_INST_WPE",
     u"After activating the Recovery Console, it will allow you to boot your computer "
     u"into the Recovery Console without the bootable recovery CD/DVD or USB flash "
     u"drive. The drive has to be separate partition or disk from your system drive."},
    {u"STR_ALREADY_ACTIVATE", u"The recovery console is already activated!"},
    {u"STR_CONFIRM_INACTIVATE", u"Are you sure you want to disable the Recovery Console?"},
    {u"STR_CANNOT_INACTIVATE", u"Cannot disable the Recovery Console because it is already disabled!"},
    {u"STR_INACTIVATE_FINISH", u"The operation to disable the recovery console is finished!"},
    {nullptr, nullptr},
};
// This catches a missing or extra row, but not two rows that have changed places.
static_assert(sizeof(g_strings) / sizeof(g_strings[0]) == STR_QORUI_COUNT + 1);
// The four titles must stay consecutive, because STR_ERROR plus 0 to 3 selects one: adding 2 gives
// STR_INFO.
static_assert(STR_WARN == STR_ERROR + 1 && STR_INFO == STR_ERROR + 2 && STR_CONFIRM == STR_ERROR + 3);

// Sizes are in pixels, not points, so the text keeps its height whatever the screen's DPI. The
// style hint steers Qt to another sans serif face when the named family is absent.
QFont sans(int pixels, int weight) {
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(pixels);
    f.setWeight(QFont::Weight(weight));
    f.setStyleStrategy(QFont::NoAntialias);
    return f;
}
} // namespace

// Implemented with the resources.
void QorUiDrawLibraryResources();
// Implemented with the window finder.
void QorUiStartWindowFinder();
void QorUiStopWindowFinder();
// Implemented with the windows and the test hook.
void QorUiInstallBoxHandler(bool install);
void QorUiLoadTestScript();

UI_METRICS g_uiMetrics;
UINT g_uTaskbarCreated = 0;
SKIN_STATE g_skin[4];
CQorUIApp theQorUIApp;

// The COLOR_3D names need no cases of their own, since they have the same values as the COLOR_BTN
// ones. An index without a case gives 0, which a caller can't tell from black.
COLORREF GetSysColor(int index) {
    switch (index) {
    case COLOR_BTNFACE:
        return 0xF0F0F0;
    case COLOR_BTNSHADOW:
        return 0xA0A0A0;
    case COLOR_BTNHIGHLIGHT:
    case COLOR_WINDOW:
        return 0xFFFFFF;
    case COLOR_BTNTEXT:
        return 0;
    case COLOR_GRAYTEXT:
        return 0x6D6D6D;
    case COLOR_WINDOWFRAME:
        return 0x646464;
    case COLOR_HIGHLIGHT:
        return 0xFF9933;
    default:
        return 0;
    }
}

int GetSystemMetrics(int index) {
    switch (index) {
    case SM_CXHTHUMB:
        return 17;
    case SM_CXBORDER:
        return 1;
    default:
        return 0;
    }
}

// Ids hold within this process only: the first name registered gets 0xC000, the next new one
// 0xC001. A null or empty name gives 0 and sets the last error.
UINT RegisterWindowMessageW(LPCWSTR name) {
    static std::mutex lock;
    static std::map<std::u16string, UINT> ids;
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard<std::mutex> g(lock);
    // emplace leaves an existing entry alone, so a repeated name gets its old id back. The size is
    // read before the insertion, and as no entry is removed here, no id is given twice.
    auto [it, added] = ids.emplace(std::u16string(name), UINT(0xC000 + ids.size()));
    return it->second;
}

QFont QorGuiFont() {
    return sans(11, 400);
}
QFont QorCaptionFont() {
    return sans(12, 600);
}

QORSTR* QorUiStringTable() {
    return g_strings;
}
const WCHAR* QorUiString(int index) {
    return QorGetString(g_strings, index);
}

BOOL CQorUIApp::InitInstance() {
    QorInitializeLang(g_strings, u"QorUI.dll");
    const COLORREF outer[4] = {0x6F6F6F, 0xB07E3B, 0x8A612B, 0xB4B1AC};
    const COLORREF inner[4] = {0xF2F2F2, 0xFBF4E7, 0xFBF4E7, 0xFBFBFB};
    for (int s = 0; s < 4; s++) {
        g_skin[s].outer = outer[s];
        g_skin[s].inner = inner[s];
        // The library's own picture is asked for, so a bitmap the program registers under 3010 to
        // 3013 doesn't change the skin.
        g_skin[s].pattern = QorUiLibraryBitmap(3010 + s);
    }
    m_patternBrush = QorUiLibraryBitmap(3032);
    m_radioSprites = QorUiLibraryBitmap(3000);
    m_checkSprites = QorUiLibraryBitmap(3001);
    QorUiStartWindowFinder();
    QorUiInstallBoxHandler(true);
    QorUiLoadTestScript();
    m_started = true;
    return TRUE;
}

// Clearing the flag lets the library start again for a later application object in the same
// process.
int CQorUIApp::ExitInstance() {
    QorUiInstallBoxHandler(false);
    QorUiStopWindowFinder();
    QorUninitializeLang(g_strings);
    m_started = false;
    return 0;
}

namespace {
void qorUiShutdown() {
    theQorUIApp.ExitInstance();
}

// Does nothing when the library is already started, or when there is no GUI application, since
// fonts and images need one.
void qorUiStartup() {
    if (theQorUIApp.started() || !qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
    g_uiMetrics.font = sans(12, 400);
    const int order[10] = {COLOR_BTNHIGHLIGHT, COLOR_BTNSHADOW,   COLOR_BTNFACE, COLOR_BTNTEXT,
                           COLOR_GRAYTEXT,     COLOR_WINDOWFRAME, COLOR_3DFACE,  COLOR_3DHILIGHT,
                           COLOR_3DSHADOW,     COLOR_WINDOW};
    // Paired with order by position: entry i here receives the colour of order[i]. A new colour
    // needs an entry in both arrays and a higher count in the loop.
    COLORREF* fields[10] = {&g_uiMetrics.clrBtnHilight, &g_uiMetrics.clrBtnShadow,
                            &g_uiMetrics.clrBtnFace,    &g_uiMetrics.clrBtnText,
                            &g_uiMetrics.clrGrayText,   &g_uiMetrics.clrWndFrame,
                            &g_uiMetrics.clrBtnFace2,   &g_uiMetrics.clrBtnHilight2,
                            &g_uiMetrics.clrBtnShadow2, &g_uiMetrics.clrWindow};
    for (int i = 0; i < 10; i++) *fields[i] = GetSysColor(order[i]);
    g_uTaskbarCreated = RegisterWindowMessageW(u"TaskbarCreated");
    // This comes before InitInstance, which takes its skin patterns and sprites from the library
    // pictures.
    QorUiDrawLibraryResources();
    theQorUIApp.InitInstance();
    // Qt runs this while the application object is being destroyed, so the library is shut down
    // before static objects go.
    qAddPostRoutine(qorUiShutdown);
}
} // namespace

// Qt calls the function as the application object is constructed. QorUiStart reaches the same
// function by hand, and whichever call comes second returns at once.
Q_COREAPP_STARTUP_FUNCTION(qorUiStartup)

void QorUiStart() {
    qorUiStartup();
}
