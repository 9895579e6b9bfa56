// Events, mutexes (unnamed and named, across processes), semaphores, threads, critical sections, waits.
#include "qorwin/error.h"
#include "qorwin/handle.h"
#include "qorwin/sync.h"
#include "sync_internal.h"
#include "testkit/testkit.h"
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Exercises the layer's handle-based synchronisation calls with gtest cases, checking both return
// values and last-error codes. Threads come from start_thread and are joined through exit_code, so
// a thread's exit code carries its findings back to the test. Checks that need a second process
// start this same program again with a role in the environment; the role runs before main, and its
// exit status is the answer. Named-mutex cases share a fixture that gives them their own lock-file
// folder. Short time-outs show that something stays blocked, long or infinite ones that it ends.
extern char** environ;

namespace {

std::u16string widen(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}
std::string narrow(const std::u16string& s) {
    return std::string(s.begin(), s.end());
} // ASCII names

// ---- Child processes: this program started again with QOR_SYNC_CHILD="role:name[:ms]" ----

int child_main(const std::string& what) {
    // Splits at the first colon, then at the next: "try:Cross_12:100" gives role "try", name
    // "Cross_12" and 100 ms. Without a third field ms is 0, so a wait in that role is a mere poll.
    // Names must therefore hold no colon.
    size_t a = what.find(':');
    std::string role = what.substr(0, a);
    std::string rest = what.substr(a + 1);
    size_t b = rest.find(':');
    std::u16string name = widen(rest.substr(0, b));
    DWORD ms = b == std::string::npos ? 0 : (DWORD)strtoul(rest.c_str() + b + 1, nullptr, 10);
    if (role == "exists") { // 1: the mutex existed, 0: this process created it
        // The last error has to be read straight after the successful create, as a non-null handle
        // alone does not tell a new mutex from an existing one. The handle stays open until the
        // process exits.
        HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
        if (!h) return 2;
        return GetLastError() == ERROR_ALREADY_EXISTS ? 1 : 0;
    }
    if (role == "open") { // 0: opened, 2: does not exist
        HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
        return h ? 0 : GetLastError() == ERROR_FILE_NOT_FOUND ? 2 : 3;
    }
    if (role == "try") { // 0: owned (and released), 1: time-out, 4: abandoned
        HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
        if (!h) return 3;
        DWORD r = WaitForSingleObject(h, ms);
        // An abandoned mutex is owned by the waiter just like a normally acquired one, so both
        // results need a release; ending without it would make the next waiter see the mutex
        // abandoned again.
        if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) {
            if (!ReleaseMutex(h)) return 6;
            return r == WAIT_OBJECT_0 ? 0 : 4;
        }
        return r == WAIT_TIMEOUT ? 1 : 5;
    }
    if (role == "hold") { // owns the mutex, says so on stdout and waits to be killed
        HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
        if (!h || WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) return 3;
        // The byte goes out after the wait has succeeded, so a parent that has read it knows the
        // mutex is held and needs no sleep to be sure.
        if (write(1, "H", 1) != 1) return 7;
        for (;;) pause();
    }
    if (role == "set" || role == "wait") { // an event handle inherited from the parent, by its value
        // strtol stops at the colon, so rest "8:50" gives handle value 8 while ms was parsed as 50
        // above.
        HANDLE h = (HANDLE)(intptr_t)strtol(rest.c_str(), nullptr, 10);
        if (role == "set") return SetEvent(h) ? 0 : 1;
        // The second wait does not block and shows whether the first consumed the signal. Both
        // succeeding gives 0, a manual-reset event; a time-out of the first gives 1; success
        // followed by a time-out gives 2, as an auto-reset event would.
        DWORD first = WaitForSingleObject(h, ms), second = WaitForSingleObject(h, 0);
        return first == WAIT_OBJECT_0 && second == WAIT_OBJECT_0 ? 0 : first == WAIT_TIMEOUT ? 1 : 2;
    }
    return 99;
}

// The global's constructor runs during static initialisation, so a child plays its role and ends
// before main and no test is run in it. _exit also skips static destructors and exit handlers. In
// the parent the variable is not set and the constructor does nothing.
struct ChildHook {
    ChildHook() {
        if (const char* what = getenv("QOR_SYNC_CHILD")) _exit(child_main(what));
    }
} g_child_hook;

