// libFuzzer target for the NTFS parsers: a partition held sparsely in memory (sectors not given read as
// zeros) goes through the boot-sector test, the probe, the parse, the used runs, the file runs of a few
// paths and the boot-sector fix. A read outside the partition, any write, or runs that leave the
// partition or are out of order stop the run.
//
// Input: 4 bytes (little endian) giving the partition's length in sectors (1 + value % 2^22), then
// chunks of a 4-byte sector number and up to 512 bytes of that sector (a chunk past the partition is
// ignored; a later chunk of the same sector replaces an earlier one).
#include "QorNtfs.h"

#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

struct Sectors {
    UINT64 length = 0;
    std::unordered_map<UINT64, std::vector<uint8_t>> data;
};
Sectors g_part;

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

INT read_sectors(BACKUP_PARTITION_INFO* p, UINT64 sector, DWORD count, void* buffer) {
    if (p->length != g_part.length || sector >= p->length || count > p->length - sector) __builtin_trap();
    auto* out = static_cast<uint8_t*>(buffer);
    for (DWORD i = 0; i < count; ++i, out += 512) {
        auto it = g_part.data.find(sector + i);
        if (it == g_part.data.end())
            std::memset(out, 0, 512);
        else
            std::memcpy(out, it->second.data(), 512);
    }
    return INT(count);
}

INT pos_read(BACKUP_PARTITION_INFO*, UINT64, DWORD, void*) {
    __builtin_trap(); // the library reads whole sectors
}
INT pos_write(BACKUP_PARTITION_INFO*, UINT64, DWORD, const void*) {
    __builtin_trap(); // parsing never writes
}
INT write_sectors(BACKUP_PARTITION_INFO*, UINT64, DWORD, const void*) {
    __builtin_trap();
}
INT no_op(BACKUP_PARTITION_INFO*) {
    return 0;
}
INT open_part(BACKUP_PARTITION_INFO*, BOOL) {
    return 0;
}

PART_OPERATIONS g_ops = {
    .pos_read = pos_read,
    .pos_write = pos_write,
    .read_sectors = read_sectors,
    .write_sectors = write_sectors,
    .sync = no_op,
    .open = open_part,
    .close = no_op,
};

// Runs inside the partition, ascending, not overlapping.
void check_runs(const flat_run* runs, size_t count, UINT64 length) {
    UINT64 next = 0;
    for (size_t i = 0; i < count; ++i) {
        const UINT64 begin = runs[i].Begin, n = runs[i].Number;
        if (n == 0 || begin < next || begin >= length || n > length - begin) __builtin_trap();
        next = begin + n;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    g_part.length = 1 + le32(data) % (1u << 22);
    g_part.data.clear();
    for (size_t at = 4; at + 4 < size; at += 4 + 512) {
        const UINT64 sector = le32(data + at);
        const size_t n = std::min<size_t>(512, size - at - 4);
        if (sector >= g_part.length) continue;
        std::vector<uint8_t>& s = g_part.data[sector];
        s.assign(512, 0);
        std::memcpy(s.data(), data + at + 4, n);
    }
    std::vector<uint8_t> boot(512, 0);
    if (auto it = g_part.data.find(0); it != g_part.data.end()) boot = it->second;

    libqorntfs_is_ntfs(boot.data(), 512);
    libqorntfs_is_ntfs(boot.data(), 511); // too short: never read past it

    BACKUP_PARTITION_INFO part{};
    part.length = part.on_image.sectors = g_part.length;
    part.end = part.length - 1;
    part.ops = &g_ops;
    if (libqorntfs_ntfs_probe(&part) && part.on_image.fs_extra_sectors > part.length) __builtin_trap();
    libqorntfs_ntfs_parse_part(&part);

    if (image_run_vector* used = libqorntfs_get_used_runs(nullptr, &part)) {
        std::vector<flat_run> runs;
        for (DWORD i = 0; i < used->count; ++i) runs.push_back(used->runs[i]->value);
        check_runs(runs.data(), runs.size(), part.length);
        libqorpub_release_image_run_vector(used);
    }
    for (const char* path :
         {"/pagefile.sys", "/hiberfil.sys", "/Windows/System32/config/SYSTEM", "/a/b.txt"}) {
        if (flat_run_vector* file = libqorntfs_get_file_runs(&part, path)) {
            check_runs(file->runs, file->count, part.length);
            libqorpub_release_flat_run_vector(file);
        }
    }

    std::vector<uint8_t> fixed = boot;
    libqorntfs_fix_ntfs_bootsector(fixed.data(), 63, 255, 2048);
    // Only the geometry and the hidden sectors may change.
    for (size_t i = 0; i < 512; ++i)
        if ((i < 0x18 || i >= 0x20) && fixed[i] != boot[i]) __builtin_trap();
    return 0;
}
