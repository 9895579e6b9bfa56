// Language tables, the language of the process, and the core library's start and end.
#include "QorLang.h"
#include "QorCfg.h"
#include "QorDebug.h"
#include "QorStrings.h"
#include "QorXml.h"
#include <qorwin/locale.h>
#include <qorwin/module.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

#define LANG_TRACE(level, error, function, ...)                                                              \
    QorTrace(level, error, function, u"QorPub", __LINE__, __VA_ARGS__)

WCHAR g_strAppPath[MAX_PATH] = u"ERROR\\";

namespace {

constexpr DWORD kLastError = 0xFFFFFFFF;
const WCHAR* const kInvalidIndex = u"Invalid Index";
const WCHAR* const kEnglish = u"en-us";

// Process-wide state; built at first use and never destroyed, as modules translate and release their
// tables while the process starts and ends.
struct LangState {
    std::mutex lock;
    CString current; // fixed by the first successful translation
    CString appFolder;
};

LangState& state() {
    static auto* s = new LangState;
    return *s;
}

CString app_folder() {
    std::lock_guard g(state().lock);
    return state().appFolder;
}

void set_current(const CString& id) {
    std::lock_guard g(state().lock);
    state().current = id;
}

CString settings_file() {
    return app_folder() + u"Settings.ini";
}

bool is_valid_id(std::u16string_view id) {
    auto letter = [](WCHAR c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
    return id.size() == 5 && letter(id[0]) && letter(id[1]) && id[2] == u'-' && letter(id[3]) &&
           letter(id[4]);
}

// Language ids of the operating system's language identifiers.
struct LangIds {
    const WCHAR* id;
    LANGID ids[18];
};
constexpr LangIds kLangIds[] = {
    {u"en-us",
     {0x0409, 0x0809, 0x0C09, 0x2809, 0x1009, 0x2409, 0x3C09, 0x4009, 0x3809, 0x1809, 0x2009, 0x4409, 0x1409,
      0x3409, 0x4809, 0x1C09, 0x2C09, 0x3009}},
    {u"fr-fr", {0x040C, 0x080C, 0x0C0C, 0x140C, 0x100C}},
    {u"zh-cn", {0x0804, 0x1004}},
    {u"zh-tw", {0x0404, 0x0C04, 0x1404}},
};

const WCHAR* lang_id_of(LANGID lid) {
    for (const LangIds& l : kLangIds)
        for (LANGID x : l.ids)
            if (x && x == lid) return l.id;
    return nullptr;
}

bool is_file(const WCHAR* path) {
    DWORD a = GetFileAttributesW(path);
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// Finds section S in the text and parses it (from its start tag to the end of its end tag) into D, which
// is left in the section's element.
BOOL LoadSection(const WCHAR* text, const WCHAR* section, CQorXml& doc) {
    CString open, close;
    open.Format(u"<%s>", section);
    close.Format(u"</%s>", section);
    const WCHAR* start = wcsstr(text, open);
    if (!start) {
        LANG_TRACE(TRACE_ERROR, 0, u"LoadSection", u"Element %s not found.", open);
        return FALSE;
    }
    const WCHAR* end = wcsstr(start + open.GetLength(), close);
    if (!end) {
        LANG_TRACE(TRACE_ERROR, 0, u"LoadSection", u"Element %s not found.", close);
        return FALSE;
    }
    UINT64 bytes = (UINT64)(end + close.GetLength() - start) * sizeof(WCHAR);
    if (bytes > 0xFFFFFFFFu || doc.Load(start, (DWORD)bytes) != XML_OK) return FALSE;
    return doc.EnterElement(section) != nullptr;
}

// Reads section S of language file P into D.
BOOL GetXmlSection(const WCHAR* path, const WCHAR* section, CQorXml& doc) {
    DWORD attr = GetFileAttributesW(path);
    if (attr == INVALID_FILE_ATTRIBUTES) return FALSE;
    if (attr & FILE_ATTRIBUTE_DIRECTORY) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        LANG_TRACE(TRACE_ERROR, kLastError, u"GetXmlSection", u"Open file '%s' failed.", path);
        return FALSE;
    }
    BOOL ok = FALSE;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size) || size.QuadPart == 0) {
        LANG_TRACE(TRACE_ERROR, 0, u"GetXmlSection", u"Size of file '%s' is 0.", path);
    } else if (HANDLE map = CreateFileMappingW(h, nullptr, PAGE_WRITECOPY, 0, 0, nullptr); !map) {
        LANG_TRACE(TRACE_ERROR, kLastError, u"GetXmlSection", u"Create file mapping '%s' failed.", path);
    } else {
        if (auto* text = (WCHAR*)MapViewOfFile(map, FILE_MAP_COPY, 0, 0, 0); !text) {
            LANG_TRACE(TRACE_ERROR, kLastError, u"GetXmlSection", u"Map view of file '%s' failed.", path);
        } else {
            // The text ends one character before the file's end (in the private copy only).
            UINT64 chars = (UINT64)size.QuadPart / sizeof(WCHAR);
            if (chars) {
                text[chars - 1] = 0;
                ok = LoadSection(text, section, doc);
            } else {
                LANG_TRACE(TRACE_ERROR, 0, u"LoadSection", u"Element <%s> not found.", section);
            }
            UnmapViewOfFile(text);
        }
        CloseHandle(map);
    }
    CloseHandle(h);
    return ok;
}

