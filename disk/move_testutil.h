// Tests only: seeded random placement requests on a restore disk (moves, grows, shrinks, past the disk,
// over neighbours, at sector 0) with the checks every outcome must pass: a placement lies on the disk,
// off sector 0, over no other active record, keeps the logicals inside the extended partition with room
// for their boot records, keeps its size in bounds, and the partition-table write stores it (read back
// with sfdisk -d); a refusal leaves the record as it was.
#pragma once
#include "QorFat.h"
#include "fixtures/fixtures.h"
#include "partition.h"
#include "partition_move.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace movetest {

struct Entry {
    UINT64 start, size;
    bool operator==(const Entry&) const = default;
};

inline std::map<int, Entry> sfdisk(const std::string& image) {
    std::string out;
    std::map<int, Entry> parts;
    EXPECT_EQ(fixtures::run({"sfdisk", "-d", image}, &out), 0) << out;
    static const std::regex line(R"(img(\d+) : start=\s*(\d+), size=\s*(\d+))");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
        parts[std::stoi((*it)[1])] = {std::stoull((*it)[2]), std::stoull((*it)[3])};
    return parts;
}

inline std::vector<BACKUP_PARTITION_INFO*> active(_DISK_INFOMATION* disk) {
    std::vector<BACKUP_PARTITION_INFO*> v;
    for (auto* p = qor_disk_next_partition(disk, nullptr); p; p = qor_disk_next_partition(disk, p))
        if (qor_partition_is_active(p)) v.push_back(p);
    return v;
}

// Places P at start .. end; after the extended partition its logicals follow.
inline int place(_DISK_INFOMATION* disk, BACKUP_PARTITION_INFO* p, int64_t start, int64_t end) {
    const UINT64 old = p->on_image.start;
    p->start = UINT64(start);
    p->end = UINT64(end);
    p->length = UINT64(end - start + 1);
    const int r = qor_move_resize_partition_normal(p);
    if (r && qor_partition_is_extend(p)) {
        EXPECT_EQ(qor_adjust_logical_partitions(disk, old), 1);
    }
    return r;
}

// `rounds` requests on DISK (a restore disk of n sectors whose records' private_data are their sources)
// written to IMAGE, the disk's image file. The requests placed.
inline int random_requests(_DISK_INFOMATION* disk, const std::string& image, int64_t n,
                           std::mt19937_64& random, int rounds) {
    constexpr int64_t kC = 16065;
    int placed = 0;
    for (int round = 0; round < rounds; ++round) {
        std::vector<BACKUP_PARTITION_INFO*> all = active(disk);
        EXPECT_FALSE(all.empty());
        if (all.empty()) return placed;
        BACKUP_PARTITION_INFO* p = all[random() % all.size()];
        const int64_t s = int64_t(p->start), len = int64_t(p->length);
        int64_t a = s, b = s + len - 1;
        switch (random() % 6) {
        case 0: { // move
            const int64_t d = int64_t(random() % (4 * kC)) - 2 * kC;
            a += d, b += d;
            break;
        }
        case 1: // grow
            b += int64_t(random() % (6 * kC));
            break;
        case 2: // shrink
            b = a + std::max<int64_t>(1, len / int64_t(2 + random() % 4));
            break;
        case 3: // past the disk
            b = n - 1 + int64_t(random() % 1000);
            break;
        case 4: { // over a neighbour
            BACKUP_PARTITION_INFO* o = all[random() % all.size()];
            a = int64_t(o->start) + int64_t(random() % 100);
            b = a + len - 1;
            break;
        }
        default: // at sector 0
            a = 0, b = len - 1;
            break;
        }
        SCOPED_TRACE(testing::Message() << "round " << round << ": dev " << p->on_image.dev_num << " " << s
                                        << ".." << s + len - 1 << " asked " << a << ".." << b);
        const BACKUP_PARTITION_INFO before = *p;
        if (!place(disk, p, a, b)) {
            EXPECT_EQ(p->start, UINT64(a));
            EXPECT_EQ(p->end, UINT64(b));
            EXPECT_EQ(p->length, UINT64(b - a + 1));
            EXPECT_EQ(memcmp(&p->on_image, &before.on_image, sizeof before.on_image), 0);
            *p = before;
            continue;
        }
        ++placed;
        // On the disk, off sector 0, within what a table holds.
        for (BACKUP_PARTITION_INFO* q : active(disk)) {
            EXPECT_GE(q->start, 1u);
            EXPECT_LE(q->end, UINT64(n - 1));
            EXPECT_EQ(q->end, q->start + q->length - 1);
        }
        // Size in bounds.
        if (!qor_partition_is_extend(p)) {
            const auto* src = static_cast<BACKUP_PARTITION_INFO*>(p->private_data);
            EXPECT_NE(src, nullptr);
            if (!src) return placed;
            const UINT64 min = std::min(src->length, p->on_image.used_sectors);
            EXPECT_GE(p->length, min);
            if (p->fs_type->type == PART_TYPE_FAT16 || p->fs_type->type == PART_TYPE_FAT32) {
                UINT64 lo = 0, hi = 0;
                EXPECT_EQ(libqorfat_type_size_range(p->on_image.type, &lo, &hi), 1);
                if (p->length != src->length) {
                    EXPECT_GE(p->length, lo);
                    EXPECT_LE(p->length, hi);
                }
            }
        }
        // Over no other active record: primaries among themselves, logicals inside X with room for their
        // boot records.
        BACKUP_PARTITION_INFO* x = qor_extended_partition(disk);
        std::vector<BACKUP_PARTITION_INFO*> level;
        for (BACKUP_PARTITION_INFO* q = disk->parts; q; q = q->next)
            if (qor_partition_is_active(q)) level.push_back(q);
        for (size_t i = 1; i < level.size(); ++i) EXPECT_GT(level[i]->start, level[i - 1]->end);
        if (x) {
            UINT64 floor = x->start; // the last sector taken
            for (BACKUP_PARTITION_INFO* q = x->first_logical; q; q = q->next) {
                if (!qor_partition_is_active(q)) continue;
                EXPECT_GT(q->start, floor + (q == x->first_logical ? 0 : 1));
                floor = q->end;
            }
            EXPECT_LE(floor, x->end);
        }
        // The table holds it.
        EXPECT_EQ(disk->ops->open(disk, TRUE, 0), 0);
        EXPECT_EQ(qor_table_write(disk), 0);
        disk->ops->close(disk);
        const std::map<int, Entry> table = sfdisk(image);
        for (BACKUP_PARTITION_INFO* q : active(disk)) {
            auto it = table.find(q->on_image.dev_num);
            EXPECT_NE(it, table.end()) << q->on_image.dev_num;
            if (it == table.end()) continue;
            if (!qor_partition_is_extend(q)) {
                EXPECT_EQ(it->second, (Entry{q->start, q->length}));
            } else {
                EXPECT_EQ(it->second.start, q->start);
            }
        }
    }
    return placed;
}

} // namespace movetest
