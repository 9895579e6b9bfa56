// The NTFS reader: every value taken from the volume is range-checked before use.
#include "ntfs_volume.h"
#include <qorwin.h>
#include <algorithm>
#include <cstring>
#include <deque>
#include <set>

namespace qorntfs {

namespace {

// Limits that no sound volume reaches; they bound memory and work on a damaged one.
constexpr uint64_t kMaxClusters = 1ull << 48;    // clusters of a volume, vcns of a file
// Only a non-resident list needs this cap, since a resident one already fits inside its record.
// find_attribute tests it before it allocates the buffer.
constexpr uint64_t kMaxAttrListBytes = 4u << 20; // an $ATTRIBUTE_LIST
// Tested for each extent while it is decoded, and again in assemble over the sum of all extents.
constexpr size_t kMaxExtents = 4u << 20;         // runs of one attribute
constexpr size_t kMaxListEntries = 1u << 20;     // entries of an attribute list we follow
constexpr uint32_t kReadChunkSectors = 256;      // one read through the partition operations

// Reads byte by byte, so p needs no alignment and the host's byte order plays no part.
uint16_t le16(const uint8_t* p) {
    return (uint16_t)(p[0] | p[1] << 8);
}
// The top byte is widened to unsigned before the shift, because a value such as 0x80 << 24 does
// not fit in an int.
uint32_t le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}
uint64_t le64(const uint8_t* p) {
    return le32(p) | (uint64_t)le32(p + 4) << 32;
}

// Zero needs its own test: 0 & (0 - 1) is 0 too and would pass for a power of two.
bool power_of_two(uint64_t v) {
    return v && !(v & (v - 1));
}

// Size in bytes from a boot-sector size byte: positive, clusters; negative, 2^-v bytes.
uint64_t size_from_byte(uint8_t v, uint32_t clusterBytes) {
    // With 4096-byte clusters, 0x01 gives 4096 bytes, while 0xF6 is -10 and gives 2^10 = 1024
    // bytes whatever the cluster size.
    int8_t s = (int8_t)v;
    if (s > 0) return (uint64_t)s * clusterBytes;
    // The result 0 marks an unusable byte; parse_boot refuses it through its lower bound of 512.
    if (s < -31 || s == 0) return 0;
    return 1ull << -s;
}

// Undoes the update sequence of a multi-sector record in place: the last two bytes of every 512-byte
// stride must carry the update sequence number and get back their saved value.
bool apply_fixups(uint8_t* b, uint32_t size, const char* magic) {
    if (size < 512 || size % 512 || memcmp(b, magic, 4) != 0) return false;
    const uint32_t ofs = le16(b + 4), count = le16(b + 6);
    // The array holds the number itself plus one saved value per stride, so a 1024-byte record
    // needs count 3. It must end by byte 510, or restoring the first stride's tail would overwrite
    // the array while it is still being read.
    if (count != size / 512 + 1 || ofs < 8 || ofs % 2 || ofs + 2 * count > 510) return false;
    const uint8_t* usa = b + ofs;
    for (uint32_t i = 1; i < count; ++i) {
        // Stride 1 ends at bytes 510 and 511, stride 2 at 1022 and 1023.
        uint8_t* end = b + i * 512 - 2;
        // A mismatch means that this stride was not written together with the rest. Earlier
        // strides are already restored by then, so after a failure the buffer is half converted
        // and has to be dropped.
        if (end[0] != usa[0] || end[1] != usa[1]) return false;
        end[0] = usa[2 * i];
        end[1] = usa[2 * i + 1];
    }
    return true;
}

// One attribute header inside a record, checked against the record's bounds.
struct AttrView {
    // p and value point into the record's buffer, so a view must not outlive that vector or a
    // change to it. The name is a copy.
    const uint8_t* p;
    uint32_t length;
    uint32_t type;
    bool nonresident;
    std::u16string name;
    // Resident.
    const uint8_t* value;
    uint32_t value_length;
    // Non-resident.
    uint64_t lowest_vcn, highest_vcn;
    // Counted from the start of the attribute, not of the record.
    uint16_t mp_offset;
    uint64_t allocated_size, data_size, initialized_size;
};

std::u16string utf16_at(const uint8_t* p, size_t chars) {
    std::u16string s(chars, u'\0');
    for (size_t i = 0; i < chars; ++i) s[i] = (char16_t)le16(p + 2 * i);
    return s;
}

// Walks the attributes of a checked record. f returns false to stop. Result: false when a header is
// damaged.
template <class F> bool for_each_attr(const std::vector<uint8_t>& rec, F f) {
    // The record must have passed apply_fixups and record_header_ok: the in-use size is taken as
    // the bound here and is not compared with the vector's size. A stop asked for by f still
    // returns true, so a callback that meets an error has to keep its own flag.
    const uint8_t* b = rec.data();
    const uint32_t inUse = le32(b + 24);
    uint32_t p = le16(b + 20);
    // Four bytes are enough for the end marker's type. Reaching the in-use size without a marker
    // also counts as a normal end.
    while (p + 4 <= inUse) {
        AttrView a{};
        a.p = b + p;
        a.type = le32(a.p);
        if (a.type == kAttrEnd) return true;
        if (p + 16 > inUse) return false;
        a.length = le32(a.p + 4);
        // The minimum of 16 makes the walk advance on every pass. inUse - p cannot wrap, because p
        // + 16 <= inUse was tested just before.
        if (a.length < 16 || a.length % 8 || a.length > inUse - p) return false;
        a.nonresident = a.p[8] != 0;
        const uint32_t nameLen = a.p[9], nameOfs = le16(a.p + 10);
        if (nameLen) {
            if (nameOfs + 2 * nameLen > a.length) return false;
            a.name = utf16_at(a.p + nameOfs, nameLen);
        }
        if (!a.nonresident) {
            if (a.length < 24) return false;
            a.value_length = le32(a.p + 16);
            const uint32_t vofs = le16(a.p + 20);
            // Compared by subtraction, since the sum of offset and a 32-bit value length could
            // wrap round.
            if (vofs > a.length || a.value_length > a.length - vofs) return false;
            a.value = a.p + vofs;
        } else {
            if (a.length < 64) return false;
            a.lowest_vcn = le64(a.p + 16);
            a.highest_vcn = le64(a.p + 24);
            a.mp_offset = le16(a.p + 32);
            a.allocated_size = le64(a.p + 40);
            a.data_size = le64(a.p + 48);
            a.initialized_size = le64(a.p + 56);
            // An offset equal to the length is accepted; the decoder then finds no pairs and
            // yields no runs.
            if (a.mp_offset < 64 || a.mp_offset > a.length) return false;
        }
        if (!f(a)) return true;
        p += a.length;
    }
    return true;
}

// Decodes the mapping pairs of a non-resident attribute extent into runs starting at its lowest vcn.
// Vcns stay below maxVcn, so that byte offsets (vcn x cluster size) never overflow.
bool decode_mapping_pairs(const AttrView& a, uint64_t totalClusters, uint64_t maxVcn,
                          std::vector<Extent>& out) {
    if (a.lowest_vcn > maxVcn) return false;
    // highest_vcn is -1 for an extent without clusters.
    const uint64_t limit = a.highest_vcn == ~0ull ? a.lowest_vcn : a.highest_vcn + 1;
    if (limit < a.lowest_vcn || limit > maxVcn) return false;
    uint64_t vcn = a.lowest_vcn;
    // Each location is stored as a signed distance from the previous run that has one. Starting
    // from 0 makes the first distance an absolute cluster number.
    int64_t lcn = 0;
    uint32_t p = a.mp_offset;
    while (p < a.length) {
        // The low nibble counts the length bytes and the high nibble the location bytes. The bytes
        // 21 18 34 56 give 0x18 clusters at lcn 0x5634. A following 11 08 E0 gives 8 clusters at
        // distance -0x20, thus lcn 0x5614.
        const uint8_t h = a.p[p];
        if (h == 0) break;
        const uint32_t lb = h & 0x0F, ob = h >> 4;
        if (lb == 0 || lb > 8 || ob > 8 || 1 + lb + ob > a.length - p) return false;
        const uint8_t* q = a.p + p + 1;
        uint64_t len = 0;
        for (uint32_t i = 0; i < lb; ++i) len |= (uint64_t)q[i] << (8 * i);
        if (q[lb - 1] & 0x80) return false; // a negative length
        // A zero length would add a run that covers nothing. vcn never exceeds limit, so the
        // subtraction cannot wrap.
        if (len == 0 || len > limit - vcn) return false;
        // No location bytes means a sparse run. It leaves lcn alone, so the next distance still
        // counts from the last run on disk.
        Extent e{vcn, 0, len, ob == 0};
        if (ob) {
            uint64_t d = 0;
            for (uint32_t i = 0; i < ob; ++i) d |= (uint64_t)q[lb + i] << (8 * i);
            // With one byte, 0xE0 becomes -32. Eight bytes already fill the value, and a shift by
            // 64 would be undefined.
            if (ob < 8 && (q[lb + ob - 1] & 0x80)) d |= ~0ull << (8 * ob); // sign extension
            int64_t next;
            if (__builtin_add_overflow(lcn, (int64_t)d, &next) || next < 0) return false;
            lcn = next;
            // The run's end must lie within the volume too, not just its first cluster.
            if ((uint64_t)lcn > totalClusters || len > totalClusters - (uint64_t)lcn) return false;
            e.lcn = (uint64_t)lcn;
        }
        if (out.size() >= kMaxExtents) return false;
        out.push_back(e);
        vcn += len;
        p += 1 + lb + ob;
    }
    // Runs that stop short of limit are accepted here. The gap shows later: assemble refuses a
    // piece that does not follow on, and read_runs fails on a vcn that no run covers.
    return true;
}

// One extent of an attribute as found in some record.
struct Piece {
    // Holds copies of the value and the decoded runs, so pieces stay valid after the record they
    // came from is gone.
    uint64_t lowest_vcn;
    bool resident;
    std::vector<uint8_t> value;
    std::vector<Extent> runs;
    uint64_t allocated_size, data_size, initialized_size;
};

bool name_matches(const AttrView& a, uint32_t type, std::u16string_view name) {
    return a.type == type && a.name == name;
}

// Collects the pieces of (type, name) in one record. False when the record is damaged.
bool collect_pieces(const std::vector<uint8_t>& rec, uint32_t type, std::u16string_view name,
                    const BootInfo& boot, std::vector<Piece>& pieces) {
    // Keeps vcn times cluster size within 2^62. Up to 16 KiB clusters the 2^48 limit is the
    // smaller one; with 2 MiB clusters the division gives 2^41. It needs a non-zero cluster size,
    // so parse_boot must have filled boot.
    const uint64_t maxVcn = std::min<uint64_t>(kMaxClusters, (1ull << 62) / boot.cluster_bytes);
    bool ok = true;
    bool walked = for_each_attr(rec, [&](const AttrView& a) {
        if (!name_matches(a, type, name)) return true;
        Piece pc{};
        pc.resident = !a.nonresident;
        if (pc.resident) {
            pc.lowest_vcn = 0;
            pc.value.assign(a.value, a.value + a.value_length);
            pc.data_size = pc.initialized_size = pc.allocated_size = a.value_length;
        } else {
            pc.lowest_vcn = a.lowest_vcn;
            pc.allocated_size = a.allocated_size;
            pc.data_size = a.data_size;
            pc.initialized_size = a.initialized_size;
            if (!decode_mapping_pairs(a, boot.total_clusters, maxVcn, pc.runs)) {
                // Returning false only stops the walk, which then reports success; this flag
                // carries the failure out of the callback.
                ok = false;
                return false;
            }
        }
        pieces.push_back(std::move(pc));
        return true;
    });
    return walked && ok;
}

// Puts the pieces of an attribute together: one resident piece, or non-resident pieces that follow each
// other without a gap from vcn 0.
bool assemble(std::vector<Piece>& pieces, Attribute& out) {
    if (pieces.empty()) return false;
    // Pieces arrive in the order of the records read, which need not be vcn order.
    std::sort(pieces.begin(), pieces.end(),
              [](const Piece& a, const Piece& b) { return a.lowest_vcn < b.lowest_vcn; });
    if (pieces[0].resident) {
        // A resident value cannot be continued, so a second piece of the same type and name is a
        // contradiction.
        if (pieces.size() != 1) return false;
        out.resident = true;
        out.value = std::move(pieces[0].value);
        out.data_size = out.initialized_size = out.allocated_size = out.value.size();
        return true;
    }
    if (pieces[0].lowest_vcn != 0) return false;
    out.resident = false;
    // The sizes come from the piece at vcn 0 alone; those of later pieces are ignored.
    out.allocated_size = pieces[0].allocated_size;
    out.data_size = pieces[0].data_size;
    out.initialized_size = pieces[0].initialized_size;
    if (out.data_size > out.allocated_size || out.initialized_size > out.data_size) return false;
    uint64_t vcn = 0;
    for (auto& pc : pieces) {
        // vcn is where the previous runs ended. If the first piece covers 0 to 99, the next must
        // start at 100: a start at 120 leaves a gap, and a repeated piece at 0 fails as well.
        if (pc.resident || pc.lowest_vcn != vcn) return false;
        for (auto& e : pc.runs) {
            if (out.runs.size() >= kMaxExtents) return false;
            out.runs.push_back(e);
            vcn = e.vcn + e.length;
        }
    }
    return true;
}

} // namespace

