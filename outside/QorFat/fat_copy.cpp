// File-system copy onto a partition of another size: the source's folders are read into memory (raw
// entries, so names, long names, attributes and times stay as they were), the destination gets a fresh
// layout for its size, every folder and file one contiguous chain in it, and the file contents are copied
// cluster run by cluster run.
#include "fat_copy.h"
#include "fat_format.h"
#include "fat_report.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace qorfat {

namespace {

// The root has depth 0 and a child its parent's depth plus one, so a folder at depth 256 is still
// taken and one at 257 fails the scan.
constexpr size_t kMaxDepth = 256;
constexpr uint32_t kCopyChunk = 2048; // 512-byte sectors per transfer (1 MiB)

void put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
// Stores a start cluster in a raw entry as two 16-bit halves, the low one at offset 26 and the
// high one at 20. Cluster 0x12345 puts 0x2345 at 26 and 0x0001 at 20; a cluster that fits 16 bits
// clears the high half, which drops any old value there.
void set_start(uint8_t* e, uint32_t cluster) {
    put16(e + 26, cluster & 0xFFFF);
    put16(e + 20, cluster >> 16);
}

// A folder of the source as it is to be written.
struct Folder {
    std::vector<uint8_t> entries; // raw entries kept, "." and ".." first in a subfolder
    struct File {
        // Kept as an index because entries still grows while the scan appends to it, which would
        // leave a pointer dangling.
        size_t slot;    // index of its short entry in entries
        uint32_t start; // source cluster
        uint32_t size;
        // Set by allocate; stays 0 for an empty file, which owns no cluster.
        uint32_t dest = 0;
    };
    std::vector<File> files;
    struct Sub {
        size_t slot;
        // The child is appended to the list after its parent, so this index is larger than the
        // parent's own.
        size_t folder; // index into the folder list
    };
    std::vector<Sub> subs;
    // Index of the parent folder. It is 0 for the root itself and for the folders directly in it,
    // and allocate relies on that for "..".
    size_t parent = 0;
    size_t depth = 0;
    uint32_t dest_first = 0; // 0: the FAT16 root region
    uint32_t dest_count = 0;
};

// Holds the state of one copy. The steps depend on each other: scan fills folders, choose_layout
// sizes them into out, allocate writes the new clusters into their entries, and only then may
// anything be written to the destination.
struct Copier {
    FS_COPY_CONTEXT* ctx;
    Volume src;
    PartIo dst;
    Work work;
    std::vector<Folder> folders;
    FatLayout out;
    const WCHAR* failure = nullptr; // why the copy failed, for the report

    explicit Copier(FS_COPY_CONTEXT* c) : ctx(c), src(c->source), dst(c->dest) {
        work.stop_request = c->stop_request;
        work.gui = c->gui;
    }

    // Keeps the first reason only, so a later error cannot hide the cause, and returns false so
    // callers can return it directly. A stop request returns false without coming here: a null
    // failure is how copy_partition tells a stop from an error.
    bool fail(const WCHAR* why) {
        if (!failure) failure = why;
        return false;
    }

