// The common base of the work objects.
#include "QorWork.h"
#include "QorDebug.h"
#include "QorError.h"
#include "QorPub.h"

CQorWork::CQorWork(int mode) : m_nMode(mode), m_BakFile(this) {}

CQorWork::~CQorWork() {
    // The exchange hands the handle to one owner, so it is closed once, either here or at the end
    // of WorkThread. Closing it does not wait for the thread, so the object must outlive a running
    // work.
    if (HANDLE h = m_hThread.exchange(nullptr)) CloseHandle(h);
    m_Xml.Clear();
    m_DirFile.Close();
    m_BakFile.CloseVss();
    m_BakFile.Reset();
}

// BeforeWork runs on the caller's thread, so a bad request comes back as FALSE and Finished is not
// called. After TRUE, the result arrives through the sink.
BOOL CQorWork::Start(void* request, IQorNotify* sink) {
    if (IsRunning()) {
        QOR_TRACE(TRACE_WARN, ERR_RUNNING, u"Workobj=0x%p is running", (const void*)this);
        SetLastError(ERR_RUNNING);
        return FALSE;
    }
    // Cleared before BeforeWork, so that after a refused start GetOutcome fails instead of
    // returning the outcome of an earlier run.
    m_bEnded.store(FALSE);
    if (!BeforeWork(request)) return FALSE;

    // The handle is stored before the thread runs, so a work that ends at once still clears it.
    m_pNotify = sink;
    HANDLE h = CreateThread(nullptr, 0, WorkThread, this, CREATE_SUSPENDED, nullptr);
    if (!h) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Create work thread failed");
        m_pNotify = nullptr;
        // BeforeWork has already succeeded, so what it opened is released here, as no thread will
        // do it.
        AfterWork(0);
        return FALSE;
    }
    m_hThread.store(h);
    if (ResumeThread(h) == (DWORD)-1) {
        DWORD err = GetLastError();
        m_hThread.store(nullptr);
        CloseHandle(h);
        m_pNotify = nullptr;
        SetLastError(err);
        return FALSE;
    }
    return TRUE;
}

DWORD WINAPI CQorWork::WorkThread(LPVOID param) {
    auto* work = static_cast<CQorWork*>(param);
    int result = work->DoWork();
    // Read before AfterWork, because closing files can overwrite the thread's last error.
    DWORD cause = GetLastError();
    work->AfterWork(result);
    FILEWORK_OUTCOME& o = work->m_Outcome;
    o.failedItems = work->m_nFailed;
    o.item = work->m_strFirstFailed;
    if (!result) {
        o.result = work->IsAborted() ? FILEWORK_CANCELED : FILEWORK_FAILED;
        o.error = work->IsAborted() ? ERROR_CANCELLED : cause;
    } else {
        o.result = work->m_nFailed ? FILEWORK_COMPLETED_WITH_ERRORS : FILEWORK_SUCCEEDED;
        o.error = work->m_dwFirstError;
    }
    // The order lets other threads rely on IsRunning: the outcome is complete and marked before
    // the handle is cleared. The sink is copied to a local because the object may not be touched
    // once Finished is called.
    work->m_bEnded.store(TRUE);
    IQorNotify* sink = work->m_pNotify;
    work->m_pNotify = nullptr;
    if (HANDLE h = work->m_hThread.exchange(nullptr)) CloseHandle(h);
    // From here on the work object may be gone (the sink may destroy it inside Finished).
    if (sink) sink->Finished(result);
    return (DWORD)result;
}

BOOL CQorWork::Stop() {
    // This only raises a flag. The thread goes on until it next polls IsAborted.
    m_bAbort.store(TRUE);
    return TRUE;
}

BOOL CQorWork::IsRunning() {
    return m_hThread.load() != nullptr;
}

int CQorWork::AfterWork(int result) {
    m_DirFile.Close();
    m_BakFile.CloseVss();
    m_BakFile.Reset();
    return result;
}

