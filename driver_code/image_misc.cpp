// Format helpers of the image reader library.
//
// NOTE for the reader's author: libqorimg_calc_struct_sum32, libqorimg_check_struct_sum32,
// libqorimg_dword_convert_systime and libqorimg_create_image_name were written with the image writer,
// which needs them; add the reader's own helpers below them.
#include "image_misc.h"
#include "QorHeap.h"
#include <cstring>
#include <string>

DWORD libqorimg_calc_struct_sum32(const void* record, int length) {
    if (!record || length < 4) return 0;
    const BYTE* p = static_cast<const BYTE*>(record);
    DWORD sum = 0;
    for (int i = 0; i + 4 <= length; i += 4)
        sum += (DWORD)p[i] | (DWORD)p[i + 1] << 8 | (DWORD)p[i + 2] << 16 | (DWORD)p[i + 3] << 24;
    return sum;
}

int libqorimg_check_struct_sum32(void* record, int length, DWORD* checksum) {
    if (!record || !checksum) return 0;
    DWORD stored;
    std::memcpy(&stored, checksum, sizeof stored);
    const DWORD zero = 0;
    std::memcpy(checksum, &zero, sizeof zero);
    const DWORD sum = libqorimg_calc_struct_sum32(record, length);
    std::memcpy(checksum, &stored, sizeof stored);
    return sum + stored == 0;
}

void libqorimg_dword_convert_systime(DWORD packed, BYTE out[8]) {
    if (!out) return;
    out[0] = (BYTE)(packed >> 27 & 0x1F);
    out[1] = (BYTE)(packed >> 20 & 0x7F);
    out[2] = (BYTE)(packed >> 16 & 0x0F);
    out[4] = (BYTE)(packed >> 11 & 0x1F);
    out[5] = (BYTE)(packed >> 6 & 0x1F);
    out[6] = (BYTE)(packed & 0x3F);
    out[7] = 0;
}

WCHAR* libqorimg_create_image_name(const WCHAR* folder, const WCHAR* base, int volume) {
    if (!folder || !base || volume < 0) return nullptr;
    const size_t len = wcslen(folder);
    std::u16string name = len && folder[len - 1] == u'\\'
                              ? qor_format(u"%s%s%d%s", folder, base, volume, u".vyx")
                              : qor_format(u"%s\\%s%d%s", folder, base, volume, u".vyx");
    if (name.size() > VYX_MAX_NAME_CHARS) return nullptr;
    WCHAR* copy = static_cast<WCHAR*>(libqorpub_xmalloc((DWORD)((name.size() + 1) * sizeof(WCHAR))));
    if (!copy) return nullptr;
    std::memcpy(copy, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    return copy;
}