    // Reads the source's folder tree.
    bool scan() {
        folders.clear();
        folders.emplace_back();
        // Start clusters of the folders met so far. The FAT32 root goes in first, so an entry that
        // leads back to the root is refused like any other repeated folder.
        std::unordered_set<uint32_t> seen;
        if (src.layout().type == FatType::Fat32) seen.insert(src.layout().root_cluster);
        // Folders own distinct clusters, so together they cannot hold more than the volume: more means
        // chains that share clusters, and reading on would only repeat them.
        const uint64_t limit = uint64_t(src.layout().clusters) * src.layout().cluster_bytes() +
                               uint64_t(src.layout().root_dir_sectors) * src.layout().bytes_per_sector;
        uint64_t read = 0;
        // The list is also the work queue: the loop appends the subfolders it finds and reaches
        // them later, level by level. size() must therefore be read again on each round.
        for (size_t i = 0; i < folders.size(); ++i) {
            if (work.stopped()) return false;
            const uint32_t first = i == 0 ? 0 : folders[i].dest_first; // source cluster until allocation
            std::vector<uint8_t> raw;
            if (!src.read_dir(first, raw)) return fail(u"a folder of the source cannot be read");
            read += raw.size();
            if (read > limit) return fail(u"the source's folders share clusters");
            const std::vector<DirItem> items = list_dir(raw);
            // Built apart from folders[i], because appending children may move the whole list and
            // would invalidate a reference into it.
            Folder f;
            f.parent = folders[i].parent;
            f.depth = folders[i].depth;
            if (i != 0) {
                // "." and "..": the source's own when present (their times), else made from the folder's
                // entry.
                const uint8_t* dot = nullptr;
                const uint8_t* dotdot = nullptr;
                for (const DirItem& it : items) {
                    if (!it.is_dot()) continue;
                    // Both names begin with a dot, so the second byte tells them apart: a blank
                    // for ".", another dot for "..". The first of each kind wins.
                    if (it.raw[1] == ' ')
                        dot = dot ? dot : it.raw;
                    else
                        dotdot = dotdot ? dotdot : it.raw;
                }
                f.entries.resize(2 * kDirEntry);
                // Until it is scanned, a subfolder's entries hold just one item, its own entry
                // copied from the parent. It has to be used here, before folders[i] is replaced
                // below.
                const uint8_t* self = folders[i].entries.data();
                std::memcpy(f.entries.data(), dot ? dot : self, kDirEntry);
                std::memcpy(f.entries.data() + kDirEntry, dotdot ? dotdot : self, kDirEntry);
                // The names are written in either case, since a copy of the folder's own entry
                // still carries the folder's name. Attribute and size are set the same way, and
                // allocate fills in the clusters later.
                std::memcpy(f.entries.data(), ".          ", 11);
                std::memcpy(f.entries.data() + kDirEntry, "..         ", 11);
                for (int d = 0; d < 2; ++d) {
                    uint8_t* e = f.entries.data() + d * kDirEntry;
                    e[11] = 0x10;
                    std::memset(e + 28, 0, 4);
                }
            }
            for (const DirItem& it : items) {
                if (it.is_dot()) continue;
                const size_t at = f.entries.size();
                // Copies the long-name slots together with the short entry after them. Free
                // entries are not carried over, so the new folder is packed and its slot numbers
                // differ from the source's.
                f.entries.insert(f.entries.end(), raw.begin() + it.first_slot * kDirEntry,
                                 raw.begin() + (it.first_slot + it.slot_count) * kDirEntry);
                // The short entry is the last slot of its group. With "." and ".." in slots 0 and
                // 1, a first item of three slots starts at 2 and has its short entry in 2 + 3 - 1
                // = 4.
                const size_t slot = at / kDirEntry + it.slot_count - 1;
                uint8_t* e = f.entries.data() + slot * kDirEntry;
                if (it.is_label()) {
                    set_start(e, 0);
                } else if (it.is_dir()) {
                    const uint32_t c = it.start_cluster();
                    // insert reports false for a cluster already seen, so a loop in the tree ends
                    // here instead of being followed forever.
                    if (!src.layout().valid_cluster(c) || !seen.insert(c).second)
                        return fail(u"the source's folder tree is damaged (a folder without clusters, or "
                                    u"reached twice)");
                    if (f.depth + 1 > kMaxDepth) return fail(u"the source's folders are nested too deeply");
                    std::memset(e + 28, 0, 4);
                    Folder child;
                    child.parent = i;
                    child.depth = f.depth + 1;
                    // Borrowed to carry the source cluster until this child's turn comes. The
                    // Folder that then replaces it starts with 0 again, which allocate leaves in
                    // place for a FAT16 root.
                    child.dest_first = c;
                    child.entries.assign(e, e + kDirEntry); // the folder's own entry, for "." and ".."
                    f.subs.push_back({slot, folders.size()});
                    folders.push_back(std::move(child));
                } else {
                    const uint32_t size = it.size();
                    if (size && !src.layout().valid_cluster(it.start_cluster()))
                        return fail(u"a file of the source has no clusters");
                    // An empty file gets start 0 whatever its entry says, so a stray cluster
                    // number is neither checked nor followed.
                    f.files.push_back({slot, size ? it.start_cluster() : 0, size});
                }
            }
            if (f.entries.size() > kMaxDirBytes)
                return fail(u"a folder of the source holds too many entries");
            // From here on the entry holds the real contents; the temporary own entry and source
            // cluster are gone.
            folders[i] = std::move(f);
        }
        return true;
    }