// Translates table T with language L from section M of its language file.
BOOL LoadLanguage(QORSTR* table, const CString& id, const WCHAR* module) {
    if (id.IsEmpty()) return FALSE;
    if (!is_valid_id(id.str())) {
        LANG_TRACE(TRACE_ERROR, 0, u"LoadLanguage", u"Invalid language id '%s'.", id);
        return FALSE;
    }
    CString path;
    path.Format(u"%slang\\lang.%s.xml", app_folder(), id);
    if (qor_iequal(id.str(), kEnglish) && !is_file(path)) {
        set_current(kEnglish);
        return TRUE;
    }
    CQorXml doc(TRUE);
    if (!GetXmlSection(path, module, doc)) return FALSE;
    for (QORSTR* e = table; e->key; ++e) {
        const WCHAR* text = doc.GetChildElemData(e->key);
        if (!text || !*text) continue;
        WCHAR* copy = _wcsdup(text);
        if (!copy) {
            LANG_TRACE(TRACE_ERROR, 0, u"LoadLanguage", u"Duplicate string '%s' failed.", e->key);
            return FALSE;
        }
        if (e->translated)
            free((void*)e->text);
        else
            e->english = e->text;
        e->text = copy;
        e->translated = TRUE;
    }
    set_current(id);
    return TRUE;
}

// One installed language file: its section "language" must name the same id as the file name.
BOOL GetLangInfo(const CString& path, const CString& id, LANGINFO& info) {
    CQorXml doc(FALSE);
    if (!GetXmlSection(path, u"language", doc)) return FALSE;
    auto child = [&](const WCHAR* name) {
        const WCHAR* t = doc.GetChildElemData(name);
        return CString(t ? t : u"");
    };
    CString name = child(u"name"), enName = child(u"en_name"), langid = child(u"langid");
    CString translators = child(u"translators");
    if (name.IsEmpty() && enName.IsEmpty()) {
        LANG_TRACE(TRACE_ERROR, 0, u"GetLangInfo", u"Lang 'name' and 'en_name' is null in file '%s'.", path);
        return FALSE;
    }
    if (name.IsEmpty())
        name = enName;
    else if (!enName.IsEmpty())
        name.AppendFormat(u" (%s)", enName);
    if (!qor_iequal(langid.str(), id.str())) {
        LANG_TRACE(TRACE_ERROR, 0, u"GetLangInfo", u"Lang id '%s' is not match 'lang.%s.xml'.", langid, id);
        return FALSE;
    }
    info.langid = id;
    info.name = name;
    info.translators = translators;
    return TRUE;
}

// Every valid language file in the folder lang.
void EnumLangInfos(CAtlArray<LANGINFO>& infos) {
    CString folder = app_folder() + u"lang\\";
    WIN32_FIND_DATAW fd{};
    HANDLE find = FindFirstFileW(folder + u"lang.*.xml", &fd);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        CString file(fd.cFileName);
        if (file.GetLength() <= 9) continue;
        CString id = file.Mid(5, file.GetLength() - 9);
        id.Trim();
        if (id.IsEmpty()) continue;
        if (!is_valid_id(id.str())) {
            LANG_TRACE(TRACE_ERROR, 0, u"EnumLangInfos", u"Invalid language id '%s'.", id);
            continue;
        }
        LANGINFO info;
        if (GetLangInfo(folder + file, id, info)) infos.Add(info);
    } while (FindNextFileW(find, &fd));
    FindClose(find);
}

} // namespace

const WCHAR* QorGetString(const QORSTR* table, int index) {
    if (!table || index < 0) return kInvalidIndex;
    for (int i = 0; i < index; ++i)
        if (!table[i].key) return kInvalidIndex;
    return table[index].key ? table[index].text : kInvalidIndex;
}

