// Local-server objects: class registration, connections over sockets in the state folder, proxies and
// stubs driven by the interface descriptions that proxy/stub libraries register.
#include "qorwin/com.h"
#include "qorwin/error.h"
#include "qorwin/module.h"
#include "qorwin/registry.h"
#include "qorwin/testhook.h"
#include "machine.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

extern "C" {
// Lets processes on one machine offer class objects and call them through proxies over Unix stream
// sockets. CoRegisterClassObject listens on a socket named after the class; CoCreateInstance
// connects, sends a create request and wraps the returned object id in a proxy. After that either
// end may export objects, and calls, queries and releases name them by id. qor_com_call packs
// arguments by the interface's method description, and the peer's handle_call unpacks them with
// the same description, runs the method and replies. When a connection breaks, its exports are
// released and the sinks that came through it are dropped.
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IConnectionPoint = {0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_IConnectionPointContainer = {0xB196B284, 0xBAB4, 0x101A,
                                           {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
}

namespace {

enum : uint8_t { MSG_CREATE = 1, MSG_CALL = 2, MSG_QUERY = 3, MSG_RELEASE = 4, MSG_REPLY = 5 };
// Largest length read_loop accepts, 64 * 1048576 = 67108864 bytes. A larger one ends the
// connection before the frame is allocated.
constexpr uint32_t FRAME_MAX = 64u << 20;

// ---- Interfaces: the built-in ones and those of proxy/stub libraries ----

struct Iface {
    // One string per method, one letter per argument. Slots 0 to 2 belong to IUnknown, so index 0
    // is slot 3. Letters: w 16-bit value, l 32-bit value, b buffer whose length is the next
    // argument, o 32-bit in/out cell, s terminated UTF-16 text, i interface pointer.
    std::vector<std::string> methods; // from slot 3
    QorPsProxyProc proxy = nullptr;   // null for the built-in ones
    QorPsInvokeProc invoke = nullptr;
};

// Stays held while find_iface loads a library, so two threads asking for the same interface share
// one Iface.
std::mutex g_iface_mu;
std::map<std::string, std::shared_ptr<Iface>> g_ifaces;

// Braced GUID text: 38 characters plus the terminator, which fits the 40 cells. The braces belong
// to the registry key name; socket_path cuts them off.
std::string key_of(REFIID iid) {
    WCHAR text[40];
    StringFromGUID2(iid, text, 40);
    std::string s;
    for (int i = 0; text[i]; ++i) s += (char)text[i];
    return s;
}

std::u16string reg_text(HKEY key, const char16_t* name) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ)
        return {};
    // size counts bytes. Ten bytes are five UTF-16 units, so six are allocated here and cut back
    // to five after the read; the loop then strips stored terminators.
    std::u16string v(size / 2 + 1, u'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, (LPBYTE)v.data(), &size) != ERROR_SUCCESS) return {};
    v.resize(size / 2);
    while (!v.empty() && v.back() == 0) v.pop_back();
    return v;
}

// The description of an interface: built in, else from the registry and its library (loaded once).
std::shared_ptr<Iface> find_iface(REFIID iid) {
    std::string k = key_of(iid);
    std::lock_guard<std::mutex> lock(g_iface_mu);
    auto it = g_ifaces.find(k);
    if (it != g_ifaces.end()) return it->second;
    auto f = std::make_shared<Iface>();
    if (iid == IID_IUnknown) {
    } else if (iid == IID_IConnectionPoint) {
        // Slot 3 takes the sink and the cookie cell, slot 4 the cookie; PointProxy passes the same
        // slot numbers.
        f->methods = {"io", "l"};
    } else if (iid == IID_IConnectionPointContainer) {
        f->methods = {"*"}; // FindConnectionPoint: an IID in, a connection point out
    } else {
        std::u16string path = u"SOFTWARE\\Classes\\Interface\\";
        for (char c : k) path += (char16_t)c;
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return nullptr;
        std::u16string dll = reg_text(key, u"ProxyStubDll");
        std::u16string desc = reg_text(key, u"Methods");
        RegCloseKey(key);
        if (dll.empty()) return nullptr;
        // Loading and symbol lookup may change the thread's last error, so it is put back after
        // each of the two steps.
        DWORD saved = GetLastError();
        HMODULE lib = LoadLibraryW(dll.c_str());
        SetLastError(saved);
        if (!lib) return nullptr;
        f->proxy = (QorPsProxyProc)GetProcAddress(lib, "qor_ps_proxy");
        f->invoke = (QorPsInvokeProc)GetProcAddress(lib, "qor_ps_invoke");
        SetLastError(saved);
        if (!f->proxy || !f->invoke) return nullptr;
        std::string cur;
        bool ok = true;
        // "io;l" becomes two methods: slot 3 with two arguments, slot 4 with one. The last method
        // has no semicolon and is pushed after the loop, so an empty text yields one method
        // without arguments.
        for (char16_t c : desc) {
            if (c == u';') {
                f->methods.push_back(cur);
                cur.clear();
            } else if (std::strchr("wlbosi", (char)c) && c < 128) {
                // The cast keeps just the low byte, so U+0177 would pass strchr as 'w' (0x77); the
                // test for c < 128 turns it away.
                cur += (char)c;
            } else {
                ok = false;
            }
        }
        f->methods.push_back(cur);
        // The marshalling code takes args[i + 1] as the length of buffer i, so a 'b' without an
        // 'l' right behind it rejects the whole interface.
        for (auto& m : f->methods)
            for (size_t i = 0; i < m.size(); ++i)
                if (m[i] == 'b' && (i + 1 >= m.size() || m[i + 1] != 'l')) ok = false;
        if (!ok) return nullptr;
    }
    // Failures return earlier and leave no entry, so an interface that is registered later is
    // found by the next call.
    g_ifaces[k] = f;
    return f;
}

// ---- Wire format ----

struct Writer {
    // The first four bytes are kept free for the length. The type lands at offset 4 and the call
    // id at 5, where request and reply patch it, so a message must begin with a u8 type and a u32
    // placeholder.
    std::vector<uint8_t> b = std::vector<uint8_t>(4);
    void put(const void* p, size_t n) { b.insert(b.end(), (const uint8_t*)p, (const uint8_t*)p + n); }
    void u8(uint8_t v) { put(&v, 1); }
    void u16(uint16_t v) { put(&v, 2); }
    void u32(uint32_t v) { put(&v, 4); }
    void guid(REFIID g) { put(&g, 16); }
    std::vector<uint8_t>& done() {
        // The length does not count itself: a release message of type, call id and object id takes
        // 13 bytes and carries the length 9.
        uint32_t n = (uint32_t)(b.size() - 4);
        std::memcpy(b.data(), &n, 4);
        return b;
    }
};

struct Reader {
    const uint8_t* p;
    size_t left;
    // Stays set after the first short read, and later reads give zeros. A decoder can therefore
    // read several fields in a row and test this once.
    bool bad = false;
    bool get(void* out, size_t n) {
        if (bad || n > left) {
            bad = true;
            std::memset(out, 0, n);
            return false;
        }
        std::memcpy(out, p, n);
        p += n;
        left -= n;
        return true;
    }
    uint8_t u8() { uint8_t v; get(&v, 1); return v; }
    uint16_t u16() { uint16_t v; get(&v, 2); return v; }
    uint32_t u32() { uint32_t v; get(&v, 4); return v; }
    GUID guid() { GUID g; get(&g, 16); return g; }
};

// ---- Connections ----

class Connection;
void drop_sinks_of(uint64_t conn);

// An object held for the peer: one counted reference, given back on a release message or when the
// connection ends, and the interface it was exported as, which decides how its calls are decoded.
struct Export {
    IUnknown* object;
    IID iid;
};

struct Pending {
    bool done = false;
    std::vector<uint8_t> reply;
};

// Starts at 1, so 0 can mean "no connection" for sinks that are not proxies.
std::atomic<uint64_t> g_next_conn{1};

// One socket with a reader thread and a thread per incoming request. It must be owned by a
// shared_ptr before start(), since the threads keep it alive through shared_from_this. The
// descriptor is closed in the destructor; until then a connection is ended with shutdown, which
// makes the reader's recv return while the descriptor number stays taken.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(int fd, bool client, IClassFactory* factory)
        : fd_(fd), client_(client), factory_(factory), id_(g_next_conn++) {
        if (factory_) factory_->AddRef();
    }
    ~Connection() {
        if (factory_) factory_->Release();
        ::close(fd_);
    }
    uint64_t id() const { return id_; }

    void start() {
        auto self = shared_from_this();
        std::thread([self] { self->read_loop(); }).detach();
    }

    bool dead() {
        std::lock_guard<std::mutex> lock(mu_);
        return dead_;
    }

    // Sends a request and waits for its reply; false once the connection broke.
    bool request(Writer& w, std::vector<uint8_t>& reply) {
        uint32_t call;
        auto pending = std::make_shared<Pending>();
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (dead_) return false;
            call = next_call_++;
            // Entered before the send: the reply may reach the reader thread before send_frame
            // returns, and read_loop drops a reply whose id it cannot find.
            pending_[call] = pending;
        }
        std::memcpy(w.b.data() + 5, &call, 4);
        if (!send_frame(w.done())) {
            std::lock_guard<std::mutex> lock(mu_);
            pending_.erase(call);
            return false;
        }
        std::unique_lock<std::mutex> lock(mu_);
        // cv_ is shared, so replies to other callers wake this one too. A reply that arrived just
        // before the break still counts, because done is tested after the wait and not dead_.
        cv_.wait(lock, [&] { return pending->done || dead_; });
        pending_.erase(call);
        if (!pending->done) return false;
        reply = std::move(pending->reply);
        return true;
    }

    void post(Writer& w) { send_frame(w.done()); }

    // Keeps a reference to the object for the other side; its id.
    uint32_t export_object(IUnknown* object, REFIID iid) {
        std::lock_guard<std::mutex> lock(mu_);
        // After the break read_loop has emptied exports_ and nothing would release a new entry.
        // The object is refused with id 0, which also stands for a null interface on the wire.
        if (dead_) return 0;
        object->AddRef();
        // There is no search for an earlier export: one pointer exported twice gets two ids and
        // two references, and each id needs its own release.
        uint32_t id = next_export_++;
        exports_[id] = Export{object, iid};
        return id;
    }

    void link_added() {
        std::lock_guard<std::mutex> lock(mu_);
        ++links_;
    }
    // Drops one link and, if remote is not 0, gives the peer's export back. The client closes once
    // it has neither links nor exports, so an exported sink keeps the socket open after the last
    // proxy. The server end does not start the close; its reader stops when the client shuts down.
    void link_freed(uint32_t remote) {
        bool close_now;
        {
            std::lock_guard<std::mutex> lock(mu_);
            --links_;
            close_now = client_ && links_ == 0 && exports_.empty();
        }
        // Sent before the shutdown, which would cut it off, and without mu_: a full socket can
        // block the send while the reader needs mu_ to deliver replies.
        if (remote) {
            Writer w;
            w.u8(MSG_RELEASE);
            w.u32(0);
            w.u32(remote);
            post(w);
        }
        if (close_now) ::shutdown(fd_, SHUT_RDWR);
    }

private:
    // Holds wmu_ for the whole frame, since send may take it in pieces and another thread's bytes
    // in between would break the framing. MSG_NOSIGNAL turns a write to a closed peer into an
    // error instead of SIGPIPE.
    bool send_frame(const std::vector<uint8_t>& b) {
        std::lock_guard<std::mutex> lock(wmu_);
        size_t off = 0;
        while (off < b.size()) {
            ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            off += (size_t)n;
        }
        return true;
    }

    bool read_all(void* p, size_t n) {
        auto* c = (uint8_t*)p;
        while (n) {
            ssize_t r = ::recv(fd_, c, n, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            c += r;
            n -= (size_t)r;
        }
        return true;
    }

    void read_loop() {
        for (;;) {
            uint32_t len;
            // Nine bytes are type, call id and one 32-bit field, the size of a release or a bare
            // reply. The check also ensures that the five header bytes read below exist.
            if (!read_all(&len, 4) || len < 9 || len > FRAME_MAX) break;
            auto frame = std::make_shared<std::vector<uint8_t>>(len);
            if (!read_all(frame->data(), len)) break;
            uint8_t type = (*frame)[0];
            uint32_t call;
            std::memcpy(&call, frame->data() + 1, 4);
            if (type == MSG_REPLY) {
                std::lock_guard<std::mutex> lock(mu_);
                auto it = pending_.find(call);
                if (it != pending_.end()) {
                    it->second->done = true;
                    it->second->reply.assign(frame->begin() + 5, frame->end());
                    cv_.notify_all();
                }
                continue;
            }
            // The method may call back through this connection and wait for a reply that this
            // reader has to deliver, so it cannot run here. As a result, requests can overlap and
            // finish out of order.
            auto self = shared_from_this();
            std::thread([self, frame] { self->handle(*frame); }).detach();
        }
        // Broken: wake the callers, release what the other side held, drop its sinks.
        std::map<uint32_t, Export> exports;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Set in the same locked step that empties exports_, so no export can slip in
            // afterwards and stay unreleased.
            dead_ = true;
            exports.swap(exports_);
            cv_.notify_all();
        }
        ::shutdown(fd_, SHUT_RDWR);
        // Done without mu_, because Release runs the object's code, which may come back into this
        // connection.
        for (auto& e : exports) e.second.object->Release();
        drop_sinks_of(id_);
    }

    // Returns the object with an extra reference that the caller must release, so a release
    // message handled on another thread cannot destroy it during a call. Null for an unknown id.
    IUnknown* exported(uint32_t id, IID* iid) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = exports_.find(id);
        if (it == exports_.end()) return nullptr;
        it->second.object->AddRef();
        if (iid) *iid = it->second.iid;
        return it->second.object;
    }

    void reply(uint32_t call, Writer& w) {
        std::memcpy(w.b.data() + 5, &call, 4);
        send_frame(w.done());
    }

    // Reply layout: type, call id filled in by reply(), HRESULT, then what the request calls for.
    // Create and query answers add an object id, 0 on failure.
    static Writer reply_writer(HRESULT hr) {
        Writer w;
        w.u8(MSG_REPLY);
        w.u32(0);
        w.u32((uint32_t)hr);
        return w;
    }

    // Exports a new interface of a local object after checking that calls on it can be served.
    HRESULT export_new(IUnknown* object, REFIID iid, uint32_t* id) {
        // handle_call needs the description to decode arguments, so an unknown interface is
        // refused here and not at its first call. The export adds its own reference; callers still
        // release theirs.
        if (!find_iface(iid)) return E_NOINTERFACE;
        *id = export_object(object, iid);
        return *id ? S_OK : RPC_E_DISCONNECTED;
    }

    void handle(const std::vector<uint8_t>& frame);
    void handle_call(uint32_t call, Reader& r);

    int fd_;
    bool client_;
    IClassFactory* factory_;
    uint64_t id_;
    std::mutex wmu_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool dead_ = false;
    uint32_t next_call_ = 1;
    std::map<uint32_t, std::shared_ptr<Pending>> pending_;
    uint32_t next_export_ = 1;
    std::map<uint32_t, Export> exports_;
    int links_ = 0;
};

} // namespace

