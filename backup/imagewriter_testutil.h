// Tests only: disk lists for the image writer, a driver that stores a partition the way the job and the
// pipeline do, and an independent reader of volume files that works from the byte offsets of the format
// (it does not use the writer's structs).
#pragma once
#include "QorHeap.h"
#include "QorPub.h"
#include "imagewriter.h"
#include "testkit/testkit.h"

#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

namespace wtest {

// ---- bytes ----

inline uint32_t le32(const std::string& b, uint64_t off) {
    if (off + 4 > b.size()) {
        ADD_FAILURE() << "read of 4 bytes at " << off << " past " << b.size();
        return 0;
    }
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}
inline uint64_t le64(const std::string& b, uint64_t off) {
    if (off + 8 > b.size()) {
        ADD_FAILURE() << "read of 8 bytes at " << off << " past " << b.size();
        return 0;
    }
    uint64_t v;
    std::memcpy(&v, b.data() + off, 8);
    return v;
}
// The 32-bit wrapping sum of the floor(len / 4) words at off: 0 for an intact record.
inline uint32_t word_sum(const std::string& b, uint64_t off, uint64_t len) {
    uint32_t s = 0;
    for (uint64_t i = 0; i + 4 <= len; i += 4) s += le32(b, off + i);
    return s;
}

// The Windows name of a host path ("Z:" and backslashes).
inline std::u16string win(const std::string& host) {
    std::string s = "Z:" + host;
    for (char& c : s)
        if (c == '/') c = '\\';
    return qor_from_utf8(s);
}

using testkit::random_bytes;
// Text-like sectors that compress well but differ from each other.
inline std::string patterned_bytes(size_t sectors) {
    std::string s;
    s.reserve(sectors * 512);
    for (size_t k = 0; k < sectors; ++k) {
        std::string line = "sector " + std::to_string(k) + " of a patterned partition. ";
        std::string sec;
        while (sec.size() < 512) sec += line;
        s += sec.substr(0, 512);
    }
    return s;
}

// ---- disk lists ----

// Disk records built in memory: a master boot record track (optional), partitions selected for backup.
class Disks {
public:
    Disks() = default;
    ~Disks() { qor_destroy_all_disks(&head); }
    Disks(const Disks&) = delete;
    Disks& operator=(const Disks&) = delete;