// Fills out only when every check has passed. A null out is allowed and turns the call into a
// plain test.
bool parse_boot(const uint8_t* b, size_t length, BootInfo* out) {
    if (!b || length < 512) return false;
    if (memcmp(b + 3, "NTFS    ", 8) != 0 || b[510] != 0x55 || b[511] != 0xAA) return false;
    BootInfo bi;
    bi.bytes_per_sector = le16(b + 0x0B);
    if (bi.bytes_per_sector < 512 || bi.bytes_per_sector > 4096 || !power_of_two(bi.bytes_per_sector))
        return false;
    // Sectors per cluster: up to 0x80 the count itself, above it 2^(256 - value) (large clusters).
    const uint8_t spc = b[0x0D];
    // Bounds the shift below. The byte 0xF4 gives 256 - 244 = 12, thus 4096 sectors; with 512-byte
    // sectors that is 2 MiB, the largest cluster accepted.
    if (spc > 0x80 && 256 - spc > 31) return false;
    const uint64_t sectorsPerCluster = spc <= 0x80 ? spc : 1ull << (256 - spc);
    if (sectorsPerCluster == 0 || !power_of_two(sectorsPerCluster)) return false;
    const uint64_t clusterBytes = sectorsPerCluster * bi.bytes_per_sector;
    if (clusterBytes > (2u << 20)) return false;
    bi.cluster_bytes = (uint32_t)clusterBytes;
    // Reserved sectors, FAT count, root entries, 16-bit sector count and sectors per FAT are all zero.
    if (le16(b + 0x0E) || b[0x10] || le16(b + 0x11) || le16(b + 0x13) || le16(b + 0x16)) return false;
    bi.volume_sectors = le64(b + 0x28);
    bi.mft_lcn = le64(b + 0x30);
    bi.mftmirr_lcn = le64(b + 0x38);
    if (bi.volume_sectors == 0 || bi.volume_sectors > kMaxClusters) return false;
    // Rounds down: 1003 sectors at 8 per cluster give 125 clusters and leave 3 sectors outside the
    // bitmap. used_ranges adds those itself.
    bi.total_clusters = bi.volume_sectors / sectorsPerCluster;
    if (bi.total_clusters == 0 || bi.mft_lcn >= bi.total_clusters || bi.mftmirr_lcn >= bi.total_clusters)
        return false;
    const uint64_t rec = size_from_byte(b[0x40], bi.cluster_bytes);
    const uint64_t idx = size_from_byte(b[0x44], bi.cluster_bytes);
    // A power of two from 512 up is also a multiple of 512, which apply_fixups requires.
    if (rec < 512 || rec > 65536 || !power_of_two(rec)) return false;
    if (idx < 512 || idx > 65536 || !power_of_two(idx)) return false;
    bi.record_bytes = (uint32_t)rec;
    bi.index_bytes = (uint32_t)idx;
    if (out) *out = bi;
    return true;
}