// A proxy's way to its remote object.
struct QorComLink {
    std::shared_ptr<Connection> conn;
    uint32_t remote;
    IID iid;
    std::shared_ptr<Iface> iface;
    // Key of this link in g_proxies. Null until make_proxy succeeds, so a failed attempt has
    // nothing to erase.
    const void* proxy = nullptr;
};

namespace {

// Guards g_proxies, which lets Advise recognise a sink that is a proxy and note the connection it
// depends on.
std::mutex g_proxy_mu;
std::map<const void*, uint64_t> g_proxies; // proxy interface pointer -> connection id

// A proxy of the remote object `remote` (whose reference this takes over).
HRESULT make_proxy(const std::shared_ptr<Connection>& conn, uint32_t remote, REFIID iid, void** object);

class UnknownProxy final : public qor::ComProxy<IUnknown> {
public:
    using ComProxy::ComProxy;
};

class PointProxy final : public qor::ComProxy<IConnectionPoint> {
public:
    using ComProxy::ComProxy;
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override { return call(3, (const void*)sink, (const void*)cookie); }
    HRESULT Unadvise(DWORD cookie) override { return call(4, (ULONG)cookie); }
};

// FindConnectionPoint returns an interface, which the letter codes do not cover, so the message is
// built by hand: object id, slot 3 and the wanted IID. The answer holds an HRESULT and the id of
// the point.
class ContainerProxy final : public qor::ComProxy<IConnectionPointContainer> {
public:
    ContainerProxy(REFIID iid, QorComLink* link) : ComProxy(iid, link), link_(link) {}
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
        if (!point) return E_POINTER;
        *point = nullptr;
        Writer w;
        w.u8(MSG_CALL);
        w.u32(0);
        w.u32(link_->remote);
        w.u16(3);
        w.guid(iid);
        std::vector<uint8_t> rep;
        if (!link_->conn->request(w, rep)) return RPC_E_DISCONNECTED;
        Reader r{rep.data(), rep.size()};
        HRESULT hr = (HRESULT)r.u32();
        uint32_t id = r.u32();
        if (r.bad) return RPC_E_DISCONNECTED;
        if (FAILED(hr)) return hr;
        return make_proxy(link_->conn, id, IID_IConnectionPoint, (void**)point);
    }

private:
    QorComLink* link_;
};