// A started child that has yet to be reaped. Each one must go through wait_child, which collects
// the process and closes the pipe.
struct Child {
    pid_t pid = -1;
    int out = -1; // the child's stdout
};

// Starts the child and returns without waiting, so the caller can act while it runs. The
// environment is copied with an earlier QOR_SYNC_CHILD entry dropped, so the child finds one role,
// the new one.
Child spawn_child(const std::string& what) {
    char exe[4096];
    // readlink writes no terminating zero, hence the byte kept free in the buffer and the
    // terminator set by hand; on failure the path becomes empty and the spawn is expected to fail.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = 0;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "QOR_SYNC_CHILD=", 15) != 0) env.push_back(*e);
    env.push_back("QOR_SYNC_CHILD=" + what);
    std::vector<char*> envp;
    // Takes pointers into the strings of env, so this must follow the last push_back to env: a
    // later growth of that vector could move the strings and leave the pointers dangling.
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that adddup2 makes as
    // descriptor 1 does not carry the flag and becomes its stdout.
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    char* argv[] = {exe, nullptr};
    Child c;
    EXPECT_EQ(posix_spawn(&c.pid, exe, &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write end: otherwise a read from a child that died before writing
    // would block instead of returning end of file.
    close(fds[1]);
    c.out = fds[0];
    return c;
}

// Blocks until the child ends and folds both ways of ending into one number: an exit gives its
// status, a signal gives 128 plus its number, so SIGKILL (9) gives 137. The roles return at most
// 99, so the two do not overlap.
int wait_child(Child& c) {
    int status = 0;
    EXPECT_EQ(waitpid(c.pid, &status, 0), c.pid);
    close(c.out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run_child(const std::string& what) {
    Child c = spawn_child(what);
    return wait_child(c);
}

// ---- Helpers ----

struct Handle {
    // Closed by the destructor unless null. A test that closes the handle itself must set this to
    // null, or the same value would be closed twice.
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE v) : h(v) {}
    // Two copies would both close the one handle, so copying is ruled out.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h) CloseHandle(h);
    }
    // Lets a Handle stand where a HANDLE is expected, including in the arrays for multiple waits.
    // What goes there is the bare value, valid as long as the Handle lives.
    operator HANDLE() const { return h; }
};

// Runs fn on a thread of the layer and gives its handle; the thread's exit code is fn's result.
template <class F> HANDLE start_thread(F fn, DWORD flags = 0, DWORD* tid = nullptr) {
    // The callable is moved to the heap because the thread may run after this function has
    // returned; the thread deletes it after the call. What a lambda captures by reference is not
    // kept alive by this, so tests join the thread before such variables go out of scope.
    auto* heapFn = new F(std::move(fn));
    return CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            F* f = static_cast<F*>(p);
            DWORD r = (*f)();
            delete f;
            return r;
        },
        heapFn, flags, tid);
}

// Waits first, since a running thread would report STILL_ACTIVE instead of its result. The handle
// stays open and still belongs to the caller.
DWORD exit_code(HANDLE t) {
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    return code;
}

// ---- Events ----

TEST(Event, ManualResetStaysSignalledUntilReset) {
    // The two flags are manual reset and initial state: here manual reset, starting clear.
    Handle e(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(e.h);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(e));
    EXPECT_TRUE(SetEvent(e)); // a second set is no second signal
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(ResetEvent(e)); // resetting a clear event is fine

    Handle set(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    EXPECT_EQ(WaitForSingleObject(set, 0), WAIT_OBJECT_0);
}

// The event starts set, so the first wait succeeds without a SetEvent and uses up the signal.
TEST(Event, AutoResetReleasesOneWaitPerSet) {
    Handle e(CreateEventW(nullptr, FALSE, TRUE, nullptr));
    ASSERT_TRUE(e.h);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    SetEvent(e);
    SetEvent(e); // two sets before a wait are one signal
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    SetEvent(e);
    // A reset drops a signal that no wait has taken yet.
    ResetEvent(e);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
}

// Each thread ends with 10 plus its index when its wait succeeds, so the exit code tells which one
// was released and that it was not by a failed wait.
TEST(Event, OnlyOneOfTwoWaitersWinsAnAutoResetEvent) {
    Handle e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    HANDLE hs[2];
    for (DWORD i = 0; i < 2; ++i) {
        hs[i] = start_thread(
            [&e, i]() -> DWORD { return WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0 ? 10 + i : 0; });
        ASSERT_TRUE(hs[i]);
    }
    // Neither thread may end before the event is set; the 100 ms also give both time to reach
    // their wait.
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 100), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(e));
    DWORD first = WaitForMultipleObjects(2, hs, FALSE, INFINITE);
    ASSERT_LT(first, 2u);
    EXPECT_EQ(exit_code(hs[first]), 10 + first);
    // With two threads the other index is 1 - first. If thread 1 won, its code is 11, the other is
    // hs[0], and its expected code is 11 - 1 = 10.
    HANDLE other = hs[1 - first];
    EXPECT_EQ(WaitForSingleObject(other, 200), WAIT_TIMEOUT); // one set woke one waiter
    // Releases the second thread as well; it uses the event by reference and must be joined before
    // the event goes away.
    SetEvent(e);
    EXPECT_EQ(exit_code(other), 11 - first);
    CloseHandle(hs[0]);
    CloseHandle(hs[1]);
}

