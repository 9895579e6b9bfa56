// TolvanServ.exe: the service that runs scheduled backups and mounts snapshots for the programs.
//
//   TolvanServ.exe /service   registers TolvanServPS.dll, starts the server (detached) and returns once
//                             the control object's class is registered (exit code 0; 1 when it failed)
//   TolvanServ.exe /server H  the server; H is the handle of a pipe it writes one byte to when ready
//
// The server serves one control object to every client, with two connection points for the GUI and the
// task events. Every tick ([TolvanServ] TickMilliseconds of Settings.ini in the program folder, 60000
// by default) it asks the task store for a due task unless paused, and runs it; StartTask runs one now.
// One task runs at a time, on a thread of its own: a disk task as a backup of its partitions, a file task
// as a file backup of its selection list (progress and questions go to the GUI sinks); then its run is
// stamped and the task sinks are told (kind 1).
// The server ends through ICtrl::EndServer, or when the machine's state folder is removed.
#include <qorwin.h>
#include <qorwin/standin.h>
#include "QorGui.h"
#include "QorFile.h"
#include "QorMount.h"
#include "QorServ.h"
#include "Scheduler.h"
#include "backup.h"
#include "disk_list.h"
#include "fstype.h"
#include "image_init.h"
#include "win_disk.h"

#include <atomic>
#include <thread>
#include <unistd.h>
#include <cstdlib>
#include <mutex>
#include <string>
#include <sys/stat.h>

namespace {

// The result keeps its trailing backslash, so callers append a file name directly. When the call
// fails or the path fills the buffer the result is empty, and the names built from it become
// relative.
CString program_folder() {
    WCHAR path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    CString s(path, (int)(n < MAX_PATH ? n : 0));
    int slash = s.ReverseFind(u'\\');
    return slash >= 0 ? s.Left(slash + 1) : CString();
}

// Manual-reset event made in run_server before any client can connect. EndServer sets it, and the
// server's main loop ends when it sees it.
HANDLE g_end = nullptr;

// A last error of 0 has to become E_FAIL, because HRESULT_FROM_WIN32(0) is S_OK and would report
// the failed call as a success.
HRESULT last_error_result() {
    DWORD e = GetLastError();
    return e ? HRESULT_FROM_WIN32(e) : E_FAIL;
}

class Ctrl;
// Declared ahead because start_locked launches it on the worker thread, while its body needs the
// complete Ctrl to call back into.
void run_task(Ctrl* ctrl, SCHEDULER_TASK task);

// Client calls, the scheduler's ticks and the worker thread meet in this object. mount_mu_ lets
// one mount request through at a time, and run_mu_ guards running_ and worker_; they are separate,
// so a slow mount does not hold up task calls.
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
        // Both bases derive from IUnknown, so IID_IUnknown has to be answered through the same
        // base each time: COM compares that pointer to tell whether two interfaces belong to one
        // object.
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

