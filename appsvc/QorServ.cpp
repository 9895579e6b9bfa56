// The service client: connection to TolvanServ's control object and the event sinks.
#include "QorServ.h"
#include "Scheduler.h"
#include "QorDebug.h"
#include "QorLang.h"
#include "QorPub2Module.h"
#include <qorwin/testhook.h>

#include <atomic>
#include <new>

namespace {

const WCHAR* const kServ = u"TolvanServ";

// Module state: written by the exports on the host's thread; the windows are also read by the sinks on
// the runtime's threads.
ICtrl* g_pCtrl = nullptr;
std::atomic<HWND> g_hGuiWnd{nullptr};
// 0 means that no sink is attached. AdviseSink treats a zero cookie as a failure, so the two
// states cannot be confused.
DWORD g_dwGuiCookie = 0;
std::atomic<HWND> g_hTaskWnd{nullptr};
DWORD g_dwTaskCookie = 0;

// Free-threaded sink objects, one per attachment, alive while the service holds them.
template <class Self>
class SinkRefs {
public:
    // The count starts at 0, so whoever creates a sink must call AddRef before handing it out.
    // Otherwise the first AddRef and Release pair made by the receiver would delete it.
    ULONG add() { return ++m_refs; }
    ULONG release(Self* self) {
        // The new count is kept in a local, because m_refs is part of the object and is gone after
        // the delete.
        ULONG n = --m_refs;
        if (n == 0) delete self;
        return n;
    }

private:
    std::atomic<ULONG> m_refs{0};
};

// QueryInterface of a sink that answers IUnknown and its two interfaces.
template <class A, class B, class S>
HRESULT query_sink(S* self, REFIID iid, REFIID iidA, REFIID iidB, void** object) {
    if (!object) return E_POINTER;
    // A sink inherits IUnknown twice, so a direct cast would be ambiguous. IUnknown is answered
    // through A each time, which gives the one stable identity pointer that COM requires.
    if (iid == IID_IUnknown || iid == iidA)
        *object = static_cast<A*>(self);
    else if (iid == iidB)
        *object = static_cast<B*>(self);
    else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The returned pointer carries its own reference, which the caller must release.
    self->AddRef();
    return S_OK;
}

class CGuiEventSink final : public IGuiEvent, public ITolvanGuiEvent {
public:
    // Uses the same base as query_sink does for IUnknown, so both give the same pointer.
    IUnknown* Unknown() { return static_cast<IGuiEvent*>(this); }
    static void TraceCreateFailed() { QOR_TRACE(TRACE_ERROR, 0, u"Create CGuiEventSink for %s failed", kServ); }
    HRESULT QueryInterface(REFIID iid, void** object) override {
        return query_sink<IGuiEvent, ITolvanGuiEvent>(this, iid, IID_IGuiEvent, IID_ITolvanGuiEvent, object);
    }
    ULONG AddRef() override { return m_refs.add(); }
    ULONG Release() override { return m_refs.release(this); }

