// Handles: every kernel object of the layer is backed by a host file descriptor.
#pragma once
#include "types.h"

#define HANDLE_FLAG_INHERIT 0x00000001
#define HANDLE_FLAG_PROTECT_FROM_CLOSE 0x00000002
#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS 0x00000002

QORAPI BOOL CloseHandle(HANDLE h);
QORAPI BOOL DuplicateHandle(HANDLE srcProcess, HANDLE src, HANDLE dstProcess, LPHANDLE dst, DWORD access,
                            BOOL inherit, DWORD options);
QORAPI BOOL SetHandleInformation(HANDLE h, DWORD mask, DWORD flags);
QORAPI BOOL GetHandleInformation(HANDLE h, LPDWORD flags);
QORAPI HANDLE GetCurrentProcess();
QORAPI HANDLE GetCurrentThread();
