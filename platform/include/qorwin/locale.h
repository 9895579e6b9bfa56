// The user's and the system's languages as Windows language identifiers (LANGID).
//
// The user's languages come from the process's locale variables: the user-interface language from
// LC_ALL, else LC_MESSAGES, else LANG; the default language from LC_ALL, else LC_TIME, else LANG (the
// first one that is set and not empty). The system's come from the same variables of the system's locale
// file (/etc/locale.conf, else /etc/default/locale). A locale "ll_TT[.codeset][@modifier]" maps onto the
// LANGID of language ll in territory TT, a language alone onto its default territory; "C", "POSIX", a
// missing value and a language the layer does not know give en-us (0x0409).
#pragma once
#include "types.h"

#define MAKELANGID(p, s) ((LANGID)((((WORD)(s)) << 10) | (WORD)(p)))
#define PRIMARYLANGID(lgid) ((WORD)(lgid)&0x3ff)
#define SUBLANGID(lgid) ((WORD)(lgid) >> 10)

QORAPI LANGID GetUserDefaultUILanguage();
QORAPI LANGID GetSystemDefaultUILanguage();
QORAPI LANGID GetUserDefaultLangID();
QORAPI LANGID GetSystemDefaultLangID();

// The LANGID of a POSIX locale name as described above (NULL gives en-us).
QORAPI LANGID qor_langid_from_locale(const char* locale);

// Dates, times and sizes as the English (United States) locale writes them, whatever the LCID: the short
// date "M/d/yyyy", the time "h:mm:ss AM" (no flags). A NULL SYSTEMTIME is the local time now; a picture
// format is not supported. The result counts the terminator; a size of 0 asks for the length.
#define LOCALE_USER_DEFAULT 0x0400
#define LOCALE_SYSTEM_DEFAULT 0x0800
#define DATE_SHORTDATE 0x00000001
QORAPI int GetDateFormatW(LCID locale, DWORD flags, const SYSTEMTIME* date, LPCWSTR format, LPWSTR buf,
                          int size);
QORAPI int GetTimeFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR format, LPWSTR buf,
                          int size);
// The shell's size text: "999 bytes", "1.50 KB", "10.2 MB", "100 GB" (three significant digits, cut).
QORAPI PWSTR StrFormatByteSizeW(LONGLONG bytes, PWSTR buf, UINT size);