// Sorts, drops empty ranges and joins those that overlap or touch, in place: {10,5}, {15,5},
// {12,1} become {10,10}. The write index n never passes the element being read, so no unread range
// is overwritten.
void normalize(std::vector<SectorRange>& r) {
    std::sort(r.begin(), r.end(),
              [](const SectorRange& a, const SectorRange& b) { return a.begin < b.begin; });
    size_t n = 0;
    for (const auto& x : r) {
        if (x.count == 0) continue;
        if (n && r[n - 1].begin + r[n - 1].count >= x.begin) {
            // The larger end is taken because a range may lie wholly inside the one before it, and
            // must not shorten it.
            uint64_t end = std::max(r[n - 1].begin + r[n - 1].count, x.begin + x.count);
            r[n - 1].count = end - r[n - 1].begin;
        } else {
            r[n++] = x;
        }
    }
    r.resize(n);
}

// A null part is accepted here and refused by open. The partition is used again by each read, so
// it has to stay valid as long as the volume is in use.
Volume::Volume(BACKUP_PARTITION_INFO* part) : m_part(part), m_sectors(part ? part->length : 0) {}

// Keeps the first message, so the cause reported deepest down survives when callers call fail
// again on the way out. It returns false to allow "return fail(...)". open clears the text; the
// other methods below do not.
bool Volume::fail(std::u16string text) {
    if (m_error.empty()) m_error = std::move(text);
    return false;
}

