// Laying out and writing a fresh FAT16 or FAT32 volume: used by the formatter and by the copy, which
// fills the new volume with contiguous chains.
#pragma once
#include "fat_volume.h"

#include <QorGui.h>

#include <functional>

namespace qorfat {

// What a layout is planned from.
struct LayoutRequest {
    uint64_t partition_sectors = 0; // 512-byte sectors available
    uint32_t bytes_per_sector = 512;
    FatType type = FatType::Fat32;
    uint32_t reserved = 0;     // fs sectors; 0: 1 for FAT16, 32 for FAT32
    uint32_t root_entries = 0; // FAT16; 0: 512; rounded up to whole sectors
};

// Plans the layout of a volume of the asked type over the partition; false when that type cannot fit
// (too few or too many clusters for it).
bool plan_layout(const LayoutRequest& request, FatLayout& layout);

// The two FAT types in the order to try: the preferred one first.
inline FatType other_type(FatType t) {
    return t == FatType::Fat16 ? FatType::Fat32 : FatType::Fat16;
}

// Progress and stop polling of a long write.
struct Work {
    BOOL* stop_request = nullptr;
    THREAD_GUI_DATA* gui = nullptr;
    bool stopped() const;
    void advance(uint64_t sectors) const; // sub-progress, in 512-byte sectors
};

// The BPB fields a new boot sector gets besides the layout's.
struct BootIdentity {
    uint16_t sectors_per_track = 63;
    uint16_t heads = 255;
    uint32_t hidden = 0;
    uint32_t serial = 0;
    uint8_t label[11]; // padded with blanks; "NO NAME    " for none
    uint8_t drive = 0x80;
};

// The geometry and start a partition's boot sector gets (63 x 255 when its disk reports none), with a new
// serial and no label.
BootIdentity identity_for(const BACKUP_PARTITION_INFO* part);
// The current local time in directory-entry form.
void dos_now(uint16_t& time, uint16_t& date);

// A fresh boot sector (512 bytes, our own boot stub) for the layout.
void make_boot_sector(const FatLayout& layout, const BootIdentity& id, uint8_t* sector);
// Writes the layout's fields (and, for FAT32, the extended fields that hold locations) into an existing
// boot sector of the same FAT type, keeping its boot code, serial and label.
void patch_boot_sector(const FatLayout& layout, const BootIdentity& id, uint8_t* sector);

// Writes a new volume's system area onto a partition: the reserved area (boot sector and, for FAT32,
// FSInfo and the backup copies; reserved_image, when given, supplies the reserved sectors' old contents),
// every FAT from the chains (each chain one contiguous extent, ascending, not overlapping) and the FAT16
// root folder (root16, raw entries) or, for FAT32, nothing else: the root folder's cluster is one of the
// chains and its contents are the caller's.
class VolumeWriter {
public:
    VolumeWriter(PartIo& io, const FatLayout& layout, const Work& work)
        : m_io(io), m_l(layout), m_work(work) {}
    bool write_system_area(const uint8_t* boot_sector, const std::vector<uint8_t>* reserved_image,
                           const std::vector<Extent>& chains, const std::vector<uint8_t>& root16);
    // Zeroes a range of 512-byte sectors, in chunks, polling the stop request.
    bool zero(uint64_t sector, uint64_t count);

private:
    bool write_fats(const std::vector<Extent>& chains);

    PartIo& m_io;
    const FatLayout& m_l;
    const Work& m_work;
};

// Clusters in use by the chains (for FSInfo).
uint32_t chain_clusters(const std::vector<Extent>& chains);

// An 11-byte volume label from 8-bit text: cut to 11 characters, upper-case, characters a label may not
// hold replaced by '_', padded with blanks. False when the text is empty (no label).
bool make_label(const char* text, uint8_t label[11]);
// A volume serial number from the time.
uint32_t new_serial();

} // namespace qorfat
