// The wizard's last page: builds the chosen medium on a worker thread and shows its log, heading and
// progress. It is the sink of every optical and recovery-console call the build makes.
#pragma once
#include "BuilderPage.h"
#include "QorDisplay.h"
#include "QorFlat.h"
#include "QorOptical.h"
#include <atomic>
#include <thread>
#include <vector>

#define IDD_PROGRESS 104
#define WM_BUILD_FINISHED (WM_USER + 1)
#define IDC_PROG_LOG 1005
#define IDC_PROG_BAR 1109
#define IDC_PROG_HEADING 1048
#define IDC_PROG_LABEL 1038

// What a build works from: the application object's choices, copied when the page opens, so the worker
// never reads what the user-interface thread may write.
struct BUILD_JOB {
    struct Disc {
        BOOL bootable = FALSE;
        CAtlArray<CString> files;
    };
    int mediaType = -1;
    CString tempDir;
    BOOL includeImages = FALSE;
    CAtlArray<CString> imageFiles;
    CString isoPath;
    CString volumeId;
    UINT64 spaceRequired = 0;
    UINT64 recoverySize = 0;
    WCHAR recorderLetter = 0;
    WCHAR usbLetter = 0;
    std::vector<Disc> discs;
};

class CProgressPage : public CBuilderPage, public ICdNotify {
    Q_OBJECT
public:
    CProgressPage();
    ~CProgressPage() override;

    // The header title follows the media type; the first activation opens the page (OnInitDialog),
    // which starts the build.
    BOOL OnSetActive() override;
    BOOL OnInitDialog() override;
    BOOL OnQueryCancel() override;
    BOOL OnWizardFinish() override;
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;

    int Message(UINT code, const WCHAR* text) override;
    int Progress(int position, int seconds) override;
    void Finished(int result) override;
    BOOL IsCancelled() override { return m_bCancelled.load() ? TRUE : FALSE; }
    void SetWriting(BOOL writing) override { m_bWriting = writing != FALSE; }

    // The choices of the application object (theApp).
    static BUILD_JOB LoadJob();
    // Runs the build of a job on the worker; the page's way in for the tests as for OnInitDialog.
    BOOL StartBuild(BUILD_JOB job);
    BOOL IsRunning() const { return m_bRunning.load(); }
    // The worker has not been collected yet (its end not handled).
    BOOL HasWorker() const { return m_worker.joinable(); }

    CFlatRichEdit* m_log = nullptr;
    CProgressBar* m_progress = nullptr;
    std::atomic<bool> m_bWriting{false};
    std::atomic<bool> m_bSucceeded{false};
    std::atomic<bool> m_bCancelled{false};

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    void Work();
    int BuildDisc(size_t index, const CString& iso);
    BOOL WaitForBlankDisc(UINT64 isoSize);
    BOOL EnoughTempSpace(const BUILD_JOB::Disc& disc);
    int VerifyDisc(const BUILD_JOB::Disc& disc);
    // Control changes from any thread, run on the user-interface thread in the order they were made.
    void AppendLog(const std::u16string& text);
    void SetHeading(const std::u16string& text);
    void SetBar(int position);
    // The text appended to the log and made the heading.
    void Announce(const std::u16string& text);
    // A modal window of the page, run on the user-interface thread; the worker waits for its result.
    template <class Dlg> int RunModal();

    BUILD_JOB m_job;
    std::thread m_worker;
    std::atomic<bool> m_bRunning{false};
    bool m_bLargeMedium = false;
};
