// Start-up and exit of the media builder.
#include "BuilderApp.h"
#include "BuilderStrings.h"
#include "BuilderWizard.h"
#include "QorDebug.h"
#include "QorDlg.h"
#include "QorHeap.h"
#include "QorPub.h"
#include "QorRun.h"
#include "QorSys.h"
#include "QorUI.h"
#include "disk_list.h"
#include "fstype.h"
#include "image_init.h"
#include "win_disk.h"
#include <cstdlib>
#include <ctime>

const WCHAR* const g_szProductTitle = u"Dovrane Pavlin Quenbry";

THREAD_GUI_DATA g_threadGui;
WCHAR* g_msgBuffer = nullptr;
int g_msgReported = 0;
UINT g_uQueryCancelAutoPlay = 0;
BOOL g_bDisksParsed = FALSE;

CBuilderApp theApp;

namespace {
constexpr DWORD kMsgBufferBytes = 10240;
constexpr UINT kIconId = 131;
const WCHAR* const kTraceFile = u"Builder";
} // namespace

CBuilderApp::CBuilderApp() = default;

CBuilderApp::~CBuilderApp() {
    FreeDiscPlan();
}

// Frees just the first m_nDiscCount entries, so a disc must be counted once it is stored. Pointer
// and count are reset, which lets BuildDiscPlan and the destructor call this at any time, also
// with no plan.
void CBuilderApp::FreeDiscPlan() {
    if (m_ppDiscData) {
        for (int i = 0; i < m_nDiscCount; i++) delete m_ppDiscData[i];
        delete[] m_ppDiscData;
    }
    m_ppDiscData = nullptr;
    m_nDiscCount = 0;
}

// The named mutex lives as long as a handle to it is open, so the handle stays in m_hMutex until
// ExitInstance. A mutex that can't be created counts as a running instance and the start is given
// up.
BOOL CBuilderApp::IsAlreadyRunning() {
    m_hMutex = CreateMutexW(nullptr, FALSE, u"TESSALY_BUILDER_GUI_Mutex");
    if (!m_hMutex) {
        QorTrace(TRACE_ERROR, 0xFFFFFFFF, u"CBuilderApp::IsAlreadyRunning", kTraceFile, __LINE__,
                 u"Create mutex failed");
        return TRUE;
    }
    // Read straight after CreateMutexW: another API call in between could replace the error code.
    return GetLastError() == ERROR_ALREADY_EXISTS;
}

// Every path returns FALSE, even after a full run: the wizard is modal and has finished by then,
// so no message loop is left to run.
BOOL CBuilderApp::InitInstance() {
    QorInitializeLang(builder_str_table, u"Builder.exe");
    RegisterBuilderResources();
    QorSetAppIcon(QorUiLoadIcon(kIconId));

    if (IsAlreadyRunning()) return FALSE;

    if (!QorOsIsSupport()) {
        QorMsgBox(BuilderFormat(builder::STR_OS_NOT_SUPP, g_szProductTitle).c_str(), 2);
        return FALSE;
    }

    if (!libqorpub_init_thread_gui_data(&g_threadGui)) {
        QorTrace(TRACE_ERROR, 0, u"CBuilderApp::InitInstance", kTraceFile, __LINE__, u"Initializing thread_gui failed!");
        return FALSE;
    }
    libqorpub_set_strings(&g_threadGui, nullptr, nullptr, nullptr, nullptr, nullptr, g_szProductTitle);
    g_msgBuffer = static_cast<WCHAR*>(libqorpub_xmalloc(kMsgBufferBytes));
    if (!g_msgBuffer) {
        QorTrace(TRACE_ERROR, 0, u"CBuilderApp::InitInstance", kTraceFile, __LINE__, u"Allocating memory failed!");
        return FALSE;
    }
    g_msgReported = 0;
    // Both libraries get the same channel, buffer and flag, so these must stay valid while either
    // library works.
    libqordisk_set_thread_gui(&g_threadGui, g_msgBuffer, &g_msgReported);
    libqorimg_set_thread_gui(&g_threadGui, g_msgBuffer, &g_msgReported);

    srand(unsigned(time(nullptr)));
    libqorpub_crc32_reset(0xEDB88320);
    qor_file_system_unknow_init();
    qor_file_system_fat16_init();
    qor_file_system_fat32_init();
    qor_file_system_ntfs_init();

    // Common controls, OLE and the rich edit need no start of their own here: Qt provides them.
    CWinApp::InitInstance();

    m_strTempDir = g_strAppPath;
    m_strVolumeId = g_szProductTitle;
    {
        // The inner scope destroys the wizard before this method returns, while the message buffer
        // and the libraries still exist.
        CBuilderWizard wizard;
        wizard.DoModal();
    }
    return FALSE;
}

int CBuilderApp::ExitInstance() {
    if (m_hMutex) {
        CloseHandle(m_hMutex);
        m_hMutex = nullptr;
    }
    libqorpub_xfree(g_msgBuffer);
    g_msgBuffer = nullptr;
    libqorimg_unload_image(libqorimg_get_storage_data());
    qor_uninit_disk();
    libqorpub_destory_thread_gui_data(&g_threadGui);
    libqorpub_run_uninit();
    // Asked for after the releases above, so that blocks freed there are not listed. The text is
    // itself a heap block and goes back before the tracing ends.
    if (WCHAR* leaks = libqorpub_print_tracemem()) {
        QorTrace(TRACE_INFO, 0, u"CBuilderApp::ExitInstance", kTraceFile, __LINE__, u"%s",
                 static_cast<const WCHAR*>(leaks));
        libqorpub_xfree(leaks);
    }
    libqorpub_free_tracemem();
    QorUninitializeLang(builder_str_table);
    return CWinApp::ExitInstance();
}
