// Module handles, loading libraries and run-time lookups of exports.
#include "machine.h"
#include "qorwin/error.h"
#include "qorwin/module.h"
#include "qorwin/sysinfo.h"
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/stat.h>

namespace {

// kernel32's handle: the layer's own exports under their Win32 names.
struct Kernel32 {
    // Only the address of g_kernel32 matters. It serves as the module handle and is compared
    // before a handle is passed to the dl functions, which do not know it.
    char tag;
} g_kernel32;

struct Export {
    const char* name;
    FARPROC fn;
};

// Brings functions of different signatures to one pointer type for the table. A caller must cast
// back to the real signature before calling.
template <class F> FARPROC as_proc(F* f) {
    return reinterpret_cast<FARPROC>(f);
}

// GetProcAddress finds only these names for kernel32, so a new export needs an entry here. The
// cast on GetVersionExW fixes the signature whose address is taken.
const Export k_kernel32_exports[] = {
    {"GetLogicalProcessorInformation", as_proc(&GetLogicalProcessorInformation)},
    {"GetNativeSystemInfo", as_proc(&GetNativeSystemInfo)},
    {"GetSystemInfo", as_proc(&GetSystemInfo)},
    {"GetVersionExW", as_proc(static_cast<BOOL (*)(LPOSVERSIONINFOW)>(&GetVersionExW))},
    {"GlobalMemoryStatusEx", as_proc(&GlobalMemoryStatusEx)},
};

// ASCII-only, ignoring case: module names are file names.
bool ascii_iequal(LPCWSTR a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        char16_t x = *a;
        char y = *b;
        if (x >= u'A' && x <= u'Z') x = (char16_t)(x + 32);
        if (y >= 'A' && y <= 'Z') y = (char)(y + 32);
        // Without the unsigned char cast, a byte of 0x80 or above could be sign-extended and
        // compare as a different character.
        if (x != (char16_t)(unsigned char)y) return false;
    }
    // Both strings must end together; otherwise "kernel32" would match "kernel32.dll".
    return *a == 0 && *b == 0;
}

bool is_kernel32(LPCWSTR name) {
    return ascii_iequal(name, "kernel32.dll") || ascii_iequal(name, "kernel32");
}

// A plain file name ("QorPub.dll", ".dll" added without an extension); false for a path. Our libraries
// have ASCII names.
bool plain_file_name(LPCWSTR name, std::string& file) {
    file.clear();
    for (const WCHAR* p = name; *p; ++p) {
        if (*p >= 0x80 || *p == u'/' || *p == u'\\' || *p == u':') return false;
        file += (char)*p;
    }
    if (file.empty() || file == "." || file == "..") return false;
    // A dot anywhere counts as an extension: "QorPub" becomes "QorPub.dll", but "a.b" stays as it
    // is.
    if (file.find('.') == std::string::npos) file += ".dll";
    return true;
}

HMODULE open_library(const std::string& host) {
    struct stat st {};
    // Checked before dlopen so that a missing file and one that can't be loaded give different
    // errors.
    if (stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // RTLD_NOW resolves the symbols at once, so a missing one fails here instead of at a later
    // call.
    void* h = dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) SetLastError(ERROR_BAD_EXE_FORMAT);
    return h;
}

} // namespace

HMODULE LoadLibraryW(LPCWSTR name) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (is_kernel32(name)) return &g_kernel32;
    std::string file;
    if (plain_file_name(name, file)) {
        // With RTLD_NOLOAD, dlopen finds a library only if it is already in the process. This
        // comes first so that a loaded library is reused before the program folder is searched.
        if (void* h = dlopen(file.c_str(), RTLD_LAZY | RTLD_NOLOAD)) return h; // loaded: one more reference
        return open_library(qor::machine::get().program_folder + "/" + file);
    }
    std::string host;
    DWORD err = 0;
    if (!qor::machine::win_to_host(name, host, &err)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return open_library(host);
}

BOOL FreeLibrary(HMODULE module) {
    if (!module) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // This handle did not come from dlopen and has no reference count, so freeing it does nothing
    // and succeeds.
    if (module == &g_kernel32) return TRUE;
    if (dlclose(module) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

HMODULE GetModuleHandleW(LPCWSTR name) {
    // A null name means the program itself, for which dlopen(nullptr) returns the handle.
    if (!name) return dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
    if (is_kernel32(name)) return &g_kernel32;
    // A library already loaded, by its file name; paths are not looked up.
    std::string file;
    void* h = plain_file_name(name, file) ? dlopen(file.c_str(), RTLD_LAZY | RTLD_NOLOAD) : nullptr;
    if (!h) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // The lookup above added a reference, which is given back here. The handle stays usable only
    // while someone else keeps the library loaded.
    dlclose(h); // no reference is taken, as on Windows
    return h;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
    // Windows callers may pass an ordinal as a small number in place of the name pointer. It has
    // to be caught before strcmp or dlsym reads it as an address.
    if (!module || !name || (uintptr_t)name < 0x10000) { // ordinals are not supported
        SetLastError(module ? ERROR_PROC_NOT_FOUND : ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (module == &g_kernel32) {
        // Names are compared with case, unlike module names, as dlsym also does for other modules.
        for (const Export& e : k_kernel32_exports)
            if (strcmp(e.name, name) == 0) return e.fn;
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* sym = dlsym(module, name);
    if (!sym) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(sym);
}
