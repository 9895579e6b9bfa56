// One entry of a backup's directory as the find functions report it.
#pragma once
#include <qorwin.h>

struct tagQORFINDDATA {
    CString name;
    DWORD crc = 0;            // of the file's data; 0 for folders
    FILETIME creationTime{};  // as archived
    FILETIME lastWriteTime{}; // as archived
    DWORD attributes = 0;     // the archived attributes, low 24 bits (0x10 marks a folder)
    UINT64 size = 0;          // plain size; 0 for folders
    UINT64 stored = 0;        // stored size; for a folder the number of its entries
};
using QORFINDDATA = tagQORFINDDATA;
