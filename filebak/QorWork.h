// The common base of the work objects: the work thread, messages to the sink, the retry question and
// the progress with its remaining-time estimate.
#pragma once
#include "BakFile.h"
#include "DirFile.h"
#include "QorFile.h"
#include "QorFileStrings.h"
#include "QorXml.h"
#include <atomic>

class CQorWork : public IQorWork, public IQorArcOwner {
public:
    explicit CQorWork(int mode);
    ~CQorWork() override;
    CQorWork(const CQorWork&) = delete;
    CQorWork& operator=(const CQorWork&) = delete;

    BOOL Start(void* request, IQorNotify* sink) override;
    BOOL Stop() override;
    BOOL IsRunning() override;
    int AfterWork(int result) override;

    int GetMode() const { return m_nMode; }
    // Set by Stop (from any thread); polled before each entry and each data chunk.
    BOOL IsAborted() override { return m_bAbort.load(std::memory_order_relaxed); }

    // A message to the sink (0 without one). While stopped, an error line reads "User aborted the
    // operation" instead of its own text. The thread's last error is kept.
    template <class... A> int Notify(UINT code, qor::fmt::WFormat<A...> format, const A&... args) {
        if (!m_pNotify) return 0;
        DWORD last = GetLastError();
        std::u16string text = qor::fmt::wformat(format.str, args...);
        SetLastError(last);
        return NotifyText(code, text.c_str());
    }
    // Sends a finished text (an error line of a stopped work reads "User aborted the operation"); keeps the
    // thread's last error.
    int NotifyText(UINT code, const WCHAR* text) override;
    // Asks MSGBOX_RETRY with table text index (format: argument, then the text of the last error).
    // Retry: TRUE. Cancel: Stop, FALSE. Anything else (or no sink): FALSE. The last error is kept.
    BOOL NotifyRetry(int index, const WCHAR* argument) override;
    // After every data chunk that the archive moves.
    void AddProgress(UINT64 bytes) override;
    // Seconds left of the whole work.
    int GetLeftTime();
    // Text of the library's table; "Invalid Index" outside it.
    const WCHAR* GetText(int index) override { return Text(index); }
    static const WCHAR* Text(int index);
    // The estimate for a whole total, the bytes done and the milliseconds elapsed.
    static int LeftTime(UINT64 total, UINT64 done, DWORD elapsed);

    // How the last run ended (FALSE when none has ended since the last Start).
    BOOL GetOutcome(FILEWORK_OUTCOME& outcome);

    // The selection list: the first "d" child of elem whose "n" equals name (both ignoring case); NULL
    // when there is none (or no element).
    static CXMLElement* FindDirElement(CXMLElement* elem, const WCHAR* name);
    // An element without child elements and without text: a folder chosen entirely.
    static BOOL IsWholeElement(CXMLElement* elem);

protected:
    // The first steps of every BeforeWork: the archive folder and base name, cleared counters.
    BOOL InitWork(const WCHAR* folder, const WCHAR* baseName);
    // The request's selection list loaded into m_Xml: its <QorFile> element, NULL with the last error set
    // when the file cannot be loaded or lacks that element.
    CXMLElement* LoadList(const WCHAR* listFile);
    // An item that failed while the work goes on (its error line sent already), with its cause.
    void NoteFailure(const CString& path, DWORD error);

    std::atomic<HANDLE> m_hThread{nullptr};
    IQorNotify* m_pNotify = nullptr;
    int m_nMode;
    CBakFile m_BakFile;
    CDirFile m_DirFile;
    std::atomic<BOOL> m_bAbort{FALSE};
    CQorXml m_Xml{FALSE};
    DWORD m_nFileCount = 0;
    UINT64 m_nItemDone = 0;
    UINT64 m_nWholeDone = 0;
    UINT64 m_nWholeTotal = 0;
    DWORD m_nStartTick = 0;
    DirEntry m_Entry{};

private:
    DWORD m_nFailed = 0; // items that failed while the work went on
    DWORD m_dwFirstError = 0;
    CString m_strFirstFailed;
    FILEWORK_OUTCOME m_Outcome;
    std::atomic<BOOL> m_bEnded{FALSE}; // m_Outcome holds the end of the last run

    static DWORD WINAPI WorkThread(LPVOID param);
};
