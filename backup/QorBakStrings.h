// The engine's text table ("QorBak.dll"), translated when the library loads and released when it
// unloads. It serves the backup job, the writer, the read-ahead, restore, clone and validation.
//
// Keep the enum and the table (QorBakStrings.cpp) in the same order; add new keys at the end of both.
#pragma once
#include <qorwin.h>

enum QORBAK_STRING {
    STR_DONE,
    STR_FAILED,
    STR_CANCELED,
    STR_ERROR_OCCUR,
    STR_FINISHED,
    STR_PAVLIN_RES_PROMPT,
    STR_PREPARING_BAK,
    STR_PREPARING_RES,
    STR_PREPARING_CLONE,
    STR_PREPARING_VALID,
    STR_ACCESS_DISK_FAILED,
    STR_BAK_PROMPT,      // %c: drive letter
    STR_BAK_LOCK_INFO,   // %c
    STR_BAK_UNLOCK_INFO, // %c
    STR_BAK_FINISH,
    STR_CLONE_PROMPT, // %c
    STR_CLONE_FINISH,
    STR_RES_PROMPT, // %c
    STR_RES_FINISH,
    STR_VALID_PART_PROMPT, // %c
    STR_VALID_FINISH,
    STR_DISK_READ_FAILED,
    STR_DISK_WRITE_FAILED,
    STR_RES_DEST_HOLDS_IMAGE,
    STR_CLONE_DEST_IS_SOURCE,
    STR_RES_DISK_TOO_SMALL,
    STR_RES_FINISH_ERRORS,   // %lu: chunks skipped, %lu: steps failed
    STR_CLONE_FINISH_ERRORS, // %lu, %lu as above
    STR_QORBAK_COUNT
};

// Text i of the engine's table ("Invalid Index" past its end). A text with a format is a run-time
// format: wrap it in qor_runtime_format().
const WCHAR* QorBakString(int index);
// The table itself.
struct QORSTR;
QORSTR* QorBakStringTable();