    // The caller receives a reference of its own on the point and has to release it. An interface
    // other than the two event ones leaves *point null.
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
        if (!point) return E_POINTER;
        *point = nullptr;
        QorConnectionPoint* cp = iid == IID_ITolvanGuiEvent ? gui_ : iid == IID_ITolvanSchEvent ? sch_ : nullptr;
        if (!cp) return CONNECT_E_NOCONNECTION;
        *point = qor_cp_interface(cp);
        (*point)->AddRef();
        return S_OK;
    }

    HRESULT Mount(LONG, _MOUNT_INFORMATION* record, ULONG size, LONG) override {
        std::lock_guard<std::mutex> lock(mount_mu_);
        if (!record) return E_POINTER;
        // The last error is turned into the result right here, before another call can replace it.
        if (!QorStartDriver() || !InternalMount(record, size, 1)) return last_error_result();
        return S_OK;
    }
    HRESULT Unmount(_MOUNT_INFORMATION* record, ULONG size, LONG) override {
        std::lock_guard<std::mutex> lock(mount_mu_);
        if (!record) return E_POINTER;
        if (!QorStartDriver() || !InternalUnmount(record, size)) return last_error_result();
        return S_OK;
    }
    // S_OK depends only on the arguments and on the driver having started; what the query found is
    // passed back through state.
    HRESULT MountStatus(_MOUNT_INFORMATION* record, ULONG size, DWORD* state) override {
        std::lock_guard<std::mutex> lock(mount_mu_);
        if (!record || !state) return E_POINTER;
        if (!QorStartDriver()) return last_error_result();
        InternalMountStatus(record, size, state);
        return S_OK;
    }

    // The low byte of event is the kind, which also picks the connection point; the flags above it
    // choose the other interface or a null answer pointer. A failing sink does not stop the loop:
    // the rest are still called, and the last failure becomes the result.
    HRESULT FireEvent(LONG event, LONG a, LONG b, LONG c, LPCWSTR text, LONG* answer) override {
        bool other = (event & QOR_FIRE_OTHER_IF) != 0;
        bool no_answer = (event & QOR_FIRE_NULL_ANSWER) != 0;
        LONG kind = event & 0xFF;
        IUnknown* sinks[64];
        int n = qor_cp_sinks(kind == QOR_FIRE_TASK ? sch_ : gui_, sinks, 64);
        HRESULT result = S_OK;
        for (int i = 0; i < n; ++i) {
            // Each sink starts from the answer left by the sinks before it, so the last one that
            // succeeds decides. A failing sink's value is dropped.
            LONG got = answer ? *answer : 0;
            LONG* ans = no_answer ? nullptr : &got;
            HRESULT hr = fire_one(sinks[i], kind, other, a, b, c, text, ans);
            if (FAILED(hr)) result = hr;
            else if (answer && ans) *answer = got;
            sinks[i]->Release();
        }
        return result;
    }

    // Only signals the main loop, which does the shutdown on its own thread.
    HRESULT EndServer() override {
        SetEvent(g_end);
        return S_OK;
    }

    // Holds back ticks only: a task already running goes on, and StartTask does not look at
    // paused_.
    HRESULT PauseTask(LONG) override {
        paused_ = true;
        return S_OK;
    }
    HRESULT ResumeTask(LONG) override {
        paused_ = false;
        return S_OK;
    }
    // Code 0: a task runs; 1: no task of that id.
    HRESULT StartTask(LONG, LONG id, LONG* code) override {
        // Held from the test of running_ until the thread is started, so a tick and a client
        // cannot both find the server idle and start two tasks.
        std::lock_guard<std::mutex> lock(run_mu_);
        if (running_) {
            if (code) *code = 0;
            return E_FAIL;
        }
        SCHEDULER_TASK task;
        LONG notFound = 0;
        if (!QorRunTaskFromServ(task, id, &notFound)) {
            if (code) *code = 1;
            return E_FAIL;
        }
        start_locked(task);
        return S_OK;
    }
    // S_FALSE still passes SUCCEEDED, so a caller has to compare with S_OK to notice that the
    // reload failed.
    HRESULT TasksChanged() override { return QorLoadSchedulerFromServ() ? S_OK : S_FALSE; }
    // Each pointer may be null. With nothing running, id is 0 and none is 1.
    HRESULT GetRunningTask(LONG* id, LONG* second, LONG* none) override {
        std::lock_guard<std::mutex> lock(run_mu_);
        if (id) *id = running_;
        if (second) *second = 0;
        if (none) *none = running_ ? 0 : 1;
        return S_OK;
    }

    // A tick of the scheduler: a due task runs unless paused or one runs.
    void tick() {
        if (paused_) return;
        // Waits for a StartTask in progress; the test below then sees the task it started, and the
        // store is not asked for a due one.
        std::lock_guard<std::mutex> lock(run_mu_);
        if (running_) return;
        SCHEDULER_TASK task;
        if (QorIsTaskTimeOut(task)) start_locked(task);
    }
    // Called on the worker thread itself, which therefore cannot be joined here; worker_ stays
    // joinable until start_locked or stop deals with it.
    void run_ended() {
        std::lock_guard<std::mutex> lock(run_mu_);
        running_ = 0;
    }
    // The meaning of the numbers depends on the task. A disk task sends percent, sub-percent and
    // its error count; a file task sends the two halves of its position and the seconds, with a
    // null text.
    void fire_progress(WORD lo, WORD hi, LONG value, const WCHAR* text) {
        IUnknown* sinks[64];
        int n = qor_cp_sinks(gui_, sinks, 64);
        for (int i = 0; i < n; ++i) {
            static_cast<ITolvanGuiEvent*>(sinks[i])->OnProgress(lo, hi, value, text, 0);
            sinks[i]->Release();
        }
    }
    // The last answering sink's answer; 64 (cancel) without one.
    LONG ask(WORD lo, WORD hi, const WCHAR* text) {
        IUnknown* sinks[64];
        int n = qor_cp_sinks(gui_, sinks, 64);
        LONG answer = QOR_SERV_NO_ANSWER;
        for (int i = 0; i < n; ++i) {
            LONG a = QOR_SERV_NO_ANSWER;
            // A sink that fails leaves the earlier answer standing: 4 followed by a failure gives
            // 4. One that succeeds without setting its answer puts QOR_SERV_NO_ANSWER back.
            if (SUCCEEDED(static_cast<ITolvanGuiEvent*>(sinks[i])->OnAskUser(lo, hi, &a, text, 0))) answer = a;
            sinks[i]->Release();
        }
        return answer;
    }
    void fire_task(LONG id, LONG kind) {
        IUnknown* sinks[64];
        int n = qor_cp_sinks(sch_, sinks, 64);
        for (int i = 0; i < n; ++i) {
            static_cast<ITolvanSchEvent*>(sinks[i])->OnTaskEvent(id, 0, kind);
            sinks[i]->Release();
        }
    }
    // Detaches instead of joining, so that ending the server does not wait for a backup. The
    // detached thread still uses this object, which is why run_server never deletes it and ends
    // the process right afterwards.
    void stop() {
        std::thread t;
        {
            std::lock_guard<std::mutex> lock(run_mu_);
            t.swap(worker_);
        }
        if (t.joinable()) t.detach();
    }