HRESULT make_proxy(const std::shared_ptr<Connection>& conn, uint32_t remote, REFIID iid, void** object) {
    *object = nullptr;
    auto f = find_iface(iid);
    // The link is made before the checks so that both failure paths can pass it to
    // qor_com_free_link, which sends the release for the remote id and undoes link_added.
    auto* link = new QorComLink{conn, remote, iid, f};
    conn->link_added();
    if (!f) {
        qor_com_free_link(link);
        return E_NOINTERFACE;
    }
    HRESULT hr = S_OK;
    void* p = nullptr;
    if (iid == IID_IUnknown) {
        p = static_cast<IUnknown*>(new UnknownProxy(iid, link));
    } else if (iid == IID_IConnectionPoint) {
        p = static_cast<IConnectionPoint*>(new PointProxy(iid, link));
    } else if (iid == IID_IConnectionPointContainer) {
        p = static_cast<IConnectionPointContainer*>(new ContainerProxy(iid, link));
    } else {
        hr = f->proxy(iid, link, &p);
        if (FAILED(hr) || !p) {
            qor_com_free_link(link);
            return FAILED(hr) ? hr : E_NOINTERFACE;
        }
    }
    {
        std::lock_guard<std::mutex> lock(g_proxy_mu);
        g_proxies[p] = conn->id();
    }
    link->proxy = p;
    *object = p;
    return S_OK;
}

