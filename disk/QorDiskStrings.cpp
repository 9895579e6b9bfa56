// The disk model's own text table.
#include "QorDiskStrings.h"
#include "QorLang.h"

namespace {
// Holds the disk model's messages as pairs of key and text, ended by a null pair. Loading the
// library passes the table to QorInitializeLang and unloading passes it to QorUninitializeLang; in
// between, texts are fetched by position, so the entries have to stand in the order of
// QORDISK_STRING.
QORSTR g_strings[] = {
    {u"STR_UNKNOW", u"Unknown"},
    {u"STR_IMAGE_WRITE_FAILED", u"Writting into snapshot file %s failed, Retry?"},
    {u"STR_IMAGE_READ_FAILED", u"Reading snapshot file %s failed, Retry?"},
    {u"STR_IMAGE_OPEN_FAILED", u"Opening snapshot file %s failed, Retry?"},
    {u"STR_CREATE_VSS_DONE", u"Volume Shadow Service started for drive %c: successfully"},
    {u"STR_CREATE_VSS_FAILED",
     u"Volume Shadow Service is not supported for drive %c:(%s), running backup in archive mode"},
    {u"STR_DISK_SEEK_FAILED", u"Seek failure, Retry?"},
    {u"STR_DISK_OPEN_FAILED", u"Failed to open disk, Retry?"},
    {u"STR_DISK_READ_FAILED", u"Reading disk failed, Retry?"},
    {u"STR_DISK_WRITE_FAILED", u"Writting disk failed, Retry?"},
    {nullptr, nullptr},
};
// The 1 is for the closing null pair. This catches an entry missing from the table or the enum,
// but not two entries in the wrong order.
static_assert(sizeof(g_strings) / sizeof(g_strings[0]) == STR_QORDISK_COUNT + 1);

// Translated when the library loads, released when it unloads.
__attribute__((constructor)) void QorDiskStringsAttach() {
    QorInitializeLang(g_strings, u"QorDisk.dll");
}
__attribute__((destructor)) void QorDiskStringsDetach() {
    QorUninitializeLang(g_strings);
}
} // namespace

const WCHAR* QorDiskString(int index) {
    return QorGetString(g_strings, index);
}
QORSTR* QorDiskStringTable() {
    return g_strings;
}
