// TolvanServPS.dll: proxies and stubs of the service's control interface and its event interfaces.
#include <qorwin.h>
#include "QorServ.h"

namespace {

// Carries calls on five COM interfaces across a link and registers the DLL that does it. On the
// caller's side, qor_ps_proxy picks a proxy by interface ID, and its methods hand a slot number
// and their arguments to call. On the object's side, qor_ps_invoke takes a slot number and an
// array of 64-bit words and turns them back into a typed call. Slots start at 3 because the three
// IUnknown methods take 0 to 2. The method table, the proxies and the switch cases must agree on
// slot and parameter order, and the compiler does not check that they do.
struct Desc {
    const IID* iid;
    const WCHAR* name;
    const WCHAR* methods;
};

// Entries in the methods text are split by semicolons and run in slot order from 3, with one
// letter per parameter. For ICtrl, "lbll" lines up with the four parameters of Mount in slot 3,
// and the empty fifth entry with EndServer in slot 7. Changing a signature means changing its
// entry too.
const Desc kDescs[] = {
    {&IID_ICtrl, u"ICtrl", u"lbll;bll;blo;llllso;;l;l;llo;;ooo"},
    {&IID_ITolvanGuiEvent, u"ITolvanGuiEvent", u"wwlsl;wwosl"},
    {&IID_IGuiEvent, u"IGuiEvent", u"wwlsl;wwosl;lllo;ll"},
    {&IID_ITolvanSchEvent, u"ITolvanSchEvent", u"lll"},
    {&IID_ISchEvent, u"ISchEvent", u"lll"},
};

CString key_name(REFIID iid) {
    // A GUID in braces takes 38 characters plus the terminator, so 40 is enough.
    WCHAR text[40];
    StringFromGUID2(iid, text, 40);
    return CString(u"SOFTWARE\\Classes\\Interface\\") + text;
}

// A null name sets the key's default value. REG_SZ sizes are in bytes and include the terminator,
// so "ICtrl" is written as (5 + 1) * 2 = 12 bytes.
bool set_text(HKEY key, const WCHAR* name, const CString& value) {
    return RegSetValueExW(key, name, 0, REG_SZ, (const BYTE*)value.GetString(),
                          (DWORD)((value.GetLength() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS;
}

class CtrlProxy final : public qor::ComProxy<ICtrl> {
public:
    using ComProxy::ComProxy;
    HRESULT Mount(LONG device, _MOUNT_INFORMATION* record, ULONG size, LONG flags) override {
        return call(3, device, (const void*)record, size, flags);
    }
    HRESULT Unmount(_MOUNT_INFORMATION* record, ULONG size, LONG flags) override {
        return call(4, (const void*)record, size, flags);
    }
    HRESULT MountStatus(_MOUNT_INFORMATION* record, ULONG size, DWORD* state) override {
        return call(5, (const void*)record, size, (const void*)state);
    }
    HRESULT FireEvent(LONG event, LONG a, LONG b, LONG c, LPCWSTR text, LONG* answer) override {
        return call(6, event, a, b, c, (const void*)text, (const void*)answer);
    }
    HRESULT EndServer() override { return call(7); }
    HRESULT PauseTask(LONG flags) override { return call(8, flags); }
    HRESULT ResumeTask(LONG id) override { return call(9, id); }
    HRESULT StartTask(LONG flags, LONG id, LONG* code) override { return call(10, flags, id, (const void*)code); }
    HRESULT TasksChanged() override { return call(11); }
    HRESULT GetRunningTask(LONG* id, LONG* second, LONG* none) override {
        return call(12, (const void*)id, (const void*)second, (const void*)none);
    }
};

// Serves an interface whose own methods are just these two. The base class depends on I, so call
// has to be reached through this->.
template <class I>
class ProgressProxy final : public qor::ComProxy<I> {
public:
    using qor::ComProxy<I>::ComProxy;
    HRESULT OnProgress(WORD lo, WORD hi, LONG value, LPCWSTR text, LONG quiet) override {
        return this->call(3, lo, hi, value, (const void*)text, quiet);
    }
    HRESULT OnAskUser(WORD lo, WORD hi, LONG* answer, LPCWSTR text, LONG quiet) override {
        return this->call(4, lo, hi, (const void*)answer, (const void*)text, quiet);
    }
};

// Repeats slots 3 and 4 of ProgressProxy because IGuiEvent adds two methods, in slots 5 and 6,
// that a proxy must also implement before it can be created.
class GuiProxy final : public qor::ComProxy<IGuiEvent> {
public:
    using ComProxy::ComProxy;
    HRESULT OnProgress(WORD lo, WORD hi, LONG value, LPCWSTR text, LONG quiet) override {
        return call(3, lo, hi, value, (const void*)text, quiet);
    }
    HRESULT OnAskUser(WORD lo, WORD hi, LONG* answer, LPCWSTR text, LONG quiet) override {
        return call(4, lo, hi, (const void*)answer, (const void*)text, quiet);
    }
    HRESULT OnRequest(LONG p1, LONG p2, ULONG p3, LONG* answer) override {
        return call(5, p1, p2, p3, (const void*)answer);
    }
    HRESULT OnEvent(LONG p1, LONG p2) override { return call(6, p1, p2); }
};

template <class I>
class TaskProxy final : public qor::ComProxy<I> {
public:
    using qor::ComProxy<I>::ComProxy;
    HRESULT OnTaskEvent(LONG p1, LONG p2, LONG kind) override { return this->call(3, p1, p2, kind); }
};

// Keeps the low 32 bits and reads them as signed, so 0xFFFFFFFF becomes -1 whatever the upper half
// of the word holds.
LONG l(uint64_t v) { return (LONG)(uint32_t)v; }
WORD w(uint64_t v) { return (WORD)v; }
template <class T>
T* p(uint64_t v) {
    return (T*)(uintptr_t)v;
}

// Shared by both GUI event interfaces, whose slots 3 and 4 have the same parameters. The words in
// a must follow the order in which the proxies pass them.
template <class I>
HRESULT invoke_progress(I* o, int slot, const uint64_t* a) {
    switch (slot) {
    case 3: return o->OnProgress(w(a[0]), w(a[1]), l(a[2]), p<const WCHAR>(a[3]), l(a[4]));
    case 4: return o->OnAskUser(w(a[0]), w(a[1]), p<LONG>(a[2]), p<const WCHAR>(a[3]), l(a[4]));
    }
    return E_NOTIMPL;
}

} // namespace

extern "C" {

QORAPI HRESULT DllRegisterServer() {
    WCHAR path[MAX_PATH];
    // Asking for the module by name yields the path of this DLL rather than that of the process
    // that loaded it.
    DWORD n = GetModuleFileNameW(GetModuleHandleW(u"TolvanServPS.dll"), path, MAX_PATH);
    // A result of MAX_PATH means the path was cut off, and a shortened path must not be
    // registered.
    if (n == 0 || n >= MAX_PATH) return E_UNEXPECTED;
    for (const Desc& d : kDescs) {
        HKEY key = nullptr;
        // Any failure ends the loop at once, and keys written for earlier table rows stay in
        // place.
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_name(*d.iid), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                            nullptr) != ERROR_SUCCESS)
            return E_ACCESSDENIED;
        bool ok = set_text(key, nullptr, d.name) && set_text(key, u"ProxyStubDll", path) &&
                  set_text(key, u"Methods", d.methods);
        RegCloseKey(key);
        if (!ok) return E_ACCESSDENIED;
    }
    return S_OK;
}

QORAPI HRESULT DllUnregisterServer() {
    for (const Desc& d : kDescs) {
        LSTATUS s = RegDeleteKeyW(HKEY_LOCAL_MACHINE, key_name(*d.iid));
        // A key that is already gone counts as removed, so unregistering twice, or after a partial
        // registration, still succeeds.
        if (s != ERROR_SUCCESS && s != ERROR_FILE_NOT_FOUND) return E_ACCESSDENIED;
    }
    return S_OK;
}

// Each proxy is converted to its interface pointer before it goes into the untyped result, since
// that is the pointer the caller will use. For an unknown interface, the result is left unwritten.
QORAPI HRESULT qor_ps_proxy(REFIID iid, QorComLink* link, void** object) {
    if (iid == IID_ICtrl)
        *object = static_cast<ICtrl*>(new CtrlProxy(iid, link));
    else if (iid == IID_ITolvanGuiEvent)
        *object = static_cast<ITolvanGuiEvent*>(new ProgressProxy<ITolvanGuiEvent>(iid, link));
    else if (iid == IID_IGuiEvent)
        *object = static_cast<IGuiEvent*>(new GuiProxy(iid, link));
    else if (iid == IID_ITolvanSchEvent)
        *object = static_cast<ITolvanSchEvent*>(new TaskProxy<ITolvanSchEvent>(iid, link));
    else if (iid == IID_ISchEvent)
        *object = static_cast<ISchEvent*>(new TaskProxy<ISchEvent>(iid, link));
    else
        return E_NOINTERFACE;
    return S_OK;
}

// The object must really implement the interface named by iid, because the casts below are
// unchecked. The array needs as many words as the chosen method has parameters.
QORAPI HRESULT qor_ps_invoke(REFIID iid, IUnknown* object, int slot, const uint64_t* a) {
    if (iid == IID_ICtrl) {
        auto* o = static_cast<ICtrl*>(object);
        switch (slot) {
        case 3: return o->Mount(l(a[0]), p<_MOUNT_INFORMATION>(a[1]), (ULONG)a[2], l(a[3]));
        case 4: return o->Unmount(p<_MOUNT_INFORMATION>(a[0]), (ULONG)a[1], l(a[2]));
        case 5: return o->MountStatus(p<_MOUNT_INFORMATION>(a[0]), (ULONG)a[1], p<DWORD>(a[2]));
        case 6: return o->FireEvent(l(a[0]), l(a[1]), l(a[2]), l(a[3]), p<const WCHAR>(a[4]), p<LONG>(a[5]));
        case 7: return o->EndServer();
        case 8: return o->PauseTask(l(a[0]));
        case 9: return o->ResumeTask(l(a[0]));
        case 10: return o->StartTask(l(a[0]), l(a[1]), p<LONG>(a[2]));
        case 11: return o->TasksChanged();
        case 12: return o->GetRunningTask(p<LONG>(a[0]), p<LONG>(a[1]), p<LONG>(a[2]));
        }
        return E_NOTIMPL;
    }
    if (iid == IID_ITolvanGuiEvent) return invoke_progress(static_cast<ITolvanGuiEvent*>(object), slot, a);
    if (iid == IID_IGuiEvent) {
        auto* o = static_cast<IGuiEvent*>(object);
        switch (slot) {
        // Slots 5 and 6 are handled here, and the rest fall through to invoke_progress, which
        // answers E_NOTIMPL for slots other than 3 and 4.
        case 5: return o->OnRequest(l(a[0]), l(a[1]), (ULONG)a[2], p<LONG>(a[3]));
        case 6: return o->OnEvent(l(a[0]), l(a[1]));
        }
        return invoke_progress(o, slot, a);
    }
    // With a single method there is no switch, so any other slot ends in E_NOINTERFACE instead of
    // E_NOTIMPL.
    if (iid == IID_ITolvanSchEvent && slot == 3)
        return static_cast<ITolvanSchEvent*>(object)->OnTaskEvent(l(a[0]), l(a[1]), l(a[2]));
    if (iid == IID_ISchEvent && slot == 3)
        return static_cast<ISchEvent*>(object)->OnTaskEvent(l(a[0]), l(a[1]), l(a[2]));
    return E_NOINTERFACE;
}
}