    // Clusters the tree needs with a cluster size; FAT16 root entries as they stand.
    uint64_t need(uint32_t cluster_bytes, bool root_in_clusters) const {
        // Each file and folder is rounded up on its own, as none shares a cluster. With 4096-byte
        // clusters a file of 5000 bytes takes (5000 + 4095) / 4096 = 2, an empty file none, and an
        // empty folder still one. The count must follow the same rounding as allocate, or a layout
        // could be accepted that is too small.
        uint64_t n = 0;
        for (size_t i = 0; i < folders.size(); ++i) {
            const Folder& f = folders[i];
            if (i != 0 || root_in_clusters)
                n += std::max<uint64_t>(1, (f.entries.size() + cluster_bytes - 1) / cluster_bytes);
            for (const Folder::File& file : f.files)
                n += (uint64_t(file.size) + cluster_bytes - 1) / cluster_bytes;
        }
        return n;
    }

    // Picks the destination's layout: the preferred type first, the other when it cannot fit.
    bool choose_layout() {
        const FatLayout& s = src.layout();
        FatType preferred = FatType::None;
        // The caller's mark decides first: 1, 0x0B or 0x0C ask for FAT32 and any other nonzero
        // value is looked up as a partition type byte. Without a result the destination's own type
        // byte is tried, then the source's type.
        const DWORD mark = ctx->fat32;
        if (mark == 1 || mark == 0x0B || mark == 0x0C)
            preferred = FatType::Fat32;
        else if (mark)
            preferred = type_for_part_byte(uint8_t(mark));
        if (preferred == FatType::None) preferred = type_for_part_byte(ctx->dest->on_image.type);
        if (preferred == FatType::None) preferred = s.type;
        const uint32_t root_count = uint32_t(folders[0].entries.size() / kDirEntry);
        for (FatType t : {preferred, other_type(preferred)}) {
            LayoutRequest r;
            r.partition_sectors = dst.sectors();
            // The sector size is taken from the source for either type, so only the cluster size,
            // the FATs and the areas before the data can change.
            r.bytes_per_sector = s.bytes_per_sector;
            r.type = t;
            // A reserved count is carried over only within the same type; 0 lets plan_layout use
            // its default.
            r.reserved = t == s.type ? s.reserved : 0;
            // A FAT16 root cannot grow later, so it gets at least 512 entries, room for what the
            // source's root holds, and no fewer than a FAT16 source had.
            if (t == FatType::Fat16)
                r.root_entries = std::max({512u, root_count, t == s.type ? s.root_entries : 0u});
            FatLayout l;
            if (!plan_layout(r, l)) continue;
            if (t == FatType::Fat16 && root_count > l.root_entries) continue;
            // The FAT32 root lives in clusters and has to be counted; the FAT16 root has its own
            // region, checked just above.
            if (need(l.cluster_bytes(), t == FatType::Fat32) > l.clusters) continue;
            out = l;
            return true;
        }
        return fail(u"the destination partition cannot hold the source's files");
    }

    // Gives every folder and file its contiguous place, in folder order, and notes the new clusters in the
    // entries.
    void allocate(std::vector<Extent>& chains) {
        const uint32_t cb = out.cluster_bytes();
        // Data clusters are numbered from 2. The root is placed first, so on FAT32 it lands on
        // cluster 2, the root_cluster that the planned layout names.
        uint32_t next = 2;
        for (size_t i = 0; i < folders.size(); ++i) {
            Folder& f = folders[i];
            if (i != 0 || out.type == FatType::Fat32) {
                f.dest_first = next;
                f.dest_count = uint32_t(std::max<uint64_t>(1, (f.entries.size() + cb - 1) / cb));
                // Chains are added in rising order without gaps. write_fats depends on that order,
                // and the FSInfo hint takes the last chain's end as the first free cluster. With
                // 4096-byte clusters on FAT32, a one-cluster root takes 2, its 5000-byte file 3
                // and 4, and the next folder starts at 5.
                chains.push_back({next, f.dest_count});
                next += f.dest_count;
            }
            for (Folder::File& file : f.files) {
                const uint32_t n = uint32_t((uint64_t(file.size) + cb - 1) / cb);
                file.dest = n ? next : 0;
                if (n) chains.push_back({next, n});
                next += n;
                set_start(f.entries.data() + file.slot * kDirEntry, file.dest);
            }
        }
        // A second pass, because a subfolder comes later in the list than its parent and its place
        // is unknown while the parent is handled above.
        for (size_t i = 0; i < folders.size(); ++i) {
            Folder& f = folders[i];
            for (const Folder::Sub& s : f.subs)
                set_start(f.entries.data() + s.slot * kDirEntry, folders[s.folder].dest_first);
            if (i != 0) {
                set_start(f.entries.data(), f.dest_first);
                // By FAT convention ".." holds 0 when the parent is the root, even on FAT32 where
                // the root has a cluster of its own.
                set_start(f.entries.data() + kDirEntry, f.parent == 0 ? 0 : folders[f.parent].dest_first);
            }
        }
    }