private:
    // Sends one event to one sink. Without the other flag the sink is cast straight to the
    // interface its connection point was created for; with it, the sink is asked for the
    // alternative interface and may refuse.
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
        // Request and event kinds have no counterpart here, so they go through IGuiEvent below
        // even without the flag. Two words travel packed in a: 0x00320019 arrives as 25 and 50.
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

    // The caller holds run_mu_ and has found running_ to be 0. The new thread's run_ended needs
    // the same lock, so even a task that ends at once cannot clear running_ before the caller is
    // done.
    void start_locked(const SCHEDULER_TASK& task) {
        running_ = task.Signature;
        // The previous thread clears running_ before it tells the task sinks, so it may still be
        // finishing. It has to be joined in any case, since assigning to a joinable std::thread
        // terminates the process.
        if (worker_.joinable()) worker_.join();
        // The thread gets its own copy of task, because the caller's is a local that goes away.
        worker_ = std::thread(run_task, this, task);
    }

    std::atomic<ULONG> refs_{1};
    std::atomic<bool> paused_{false};
    std::mutex mount_mu_;
    std::mutex run_mu_;
    // The Signature of the running task, with 0 for none; a task therefore needs a non-zero
    // Signature to count as running.
    LONG running_ = 0;
    std::thread worker_;
    QorConnectionPoint* gui_;
    QorConnectionPoint* sch_;
};

// Set before the class is registered, as Factory uses it without a null test.
Ctrl* g_ctrl = nullptr;

