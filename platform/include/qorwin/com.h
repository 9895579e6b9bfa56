// GUID texts in the registry form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
#pragma once
#include "types.h"

#define CO_E_CLASSSTRING ((HRESULT)0x800401F3)
#define E_INVALIDARG_HR ((HRESULT)0x80070057)

// Characters written with the terminator (39), or 0 when the buffer is too small.
QORAPI int StringFromGUID2(REFGUID guid, WCHAR* buffer, int chars);
// S_OK, or CO_E_CLASSSTRING for text that is not a braced GUID.
QORAPI HRESULT CLSIDFromString(const WCHAR* text, CLSID* out);
QORAPI HRESULT IIDFromString(const WCHAR* text, IID* out);