// Create, query and call are answered under the call id they came with; release and unknown types
// get no answer.
void Connection::handle(const std::vector<uint8_t>& frame) {
    Reader r{frame.data() + 5, frame.size() - 5};
    uint32_t call;
    std::memcpy(&call, frame.data() + 1, 4);
    switch (frame[0]) {
    case MSG_CREATE: {
        GUID iid = r.guid();
        HRESULT hr = E_UNEXPECTED;
        uint32_t id = 0;
        IUnknown* obj = nullptr;
        if (!factory_) {
            hr = REGDB_E_CLASSNOTREG;
        } else {
            hr = factory_->CreateInstance(nullptr, iid, (void**)&obj);
            if (SUCCEEDED(hr) && !obj) hr = E_UNEXPECTED;
            if (SUCCEEDED(hr)) {
                hr = export_new(obj, iid, &id);
                // The export holds its own reference by now; if it failed, this gives up the new
                // object.
                obj->Release();
            }
        }
        Writer w = reply_writer(hr);
        w.u32(id);
        reply(call, w);
        break;
    }
    case MSG_QUERY: {
        uint32_t object = r.u32();
        GUID iid = r.guid();
        HRESULT hr;
        uint32_t id = 0;
        IUnknown* obj = exported(object, nullptr);
        if (!obj) {
            hr = RPC_E_DISCONNECTED;
        } else {
            IUnknown* p = nullptr;
            hr = obj->QueryInterface(iid, (void**)&p);
            if (SUCCEEDED(hr) && !p) hr = E_NOINTERFACE;
            if (SUCCEEDED(hr)) {
                hr = export_new(p, iid, &id);
                p->Release();
            }
            obj->Release();
        }
        Writer w = reply_writer(hr);
        w.u32(id);
        reply(call, w);
        break;
    }
    case MSG_RELEASE: {
        uint32_t object = r.u32();
        IUnknown* obj = nullptr;
        bool close_now = false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = exports_.find(object);
            if (it != exports_.end()) {
                obj = it->second.object;
                exports_.erase(it);
            }
            // A client whose last proxy went while the peer still held one of its objects has left
            // the socket open. The return of the last such object closes it here.
            close_now = client_ && links_ == 0 && exports_.empty();
        }
        if (obj) obj->Release();
        if (close_now) ::shutdown(fd_, SHUT_RDWR);
        break;
    }
    case MSG_CALL:
        handle_call(call, r);
        break;
    default:
        break;
    }
}

