// GUID texts in the registry form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
#pragma once
#include "types.h"

#define CO_E_CLASSSTRING ((HRESULT)0x800401F3)
#define E_INVALIDARG_HR ((HRESULT)0x80070057)

// Characters written with the terminator (39), or 0 when the buffer is too small.
QORAPI int StringFromGUID2(REFGUID guid, WCHAR* buffer, int chars);
// S_OK, or CO_E_CLASSSTRING for text that is not a braced GUID.
QORAPI HRESULT CLSIDFromString(const WCHAR* text, CLSID* out);
QORAPI HRESULT IIDFromString(const WCHAR* text, IID* out);

// Local-server objects: a process registers a class (CoRegisterClassObject) and other processes of the
// machine create its objects (CoCreateInstance with CLSCTX_LOCAL_SERVER) through a socket in the state
// folder. Calls between the processes go through proxies and stubs that a proxy/stub library provides
// per interface (below); IUnknown, IClassFactory (in the registering process only),
// IConnectionPointContainer and IConnectionPoint are built in. An interface pointer passed in a call is
// exported over the same connection, so the receiver calls it back there. Incoming calls run on the
// runtime's threads, never on the thread that registered the class or passed the pointer. When a
// connection breaks, the objects it held are released, the connection points drop the sinks that came
// through it, and calls through its proxies fail with RPC_E_DISCONNECTED.

#define E_NOINTERFACE ((HRESULT)0x80004002)
#define E_POINTER ((HRESULT)0x80004003)
#define E_UNEXPECTED ((HRESULT)0x8000FFFF)
#define E_ACCESSDENIED ((HRESULT)0x80070005)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154)
#define CO_E_OBJISREG ((HRESULT)0x800401FB)
#define CO_E_OBJNOTREG ((HRESULT)0x800401FC)
#define RPC_E_DISCONNECTED ((HRESULT)0x80010108)
#define CONNECT_E_NOCONNECTION ((HRESULT)0x80040200)
#define CONNECT_E_CANNOTCONNECT ((HRESULT)0x80040202)

#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_LOCAL_SERVER 0x4u
#define REGCLS_SINGLEUSE 0u
#define REGCLS_MULTIPLEUSE 1u

#define STDMETHODCALLTYPE
#define HRESULT_FROM_WIN32(x) \
    ((HRESULT)(x) <= 0 ? (HRESULT)(x) : (HRESULT)(((x) & 0x0000FFFF) | 0x80070000))

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

struct IConnectionPoint : IUnknown {
    // *cookie is nonzero on success.
    virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
    virtual HRESULT Unadvise(DWORD cookie) = 0;

protected:
    ~IConnectionPoint() = default;
};

struct IConnectionPointContainer : IUnknown {
    virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) = 0;

protected:
    ~IConnectionPointContainer() = default;
};

extern "C" {
QORAPI extern const IID IID_IUnknown;
QORAPI extern const IID IID_IClassFactory;
QORAPI extern const IID IID_IConnectionPoint;
QORAPI extern const IID IID_IConnectionPointContainer;

// Only CLSCTX_LOCAL_SERVER is served (another context: REGDB_E_CLASSNOTREG); no process having
// registered the class: REGDB_E_CLASSNOTREG; an interface without a proxy/stub library: E_NOINTERFACE.
QORAPI HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);
// The factory serves the class to other processes until CoRevokeClassObject (CO_E_OBJISREG while a live
// process has it registered).
QORAPI HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD context, DWORD flags,
                                     LPDWORD cookie);
// Stops serving: new connections are refused; connections already made stay.
QORAPI HRESULT CoRevokeClassObject(DWORD cookie);

// Proxy/stub libraries. DllRegisterServer of such a library writes, for each interface, the key
// HKEY_LOCAL_MACHINE\SOFTWARE\Classes\Interface\{IID} with the values (default) = its name,
// "ProxyStubDll" = the library's Windows path and "Methods" = its description: one group per method from
// slot 3 on, groups separated by ';', one letter per argument after the interface pointer:
//   w  a 16-bit value             l  a 32-bit value
//   b  an in/out buffer whose byte size is the next argument (an l)
//   o  a 32-bit out value (sent in and brought back; NULL stays NULL)
//   s  a text (LPCWSTR, NULL allowed; valid during the call)
//   i  an interface pointer (IUnknown*, NULL allowed), called back over the connection
// The library exports qor_ps_proxy (makes a proxy of an interface over a link) and qor_ps_invoke (calls
// a method of a real object with the arguments widened to 64 bits, pointers by address).
struct QorComLink;
typedef HRESULT (*QorPsProxyProc)(REFIID iid, QorComLink* link, void** object);
typedef HRESULT (*QorPsInvokeProc)(REFIID iid, IUnknown* object, int slot, const uint64_t* args);

// For proxies: a call through the link (RPC_E_DISCONNECTED once the connection broke), the remote
// object's QueryInterface, and the end of the link (releases the remote object).
QORAPI HRESULT qor_com_call(QorComLink* link, int slot, const uint64_t* args, int count);
QORAPI HRESULT qor_com_query(QorComLink* link, REFIID iid, void** object);
QORAPI void qor_com_free_link(QorComLink* link);

// A connection point for servers: sinks kept by cookie (a sink of a connection that broke is released).
// qor_cp_sinks hands out the current sinks (each AddRef'ed; the caller releases them) as the outgoing
// interface; at most `max` of them, returns their count.
struct QorConnectionPoint;
QORAPI QorConnectionPoint* qor_cp_create(REFIID outgoing, IConnectionPointContainer* container);
QORAPI void qor_cp_destroy(QorConnectionPoint* point);
QORAPI IConnectionPoint* qor_cp_interface(QorConnectionPoint* point);
QORAPI int qor_cp_sinks(QorConnectionPoint* point, IUnknown** sinks, int max);
}

namespace qor {

inline uint64_t com_arg(const void* p) { return (uint64_t)(uintptr_t)p; }
inline uint64_t com_arg(LONG v) { return (uint64_t)(uint32_t)v; }
inline uint64_t com_arg(ULONG v) { return (uint64_t)v; }
inline uint64_t com_arg(WORD v) { return (uint64_t)v; }

// A proxy of interface I: IUnknown here, the methods in the derived class through call().
template <class I>
class ComProxy : public I {
public:
    ComProxy(REFIID iid, QorComLink* link) : iid_(iid), link_(link) {}
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == iid_ || iid == IID_IUnknown) {
            *object = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        return qor_com_query(link_, iid, object);
    }
    ULONG AddRef() override { return (ULONG)__atomic_add_fetch(&refs_, 1, __ATOMIC_ACQ_REL); }
    ULONG Release() override {
        ULONG n = (ULONG)__atomic_sub_fetch(&refs_, 1, __ATOMIC_ACQ_REL);
        if (n == 0) {
            qor_com_free_link(link_);
            delete this;
        }
        return n;
    }

protected:
    virtual ~ComProxy() = default;
    template <class... A>
    HRESULT call(int slot, A... args) {
        uint64_t v[sizeof...(A) + 1] = {com_arg(args)...};
        return qor_com_call(link_, slot, v, (int)sizeof...(A));
    }

private:
    IID iid_;
    QorComLink* link_;
    LONG refs_ = 1;
};

} // namespace qor