BOOL CQorWork::InitWork(const WCHAR* folder, const WCHAR* baseName) {
    if (!folder || !QorIsDir(folder)) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Dir '%s' not found", folder);
        // Supplies an error when the check left none, so a caller does not see FALSE with code 0.
        if (GetLastError() == 0) SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    CString dir(folder);
    if (dir.IsEmpty() || dir[dir.GetLength() - 1] != u'\\') dir += u'\\';
    CString name(baseName);
    name.Trim();
    if (name.IsEmpty()) {
        QOR_TRACE(TRACE_ERROR, ERROR_INVALID_PARAMETER, u"pBakName is null");
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    m_BakFile.SetArchive(dir, name);
    // A Stop left over from an earlier run is forgotten here, while one that comes after this
    // point still cancels the new run.
    m_bAbort.store(FALSE);
    m_nFileCount = 0;
    m_nItemDone = m_nWholeDone = m_nWholeTotal = 0;
    m_nStartTick = 0;
    m_Entry = DirEntry{};
    m_nFailed = 0;
    m_dwFirstError = 0;
    m_strFirstFailed.Empty();
    return TRUE;
}

void CQorWork::NoteFailure(const CString& path, DWORD error) {
    // Only the first failure keeps its cause and path, and later ones just raise the count.
    if (m_nFailed++ == 0) {
        m_dwFirstError = error;
        m_strFirstFailed = path;
    }
}

BOOL CQorWork::GetOutcome(FILEWORK_OUTCOME& outcome) {
    if (IsRunning()) {
        SetLastError(ERR_RUNNING);
        return FALSE;
    }
    if (!m_bEnded.load()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    outcome = m_Outcome;
    return TRUE;
}

CXMLElement* CQorWork::LoadList(const WCHAR* listFile) {
    if (!listFile || m_Xml.Load(listFile) != XML_OK) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Load list file '%s' failed", listFile);
        if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    CXMLElement* root = m_Xml.EnterElement(u"QorFile");
    if (!root) {
        QOR_TRACE(TRACE_ERROR, ERROR_INVALID_DATA, u"No element <QorFile> in '%s'", listFile);
        SetLastError(ERROR_INVALID_DATA);
    }
    return root;
}

int CQorWork::NotifyText(UINT code, const WCHAR* text) {
    if (!m_pNotify) return 0;
    DWORD last = GetLastError();
    // Once the user has stopped the work, errors are mostly a consequence of that, so the abort is
    // reported instead.
    if (code == NOTIFY_ERROR && IsAborted()) text = Text(STR_USER_ABORT);
    int answer = m_pNotify->Message(code, text);
    SetLastError(last);
    return answer;
}

BOOL CQorWork::NotifyRetry(int index, const WCHAR* argument) {
    DWORD err = GetLastError();
    CString cause = QorFormatMessage((LONG)err);
    int answer = 0;
    if (m_pNotify) {
        std::u16string text = qor::fmt::wformat(Text(index), argument, cause);
        answer = m_pNotify->Message(MSGBOX_RETRY, text.c_str());
    }
    SetLastError(err);
    // These are the Windows button values IDRETRY (4) and IDCANCEL (2). The error was saved at the
    // top because formatting and the sink can change it.
    if (answer == 4) return TRUE;
    if (answer == 2) Stop();
    return FALSE;
}

const WCHAR* CQorWork::Text(int index) {
    return QorFileString(index);
}

int CQorWork::LeftTime(UINT64 total, UINT64 done, DWORD elapsed) {
    if (done == 0 || elapsed == 0) return 0;
    // Done bytes may exceed the total, and the unsigned difference would then wrap. For 1000 bytes
    // with 250 done in 500 ms, the rest takes 1500 ms, and adding 0.5 before the cut rounds 1.5 to
    // 2 seconds.
    double rest = total > done ? (double)(total - done) : 0.0;
    double seconds = rest / ((double)done / (double)elapsed) / 1000.0 + 0.5;
    return (int)seconds;
}

int CQorWork::GetLeftTime() {
    // Unsigned subtraction stays right when the tick count wraps to zero after about 49 days.
    DWORD elapsed = GetTickCount() - m_nStartTick;
    return LeftTime(m_nWholeTotal, m_nWholeDone, elapsed);
}

void CQorWork::AddProgress(UINT64 bytes) {
    if (!m_pNotify) return;
    UINT64 itemTotal = m_Entry.size;
    if (itemTotal == 0 && m_nWholeTotal == 0) return;
    int item = 0, whole = 0;
    if (itemTotal) {
        // Both sums are capped at their totals, so neither percentage passes 100.
        m_nItemDone = m_nItemDone + bytes > itemTotal ? itemTotal : m_nItemDone + bytes;
        item = (int)((double)m_nItemDone / (double)itemTotal * 100.0);
    }
    if (m_nWholeTotal) {
        m_nWholeDone = m_nWholeDone + bytes > m_nWholeTotal ? m_nWholeTotal : m_nWholeDone + bytes;
        whole = (int)((double)m_nWholeDone / (double)m_nWholeTotal * 100.0);
    }
    // The item's percentage goes into the high word and the whole work's into the low word: 50 and
    // 10 give 3276810.
    m_pNotify->Progress((item << 16) | whole, GetLeftTime());
}

CXMLElement* CQorWork::FindDirElement(CXMLElement* elem, const WCHAR* name) {
    if (!elem || !name) return nullptr;
    // The first match wins, and a later sibling with the same name is not merged with it.
    for (CXMLElement* child : elem->m_arrChild) {
        if (!child || !qor_iequal(child->m_strName.str(), u"d")) continue;
        for (XMLATTR* attr : child->m_arrAttr) {
            if (attr && attr->name == u"n" && qor_iequal(attr->value.str(), name)) return child;
        }
    }
    return nullptr;
}

BOOL CQorWork::IsWholeElement(CXMLElement* elem) {
    if (!elem) return FALSE;
    // Text counts as a partial choice too, since it lists single files, as in "|a.txt|".
    return elem->m_arrChild.IsEmpty() && elem->m_strData.IsEmpty();
}
