// Console child processes and their listener thread.
#include "ConsolePipe.h"

namespace {

// The pipe whose listener runs on this thread.
thread_local CConsolePipe* t_listening = nullptr;

void close_handle(HANDLE& h) {
    if (h) CloseHandle(h);
    h = nullptr;
}

} // namespace

CConsolePipe::CConsolePipe()
    : m_hProcess(nullptr), m_hStopEvent(nullptr), m_hListenThread(nullptr), m_dwListenThreadId(0),
      m_hStdinWrite(nullptr), m_hStdoutRead(nullptr), m_szLine{}, m_nLineLen(0), m_chLineEnd('\n') {}

// A pipe never goes while its listener runs: the listener is stopped and waited for first.
CConsolePipe::~CConsolePipe() {
    if (t_listening != this) CleanUp();
}

void CConsolePipe::FlushOutput(const char*) {}

void CConsolePipe::ProcessEnded() {}

void CConsolePipe::Stop() {
    if (t_listening != this) CleanUp();
}

BOOL CConsolePipe::Launch(LPWSTR commandLine, BOOL wait) {
    if (t_listening == this) { // the listener cannot wait for itself
        SetLastError(ERROR_BUSY);
        return FALSE;
    }
    CleanUp();

    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, errWrite = nullptr, inRead = nullptr, inWrite = nullptr;
    HANDLE self = GetCurrentProcess();
    bool ok = CreatePipe(&outRead, &outWrite, &sa, 0) &&
              DuplicateHandle(self, outWrite, self, &errWrite, 0, TRUE, DUPLICATE_SAME_ACCESS) &&
              CreatePipe(&inRead, &inWrite, &sa, 0) &&
              DuplicateHandle(self, outRead, self, &m_hStdoutRead, 0, FALSE, DUPLICATE_SAME_ACCESS) &&
              DuplicateHandle(self, inWrite, self, &m_hStdinWrite, 0, FALSE, DUPLICATE_SAME_ACCESS);
    // The child must not hold our ends, or it would never see its input end nor we its output's end.
    close_handle(outRead);
    close_handle(inWrite);
    if (ok) ok = CreateProcessW(commandLine, inRead, outWrite, errWrite);
    DWORD err = GetLastError();
    close_handle(inRead);
    close_handle(outWrite);
    close_handle(errWrite);
    if (!ok) {
        close_handle(m_hStdoutRead);
        close_handle(m_hStdinWrite);
        SetLastError(err);
        return FALSE;
    }

    m_stopping = false;
    m_hStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (m_hStopEvent) m_hListenThread = CreateThread(nullptr, 0, ListenThread, this, 0, &m_dwListenThreadId);
    if (!m_hListenThread) {
        err = GetLastError();
        CleanUp();
        SetLastError(err);
        return FALSE;
    }
    if (wait) {
        WaitForSingleObject(m_hListenThread, INFINITE);
        CleanUp();
    }
    return TRUE;
}

DWORD CConsolePipe::WriteInput(const char* data, UINT size) {
    DWORD done = 0;
    if (!m_hStdinWrite || !WriteFile(m_hStdinWrite, data, size, &done, nullptr)) return 0;
    return done;
}

void CConsolePipe::CloseStdIn() {
    close_handle(m_hStdinWrite);
}

BOOL CConsolePipe::Kill() {
    std::lock_guard g(m_lock);
    if (!m_hProcess) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TerminateProcess(m_hProcess, 0);
}

// The caller's clean-up: the listener is asked to stop and waited for (it checks between reads and every
// 100 ms, so it is never killed), then every handle is closed. The child keeps running.
int CConsolePipe::CleanUp() {
    if (m_hListenThread) {
        if (t_listening != this) {
            m_stopping = true;
            if (m_hStopEvent) SetEvent(m_hStopEvent);
            WaitForSingleObject(m_hListenThread, INFINITE);
        }
        close_handle(m_hListenThread);
    }
    close_handle(m_hStopEvent);
    {
        std::lock_guard g(m_lock);
        close_handle(m_hProcess);
        close_handle(m_hStdoutRead);
    }
    close_handle(m_hStdinWrite);
    m_dwListenThreadId = 0;
    return 1;
}

// The listener's own clean-up. The thread handle and the stop event stay until the owner's next
// clean-up, which finds the thread ended; the standard-input end stays with the caller's thread that
// writes to it.
void CConsolePipe::EndRun() {
    std::lock_guard g(m_lock);
    close_handle(m_hProcess);
    close_handle(m_hStdoutRead);
}

BOOL CConsolePipe::CreateProcessW(LPWSTR commandLine, HANDLE stdIn, HANDLE stdOut, HANDLE stdErr) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    si.hStdInput = stdIn;
    si.hStdOutput = stdOut;
    si.hStdError = stdErr;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, commandLine, nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE, nullptr, nullptr,
                          &si, &pi))
        return FALSE;
    CloseHandle(pi.hThread);
    std::lock_guard g(m_lock);
    m_hProcess = pi.hProcess;
    return TRUE;
}

// Reads what the pipe holds and delivers the complete lines: 1 when all was read (or a stop is asked
// for), 0 when the pipe is closed, -1 on an error.
int CConsolePipe::ReadOutput() {
    DWORD avail = 0;
    if (PeekNamedPipe(m_hStdoutRead, nullptr, 0, nullptr, &avail, nullptr)) {
        for (;;) {
            if (avail == 0 || m_stopping) return 1;
            char buf[255];
            DWORD got = 0;
            if (!ReadFile(m_hStdoutRead, buf, sizeof buf, &got, nullptr) || got == 0) break;
            for (DWORD i = 0; i < got; ++i) {
                char c = buf[i];
                if (c == m_chLineEnd || c == '\r' || c == '\b') {
                    if (m_nLineLen) {
                        m_szLine[m_nLineLen] = 0;
                        m_nLineLen = 0;
                        FlushOutput(m_szLine);
                    }
                    continue;
                }
                if (m_nLineLen == sizeof m_szLine - 1) { // a line longer than the buffer goes in parts
                    m_szLine[m_nLineLen] = 0;
                    m_nLineLen = 0;
                    FlushOutput(m_szLine);
                }
                m_szLine[m_nLineLen++] = c;
            }
            if (!PeekNamedPipe(m_hStdoutRead, nullptr, 0, nullptr, &avail, nullptr)) break;
        }
    }
    DWORD e = GetLastError();
    return e == ERROR_BROKEN_PIPE || e == ERROR_NO_DATA ? 0 : -1;
}

DWORD CConsolePipe::ListenThread(LPVOID pipe) {
    auto* self = static_cast<CConsolePipe*>(pipe);
    t_listening = self;
    return (DWORD)self->Listen();
}

// 1 stopped, 0 the child ended or closed its output, -1 an error.
int CConsolePipe::Listen() {
    m_nLineLen = 0;
    m_chLineEnd = '\n';
    int result = ReadOutput();
    while (result > 0) {
        HANDLE objects[2] = {m_hProcess, m_hStopEvent};
        DWORD w = WaitForMultipleObjects(2, objects, FALSE, 100);
        if (w == WAIT_OBJECT_0) { // the child ended: what it left in the pipe is read once more
            int r = ReadOutput();
            result = r < 0 ? r : 0;
            break;
        }
        if (w == WAIT_OBJECT_0 + 1) {
            result = 1;
            break;
        }
        if (w != WAIT_TIMEOUT) {
            result = -1;
            break;
        }
        result = ReadOutput();
    }
    ProcessEnded();
    EndRun();
    return result;
}