BOOL QorInitializeLang(QORSTR* table, const WCHAR* module) {
    if (!table || !module) return FALSE;
    LANG_TRACE(TRACE_INFO, 0, u"QorInitializeLang", u"Init module %s language", module);
    CString current = QorGetCurLangId();
    if (!current.IsEmpty()) return LoadLanguage(table, current, module);

    // (a) the setting, (b) the only installed language, (c) the operating system's languages.
    if (LoadLanguage(table, QorGetLangId(), module)) return TRUE;
    CAtlArray<LANGINFO> infos;
    EnumLangInfos(infos);
    if (infos.GetCount() == 1 && LoadLanguage(table, infos[0].langid, module)) return TRUE;
    LANGID(*const questions[])
    () = {GetUserDefaultUILanguage, GetSystemDefaultUILanguage, GetUserDefaultLangID, GetSystemDefaultLangID};
    for (auto q : questions) {
        const WCHAR* id = lang_id_of(q());
        if (id && LoadLanguage(table, id, module)) return TRUE;
    }
    set_current(kEnglish);
    return TRUE;
}

BOOL QorUninitializeLang(QORSTR* table) {
    if (!table) return FALSE;
    for (QORSTR* e = table; e->key; ++e) {
        if (!e->translated) continue;
        free((void*)e->text);
        e->text = e->english;
        e->translated = FALSE;
    }
    return TRUE;
}

CString QorGetCurLangId() {
    std::lock_guard g(state().lock);
    return state().current;
}

CString QorGetLangId() {
    CQorCfg cfg(settings_file());
    CString id;
    cfg.GetStringValue(u"Settings", u"Language", id, u"");
    return id;
}

BOOL QorSetLangId(const WCHAR* id) {
    if (id && *id && !is_valid_id(id)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    CQorCfg cfg(settings_file());
    return cfg.SetStringValue(u"Settings", u"Language", id ? id : u"");
}

BOOL QorGetLangInfos(CAtlArray<LANGINFO>& infos) {
    infos.RemoveAll();
    EnumLangInfos(infos);
    bool english = false;
    for (const LANGINFO& i : infos) english = english || qor_iequal(i.langid.str(), kEnglish);
    if (!english) infos.Add(LANGINFO{kEnglish, u"English (English)", u"Dovrane"});
    return TRUE;
}

BOOL QorLangIsChinese() {
    CString id = QorGetCurLangId();
    for (const WCHAR* zh : {u"zh-cn", u"zh-tw", u"zh-hk", u"zh-sg", u"zh-mo"})
        if (qor_iequal(id.str(), zh)) return TRUE;
    return FALSE;
}

HMODULE QorLoadResourceDll() {
    WCHAR host[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameW(nullptr, host, MAX_PATH);
    CString name(host, (int)std::min<DWORD>(n, MAX_PATH));
    int slash = name.ReverseFind(u'\\');
    if (slash < 0) return nullptr;
    name = name.Mid(slash + 1);
    int dot = name.ReverseFind(u'.');
    if (dot >= 0) name.Truncate(dot);
    CString path;
    path.Format(u"%slang\\%s.%s.dll", app_folder(), name, QorGetCurLangId());
    return LoadLibraryW(path);
}

BOOL QorIsValidLangId(const WCHAR* id) {
    return id && is_valid_id(id);
}

void QorLangReset(const WCHAR* appFolder) {
    std::lock_guard g(state().lock);
    state().current.Empty();
    state().appFolder = appFolder;
    wcsncpy_s(g_strAppPath, MAX_PATH, state().appFolder, _TRUNCATE);
}

// ---- the core library's start and end ----

namespace {

// The folder of this library, ending in a backslash; empty when it cannot be determined.
CString own_folder() {
    WCHAR path[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameW(qor_module_of((const void*)&own_folder), path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return CString();
    CString full(path, (int)n);
    int slash = full.ReverseFind(u'\\');
    return slash < 0 ? CString() : full.Left(slash + 1);
}

// Runs while the library loads, before any other module uses it, among the library's static initialisers:
// what it reaches keeps its state in objects built on first use or initialised at compile time.
__attribute__((constructor)) void QorPubAttach() {
    // The trace first (settings and a fresh trace file): every later step may write lines.
    GetTraceCfg();

    CString folder = own_folder();
    if (folder.IsEmpty()) {
        // The library cannot work without its folder: the process does not start.
        MessageBoxW(nullptr, u"Failed to get the path of application.", u"Error",
                    MB_OK | MB_ICONERROR | MB_SERVICE_NOTIFICATION);
        fputs("Failed to get the path of application.\n", stderr);
        _exit(EXIT_FAILURE);
    }
    {
        std::lock_guard g(state().lock);
        state().appFolder = folder;
        wcsncpy_s(g_strAppPath, MAX_PATH, folder, _TRUNCATE);
    }
    QorInitializeLang(QorPubStringTable(), u"QorPub.dll");
}

__attribute__((destructor)) void QorPubDetach() {
    QorUninitializeLang(QorPubStringTable());
}

} // namespace
