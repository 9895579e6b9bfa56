// Tests only: the standard virtual PC with a backup drive, jobs run through a real channel whose owner
// window is a qor::QueueReceiver, snapshots taken with the backup job, and oracles on the disk images
// (Debian's mtools, dosfstools and ntfs-3g tools on partitions cut out of the images).
#pragma once
#include "QorRun.h"
#include "channel_testutil.h"
#include "disk_list.h"
#include "fixtures/fixtures.h"
#include "fstype.h"
#include "image.h"
#include "image_misc.h"
#include "restore.h"
#include "validate.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace rtest {

struct FileSystems : ::testing::Environment {
    void SetUp() override {
        qor_file_system_unknow_init();
        qor_file_system_fat16_init();
        qor_file_system_fat32_init();
        qor_file_system_ntfs_init();
    }
};

// How a job ended: the message's parameters.
struct JobEnd {
    bool ended = false;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

// Runs a job on the channel and pumps its owner window until WM_WORK_FINISHED (every message box is
// answered by ch.on_box); the worker is joined before the next job.
inline JobEnd run_job(JobChannel& ch, const std::function<BOOL()>& start,
                      const std::function<void()>& during = {}) {
    JobEnd end;
    ch.owner.on_message = [&](UINT msg, WPARAM w, LPARAM l) -> LRESULT {
        if (msg == WM_IDLE_UPDATE_PROGRESS) return ch.record.ops->idle_update_progress(&ch.record);
        if (msg == WM_IDLE_POPUP_DIALOG) return ch.record.ops->idle_popup_dialog(&ch.record);
        if (msg == WM_WORK_FINISHED) {
            end.ended = true;
            end.wParam = w;
            end.lParam = l;
        }
        return 0;
    };
    if (!start()) return end;
    ch.owner.run_until(
        [&] {
            if (during) during();
            return end.ended;
        },
        600000);
    if (end.ended && ch.record.worker_thread) {
        WaitForSingleObject(ch.record.worker_thread, INFINITE);
        CloseHandle(ch.record.worker_thread);
        ch.record.worker_thread = nullptr;
    }
    return end;
}

// Message boxes of the job whose text contains part.
inline int boxes_with(const JobChannel& ch, const std::u16string& part) {
    int n = 0;
    for (const BakBox& b : ch.boxes)
        if (b.text.find(part) != std::u16string::npos) ++n;
    return n;
}

inline std::string narrow(const std::u16string& s) {
    std::string r;
    for (char16_t c : s) r += c < 0x80 ? (char)c : '?';
    return r;
}

// The standard PC with K: as the backup drive (a plain folder, no partition behind it).
struct Machine {
    testkit::VirtualPC pc;
    std::string backup_dir; // host folder of K:\backup

