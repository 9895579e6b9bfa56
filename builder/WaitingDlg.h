// The wait dialog: runs a recorder probe (mode 0) or a disc query (mode 1) on a worker thread while
// its bar moves, and closes when the worker has finished.
#pragma once
#include "QorDisplay.h"
#include "QorDlg.h"
#include "QorOptical.h"
#include <QTimer>
#include <atomic>
#include <thread>

#define IDD_WAITING 118

class CWaitingDlg : public CQorDialog, public IQorNotify2 {
    Q_OBJECT
public:
    explicit CWaitingDlg(int mode, QWidget* parent = nullptr);
    ~CWaitingDlg() override;
    BOOL OnInitDialog() override;
    void OnCancel() override;
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;

    int Message(UINT code, const WCHAR* text) override;
    int Progress(int position, int seconds) override;
    void Finished(int result) override;
    BOOL IsCancelled() override { return m_bCancel; }

    // The worker's result (FALSE until it finished).
    BOOL Result() const { return m_result; }
    BOOL WorkerRunning() const { return m_worker.joinable(); }

protected:
    void Work();
    int m_nMode;
    std::thread m_worker;
    std::atomic<BOOL> m_bCancel{FALSE};
    std::atomic<BOOL> m_result{FALSE};
    std::atomic<bool> m_done{false};
    int m_nCounter = 0;
    QTimer m_timer;
    CProgressBar* m_progress = nullptr;
};