// The sleep makes it likely that the main thread is already blocked when the event is set. The
// result does not hang on it: a manual-reset event set early would satisfy the wait too.
TEST(Event, BlockingWaitEndsWhenAnotherThreadSets) {
    Handle e(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle t(start_thread([&e]() -> DWORD {
        Sleep(20);
        return SetEvent(e) ? 1 : 0;
    }));
    EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(exit_code(t), 1u);
}

TEST(Event, NamedEventsAndWrongHandlesFail) {
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"Name"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
    Handle m(CreateMutexW(nullptr, FALSE, nullptr));
    // An open handle of the wrong kind is refused just like a value that is no handle at all.
    EXPECT_FALSE(SetEvent(m));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent((HANDLE)(intptr_t)12345));
}

TEST(Event, DuplicateHandleNamesTheSameEvent) {
    Handle e(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE d = nullptr;
    ASSERT_TRUE(
        DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &d, 0, FALSE, DUPLICATE_SAME_ACCESS));
    Handle dup(d);
    EXPECT_NE(d, e.h);
    // Set through one handle and seen through the other, then reset the opposite way, so the state
    // is shared and not copied.
    SetEvent(dup);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    ResetEvent(e);
    EXPECT_EQ(WaitForSingleObject(dup, 0), WAIT_TIMEOUT);
}

TEST(Event, InheritedDescriptorIsAManualResetEventInTheChild) {
    Handle e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    // What a child that inherits handles gets: the descriptor under the same number, without
    // close-on-exec. A copy stands in for the handle here.
    int fd = fcntl((int)((intptr_t)e.h - 1), F_DUPFD, 3);
    ASSERT_GE(fd, 0);
    // A handle's value is its descriptor plus one, as the subtraction above shows: descriptor 7 is
    // passed as "8".
    std::string value = std::to_string(fd + 1);
    // The event is still clear, so the child's 50 ms wait times out and it exits with 1.
    EXPECT_EQ(run_child("wait:" + value + ":50"), 1);
    EXPECT_EQ(run_child("set:" + value), 0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0); // set by the child
    // The parent created the event as auto-reset, and here the wait before this one used up the
    // child's signal.
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    SetEvent(e);
    EXPECT_EQ(run_child("wait:" + value + ":10000"), 0); // the child sees it set, and set it stays
    EXPECT_EQ(run_child("set:12345"), 1);                // not a descriptor of the child
    // The copy is a plain descriptor outside any Handle, so it is closed by hand; the event's own
    // handle is closed separately.
    close(fd);
}

// ---- Unnamed mutexes ----

