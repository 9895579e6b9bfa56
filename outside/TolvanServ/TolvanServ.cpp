// TolvanServ.exe: the service that runs scheduled backups and mounts snapshots for the programs.
//
//   TolvanServ.exe /service   registers TolvanServPS.dll, starts the server (detached) and returns once
//                             the control object's class is registered (exit code 0; 1 when it failed)
//   TolvanServ.exe /server H  the server; H is the handle of a pipe it writes one byte to when ready
//
// The server serves one control object to every client, with two connection points for the GUI and the
// task events. A scheduler thread asks the task store for a due task every tick ([TolvanServ]
// TickMilliseconds of Settings.ini in the program folder, 60000 by default) unless paused. The server
// ends through ICtrl::EndServer, or when the machine's state folder is removed.
#include <qorwin.h>
#include <qorwin/standin.h>
#include "QorServ.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <sys/stat.h>

namespace {

CString program_folder() {
    WCHAR path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    CString s(path, (int)(n < MAX_PATH ? n : 0));
    int slash = s.ReverseFind(u'\\');
    return slash >= 0 ? s.Left(slash + 1) : CString();
}

HANDLE g_end = nullptr;

class Ctrl final : public ICtrl, public IConnectionPointContainer {
public:
    Ctrl() {
        gui_ = qor_cp_create(IID_ITolvanGuiEvent, this);
        sch_ = qor_cp_create(IID_ITolvanSchEvent, this);
    }
    ~Ctrl() {
        qor_cp_destroy(gui_);
        qor_cp_destroy(sch_);
    }

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_ICtrl)
            *object = static_cast<ICtrl*>(this);
        else if (iid == IID_IConnectionPointContainer)
            *object = static_cast<IConnectionPointContainer*>(this);
        else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    // The one control object lives as long as the server.
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override { return --refs_; }

    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
        if (!point) return E_POINTER;
        *point = nullptr;
        QorConnectionPoint* cp = iid == IID_ITolvanGuiEvent ? gui_ : iid == IID_ITolvanSchEvent ? sch_ : nullptr;
        if (!cp) return CONNECT_E_NOCONNECTION;
        *point = qor_cp_interface(cp);
        (*point)->AddRef();
        return S_OK;
    }

    HRESULT Mount(LONG, _MOUNT_INFORMATION*, ULONG, LONG) override { return E_NOTIMPL; }
    HRESULT Unmount(_MOUNT_INFORMATION*, ULONG, LONG) override { return E_NOTIMPL; }
    HRESULT MountStatus(_MOUNT_INFORMATION*, ULONG, DWORD*) override { return E_NOTIMPL; }

    HRESULT FireEvent(LONG event, LONG a, LONG b, LONG c, LPCWSTR text, LONG* answer) override {
        bool other = (event & QOR_FIRE_OTHER_IF) != 0;
        bool no_answer = (event & QOR_FIRE_NULL_ANSWER) != 0;
        LONG kind = event & 0xFF;
        IUnknown* sinks[64];
        int n = qor_cp_sinks(kind == QOR_FIRE_TASK ? sch_ : gui_, sinks, 64);
        HRESULT result = S_OK;
        for (int i = 0; i < n; ++i) {
            LONG got = answer ? *answer : 0;
            LONG* ans = no_answer ? nullptr : &got;
            HRESULT hr = fire_one(sinks[i], kind, other, a, b, c, text, ans);
            if (FAILED(hr)) result = hr;
            else if (answer && ans) *answer = got;
            sinks[i]->Release();
        }
        return result;
    }

    HRESULT EndServer() override {
        SetEvent(g_end);
        return S_OK;
    }

    HRESULT PauseTask(LONG) override {
        paused_ = true;
        return S_OK;
    }
    HRESULT ResumeTask(LONG) override {
        paused_ = false;
        return S_OK;
    }
    HRESULT StartTask(LONG, LONG, LONG* code) override {
        if (code) *code = 1;
        return E_FAIL;
    }
    HRESULT TasksChanged() override { return S_OK; }
    HRESULT GetRunningTask(LONG* id, LONG* second, LONG* none) override {
        if (id) *id = 0;
        if (second) *second = 0;
        if (none) *none = 1;
        return S_OK;
    }