void Connection::handle_call(uint32_t call, Reader& r) {
    uint32_t object = r.u32();
    int slot = r.u16();
    IID iid;
    IUnknown* obj = exported(object, &iid);
    if (!obj) {
        Writer w = reply_writer(RPC_E_DISCONNECTED);
        reply(call, w);
        return;
    }
    auto f = find_iface(iid);
    // Slots 0 to 2 cannot be called this way. An object exported as IID_IUnknown has an empty
    // method list, so the peer has to query for another interface before it can call anything.
    if (!f || slot < 3 || (size_t)(slot - 3) >= f->methods.size()) {
        obj->Release();
        Writer w = reply_writer(f ? E_NOTIMPL : E_NOINTERFACE);
        reply(call, w);
        return;
    }
    const std::string& desc = f->methods[slot - 3];
    if (desc == "*") { // FindConnectionPoint
        GUID want = r.guid();
        IConnectionPoint* point = nullptr;
        HRESULT hr = static_cast<IConnectionPointContainer*>(obj)->FindConnectionPoint(want, &point);
        uint32_t id = 0;
        if (SUCCEEDED(hr) && point) {
            hr = export_new(point, IID_IConnectionPoint, &id);
            point->Release();
        } else if (SUCCEEDED(hr)) {
            hr = CONNECT_E_NOCONNECTION;
        }
        obj->Release();
        Writer w = reply_writer(hr);
        w.u32(id);
        reply(call, w);
        return;
    }
    // Arguments into local storage.
    std::vector<uint64_t> args(desc.size());
    // These vectors keep their size from here on: args holds addresses inside them, which a
    // reallocation would leave dangling.
    std::vector<std::vector<uint8_t>> buffers(desc.size());
    std::vector<uint32_t> outs(desc.size());
    std::vector<std::u16string> texts(desc.size());
    std::vector<IUnknown*> ifaces;
    bool ok = true;
    for (size_t i = 0; i < desc.size() && ok; ++i) {
        switch (desc[i]) {
        case 'w': args[i] = r.u16(); break;
        case 'l': args[i] = r.u32(); break;
        case 'b': {
            uint8_t has = r.u8();
            uint32_t n = r.u32();
            if (has) {
                if (n > r.left) {
                    ok = false;
                    break;
                }
                // An empty buffer that is present still needs an address, because 0 in args means
                // a null pointer.
                buffers[i].resize(n ? n : 1);
                r.get(buffers[i].data(), n);
                args[i] = qor::com_arg(buffers[i].data());
            }
            break;
        }
        case 'o':
            if (r.u8()) {
                // The caller's current value comes along, so the method may read the cell before
                // it writes it.
                outs[i] = r.u32();
                args[i] = qor::com_arg(&outs[i]);
            }
            break;
        case 's':
            if (r.u8()) {
                uint32_t n = r.u32();
                if ((uint64_t)n * 2 > r.left) {
                    ok = false;
                    break;
                }
                // n counts UTF-16 units without the terminator, which the string itself supplies
                // behind c_str(). "abc" arrives as n = 3 and six bytes.
                texts[i].resize(n);
                r.get(texts[i].data(), (size_t)n * 2);
                args[i] = qor::com_arg(texts[i].c_str());
            }
            break;
        case 'i': {
            uint32_t id = r.u32();
            if (id) {
                void* p = nullptr;
                // The proxy is released right after the call, so a method that keeps the pointer
                // must add its own reference.
                if (FAILED(make_proxy(shared_from_this(), id, IID_IUnknown, &p))) {
                    ok = false;
                    break;
                }
                ifaces.push_back((IUnknown*)p);
                args[i] = qor::com_arg(p);
            }
            break;
        }
        }
        if (r.bad) ok = false;
    }
    HRESULT hr = E_INVALIDARG;
    if (ok) {
        // Connection points are built in and have no invoke function, so their two methods are
        // called directly.
        if (iid == IID_IConnectionPoint) {
            auto* point = static_cast<IConnectionPoint*>(obj);
            if (slot == 3)
                hr = point->Advise((IUnknown*)(uintptr_t)args[0], (DWORD*)(uintptr_t)args[1]);
            else
                hr = point->Unadvise((DWORD)args[0]);
        } else {
            hr = f->invoke(iid, obj, slot, args.data());
        }
    }
    // Runs after a failed decode too, so proxies already made for earlier arguments are given
    // back.
    for (IUnknown* p : ifaces) p->Release();
    obj->Release();
    Writer w = reply_writer(hr);
    if (ok) {
        // Outputs follow argument order without markers, since qor_com_call walks the same
        // description and knows which pointers it passed. For "lo" with a cell given, the reply is
        // the HRESULT plus four bytes. A failed decode sends the HRESULT alone.
        for (size_t i = 0; i < desc.size(); ++i) {
            if (desc[i] == 'b' && args[i]) w.put(buffers[i].data(), (size_t)args[i + 1]);
            if (desc[i] == 'o' && args[i]) w.u32(outs[i]);
        }
    }
    reply(call, w);
}

// ---- Connection points ----

} // namespace

struct QorConnectionPoint;

namespace {

// drop_sinks_of takes this lock first and a point's mu second. Taking them in the opposite order
// elsewhere could deadlock.
std::mutex g_cp_mu;
std::set<QorConnectionPoint*> g_cps;

} // namespace