TEST(Mutex, RecursiveForTheOwnerAndRefusedToOthers) {
    Handle m(CreateMutexW(nullptr, FALSE, nullptr));
    ASSERT_TRUE(m.h);
    EXPECT_FALSE(ReleaseMutex(m)); // not owned yet
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_OWNER);
    // Two successful waits by one thread count as two acquisitions and need two releases below.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);

    // Polls without blocking and gives the mutex back when it gets it; keeping it would leave the
    // mutex abandoned once the probing thread ends.
    auto probe = [&m]() -> DWORD {
        DWORD r = WaitForSingleObject(m, 0);
        if (r == WAIT_OBJECT_0) ReleaseMutex(m);
        return r;
    };
    Handle t1(start_thread([&m, probe]() -> DWORD {
        // A thread that does not own the mutex must fail to release it although the handle is
        // valid. The 1 returned otherwise differs from both results that probe is expected to
        // give.
        if (ReleaseMutex(m) || GetLastError() != ERROR_NOT_OWNER) return 1;
        return probe();
    }));
    EXPECT_EQ(exit_code(t1), WAIT_TIMEOUT);

    EXPECT_TRUE(ReleaseMutex(m));
    Handle t2(start_thread(probe));
    EXPECT_EQ(exit_code(t2), WAIT_TIMEOUT); // still held once
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_OWNER);
    Handle t3(start_thread(probe));
    EXPECT_EQ(exit_code(t3), WAIT_OBJECT_0);
}

TEST(Mutex, InitialOwnerOwnsAtCreation) {
    Handle m(CreateMutexW(nullptr, TRUE, nullptr));
    Handle t(start_thread([&m]() -> DWORD { return WaitForSingleObject(m, 0); }));
    EXPECT_EQ(exit_code(t), WAIT_TIMEOUT);
    // Creation as initial owner counts as one acquisition: one release frees the mutex and the
    // next one is refused.
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
}

TEST(Mutex, ThreadThatEndsOwningItAbandonsIt) {
    Handle m(CreateMutexW(nullptr, FALSE, nullptr));
    // The thread acquires the mutex and ends without releasing it, which is what abandons it.
    Handle t(start_thread([&m]() -> DWORD { return WaitForSingleObject(m, 0); }));
    EXPECT_EQ(exit_code(t), WAIT_OBJECT_0);
    // WAIT_ABANDONED is still a successful acquisition, which is why the release that follows must
    // work.
    EXPECT_EQ(WaitForSingleObject(m, 1000), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); // abandoned once only
    EXPECT_TRUE(ReleaseMutex(m));
}

TEST(Mutex, WaitingThreadGetsItWhenReleased) {
    Handle m(CreateMutexW(nullptr, TRUE, nullptr));
    std::atomic<int> inside{0};
    Handle t(start_thread([&]() -> DWORD {
        DWORD r = WaitForSingleObject(m, INFINITE);
        inside = 1;
        ReleaseMutex(m);
        return r;
    }));
    // Waits on the thread, not on the mutex: the time-out shows it is still blocked, and the flag
    // that it has not got past its wait.
    EXPECT_EQ(WaitForSingleObject(t, 50), WAIT_TIMEOUT);
    EXPECT_EQ(inside.load(), 0);
    ReleaseMutex(m);
    EXPECT_EQ(exit_code(t), WAIT_OBJECT_0);
    EXPECT_EQ(inside.load(), 1);
}

// ---- Semaphores ----

TEST(Semaphore, CountsAndRefusesPostsOverTheMaximum) {
    EXPECT_EQ(CreateSemaphoreW(nullptr, 3, 2, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // Starts at 2 of at most 3, so two waits succeed and the third finds the count at zero.
    Handle s(CreateSemaphoreW(nullptr, 2, 3, nullptr));
    ASSERT_TRUE(s.h);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    LONG prev = -1;
    // Raises the count from 0 to 3 in one call and reports the count before it, 0.
    EXPECT_TRUE(ReleaseSemaphore(s, 3, &prev));
    EXPECT_EQ(prev, 0);
    // One more would make 4, over the maximum. The refused call must leave the count alone, which
    // the three successful waits and the time-out after them check.
    EXPECT_FALSE(ReleaseSemaphore(s, 1, &prev));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_TOO_MANY_POSTS);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
}

// ---- Waits over several objects ----

TEST(WaitMultiple, AnyGivesTheLowestSignalledIndex) {
    Handle a(CreateEventW(nullptr, TRUE, FALSE, nullptr)), b(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE hs[] = {a, b};
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 30), WAIT_TIMEOUT);
    SetEvent(b);
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 30), WAIT_OBJECT_0 + 1);
    // Now both events are set; index 0 must win although b was set first.
    SetEvent(a);
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 30), WAIT_OBJECT_0);
}

