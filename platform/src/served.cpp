// Served devices (qorwin/served.h) and drive letters bound to their published names (DefineDosDeviceW).
#include "device.h"
#include "machine.h"
#include "qorwin/error.h"
#include "qorwin/file.h"
#include "qorwin/served.h"
#include "qorwin/service.h"
#include "qorwin/wstr.h"
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace qor::served {

namespace {

// Limit of 1 MiB for each direction of a request, applied on both the client and the serving side.
constexpr uint32_t kMaxTransfer = 1u << 20;

// Start of each request message; in_size bytes of input follow directly. Both ends run on the same
// host, so the struct is copied as it lies in memory.
struct RequestHeader {
    uint32_t code, in_size, out_size;
};
// Start of each reply; the output bytes follow. The error field has meaning only when ok is zero.
struct ReplyHeader {
    uint32_t ok, error, returned;
};

// The name becomes part of a file name, so only ASCII letters, digits, underscore and hyphen pass,
// which rules out slashes and dots. The 64-character limit also keeps the socket path within
// sun_path.
bool valid_name(std::u16string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char16_t c : name)
        if (!((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_' ||
              c == u'-'))
            return false;
    return true;
}

// Makes device names case-insensitive, as qorvss and QorVss both become QORVSS. Narrowing to char
// loses nothing because valid_name has admitted only ASCII.
std::string upper(std::u16string_view name) {
    std::string s;
    for (char16_t c : name) s += (char)(c >= u'a' && c <= u'z' ? c - 32 : c);
    return s;
}

// The socket's address through the state folder's descriptor (a short path whatever the folder's length).
bool socket_address(std::u16string_view name, int& dirfd, sockaddr_un& addr, DWORD* err) {
    std::string folder = machine::state_file("");
    if (folder.empty()) {
        *err = ERROR_PATH_NOT_FOUND;
        return false;
    }
    folder += "devices";
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        *err = qor_errno_to_win(errno);
        return false;
    }
    // On success the descriptor is left open for the caller: the address goes through it, so it
    // may be closed only after connect or bind.
    dirfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        *err = qor_errno_to_win(errno);
        return false;
    }
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // With descriptor 7, qorvss gives /proc/self/fd/7/QORVSS.sock. The longest case is 14 + 10 + 1
    // + 64 + 5 characters plus the terminator, 95 bytes, which fits the 108 of sun_path.
    std::string p = "/proc/self/fd/" + std::to_string(dirfd) + "/" + upper(name) + ".sock";
    memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return true;
}

// Returns a connected socket that the caller must close, or -1 with err set.
int connect_to(std::u16string_view name, DWORD* err) {
    int dirfd = -1;
    sockaddr_un addr;
    if (!socket_address(name, dirfd, addr, err)) return -1;
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *err = qor_errno_to_win(errno);
        close(dirfd);
        return -1;
    }
    // Any failure to connect counts as a missing device, so a socket file left behind without a
    // listener looks the same as none.
    if (connect(s, (sockaddr*)&addr, sizeof addr) != 0) {
        close(s);
        close(dirfd);
        *err = ERROR_FILE_NOT_FOUND;
        return -1;
    }
    close(dirfd);
    return s;
}

