// Folder entries of a FAT volume: the walk that pairs each short entry with its long name. Header only,
// shared by the FAT library and the file server.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace qorfat {

// The checksum of an 8.3 name that its long-name slots carry.
inline uint8_t short_name_checksum(const uint8_t* name11) {
    uint8_t sum = 0;
    for (int j = 0; j < 11; ++j) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + name11[j]);
    return sum;
}

// Walks the 32-byte entries of a folder up to its end mark, passing over free entries and long-name
// slots. For each short entry (volume labels and dot entries included) calls
//   f(index, entry, first_slot, long_name)
// where first_slot is the index of its first long-name slot (index itself when it has none) and long_name
// its name when the slots before it belong to it (order and checksum), else empty.
template <class F> void walk_folder_entries(const uint8_t* bytes, size_t count, F&& f) {
    std::u16string parts[20];
    int expected = 0; // next sequence number awaited; 0 none, -1 complete (the short entry comes next)
    int total = 0;
    uint8_t checksum = 0;
    size_t first = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* e = bytes + i * 32;
        if (e[0] == 0) break;
        if (e[0] == 0xE5) {
            expected = 0;
            continue;
        }
        if ((e[11] & 0x3F) == 0x0F) {
            const int seq = e[0] & 0x1F;
            if (e[0] & 0x40) {
                if (seq == 0 || seq > 20) {
                    expected = 0;
                    continue;
                }
                total = seq;
                checksum = e[13];
                first = i;
                for (auto& p : parts) p.clear();
            } else if (expected <= 0 || seq != expected || e[13] != checksum) {
                expected = 0;
                continue;
            }
            std::u16string& part = parts[seq - 1];
            static const int offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
            for (int off : offsets) {
                const char16_t c = char16_t(e[off] | e[off + 1] << 8);
                if (c == 0 || c == 0xFFFF) break;
                part += c;
            }
            expected = seq - 1;
            if (expected == 0) expected = -1;
            continue;
        }
        std::u16string name;
        size_t slot = i;
        if (expected == -1 && short_name_checksum(e) == checksum) {
            for (int j = 0; j < total; ++j) name += parts[j];
            slot = first;
        }
        expected = 0;
        f(i, e, slot, name);
    }
}

} // namespace qorfat