    explicit Machine(bool install = true) {
        fixtures::standard_pc(pc);
        // The system folder, where the restore writes its diskpart scripts.
        std::filesystem::create_directories(pc.root() + "/drive-C/Windows/System32");
        const std::string k = pc.add_drive('K');
        backup_dir = k + "/backup";
        std::filesystem::create_directories(backup_dir);
        if (install) pc.install();
    }
    std::string disk_path(int n) const { return pc.root() + "/disk" + std::to_string(n) + ".img"; }
    // A blank disk n of the given size (sparse), added before install().
    std::string add_blank_disk(int n, uint64_t sectors) {
        return pc.add_disk(n, sectors * 512, "SATA", false, "QOR BLANK DISK");
    }
};

// The computer's disk list scanned again; disk n of it.
inline _DISK_INFOMATION* scan_disk(DWORD number) {
    qor_uninit_disk();
    EXPECT_EQ(qor_init_disk(), 0);
    for (_DISK_INFOMATION* d = libqordisk_get_disk_list(); d; d = d->next)
        if (d->number == number) return d;
    ADD_FAILURE() << "no disk " << number;
    return nullptr;
}

inline BACKUP_PARTITION_INFO* part_at(_DISK_INFOMATION* disk, UINT64 start) {
    for (auto* p = qor_disk_next_partition(disk, nullptr); p; p = qor_disk_next_partition(disk, p))
        if (p->start == start && qor_partition_is_backup(p)) return p;
    return nullptr;
}

// A snapshot of one partition (disk number, start) into K:\backup through the backup job; the
// storage holds the folder's snapshots for incrementals and differentials. The job's wParam.
inline int take_snapshot(JobChannel& ch, DWORD disk, UINT64 start, BACKUP_TYPE kind,
                         INT64 maxFile = 0xFFFFFFFFll, const WCHAR* folder = u"K:\\backup\\") {
    _STORAGE_DATA_* st = libqorimg_get_storage_data();
    libqorimg_unload_image(st);
    if (kind != BACKUP_TYPE_BASELINE) {
        EXPECT_EQ(libqorimg_load_image2(st, folder, u"vxbackup", TRUE), 0);
    }
    _DISK_INFOMATION* d = scan_disk(disk);
    if (!d) return -2;
    BACKUP_PARTITION_INFO* p = part_at(d, start);
    EXPECT_NE(p, nullptr);
    if (!p) return -2;
    p->selected = TRUE;
    _BACKUP_SETTING_ s{};
    s.Path = folder;
    s.Basename = u"vxbackup";
    s.bValidImage = kind != BACKUP_TYPE_BASELINE;
    s.BackType = kind;
    s.CompressLevel = 1;
    s.OverWrite = 0;
    s.MaxFileSize = maxFile;
    s.bWinpe = 1;
    JobEnd e = run_job(ch, [&] { return QorStartBackup(&s, libqordisk_get_disk_list()); });
    libqorimg_unload_image(st);
    return e.ended ? (int)(DWORD)e.wParam : -2;
}

// The storage loaded from K:\backup; its snapshots oldest first.
inline std::vector<SNAP_DATA*> load_snapshots(const WCHAR* folder = u"K:\\backup\\") {
    _STORAGE_DATA_* st = libqorimg_get_storage_data();
    libqorimg_unload_image(st);
    EXPECT_EQ(libqorimg_load_image2(st, folder, u"vxbackup", TRUE), 0);
    return std::vector<SNAP_DATA*>(st->snap_vector, st->snap_vector + st->snap_count);
}

// The snapshot's image partition that starts at start.
inline BACKUP_PARTITION_INFO* image_part_at(SNAP_DATA* snap, UINT64 start) {
    for (_DISK_INFOMATION* d = libqorimg_get_image_disks_list(snap); d; d = d->next)
        if (BACKUP_PARTITION_INFO* p = part_at(d, start)) return p;
    return nullptr;
}

// ---- sectors and oracles ----

inline std::string read_sectors(const std::string& image, uint64_t start, uint64_t count) {
    return fixtures::read_bytes(image, start * 512, (size_t)(count * 512));
}

// Sector numbers (relative to the partition) of a flat or image run vector.
inline std::set<uint64_t> sectors_of(image_run_vector* v) {
    std::set<uint64_t> s;
    for (DWORD i = 0; v && i < v->count; ++i)
        for (DWORD k = 0; k < v->runs[i]->value.Number; ++k) s.insert((uint64_t)v->runs[i]->value.Begin + k);
    return s;
}
inline std::set<uint64_t> sectors_of(flat_run_vector* v) {
    std::set<uint64_t> s;
    for (DWORD i = 0; v && i < v->count; ++i)
        for (DWORD k = 0; k < (v->runs[i].Number & ~FLAT_RUN_MINUS); ++k)
            s.insert((uint64_t)v->runs[i].Begin + k);
    return s;
}

// The sectors a restore must give back: the file system's used sectors of the live partition without
// the page and hibernation files (which a snapshot leaves out), as the file-system library sees them.
inline std::set<uint64_t> used_sectors(DWORD disk, UINT64 start) {
    _DISK_INFOMATION* d = scan_disk(disk);
    BACKUP_PARTITION_INFO* p = d ? part_at(d, start) : nullptr;
    EXPECT_TRUE(p && p->fs_type && p->fs_type->ops->get_used_runs);
    if (!p || !p->fs_type || !p->fs_type->ops->get_used_runs) return {};
    EXPECT_EQ(d->ops->open(d, FALSE, 0), 0);
    image_run_vector* used = p->fs_type->ops->get_used_runs(nullptr, p);
    std::set<uint64_t> s = sectors_of(used);
    libqorpub_release_image_run_vector(used);
    for (const char* f : {"/pagefile.sys", "/hiberfil.sys"}) {
        flat_run_vector* v = p->fs_type->ops->get_file_runs ? p->fs_type->ops->get_file_runs(p, f) : nullptr;
        for (uint64_t k : sectors_of(v)) s.erase(k);
        libqorpub_release_flat_run_vector(v);
    }
    d->ops->close(d);
    EXPECT_FALSE(s.empty());
    return s;
}

// The first sector (relative) of a set where two partition images differ, or -1.
inline int64_t first_difference(const std::string& a, const std::string& b,
                                const std::set<uint64_t>& sectors) {
    for (uint64_t k : sectors) {
        if ((k + 1) * 512 > a.size() || (k + 1) * 512 > b.size()) return (int64_t)k;
        if (a.compare(k * 512, 512, b, k * 512, 512) != 0) return (int64_t)k;
    }
    return -1;
}

// A partition cut out of a disk image into a file of its own (for the tools that take a volume file).
inline std::string cut_partition(const std::string& image, uint64_t start, uint64_t count,
                                 const std::string& file) {
    testkit::write_file(file, read_sectors(image, start, count));
    return file;
}
inline void paste_partition(const std::string& image, uint64_t start, const std::string& file) {
    fixtures::write_bytes(image, start * 512, testkit::read_file(file));
}

// fsck.fat -n or ntfsfix -n on the partition; the tool's exit status (output in *out).
inline int check_fs(const std::string& image, uint64_t start, uint64_t count, bool ntfs,
                    const std::string& tmp, std::string* out) {
    const std::string f = cut_partition(image, start, count, tmp + "/check.part");
    int rc = ntfs ? fixtures::run({"ntfsfix", "-n", f}, out) : fixtures::run({"fsck.fat", "-n", f}, out);
    std::filesystem::remove(f);
    return rc;
}

// A file of a FAT partition inside a disk image (mtype); "<missing>" when it cannot be read.
inline std::string fat_file(const std::string& image, uint64_t start, const std::string& name) {
    std::string out;
    const std::string dst = image + ".out";
    std::filesystem::remove(dst);
    const int rc = fixtures::run(
        {"mcopy", "-n", "-i", image + "@@" + std::to_string(start * 512), "::" + name, dst}, &out);
    if (rc != 0) return "<missing>";
    std::string s = testkit::read_file(dst);
    std::filesystem::remove(dst);
    return s;
}
inline void fat_put(const std::string& image, uint64_t start, const std::string& name,
                    const std::string& bytes) {
    const std::string src = image + ".in";
    testkit::write_file(src, bytes);
    std::string out;
    ASSERT_EQ(fixtures::run(
                  {"mcopy", "-o", "-i", image + "@@" + std::to_string(start * 512), src, "::" + name}, &out),
              0)
        << out;
    std::filesystem::remove(src);
}
inline void fat_delete(const std::string& image, uint64_t start, const std::string& name) {
    std::string out;
    ASSERT_EQ(fixtures::run({"mdel", "-i", image + "@@" + std::to_string(start * 512), "::" + name}, &out), 0)
        << out;
}

// A file of an NTFS partition inside a disk image (ntfscat); "<missing>" when it cannot be read.
inline std::string ntfs_file(const std::string& image, uint64_t start, uint64_t count,
                             const std::string& name, const std::string& tmp) {
    const std::string f = cut_partition(image, start, count, tmp + "/cat.part");
    std::string out;
    const int rc = fixtures::run({"sh", "-c", "ntfscat -f \"$0\" \"$1\" 2>/dev/null", f, name}, &out);
    std::filesystem::remove(f);
    return rc == 0 ? out : "<missing>";
}
inline void ntfs_put(const std::string& image, uint64_t start, uint64_t count, const std::string& name,
                     const std::string& bytes, const std::string& tmp) {
    const std::string f = cut_partition(image, start, count, tmp + "/cp.part");
    const std::string src = tmp + "/cp.src";
    testkit::write_file(src, bytes);
    std::string out;
    ASSERT_EQ(fixtures::run({"ntfscp", "-q", "-f", f, src, name}, &out), 0) << out;
    paste_partition(image, start, f);
    std::filesystem::remove(f);
    std::filesystem::remove(src);
}

// Deterministic bytes.
inline std::string noise(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = (char)(x & 0xFF);
    }
    return s;
}

} // namespace rtest
