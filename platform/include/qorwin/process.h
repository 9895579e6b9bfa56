// Child processes, anonymous pipes and the process's own command line.
//
// A child is started with posix_spawn, never through a shell. The program is the first argument of the
// command line: a path (a Windows path, or a host path) is taken as given; a bare name is found in the
// program folder, then in the machine's system folder, never on the host's PATH; ".exe" is tried first
// when the name has no extension. The command line is split into the child's arguments by the Windows
// rules (CommandLineToArgvW). A process handle is waitable: it is signalled when the process ends.
#pragma once
#include "types.h"

// Creation flags. A new console is a hidden, detached child (its own session); without standard
// handles its streams go to the null device.
#define DETACHED_PROCESS 0x00000008u
#define CREATE_NEW_CONSOLE 0x00000010u
#define CREATE_NEW_PROCESS_GROUP 0x00000200u
#define CREATE_UNICODE_ENVIRONMENT 0x00000400u
#define CREATE_NO_WINDOW 0x08000000u
#define NORMAL_PRIORITY_CLASS 0x00000020u

// STARTUPINFOW.dwFlags and the show commands.
#define STARTF_USESHOWWINDOW 0x00000001u
#define STARTF_USESIZE 0x00000002u
#define STARTF_USEPOSITION 0x00000004u
#define STARTF_USESTDHANDLES 0x00000100u
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_MAXIMIZE 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_SHOWNA 8
#define SW_RESTORE 9
#define SW_SHOWDEFAULT 10

// Process access rights (accepted and not enforced).
#define PROCESS_TERMINATE 0x0001u
#define PROCESS_QUERY_INFORMATION 0x0400u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u
#define PROCESS_ALL_ACCESS 0x001FFFFFu

struct STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;
using PPROCESS_INFORMATION = PROCESS_INFORMATION*;

// Starts a child. applicationName may be NULL (the program is the command line's first argument) or
// name the program itself; environment must be NULL (the parent's); currentDirectory NULL keeps the
// parent's folder. With inheritHandles every inheritable handle passes to the child under its own value,
// and no other descriptor does. With STARTF_USESTDHANDLES the three handles become the child's standard
// streams (a NULL one the null device). The thread handle is signalled with the process. Fails with
// ERROR_FILE_NOT_FOUND when the program is not found, ERROR_NOT_SUPPORTED for flags not listed above or
// an environment block.
QORAPI BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine,
                           LPSECURITY_ATTRIBUTES processAttributes, LPSECURITY_ATTRIBUTES threadAttributes,
                           BOOL inheritHandles, DWORD creationFlags, LPVOID environment,
                           LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                           LPPROCESS_INFORMATION processInformation);

// STILL_ACTIVE (259) while the process runs; a process ended by TerminateProcess exits with the code
// given there; one ended by a crash with the matching Windows status.
QORAPI BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
// Kills the process of that handle only (a process handle refers to its process for good, even after
// its id is used again). FALSE with ERROR_ACCESS_DENIED when it has already ended and been waited for,
// ERROR_INVALID_HANDLE on a closed handle. The pseudo handle of the current process exits it.
QORAPI BOOL TerminateProcess(HANDLE process, UINT exitCode);
// A waitable handle of a running process of this machine (SYNCHRONIZE, PROCESS_TERMINATE); NULL with
// ERROR_INVALID_PARAMETER when there is no such process.
QORAPI HANDLE OpenProcess(DWORD access, BOOL inheritHandle, DWORD processId);
QORAPI DWORD GetProcessId(HANDLE process);
QORAPI DWORD GetCurrentProcessId();
QORAPI void ExitProcess(UINT exitCode);

// The start-up record of this process: cb and the show command SW_SHOWNORMAL, nothing else.
QORAPI void GetStartupInfoW(LPSTARTUPINFOW startupInfo);
// This process's command line, rebuilt from its arguments by the Windows quoting rules (so that
// CommandLineToArgvW gives the arguments back).
QORAPI LPWSTR GetCommandLineW();
// Splits a command line by the Windows rules: the first argument ends at the next blank or, when it
// starts with a quote, at the next quote; in the others 2n backslashes before a quote give n backslashes
// and the quote opens or closes a quoted part, 2n+1 give n backslashes and a literal quote, other
// backslashes are literal, and a quote right after the closing quote of a quoted part is a literal quote.
// An empty command line gives the program's path. One block: free it with LocalFree.
QORAPI LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* numArgs);

// Anonymous pipes. sa->bInheritHandle makes both ends inheritable; size is a hint.
QORAPI BOOL CreatePipe(PHANDLE readPipe, PHANDLE writePipe, LPSECURITY_ATTRIBUTES sa, DWORD size);
// Bytes waiting in a pipe's read end, without reading them. Only the counts are supported (buffer NULL or
// size 0). When nothing is waiting and every write end is closed it fails with ERROR_BROKEN_PIPE.
QORAPI BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD size, LPDWORD read, LPDWORD totalAvailable,
                          LPDWORD bytesLeftThisMessage);
