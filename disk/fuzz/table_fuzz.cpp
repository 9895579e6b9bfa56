// libFuzzer target: partition-table reading of a disk held in memory.
//
// Input: byte 0 selects removable and the geometry, bytes 1..4 the disk's length in sectors, then
// chunks of a 4-byte sector number and up to 512 bytes of that sector. Every reading must stay on the
// disk, end, and leave records that lie on the disk, in start order, without overlaps and with
// consistent table-area references; releasing them must free everything once.
#include "disk_list.h"

#include "QorHeap.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace {

struct Mem {
    UINT64 total = 0;
    std::map<UINT64, std::vector<BYTE>> sectors;
    bool open = false;
};
Mem* g_mem = nullptr;

INT mem_read(_DISK_INFOMATION*, UINT64 sector, DWORD count, void* buffer) {
    if (!g_mem->open || sector >= g_mem->total || count > g_mem->total - sector) abort(); // outside the disk
    for (DWORD i = 0; i < count; ++i) {
        BYTE* out = static_cast<BYTE*>(buffer) + i * SECTOR_SIZE;
        auto it = g_mem->sectors.find(sector + i);
        if (it == g_mem->sectors.end())
            std::memset(out, 0, SECTOR_SIZE);
        else
            std::memcpy(out, it->second.data(), SECTOR_SIZE);
    }
    return static_cast<INT>(count);
}
INT mem_open(_DISK_INFOMATION*, BOOL writable, DWORD) {
    if (writable) abort();
    g_mem->open = true;
    return 0;
}
INT mem_close(_DISK_INFOMATION*) {
    g_mem->open = false;
    return 0;
}

void check_list(_DISK_INFOMATION* disk, BACKUP_PARTITION_INFO* head, const BACKUP_PARTITION_INFO* ext) {
    UINT64 last_end = 0;
    bool first = true;
    for (BACKUP_PARTITION_INFO* p = head; p; p = p->next) {
        if (p->length == 0 || p->end != p->start + p->length - 1) abort();
        if (p->end >= disk->disk_geometry.total_sectors) abort();
        if (!first && p->start <= last_end) abort(); // order and overlap
        if (p->next && p->next->prev != p) abort();
        if (ext && (p->start < ext->start || p->end > ext->end)) abort();
        if (p->table_info && p->entry != nullptr &&
            (p->entry < p->table_info->table_buffer ||
             p->entry + 16 > p->table_info->table_buffer + SECTOR_SIZE))
            abort();
        first = false;
        last_end = p->end;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    Mem mem;
    g_mem = &mem;
    static const DWORD spts[] = {63, 32, 16, 255, 0, 18, 19, 1};
    const BYTE mode = data[0];
    DWORD total32;
    std::memcpy(&total32, data + 1, 4);
    mem.total = (mode & 0x80) ? (UINT64(total32) << 4) : total32; // up to 2^36 sectors
    for (size_t at = 5; at + 4 <= size;) {
        DWORD s;
        std::memcpy(&s, data + at, 4);
        at += 4;
        std::vector<BYTE> sector(SECTOR_SIZE, 0);
        const size_t n = std::min<size_t>(SECTOR_SIZE, size - at);
        std::memcpy(sector.data(), data + at, n);
        at += n;
        mem.sectors[(mode & 0x40) ? UINT64(s) << 3 : s] = sector;
    }

    static DISK_OPERATIONS ops = [] {
        DISK_OPERATIONS o{};
        o.read_sectors = mem_read;
        o.open = mem_open;
        o.close = mem_close;
        return o;
    }();
    auto* disk = static_cast<_DISK_INFOMATION*>(libqorpub_xmalloc(sizeof(_DISK_INFOMATION)));
    disk->ops = &ops;
    disk->handle = INVALID_HANDLE_VALUE;
    disk->removable = (mode & 0x20) != 0;
    disk->disk_geometry.sectors_per_track = spts[mode & 7];
    disk->disk_geometry.tracks_per_cylinder = (mode & 0x10) ? 16 : 255;
    disk->disk_geometry.sectors_per_cylinder =
        disk->disk_geometry.sectors_per_track * disk->disk_geometry.tracks_per_cylinder;
    disk->disk_geometry.total_sectors = mem.total;

    qor_read_disk_partitions(disk);
    if (mem.open) abort(); // closed again

    check_list(disk, disk->parts, nullptr);
    BACKUP_PARTITION_INFO* ext = qor_extended_partition(disk);
    if (ext) check_list(disk, ext->first_logical, ext);
    // The walk ends, and every table area's count is the number of records that point at it.
    std::map<TABLE_SECTOR_INFO*, DWORD> refs;
    size_t steps = 0;
    for (auto* p = qor_disk_next_partition(disk, nullptr); p; p = qor_disk_next_partition(disk, p)) {
        if (++steps > 4 * (QOR_MAX_EBR_CHAIN + 8)) abort();
        if (p->table_info) ++refs[p->table_info];
    }
    for (auto& [t, n] : refs)
        if (t->references != n) abort();

    _DISK_INFOMATION* head = disk;
    qor_destroy_all_disks(&head);
    g_mem = nullptr;
    return 0;
}
