// The engine's text table.
#include "QorBakStrings.h"
#include "QorLang.h"

namespace {
// Holds the default English texts and ties them to the language module for as long as the library
// is loaded. The load hook registers the table under the library's name, lookups go through
// QorGetString by row number, and the unload hook releases it. The row order must therefore match
// the enum, as a swapped pair would compile and show the wrong text. The null row marks the end.
QORSTR g_strings[] = {
    {u"STR_DONE", u"Done"},
    {u"STR_FAILED", u"Failed"},
    {u"STR_CANCELED", u"Canceled"},
    {u"STR_ERROR_OCCUR", u"Unknown error occured, stop!"},
    {u"STR_FINISHED", u"Finished"},
    {u"STR_PAVLIN_RES_PROMPT", u"Restoring system..."},
    {u"STR_PREPARING_BAK", u"Preparing the system..."},
    {u"STR_PREPARING_RES", u"Preparing restore..."},
    {u"STR_PREPARING_CLONE", u"Preparing cloning..."},
    {u"STR_PREPARING_VALID", u"Preparing validation..."},
    {u"STR_ACCESS_DISK_FAILED", u"Accessing disk failed, Retry?"},
    {u"STR_BAK_PROMPT", u"Creating a snapshot of %c: ..."},
    {u"STR_BAK_LOCK_INFO", u"Locking drive %c:"},
    {u"STR_BAK_UNLOCK_INFO", u"Unlocking drive %c:"},
    {u"STR_BAK_FINISH", u"Snapshot was taken successfully!"},
    {u"STR_CLONE_PROMPT", u"Clone to %c:..."},
    {u"STR_CLONE_FINISH", u"Clone finished successfully"},
    {u"STR_RES_PROMPT", u"Restore to %c:..."},
    {u"STR_RES_FINISH", u"Restore finished successfully"},
    {u"STR_VALID_PART_PROMPT", u"Validate %c: ..."},
    {u"STR_VALID_FINISH", u"Validation finished successfully"},
    {u"STR_DISK_READ_FAILED", u"Reading disk failed, Retry?"},
    {u"STR_DISK_WRITE_FAILED", u"Writting disk failed, Retry?"},
    {u"STR_RES_DEST_HOLDS_IMAGE",
     u"The destination holds the snapshot files that are being restored. Choose another destination."},
    {u"STR_CLONE_DEST_IS_SOURCE",
     u"The destination is the partition that is being copied. Choose another destination."},
    {u"STR_RES_DISK_TOO_SMALL", u"The destination disk is too small for the partitions of the snapshot."},
    {u"STR_RES_FINISH_ERRORS", u"Restore finished with errors: %lu chunks were skipped, %lu steps failed"},
    {u"STR_CLONE_FINISH_ERRORS", u"Clone finished with errors: %lu chunks were skipped, %lu steps failed"},
    {nullptr, nullptr},
};
// The enum has 28 texts, so the table needs 29 rows with the null one. This catches a missing or
// extra row, but not a wrong order.
static_assert(sizeof(g_strings) / sizeof(g_strings[0]) == STR_QORBAK_COUNT + 1);

__attribute__((constructor)) void QorBakStringsAttach() {
    QorInitializeLang(g_strings, u"QorBak.dll");
}
__attribute__((destructor)) void QorBakStringsDetach() {
    QorUninitializeLang(g_strings);
}
} // namespace

// The index is the row itself: STR_BAK_LOCK_INFO is 12 and picks the thirteenth row, "Locking
// drive %c:". Range checking is left to QorGetString.
const WCHAR* QorBakString(int index) {
    return QorGetString(g_strings, index);
}
// Hands out the live table, not a copy, so a change made through the pointer affects every later
// lookup.
QORSTR* QorBakStringTable() {
    return g_strings;
}
