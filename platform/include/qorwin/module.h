// Modules: handles of loaded libraries and their exports, as far as the system looks them up at run time.
#pragma once
#include "types.h"

// Cast to the export's own type before calling (void (*)() converts to any function type without warning).
using FARPROC = void (*)();

// "kernel32.dll" (or "kernel32") names the layer itself, whose exports are found by their Win32 names;
// NULL names the program; another name is a library already loaded into the process (by file name).
QORAPI HMODULE GetModuleHandleW(LPCWSTR name);
// NULL (ERROR_PROC_NOT_FOUND) when the module has no such export.
QORAPI FARPROC GetProcAddress(HMODULE module, LPCSTR name);

// A library by its full Windows path, or by a plain file name: one already loaded, else one in the
// program folder (".dll" is implied without an extension). NULL when the file is missing
// (ERROR_MOD_NOT_FOUND) or is not a library of this machine (ERROR_BAD_EXE_FORMAT).
QORAPI HMODULE LoadLibraryW(LPCWSTR name);
QORAPI BOOL FreeLibrary(HMODULE module);

// A library's data section shared by every process of the machine that loads it, as a Windows library's
// shared section: POSIX shared memory named after the machine's state folder and the given name, of at
// least `size` bytes, all zero when first made. It stays mapped for the process's life; NULL (with the
// last error) when it cannot be made.
QORAPI void* qor_shared_section(LPCWSTR name, SIZE_T size);