TEST(WaitMultiple, AllClaimsEverythingOrNothing) {
    Handle manual(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    Handle autoEv(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    Handle m(CreateMutexW(nullptr, FALSE, nullptr));
    HANDLE hs[] = {manual, autoEv, m};
    // The auto-reset event is clear, so the wait fails as a whole. It must not keep the free
    // mutex: the holder thread started next could then not acquire it.
    EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, 30), WAIT_TIMEOUT);

    // The mutex held by another thread: the auto-reset event must not be consumed.
    Handle gate(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle holder(start_thread([&]() -> DWORD {
        WaitForSingleObject(m, INFINITE);
        WaitForSingleObject(gate, INFINITE);
        ReleaseMutex(m);
        return 0;
    }));
    // Success means that the holder has not run yet, so the mutex is handed back at once and tried
    // again after a short sleep. The loop ends when the poll is refused.
    while (WaitForSingleObject(m, 0) == WAIT_OBJECT_0) { // until the holder has it
        ReleaseMutex(m);
        Sleep(1);
    }
    SetEvent(autoEv);
    // Two of the three objects are available, the mutex is not.
    EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, 50), WAIT_TIMEOUT);
    HANDLE justAuto[] = {autoEv};
    // Had the timed-out wait taken the event, this poll would time out. It consumes the signal
    // itself, so the event has to be set again for the next wait.
    EXPECT_EQ(WaitForMultipleObjects(1, justAuto, TRUE, 0), WAIT_OBJECT_0); // still set, now taken
    SetEvent(autoEv);

    SetEvent(gate); // the holder lets go: now all three can be had
    EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_TIMEOUT); // claimed by the wait
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m)); // the wait made this thread the owner
    exit_code(holder);
}

TEST(WaitMultiple, AllWaitsForEachObjectInTurn) {
    Handle a(CreateEventW(nullptr, FALSE, FALSE, nullptr)), b(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    HANDLE hs[] = {a, b};
    // The events are set 20 ms apart, so a wait for both must outlast the first. The polls
    // afterwards show that both auto-reset signals were consumed.
    Handle t(start_thread([&]() -> DWORD {
        SetEvent(a);
        Sleep(20);
        SetEvent(b);
        return 0;
    }));
    EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
    exit_code(t);
}

TEST(WaitMultiple, OverAThreadAndAnEvent) {
    Handle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle t(start_thread([&]() -> DWORD {
        WaitForSingleObject(go, INFINITE);
        return 7;
    }));
    // The thread sits at index 0 and the event at 1, so the results below tell which of the two
    // ended the wait.
    HANDLE hs[] = {t, stop};
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 50), WAIT_TIMEOUT);
    SetEvent(stop);
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 50), WAIT_OBJECT_0 + 1);
    ResetEvent(stop);
    SetEvent(go);
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), WAIT_OBJECT_0); // an ended thread stays signalled
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 7u);
}

TEST(WaitMultiple, BadArgumentsFail) {
    Handle e(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    HANDLE twice[] = {e, e};
    struct Case {
        DWORD count;
        const HANDLE* hs;
        BOOL all;
        DWORD err;
    };
    HANDLE bogus[] = {(HANDLE)(intptr_t)54321};
    HANDLE pseudo[] = {GetCurrentProcess()};
    // One entry longer than the limit: the full array must be refused, while the same array with
    // exactly MAXIMUM_WAIT_OBJECTS entries is accepted further down.
    HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
    for (auto& h : many) h = e;
    const Case cases[] = {
        {0, twice, FALSE, ERROR_INVALID_PARAMETER},
        {1, nullptr, FALSE, ERROR_INVALID_PARAMETER},
        {2, twice, TRUE, ERROR_INVALID_PARAMETER},
        {1, bogus, FALSE, ERROR_INVALID_HANDLE},
        {1, pseudo, FALSE, ERROR_INVALID_HANDLE},
        {MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // Clears the last error so that a code left by the previous case cannot pass for this
        // one's.
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.hs, c.all, 0), WAIT_FAILED) << c.count;
        EXPECT_EQ(GetLastError(), c.err) << c.count;
    }
    EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0); // wait-any may repeat a handle
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many, FALSE, 0), WAIT_OBJECT_0);

    HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    // A closed handle must make the wait fail, although its event was set when it was closed.
    CloseHandle(closed);
    EXPECT_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED);
}

