// Tests only: a small writer of image volume files (format 3.1 to 3.4), independent of the library's
// own code, so the reader is checked against records built here byte by byte. It writes the nine parts
// of every volume, splits a snapshot over volumes by a byte limit (a run list or a partition's units may
// continue in the next volume) and reports where each record landed, so tests can damage them.
#pragma once
#include "QorDisk.h"
#include "QorRun.h"
#include "imgformat.h"

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace imgtest {

// Adds up the bytes as little-endian 32-bit words, wrapping at 2^32. When n is not a multiple of
// 4, the last n % 4 bytes do not enter the sum.
inline uint32_t sum32(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    uint32_t s = 0;
    for (size_t i = 0; i + 4 <= n; i += 4)
        s += (uint32_t)b[i] | (uint32_t)b[i + 1] << 8 | (uint32_t)b[i + 2] << 16 | (uint32_t)b[i + 3] << 24;
    return s;
}

// Stores the checksum of the record of n bytes whose checksum field lies at field.
inline void seal(uint8_t* record, size_t n, size_t field) {
    // The field must count as zero while the sum is taken. Storing the negated sum then makes all
    // the words of the record add up to 0, as long as field is a multiple of 4. If the other words
    // sum to 5, the field becomes 0xFFFFFFFB.
    std::memset(record + field, 0, 4);
    const uint32_t v = 0u - sum32(record, n);
    std::memcpy(record + field, &v, 4);
}
template <class T> void seal(T& record, size_t field) {
    seal(reinterpret_cast<uint8_t*>(&record), sizeof record, field);
}

// Packs from the top bit down: century (from bit 27), year in the century (20), month (16), day
// (11), hour (6), minute (0). Since larger units sit higher, packed values compare in time order.
// 2024-05-17 10:30 gives 0xA1858A9E.
inline uint32_t pack_time(int year, int month, int day, int hour, int minute) {
    return (uint32_t)(year / 100) << 27 | (uint32_t)(year % 100) << 20 | (uint32_t)month << 16 |
           (uint32_t)day << 11 | (uint32_t)hour << 6 | (uint32_t)minute;
}

// One step of the SplitMix64 generator. It is a bijection on 64-bit values, so different inputs
// give different outputs, and it needs no state of its own.
inline uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The contents of sector s of a partition as snapshot "tag" saw it: random (incompressible) or a
// compressible text; either way different for every tag and sector.
inline void sector_bytes(uint32_t tag, uint32_t s, bool random, uint8_t* out) {
    if (random) {
        uint64_t state = (uint64_t)tag << 32 | s;
        for (int i = 0; i < 512; i += 8) {
            const uint64_t v = mix(state++ * 0x100000001B3ull);
            std::memcpy(out + i, &v, 8);
        }
        return;
    }
    char line[64];
    // The fixed-width hex fields make the text 29 characters long for every tag and sector. It is
    // repeated without a terminator to fill the sector: 17 full copies and the first 19 characters
    // of another.
    const int n = std::snprintf(line, sizeof line, "tag %08x sector %08x ", tag, s);
    for (int i = 0; i < 512; ++i) out[i] = (uint8_t)line[i % n];
}

// Describes one partition to write. Most values go straight into its record through init_record();
// runs and the content fields decide what the units hold.
struct Part {
    uint64_t start = 2048;
    uint64_t sectors = 8192;
    uint8_t type = PART_TYPE_NTFS;
    uint32_t flags = 0; // PART_FLAG_LOGICAL for a logical partition
    char letter = 'C';
    // The order matters: the sectors are joined in list order into one stream, which is then cut
    // into units.
    std::vector<flat_run> runs; // the stored sectors, relative to the partition
    uint32_t tag = 1;           // what sector_bytes() calls the contents
    bool random = false;
    // Called with the sector number relative to the partition and a 512-byte buffer to fill. The
    // buffer is zero beforehand, so sectors left untouched read as zeros.
    std::function<void(uint32_t sector, uint8_t* out)> content; // overrides tag and random
    // Also sets the order in the volume: nonzero puts the run list before the units, zero puts it
    // after them.
    uint32_t self_contained = 1;
    uint32_t part_signature = 0x51600001;
    uint32_t parent_seq = 0, parent_time = 0, parent_first_vol = 0;
};

struct Disk {
    QOR_DISK_GEOMETRY geometry{1044, 255, 63, 255 * 63, 16777216};
    std::string model = "QOR TEST DISK";
    // Number of generated sectors placed ahead of this disk's partition records in every disk
    // area. It adds 512 bytes each to both copies in every volume, which counts against the volume
    // limit.
    uint32_t mbr_sectors = 63;
    uint64_t ext_start = 0, ext_length = 0;
    std::vector<Part> parts;
};

struct Snapshot {
    std::string folder; // host folder
    std::string base = "vxbackup";
    // Volume numbers, and with them the file names, count up from here. With first_vol 3 the third
    // volume is number 5.
    uint32_t first_vol = 0;
    uint32_t kind = 1;
    uint32_t time = pack_time(2024, 5, 17, 10, 30);
    uint32_t inner_seq = 0;
    uint32_t signature = 0x5EED0001;
    std::u16string comment = u"test snapshot";
    int level = 1;
    // Compared with an estimate before more data is added, so it steers the splitting and is no
    // hard cap. A limit below the size of the fixed parts still yields volumes, each with at least
    // some data.
    uint64_t max_volume_bytes = 0; // 0: one volume
    uint32_t version_major = 3;    // 1.0, 3.0 to 3.4
    uint32_t version_minor = 4;
    bool stored_crc = false;
    std::vector<Disk> disks;
};

// Where things landed, per volume.
struct Frame {
    uint64_t offset; // of the frame in its volume
    // Includes the marks and checksums around the compressed data, where the version has them.
    uint32_t length;
    uint32_t part, unit; // partition index over the snapshot (disk order), unit number
};
struct Volume {
    std::string path;
    uint32_t number = 0;
    uint64_t data_start = 0, loc_table_offset = 0, unit_info_offset = 0, tailer_offset = 0;
    uint64_t disk_table_offset = 0;     // leading disk table
    std::vector<uint64_t> part_records; // leading copies, per partition over the snapshot
    std::vector<VYX_UNIT_INFO> unit_info;
    std::vector<uint64_t> locations;
    std::vector<Frame> frames;
};
struct Result {
    std::vector<Volume> volumes;
    std::vector<PART_ON_IMAGE> records; // final partition records, per partition over the snapshot
};

// Builds each volume as bytes in memory and writes files only at the end, because the headers,
// tailers and partition records hold values known only once the last volume is closed. m_v is the
// volume being filled, and m_closed keeps the finished ones until finish() fills in those values.
class Builder {
public:
    // Only a reference is kept, so the snapshot must outlive the builder.
    explicit Builder(const Snapshot& s) : m_s(s) {}

    // Meant to be called once per builder, since the partition and volume lists are only appended
    // to. The records must be set up before open_volume(), which copies them into the leading disk
    // area.
    Result write() {
        for (size_t d = 0; d < m_s.disks.size(); ++d)
            for (size_t p = 0; p < m_s.disks[d].parts.size(); ++p) m_parts.push_back({d, p});
        m_records.assign(m_parts.size(), PART_ON_IMAGE{});
        for (size_t i = 0; i < m_parts.size(); ++i) init_record(i);
        open_volume();
        for (size_t i = 0; i < m_parts.size(); ++i) {
            const Part& p = part(i);
            if (p.self_contained) write_runs(i);
            write_units(i);
            if (!p.self_contained) write_runs(i);
        }
        close_volume(true);
        finish();
        Result r;
        r.volumes = m_volumes;
        r.records = m_records;
        return r;
    }

private:
    struct Ref {
        size_t disk, part;
    };
    // A volume under construction, with the offsets finish() needs to go back and overwrite its
    // records.
    struct Open {
        std::vector<uint8_t> bytes;
        Volume info;
        std::vector<uint64_t> disk_areas; // offsets of every disk area (leading and trailing)
        uint64_t comment_offset = 0;
    };

    const Part& part(size_t i) const { return m_s.disks[m_parts[i].disk].parts[m_parts[i].part]; }

    // Fills what is known from the description alone. Volume numbers, offsets and byte counts
    // follow in write_runs() and write_units(), and the checksum in finish().
    void init_record(size_t i) {
        const Part& p = part(i);
        PART_ON_IMAGE& r = m_records[i];
        std::memcpy(r.magic, VYX_PART_MAGIC, 8);
        r.boot_flag = i == 0;
        r.start = p.start;
        r.type = p.type;
        r.sectors = p.sectors;
        r.letter = p.letter;
        r.dev_num = (int)i + 1;
        r.flags = p.flags;
        r.part_entry[4] = p.type;
        uint64_t stored = 0;
        for (const flat_run& f : p.runs) stored += f.Number;
        r.used_sectors = stored;
        // The minimum keeps the unsigned subtraction from wrapping when the runs hold more sectors
        // than the partition: 10000 stored of 8192 gives 0 free.
        r.free_sectors = p.sectors - std::min<uint64_t>(stored, p.sectors);
        r.self_contained = p.self_contained;
        r.part_signature = p.part_signature;
        r.parent_seq = p.parent_seq;
        r.parent_time = p.parent_time;
        r.parent_first_vol = r.parent_first_vol2 = p.parent_first_vol;
    }

    // Versions before 3.2 keep the comment as 8-bit text (here: the low bytes of the characters).
    bool before(uint32_t major, uint32_t minor) const {
        return m_s.version_major < major || (m_s.version_major == major && m_s.version_minor < minor);
    }
    bool narrow_comment() const { return before(3, 2); }
    // Version 1.0 partition records end after unit_info_index.
    size_t record_bytes() const { return before(2, 0) ? PART_ON_IMAGE_V10_SIZE : sizeof(PART_ON_IMAGE); }
    // Counts the terminator and must agree with what put_comment() writes. "test snapshot" has 13
    // characters, so it takes 14 bytes as 8-bit text and 28 otherwise.
    uint32_t comment_bytes() const {
        return (uint32_t)(narrow_comment() ? m_s.comment.size() + 1 : m_s.comment.size() * 2 + 2);
    }

    void put(const void* data, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(data);
        m_v.bytes.insert(m_v.bytes.end(), b, b + n);
    }
    // The buffer starts at the beginning of the volume, so its size is also the file offset of the
    // next byte.
    uint64_t pos() const { return m_v.bytes.size(); }

    // Must follow the layout of put_disk_area(), as estimate() uses it to reserve room for the
    // trailing copy.
    uint64_t disk_area_bytes() const {
        uint64_t n = 0;
        for (const Disk& d : m_s.disks)
            n += (uint64_t)d.mbr_sectors * 512 + d.parts.size() * record_bytes() + 253;
        return n;
    }

    void put_comment() {
        if (narrow_comment()) {
            for (char16_t c : m_s.comment) {
                const uint8_t b = (uint8_t)c;
                put(&b, 1);
            }
            const uint8_t z = 0;
            put(&z, 1);
            return;
        }
        for (char16_t c : m_s.comment) {
            // Splitting the character by hand writes the low byte first whatever the byte order of
            // the host.
            const uint8_t b[2] = {(uint8_t)c, (uint8_t)(c >> 8)};
            put(b, 2);
        }
        const uint8_t z[2] = {0, 0};
        put(z, 2);
    }

    // Writes a disk area; returns the offset of its disk table.
    uint64_t put_disk_area(bool leading) {
        m_v.disk_areas.push_back(pos());
        std::vector<VYX_IMAGE_DISK> table;
        size_t index = 0;
        for (size_t d = 0; d < m_s.disks.size(); ++d) {
            const Disk& disk = m_s.disks[d];
            VYX_IMAGE_DISK rec;
            std::memset(&rec, 0, sizeof rec);
            std::memcpy(rec.magic, VYX_DISK_MAGIC, 8);
            rec.disk_geometry = disk.geometry;
            std::strncpy(rec.model, disk.model.c_str(), 32);
            rec.disk_type = DEVICE_SATA;
            rec.ext_start = disk.ext_start;
            rec.ext_length = disk.ext_length;
            rec.ext_end = disk.ext_length ? disk.ext_start + disk.ext_length - 1 : 0;
            rec.mbr_sectors = disk.mbr_sectors;
            rec.mbr_offset = pos();
            for (uint32_t s = 0; s < disk.mbr_sectors; ++s) {
                uint8_t sector[512];
                // The tag depends only on the disk, so the leading and trailing copies in all
                // volumes hold the same bytes.
                sector_bytes(0xB007 + (uint32_t)d, s, false, sector);
                put(sector, 512);
            }
            rec.num_parts = (uint32_t)disk.parts.size();
            rec.parts_offset = pos();
            // index runs on across the disks and so matches the order of m_records and m_parts.
            for (size_t p = 0; p < disk.parts.size(); ++p, ++index) {
                if (leading) m_v.info.part_records.push_back(pos());
                put(&m_records[index], record_bytes()); // sealed when the snapshot is finished
            }
            rec.boot_kind = d == 0 ? 2 : 1;
            rec.mbr_signature = 0x51A70000 + (uint32_t)d;
            // This record can be sealed at once, since nothing in it changes later. Its offsets
            // point into this very disk area, so the leading and trailing tables differ.
            seal(rec, offsetof(VYX_IMAGE_DISK, checksum));
            table.push_back(rec);
        }
        const uint64_t at = pos();
        for (const VYX_IMAGE_DISK& rec : table) put(&rec, sizeof rec);
        return at;
    }

    // Called twice per volume: open_volume() uses it to reserve the space, and finish() builds it
    // again with the offsets, the volume total and the checksum, which are left zero here.
    VYX_IMAGE_HEADER header(uint32_t number) const {
        VYX_IMAGE_HEADER h;
        std::memset(&h, 0, sizeof h);
        h.size = sizeof h;
        std::memcpy(h.magic, VYX_IMAGE_MAGIC, 9);
        h.version_major = m_s.version_major;
        h.version_minor = m_s.version_minor;
        h.signature = m_s.signature;
        h.time = m_s.time;
        h.compression = (uint32_t)m_s.level;
        h.unit_size = COMPRESS_UNIT_SIZE;
        h.comment_bytes = comment_bytes();
        h.num_disks = (uint32_t)m_s.disks.size();
        h.volume = number;
        h.kind = m_s.kind;
        h.first_vol = m_s.first_vol;
        h.main_vol = m_s.first_vol;
        h.inner_seq = m_s.inner_seq;
        // The top five bits of the packed time are the century, so 2024 gives 20.
        h.local_time[0] = (uint8_t)(m_s.time >> 27);
        return h;
    }

    // Starts from an empty volume and writes everything that precedes the data. The number relies
    // on close_volume() having added the previous volume to m_volumes. No segment is begun here;
    // split() or write_units() does that.
    void open_volume() {
        m_v = Open{};
        m_v.info.number = m_s.first_vol + (uint32_t)m_volumes.size();
        m_v.info.path = m_s.folder + "/" + m_s.base + std::to_string(m_v.info.number) + ".vyx";
        VYX_IMAGE_HEADER h = header(m_v.info.number);
        put(&h, sizeof h);
        m_v.comment_offset = pos();
        put_comment();
        m_v.info.disk_table_offset = put_disk_area(true);
        m_v.info.data_start = pos();
    }

    // Completes the segment of the partition being written and the trailing parts.
    void close_volume(bool last) {
        // Has to come first: the segment's data_end is the current position, which the tables
        // below would move.
        if (m_open_part >= 0) end_segment();
        m_v.info.loc_table_offset = pos();
        for (uint64_t l : m_v.info.locations) put(&l, 8);
        m_v.info.unit_info_offset = pos();
        for (const VYX_UNIT_INFO& u : m_v.info.unit_info) put(&u, sizeof u);
        const uint64_t trailing_table = put_disk_area(false);
        const uint64_t trailing_comment = pos();
        put_comment();
        VYX_IMAGE_TAILER t;
        std::memset(&t, 0, sizeof t);
        t.unit_info_count = (uint32_t)m_v.info.unit_info.size();
        t.unit_info_offset = m_v.info.unit_info_offset;
        t.num_disks = (uint32_t)m_s.disks.size();
        t.disk_table_offset = trailing_table;
        t.comment_offset = trailing_comment;
        t.comment_bytes = comment_bytes();
        t.last_vol = last;
        t.data_start = m_v.info.data_start;
        t.loc_table_offset = m_v.info.loc_table_offset;
        t.version_major = m_s.version_major;
        t.version_minor = m_s.version_minor;
        std::memcpy(t.magic, VYX_IMAGE_MAGIC, 9);
        t.size = sizeof t;
        m_v.info.tailer_offset = pos();
        put(&t, sizeof t);
        // The tailer is stored without its volume total and checksum, because the number of
        // volumes is not known yet. The bytes stay in memory for finish().
        m_closed.push_back(m_v);
        m_volumes.push_back(m_v.info);
    }

    // Size the volume would have if next more bytes were added and it were closed then: the bytes
    // so far plus the location table, unit infos, disk area, comment and a fixed remainder. One
    // extra unit info is allowed for.
    uint64_t estimate(uint64_t next) const {
        return pos() + 92 * (m_v.info.unit_info.size() + 1) + comment_bytes() +
               8 * m_v.info.locations.size() + disk_area_bytes() + next + 601;
    }
    bool full(uint64_t next) const { return m_s.max_volume_bytes && estimate(next) >= m_s.max_volume_bytes; }

    void split() {
        // close_volume() ends the segment and resets m_open_part, so the partition is remembered
        // first. It is -1 while a run list is written, and then no segment is begun in the new
        // volume.
        const int open = m_open_part;
        close_volume(false);
        open_volume();
        if (open >= 0) begin_segment((size_t)open);
    }

    // A segment is the stretch of one partition's units inside one volume, with one unit info
    // each. A partition split over three volumes gets three of them.
    void begin_segment(size_t i) {
        VYX_UNIT_INFO u;
        std::memset(&u, 0, sizeof u);
        u.data_start = pos();
        // Byte offset into this volume's own location table. If 5 units precede the segment it is
        // 40, and 3 units of its own later give loc_bytes 24.
        u.loc_offset = 8 * m_v.info.locations.size();
        m_v.info.unit_info.push_back(u);
        m_open_part = (int)i;
        // Overwritten at each new segment, so it ends up as the last volume in which the partition
        // has one.
        m_records[i].end_vol = m_v.info.number;
    }
    void end_segment() {
        VYX_UNIT_INFO& u = m_v.info.unit_info.back();
        u.data_end = pos();
        u.loc_bytes = (uint32_t)(8 * m_v.info.locations.size() - u.loc_offset);
        m_open_part = -1;
    }

    void write_runs(size_t i) {
        const Part& p = part(i);
        PART_ON_IMAGE& r = m_records[i];
        r.run_bytes = (uint32_t)(p.runs.size() * 8);
        // Done before run_vol and run_offset are taken, so that a split here moves both to the new
        // volume.
        if (full(1024)) split();
        r.run_vol = m_v.info.number;
        r.run_offset = pos();
        for (size_t b = 0; b < p.runs.size(); b += VYX_RUN_BLOCK) {
            const size_t n = std::min<size_t>(VYX_RUN_BLOCK, p.runs.size() - b);
            // Splits fall only between blocks of VYX_RUN_BLOCK runs, so a block is never cut by
            // the end of a volume. The record names only where the list starts.
            if (full(8 * n)) split();
            put(p.runs.data() + b, 8 * n);
        }
    }

    // Joins the runs into one stream of sectors and fills out with the 256 that belong to unit.
    // With runs of 200 sectors at 100 and 100 at 1000, unit 0 ends with sector 1055, and unit 1
    // holds 1056 to 1099 followed by zeros. It walks the runs from the start each time, so large
    // partitions get slow.
    void stream_unit(size_t i, uint64_t unit, uint8_t* out) const {
        const Part& p = part(i);
        std::memset(out, 0, COMPRESS_UNIT_SIZE);
        uint64_t position = 0;
        for (const flat_run& f : p.runs) {
            for (uint32_t k = 0; k < f.Number; ++k, ++position) {
                if (position / 256 < unit) continue;
                // Positions only grow, so nothing after this point can belong to the unit.
                if (position / 256 > unit) return;
                uint8_t* at = out + (position % 256) * 512;
                if (p.content)
                    p.content(f.Begin + k, at);
                else
                    sector_bytes(p.tag, f.Begin + k, p.random, at);
            }
        }
    }

    void write_units(size_t i) {
        const Part& p = part(i);
        PART_ON_IMAGE& r = m_records[i];
        uint64_t sectors = 0;
        for (const flat_run& f : p.runs) sectors += f.Number;
        // There is always one unit more than the full ones: 300 sectors give 2 units, exactly 512
        // give 3 with the last all zeros, and a partition without runs still gets one.
        const uint64_t units = sectors / 256 + 1;
        begin_segment(i);
        // Read after begin_segment(), so volume and index name the partition's first segment.
        // Later segments do not change them.
        r.start_vol = m_v.info.number;
        r.unit_info_index = (uint32_t)m_v.info.unit_info.size() - 1;
        std::vector<uint8_t> plain(COMPRESS_UNIT_SIZE), z(compressBound(COMPRESS_UNIT_SIZE));
        // Bytes added around the compressed data: none before 3.1, then 12 for the start mark, end
        // mark and checksum of the plain data, and from 3.4 on 16 with the checksum of the stored
        // data.
        const uint32_t overhead = before(3, 1) ? 0 : before(3, 4) ? 12 : 16;
        for (uint64_t u = 0; u < units; ++u) {
            stream_unit(i, u, plain.data());
            // compress2() replaces zn with the compressed length, so the full capacity has to be
            // set again for each unit.
            uLongf zn = z.size();
            if (compress2(z.data(), &zn, plain.data(), COMPRESS_UNIT_SIZE, m_s.level) != Z_OK)
                throw std::runtime_error("compress2");
            const uint32_t start = COMPRESS_UNIT_START_MAGIC, end = COMPRESS_UNIT_END_MAGIC;
            const uint32_t plain_crc = (uint32_t)crc32(0, plain.data(), COMPRESS_UNIT_SIZE);
            const uint32_t stored_crc = m_s.stored_crc ? (uint32_t)crc32(0, z.data(), (uInt)zn) : 0;
            m_v.info.frames.push_back({pos(), (uint32_t)(zn + overhead), (uint32_t)i, (uint32_t)u});
            // The location is that of the start mark, or of the compressed data itself where the
            // version has no marks.
            m_v.info.locations.push_back(pos());
            if (overhead) put(&start, 4);
            put(z.data(), zn);
            if (overhead) {
                put(&end, 4);
                put(&plain_crc, 4);
            }
            if (overhead == 16) put(&stored_crc, 4);
            // Counts whole units, including the zeros that pad the last one.
            r.plain_bytes += COMPRESS_UNIT_SIZE;
            r.stored_bytes += zn + overhead;
            // Reserves the plain size, since the next unit's compressed size is not known yet. The
            // check also follows the last unit, so a partition may end with an empty segment in a
            // new volume.
            if (full(COMPRESS_UNIT_SIZE)) split();
        }
        end_segment();
    }

    // Fills in what was unknown while the volumes were built, then writes the files. The partition
    // records are sealed first, because the sealed bytes are copied into every disk area of every
    // volume.
    void finish() {
        const uint32_t total = (uint32_t)m_closed.size();
        for (PART_ON_IMAGE& r : m_records)
            seal(reinterpret_cast<uint8_t*>(&r), record_bytes(), offsetof(PART_ON_IMAGE, checksum));
        for (size_t v = 0; v < m_closed.size(); ++v) {
            Open& o = m_closed[v];
            // Final partition records in every disk area.
            for (uint64_t area : o.disk_areas) {
                // Retraces put_disk_area(): for each disk the MBR sectors, then its partition
                // records. A change to that layout must be made here too, or the records land on
                // other data.
                uint64_t at = area;
                size_t index = 0;
                for (const Disk& d : m_s.disks) {
                    at += (uint64_t)d.mbr_sectors * 512;
                    for (size_t p = 0; p < d.parts.size(); ++p, ++index, at += record_bytes())
                        std::memcpy(o.bytes.data() + at, &m_records[index], record_bytes());
                }
            }
            VYX_IMAGE_HEADER h = header(o.info.number);
            h.comment_offset = (int64_t)o.comment_offset;
            h.disk_table_offset = (int64_t)o.info.disk_table_offset;
            // The total stands only in the first volume's header and the last volume's tailer.
            // With three volumes, both hold 3 and the other headers and tailers hold 0.
            h.total_vol = v == 0 ? total : 0;
            seal(h, offsetof(VYX_IMAGE_HEADER, checksum));
            std::memcpy(o.bytes.data(), &h, sizeof h);
            VYX_IMAGE_TAILER t;
            std::memcpy(&t, o.bytes.data() + o.info.tailer_offset, sizeof t);
            t.total_vol = v + 1 == m_closed.size() ? total : 0;
            seal(t, offsetof(VYX_IMAGE_TAILER, checksum));
            std::memcpy(o.bytes.data() + o.info.tailer_offset, &t, sizeof t);
            std::ofstream f(o.info.path, std::ios::binary | std::ios::trunc);
            f.write(reinterpret_cast<const char*>(o.bytes.data()), (std::streamsize)o.bytes.size());
            // Also reached when the file could not be opened, for example because the folder does
            // not exist.
            if (!f) throw std::runtime_error("write " + o.info.path);
        }
    }

    const Snapshot& m_s;
    std::vector<Ref> m_parts;
    std::vector<PART_ON_IMAGE> m_records;
    Open m_v;
    std::vector<Open> m_closed;
    std::vector<Volume> m_volumes;
    // Index of the partition whose segment is open, or -1 between segments.
    int m_open_part = -1;
};

inline Result write_snapshot(const Snapshot& s) {
    return Builder(s).write();
}

// ---- damage ----

inline std::string read_all(const std::string& path) {
    // A file that cannot be opened gives an empty string, not an error.
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}
inline void write_all(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), (std::streamsize)bytes.size());
}
// Changes the byte without resealing anything, so a checksum covering it no longer matches. A
// second call with the same mask restores the file. An offset past the end throws
// std::out_of_range, and a mask of 0 changes nothing.
inline void flip(const std::string& path, uint64_t offset, uint8_t mask = 0x5A) {
    std::string b = read_all(path);
    b.at(offset) = (char)(b.at(offset) ^ mask);
    write_all(path, b);
}
// Rewrites a record of type T at offset through edit and seals it again (its checksum field at field).
template <class T>
void patch(const std::string& path, uint64_t offset, size_t field, std::function<void(T&)> edit,
           size_t bytes = sizeof(T)) {
    std::string b = read_all(path);
    T rec;
    // With bytes below sizeof(T), as for version 1.0 partition records, the rest of rec stays zero
    // and is not written back.
    std::memset(&rec, 0, sizeof rec);
    std::memcpy(&rec, b.data() + offset, bytes);
    // T has to be named in the call, as it cannot be deduced from a lambda. The range offset to
    // offset + bytes must lie inside the file.
    edit(rec);
    // Passing (size_t)-1 as field skips the sealing, so the edit can set the checksum itself or
    // leave it stale.
    if (field != (size_t)-1) seal(reinterpret_cast<uint8_t*>(&rec), bytes, field);
    std::memcpy(b.data() + offset, &rec, bytes);
    write_all(path, b);
}

} // namespace imgtest