// A connection point without a count of its own: AddRef and Release go to the container, so a
// reference to the point is a reference to the container. Its memory is freed by qor_cp_destroy,
// not by Release.
struct QorConnectionPoint final : IConnectionPoint {
    IID outgoing;
    IConnectionPointContainer* container;
    std::mutex mu;
    DWORD next = 1;
    struct Sink {
        IUnknown* sink;
        // Connection id of the sink's proxy, or 0 if the pointer is not in g_proxies.
        uint64_t conn;
    };
    std::map<DWORD, Sink> sinks;

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IConnectionPoint) {
            *object = static_cast<IConnectionPoint*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return container->AddRef(); }
    ULONG Release() override { return container->Release(); }
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
        if (!sink || !cookie) return E_POINTER;
        *cookie = 0;
        IUnknown* p = nullptr;
        // The outgoing interface is asked for right away, and the reference gained here is the one
        // stored. An object that lacks the interface is turned away.
        if (FAILED(sink->QueryInterface(outgoing, (void**)&p)) || !p) return CONNECT_E_CANNOTCONNECT;
        uint64_t conn = 0;
        {
            std::lock_guard<std::mutex> lock(g_proxy_mu);
            auto it = g_proxies.find(p);
            if (it != g_proxies.end()) conn = it->second;
        }
        std::lock_guard<std::mutex> lock(mu);
        // Cookies start at 1, so the 0 stored at entry marks a failed Advise.
        DWORD c = next++;
        sinks[c] = Sink{p, conn};
        *cookie = c;
        return S_OK;
    }
    HRESULT Unadvise(DWORD cookie) override {
        IUnknown* p = nullptr;
        {
            std::lock_guard<std::mutex> lock(mu);
            auto it = sinks.find(cookie);
            if (it == sinks.end()) return CONNECT_E_NOCONNECTION;
            p = it->second.sink;
            sinks.erase(it);
        }
        // Released after the lock is dropped, since the sink's code may come back to this point.
        p->Release();
        return S_OK;
    }
};