    // The reserved area and boot sector of the destination.
    bool boot_area(std::vector<uint8_t>& boot, std::vector<uint8_t>& reserved_image, bool& keep_reserved) {
        const FatLayout& s = src.layout();
        // Geometry, hidden sectors and a new serial come from the destination. For the same type
        // only the first two reach the sector, as patching leaves the source's serial and label
        // alone.
        BootIdentity id = identity_for(ctx->dest);
        std::vector<uint8_t> area(size_t(s.reserved) * s.bytes_per_sector);
        if (!src.io().read(0, uint64_t(s.reserved) * s.k, area.data()))
            return fail(u"the source's boot area cannot be read");
        boot.assign(area.begin(), area.begin() + kSector);
        keep_reserved = false;
        if (out.type == s.type) {
            // Same type: keep the boot code and every reserved sector, with the new layout.
            patch_boot_sector(out, id, boot.data());
            // The saved sectors fit only an area of equal length. Otherwise just the patched boot
            // sector is carried over and the rest is built anew.
            if (out.reserved == s.reserved) {
                reserved_image = std::move(area);
                keep_reserved = true;
            }
        } else {
            // The extended boot fields start at 64 on FAT32 and at 36 on FAT16. Marker 0x29 says
            // that serial and label follow, so both survive a change of type although the boot
            // code does not.
            const int ext = s.type == FatType::Fat32 ? 64 : 36;
            if (boot[ext + 2] == 0x29) {
                id.serial = uint32_t(boot[ext + 3]) | (uint32_t(boot[ext + 4]) << 8) |
                            (uint32_t(boot[ext + 5]) << 16) | (uint32_t(boot[ext + 6]) << 24);
                std::memcpy(id.label, boot.data() + ext + 7, 11);
            }
            std::vector<uint8_t> fresh(kSector);
            make_boot_sector(out, id, fresh.data());
            boot = std::move(fresh);
        }
        return true;
    }

    // Copies one file from its source extents into its single run on the destination. The source
    // position jumps with each extent, while the target position only moves forward.
    bool copy_file(const Folder::File& file) {
        if (!file.size) return true;
        const FatLayout& s = src.layout();
        // Counted in source clusters, whose size may differ from the destination's.
        const uint32_t n = uint32_t((uint64_t(file.size) + s.cluster_bytes() - 1) / s.cluster_bytes());
        std::vector<Extent> extents;
        if (!src.chain(file.start, n, Volume::Chain::Prefix, extents))
            return fail(u"a file's cluster chain in the source is damaged");
        // The size in 512-byte sectors, rounded up: 5000 bytes give 10. It bounds the spans below,
        // so the unused rest of the last cluster is not transferred.
        uint64_t left = (uint64_t(file.size) + kSector - 1) / kSector;
        uint64_t to = out.cluster_sector(file.dest);
        std::vector<uint8_t> buf(size_t(kCopyChunk) * kSector);
        for (const Extent& e : extents) {
            uint64_t from = s.cluster_sector(e.first);
            uint64_t span = std::min<uint64_t>(uint64_t(e.count) * s.cluster_sectors(), left);
            while (span) {
                if (work.stopped()) return false;
                const uint64_t m = std::min<uint64_t>(span, kCopyChunk);
                if (!src.io().read(from, m, buf.data())) return fail(u"reading the source failed");
                if (!dst.write(to, m, buf.data())) return fail(u"writing the destination failed");
                work.advance(m);
                from += m;
                to += m;
                span -= m;
                left -= m;
            }
        }
        return true;
    }