// A disk task: its disks detected again, its partitions selected, a backup into its folder on a
// progress window of this thread. TRUE when the snapshot was written.
BOOL run_disk_task(Ctrl* ctrl, SCHEDULER_TASK& task) {
    enum { ID_PROMPT = 1, ID_SUB_PROMPT, ID_INFO = 10 };
    THREAD_GUI_DATA record{};
    WCHAR buffer[QOR_MSG_BUFFER_CHARS]{};
    int reported = 0;
    bool finished = false;
    DWORD result = 0;
    qor::QueueReceiver owner;
    libqorpub_init_thread_gui_data(&record);
    libqorpub_set_strings(&record, nullptr, nullptr, nullptr, nullptr, nullptr, u"TolvanServ");
    HWND prompt = owner.add_control(ID_PROMPT), sub = owner.add_control(ID_SUB_PROMPT);
    HWND info = owner.add_control(ID_INFO);
    libqorpub_set_window_handle(&record, prompt, sub, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                owner.hwnd(), info);
    // Runs on this thread inside owner.pump, so finished and result need no lock.
    owner.on_message = [&](UINT msg, WPARAM w, LPARAM) -> LRESULT {
        if (msg == WM_IDLE_UPDATE_PROGRESS) {
            // The worker set the values before posting and waits until the refresher is done.
            WORD percent = (WORD)record.percent, sub = (WORD)record.sub_percent;
            LONG errors = (LONG)qor_bak_errors(&record);
            // The numbers were copied into locals first, because the worker goes on once this
            // refresh is done and may change them.
            int r = record.ops->idle_update_progress(&record);
            ctrl->fire_progress(percent, sub, errors, owner.text(ID_SUB_PROMPT).c_str());
            return r;
        }
        if (msg == WM_IDLE_POPUP_DIALOG) return record.ops->idle_popup_dialog(&record);
        if (msg == WM_WORK_FINISHED) {
            finished = true;
            result = (DWORD)w;
        }
        return 0;
    };
    // The low four bits of a message box type are its button set, and these are all the sinks get
    // to see of it. Answers outside IDOK to IDNO (1 to 7) become IDCANCEL, so the 64 of an
    // unanswered question cancels.
    owner.on_box = [&](const std::u16string& text, const std::u16string&, UINT type) -> int {
        LONG a = ctrl->ask((WORD)(type & 0xF), 0, text.c_str());
        return a >= IDOK && a <= IDNO ? (int)a : IDCANCEL;
    };

    BOOL ok = FALSE;
    // The disk list and the image storage are shared by the whole process, which works here
    // because only one task runs at a time. The list of an earlier run is dropped before this
    // task's disks are detected.
    qor_uninit_disk();
    for (size_t i = 0; i < task.Disks.GetCount(); ++i)
        QorDetectOneDisk(task.Disks[i].Device, task.Disks[i].DiskNumber);
    _BACKUP_SETTING_ s{};
    if (qor_init_disk_for_serv() == 0 && QorSelectDisksParts(libqordisk_get_disk_list(), task) &&
        QorTaskToBackupSetting(task, &s)) {
        _STORAGE_DATA_* storage = libqorimg_get_storage_data();
        libqorimg_unload_image(storage);
        // Loading tells whether the target folder already holds an image of this base name; a
        // failed load is no error here, it just leaves the flag false.
        s.bValidImage = libqorimg_load_image2(storage, s.Path, s.Basename, TRUE) == 0;
        s.FirstVolume = -1;
        libqorbak_set_thread_gui(&record, buffer, &reported);
        libqordisk_set_thread_gui(&record, buffer, &reported);
        libqorimg_set_thread_gui(&record, buffer, &reported);
        if (QorStartBackup(&s, libqordisk_get_disk_list())) {
            while (!finished) owner.pump(1000);
            // The finished message arrives while the worker thread may still be on its way out.
            // Waiting for its end keeps record, a local of this function, alive for as long as the
            // thread can use it.
            if (record.worker_thread) {
                WaitForSingleObject(record.worker_thread, INFINITE);
                CloseHandle(record.worker_thread);
                record.worker_thread = nullptr;
            }
            // Success needs the reported number to be that of the volume the backup started with.
            // A result of 0xFFFFFFFF reads as -1 and would equal the untouched FirstVolume, so
            // negative values are ruled out first.
            ok = (int)result >= 0 && (int)result == s.FirstVolume;
        }
        // The three libraries hold pointers to this function's locals, so they must be cleared on
        // the way out, also when the backup did not start.
        libqorbak_set_thread_gui(nullptr, nullptr, nullptr);
        libqordisk_set_thread_gui(nullptr, nullptr, nullptr);
        libqorimg_set_thread_gui(nullptr, nullptr, nullptr);
        libqorimg_unload_image(storage);
    }
    qor_uninit_disk();
    libqorpub_destory_thread_gui_data(&record);
    return ok;
}

