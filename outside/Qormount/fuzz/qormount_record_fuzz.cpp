// The driver's check of a mount record: any bytes give an answer, and an accepted record's parts lie
// inside it.
#include "record.h"
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QORMOUNT_REQUEST r;
    const DWORD err = qormount_check_record(data, size, &r);
    if (err == ERROR_SUCCESS) {
        if (size != sizeof(_MOUNT_INFORMATION) || r.letter < u'A' || r.letter > u'Z' || r.base.empty() ||
            r.folder.empty() || r.folder.back() != u'\\' ||
            r.folder.size() + r.base.size() + 5 > QOR_MOUNT_PATH_CHARS || r.volume < r.min_seq ||
            r.volume > r.max_seq)
            abort();
    } else if (err != ERROR_INVALID_PARAMETER) {
        abort();
    }
    // Any size, also the record's, from a copy the check may read whole.
    if (size >= sizeof(_MOUNT_INFORMATION)) qormount_check_record(data, sizeof(_MOUNT_INFORMATION), &r);
    return 0;
}