bool Volume::read_bytes(uint64_t offset, size_t length, void* out) {
    if (!m_part || !m_part->ops || !m_part->ops->read_sectors) return fail(u"the partition cannot be read");
    // Saturates instead of wrapping when the sector count is too large to express in bytes.
    const uint64_t limit = m_sectors > ~0ull / kSector ? ~0ull : m_sectors * kSector;
    if (offset > limit || length > limit - offset) return fail(u"a read would leave the partition");
    uint8_t* dst = static_cast<uint8_t*>(out);
    // The partition operation delivers whole sectors, while offset and length may be any bytes;
    // the bounce buffer takes up the difference.
    std::vector<uint8_t> bounce;
    while (length) {
        const uint64_t sector = offset / kSector;
        const size_t skip = (size_t)(offset % kSector);
        // Rounds up to the sectors touched. With 512-byte sectors, skip 100 and length 1000 give
        // (100 + 1000 + 511) / 512 = 3.
        uint64_t want = (skip + length + kSector - 1) / kSector;
        const DWORD count = (DWORD)std::min<uint64_t>(want, kReadChunkSectors);
        bounce.resize((size_t)count * kSector);
        // Anything but the full count is a failure. Chunks copied earlier stay in out, so its
        // contents mean nothing after false.
        if (m_part->ops->read_sectors(m_part, sector, count, bounce.data()) != (INT)count)
            return fail(qor_format(u"reading sectors %I64u-%I64u failed", sector, sector + count - 1));
        // Skip matters in the first round only; after that the offset is on a sector boundary
        // unless the work is finished.
        const size_t n = std::min(length, (size_t)count * kSector - skip);
        memcpy(dst, bounce.data() + skip, n);
        dst += n;
        offset += n;
        length -= n;
    }
    return true;
}

bool Volume::read_runs(const std::vector<Extent>& runs, uint64_t offset, size_t length, uint8_t* out,
                       bool allowSparse) {
    const uint64_t cb = m_boot.cluster_bytes;
    while (length) {
        const uint64_t vcn = offset / cb;
        // Finds the first run that starts after vcn, so the one before it is the only candidate.
        // With runs at 0 and 10, vcn 12 selects the run at 10. This needs runs sorted by vcn, as
        // decoding and assemble leave them.
        auto it = std::upper_bound(runs.begin(), runs.end(), vcn,
                                   [](uint64_t v, const Extent& e) { return v < e.vcn; });
        if (it == runs.begin()) return fail(u"an attribute's runs do not cover its data");
        const Extent& e = *(it - 1);
        if (vcn >= e.vcn + e.length) return fail(u"an attribute's runs do not cover its data");
        const uint64_t within = offset - e.vcn * cb;
        // Stops at the end of this run; the loop goes on in the next one, so a single read may
        // span fragments. The minimum is taken in 64 bits before the cast.
        const size_t n = (size_t)std::min<uint64_t>(length, e.length * cb - within);
        if (e.sparse) {
            // Zeros in place of a hole would pass for real metadata, so such reads fail instead.
            if (!allowSparse) return fail(u"a metadata file has a sparse run");
            memset(out, 0, n);
        } else if (!read_bytes(e.lcn * cb + within, n, out)) {
            return false;
        }
        out += n;
        offset += n;
        length -= n;
    }
    return true;
}

namespace {

// Checks an MFT record's header after its fix-ups.
bool record_header_ok(const std::vector<uint8_t>& r, uint32_t size) {
    // The attributes must begin after the update sequence array and leave at least 8 bytes in use.
    // The limit of inUse to the record size is what for_each_attr relies on.
    const uint8_t* b = r.data();
    const uint32_t usaEnd = le16(b + 4) + 2u * le16(b + 6);
    const uint32_t attrs = le16(b + 20), inUse = le32(b + 24), allocated = le32(b + 28);
    return allocated == size && inUse <= size && attrs % 8 == 0 && attrs >= usaEnd && attrs + 8 <= inUse;
}

} // namespace

