// The disk model's own text table ("QorDisk.dll"), translated when the library loads.
#pragma once
#include <qorwin.h>

enum QORDISK_STRING {
    STR_UNKNOW,
    STR_IMAGE_WRITE_FAILED, // %s: file name
    STR_IMAGE_READ_FAILED,  // %s: file name
    STR_IMAGE_OPEN_FAILED,  // %s: file name
    STR_CREATE_VSS_DONE,    // %c: drive letter
    STR_CREATE_VSS_FAILED,  // %c: drive letter, %s: reason
    STR_DISK_SEEK_FAILED,
    STR_DISK_OPEN_FAILED,
    STR_DISK_READ_FAILED,
    STR_DISK_WRITE_FAILED,
    STR_QORDISK_COUNT
};

// Text i of the disk model's table ("Invalid Index" past its end). A text with a format is a run-time
// format: wrap it in qor_runtime_format().
const WCHAR* QorDiskString(int index);
// The table itself.
struct QORSTR;
QORSTR* QorDiskStringTable();
