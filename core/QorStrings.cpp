// The core library's own text table.
#include "QorStrings.h"
#include "QorLang.h"

namespace {
// Pairs each text key with its English text, one row per QORPUB_STRING value and in the same
// order, so that the enum value is the row's index. QorPubString looks a text up by that index,
// while QorPubStringTable hands out the array itself for translation. The closing null pair marks
// the end, as lookups are given no row count.
QORSTR g_strings[] = {
    {u"STR_ERRORCODE", u"Error code"},
    {u"STR_ERR_UNKNOW", u"Unknown error"},
    {u"STR_ERR_INIT_DEF", u"Compression initialization failed."},
    {u"STR_ERR_INIT_INF", u"Failed to initialize inflate"},
    {u"STR_ERR_DEFLATE", u"Compression failed."},
    {u"STR_ERR_INFLATE", u"Failed to inflate the data"},
    {u"STR_ERR_BAKNAME", u"Invalid snapshot filename."},
    {u"STR_ERR_DIR_ENTRY", u"Invalid folder item."},
    {u"STR_ERR_FILE_ENTRY", u"Invalid file item."},
    {u"STR_ERR_BAD_VOL", u"Invalid volume file"},
    {u"STR_ERR_NOT_VOL", u"Isn't the volume file"},
    {u"STR_ERR_NOT_MAIN_VOL", u"Isn't the main volume of file"},
    {u"STR_ERR_RUNNING", u"The operation is still in progress"},
    {u"STR_ERR_DIR_NOT_MAP", u"Directory is not mapped"},
    {u"STR_ERR_DIRFILE_NOT_OPEN", u"Directory file is not opened"},
    {u"STR_ERR_RELY_VOL", u"Invalid relied volume file"},
    {u"STR_ERR_RELY_NOT_FOUND", u"Cannot find the relied volume"},
    {u"STR_ERR_DIR_TOO_MANY", u"Too many directories"},
    {u"STR_ERR_FMT_VER", u"Backup file format version is not correct"},
    {u"STR_ERR_MNT_DRV_NOTFOUND", u"Driver not found. Please make sure there is a 'Qormount.sys' file in the "
                                  u"Windows System32\\drivers directory."},
    {u"STR_ERR_MNT_DRV_LOAD", u"Loading driver failed. please reboot the computer to load device drivers!"},
    {u"STR_ERR_MNT_DRV_VER", u"Driver version is not correct"},
    {u"STR_ERR_MNT_DRV_NOTLOAD", u"Driver is not loaded"},
    {u"STR_ERR_MNT_PARAM", u"Invalid mount parameters"},
    {u"STR_ERR_MNT_BUF_SMALL", u"Mount buffer is too small"},
    {u"STR_ERR_TASK_UNKNOW", u"The selected task failed to start due to unknown errors"},
    {u"STR_ERR_TASK_RUNNING", u"A scheduled task is in process, please wait..."},
    {u"STR_ERR_TASK_NOT_FOUND", u"Cannot find the schedule task"},
    {u"STR_ERR_TASK_COPY", u"Copy schedule task data structure failed"},
    {nullptr, nullptr},
};
// Checks the count alone: 29 texts and the null pair make 30 rows. Two swapped rows would still
// compile and give the wrong text.
static_assert(sizeof(g_strings) / sizeof(g_strings[0]) == STR_QORPUB_COUNT + 1);
} // namespace

const WCHAR* QorPubString(int index) {
    return QorGetString(g_strings, index);
}
// Gives the live array, not a copy: a row changed through this pointer is changed for later
// QorPubString calls too.
QORSTR* QorPubStringTable() {
    return g_strings;
}