// Must succeed before any other read of the volume: it fills m_boot, m_mft and m_mft_records,
// which the remaining methods use. The steps build on each other, from boot sector to record 0 to
// the runs of the $MFT.
bool Volume::open() {
    m_error.clear();
    m_mft.clear();
    if (!m_part || !m_part->ops) return fail(u"no partition");
    if (m_sectors == 0) return fail(u"the partition is empty");
    uint8_t boot[512];
    if (!read_bytes(0, sizeof boot, boot)) return false;
    if (!parse_boot(boot, sizeof boot, &m_boot)) return fail(u"the boot sector holds no NTFS volume");
    if (m_boot.cluster_bytes % kSector) return fail(u"the cluster size is not a multiple of 512 bytes");
    // The clusters lie inside the partition (this also bounds every walk over the volume's size).
    if (m_boot.total_clusters > m_sectors / (m_boot.cluster_bytes / kSector))
        return fail(u"the volume is larger than its partition");

    // Record 0 is read at the $MFT's first cluster; its unnamed $DATA gives the runs of every record.
    std::vector<uint8_t> rec0(m_boot.record_bytes);
    // read_record cannot serve here, since the runs it needs are stored in this very record.
    if (!read_bytes(m_boot.mft_lcn * m_boot.cluster_bytes, rec0.size(), rec0.data())) return false;
    if (!apply_fixups(rec0.data(), m_boot.record_bytes, "FILE") ||
        !record_header_ok(rec0, m_boot.record_bytes))
        return fail(u"MFT record 0 is damaged");
    std::vector<Piece> pieces;
    if (!collect_pieces(rec0, kAttrData, u"", m_boot, pieces)) return fail(u"the $MFT's $DATA is damaged");
    auto first = std::find_if(pieces.begin(), pieces.end(),
                              [](const Piece& p) { return !p.resident && p.lowest_vcn == 0; });
    // Ties the two sources together: the first run must lead back to the cluster that record 0 was
    // just read from.
    if (first == pieces.end() || first->runs.empty() || first->runs[0].sparse ||
        first->runs[0].lcn != m_boot.mft_lcn)
        return fail(u"the $MFT's $DATA does not start at its first cluster");
    if (first->data_size < 16ull * m_boot.record_bytes || first->data_size > first->allocated_size)
        return fail(u"the $MFT's size is out of range");
    // These runs and the record count have to be in place before the attribute list is followed,
    // because find_attribute fetches extension records through read_record. Such records must
    // therefore lie in the part of the $MFT that record 0 maps itself.
    m_mft = first->runs;
    m_mft_records = first->data_size / m_boot.record_bytes;

    // A fragmented $MFT keeps later extents of its $DATA in extension records.
    bool hasList = false;
    // The result can be ignored: collect_pieces has already walked the same record to its end
    // without damage.
    for_each_attr(rec0, [&](const AttrView& a) {
        if (a.type == kAttrList) hasList = true;
        return !hasList;
    });
    if (hasList) {
        Attribute all;
        if (find_attribute(kMftRecord, rec0, kAttrData, u"", all) != 1 || all.runs.empty() ||
            all.runs[0].sparse || all.runs[0].lcn != m_boot.mft_lcn)
            return fail(u"the $MFT's attribute list is damaged");
        m_mft = std::move(all.runs);
    }
    // Without an attribute list, the extent in record 0 has to cover the whole size by itself.
    uint64_t covered = m_mft.back().vcn + m_mft.back().length;
    if (covered * m_boot.cluster_bytes < first->data_size)
        return fail(u"the $MFT's runs do not cover its size");
    return true;
}

bool Volume::read_record(uint64_t n, std::vector<uint8_t>& rec) {
    // This bound also keeps the byte offset n * record_bytes within the $MFT's data size.
    if (n >= m_mft_records) return fail(qor_format(u"MFT record %I64u lies past the $MFT", n));
    rec.resize(m_boot.record_bytes);
    if (!read_runs(m_mft, n * m_boot.record_bytes, rec.size(), rec.data(), false)) return false;
    // Whether the record is in use is not tested here; find_attribute does it for extension
    // records and file_ranges for each step of a path.
    if (!apply_fixups(rec.data(), m_boot.record_bytes, "FILE") || !record_header_ok(rec, m_boot.record_bytes))
        return fail(qor_format(u"MFT record %I64u is damaged", n));
    return true;
}

