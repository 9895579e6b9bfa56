// Language tables: each module's English texts, translated at load from the language file
// "<application folder>lang\lang.<id>.xml", and the application folder itself.
#pragma once
#include <qorwin.h>

// One text of a module's table. A table is an array ended by an entry whose key is NULL, defined in the
// module's writable data with the English texts: { {u"STR_X", u"English"}, ..., {nullptr, nullptr} }.
// A translated text is a heap copy (translated TRUE, english keeps the built-in text); read texts through
// QorGetString, which gives a plain text either way.
struct QORSTR {
    const WCHAR* key;
    const WCHAR* text;
    BOOL translated = FALSE;
    const WCHAR* english = nullptr;
};

// One installed language.
struct LANGINFO {
    CString langid; // e.g. "fr-fr"
    CString name;   // "<native name> (<English name>)", or the English name alone
    CString translators;
};

// The application folder (the folder of QorPub.dll, ending in a backslash); "ERROR\" until the library
// has started.
QORAPI extern WCHAR g_strAppPath[MAX_PATH];

// Text i of a table; "Invalid Index" for an index below 0 or at or past the table's end.
QORAPI const WCHAR* QorGetString(const QORSTR* table, int index);

// Translates the table from the section named by the module (its file name, e.g. "QorPub.dll"). The first
// call in the process fixes the language: Settings.ini [Settings] Language, else the only installed
// language, else the first of the user's and the system's languages that has a language file or is
// en-us, else en-us; it answers TRUE whatever it found. Later calls answer whether the table was
// translated. FALSE for a NULL table or name.
QORAPI BOOL QorInitializeLang(QORSTR* table, const WCHAR* module);
// Frees the translated texts of the table and puts the English texts back. FALSE for NULL.
QORAPI BOOL QorUninitializeLang(QORSTR* table);

// The language of this process (empty until a table was translated).
QORAPI CString QorGetCurLangId();
// The language the next start tries first: Settings.ini [Settings] Language.
QORAPI CString QorGetLangId();
// Stores the language for the next start (NULL stores an empty value). Only ids of the form xx-yy (ASCII
// letters) are taken; another id fails with ERROR_INVALID_PARAMETER.
QORAPI BOOL QorSetLangId(const WCHAR* id);
// The installed languages, then the built-in English unless a file for en-us is installed. Always TRUE.
QORAPI BOOL QorGetLangInfos(CAtlArray<LANGINFO>& infos);
// The current language is Chinese (zh-cn, zh-tw, zh-hk, zh-sg, zh-mo).
QORAPI BOOL QorLangIsChinese();
// Loads "<application folder>lang\<program name>.<current id>.dll"; NULL when it cannot be loaded.
QORAPI HMODULE QorLoadResourceDll();

// Whether a language id may become part of a file name: two ASCII letters, '-', two ASCII letters.
BOOL QorIsValidLangId(const WCHAR* id);

// For tests: forgets the process's language and takes another application folder (ending in a
// backslash), as if the library had just started there without translating anything.
QORAPI void QorLangReset(const WCHAR* appFolder);
