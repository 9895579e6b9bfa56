// Shadow-copy client: the protocol with qorvss.
//
// Command line "<folder>qorvss.exe X: <ready> <release> <pid>": two inheritable manual-reset events by
// handle value and the client's process id, in decimal. The program writes its answer (the device path,
// or its error text) to HKLM\SOFTWARE\Dovrane\qorvss "Result", sets the ready event when the shadow copy
// exists, and ends when the release event is set (or when the client has ended).
#include "QorVss.h"
#include "QorDebug.h"
#include "QorLang.h"
#include <mutex>

namespace {

constexpr const WCHAR* kResultKey = u"SOFTWARE\\Dovrane\\qorvss";
constexpr const WCHAR* kResultValue = u"Result";
// Held from the program's start until its answer is read: the answer lives in one registry value.
constexpr const WCHAR* kAnswerMutex = u"Global\\Qor_Vss_Answer_Mutex";
constexpr DWORD kReadyTimeout = 180000;
constexpr DWORD kReleaseTimeout = 30000;

std::mutex g_lock;           // one start or stop at a time in this process
HANDLE g_hRelease = nullptr; // the held shadow copy's release event
HANDLE g_hQorVss = nullptr;  // and its program

void close_handle(HANDLE& h) {
    if (h) CloseHandle(h);
    h = nullptr;
}

// Sets the release event and waits for the program to end, terminating it when it does not.
void release_program(HANDLE& release, HANDLE& process) {
    if (release) {
        SetEvent(release);
        close_handle(release);
    }
    if (process) {
        if (WaitForSingleObject(process, kReleaseTimeout) != WAIT_OBJECT_0) TerminateProcess(process, 1);
        close_handle(process);
    }
}

BOOL GetQorVssResult(CString& result) {
    result = u"VSS_GET_RESULT_ERROR";
    HKEY key = nullptr;
    LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kResultKey, 0, KEY_READ, &key);
    if (r != ERROR_SUCCESS) {
        SetLastError((DWORD)r);
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Open key '%s' failed", kResultKey);
        return FALSE;
    }
    WCHAR text[257] = {};
    DWORD type = 0, size = 256 * sizeof(WCHAR);
    r = RegQueryValueExW(key, kResultValue, nullptr, &type, (LPBYTE)text, &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        SetLastError(r != ERROR_SUCCESS ? (DWORD)r : (DWORD)ERROR_INVALID_DATA);
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Get value '%s' failed", kResultValue);
        return FALSE;
    }
    text[size / sizeof(WCHAR)] = 0;
    if (text[0] == 0) {
        result = u"VSS_RESULT_ZERO_LEN";
        return FALSE;
    }
    result = text;
    return TRUE;
}

} // namespace

BOOL QorStartVss(WCHAR letter, CString& result) {
    std::lock_guard g(g_lock);
    release_program(g_hRelease, g_hQorVss); // holds are never nested

    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE ready = CreateEventW(&sa, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(&sa, TRUE, FALSE, nullptr);
    HANDLE answer = ready && release ? CreateMutexW(nullptr, FALSE, kAnswerMutex) : nullptr;
    if (!answer) {
        result = u"VSS_CREATE_EVENT_OBJ_ERROR";
        close_handle(ready);
        close_handle(release);
        return FALSE;
    }
    DWORD w = WaitForSingleObject(answer, INFINITE);
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
        result = u"VSS_WAIT_OBJECT_ERROR";
        CloseHandle(answer);
        close_handle(ready);
        close_handle(release);
        return FALSE;
    }
    auto unlock = [&] {
        ReleaseMutex(answer);
        close_handle(answer);
    };

    // The program's path is quoted: the application folder may hold blanks.
    std::u16string line =
        qor_format(u"\"%s%s\" %c: %d %d %d", (const WCHAR*)g_strAppPath, u"qorvss.exe", letter,
                   (int)(intptr_t)ready, (int)(intptr_t)release, (int)GetCurrentProcessId());
    STARTUPINFOW si;
    GetStartupInfoW(&si);
    si.dwFlags |= STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        unlock();
        result = u"VSS_CREATE_QORVSS_ERROR";
        close_handle(ready);
        close_handle(release);
        return FALSE;
    }
    CloseHandle(pi.hThread);
    HANDLE process = pi.hProcess;

    HANDLE objects[2] = {process, ready};
    w = WaitForMultipleObjects(2, objects, FALSE, kReadyTimeout);
    if (w != WAIT_OBJECT_0 && w != WAIT_OBJECT_0 + 1) {
        // Ended before the answer's mutex goes, so that it cannot answer the next client.
        TerminateProcess(process, 1);
        WaitForSingleObject(process, kReleaseTimeout);
        unlock();
        close_handle(process);
        result = w == WAIT_TIMEOUT ? u"VSS_CREATE_SNAP_TIMEOUT" : u"VSS_WAIT_OBJECT_ERROR";
        close_handle(ready);
        close_handle(release);
        return FALSE;
    }

    BOOL answered = GetQorVssResult(result);
    unlock();
    close_handle(ready);
    if (!answered || w == WAIT_OBJECT_0) {
        release_program(release, process); // the program may still hold a copy: it is released
        return FALSE;
    }

    HANDLE test = CreateFileW(result, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (test == INVALID_HANDLE_VALUE) {
        result = u"VSS_OPEN_SNAP_ERROR";
        release_program(release, process);
        return FALSE;
    }
    CloseHandle(test);
    g_hRelease = release;
    g_hQorVss = process;
    return TRUE;
}

BOOL QorStopVss() {
    std::lock_guard g(g_lock);
    release_program(g_hRelease, g_hQorVss);
    return TRUE;
}