// Returns 1 when found, 0 when absent, with no error text, and -1 when damaged or unreadable. rec
// must be record recno after its fix-ups, as read_record delivers it.
int Volume::find_attribute(uint64_t recno, const std::vector<uint8_t>& rec, uint32_t type,
                           std::u16string_view name, Attribute& out) {
    out = Attribute{};
    std::vector<Piece> list;
    if (!collect_pieces(rec, kAttrList, u"", m_boot, list) || list.size() > 1) {
        fail(qor_format(u"MFT record %I64u is damaged", recno));
        return -1;
    }
    // The records that hold pieces, in list order, each once: without a list the base record alone.
    std::vector<uint64_t> records;
    if (list.empty()) {
        records.push_back(recno);
    } else {
        // The attribute list: entries {type, length, name length, name offset, lowest vcn, reference, ...}.
        std::vector<uint8_t> bytes;
        Piece& lp = list[0];
        if (lp.resident) {
            bytes = std::move(lp.value);
        } else {
            // Bytes past the initialized size hold no valid data on disk, so the list must be
            // initialized to its end.
            if (lp.data_size > kMaxAttrListBytes || lp.initialized_size < lp.data_size) {
                fail(qor_format(u"the attribute list of MFT record %I64u is out of range", recno));
                return -1;
            }
            bytes.resize((size_t)lp.data_size);
            if (!read_runs(lp.runs, 0, bytes.size(), bytes.data(), false)) return -1;
        }
        size_t p = 0, entries = 0;
        // 26 bytes are the fixed part of an entry; a shorter rest at the end is ignored.
        while (p + 26 <= bytes.size()) {
            const uint8_t* e = bytes.data() + p;
            const uint32_t etype = le32(e);
            const uint32_t elen = le16(e + 4), nlen = e[6], nofs = e[7];
            // The minimum length guarantees progress, and the entry counter bounds the work on a
            // list made of tiny entries.
            if (elen < 26 || elen > bytes.size() - p || (nlen && nofs + 2 * nlen > elen) ||
                ++entries > kMaxListEntries) {
                fail(qor_format(u"the attribute list of MFT record %I64u is damaged", recno));
                return -1;
            }
            if (etype == type && utf16_at(e + nofs, nlen) == name) {
                // The low 48 bits are the record number and the upper 16 a sequence number:
                // 0x0003000000000025 means record 0x25, sequence 3. The sequence number is not
                // compared here.
                const uint64_t ref = le64(e + 16) & 0xFFFFFFFFFFFFull;
                // One record may be listed for several extents, but collect_pieces takes all of
                // them in one pass. Visiting it twice would duplicate pieces and make assemble
                // fail.
                if (std::find(records.begin(), records.end(), ref) == records.end()) records.push_back(ref);
            }
            p += elen;
        }
    }
    std::vector<Piece> pieces;
    for (uint64_t r : records) {
        std::vector<uint8_t> ext;
        const std::vector<uint8_t>* src = &rec;
        // The base record is already in memory and is used as passed in.
        if (r != recno) {
            if (!read_record(r, ext)) return -1;
            // An extension record is in use and names this base record.
            if (!(le16(ext.data() + 22) & 1) || (le64(ext.data() + 32) & 0xFFFFFFFFFFFFull) != recno) {
                fail(qor_format(u"MFT record %I64u is not an extension of record %I64u", r, recno));
                return -1;
            }
            src = &ext;
        }
        if (!collect_pieces(*src, type, name, m_boot, pieces)) {
            fail(qor_format(u"MFT record %I64u is damaged", r));
            return -1;
        }
    }
    if (pieces.empty()) return 0;
    if (!assemble(pieces, out)) {
        fail(qor_format(u"an attribute of MFT record %I64u is damaged", recno));
        return -1;
    }
    return 1;
}

namespace {

// Scans the index entries in [start, end) of buf for name; subnode vcns go to subnodes.
// 1 found (ref set), 0 not here, -1 damaged.
int scan_entries(const uint8_t* buf, size_t start, size_t end, std::u16string_view name, uint64_t& ref,
                 std::vector<uint64_t>& subnodes) {
    // A plain scan that makes no use of the index's sort order. When it returns 1, subnodes may be
    // incomplete, which does not matter because the search is over.
    size_t p = start;
    for (;;) {
        if (p + 16 > end) return -1; // no last entry
        const uint8_t* e = buf + p;
        const uint32_t len = le16(e + 8), keyLen = le16(e + 10), flags = le16(e + 12);
        if (len < 16 || len % 8 || len > end - p) return -1;
        uint32_t room = len - 16;
        if (flags & 1) {
            // The subnode's vcn takes the last 8 bytes of the entry and is not available to the
            // key. It is collected before the last-entry test, since the last entry has no key but
            // can still point to a subnode.
            if (room < 8) return -1;
            room -= 8;
            subnodes.push_back(le64(e + len - 8));
        }
        if (flags & 2) return 0;
        // The key is the entry's $FILE_NAME: the name's length at 64, the name at 66.
        if (keyLen < 66 || keyLen > room) return -1;
        const uint8_t* key = e + 16;
        const uint32_t nlen = key[64];
        if (66 + 2 * nlen > keyLen) return -1;
        if (qor_iequal(utf16_at(key + 66, nlen), name)) {
            // The raw reference, sequence number included; the caller splits it. ref is left
            // untouched when the name is not found.
            ref = le64(e);
            return 1;
        }
        p += len;
    }
}

// The entry area of an index header at h (offsets relative to h) inside a buffer of size bytes.
bool entry_area(const uint8_t* base, size_t h, size_t size, size_t& start, size_t& end) {
    // With the header at 16, an offset of 16 and a length of 96 give the area [32, 112). An empty
    // area passes, and scan_entries then reports the missing last entry.
    if (h + 16 > size) return false;
    const uint32_t ofs = le32(base + h), len = le32(base + h + 4);
    if (ofs < 16 || ofs % 8 || ofs > len || len > size - h) return false;
    start = h + ofs;
    end = h + len;
    return true;
}

} // namespace