    // A disk; with track_sectors > 0 its first table area holds that many sectors, sector 0 carrying the
    // disk signature at 440 and 0x55AA at 510, the other sectors a pattern.
    _DISK_INFOMATION* add_disk(uint64_t sectors, uint32_t signature, const char16_t* model = u"QOR TEST DISK",
                               DWORD track_sectors = 63) {
        auto* d = static_cast<_DISK_INFOMATION*>(libqorpub_xmalloc(sizeof(_DISK_INFOMATION)));
        d->disk_geometry = {(DWORD)(sectors / (255 * 63)), 255, 63, 255 * 63, sectors};
        d->handle = INVALID_HANDLE_VALUE;
        d->model = model ? libqorpub_strdup(model) : nullptr;
        d->disk_type = DEVICE_SATA;
        qor_add_disk_device(d, &head);
        if (track_sectors) {
            auto* t = static_cast<TABLE_SECTOR_INFO*>(libqorpub_xmalloc(sizeof(TABLE_SECTOR_INFO)));
            t->sector_count = track_sectors;
            t->table_buffer = static_cast<BYTE*>(libqorpub_xmalloc(track_sectors * 512));
            for (DWORD i = 0; i < track_sectors * 512; ++i) t->table_buffer[i] = (BYTE)(i * 7 + signature);
            std::memcpy(t->table_buffer + 440, &signature, 4);
            t->table_buffer[510] = 0x55;
            t->table_buffer[511] = 0xAA;
            m_areas[d] = t;
        }
        return d;
    }
    // A partition record (primary unless flags say otherwise), selected.
    BACKUP_PARTITION_INFO* add_part(_DISK_INFOMATION* d, uint64_t start, uint64_t length, BYTE type = 0x07,
                                    DWORD flags = 0) {
        auto* p = static_cast<BACKUP_PARTITION_INFO*>(libqorpub_xmalloc(sizeof(BACKUP_PARTITION_INFO)));
        p->start = start;
        p->length = length;
        p->end = start + length - 1;
        p->on_image.start = start;
        p->on_image.sectors = length;
        p->on_image.type = type;
        p->on_image.flags = flags;
        p->on_image.dev_num = -1;
        p->on_image.letter = 'C';
        p->on_image.part_signature = (DWORD)(0x51000000 + start); // as the job gives a new chain
        p->vss_handle = INVALID_HANDLE_VALUE;
        p->disk = d;
        p->selected = !(flags & PART_FLAG_EXTENDED);
        if (auto it = m_areas.find(d); it != m_areas.end()) {
            p->table_info = it->second;
            ++it->second->references;
        }
        EXPECT_EQ(qor_part_add(d, p), 1);
        return p;
    }
    _DISK_INFOMATION* head = nullptr;

private:
    std::map<_DISK_INFOMATION*, TABLE_SECTOR_INFO*> m_areas;
};

// ---- storing a partition ----

inline image_run_vector* to_vector(const std::vector<flat_run>& runs) {
    flat_run_vector* f = libqorpub_create_empty_flat_run_vector();
    for (const flat_run& r : runs) EXPECT_TRUE(libqorpub_append_flat_run(f, &r));
    image_run_vector* v = libqorpub_run_flat_to_image(f, 0);
    libqorpub_release_flat_run_vector(f);
    return v;
}

// The data stream of the runs: their sectors of content in run order.
inline std::string stream_of(const std::string& content, const std::vector<flat_run>& runs) {
    std::string s;
    for (const flat_run& r : runs) s.append(content, (size_t)r.Begin * 512, (size_t)r.Number * 512);
    return s;
}

// Stores a partition as the job and the pipeline do: a self-contained partition's run list before its
// units, a dependent one's after them; floor(S / 256) + 1 units, the last padded with zeros. 0 or -1.
// One unit framed by the codec the pipeline runs (zlib level, the plain CRC, the stored CRC when asked).
inline DWORD make_frame(const BYTE* unit, int zlib_level, bool stored_crc, BYTE* out) {
    struct Codec {
        VYX_CODEC* c = vyx_codec_new();
        ~Codec() { vyx_codec_free(c); }
    };
    thread_local Codec codec;
    return vyx_encode_frame(codec.c, unit, zlib_level, vyx_crc32(unit, COMPRESS_UNIT_SIZE), stored_crc, out);
}

inline int store(IMAGE_WRITER* w, BACKUP_PARTITION_INFO* p, const std::string& content,
                 const std::vector<flat_run>& runs, bool self_contained = true, int level = 2,
                 bool stored_crc = false) {
    p->on_image.self_contained = self_contained ? 1 : 0;
    // The job records the used sectors it measured: the stream of a self-contained partition is all of them.
    uint64_t stream_sectors = 0;
    for (const flat_run& r : runs) stream_sectors += r.Number;
    if (self_contained || p->on_image.used_sectors < stream_sectors)
        p->on_image.used_sectors = stream_sectors;
    image_run_vector* v = to_vector(runs);
    int rc = 0;
    if (self_contained) rc = write_part_run_list(w, p, v);
    if (rc == 0) rc = image_writer_begin_partition(w, p);
    const std::string s = stream_of(content, runs);
    const uint64_t units = vyx_unit_count(s.size() / 512);
    std::vector<BYTE> unit(COMPRESS_UNIT_SIZE), frame(VYX_FRAME_WORST);
    for (uint64_t u = 0; rc == 0 && u < units; ++u) {
        std::memset(unit.data(), 0, unit.size());
        const size_t at = (size_t)u * COMPRESS_UNIT_SIZE;
        if (at < s.size())
            std::memcpy(unit.data(), s.data() + at, std::min<size_t>(COMPRESS_UNIT_SIZE, s.size() - at));
        const DWORD n = make_frame(unit.data(), level, stored_crc, frame.data());
        EXPECT_GT(n, 0u);
        rc = image_writer_put_frame(w, p, frame.data(), n);
    }
    if (rc == 0) rc = image_writer_end_partition(w, p);
    if (rc == 0 && !self_contained) rc = write_part_run_list(w, p, v);
    libqorpub_release_image_run_vector(v);
    return rc;
}

// ---- reading volumes back ----

struct Volume {
    std::string b;
    uint32_t h32(uint64_t o) const { return le32(b, o); }
    uint64_t h64(uint64_t o) const { return le64(b, o); }
    uint64_t tail() const { return b.size() - 601; }
    uint32_t t32(uint64_t o) const { return le32(b, tail() + o); }
    uint64_t t64(uint64_t o) const { return le64(b, tail() + o); }
    // Tailer fields.
    uint32_t unit_info_count() const { return t32(0x200); }
    uint64_t unit_info_offset() const { return t64(0x204); }
    uint64_t data_start() const { return t64(0x230); }
    uint64_t loc_table_offset() const { return t64(0x238); }
    uint32_t last_vol() const { return t32(0x22c); }
    uint32_t tailer_total_vol() const { return t32(0x210); }
    uint32_t header_total_vol() const { return h32(0x5e); }
};

struct UnitInfo {
    uint64_t data_start, loc_offset, data_end;
    uint32_t loc_bytes;
};
inline UnitInfo unit_info(const Volume& v, uint32_t index) {
    const uint64_t o = v.unit_info_offset() + 92ull * index;
    return {v.h64(o), v.h64(o + 8), v.h64(o + 0x10), v.h32(o + 0x18)};
}

struct PartRec {
    std::string raw; // 391 bytes
    uint64_t u64(uint64_t o) const { return le64(raw, o); }
    uint32_t u32(uint64_t o) const { return le32(raw, o); }
    uint64_t start() const { return u64(0x0d); }
    uint64_t sectors() const { return u64(0x16); }
    uint64_t plain_bytes() const { return u64(0x5f); }
    uint64_t stored_bytes() const { return u64(0x67); }
    uint32_t run_vol() const { return u32(0x6f); }
    uint64_t run_offset() const { return u64(0x73); }
    uint32_t run_bytes() const { return u32(0x7b); }
    uint32_t start_vol() const { return u32(0x7f); }
    uint32_t end_vol() const { return u32(0x83); }
    uint32_t unit_info_index() const { return u32(0x87); }
    uint32_t self_contained() const { return u32(0x8b); }
};
struct DiskRec {
    std::string raw; // 253 bytes
    uint32_t mbr_sectors() const { return le32(raw, 0x65); }
    uint64_t mbr_offset() const { return le64(raw, 0x69); }
    uint32_t num_parts() const { return le32(raw, 0x71); }
    uint64_t parts_offset() const { return le64(raw, 0x75); }
    uint32_t boot_kind() const { return le32(raw, 0x7d); }
    uint32_t mbr_signature() const { return le32(raw, 0x81); }
    uint64_t boot_part_start() const { return le64(raw, 0x85); }
    std::vector<PartRec> parts;
};
// The disk table at off with count records and the partition records they point at.
inline std::vector<DiskRec> disk_table(const Volume& v, uint64_t off, uint32_t count) {
    std::vector<DiskRec> disks;
    for (uint32_t i = 0; i < count; ++i) {
        DiskRec d{v.b.substr(off + 253ull * i, 253), {}};
        EXPECT_EQ(word_sum(d.raw, 0, 252), 0u) << "disk record " << i;
        for (uint32_t k = 0; k < d.num_parts(); ++k) {
            PartRec p{v.b.substr(d.parts_offset() + 391ull * k, 391)};
            EXPECT_EQ(p.raw.substr(0, 8), "VYX.PART");
            EXPECT_EQ(word_sum(p.raw, 0, 388), 0u) << "partition record " << k;
            d.parts.push_back(p);
        }
        disks.push_back(d);
    }
    return disks;
}
inline std::vector<DiskRec> leading_disks(const Volume& v) {
    return disk_table(v, v.h64(0x66), v.h32(0x62));
}
inline std::vector<DiskRec> trailing_disks(const Volume& v) {
    return disk_table(v, v.t64(0x218), v.t32(0x214));
}

// The volumes of one snapshot in a host folder.
class Snapshot {
public:
    Snapshot(std::string folder, int first, std::string base = "vxbackup")
        : m_folder(std::move(folder)), m_base(std::move(base)), m_first(first) {}