// ---- Threads ----

TEST(Thread, SuspendedUntilResumedThenExitCode) {
    std::atomic<DWORD> ran{0};
    DWORD tid = 0;
    Handle t(start_thread(
        [&]() -> DWORD {
            ran = GetCurrentThreadId();
            return 42;
        },
        CREATE_SUSPENDED, &tid));
    ASSERT_TRUE(t.h);
    EXPECT_NE(tid, 0u);
    EXPECT_NE(tid, GetCurrentThreadId());
    EXPECT_EQ(GetThreadId(t), tid);
    // A suspended thread has not run its function: the wait times out, the exit code reads
    // STILL_ACTIVE and ran is still 0.
    EXPECT_EQ(WaitForSingleObject(t, 50), WAIT_TIMEOUT);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(ran.load(), 0u);
    // The result is the suspend count before the call, so 1 means that this call let the thread
    // run. After the thread has ended the count is 0.
    EXPECT_EQ(ResumeThread(t), 1u);
    EXPECT_EQ(exit_code(t), 42u);
    EXPECT_EQ(ran.load(), tid);
    EXPECT_EQ(ResumeThread(t), 0u);
}

TEST(Thread, BeginThreadExAndDuplicatedHandle) {
    // Static because the thread function must be a lambda without captures to convert to a
    // function pointer; the argument travels through the void pointer instead, and arg must live
    // until the thread is joined.
    static std::atomic<int> seen{0};
    unsigned tid = 0;
    int arg = 5;
    uintptr_t raw = _beginthreadex(
        nullptr, 0,
        [](void* p) -> unsigned {
            seen = *static_cast<int*>(p);
            return 9;
        },
        &arg, 0, &tid);
    ASSERT_NE(raw, 0u);
    EXPECT_NE(tid, 0u);
    HANDLE d = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), (HANDLE)raw, GetCurrentProcess(), &d, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    // Closing the first handle must not affect the thread or the duplicate, which still gives the
    // exit code.
    CloseHandle((HANDLE)raw);
    Handle dup(d);
    EXPECT_EQ(exit_code(dup), 9u);
    EXPECT_EQ(seen.load(), 5);
}

