// The core library's own text table: the error texts, translated at load.
#pragma once
#include <qorwin.h>

enum QORPUB_STRING {
    STR_ERRORCODE,
    STR_ERR_UNKNOW,
    STR_ERR_INIT_DEF,
    STR_ERR_INIT_INF,
    STR_ERR_DEFLATE,
    STR_ERR_INFLATE,
    STR_ERR_BAKNAME,
    STR_ERR_DIR_ENTRY,
    STR_ERR_FILE_ENTRY,
    STR_ERR_BAD_VOL,
    STR_ERR_NOT_VOL,
    STR_ERR_NOT_MAIN_VOL,
    STR_ERR_RUNNING,
    STR_ERR_DIR_NOT_MAP,
    STR_ERR_DIRFILE_NOT_OPEN,
    STR_ERR_RELY_VOL,
    STR_ERR_RELY_NOT_FOUND,
    STR_ERR_DIR_TOO_MANY,
    STR_ERR_FMT_VER,
    STR_ERR_MNT_DRV_NOTFOUND,
    STR_ERR_MNT_DRV_LOAD,
    STR_ERR_MNT_DRV_VER,
    STR_ERR_MNT_DRV_NOTLOAD,
    STR_ERR_MNT_PARAM,
    STR_ERR_MNT_BUF_SMALL,
    STR_ERR_TASK_UNKNOW,
    STR_ERR_TASK_RUNNING,
    STR_ERR_TASK_NOT_FOUND,
    STR_ERR_TASK_COPY,
    STR_QORPUB_COUNT
};

// Text i of the core library's table ("Invalid Index" past its end).
const WCHAR* QorPubString(int index);
// The table itself, for the library start (translation at load, release at unload).
struct QORSTR;
QORSTR* QorPubStringTable();