bool Volume::read_index_block(const Attribute& alloc, uint32_t blockBytes, uint64_t vcn,
                              std::vector<uint8_t>& block) {
    // Index vcns count clusters, or 512-byte units when a block is smaller than a cluster. A
    // 4096-byte block at offset 4096 has vcn 1 with 4096-byte clusters, but vcn 8 with 64 KiB
    // clusters.
    const uint64_t unit = blockBytes < m_boot.cluster_bytes ? 512 : m_boot.cluster_bytes;
    // Tested by division first, so that the multiplication below cannot overflow.
    if (vcn > alloc.data_size / unit) return fail(u"an index entry points past its index");
    const uint64_t offset = vcn * unit;
    if (offset > alloc.data_size || blockBytes > alloc.data_size - offset)
        return fail(u"an index entry points past its index");
    block.resize(blockBytes);
    if (!read_runs(alloc.runs, offset, blockBytes, block.data(), false)) return false;
    // Each block records its own vcn; a different value means that the bytes read belong to
    // another block.
    if (!apply_fixups(block.data(), blockBytes, "INDX") || le64(block.data() + 16) != vcn)
        return fail(qor_format(u"index block %I64u is damaged", vcn));
    return true;
}

int Volume::lookup(uint64_t dirRecno, const std::vector<uint8_t>& dir, std::u16string_view name,
                   uint64_t& ref) {
    Attribute root;
    int r = find_attribute(dirRecno, dir, kAttrIndexRoot, u"$I30", root);
    // A record without this index root gives 0, the same answer as a name that is not there.
    if (r <= 0) return r;
    // Index root: indexed attribute type, collation rule, block size, clusters per block, header at 16.
    const std::vector<uint8_t>& v = root.value;
    size_t start = 0, end = 0;
    if (!root.resident || v.size() < 32 || le32(v.data()) != kAttrFileName ||
        !entry_area(v.data(), 16, v.size(), start, end)) {
        fail(qor_format(u"the index root of MFT record %I64u is damaged", dirRecno));
        return -1;
    }
    const uint32_t blockBytes = le32(v.data() + 8);
    std::vector<uint64_t> pending;
    r = scan_entries(v.data(), start, end, name, ref, pending);
    // A small folder ends here: with no subnode pointers, the index allocation is not needed and
    // may be absent.
    if (r != 0 || pending.empty()) {
        if (r < 0) fail(qor_format(u"the index root of MFT record %I64u is damaged", dirRecno));
        return r;
    }

    // The entries below the root, reached only through live subnode pointers (never a stale block).
    if (blockBytes < 512 || blockBytes > 65536 || !power_of_two(blockBytes)) {
        fail(qor_format(u"the index of MFT record %I64u has a bad block size", dirRecno));
        return -1;
    }
    Attribute alloc;
    if (find_attribute(dirRecno, dir, kAttrIndexAllocation, u"$I30", alloc) != 1 || alloc.resident) {
        fail(qor_format(u"the index allocation of MFT record %I64u is missing or damaged", dirRecno));
        return -1;
    }
    std::set<uint64_t> visited;
    std::deque<uint64_t> queue(pending.begin(), pending.end());
    std::vector<uint8_t> block;
    // As many distinct blocks as the allocation can hold. With 16384 bytes and 4096-byte blocks, a
    // fifth distinct vcn proves the tree damaged.
    const uint64_t maxBlocks = alloc.data_size / blockBytes;
    while (!queue.empty()) {
        const uint64_t vcn = queue.front();
        queue.pop_front();
        // A block reached a second time is skipped, which keeps a cycle from running forever.
        if (!visited.insert(vcn).second) continue;
        if (visited.size() > maxBlocks) {
            fail(qor_format(u"the index of MFT record %I64u loops", dirRecno));
            return -1;
        }
        if (!read_index_block(alloc, blockBytes, vcn, block)) return -1;
        std::vector<uint64_t> sub;
        if (!entry_area(block.data(), 24, block.size(), start, end) ||
            (r = scan_entries(block.data(), start, end, name, ref, sub)) < 0) {
            fail(qor_format(u"index block %I64u of MFT record %I64u is damaged", vcn, dirRecno));
            return -1;
        }
        if (r == 1) return 1;
        queue.insert(queue.end(), sub.begin(), sub.end());
    }
    return 0;
}