namespace {

// Called by a connection's reader as it ends, because the proxies of that connection can no longer
// reach their objects. Sinks are collected under the locks and released after both are dropped.
void drop_sinks_of(uint64_t conn) {
    std::vector<IUnknown*> gone;
    {
        std::lock_guard<std::mutex> lock(g_cp_mu);
        for (QorConnectionPoint* cp : g_cps) {
            std::lock_guard<std::mutex> l2(cp->mu);
            for (auto it = cp->sinks.begin(); it != cp->sinks.end();) {
                if (it->second.conn == conn) {
                    gone.push_back(it->second.sink);
                    it = cp->sinks.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    for (IUnknown* p : gone) p->Release();
}

// ---- Sockets ----

struct SocketPath {
    int dir = -1;
    std::string path; // through /proc/self/fd, so a long state folder fits
    std::string lock;
    ~SocketPath() {
        if (dir >= 0) ::close(dir);
    }
};

bool socket_path(REFCLSID clsid, SocketPath& sp) {
    std::string folder = qor::machine::state_file("");
    if (folder.empty()) return false;
    sp.dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (sp.dir < 0) return false;
    std::string name = "com-" + key_of(clsid).substr(1, 36);
    sp.path = "/proc/self/fd/" + std::to_string(sp.dir) + "/" + name + ".sock";
    // The folder is joined without a separator, so state_file("") has to end in a slash.
    sp.lock = folder + name + ".lock";
    // The strict comparison leaves room for the terminator that connect_to copies too. With a
    // one-digit descriptor the path has 14 + 1 + 1 + 40 + 5 = 61 characters.
    return sp.path.size() < sizeof(sockaddr_un::sun_path);
}

int connect_to(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, (sockaddr*)&a, sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Registration {
    IClassFactory* factory;
    int listen_fd;
    int wake_fd;
    std::thread accept_thread;
    std::string path_host;
};

std::mutex g_reg_mu;
std::map<DWORD, std::unique_ptr<Registration>> g_regs;
DWORD g_next_reg = 1;

// Runs until wake_fd becomes readable or polling or the listener fails. reg is a plain pointer, so
// CoRevokeClassObject joins this thread before it frees the registration.
void accept_loop(Registration* reg) {
    for (;;) {
        pollfd p[2] = {{reg->listen_fd, POLLIN, 0}, {reg->wake_fd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents) return;
        if (p[0].revents & POLLIN) {
            int fd = ::accept4(reg->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // The connection takes its own reference to the factory, so clients already connected
            // can still create objects after the class is revoked. The reader thread keeps the
            // connection alive beyond this statement.
            std::make_shared<Connection>(fd, false, reg->factory)->start();
        } else if (p[0].revents) {
            return;
        }
    }
}

} // namespace

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    if (!(context & CLSCTX_LOCAL_SERVER)) return REGDB_E_CLASSNOTREG;
    SocketPath sp;
    if (!socket_path(clsid, sp)) return REGDB_E_CLASSNOTREG;
    int fd = connect_to(sp.path);
    if (fd < 0) return REGDB_E_CLASSNOTREG;
    // Checked before the request goes out, so the server does not create an object for which no
    // proxy could be made.
    if (!find_iface(iid)) {
        ::close(fd);
        return E_NOINTERFACE;
    }
    auto conn = std::make_shared<Connection>(fd, true, nullptr);
    conn->start();
    Writer w;
    w.u8(MSG_CREATE);
    w.u32(0);
    w.guid(iid);
    std::vector<uint8_t> rep;
    // Holds the connection open while the request is out.
    conn->link_added();
    bool ok = conn->request(w, rep);
    HRESULT hr = RPC_E_DISCONNECTED;
    uint32_t id = 0;
    if (ok) {
        Reader r{rep.data(), rep.size()};
        hr = (HRESULT)r.u32();
        id = r.u32();
        if (r.bad) hr = RPC_E_DISCONNECTED;
    }
    if (SUCCEEDED(hr)) hr = make_proxy(conn, id, iid, object);
    // Ends the hold; id 0 sends no release message. With a proxy made, links_ has gone 1, 2 and
    // now 1, so the connection stays. Without one it drops to 0 and the socket is shut down, which
    // stops the reader thread.
    conn->link_freed(0);
    return hr;
}

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD context, DWORD flags, LPDWORD cookie) {
    (void)flags;
    if (!factory || !cookie) return E_INVALIDARG;
    *cookie = 0;
    if (!(context & CLSCTX_LOCAL_SERVER)) return E_INVALIDARG;
    IClassFactory* cf = nullptr;
    if (FAILED(factory->QueryInterface(IID_IClassFactory, (void**)&cf)) || !cf) return E_NOINTERFACE;
    SocketPath sp;
    if (!socket_path(clsid, sp)) {
        cf->Release();
        return E_UNEXPECTED;
    }
    // Serialises registrations of one class across processes. Otherwise two could both find no
    // listener, and the second would unlink the socket the first had just bound.
    int lock = ::open(sp.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    HRESULT hr = S_OK;
    // A successful connect shows that a listener exists. After a failed one, a socket file still
    // there is taken as a leftover and unlinked, since bind fails on an existing name.
    int fd = connect_to(sp.path);
    if (fd >= 0) {
        ::close(fd);
        hr = CO_E_OBJISREG;
    } else {
        ::unlink(sp.path.c_str());
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, sp.path.c_str(), sp.path.size() + 1);
        if (fd < 0 || ::bind(fd, (sockaddr*)&a, sizeof a) != 0 || ::listen(fd, 16) != 0) {
            if (fd >= 0) ::close(fd);
            fd = -1;
            hr = E_UNEXPECTED;
        }
    }
    // Closing the descriptor drops the flock, by now with the new socket already listening. The
    // lock file itself stays.
    if (lock >= 0) ::close(lock);
    if (FAILED(hr)) {
        cf->Release();
        return hr;
    }
    auto reg = std::make_unique<Registration>();
    reg->factory = cf;
    reg->listen_fd = fd;
    reg->wake_fd = ::eventfd(0, EFD_CLOEXEC);
    // sp.path leads through a descriptor that closes on return, so the name after its last slash
    // is joined to the real folder for the later unlink.
    reg->path_host = qor::machine::state_file("") + sp.path.substr(sp.path.rfind('/') + 1);
    // The Registration stays at this address when its unique_ptr moves into the map, so the
    // thread's pointer remains valid.
    Registration* r = reg.get();
    reg->accept_thread = std::thread([r] { accept_loop(r); });
    std::lock_guard<std::mutex> l(g_reg_mu);
    *cookie = g_next_reg++;
    g_regs[*cookie] = std::move(reg);
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
    std::unique_ptr<Registration> reg;
    {
        std::lock_guard<std::mutex> l(g_reg_mu);
        auto it = g_regs.find(cookie);
        if (it == g_regs.end()) return CO_E_OBJNOTREG;
        // Taken out under the lock and torn down outside it: a second revoke of the same cookie
        // gets CO_E_OBJNOTREG, and the join does not hold up other registrations.
        reg = std::move(it->second);
        g_regs.erase(it);
    }
    uint64_t one = 1;
    if (::write(reg->wake_fd, &one, 8) < 0) {
    }
    // The thread uses the descriptors and the factory, so it must have ended before they are
    // closed and released.
    reg->accept_thread.join();
    ::unlink(reg->path_host.c_str());
    ::close(reg->listen_fd);
    ::close(reg->wake_fd);
    reg->factory->Release();
    return S_OK;
}

// Packs args by the method's description, sends the call and waits for the reply. Unadvise(7)
// becomes type, call id, object id, slot 4 and the value 7: 15 bytes after the length field, 19 in
// all.
HRESULT qor_com_call(QorComLink* link, int slot, const uint64_t* args, int count) {
    if (!link || !link->iface || slot < 3 || (size_t)(slot - 3) >= link->iface->methods.size()) return E_NOTIMPL;
    const std::string& desc = link->iface->methods[slot - 3];
    if ((int)desc.size() != count) return E_INVALIDARG;
    Writer w;
    w.u8(MSG_CALL);
    w.u32(0);
    w.u32(link->remote);
    w.u16((uint16_t)slot);
    for (int i = 0; i < count; ++i) {
        switch (desc[i]) {
        case 'w': w.u16((uint16_t)args[i]); break;
        case 'l': w.u32((uint32_t)args[i]); break;
        case 'b':
            w.u8(args[i] != 0);
            w.u32((uint32_t)args[i + 1]);
            if (args[i]) w.put((const void*)(uintptr_t)args[i], (uint32_t)args[i + 1]);
            break;
        case 'o':
            w.u8(args[i] != 0);
            if (args[i]) w.u32(*(const uint32_t*)(uintptr_t)args[i]);
            break;
        case 's': {
            auto* t = (const WCHAR*)(uintptr_t)args[i];
            w.u8(t != nullptr);
            if (t) {
                size_t n = 0;
                while (t[n]) ++n;
                w.u32((uint32_t)n);
                w.put(t, n * 2);
            }
            break;
        }
        case 'i': {
            auto* p = (IUnknown*)(uintptr_t)args[i];
            // Exported as IUnknown, so the peer queries for the interface it needs. The export
            // lasts until the peer's release message, which may come long after this call if the
            // pointer was stored.
            w.u32(p ? link->conn->export_object(p, IID_IUnknown) : 0);
            break;
        }
        }
    }
    std::vector<uint8_t> rep;
    if (!link->conn->request(w, rep)) return RPC_E_DISCONNECTED;
    Reader r{rep.data(), rep.size()};
    HRESULT hr = (HRESULT)r.u32();
    // Mirrors the output loop in handle_call. A failure reply may hold just the HRESULT; r.left is
    // then 0 and the caller's buffers stay untouched.
    for (int i = 0; i < count && r.left; ++i) {
        if (desc[i] == 'b' && args[i]) r.get((void*)(uintptr_t)args[i], (uint32_t)args[i + 1]);
        if (desc[i] == 'o' && args[i]) *(uint32_t*)(uintptr_t)args[i] = r.u32();
    }
    return r.bad ? RPC_E_DISCONNECTED : hr;
}

HRESULT qor_com_query(QorComLink* link, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!find_iface(iid)) return E_NOINTERFACE;
    Writer w;
    w.u8(MSG_QUERY);
    w.u32(0);
    w.u32(link->remote);
    w.guid(iid);
    std::vector<uint8_t> rep;
    if (!link->conn->request(w, rep)) return RPC_E_DISCONNECTED;
    Reader r{rep.data(), rep.size()};
    HRESULT hr = (HRESULT)r.u32();
    uint32_t id = r.u32();
    if (r.bad) return RPC_E_DISCONNECTED;
    if (FAILED(hr)) return hr;
    // The new interface gets its own id and link on the same connection. make_proxy takes over the
    // reference behind id even when it fails.
    return make_proxy(link->conn, id, iid, object);
}

void qor_com_free_link(QorComLink* link) {
    if (!link) return;
    {
        std::lock_guard<std::mutex> lock(g_proxy_mu);
        // Erased before the link goes, so a later object at the same address is not mistaken for a
        // proxy.
        if (link->proxy) g_proxies.erase(link->proxy);
    }
    // A dead connection has nobody to tell, so 0 skips the release message while the link count
    // still drops.
    link->conn->link_freed(link->conn->dead() ? 0 : link->remote);
    delete link;
}

QorConnectionPoint* qor_cp_create(REFIID outgoing, IConnectionPointContainer* container) {
    auto* cp = new QorConnectionPoint();
    cp->outgoing = outgoing;
    // Stored without adding a reference, so the container must outlive the point.
    cp->container = container;
    std::lock_guard<std::mutex> lock(g_cp_mu);
    g_cps.insert(cp);
    return cp;
}

void qor_cp_destroy(QorConnectionPoint* cp) {
    if (!cp) return;
    {
        std::lock_guard<std::mutex> lock(g_cp_mu);
        // Off the list first, which also waits for a drop_sinks_of in progress; after this no
        // ending connection reaches the point. The sinks are then walked without its lock, so
        // nothing else may still be using cp.
        g_cps.erase(cp);
    }
    for (auto& s : cp->sinks) s.second.sink->Release();
    delete cp;
}

IConnectionPoint* qor_cp_interface(QorConnectionPoint* cp) { return cp; }

// Copies up to max sinks in cookie order, each with a reference that the caller must release.
// Working on the copy, a caller can invoke sinks without holding the lock, so a sink may unadvise
// from inside its own handler.
int qor_cp_sinks(QorConnectionPoint* cp, IUnknown** out, int max) {
    std::lock_guard<std::mutex> lock(cp->mu);
    int n = 0;
    for (auto& s : cp->sinks) {
        if (n >= max) break;
        s.second.sink->AddRef();
        out[n++] = s.second.sink;
    }
    return n;
}

namespace {
std::mutex g_wait_mu;
bool g_wait_set = false;
DWORD g_wait[3];
} // namespace

void qor_test_set_connect_waits(DWORD first, DWORD tries, DWORD pause) {
    std::lock_guard<std::mutex> lock(g_wait_mu);
    // Three zeros clear the override, so the environment variable counts again.
    g_wait_set = first || tries || pause;
    g_wait[0] = first;
    g_wait[1] = tries;
    g_wait[2] = pause;
}

// Values set by qor_test_set_connect_waits win over the environment, where three numbers are
// expected: "100,5,20" means first 100, tries 5, pause 20. With neither present the caller's
// values stay as they are. Null pointers are skipped.
void qor_test_connect_waits(DWORD* first, DWORD* tries, DWORD* pause) {
    std::lock_guard<std::mutex> lock(g_wait_mu);
    DWORD v[3];
    bool set = g_wait_set;
    if (set) {
        std::memcpy(v, g_wait, sizeof v);
    } else if (const char* env = std::getenv("TOLVAN_CONNECT_WAITS")) {
        unsigned a, b, c;
        set = std::sscanf(env, "%u,%u,%u", &a, &b, &c) == 3;
        v[0] = a, v[1] = b, v[2] = c;
    }
    if (!set) return;
    if (first) *first = v[0];
    if (tries) *tries = v[1];
    if (pause) *pause = v[2];
}
