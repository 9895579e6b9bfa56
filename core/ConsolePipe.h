// Console child processes: a child with its standard streams in pipes, in a hidden new console, whose
// output a listener thread delivers line by line to FlushOutput.
#pragma once
#include <qorwin.h>
#include <atomic>
#include <mutex>

class QORAPI CConsolePipe {
public:
    CConsolePipe();
    CConsolePipe(const CConsolePipe&) = delete;
    CConsolePipe& operator=(const CConsolePipe&) = delete;

    // One complete output line without its line end, on the listener thread.
    virtual void FlushOutput(const char* line);
    // The child ended, its pipe closed, a read failed or the pipe was stopped: on the listener thread,
    // just before the clean-up.
    virtual void ProcessEnded();
    // Stops a running listener and waits for it. A derived class whose FlushOutput or ProcessEnded uses
    // its own members calls Stop() in its destructor. Never destroy a pipe from its own listener.
    virtual ~CConsolePipe();

    // Cleans up a previous run (its child keeps running), starts the child and the listener. With wait
    // TRUE it returns after the listener has finished. FALSE when the child or the listener cannot be
    // started, or when called from this pipe's own listener.
    BOOL Launch(LPWSTR commandLine, BOOL wait);
    // Writes to the child's standard input; the bytes written, 0 on failure.
    DWORD WriteInput(const char* data, UINT size);
    // Closes the child's standard input, so it reads end of file.
    void CloseStdIn();
    // Terminates this pipe's child (exit code 0); FALSE when it has no running child.
    BOOL Kill();

protected:
    // Stops the listener (it ends within about 100 ms) and closes every handle; the child keeps running.
    void Stop();

    // m_hProcess and m_hStdoutRead are closed under m_lock (Kill and the listener's end meet there).
    HANDLE m_hProcess;   // the child of the last Launch
    HANDLE m_hStopEvent; // manual reset: set to stop the listener
    HANDLE m_hListenThread;
    DWORD m_dwListenThreadId;
    HANDLE m_hStdinWrite; // our end of the child's standard input
    HANDLE m_hStdoutRead; // our end of the child's standard output and standard error
    char m_szLine[1024];  // the line being collected
    UINT m_nLineLen;
    char m_chLineEnd; // ends a line besides CR and backspace; LF when the listener starts

private:
    int CleanUp();
    BOOL CreateProcessW(LPWSTR commandLine, HANDLE stdIn, HANDLE stdOut, HANDLE stdErr);
    int ReadOutput();
    static DWORD ListenThread(LPVOID pipe);
    int Listen();
    void EndRun();

    std::mutex m_lock;
    std::atomic<bool> m_stopping{false};
};