    HRESULT OnProgress(WORD lo, WORD hi, LONG value, LPCWSTR text, LONG quiet) override {
        HWND wnd = g_hGuiWnd.load();
        if (wnd) {
            // Sent, not posted: the event waits until the window has handled it, which keeps the
            // text pointer below valid for as long as it is used. The two words share one
            // parameter, so lo 3 and hi 2 arrive as 0x00020003; the cast to DWORD prevents sign
            // extension in a 64-bit WPARAM.
            SendMessageW(wnd, WM_GUI_PROGRESS, (WPARAM)(DWORD)MAKELONG(lo, hi), (LPARAM)value);
            // A quiet value of 1 holds back the text only; the progress message has already gone
            // out.
            if (text && quiet != 1) SendMessageW(wnd, WM_GUI_INFO_TEXT, 0, (LPARAM)text);
        }
        return S_OK;
    }
    HRESULT OnAskUser(WORD lo, WORD hi, LONG* answer, LPCWSTR text, LONG quiet) override {
        HWND wnd = g_hGuiWnd.load();
        // This answer stands when there is no window, no text or quiet is 1, so the service gets a
        // reply without a question being shown.
        LONG a = QOR_SERV_NO_ANSWER;
        if (wnd && text && quiet != 1)
            a = (LONG)SendMessageW(wnd, WM_GUI_ASK_USER, (WPARAM)(DWORD)MAKELONG(lo, hi), (LPARAM)text);
        if (answer) *answer = a;
        return S_OK;
    }
    HRESULT OnRequest(LONG p1, LONG p2, ULONG p3, LONG* answer) override {
        HWND wnd = g_hGuiWnd.load();
        LONG a = 0;
        // Both p2 and p3 must be nonzero for the window to be asked, but p3 itself is not passed
        // on. Otherwise the answer is 0.
        if (wnd && p2 && p3) a = (LONG)SendMessageW(wnd, WM_GUI_REQUEST, (WPARAM)(DWORD)p1, (LPARAM)p2);
        if (answer) *answer = a;
        return S_OK;
    }
    HRESULT OnEvent(LONG p1, LONG p2) override {
        HWND wnd = g_hGuiWnd.load();
        // Posted, so the service does not wait for the window. That works because the message
        // carries plain numbers and no pointer.
        if (wnd) PostMessageW(wnd, WM_GUI_EVENT, (WPARAM)(DWORD)p1, (LPARAM)p2);
        return S_OK;
    }

private:
    SinkRefs<CGuiEventSink> m_refs;
};

class CSchEventSink final : public ISchEvent, public ITolvanSchEvent {
public:
    IUnknown* Unknown() { return static_cast<ISchEvent*>(this); }
    static void TraceCreateFailed() { QOR_TRACE(TRACE_ERROR, 0, u"Create CSchEventSink for %s failed", kServ); }
    HRESULT QueryInterface(REFIID iid, void** object) override {
        return query_sink<ISchEvent, ITolvanSchEvent>(this, iid, IID_ISchEvent, IID_ITolvanSchEvent, object);
    }
    ULONG AddRef() override { return m_refs.add(); }
    ULONG Release() override { return m_refs.release(this); }