// A SOCK_SEQPACKET socket sends a message whole or not at all, so there is no remainder to loop
// over. MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that could end the
// process.
bool send_all(int s, const std::vector<uint8_t>& msg) {
    for (;;) {
        ssize_t n = send(s, msg.data(), msg.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n == (ssize_t)msg.size();
    }
}

// One message (at most max bytes); false when the peer is gone.
bool recv_msg(int s, std::vector<uint8_t>& msg, size_t max) {
    // Grown to the maximum for receiving, then cut to the length that arrived.
    msg.resize(max);
    for (;;) {
        ssize_t n = recv(s, msg.data(), msg.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        msg.resize((size_t)n);
        return true;
    }
}

// A handle of a served device: the connection.
struct ServedDevice : device::DeviceObject {
    ServedDevice() : DeviceObject(KType::Device, kAccRead | kAccWrite, S_IFSOCK) {}
    // Held over a whole request and reply. Without it, two threads sharing a handle could receive
    // each other's replies.
    std::mutex io;
    // The protocol carries only control requests, so plain reads and writes are refused.
    bool read(int, void*, DWORD, DWORD* done) override {
        *done = 0;
        SetLastError(ERROR_INVALID_FUNCTION);
        return false;
    }
    bool write(int, const void*, DWORD, DWORD* done) override {
        *done = 0;
        SetLastError(ERROR_INVALID_FUNCTION);
        return false;
    }
    DWORD file_type() const override { return FILE_TYPE_UNKNOWN; }
    bool control(int fd, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                 DWORD* returned) override {
        // Checked before anything is allocated or sent. A null buffer is accepted only together
        // with size zero.
        if ((inSize && !in) || (outSize && !out) || inSize > kMaxTransfer || outSize > kMaxTransfer) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        std::lock_guard g(io);
        std::vector<uint8_t> msg(sizeof(RequestHeader) + inSize);
        RequestHeader h{code, inSize, outSize};
        memcpy(msg.data(), &h, sizeof h);
        if (inSize) memcpy(msg.data() + sizeof h, in, inSize);
        std::vector<uint8_t> reply;
        if (!send_all(fd, msg) || !recv_msg(fd, reply, sizeof(ReplyHeader) + outSize) ||
            reply.size() < sizeof(ReplyHeader)) {
            SetLastError(ERROR_GEN_FAILURE); // the serving process is gone
            return false;
        }
        ReplyHeader r;
        memcpy(&r, reply.data(), sizeof r);
        // Takes the smallest of what arrived, what the server claims and what the caller can hold.
        // If the server claims 100 bytes but only 64 arrived for a 64-byte buffer, 64 are copied.
        const DWORD got = (DWORD)std::min<size_t>(reply.size() - sizeof r, std::min<uint32_t>(r.returned, outSize));
        if (got) memcpy(out, reply.data() + sizeof r, got);
        *returned = got;
        // The output has been copied by now, so a failing request can still return data along with
        // its error.
        if (!r.ok) {
            SetLastError(r.error ? r.error : ERROR_GEN_FAILURE);
            return false;
        }
        SetLastError(ERROR_SUCCESS);
        return true;
    }
};

// True means the open was dealt with, and out then holds either a handle or INVALID_HANDLE_VALUE.
// False means the name cannot be a served device and leaves out untouched.
bool open_served(const machine::DevicePath& dev, DWORD, DWORD, DWORD disposition, DWORD, HANDLE* out) {
    if (!valid_name(dev.name)) return false;
    DWORD err = ERROR_FILE_NOT_FOUND;
    // Opening cannot bring a device into being, so dispositions that demand a new or emptied file
    // are refused.
    if (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS) {
        SetLastError(ERROR_ACCESS_DENIED);
        *out = INVALID_HANDLE_VALUE;
        return true;
    }
    int s = connect_to(dev.name, &err);
    if (s < 0) {
        SetLastError(err);
        *out = INVALID_HANDLE_VALUE;
        return true;
    }
    HANDLE h = handle_insert(std::make_shared<ServedDevice>(), s, false);
    // The socket is closed here only when no handle was made; otherwise it belongs to the handle.
    if (!h) {
        close(s);
        *out = INVALID_HANDLE_VALUE;
        return true;
    }
    SetLastError(ERROR_SUCCESS);
    *out = h;
    return true;
}

// The constructor of the global object registers the opener during static initialisation, so no
// explicit setup call is needed.
struct Install {
    Install() { device::add_named_opener(&open_served); }
} g_install;

} // namespace

// Serves one device: an acceptor thread takes connections and starts one worker for each. Every
// thread also polls stop_fd, so a single write to it ends them all. The object must outlive its
// threads, which the destructor ensures by joining them.
class Server {
public:
    Handler handler;
    std::string path; // the socket's host path
    int listen_fd = -1, stop_fd = -1;
    std::thread acceptor;
    std::mutex mu; // connections; one handler call at a time
    // Shared by all workers, so the handler need not cope with calls from several connections at
    // once.
    std::mutex call;
    std::vector<std::thread> workers;
    std::atomic<bool> stopped{false};

    ~Server() { shutdown(); }

    // The order matters: the acceptor is joined first so that no worker can be added afterwards,
    // then the workers, and only then are the descriptors they poll closed. The handler must not
    // call this, because its worker would have to join itself.
    void shutdown() {
        // A second caller waits here until the first has finished, so on return the server is
        // fully stopped for both.
        std::lock_guard once(stop_mu);
        if (stopped.exchange(true)) return;
        // Nobody reads the eventfd, so it stays readable after this one write and wakes every
        // poller, however many there are.
        uint64_t one = 1;
        if (write(stop_fd, &one, sizeof one) < 0) {
        }
        if (acceptor.joinable()) acceptor.join();
        std::vector<std::thread> w;
        {
            // Moved out under the lock and joined without it.
            std::lock_guard g(mu);
            w.swap(workers);
        }
        for (auto& t : w) t.join();
        if (!path.empty()) unlink(path.c_str());
        close(listen_fd);
        close(stop_fd);
    }

    void accept_loop() {
        for (;;) {
            pollfd p[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // The stop signal is looked at before the new connection, so a steady stream of
            // clients cannot delay the shutdown.
            if (p[1].revents) return;
            int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::lock_guard g(mu);
            workers.emplace_back([this, c] { serve_one(c); });
        }
    }

    // Runs on a worker thread and owns the connection c. It handles one request after another
    // until the peer leaves, a message is too short for its header, or the server stops.
    void serve_one(int c) {
        std::vector<uint8_t> msg;
        for (;;) {
            pollfd p[2] = {{c, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (p[1].revents) break;
            if (!recv_msg(c, msg, sizeof(RequestHeader) + kMaxTransfer) || msg.size() < sizeof(RequestHeader))
                break;
            RequestHeader h;
            memcpy(&h, msg.data(), sizeof h);
            std::vector<uint8_t> in(msg.begin() + sizeof h, msg.end());
            // The client chooses the output size, so it is capped before the allocation.
            std::vector<uint8_t> out(std::min(h.out_size, kMaxTransfer));
            DWORD returned = 0, error = 0;
            BOOL ok;
            {
                std::lock_guard g(call);
                ok = handler(h.code, in, out, &returned, &error);
            }
            // A handler may report more than it was given room for; the copy below must stay
            // within out.
            returned = std::min<DWORD>(returned, (DWORD)out.size());
            std::vector<uint8_t> reply(sizeof(ReplyHeader) + returned);
            // A handler that returns FALSE without an error code yields ok 0 and
            // ERROR_GEN_FAILURE, so the client never sees a failure with code zero.
            ReplyHeader r{ok ? 1u : 0u, ok ? 0u : (error ? error : (DWORD)ERROR_GEN_FAILURE), returned};
            memcpy(reply.data(), &r, sizeof r);
            if (returned) memcpy(reply.data() + sizeof r, out.data(), returned);
            if (!send_all(c, reply)) break;
        }
        close(c);
    }

private:
    std::mutex stop_mu;
};

// Starts a server for the name and returns it running, or returns null with the reason in err. The
// value of err counts only when the result is null, since the probe below may set it on the way to
// success.
std::shared_ptr<Server> serve(const std::u16string& name, Handler handler, DWORD* err) {
    DWORD dummy;
    if (!err) err = &dummy;
    if (!valid_name(name) || !handler) {
        *err = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    // A successful connection means that a live server already has this name. Only when that fails
    // may the socket file be removed and replaced.
    int probe = connect_to(name, err);
    if (probe >= 0) {
        close(probe);
        *err = ERROR_ALREADY_EXISTS;
        return nullptr;
    }
    int dirfd = -1;
    sockaddr_un addr;
    if (!socket_address(name, dirfd, addr, err)) return nullptr;
    auto s = std::make_shared<Server>();
    s->handler = std::move(handler);
    // The same file is named in two ways: bind uses the short address through dirfd, while this
    // full path remains valid for unlink after dirfd is closed.
    s->path = machine::state_file("") + "devices/" + upper(name) + ".sock";
    unlink(s->path.c_str()); // a dead server's socket
    s->listen_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    s->stop_fd = eventfd(0, EFD_CLOEXEC);
    bool ok = s->listen_fd >= 0 && s->stop_fd >= 0 && bind(s->listen_fd, (sockaddr*)&addr, sizeof addr) == 0 &&
              listen(s->listen_fd, 16) == 0;
    // Saved at once, because close may change errno.
    const int e = errno;
    close(dirfd);
    if (!ok) {
        *err = qor_errno_to_win(e);
        s->path.clear();
        // The descriptors are closed right here, so the destructor's shutdown has to return early
        // and not touch them again.
        s->stopped = true;
        close(s->listen_fd);
        close(s->stop_fd);
        return nullptr;
    }
    // The thread captures a plain pointer. A shared_ptr would keep the server alive from its own
    // thread, and the destructor that stops it would not run.
    Server* raw = s.get();
    s->acceptor = std::thread([raw] { raw->accept_loop(); });
    return s;
}

void stop(const std::shared_ptr<Server>& server) {
    if (server) server->shutdown();
}

// ---- published names (devices.ini) ----

namespace {
constexpr const char* kPublished = "devices.ini";

// The name is used as a section header in devices.ini, so brackets, equals signs, semicolons and
// control characters are refused. It must start with a backslash and have 2 to 200 characters.
bool valid_device_name(std::u16string_view n) {
    if (n.size() < 2 || n.size() > 200 || n[0] != u'\\') return false;
    for (char16_t c : n)
        if (c < 0x20 || c == u']' || c == u'=' || c == u';' || c == u'[') return false;
    return true;
}
} // namespace

// Records the device as a section with its volume, folder and read-only flag. Publishing a name
// again overwrites these three values.
bool publish(const std::u16string& device_name, const std::string& volume, const std::string& folder,
             bool read_only, DWORD* err) {
    DWORD dummy;
    if (!err) err = &dummy;
    if (!valid_device_name(device_name)) {
        *err = ERROR_INVALID_PARAMETER;
        return false;
    }
    return machine::update_state_ini(
        kPublished,
        [&](ini::Document& doc, bool, DWORD*) {
            doc.set(device_name, u"Volume", qor_from_utf8(volume));
            doc.set(device_name, u"Folder", qor_from_utf8(folder));
            doc.set(device_name, u"ReadOnly", read_only ? u"1" : u"0");
            return ini::Update::Write;
        },
        err);
}

void unpublish(const std::u16string& device_name) {
    DWORD err = 0;
    machine::update_state_ini(
        kPublished,
        [&](ini::Document& doc, bool exists, DWORD*) {
            // Keep leaves the file as it is when there is nothing to remove.
            if (!exists || !doc.remove_section(device_name)) return ini::Update::Keep;
            return ini::Update::Write;
        },
        &err);
}

// Creates a folder directly under the state folder, or accepts an existing one. Refusing slashes
// and a leading dot keeps the result inside it. An empty string means failure.
std::string work_folder(const std::string& name) {
    std::string base = machine::state_file("");
    if (base.empty() || name.empty() || name.find('/') != name.npos || name[0] == '.') return std::string();
    std::string f = base + name;
    if (mkdir(f.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
    return f;
}

} // namespace qor::served

using namespace qor;

// Binds a drive letter to a published device name, or removes such a binding, by editing
// letters.ini.
BOOL DefineDosDeviceW(DWORD flags, LPCWSTR deviceName, LPCWSTR targetPath) {
    if (!deviceName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string_view dn(deviceName);
    // Exactly two characters are accepted: "d:" gives D, while "D:\" has three and gives 0, which
    // fails the range check below.
    WCHAR letter = dn.size() == 2 && dn[1] == u':' ? qor_upcase(dn[0]) : 0;
    if (letter < u'A' || letter > u'Y') {
        SetLastError(letter == u'Z' ? ERROR_ACCESS_DENIED : ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    const std::u16string key(1, letter);
    const std::u16string sec = u"DosDevices";
    DWORD err = ERROR_SUCCESS;
    if (flags & DDD_REMOVE_DEFINITION) {
        if (flags & ~(DDD_REMOVE_DEFINITION | DDD_RAW_TARGET_PATH | DDD_EXACT_MATCH_ON_REMOVE |
                      DDD_NO_BROADCAST_SYSTEM)) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
        }
        // The update also succeeds when the callback chooses Keep, so this flag carries out
        // whether a binding was really removed.
        bool found = false;
        bool ok = machine::update_state_ini(
            "letters.ini",
            [&](ini::Document& doc, bool exists, DWORD*) {
                std::u16string v;
                if (!exists || !doc.find(sec, key, v)) return ini::Update::Keep;
                // If a target is given, the binding is removed only when the whole target matches,
                // ignoring case. Without one, whatever the letter holds is removed.
                if (targetPath && *targetPath && !qor_iequal(ini::trim(v), targetPath)) return ini::Update::Keep;
                found = true;
                // A binding consists of four keys, for D these are D, D.Volume, D.Folder and
                // D.ReadOnly, which have to go together.
                for (const char16_t* s : {u"", u".Volume", u".Folder", u".ReadOnly"})
                    doc.remove_key(sec, key + s);
                return ini::Update::Write;
            },
            &err);
        if (!ok) {
            SetLastError(err);
            return FALSE;
        }
        if (!found) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    if (flags != DDD_RAW_TARGET_PATH && flags != (DDD_RAW_TARGET_PATH | DDD_NO_BROADCAST_SYSTEM)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (!targetPath || !*targetPath) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::u16string target(targetPath);
    // Set inside the callback for the same reason as above: neither a taken letter nor an
    // unpublished name makes the update itself fail.
    bool published = false;
    bool taken = false;
    bool ok = machine::update_state_ini(
        "letters.ini",
        [&](ini::Document& doc, bool, DWORD*) {
            // Under the letters' lock: the letter is free now and the name still published.
            if (machine::find_drive(letter)) {
                taken = true;
                return ini::Update::Keep;
            }
            ini::Document pub = machine::read_state_ini("devices.ini");
            std::u16string volume, folder, ro;
            // The Volume key decides whether a name counts as published; Folder and ReadOnly may
            // be missing.
            if (!pub.find(target, u"Volume", volume)) return ini::Update::Keep;
            pub.find(target, u"Folder", folder);
            pub.find(target, u"ReadOnly", ro);
            published = true;
            doc.set(sec, key, target);
            // The details are copied into letters.ini, so unpublishing the device later does not
            // alter this entry.
            doc.set(sec, key + u".Volume", ini::trim(volume));
            doc.set(sec, key + u".Folder", ini::trim(folder));
            // Only an explicit 0 makes the drive writable; a missing or different value counts as
            // read-only.
            doc.set(sec, key + u".ReadOnly", ini::trim(ro) == u"0" ? u"0" : u"1");
            return ini::Update::Write;
        },
        &err);
    if (!ok) {
        SetLastError(err);
        return FALSE;
    }
    if (taken) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    if (!published) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