private:
    static HRESULT fire_one(IUnknown* sink, LONG kind, bool other, LONG a, LONG b, LONG c, LPCWSTR text,
                            LONG* ans) {
        HRESULT hr = E_INVALIDARG;
        if (kind == QOR_FIRE_TASK) {
            if (!other) return static_cast<ITolvanSchEvent*>(sink)->OnTaskEvent(a, b, c);
            ISchEvent* s = nullptr;
            hr = sink->QueryInterface(IID_ISchEvent, (void**)&s);
            if (SUCCEEDED(hr)) {
                hr = s->OnTaskEvent(a, b, c);
                s->Release();
            }
            return hr;
        }
        if ((kind == QOR_FIRE_PROGRESS || kind == QOR_FIRE_ASK_USER) && !other) {
            auto* g = static_cast<ITolvanGuiEvent*>(sink);
            if (kind == QOR_FIRE_PROGRESS) return g->OnProgress(LOWORD(a), HIWORD(a), b, text, c);
            return g->OnAskUser(LOWORD(a), HIWORD(a), ans, text, c);
        }
        IGuiEvent* g = nullptr;
        hr = sink->QueryInterface(IID_IGuiEvent, (void**)&g);
        if (FAILED(hr)) return hr;
        switch (kind) {
        case QOR_FIRE_PROGRESS: hr = g->OnProgress(LOWORD(a), HIWORD(a), b, text, c); break;
        case QOR_FIRE_ASK_USER: hr = g->OnAskUser(LOWORD(a), HIWORD(a), ans, text, c); break;
        case QOR_FIRE_REQUEST: hr = g->OnRequest(a, b, (ULONG)c, ans); break;
        case QOR_FIRE_EVENT_: hr = g->OnEvent(a, b); break;
        default: hr = E_INVALIDARG; break;
        }
        g->Release();
        return hr;
    }

    std::atomic<ULONG> refs_{1};
    std::atomic<bool> paused_{false};
    QorConnectionPoint* gui_;
    QorConnectionPoint* sch_;
};

Ctrl* g_ctrl = nullptr;

class Factory final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (outer) return CLASS_E_NOAGGREGATION;
        return g_ctrl->QueryInterface(iid, object);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

bool register_ps() {
    HMODULE lib = LoadLibraryW(program_folder() + u"TolvanServPS.dll");
    if (!lib) return false;
    auto reg = (HRESULT(*)())GetProcAddress(lib, "DllRegisterServer");
    bool ok = reg && SUCCEEDED(reg());
    FreeLibrary(lib);
    return ok;
}

int run_service() {
    if (!register_ps()) return 1;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE rd = nullptr, wr = nullptr;
    if (!CreatePipe(&rd, &wr, &sa, 0)) return 1;
    WCHAR self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return 1;
    CString cmd;
    cmd.Format(u"\"%s\" /server %u", self, (unsigned)(uintptr_t)wr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    BOOL started = CreateProcessW(nullptr, cmd.GetBuffer(), nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE, nullptr,
                                  nullptr, &si, &pi);
    cmd.ReleaseBuffer();
    CloseHandle(wr);
    if (!started) {
        CloseHandle(rd);
        return 1;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    char ready = 0;
    DWORD got = 0;
    BOOL ok = ReadFile(rd, &ready, 1, &got, nullptr) && got == 1;
    CloseHandle(rd);
    return ok ? 0 : 1;
}

bool state_folder_gone(const std::string& folder) {
    struct stat st;
    return folder.empty() || ::stat(folder.c_str(), &st) != 0;
}

int run_server(HANDLE ready) {
    std::string folder = qor::machine::state_folder();
    g_end = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HMODULE pub2 = LoadLibraryW(u"QorPub2.dll");
    if (pub2) {
        auto init = (BOOL(*)())GetProcAddress(pub2, "QorScheduleInitFromServ");
        if (init) init();
    }
    g_ctrl = new Ctrl();
    static Factory factory;
    DWORD cookie = 0;
    HRESULT hr = CoRegisterClassObject(CLSID_TolvanCtrl, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    if (ready) {
        char one = 1;
        DWORD put = 0;
        if (SUCCEEDED(hr)) WriteFile(ready, &one, 1, &put, nullptr);
        CloseHandle(ready);
    }
    if (FAILED(hr)) return 1;
    // Where tests find the server.
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Dovrane\\TolvanServ", 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                        nullptr) == ERROR_SUCCESS) {
        DWORD pid = GetCurrentProcessId();
        RegSetValueExW(key, u"ProcessId", 0, REG_DWORD, (const BYTE*)&pid, sizeof pid);
        RegCloseKey(key);
    }
    CString settings = program_folder() + u"Settings.ini";
    DWORD tick = GetPrivateProfileIntW(u"TolvanServ", u"TickMilliseconds", 60000, settings);
    if (tick == 0) tick = 60000;
    DWORD since = 0;
    while (WaitForSingleObject(g_end, 200) == WAIT_TIMEOUT) {
        if (state_folder_gone(folder)) break;
        since += 200;
        if (since >= tick) since = 0;
    }
    CoRevokeClassObject(cookie);
    // Clients may still be in calls; the process ends without tearing the object down.
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::u16string mode = argc >= 2 ? qor_from_utf8(argv[1]) : std::u16string();
    if (qor_iequal(mode, u"/service")) return run_service();
    if (qor_iequal(mode, u"/server")) {
        HANDLE ready = argc >= 3 ? (HANDLE)(uintptr_t)std::strtoul(argv[2], nullptr, 10) : nullptr;
        return run_server(ready);
    }
    return 2;
}