    std::string path(int n) const { return m_folder + "/" + m_base + std::to_string(n) + ".vyx"; }
    const Volume& vol(int n) {
        auto it = m_vols.find(n);
        if (it == m_vols.end()) it = m_vols.emplace(n, Volume{testkit::read_file(path(n))}).first;
        return it->second;
    }
    int first() const { return m_first; }
    // total_vol of the first volume's header.
    int total() { return (int)vol(m_first).header_total_vol(); }
    // The final partition records (the first volume's leading disk area).
    std::vector<PartRec> parts() {
        std::vector<PartRec> all;
        for (const DiskRec& d : leading_disks(vol(m_first)))
            for (const PartRec& p : d.parts) all.push_back(p);
        return all;
    }

    // The partition's run list, read from run_vol on and continued at each next volume's data start.
    std::vector<flat_run> runs(const PartRec& p) {
        std::string bytes;
        uint64_t left = p.run_bytes(), off = p.run_offset();
        int v = (int)p.run_vol();
        while (left) {
            const Volume& vv = vol(v);
            const uint64_t n = std::min(left, vv.loc_table_offset() - off);
            EXPECT_EQ(n % 8, 0u);
            bytes += vv.b.substr(off, n);
            left -= n;
            if (!left) break;
            ++v;
            if (v >= m_first + total()) {
                ADD_FAILURE() << "run list runs past the snapshot";
                break;
            }
            off = vol(v).data_start();
        }
        std::vector<flat_run> r(bytes.size() / 8);
        if (!r.empty()) std::memcpy(r.data(), bytes.data(), r.size() * 8);
        return r;
    }