// The file backup's notifications as events: questions to the GUI sinks (Retry 4, Cancel 2 or Ignore).
class FileSink final : public IQorNotify {
public:
    explicit FileSink(Ctrl* ctrl) : ctrl_(ctrl) {}
    int Message(UINT code, const WCHAR* text) override {
        // Codes from 0x100 up are not passed to the sinks and get 0 at once.
        if (code >= 0x100) return 0;
        LONG a = ctrl_->ask((WORD)code, 0, text ? text : u"");
        // Whatever is neither Retry nor Ignore cancels, including the 64 that ask returns when no
        // sink answered.
        return a == IDRETRY ? 4 : a == IDIGNORE ? 5 : 2;
    }
    int Progress(int position, int seconds) override {
        ctrl_->fire_progress(LOWORD(position), HIWORD(position), seconds, nullptr);
        return 0;
    }
    void Finished(int result) override {
        // The lock is held through notify_all, so Wait cannot return before the notification is
        // complete.
        std::lock_guard<std::mutex> lock(mu_);
        result_ = result;
        done_ = true;
        cv_.notify_all();
    }
    int Wait() {
        std::unique_lock<std::mutex> lock(mu_);
        // Testing done_ covers both a Finished that came before Wait and a wake-up without cause.
        cv_.wait(lock, [&] { return done_; });
        return result_;
    }

private:
    Ctrl* ctrl_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    int result_ = 0;
};

// A file task: its copy of the selection list ("Task\FileTask<id>.xml" of the program folder) backed up
// into its folder. TRUE when the work succeeded.
BOOL run_file_task(Ctrl* ctrl, SCHEDULER_TASK& task) {
    CString list;
    list.Format(u"%sTask\\FileTask%d.xml", program_folder().GetString(), task.Signature);
    _FILE_BACKUP_SETTING_ s{};
    s.Path = task.Path;
    s.Basename = task.Basename;
    s.ListFile = list;
    s.ExcludeFlag = (DWORD)task.ExcludeFlag;
    s.ExcludeType = task.ExcludeType;
    s.MaxFileSize = (UINT64)task.MaxFileSize;
    s.OverWrite = (BYTE)task.OverWrite;
    s.BackType = (BYTE)task.BackType;
    s.CompressLevel = (BYTE)task.CompressLevel;
    s.Comment = task.Comment;
    FileSink sink(ctrl);
    IQorWork* work = QorCreateWork(WORK_BACKUP);
    if (!work) return FALSE;
    BOOL ok = FALSE;
    // When Start fails no Finished is waited for, and ok stays FALSE.
    if (work->Start(&s, &sink)) {
        sink.Wait();
        while (work->IsRunning()) Sleep(1);
        // Read only once the work has stopped running, since Finished may come while it is still
        // ending. This outcome decides success, not the value Wait returned.
        FILEWORK_OUTCOME o;
        ok = QorGetWorkOutcome(work, &o) && o.result == FILEWORK_SUCCEEDED;
    }
    QorDestroyWork(work);
    return ok;
}

// The body of the worker thread. The run is stamped while running_ is still set, so no tick can
// look for a due task between the end of the work and its stamp. The sinks are told last, when
// GetRunningTask no longer reports this task.
void run_task(Ctrl* ctrl, SCHEDULER_TASK task) {
    BOOL ok = task.bFileBak ? run_file_task(ctrl, task) : run_disk_task(ctrl, task);
    QorUpdateTaskLastTime(task.Signature, ok ? 0 : 1, 0);
    ctrl->run_ended();
    ctrl->fire_task(task.Signature, 1);
}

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
    // The factory is a static object, so the counts are constants and nothing is ever deleted
    // through them.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (outer) return CLASS_E_NOAGGREGATION;
        // Clients do not get objects of their own: each receives another reference to the one
        // Ctrl, added by QueryInterface.
        return g_ctrl->QueryInterface(iid, object);
    }
    // Nothing to lock: the server's life depends on g_end and the state folder, not on how many
    // clients there are.
    HRESULT LockServer(BOOL) override { return S_OK; }
};

// A library that lacks the export counts as a failure, and run_service then starts no server.
bool register_ps() {
    HMODULE lib = LoadLibraryW(program_folder() + u"TolvanServPS.dll");
    if (!lib) return false;
    auto reg = (HRESULT(*)())GetProcAddress(lib, "DllRegisterServer");
    bool ok = reg && SUCCEEDED(reg());
    FreeLibrary(lib);
    return ok;
}