TEST(Thread, TerminateIsRefusedAndPseudoHandlesWork) {
    Handle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle t(start_thread([&]() -> DWORD { return WaitForSingleObject(go, INFINITE); }));
    // The refused call must leave the thread running: it is still waiting for go and later ends
    // with its own result, not with the code passed here.
    EXPECT_FALSE(TerminateThread(t, 0xFFFFFFFE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
    SetEvent(go);
    EXPECT_EQ(exit_code(t), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(GetCurrentThread(), &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(GetThreadId(GetCurrentThread()), GetCurrentThreadId());
    Handle e(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    EXPECT_FALSE(GetExitCodeThread(e, &code));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

// ---- Critical sections ----

TEST(CriticalSection, RecursiveAndExclusive) {
    CRITICAL_SECTION cs;
    ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&cs, 0));
    EnterCriticalSection(&cs);
    // The same thread enters a second time, so two leaves are needed before another thread can get
    // in.
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    Handle t(start_thread([&]() -> DWORD { return TryEnterCriticalSection(&cs) ? 1 : 0; }));
    EXPECT_EQ(exit_code(t), 0u);
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);

    // A plain long, guarded by nothing but the critical section. Four threads add 20000 each, so
    // 80000 is expected; if two could be inside at once, increments might be lost.
    long counter = 0;
    std::vector<HANDLE> ts;
    for (int i = 0; i < 4; ++i)
        ts.push_back(start_thread([&]() -> DWORD {
            for (int k = 0; k < 20000; ++k) {
                EnterCriticalSection(&cs);
                ++counter;
                LeaveCriticalSection(&cs);
            }
            return 0;
        }));
    EXPECT_EQ(WaitForMultipleObjects((DWORD)ts.size(), ts.data(), TRUE, INFINITE), WAIT_OBJECT_0);
    for (HANDLE h : ts) CloseHandle(h);
    EXPECT_EQ(counter, 80000);
    DeleteCriticalSection(&cs);
}

// ---- Named mutexes ----

class NamedMutex : public ::testing::Test {
protected:
    // A machine of our own, so the lock files live in this test's folder (children inherit it).
    void SetUp() override { pc.install(); }
    // Appends the process id, as in "Cross_4711", to keep names of separate test runs apart. A
    // child has another id, so tests pass it the finished name.
    std::u16string name(const char* base) {
        return widen(std::string(base) + "_" + std::to_string(getpid()));
    }
    // Lists the entries of the lock-file folder, leaving out those that start with a dot, "." and
    // ".." among them. An empty list also results when the folder cannot be had or opened.
    std::vector<std::string> object_files() {
        std::vector<std::string> names;
        std::string folder;
        if (!qor::named_object_folder(folder)) return names;
        if (DIR* d = opendir(folder.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }
    testkit::VirtualPC pc;
};

TEST_F(NamedMutex, ExistsWhileSomeHandleIsOpen) {
    std::u16string n = name("Exists");
    HANDLE a = CreateMutexW(nullptr, FALSE, n.c_str());
    ASSERT_TRUE(a);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
    // The prefix is dropped from the name, so this opens the mutex made above instead of a second
    // one.
    HANDLE b = CreateMutexW(nullptr, TRUE, (u"Global\\" + n).c_str()); // initial owner ignored: it exists
    ASSERT_TRUE(b);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    HANDLE c = OpenMutexW(SYNCHRONIZE, FALSE, (u"Local\\" + n).c_str());
    ASSERT_TRUE(c);
    // b's creator does not own it, so a thread can take it; that thread ends owning it.
    Handle t(start_thread([&]() -> DWORD { return WaitForSingleObject(a, 0); }));
    EXPECT_EQ(exit_code(t), WAIT_OBJECT_0);
    // The thread took it through a and the abandonment shows through c, so the handles lead to one
    // mutex with one state.
    EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(c));

    CloseHandle(a);
    CloseHandle(b);
    CloseHandle(c);
    // Every handle closed (the lock file stays behind): the mutex is gone.
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, n.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    Handle again(CreateMutexW(nullptr, FALSE, n.c_str()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0); // a new mutex: not abandoned
    ReleaseMutex(again);
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, name("NeverMade").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(NamedMutex, RecursiveForTheOwningThreadOnly) {
    std::u16string n = name("Recursive");
    Handle m(CreateMutexW(nullptr, TRUE, n.c_str()));
    ASSERT_TRUE(m.h);
    // The second acquisition after the one at creation; two releases, through either handle, are
    // needed to free it.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    Handle other(OpenMutexW(SYNCHRONIZE, FALSE, n.c_str()));
    Handle t(start_thread([&]() -> DWORD {
        if (ReleaseMutex(m) || GetLastError() != ERROR_NOT_OWNER) return 1;
        return WaitForSingleObject(other, 30);
    }));
    EXPECT_EQ(exit_code(t), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(other)); // the same mutex through another handle
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_OWNER);
    Handle t2(start_thread([&]() -> DWORD {
        DWORD r = WaitForSingleObject(other, 1000);
        ReleaseMutex(other);
        return r;
    }));
    EXPECT_EQ(exit_code(t2), WAIT_OBJECT_0);
}

TEST_F(NamedMutex, NamesStayInsideTheObjectsFolder) {
    struct Case {
        std::u16string name;
        DWORD err;
    };
    const Case cases[] = {
        {u"../../escape", ERROR_SUCCESS},
        {u"..", ERROR_SUCCESS},
        {u"a/b/c", ERROR_SUCCESS},
        {u".hidden", ERROR_SUCCESS},
        {u"\u00e9t\u00e9 \u4e2d", ERROR_SUCCESS},
        {std::u16string(250, u'x'), ERROR_SUCCESS},
        {u"with\\backslash", ERROR_PATH_NOT_FOUND},
        {u"Global\\", ERROR_INVALID_NAME},
        {std::u16string(300, u'y'), ERROR_FILENAME_EXCED_RANGE},
    };
    // For a refused name the helper and CreateMutexW must report the same code; accepted names
    // must give a usable file name and a mutex.
    for (const Case& c : cases) {
        std::string file;
        EXPECT_EQ(qor::named_object_file(c.name, file), c.err);
        if (c.err) {
            EXPECT_EQ(CreateMutexW(nullptr, FALSE, c.name.c_str()), nullptr);
            EXPECT_EQ(GetLastError(), c.err);
            continue;
        }
        // A slash would lead into another folder and a leading dot would allow "..". Linux file
        // systems commonly limit one name to 255 bytes, so a long name has to be shortened to fit.
        EXPECT_EQ(file.find('/'), std::string::npos);
        EXPECT_NE(file[0], '.');
        EXPECT_LE(file.size(), 255u);
        Handle h(CreateMutexW(nullptr, FALSE, c.name.c_str()));
        EXPECT_TRUE(h.h);
    }
    std::string a, b, c;
    qor::named_object_file(u"Case", a);
    qor::named_object_file(u"case", b);
    EXPECT_NE(a, b); // object names are case-sensitive
    // Two names of 251 characters that differ in the last one: shortening must not map them to the
    // same file, or unrelated mutexes would become one.
    qor::named_object_file(std::u16string(250, u'x') + u"1", a);
    qor::named_object_file(std::u16string(250, u'x') + u"2", b);
    EXPECT_NE(a, b); // long names are cut, but keep apart
    for (const std::string& f : object_files()) EXPECT_EQ(f.rfind("mutex.", 0), 0u) << f;
    EXPECT_FALSE(access((pc.root() + "/escape").c_str(), F_OK) == 0);
}

TEST_F(NamedMutex, SharedWithAnotherProcess) {
    std::u16string n = name("Cross");
    std::string nn = narrow(n);
    Handle m(CreateMutexW(nullptr, FALSE, n.c_str()));
    ASSERT_TRUE(m.h);
    EXPECT_EQ(run_child("exists:" + nn), 1);                    // ERROR_ALREADY_EXISTS in the other process
    // The child creates this mutex and closes it by exiting; no handle to it is opened here.
    EXPECT_EQ(run_child("exists:" + narrow(name("Fresh"))), 0); // created there

    // Owned here: the other process waits in vain, then gets it once released.
    ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    // The child's 100 ms wait runs out while this thread owns the mutex, hence 1.
    EXPECT_EQ(run_child("try:" + nn + ":100"), 1);
    Child waiter = spawn_child("try:" + nn + ":30000");
    // Gives the child time to block before the release. Should it come later it finds the mutex
    // free, so the expected 0 holds either way.
    Sleep(50);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(wait_child(waiter), 0);

    // Held by another process: refused here; with that process killed, the next wait is told.
    Child holder = spawn_child("hold:" + nn);
    char c = 0;
    // Blocks until the child reports that it owns the mutex; if it ended early the read returns 0
    // and the test stops here.
    ASSERT_EQ(read(holder.out, &c, 1), 1);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
    Handle ev(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    HANDLE pair[] = {m, ev};
    // The mutex at index 0 is held by the child, so the set event at index 1 must end the wait.
    EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 0), WAIT_OBJECT_0 + 1);
    // SIGKILL cannot be caught, so the child has no chance to release the mutex.
    kill(holder.pid, SIGKILL);
    EXPECT_EQ(wait_child(holder), 128 + SIGKILL);
    EXPECT_EQ(WaitForSingleObject(m, 10000), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); // it works normally afterwards
    EXPECT_TRUE(ReleaseMutex(m));
    // The abandoned state must be cleared for other processes too: the child returns 0, not 4.
    EXPECT_EQ(run_child("try:" + nn + ":10000"), 0);

    // A killed holder while another process waits: that waiter gets it abandoned.
    holder = spawn_child("hold:" + nn);
    ASSERT_EQ(read(holder.out, &c, 1), 1);
    waiter = spawn_child("try:" + nn + ":30000");
    // Lets the waiter open the mutex and block on it, so that the kill hits a holder with a wait
    // under way.
    Sleep(50);
    kill(holder.pid, SIGKILL);
    // Reaps the killed child; its status was checked in the earlier round.
    wait_child(holder);
    EXPECT_EQ(wait_child(waiter), 4);

    // Gone once the last handle anywhere is closed.
    CloseHandle(m.h);
    // Keeps the destructor from closing the same value a second time.
    m.h = nullptr;
    // The children started before have ended and their handles with them, so opening by name must
    // find nothing, which the role reports as 2.
    EXPECT_EQ(run_child("open:" + nn), 2);
}

} // namespace
