/*
 * Turns the raw bytes of a mount record into a request, or refuses them: the path is split into
 * folder, base name and volume number, and out is written only after the last check has passed.
 */
#include "record.h"
#include <cstring>

DWORD qormount_check_record(const uint8_t* data, size_t size, QORMOUNT_REQUEST* out) {
    if (!data || size != sizeof(_MOUNT_INFORMATION) || !out) return ERROR_INVALID_PARAMETER;
    _MOUNT_INFORMATION m;
    memcpy(&m, data, sizeof m);
    // QorMountPathEnds has to pass before path is built, as that constructor reads up to a
    // terminating zero.
    if (m.drive_letter < u'A' || m.drive_letter > u'Z' || !QorMountPathEnds(m)) return ERROR_INVALID_PARAMETER;
    const std::u16string path(m.path);
    const size_t slash = path.rfind(u'\\');
    if (slash == path.npos || slash == 0) return ERROR_INVALID_PARAMETER;
    const std::u16string name = path.substr(slash + 1);
    if (name.size() < 5 || !qor_iequal(std::u16string_view(name).substr(name.size() - 4), u".vyx"))
        return ERROR_INVALID_PARAMETER;
    // For "Snap12.vyx" digits starts at 6 and stops at 4, giving count 2, base "Snap" and volume
    // 12.
    size_t digits = name.size() - 4;
    while (digits > 0 && name[digits - 1] >= u'0' && name[digits - 1] <= u'9') --digits;
    const size_t count = name.size() - 4 - digits;
    // Nine digits at most keep volume from overflowing a DWORD.
    if (count == 0 || count > 9 || digits == 0) return ERROR_INVALID_PARAMETER;
    DWORD volume = 0;
    for (size_t i = digits; i < digits + count; ++i) volume = volume * 10 + (DWORD)(name[i] - u'0');
    if (m.min_seq > m.max_seq || m.snap_seq < m.min_seq || m.snap_seq > m.max_seq || volume < m.min_seq ||
        volume > m.max_seq)
        return ERROR_INVALID_PARAMETER;
    out->letter = m.drive_letter;
    out->snap_seq = m.snap_seq;
    out->signature = m.signature;
    out->min_seq = m.min_seq;
    out->max_seq = m.max_seq;
    memcpy(&out->start, m.reserved1, sizeof out->start);
    out->folder = path.substr(0, slash + 1);
    out->base = name.substr(0, digits);
    out->volume = volume;
    return ERROR_SUCCESS;
}
