// libFuzzer target for the FAT parsers: the input is a partition's first bytes (the rest reads as
// zeros); probes, used runs, file runs, the boot-sector fix and a copy onto a small FAT16 partition run
// on it. Any read or write outside a partition, or a write to the source, stops the run.
//
// Input: two bytes (little endian) giving the partition's size in 64 KiB units (1 + value % 1200), then
// the partition's leading bytes.
#include "QorFat.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> g_source, g_dest;

std::vector<uint8_t>& bytes_of(BACKUP_PARTITION_INFO* p) {
    return p->private_data ? g_dest : g_source;
}

INT read_sectors(BACKUP_PARTITION_INFO* p, UINT64 sector, DWORD count, void* buffer) {
    std::vector<uint8_t>& v = bytes_of(p);
    if (sector > p->length || count > p->length - sector) __builtin_trap();
    std::memcpy(buffer, v.data() + sector * 512, size_t(count) * 512);
    return INT(count);
}

INT write_sectors(BACKUP_PARTITION_INFO* p, UINT64 sector, DWORD count, const void* buffer) {
    if (!p->private_data) __builtin_trap(); // the source is only read
    if (sector > p->length || count > p->length - sector) __builtin_trap();
    std::memcpy(g_dest.data() + sector * 512, buffer, size_t(count) * 512);
    return INT(count);
}

INT no_op(BACKUP_PARTITION_INFO*) {
    return 0;
}
INT open_part(BACKUP_PARTITION_INFO*, BOOL) {
    return 0;
}

PART_OPERATIONS g_ops = {
    .read_sectors = read_sectors,
    .write_sectors = write_sectors,
    .sync = no_op,
    .open = open_part,
    .close = no_op,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t units = 1 + (data[0] | (data[1] << 8)) % 1200;
    g_source.assign(units * 65536, 0);
    std::memcpy(g_source.data(), data + 2, std::min(size - 2, g_source.size()));

    BACKUP_PARTITION_INFO src{};
    src.length = src.on_image.sectors = g_source.size() / 512;
    src.ops = &g_ops;
    libqorfat_fat16_probe(&src);
    libqorfat_fat32_probe(&src);
    libqorfat_is_fat16(data + 2, DWORD(size - 2));
    libqorfat_is_fat32(data + 2, DWORD(size - 2));
    libqorpub_release_image_run_vector(libqorfat_get_used_runs(nullptr, &src));
    for (const char* path : {"/pagefile.sys", "/hiberfil.sys", "/a/b/c.txt", "/A LONG NAME HERE.TXT"})
        libqorpub_release_flat_run_vector(libqorfat_get_file_runs(&src, path));
    std::vector<uint8_t> boot(g_source.begin(), g_source.begin() + 512);
    libqorfat_fix_fat_bootsector(boot.data(), 63, 255, 2048);

    g_dest.assign(8u << 20, 0);
    BACKUP_PARTITION_INFO dst{};
    dst.length = dst.on_image.sectors = g_dest.size() / 512;
    dst.on_image.type = 0x06;
    dst.ops = &g_ops;
    dst.private_data = &dst;
    DWORD errors = 0;
    FS_COPY_CONTEXT ctx{&errors, nullptr, nullptr, 0, &src, &dst};
    if (libqorfat_partition_copy(&ctx) == 0 && errors) __builtin_trap(); // success with an error counted
    return 0;
}
