// The file-backup library's own text table ("QorFile.dll"), translated when the library loads.
#pragma once
#include "ArcOwner.h"
#include <qorwin.h>

// The indices (QORFILE_STRING) are defined with the archive classes, which use the table too.

// Text i of the table ("Invalid Index" outside it). A text with a format is a run-time format: wrap it
// in qor_runtime_format().
const WCHAR* QorFileString(int index);
// The table itself (translated at load, released at unload).
struct QORSTR;
QORSTR* QorFileStringTable();
