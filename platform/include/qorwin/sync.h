// Threads, events, mutexes, semaphores, critical sections and waits.
//
// Every waitable object is backed by a descriptor, so one wait covers events, mutexes, threads and
// processes. Named mutexes are shared between processes ("Global\" and "Local\" name the same object);
// other named objects are not supported.
#pragma once
#include "types.h"

// Waits.
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64
#define STATUS_PENDING 0x00000103u
#define STILL_ACTIVE 259u

// Access rights (accepted and not enforced).
#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000u
#endif
#define MUTEX_MODIFY_STATE 0x0001u
#define MUTEX_ALL_ACCESS 0x001F0001u
#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS 0x001F0003u
#define SEMAPHORE_MODIFY_STATE 0x0002u
#define SEMAPHORE_ALL_ACCESS 0x001F0003u

// Thread creation flags.
#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID);
using PTHREAD_START_ROUTINE = LPTHREAD_START_ROUTINE;

QORAPI DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds);
// Wait-any gives WAIT_OBJECT_0 + n (or WAIT_ABANDONED_0 + n) for the lowest signalled n; wait-all claims
// every object at once or none of them.
QORAPI DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

// Events. Unnamed only: a name fails with ERROR_NOT_SUPPORTED.
QORAPI HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCWSTR name);
QORAPI BOOL SetEvent(HANDLE h);
QORAPI BOOL ResetEvent(HANDLE h);

// Mutexes, recursive for the owning thread. A named mutex is seen by every process of the machine; a
// later creator gets it with ERROR_ALREADY_EXISTS (and bInitialOwner ignored). A wait on a mutex whose
// owner ended (thread or process) without releasing it gives WAIT_ABANDONED and the ownership.
QORAPI HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCWSTR name);
QORAPI HANDLE OpenMutexW(DWORD access, BOOL inherit, LPCWSTR name);
QORAPI BOOL ReleaseMutex(HANDLE h);

// Semaphores. Unnamed only.
QORAPI HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES sa, LONG initialCount, LONG maximumCount, LPCWSTR name);
QORAPI BOOL ReleaseSemaphore(HANDLE h, LONG releaseCount, LPLONG previousCount);

// Threads. The handle is signalled when the thread ends. Threads cannot be terminated or suspended from
// outside: TerminateThread and SuspendThread fail with ERROR_NOT_SUPPORTED.
QORAPI HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                           LPVOID param, DWORD flags, LPDWORD threadId);
QORAPI DWORD ResumeThread(HANDLE h);  // previous suspend count, (DWORD)-1 on failure
QORAPI DWORD SuspendThread(HANDLE h); // (DWORD)-1, ERROR_NOT_SUPPORTED
QORAPI BOOL GetExitCodeThread(HANDLE h, LPDWORD exitCode);
QORAPI BOOL TerminateThread(HANDLE h, DWORD exitCode);
QORAPI DWORD GetThreadId(HANDLE h);
QORAPI DWORD GetCurrentThreadId();
QORAPI void Sleep(DWORD milliseconds);

// Runtime thread start: the handle as an integer (0 on failure, errno set); close it with CloseHandle.
QORAPI uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned (*start)(void*), void* arg,
                                unsigned initFlag, unsigned* threadId);

// Critical sections: recursive, process-local.
struct CRITICAL_SECTION {
    alignas(16) unsigned char opaque[64]; // the host mutex
    DWORD SpinCount;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
using PCRITICAL_SECTION = CRITICAL_SECTION*;

QORAPI void InitializeCriticalSection(LPCRITICAL_SECTION cs);
QORAPI BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spinCount);
QORAPI void EnterCriticalSection(LPCRITICAL_SECTION cs);
QORAPI BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
QORAPI void LeaveCriticalSection(LPCRITICAL_SECTION cs);
QORAPI void DeleteCriticalSection(LPCRITICAL_SECTION cs);
