// The file-backup library's own text table.
#include "QorFileStrings.h"
#include "QorLang.h"

namespace {
// QorFileString picks a text by its position, so the order must match the QORFILE_STRING indices;
// a new text needs its index at the same place. The array is not const because the texts are
// translated in place. A translation must keep the placeholders in number, type and order: in
// "Failed to %s file '%s'" the first takes the word Restore or Validate, the second the path.
QORSTR g_strings[] = {
    {u"STR_RESTORE", u"Restore"},
    {u"STR_VALIDATE", u"Validate"},
    {u"STR_CREATE_VSS_DONE", u"Volume Shadow Service started for drive %c: successfully"},
    {u"STR_CREATE_VSS_FAILED",
     u"Volume Shadow Service is not supported for drive %c:(%s), running backup in archive mode"},
    {u"STR_ERRORREASON", u"Reason of the error"},
    {u"STR_USER_ABORT", u"User aborted the operation"},
    {u"STR_DIR_DATA", u"Directory data"},
    {u"STR_RES_START", u"%s start..."},
    {u"STR_RES_STOP", u"%s stopped"},
    {u"STR_RES_DIR_FAIL", u"Failed to %s directory '%s'"},
    {u"STR_RES_FILE_FAIL", u"Failed to %s file '%s'"},
    {u"STR_RES_CREATE_DIR", u"Creating %s directory"},
    {u"STR_RES_GET_INFO", u"Failed to read information from the backup file '%s%s'"},
    {u"STR_RES_GET_DIRDATA", u"Failed to read directory data from the backup file '%s%s'"},
    {u"STR_RES_TOTAL_FILE", u"There are %u files needed to %s..."},
    {u"STR_BAK_START", u"Backup starts ..."},
    {u"STR_BAK_STOP", u"Backup stopped"},
    {u"STR_BAK_FILE_FAIL", u"Failed to backup file '%s'"},
    {u"STR_BAK_CREATE_DIR", u"Create a backup directory"},
    {u"STR_BAK_CREATE_DIR_FAIL", u"Failed to create a backup directory"},
    {u"STR_BAK_WRITE_COMMENT", u"Write backup comments"},
    {u"STR_BAK_WRITE_COMMENT_FAIL", u"Failed to write backup comments"},
    {u"STR_BAK_TOTAL_FILE", u"There are %u files needed to backup..."},
    {u"STR_BAK_WRITE_DIRDATA", u"Write directory data"},
    {u"STR_BAK_WRITE_DIRDATA_FAIL", u"Failed to write directory data"},
    {u"STR_BAK_WRITE_HDR", u"Write the header-data of backup"},
    {u"STR_BAK_WRITE_HDR_FAIL", u"Failed to write the header-data of backup"},
    {u"STR_BAK_GET_RELY_INFO_FAIL", u"Failed to read information from the related backup '%s%s'"},
    {u"STR_BAK_NOT_FOUND_RELY", u"Cannot find the related volume"},
    {u"STR_BAK_GET_RELY_DIRDATA_FAIL", u"Failed to read directory data from the related backup '%s%s'"},
    {u"STR_ACCESS_DIRDATA_FAIL", u"Failed to access directory data"},
    {u"STR_OPEN_VOL_FAIL", u"Failed to open volume '%s'.\nCause: %s"},
    {u"STR_OPEN_FILE_FAIL", u"Failed to open file '%s'.\nCause: %s"},
    {u"STR_NEW_FILE_FAIL", u"Failed to create file '%s'.\nCause: %s"},
    {nullptr, nullptr},
};
// The extra element is the null pair that ends the table. Both checks compare counts only: swapped
// entries still build and would show the wrong text.
static_assert(sizeof(g_strings) / sizeof(g_strings[0]) == STR_QORFILE_COUNT + 1);
static_assert(STR_QORFILE_COUNT == 34);
} // namespace

// The text is looked up on each call, so callers get the translated one once the library has
// loaded.
const WCHAR* QorFileString(int index) {
    return QorGetString(g_strings, index);
}
QORSTR* QorFileStringTable() {
    return g_strings;
}