    // The partition's data stream, every frame checked: magics, lengths inside the data area, stored CRC
    // (0 unless expected), zlib and plain CRC.
    std::string stream(const PartRec& p, bool stored_crc = false) {
        std::string s;
        for (int v = (int)p.start_vol(); v <= (int)p.end_vol(); ++v) {
            const Volume& vv = vol(v);
            const uint32_t index = v == (int)p.start_vol() ? p.unit_info_index() : 0;
            EXPECT_LT(index, vv.unit_info_count()) << "volume " << v;
            if (index >= vv.unit_info_count()) break;
            const UnitInfo ui = unit_info(vv, index);
            EXPECT_EQ(ui.loc_bytes % 8, 0u);
            const uint32_t n = ui.loc_bytes / 8;
            for (uint32_t i = 0; i < n; ++i) {
                const uint64_t at = vv.loc_table_offset() + ui.loc_offset + 8ull * i;
                const uint64_t off = vv.h64(at);
                const uint64_t end = i + 1 < n ? vv.h64(at + 8) : ui.data_end;
                EXPECT_GE(off, vv.data_start());
                EXPECT_LE(end, vv.loc_table_offset());
                const uint64_t len = end - off;
                EXPECT_GT(len, 16u);
                EXPECT_LE(len, 0x24000u);
                if (len <= 16 || len > 0x24000 || end > vv.b.size()) return s;
                const std::string f = vv.b.substr(off, len);
                EXPECT_EQ(f.substr(0, 4), "HOLE");
                EXPECT_EQ(f.substr(len - 12, 4), "IOLF");
                const uint32_t plain = le32(f, len - 8), stored = le32(f, len - 4);
                const uint32_t zcrc = (uint32_t)crc32(0L, (const Bytef*)f.data() + 4, (uInt)(len - 16));
                if (stored_crc)
                    EXPECT_EQ(stored, zcrc);
                else
                    EXPECT_EQ(stored, 0u);
                std::string unit(COMPRESS_UNIT_SIZE, '\0');
                uLongf ulen = COMPRESS_UNIT_SIZE;
                EXPECT_EQ(
                    uncompress((Bytef*)unit.data(), &ulen, (const Bytef*)f.data() + 4, (uLong)(len - 16)),
                    Z_OK);
                EXPECT_EQ(ulen, (uLongf)COMPRESS_UNIT_SIZE);
                EXPECT_EQ(plain, (uint32_t)crc32(0L, (const Bytef*)unit.data(), COMPRESS_UNIT_SIZE));
                s += unit;
            }
        }
        return s;
    }

    // The partition as the snapshot holds it: its runs' sectors from the stream, zeros elsewhere.
    std::string image(const PartRec& p, bool stored_crc = false) {
        const std::vector<flat_run> r = runs(p);
        const std::string s = stream(p, stored_crc);
        std::string img(p.sectors() * 512, '\0');
        uint64_t pos = 0;
        for (const flat_run& x : r) {
            const uint64_t bytes = (uint64_t)x.Number * 512;
            if ((uint64_t)x.Begin * 512 + bytes > img.size() || pos + bytes > s.size()) {
                ADD_FAILURE() << "run " << x.Begin << "+" << x.Number << " outside the partition or stream";
                break;
            }
            img.replace((size_t)x.Begin * 512, bytes, s, pos, bytes);
            pos += bytes;
        }
        return img;
    }

private:
    std::string m_folder, m_base;
    int m_first;
    std::map<int, Volume> m_vols;
};

// What the partition holds in its runs, zeros elsewhere.
inline std::string expected_image(const std::string& content, const std::vector<flat_run>& runs) {
    std::string img(content.size(), '\0');
    for (const flat_run& r : runs)
        img.replace((size_t)r.Begin * 512, (size_t)r.Number * 512, content, (size_t)r.Begin * 512,
                    (size_t)r.Number * 512);
    return img;
}

} // namespace wtest
