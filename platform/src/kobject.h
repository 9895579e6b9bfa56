// Kernel objects behind handles (internal to the platform layer).
//
// A handle's value is its descriptor number plus one, so an inheritable handle keeps its value in a
// child process: the child adopts a descriptor it inherited the first time the value is used.
// The table entry owns the descriptor; DuplicateHandle makes a new descriptor (dup) that names the same
// object, so every descriptor of one object refers to one open file description.
#pragma once
#include "qorwin/types.h"
#include <memory>
#include <sys/stat.h>

namespace qor {

enum class KType {
    Any,
    File,
    Device,
    Pipe,
    Event,
    Mutex,
    NamedMutex,
    Semaphore,
    Thread,
    Process,
    Mapping,
    Find
};

struct KObject {
    explicit KObject(KType t) : type(t) {}
    virtual ~KObject();
    KObject(const KObject&) = delete;
    KObject& operator=(const KObject&) = delete;

    const KType type;

    // Waitable objects poll readable on their descriptor while signalled.
    virtual bool waitable() const { return false; }
    // Called after the descriptor polled readable (or, for objects that cannot be polled, at intervals):
    // claims the object (an auto-reset event is cleared, a mutex taken). False when it is not signalled
    // or another waiter got there first. *abandoned is set for a mutex whose holder died.
    virtual bool try_acquire(int fd, bool* abandoned) {
        (void)fd;
        (void)abandoned;
        return true;
    }
    // Objects whose descriptor cannot be polled (named mutexes) are tried at intervals instead.
    virtual bool pollable() const { return true; }
    // Called when a handle of the object is closed (before its descriptor is).
    virtual void on_close(int fd) { (void)fd; }
};

using KRef = std::shared_ptr<KObject>;

// Enters an object under a descriptor that the table then owns (closed by CloseHandle). The descriptor
// must be close-on-exec; an inheritable handle is passed to a child that inherits handles.
HANDLE handle_insert(KRef obj, int fd, bool inherit);
// The object behind a handle and its descriptor; null with ERROR_INVALID_HANDLE set when the handle is
// not open or its type is not the wanted one.
KRef handle_get(HANDLE h, KType want = KType::Any, int* fd = nullptr);
template <class T> std::shared_ptr<T> handle_get_as(HANDLE h, KType want, int* fd = nullptr) {
    return std::static_pointer_cast<T>(handle_get(h, want, fd));
}
// Descriptors of every inheritable handle, for a child process that inherits handles.
int handle_inheritable_fds(int* fds, int max);

// Objects for descriptors inherited from a parent process (files and pipes; eventfd events; pidfds).
KRef adopt_file_object(int fd, const struct stat& st); // file.cpp
KRef adopt_sync_object(int fd);                        // sync.cpp

inline int handle_to_fd(HANDLE h) {
    return (int)((intptr_t)h - 1);
}
inline HANDLE fd_to_handle(int fd) {
    return (HANDLE)(intptr_t)(fd + 1);
}

// A pseudo handle (GetCurrentProcess, GetCurrentThread) is never in the table.
inline bool handle_is_pseudo(HANDLE h) {
    return (intptr_t)h == -1 || (intptr_t)h == -2;
}

} // namespace qor