    HRESULT OnTaskEvent(LONG p1, LONG, LONG kind) override {
        // The reload does not depend on a window, and it is called before the window is told about
        // the event.
        if (kind == 1) QorServSchedulerReload();
        HWND wnd = g_hTaskWnd.load();
        if (wnd) PostMessageW(wnd, WM_TASK_EVENT, (WPARAM)(DWORD)p1, (LPARAM)kind);
        return S_OK;
    }

private:
    SinkRefs<CSchEventSink> m_refs;
};

// The control object's connection point for an outgoing interface.
HRESULT FindPoint(REFIID iid, IConnectionPoint** point) {
    *point = nullptr;
    IConnectionPointContainer* container = nullptr;
    // Needs a connected g_pCtrl; the callers test it first. The container is only a stepping stone
    // and is released here, while the reference to the point passes to the caller.
    HRESULT hr = g_pCtrl->QueryInterface(IID_IConnectionPointContainer, (void**)&container);
    if (FAILED(hr)) return hr;
    hr = container->FindConnectionPoint(iid, point);
    container->Release();
    return hr;
}

BOOL UnadviseSink(REFIID iid, DWORD cookie) {
    IConnectionPoint* point = nullptr;
    HRESULT hr = FindPoint(iid, &point);
    if (SUCCEEDED(hr)) {
        hr = point->Unadvise(cookie);
        point->Release();
    }
    if (FAILED(hr)) {
        QOR_TRACE(TRACE_ERROR, (DWORD)hr, u"AtlUnadvise for %s failed", kServ);
        return FALSE;
    }
    return TRUE;
}

BOOL AdviseSink(REFIID iid, IUnknown* sink, DWORD* cookie) {
    IConnectionPoint* point = nullptr;
    HRESULT hr = FindPoint(iid, &point);
    *cookie = 0;
    if (SUCCEEDED(hr)) {
        hr = point->Advise(sink, cookie);
        point->Release();
    }
    // A successful Advise that returns cookie 0 counts as a failure, since 0 is the mark for "not
    // attached". The trace then shows a success code.
    if (FAILED(hr) || *cookie == 0) {
        QOR_TRACE(TRACE_ERROR, (DWORD)hr, u"AtlAdvise for %s failed", kServ);
        *cookie = 0;
        return FALSE;
    }
    return TRUE;
}

// Replaces the sink of one event channel: the old sink is detached, then a new one is attached for
// the new window. A null window only detaches.
template <class Sink>
BOOL SetNotifyWnd(HWND window, std::atomic<HWND>& current, DWORD& cookie, REFIID iid) {
    if (!g_pCtrl) return FALSE;
    // Covers both a repeated call with the same window and a null window while nothing is
    // attached.
    if (window == current.load()) return TRUE;
    if (cookie) {
        // If the old sink cannot be detached, window and cookie stay as they are, so the old
        // window goes on receiving events and a later call can try again.
        if (!UnadviseSink(iid, cookie)) return FALSE;
    }
    current = nullptr;
    cookie = 0;
    if (!window) return TRUE;
    Sink* sink = new (std::nothrow) Sink();
    if (!sink) {
        Sink::TraceCreateFailed();
        return FALSE;
    }
    // This reference keeps the sink alive during the advise. After the Release below the service's
    // reference holds it; if the advise failed and nobody kept one, that Release deletes it.
    sink->AddRef();
    DWORD c = 0;
    // The window is set first, so that an event raised right after the advise finds it.
    current = window;
    BOOL ok = AdviseSink(iid, sink->Unknown(), &c);
    sink->Release();
    if (!ok) {
        current = nullptr;
        return FALSE;
    }
    cookie = c;
    return TRUE;
}

} // namespace

ICtrl* QorServCtrl() { return g_pCtrl; }

// The caller owns the one reference and must release it.
IUnknown* QorServNewSink(BOOL task) {
    IUnknown* p = task ? (new CSchEventSink())->Unknown() : (new CGuiEventSink())->Unknown();
    p->AddRef();
    return p;
}

