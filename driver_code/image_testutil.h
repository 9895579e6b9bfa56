// Tests only: a scripted channel for the image reader (records every box, answers questions from a
// script: Cancel, which is Abort, when the script is empty), host folders as the system sees them, and
// reading an image partition back against the contents the test builder wrote.
#pragma once
#include "QorGui.h"
#include "image.h"
#include "image_init.h"
#include "image_misc.h"
#include "builder_testutil.h"

#include <gtest/gtest.h>
#include <testkit/gui_recorder.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace imgtest {

// The test kit's recorder, handed to the image reader. every_report: no reported flag, so every report
// is shown (and recorded), not only the first.
class Channel : public testkit::GuiRecorder {
public:
    explicit Channel(bool every_report = true)
        : GuiRecorder({libqorimg_set_thread_gui}, every_report ? unsigned(kEveryReport) : 0u) {}
};

// A host path as the system sees it (through Z:, the host root), with backslashes.
inline std::u16string win(const std::string& host) {
    std::u16string w = u"Z:";
    for (char c : host) w += c == '/' ? u'\\' : (char16_t)(unsigned char)c;
    return w;
}
inline std::u16string win_dir(const std::string& host) {
    return win(host) + u"\\";
}

// The contents a chain shows at sector s: the newest member (first) whose runs hold it, else zeros.
inline void expected_sector(const std::vector<const Part*>& chain, uint32_t s, uint8_t* out) {
    for (const Part* p : chain)
        for (const flat_run& r : p->runs)
            if (s >= r.Begin && s - r.Begin < r.Number) {
                if (p->content)
                    p->content(s, out);
                else
                    sector_bytes(p->tag, s, p->random, out);
                return;
            }
    std::memset(out, 0, 512);
}

// Reads sectors [0, sectors) through the partition's operations in chunks of `chunk` sectors and
// compares every sector. Returns the number of sectors that differ (0: all read back).
inline uint64_t compare_partition(BACKUP_PARTITION_INFO* part, const std::vector<const Part*>& chain,
                                  uint64_t sectors, DWORD chunk) {
    std::vector<uint8_t> got((size_t)chunk * 512), want(512);
    uint64_t bad = 0;
    for (uint64_t s = 0; s < sectors; s += chunk) {
        const DWORD n = (DWORD)std::min<uint64_t>(chunk, sectors - s);
        const INT r = part->ops->read_sectors(part, s, n, got.data());
        if (r != (INT)n) {
            ADD_FAILURE() << "short read at sector " << s << ": " << r << " of " << n;
            return sectors;
        }
        for (DWORD k = 0; k < n; ++k) {
            expected_sector(chain, (uint32_t)(s + k), want.data());
            if (std::memcmp(got.data() + (size_t)k * 512, want.data(), 512) != 0) ++bad;
        }
    }
    return bad;
}

// The image partitions of a snapshot in walk order, extended partitions left out.
inline std::vector<BACKUP_PARTITION_INFO*> image_parts(SNAP_DATA* snap) {
    std::vector<BACKUP_PARTITION_INFO*> v;
    for (_DISK_INFOMATION* d = snap ? snap->disks : nullptr; d; d = d->next)
        for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(d, nullptr); p;
             p = qor_disk_next_partition(d, p))
            if (!(p->on_image.flags & PART_FLAG_EXTENDED)) v.push_back(p);
    return v;
}

} // namespace imgtest
