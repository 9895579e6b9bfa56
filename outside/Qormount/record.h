// The check of a mount request's record, before anything is loaded.
#pragma once
#include "QorMount.h"
#include <cstddef>
#include <cstdint>
#include <string>

struct QORMOUNT_REQUEST {
    WCHAR letter = 0;
    DWORD snap_seq = 0, signature = 0, min_seq = 0, max_seq = 0;
    UINT64 start = 0;       // the partition's first sector (the record's first reserved field)
    std::u16string folder;  // the storage's folder, ending in a backslash
    std::u16string base;    // the volumes' base name
    DWORD volume = 0;       // the number of the volume the path names
};

// 0 with *out filled when the record (size bytes) asks for a mount that can be tried: a record of
// 2,048 bytes, a letter A to Z, a path ending inside the record that names a volume
// "FOLDER\BASE<number>.vyx", and a volume range holding the snapshot and that volume. Else a Windows
// error (ERROR_INVALID_PARAMETER).
DWORD qormount_check_record(const uint8_t* data, size_t size, QORMOUNT_REQUEST* out);