// Starts the server as a process of its own and waits on a pipe until that process reports success
// or lets go of its end.
int run_service() {
    if (!register_ps()) return 1;
    // The TRUE makes the pipe handles inheritable, without which the number on the command line
    // would mean nothing in the new process.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE rd = nullptr, wr = nullptr;
    if (!CreatePipe(&rd, &wr, &sa, 0)) return 1;
    WCHAR self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return 1;
    CString cmd;
    // Windows handles have only 32 significant bits, so an unsigned number can carry one: 0x1A4 is
    // passed as 420, and main reads it back as decimal.
    cmd.Format(u"\"%s\" /server %u", self, (unsigned)(uintptr_t)wr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into its command line, hence the writable buffer.
    BOOL started = CreateProcessW(nullptr, cmd.GetBuffer(), nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE, nullptr,
                                  nullptr, &si, &pi);
    cmd.ReleaseBuffer();
    // This copy has to be closed before reading. Otherwise the pipe would still have a writer
    // here, and ReadFile would wait forever if the server ended without sending its byte.
    CloseHandle(wr);
    if (!started) {
        CloseHandle(rd);
        return 1;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    char ready = 0;
    DWORD got = 0;
    // A pipe closed without a byte fails this test, which is how a failed start of the server
    // becomes exit code 1.
    BOOL ok = ReadFile(rd, &ready, 1, &got, nullptr) && got == 1;
    CloseHandle(rd);
    return ok ? 0 : 1;
}

// An empty name counts as gone, so a server without a state folder ends at its first check.
bool state_folder_gone(const std::string& folder) {
    struct stat st;
    return folder.empty() || ::stat(folder.c_str(), &st) != 0;
}

// Sets up everything a client call may touch, namely the event, the scheduler, the file systems
// and the control object, before registering the class, since calls can arrive from that moment
// on.
int run_server(HANDLE ready) {
    std::string folder = qor::machine::state_folder();
    g_end = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    QorScheduleInitFromServ();
    qor_file_system_unknow_init();
    qor_file_system_fat16_init();
    qor_file_system_fat32_init();
    qor_file_system_ntfs_init();
    // Where tests find the server.
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Dovrane\\TolvanServ", 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                        nullptr) == ERROR_SUCCESS) {
        DWORD pid = GetCurrentProcessId();
        RegSetValueExW(key, u"ProcessId", 0, REG_DWORD, (const BYTE*)&pid, sizeof pid);
        RegCloseKey(key);
    }
    g_ctrl = new Ctrl();
    static Factory factory;
    DWORD cookie = 0;
    HRESULT hr = CoRegisterClassObject(CLSID_TolvanCtrl, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    if (ready) {
        char one = 1;
        DWORD put = 0;
        // The byte is sent only after a successful registration, but the handle is closed in both
        // cases so that the waiting process gets its answer either way.
        if (SUCCEEDED(hr)) WriteFile(ready, &one, 1, &put, nullptr);
        CloseHandle(ready);
    }
    if (FAILED(hr)) return 1;
    CString settings = program_folder() + u"Settings.ini";
    DWORD tick = GetPrivateProfileIntW(u"TolvanServ", u"TickMilliseconds", 60000, settings);
    if (tick == 0) tick = 60000;
    DWORD since = 0;
    // The wait also paces the checks. Time is counted in steps of 200 ms, so a tick of 500 fires
    // after 600 and the default of 60000 after 300 waits; time spent inside tick itself is not
    // counted.
    while (WaitForSingleObject(g_end, 200) == WAIT_TIMEOUT) {
        if (state_folder_gone(folder)) break;
        since += 200;
        if (since >= tick) {
            since = 0;
            g_ctrl->tick();
        }
    }
    // Revoked first, so no new client can obtain the object while the server is going down.
    CoRevokeClassObject(cookie);
    g_ctrl->stop();
    // Clients may still be in calls and a task may run: the process ends without tearing anything down.
    _exit(0);
}

} // namespace

int main(int argc, char** argv) {
    std::u16string mode = argc >= 2 ? qor_from_utf8(argv[1]) : std::u16string();
    if (qor_iequal(mode, u"/service")) return run_service();
    if (qor_iequal(mode, u"/server")) {
        // Without a handle nobody is waiting for the ready byte, and run_server skips that step.
        HANDLE ready = argc >= 3 ? (HANDLE)(uintptr_t)std::strtoul(argv[2], nullptr, 10) : nullptr;
        return run_server(ready);
    }
    // Exit code 2 marks a missing or unknown mode, apart from the 1 of a failed start.
    return 2;
}