    // dest_count was rounded up from the same entries, so they fit. The zero fill after them
    // matters: a first byte of 0 is the end mark at which a folder walk stops.
    bool write_folder(const Folder& f) {
        if (!f.dest_first) return true; // FAT16 root: written with the system area
        std::vector<uint8_t> bytes(size_t(f.dest_count) * out.cluster_bytes(), 0);
        std::copy(f.entries.begin(), f.entries.end(), bytes.begin());
        if (!dst.write(out.cluster_sector(f.dest_first), uint64_t(f.dest_count) * out.cluster_sectors(),
                       bytes.data()))
            return fail(u"writing the destination failed");
        return true;
    }

    bool run() {
        if (!src.open()) return fail(u"the source holds no FAT volume that can be read");
        if (src.layout().type != FatType::Fat16 && src.layout().type != FatType::Fat32)
            return fail(u"the source is neither FAT16 nor FAT32");
        if (!scan() || !choose_layout()) return false;
        std::vector<Extent> chains;
        allocate(chains);
        std::vector<uint8_t> boot, reserved_image;
        bool keep_reserved = false;
        if (!boot_area(boot, reserved_image, keep_reserved)) return false;
        VolumeWriter writer(dst, out, work);
        // Contents first, the system area (boot sector last) at the end.
        std::vector<uint8_t> invalid(size_t(out.k) * kSector, 0);
        // Clears the old boot sector before any cluster is overwritten, so a run that breaks off
        // does not leave the former volume looking intact.
        if (!dst.write(0, out.k, invalid.data())) return fail(u"writing the destination failed");
        for (const Folder& f : folders) {
            if (!write_folder(f)) return false;
            for (const Folder::File& file : f.files)
                if (!copy_file(file)) return false;
        }
        if (work.stopped()) return false;
        // On FAT32 the root was already written as an ordinary chain by write_folder, so the
        // system area gets an empty list.
        const std::vector<uint8_t> root16 =
            out.type == FatType::Fat16 ? folders[0].entries : std::vector<uint8_t>();
        if (!writer.write_system_area(boot.data(), keep_reserved ? &reserved_image : nullptr, chains, root16))
            return work.stopped() ? false : fail(u"writing the destination's system area failed");
        return true;
    }
};

} // namespace

// Both partitions are opened here and, once open, closed on every path. An error is reported and
// counted, while a stop requested through stop_request is neither.
int copy_partition(FS_COPY_CONTEXT* ctx) {
    if (!ctx) return -1;
    auto count_error = [&] {
        if (ctx->error_count) ++*ctx->error_count;
    };
    BACKUP_PARTITION_INFO* s = ctx->source;
    BACKUP_PARTITION_INFO* d = ctx->dest;
    if (!s || !d || !s->ops || !d->ops || s == d || !s->ops->open || !d->ops->open ||
        !d->ops->write_sectors) {
        QORFAT_REPORT(ctx->gui, u"FAT copy: the source or destination partition is missing.");
        count_error();
        return -1;
    }
    if (s->ops->open(s, FALSE) != 0) {
        QORFAT_REPORT(ctx->gui, u"FAT copy: opening the source partition failed.");
        count_error();
        return -1;
    }
    // The source is already open at this point, so a failure here has to close it before
    // returning.
    if (d->ops->open(d, TRUE) != 0) {
        QORFAT_REPORT(ctx->gui, u"FAT copy: opening the destination partition failed.");
        if (s->ops->close) s->ops->close(s);
        count_error();
        return -1;
    }
    Copier copier(ctx);
    bool ok = copier.run();
    // Taken before the flush, so a stop request that arrives after a finished copy does not turn
    // success into a stop.
    const bool stopped = !ok && !copier.failure && copier.work.stopped();
    // The flush runs only after a complete copy and before the close. If it fails, the reason is
    // recorded and the whole copy counts as failed.
    if (ok && d->ops->sync && d->ops->sync(d) != 0) ok = copier.fail(u"flushing the destination failed");
    if (d->ops->close) d->ops->close(d);
    if (s->ops->close) s->ops->close(s);
    if (ok) return 0;
    if (stopped) {
        // Left unfinished: the stop request or the error count must say so.
        if (!ctx->stop_request || !*ctx->stop_request) count_error();
        return -1;
    }
    QORFAT_REPORT(ctx->gui, u"FAT copy failed: %s.", copier.failure ? copier.failure : u"unknown error");
    count_error();
    return -1;
}

} // namespace qorfat
