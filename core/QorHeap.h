// The process heap through which memory crosses the libraries, with an optional allocation tracker.
#pragma once
#include <qorwin/types.h>

// A zero-filled block of the process heap; NULL when it cannot be had.
extern "C" QORAPI void* libqorpub_xmalloc(DWORD size);
// Frees a block of the process heap; NULL is accepted.
extern "C" QORAPI void libqorpub_xfree(void* p);
// Heap copies of a text; NULL gives an empty string.
extern "C" QORAPI WCHAR* libqorpub_strdup(const WCHAR* s);
extern "C" QORAPI char* libqorpub_strdupA(const char* s);

// The same, recorded in the allocation tracker with the source file and line.
extern "C" QORAPI void* libqorpub_debug_xmalloc(DWORD size, const WCHAR* file, DWORD line);
extern "C" QORAPI void libqorpub_debug_xfree(void* p);
extern "C" QORAPI WCHAR* libqorpub_debug_strdup(const WCHAR* s, const WCHAR* file, DWORD line);
extern "C" QORAPI char* libqorpub_debug_strdupA(const char* s, const WCHAR* file, DWORD line);
// The leak report of every tracked block (newest first), or NULL when none; free it with libqorpub_xfree.
extern "C" QORAPI WCHAR* libqorpub_print_tracemem();
// Frees every tracked block with its record.
extern "C" QORAPI void libqorpub_free_tracemem();