// Asks COM for the control object first and starts the service program only if that fails, then
// asks again repeatedly. The reference obtained is kept in g_pCtrl.
BOOL RegisterQorServ() {
    ICtrl* ctrl = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_TolvanCtrl, nullptr, CLSCTX_LOCAL_SERVER, IID_ICtrl, (void**)&ctrl);
    if (SUCCEEDED(hr) && ctrl) {
        g_pCtrl = ctrl;
        return TRUE;
    }
    QOR_TRACE(TRACE_ERROR, (DWORD)hr, u"First get ICTRL from %s failed", kServ);

    // Milliseconds, except for tries: up to 60 seconds for the started program, then 20 attempts
    // with pauses of 6 seconds, about 2 minutes more. The test hook receives their addresses, so
    // it can shorten them.
    DWORD firstWait = 60000, tries = 20, pause = 6000;
    qor_test_connect_waits(&firstWait, &tries, &pause);
    // The program folder may hold blanks: the program's path is quoted.
    CString cmd;
    cmd.Format(u"\"%s%s.exe\" /service", Pub2HostFolder().GetString(), kServ);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write to its command line, so it gets the string's own buffer and not a
    // constant one. If the start fails, the attempts below are still made.
    if (!CreateProcessW(nullptr, cmd.GetBuffer(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        cmd.ReleaseBuffer();
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFFu, u"Create process %s.exe failed", kServ);
    } else {
        cmd.ReleaseBuffer();
        QOR_TRACE(TRACE_INFO, 0, u"%s.exe PID=%u", kServ, (UINT)pi.dwProcessId);
        // Returns when the program ends or the time is up; either way the connection attempts
        // follow.
        WaitForSingleObject(pi.hProcess, firstWait);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    for (DWORD i = 0; i < tries; ++i) {
        hr = CoCreateInstance(CLSID_TolvanCtrl, nullptr, CLSCTX_LOCAL_SERVER, IID_ICtrl, (void**)&ctrl);
        if (SUCCEEDED(hr) && ctrl) {
            g_pCtrl = ctrl;
            return TRUE;
        }
        Sleep(pause);
    }
    QOR_TRACE(TRACE_ERROR, (DWORD)hr, u"Second get ICTRL from %s failed", kServ);
    // Set after the trace, so that tracing cannot overwrite the code the caller reads. It is the
    // result of the last attempt.
    SetLastError((DWORD)hr);
    return FALSE;
}

BOOL QorServInitialize() {
    if (g_pCtrl) return TRUE;
    if (!RegisterQorServ()) return FALSE;
    // Without the scheduler the connection is given up again, so g_pCtrl is null and a later call
    // starts from the beginning.
    if (!QorServSchedulerInitialize()) {
        g_pCtrl->Release();
        g_pCtrl = nullptr;
        return FALSE;
    }
    return TRUE;
}

BOOL QorServUninitialize() {
    if (!g_pCtrl) return TRUE;
    // The order matters: the scheduler goes first and the sinks are detached next, because
    // UnadviseSink still calls through g_pCtrl. The pointer is released last.
    QorServSchedulerUninitialize();
    if (g_dwTaskCookie && UnadviseSink(IID_ITolvanSchEvent, g_dwTaskCookie)) {
        g_dwTaskCookie = 0;
        g_hTaskWnd = nullptr;
    }
    if (g_dwGuiCookie && UnadviseSink(IID_ITolvanGuiEvent, g_dwGuiCookie)) {
        g_dwGuiCookie = 0;
        g_hGuiWnd = nullptr;
    }
    g_pCtrl->Release();
    g_pCtrl = nullptr;
    return TRUE;
}

BOOL QorSetGuiNotifyWnd(HWND window) {
    // The sink is attached under IID_ITolvanGuiEvent. Requests and plain events belong to
    // IGuiEvent, which the service can reach through the sink's QueryInterface.
    return SetNotifyWnd<CGuiEventSink>(window, g_hGuiWnd, g_dwGuiCookie, IID_ITolvanGuiEvent);
}

BOOL QorSetTaskNotifyWnd(HWND window) {
    return SetNotifyWnd<CSchEventSink>(window, g_hTaskWnd, g_dwTaskCookie, IID_ITolvanSchEvent);
}

BOOL QorRegPsDll(BOOL reg) {
    const WCHAR* lib = u"TolvanServPS.dll";
    CString path = CString(g_strAppPath) + lib;
    HMODULE module = LoadLibraryW(path);
    if (!module) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFFu, u"Couldn't load %s", lib);
        return FALSE;
    }
    // GetProcAddress takes narrow names, while the trace wants a wide one, hence the copy below.
    const char* name = reg ? "DllRegisterServer" : "DllUnregisterServer";
    CString wname(qor_from_utf8(name).c_str());
    BOOL result = TRUE;
    auto fn = (HRESULT(*)())GetProcAddress(module, name);
    if (fn) {
        HRESULT hr = fn();
        if (FAILED(hr)) {
            QOR_TRACE(TRACE_ERROR, 0, u"%s ret=%08x", wname.GetString(), (UINT)hr);
            result = FALSE;
        }
    } else {
        QOR_TRACE(TRACE_ERROR, 0, u"%s not found", wname.GetString());
    }
    // The library must stay loaded until the registration function has returned.
    FreeLibrary(module);
    return result;
}