// Delivers the ranges sorted and joined, in the sector units of the partition. On failure out may
// hold a part of them.
bool Volume::used_ranges(std::vector<SectorRange>& out) {
    out.clear();
    std::vector<uint8_t> rec;
    if (!read_record(kBitmapRecord, rec)) return false;
    Attribute bm;
    if (find_attribute(kBitmapRecord, rec, kAttrData, u"", bm) != 1) return fail(u"the $Bitmap has no data");
    const uint64_t clusters = m_boot.total_clusters;
    // Rounds up to whole bytes: 125 clusters need 16.
    const uint64_t need = (clusters + 7) / 8;
    if (bm.initialized_size < need) return fail(u"the $Bitmap is shorter than the volume");
    const uint64_t spc = m_boot.cluster_bytes / kSector;
    const uint64_t L = m_sectors;

    // Extends the last range when the new one begins exactly at its end. Calls come in ascending
    // order, so out stays sorted without a search.
    auto add = [&](uint64_t begin, uint64_t end) { // sectors [begin, end), cut at the partition's end
        end = std::min(end, L);
        if (begin >= end) return;
        if (!out.empty() && out.back().begin + out.back().count == begin)
            out.back().count += end - begin;
        else
            out.push_back({begin, end - begin});
    };

    // The bitmap, a chunk at a time; a run of set bits becomes one range.
    const size_t chunk = 1u << 20;
    std::vector<uint8_t> buf;
    // Kept outside the chunk loop, so a run that crosses a chunk boundary still becomes one range.
    uint64_t runStart = 0;
    bool inRun = false;
    for (uint64_t off = 0; off < need; off += chunk) {
        const size_t n = (size_t)std::min<uint64_t>(chunk, need - off);
        buf.resize(n);
        if (bm.resident) {
            if (bm.value.size() < need) return fail(u"the $Bitmap is shorter than the volume");
            memcpy(buf.data(), bm.value.data() + off, n);
        } else if (!read_runs(bm.runs, off, n, buf.data(), false)) {
            return false;
        }
        for (size_t i = 0; i < n; ++i) {
            const uint8_t byte = buf[i];
            const uint64_t c0 = (off + i) * 8;
            // Skips whole bytes that cannot change the state: all set within a run, or all clear
            // outside one.
            if ((byte == 0xFF && inRun) || (byte == 0 && !inRun)) continue;
            for (int bit = 0; bit < 8; ++bit) {
                const uint64_t c = c0 + bit;
                // The last byte may have spare bits. With 125 clusters, bits 125 to 127 belong to
                // no cluster and are ignored.
                if (c >= clusters) break;
                const bool set = byte >> bit & 1;
                if (set && !inRun) {
                    runStart = c;
                    inRun = true;
                } else if (!set && inRun) {
                    // With 8 sectors per cluster, the byte 0x0C at the start of the bitmap sets
                    // clusters 2 and 3 and gives sectors [16, 32).
                    add(runStart * spc, c * spc);
                    inRun = false;
                }
            }
        }
    }
    if (inRun) add(runStart * spc, clusters * spc);

    // Past the last whole cluster: up to and including the backup boot sector at the sector count, and
    // the partition's last sector.
    const uint64_t bpsSectors = m_boot.bytes_per_sector / kSector;
    // The boot sector counts in its own sector size, so the count is converted, and one sector is
    // added for the backup. With 1003 sectors of 512 bytes and 8 per cluster, this and the next
    // line add sectors 1000 to 1003.
    const uint64_t volEnd = m_boot.volume_sectors * bpsSectors + bpsSectors;
    add(clusters * spc, volEnd);
    if (L >= bpsSectors) {
        // May overlap a range already listed, so it is pushed directly and normalize joins it
        // afterwards.
        out.push_back({L - bpsSectors, bpsSectors});
        normalize(out);
    }
    return true;
}

// Returns 1 for a file, even if it owns no clusters, 0 when the path names no file, and -1 on
// damage or a failed read.
int Volume::file_ranges(std::string_view path, std::vector<SectorRange>& out) {
    out.clear();
    std::vector<std::u16string> parts;
    size_t p = 0;
    while (p <= path.size()) {
        size_t q = path.find('/', p);
        if (q == std::string_view::npos) q = path.size();
        // Empty parts are dropped, so "/a//b" is the same path as "a/b".
        if (q > p) {
            std::string_view c = path.substr(p, q - p);
            int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, c.data(), (int)c.size(), nullptr, 0);
            // A part that is not valid text in the system's ANSI code page cannot match an entry,
            // so it counts as not found.
            if (n <= 0) return 0;
            std::u16string w((size_t)n, u'\0');
            MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, c.data(), (int)c.size(), w.data(), n);
            parts.push_back(std::move(w));
        }
        p = q + 1;
    }
    if (parts.empty()) return 0;

    uint64_t recno = kRootRecord;
    std::vector<uint8_t> rec;
    if (!read_record(recno, rec)) return -1;
    for (size_t i = 0; i < parts.size(); ++i) {
        const uint16_t flags = le16(rec.data() + 22);
        if (!(flags & 1) || !(flags & 2)) {
            // From the second round on, the in-use bit was already tested when the record was
            // read, so just the folder bit can be missing.
            if (i > 0) return 0; // a file where a folder was expected
            fail(u"the root folder's record is damaged");
            return -1;
        }
        uint64_t ref = 0;
        int r = lookup(recno, rec, parts[i], ref);
        if (r <= 0) return r;
        recno = ref & 0xFFFFFFFFFFFFull;
        const uint16_t seq = (uint16_t)(ref >> 48);
        // Replaces the folder's record with the entry's; it serves as the folder in the next round
        // or as the file after the last.
        if (!read_record(recno, rec)) return -1;
        // An entry whose record was reused since (another sequence number) or is free names no file.
        if (!(le16(rec.data() + 22) & 1) || (seq && le16(rec.data() + 16) != seq) ||
            (le64(rec.data() + 32) & 0xFFFFFFFFFFFFull) != 0)
            return 0;
    }
    if (le16(rec.data() + 22) & 2) return 0; // a folder, not a file

    Attribute data;
    int r = find_attribute(recno, rec, kAttrData, u"", data);
    if (r < 0) return -1;
    if (r == 0 || data.resident) return 1; // no clusters of its own
    const uint64_t spc = m_boot.cluster_bytes / kSector;
    // Whole runs are reported, so the clusters allocated past the end of the file's data are
    // included.
    for (const auto& e : data.runs) {
        if (e.sparse) continue;
        const uint64_t begin = e.lcn * spc, count = e.length * spc;
        // Begin is compared first, so the subtraction cannot wrap. On this failure, out may
        // already hold earlier runs.
        if (begin >= m_sectors || count > m_sectors - begin) {
            fail(u"a file's runs lie past the partition");
            return -1;
        }
        out.push_back({begin, count});
    }
    // The ranges end up in disk order and joined, so they no longer show the order of the data
    // within the file.
    normalize(out);
    return 1;
}

} // namespace qorntfs
