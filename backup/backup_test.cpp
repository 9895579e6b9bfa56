// The backup job end to end on the fixture PC: chains of baseline, incremental and differential
// snapshots of FAT32, FAT16 and NTFS partitions read back through the image reader, the compress
// threads, stops and failures, and the faults the job guards against.
#include "backup.h"
#include "image_store.h"

#include "QorLang.h"
#include "channel_testutil.h"
#include "disk_list.h"
#include "fixtures/fixtures.h"
#include "fstype.h"
#include "image.h"
#include "image_misc.h"
#include "imgformat.h"
#include "pipeline.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct FileSystems : ::testing::Environment {
    void SetUp() override {
        qor_file_system_unknow_init();
        qor_file_system_fat16_init();
        qor_file_system_fat32_init();
        qor_file_system_ntfs_init();
    }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new FileSystems);

std::u16string widen(const std::string& s) {
    return qor_from_utf8(s);
}

// A host folder as a Windows path below Z:, ending in a backslash.
std::u16string win_folder(const std::string& host) {
    std::u16string w = u"Z:" + widen(host);
    for (auto& c : w)
        if (c == u'/') c = u'\\';
    if (w.back() != u'\\') w += u'\\';
    return w;
}

std::string volume_file(const std::string& folder, int n) {
    return folder + "/vxbackup" + std::to_string(n) + ".vyx";
}

VYX_IMAGE_HEADER header_of(const std::string& path) {
    VYX_IMAGE_HEADER h{};
    std::string b = fixtures::read_bytes(path, 0, sizeof h);
    if (b.size() == sizeof h) memcpy(&h, b.data(), sizeof h);
    return h;
}

VYX_IMAGE_TAILER tailer_of(const std::string& path) {
    VYX_IMAGE_TAILER t{};
    const auto size = fs::file_size(path);
    std::string b = fixtures::read_bytes(path, size - sizeof t, sizeof t);
    if (b.size() == sizeof t) memcpy(&t, b.data(), sizeof t);
    return t;
}

std::set<std::string> vyx_files(const std::string& folder) {
    std::set<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// What one partition looked like when a snapshot was taken: the CRC of every used sector.
struct PartState {
    uint64_t disk_sectors = 0, start = 0, length = 0;
    std::map<uint32_t, uint32_t> used; // sector -> CRC-32 of its bytes
};

// The used sectors of a live partition (its file system's used runs without the page and hibernation
// files), with the CRC of each taken from the disk image on the host.
PartState capture(BACKUP_PARTITION_INFO* part, const std::string& image) {
    PartState st;
    st.disk_sectors = part->disk->disk_geometry.total_sectors;
    st.start = part->start;
    st.length = part->length;
    EXPECT_EQ(part->ops->open(part, FALSE), 0);
    image_run_vector* used = part->fs_type->ops->get_used_runs(nullptr, part);
    std::vector<bool> in(part->length, false);
    if (used) {
        for (DWORD i = 0; i < used->count; ++i)
            for (DWORD k = 0; k < used->runs[i]->value.Number; ++k) in[used->runs[i]->value.Begin + k] = true;
        libqorpub_release_image_run_vector(used);
    } else {
        in.assign(part->length, true);
    }
    for (const char* f : {"/pagefile.sys", "/hiberfil.sys"}) {
        if (!part->fs_type->ops->get_file_runs) break;
        flat_run_vector* v = part->fs_type->ops->get_file_runs(part, f);
        for (DWORD i = 0; v && i < v->count; ++i)
            for (DWORD k = 0; k < v->runs[i].Number; ++k) in[v->runs[i].Begin + k] = false;
        libqorpub_release_flat_run_vector(v);
    }
    part->ops->close(part);
    const std::string bytes =
        fixtures::read_bytes(image, part->start * SECTOR_SIZE, part->length * SECTOR_SIZE);
    EXPECT_EQ(bytes.size(), part->length * SECTOR_SIZE);
    for (uint32_t s = 0; s < part->length; ++s)
        if (in[s])
            st.used[s] = (uint32_t)crc32(
                0, reinterpret_cast<const Bytef*>(bytes.data()) + (size_t)s * SECTOR_SIZE, SECTOR_SIZE);
    return st;
}

class BackupJob : public ::testing::Test {
protected:
    void SetUp() override {
        fixtures::standard_pc(pc);
        pc.install();
        m_appPath = g_strAppPath;
        app = work.path() + "/app";
        fs::create_directories(app);
        QorLangReset(win_folder(app).c_str());
        folder = work.path() + "/backup";
        fs::create_directories(folder);
        // Modest buffers: many test programs run at once.
        qor_pipeline_fix_sizes(0, 30);
        rescan();
    }
    void TearDown() override {
        if (HasFailure()) dump_boxes();
        libqorimg_unload_image(libqorimg_get_storage_data());
        qor_uninit_disk();
        qor_pipeline_fix_sizes(0, 0);
        QorLangReset(m_appPath.c_str());
    }

    std::string disk_image(int n) const { return pc.root() + "/disk" + std::to_string(n) + ".img"; }

    // The disk list read afresh (after the images changed); the channel handed to the engines again.
    void rescan() {
        libqordisk_set_thread_gui(nullptr, nullptr, nullptr);
        qor_uninit_disk();
        ASSERT_EQ(qor_init_disk(), 0);
        ch.attach();
    }

    BACKUP_PARTITION_INFO* part(char letter) {
        for (_DISK_INFOMATION* d = libqordisk_get_disk_list(); d; d = d->next)
            for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(d, nullptr); p;
                 p = qor_disk_next_partition(d, p))
                if (p->on_image.letter == letter) return p;
        ADD_FAILURE() << "no partition " << letter;
        return nullptr;
    }
    int disk_of(char letter) { return (int)part(letter)->disk->number; }

    void select(const std::string& letters) {
        for (char c : letters) part(c)->selected = TRUE;
    }

    // The folder's snapshots loaded in the image storage (for a job that needs parents).
    void load_storage(const std::string& from) {
        _STORAGE_DATA_* s = libqorimg_get_storage_data();
        libqorimg_unload_image(s);
        ASSERT_EQ(libqorimg_load_image2(s, win_of(from).c_str(), u"vxbackup", TRUE), 0);
        ch.attach();
    }

    // The Windows name of a host folder: D:'s below its folder, else below Z:.
    std::u16string win_of(const std::string& host) const {
        const std::string d = pc.root() + "/drive-D/";
        if (host.rfind(d, 0) == 0) {
            std::u16string w = u"D:\\" + widen(host.substr(d.size()));
            for (auto& c : w)
                if (c == u'/') c = u'\\';
            if (w.back() != u'\\') w += u'\\';
            return w;
        }
        return win_folder(host);
    }

    _BACKUP_SETTING_ setting(BACKUP_TYPE type, const std::string& to) {
        _BACKUP_SETTING_ s{};
        s.Path = win_of(to).c_str();
        s.Basename = u"vxbackup";
        s.bValidImage = type != BACKUP_TYPE_BASELINE;
        s.BackType = type;
        s.CompressLevel = 1;
        s.Comment = u"test snapshot";
        s.OverWrite = 0;
        s.MaxFileSize = 4294967295LL;
        s.bWinpe = 1;
        s.FirstVolume = -7;
        return s;
    }

    // Takes a snapshot of the letters; the wParam of WM_WORK_FINISHED.
    int backup(BACKUP_TYPE type, const std::string& letters, const std::string& to, INT64 maxFile = 0,
               const std::function<void()>& during = {}) {
        rescan();
        if (type != BACKUP_TYPE_BASELINE) load_storage(to);
        select(letters);
        _BACKUP_SETTING_ s = setting(type, to);
        if (maxFile) s.MaxFileSize = maxFile;
        last_first = -7;
        const int r = ch.run_backup(&s, libqordisk_get_disk_list(), during);
        last_first = s.FirstVolume;
        return r;
    }

    // The snapshot of the storage whose first volume is first.
    SNAP_DATA* snapshot(int first) {
        _STORAGE_DATA_* s = libqorimg_get_storage_data();
        for (DWORD i = 0; i < s->snap_count; ++i)
            if ((int)s->snap_vector[i]->first_vol == first) return s->snap_vector[i];
        return nullptr;
    }
    // The image partition at a start sector of the image disk of that many sectors.
    static BACKUP_PARTITION_INFO* image_part(SNAP_DATA* snap, const PartState& st) {
        for (_DISK_INFOMATION* d = libqorimg_get_image_disks_list(snap); d; d = d->next)
            for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(d, nullptr); p;
                 p = qor_disk_next_partition(d, p))
                if (p->start == st.start && d->disk_geometry.total_sectors == st.disk_sectors) return p;
        return nullptr;
    }

    // Reads the image partition of the snapshot back and checks every used sector of the state.
    void expect_reads_back(int first, const PartState& want) {
        SNAP_DATA* snap = snapshot(first);
        ASSERT_NE(snap, nullptr) << "snapshot " << first;
        BACKUP_PARTITION_INFO* p = image_part(snap, want);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p->length, want.length);
        ASSERT_EQ(p->ops->open(p, FALSE), 0);
        const DWORD chunk = 2048;
        std::vector<BYTE> buf((size_t)chunk * SECTOR_SIZE);
        size_t bad = 0;
        for (uint64_t s = 0; s < want.length; s += chunk) {
            const DWORD n = (DWORD)std::min<uint64_t>(chunk, want.length - s);
            ASSERT_EQ(p->ops->read_sectors(p, s, n, buf.data()), (INT)n) << s;
            for (auto it = want.used.lower_bound((uint32_t)s); it != want.used.end() && it->first < s + n;
                 ++it)
                if (crc32(0, buf.data() + (size_t)(it->first - s) * SECTOR_SIZE, SECTOR_SIZE) != it->second)
                    ++bad;
        }
        p->ops->close(p);
        EXPECT_EQ(bad, 0u) << "sectors that differ from the source, snapshot " << first << " partition at "
                           << want.start;
    }

    // The boxes of the last jobs, for a failure's message.
    void dump_boxes() {
        for (const BakBox& b : ch.boxes) std::cerr << "box: " << qor_to_utf8(b.text) << "\n";
    }

    void write_settings(const std::string& text) { std::ofstream(app + "/Settings.ini") << text; }

    testkit::VirtualPC pc;
    testkit::TempDir work;
    std::string app, folder;
    JobChannel ch;
    int last_first = -7;

private:
    std::u16string m_appPath;
};

// Puts a file into the FAT partition at a start sector of a disk image.
void mcopy(const std::string& image, uint64_t start, const std::string& name, const std::string& bytes,
           const std::string& scratch) {
    const std::string src = scratch + "/" + name;
    testkit::write_file(src, bytes);
    std::string out;
    ASSERT_EQ(fixtures::run(
                  {"mcopy", "-o", "-i", image + "@@" + std::to_string(start * SECTOR_SIZE), src, "::" + name},
                  &out),
              0)
        << out;
}

// Puts a file into the NTFS partition of a disk image: the partition is copied out, changed by ntfscp
// and copied back.
void ntfscp(const std::string& image, uint64_t start, uint64_t sectors, const std::string& name,
            const std::string& bytes, const std::string& scratch) {
    const std::string vol = scratch + "/ntfs.vol";
    const std::string src = scratch + "/" + name;
    testkit::write_file(src, bytes);
    testkit::write_file(vol, fixtures::read_bytes(image, start * SECTOR_SIZE, sectors * SECTOR_SIZE));
    std::string out;
    ASSERT_EQ(fixtures::run({"ntfscp", "-q", "-f", vol, src, name}, &out), 0) << out;
    fixtures::write_bytes(image, start * SECTOR_SIZE, testkit::read_file(vol));
    fs::remove(vol);
}

using testkit::random_bytes;

TEST_F(BackupJob, NullArgumentsPostNothing) {
    _BACKUP_SETTING_ s = setting(BACKUP_TYPE_BASELINE, folder);
    EXPECT_FALSE(QorStartBackup(nullptr, libqordisk_get_disk_list()));
    EXPECT_FALSE(QorStartBackup(&s, nullptr));
    EXPECT_FALSE(QorBackupThread(nullptr, libqordisk_get_disk_list(), nullptr));
    EXPECT_FALSE(QorBackupThread(&s, nullptr, nullptr));
    ch.owner.pump(50);
    EXPECT_EQ(ch.finished_count, 0);
}

// One job at a time: a start while a job runs is refused and the running job ends as it would.
TEST_F(BackupJob, SecondStartWhileRunningIsRefused) {
    _BACKUP_SETTING_ other = setting(BACKUP_TYPE_BASELINE, folder);
    int refused = 0;
    ch.on_refresh = [&](const std::u16string& prompt) {
        if (prompt.find(u"Creating a snapshot of E:") != std::u16string::npos) {
            refused += !QorStartBackup(&other, libqordisk_get_disk_list());
            refused += !QorBackupThread(&other, libqordisk_get_disk_list(), nullptr);
        }
    };
    EXPECT_EQ(backup(BACKUP_TYPE_BASELINE, "E", folder), 0);
    EXPECT_EQ(refused, 2);
    EXPECT_EQ(ch.finished_count, 1);
    EXPECT_EQ(vyx_files(folder), std::set<std::string>{"vxbackup0.vyx"});
}

// The Adjustment keys: 0 and 1 are taken, other values and missing keys give the defaults.
TEST_F(BackupJob, AdjustmentSettings) {
    BACKUP_ADJUSTMENT a = qor_bak_read_adjustment();
    EXPECT_FALSE(a.BackupInDebug);
    EXPECT_FALSE(a.BackupBySingleThread);
    EXPECT_TRUE(a.SpeedImageRead);
    EXPECT_FALSE(a.GetRunListBeforeVss);
    write_settings(
        "[Adjustment]\nBackupInDebug=1\nBackupBySingleThread=7\nSpeedImageRead=0\nGetRunListBeforeVss=-1\n");
    a = qor_bak_read_adjustment();
    EXPECT_TRUE(a.BackupInDebug);
    EXPECT_FALSE(a.BackupBySingleThread);
    EXPECT_FALSE(a.SpeedImageRead);
    EXPECT_FALSE(a.GetRunListBeforeVss);
}

// An overwriting job numbers its volumes from 0; once it is complete the folder holds only its snapshot.
TEST_F(BackupJob, OverwriteStartsAtVolumeZero) {
    ASSERT_EQ(backup(BACKUP_TYPE_BASELINE, "E", folder), 0);
    ASSERT_EQ(backup(BACKUP_TYPE_INCREMENTAL, "E", folder), 1);
    rescan();
    const PartState d = capture(part('D'), disk_image(1));
    select("D");
    _BACKUP_SETTING_ s = setting(BACKUP_TYPE_BASELINE, folder);
    s.OverWrite = 1;
    ASSERT_EQ(ch.run_backup(&s, libqordisk_get_disk_list()), 0);
    EXPECT_EQ(s.FirstVolume, 0);
    EXPECT_EQ(vyx_files(folder), std::set<std::string>{"vxbackup0.vyx"});
    load_storage(folder);
    ASSERT_EQ(libqorimg_get_storage_data()->snap_count, 1u);
    expect_reads_back(0, d);
}

// An overwriting incremental depends on nothing: the chain it would depend on is the one it replaces.
TEST_F(BackupJob, OverwriteIsNeverDependent) {
    ASSERT_EQ(backup(BACKUP_TYPE_BASELINE, "E", folder), 0);
    rescan();
    const PartState e = capture(part('E'), disk_image(1));
    select("E");
    load_storage(folder); // the baseline is there to depend on
    _BACKUP_SETTING_ s = setting(BACKUP_TYPE_INCREMENTAL, folder);
    s.OverWrite = 1;
    ASSERT_EQ(ch.run_backup(&s, libqordisk_get_disk_list()), 0);
    EXPECT_EQ(vyx_files(folder), std::set<std::string>{"vxbackup0.vyx"});
    load_storage(folder);
    ASSERT_EQ(libqorimg_get_storage_data()->snap_count, 1u);
    expect_reads_back(0, e);
}

// A job with nothing selected fails with a clear error and writes nothing.
TEST_F(BackupJob, NothingSelectedFails) {
    EXPECT_EQ(backup(BACKUP_TYPE_BASELINE, "", folder), -1);
    EXPECT_EQ(ch.finished_count, 1);
    bool told = false;
    for (const BakBox& b : ch.boxes)
        told = told || b.text.find(u"no partition is selected") != std::u16string::npos;
    EXPECT_TRUE(told);
    EXPECT_TRUE(vyx_files(folder).empty());
    EXPECT_NE(ch.info_text().find(u"Unknown error occured, stop!"), std::u16string::npos);

    // Nor does a kind of snapshot that is not known.
    rescan();
    select("E");
    _BACKUP_SETTING_ s = setting((BACKUP_TYPE)4, folder);
    EXPECT_EQ(ch.run_backup(&s, libqordisk_get_disk_list()), -1);
    EXPECT_TRUE(vyx_files(folder).empty());
}

struct ChainCase {
    const char* name;
    const char* settings; // Settings.ini text
    bool folder_on_d;     // the folder on D: (the mbr disk: its partitions read their parents in batches)
};

class BackupChain : public BackupJob, public ::testing::WithParamInterface<ChainCase> {};

// Baseline, a change, an incremental, another change, a differential: volume numbers, kinds, inner
// sequences, parents and the data of every snapshot.
TEST_P(BackupChain, BaselineIncrementalDifferential) {
    const ChainCase& c = GetParam();
    write_settings(c.settings);
    std::string to = folder;
    if (c.folder_on_d) {
        // D:'s files are seen in a plain host folder of the PC, not in the partition itself.
        to = pc.root() + "/drive-D/backup";
        fs::create_directories(to);
    }
    const std::string letters = "CDEF"; // NTFS system, FAT32 (0x0C), FAT16 (hibernation file), NTFS logical
    const std::string mbr = disk_image(1), sys = disk_image(0);
    std::map<char, std::vector<PartState>> states;
    auto capture_all = [&] {
        rescan();
        for (char l : letters) states[l].push_back(capture(part(l), disk_image(disk_of(l))));
    };

    capture_all();
    ASSERT_EQ(backup(BACKUP_TYPE_BASELINE, letters, to), 0);
    EXPECT_EQ(last_first, 0);
    EXPECT_NE(ch.info_text().find(u"Snapshot was taken successfully!"), std::u16string::npos);
    EXPECT_NE(ch.info_text().find(u"Creating a snapshot of D: ..."), std::u16string::npos);
    const bool settingsShown = std::string(c.settings).find("=1") != std::string::npos ||
                               std::string(c.settings).find("SpeedImageRead=0") != std::string::npos;
    bool shown = false;
    for (const BakBox& b : ch.boxes) shown = shown || b.text.find(u"BackupInDebug=") != std::u16string::npos;
    EXPECT_EQ(shown, settingsShown);

    // The change: new and rewritten files on FAT32, FAT16 and both NTFS partitions.
    const uint64_t d = part('D')->start, e = part('E')->start, f = part('F')->start, fl = part('F')->length;
    const uint64_t cs = part('C')->start, cl = part('C')->length;
    mcopy(mbr, d, "NEW.BIN", random_bytes(300000, 1), work.path());
    mcopy(mbr, d, "README.TXT", "rewritten\r\n", work.path());
    mcopy(mbr, e, "ADDED.TXT", std::string(70000, 'e'), work.path());
    ntfscp(mbr, f, fl, "added.bin", random_bytes(200000, 2), work.path());
    ntfscp(sys, cs, cl, "change.txt", "a changed system\n", work.path());
    capture_all();
    ASSERT_EQ(backup(BACKUP_TYPE_INCREMENTAL, letters, to), 1);
    EXPECT_EQ(last_first, 1);

    mcopy(mbr, d, "LATER.BIN", random_bytes(100000, 3), work.path());
    ntfscp(mbr, f, fl, "later.bin", random_bytes(50000, 4), work.path());
    capture_all();
    ASSERT_EQ(backup(BACKUP_TYPE_DIFFERENTIAL, letters, to), 2);
    EXPECT_EQ(last_first, 2);

    // Headers and tailers.
    struct Want {
        DWORD kind, inner_seq;
    };
    const Want want[] = {{1, 0}, {2, 1}, {3, 2}};
    for (int v = 0; v < 3; ++v) {
        SCOPED_TRACE(v);
        const VYX_IMAGE_HEADER h = header_of(volume_file(to, v));
        EXPECT_EQ(memcmp(h.magic, "VYX.IMAGE", 9), 0);
        EXPECT_EQ(h.kind, want[v].kind);
        EXPECT_EQ(h.inner_seq, want[v].inner_seq);
        EXPECT_EQ(h.volume, (DWORD)v);
        EXPECT_EQ(h.first_vol, (DWORD)v);
        EXPECT_EQ(h.main_vol, (DWORD)v);
        EXPECT_EQ(h.total_vol, 1u);
        EXPECT_EQ(h.num_disks, 2u);
        const VYX_IMAGE_TAILER t = tailer_of(volume_file(to, v));
        EXPECT_EQ(t.last_vol, 1u);
        EXPECT_EQ(t.total_vol, 1u);
    }

    // Partition records: the baseline holds everything, the incremental depends on it, the differential
    // on the baseline too (never on the incremental).
    load_storage(to);
    SNAP_DATA* snaps[3] = {snapshot(0), snapshot(1), snapshot(2)};
    ASSERT_TRUE(snaps[0] && snaps[1] && snaps[2]);
    for (char l : letters) {
        SCOPED_TRACE(l);
        PART_ON_IMAGE* r[3];
        for (int v = 0; v < 3; ++v) {
            BACKUP_PARTITION_INFO* p = image_part(snaps[v], states[l][0]);
            ASSERT_NE(p, nullptr);
            r[v] = &p->on_image;
        }
        EXPECT_EQ(r[0]->self_contained, 1u);
        EXPECT_EQ(r[0]->parent_seq, 0u);
        EXPECT_EQ(r[0]->parent_time, 0u);
        EXPECT_EQ(r[0]->parent_first_vol, 0u);
        for (int v = 1; v < 3; ++v) {
            EXPECT_EQ(r[v]->self_contained, 0u) << v; // FAT32 0x0C too: its parent is found
            EXPECT_EQ(r[v]->part_signature, r[0]->part_signature) << v;
            EXPECT_EQ(r[v]->parent_seq, 0u) << v;
            EXPECT_EQ(r[v]->parent_time, (DWORD)snaps[0]->time) << v;
            EXPECT_EQ(r[v]->parent_first_vol, 0u) << v;
            EXPECT_EQ(r[v]->parent_first_vol2, 0u) << v;
            // Only what changed against the baseline is stored: sectors used now that were not used then,
            // or whose contents differ.
            const PartState& base = states[l][0];
            const PartState& now = states[l][v];
            uint64_t changed = 0;
            for (const auto& [sector, crc] : now.used) {
                auto it = base.used.find(sector);
                if (it == base.used.end() || it->second != crc) ++changed;
            }
            EXPECT_GT(changed, 0u) << v;
            EXPECT_EQ(r[v]->plain_bytes, (changed / 256 + 1) * COMPRESS_UNIT_SIZE) << v;
        }
        EXPECT_EQ(r[0]->start_vol, 0u);
        EXPECT_EQ(r[0]->end_vol, 0u);
    }
    // The page file and the hibernation file are left out.
    {
        BACKUP_PARTITION_INFO* pd = image_part(snaps[0], states['D'][0]);
        BACKUP_PARTITION_INFO* pc0 = image_part(snaps[0], states['C'][0]);
        BACKUP_PARTITION_INFO* pe = image_part(snaps[0], states['E'][0]);
        EXPECT_EQ(pd->on_image.excluded_sectors, 1024u);  // 512 KiB
        EXPECT_EQ(pc0->on_image.excluded_sectors, 6144u); // 3 MiB
        EXPECT_EQ(pe->on_image.excluded_sectors, 512u);   // 256 KiB
    }
    // Every snapshot reads back as its source was when it was taken.
    for (char l : letters)
        for (int v = 0; v < 3; ++v) {
            SCOPED_TRACE(testing::Message() << l << " snapshot " << v);
            expect_reads_back(v, states[l][v]);
        }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, BackupChain,
    ::testing::Values(ChainCase{"defaults", "", false}, ChainCase{"batches", "", true},
                      ChainCase{"single", "[Adjustment]\nBackupBySingleThread=1\nSpeedImageRead=0\n", false},
                      ChainCase{"debug", "[Adjustment]\nBackupInDebug=1\nGetRunListBeforeVss=1\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The data area of a volume: everything between the leading disk area and the trailing one (run lists,
// frames, location table, unit-info table).
std::string data_area(const std::string& path) {
    const VYX_IMAGE_TAILER t = tailer_of(path);
    const uint64_t end = t.unit_info_offset + 92ull * t.unit_info_count;
    return fixtures::read_bytes(path, t.data_start, end - t.data_start);
}

// 1, 2, 3 and 4 compress threads and the single-thread loop write the same volumes from one source.
TEST_F(BackupJob, CompressThreadsWriteIdenticalVolumes) {
    mcopy(disk_image(1), part('D')->start, "NOISE.BIN", random_bytes(12 << 20, 7), work.path());
    std::vector<std::string> areas;
    std::vector<uintmax_t> sizes;
    for (DWORD threads : {1u, 2u, 3u, 4u, 0u}) {
        SCOPED_TRACE(threads);
        const std::string to = work.path() + "/t" + std::to_string(threads);
        fs::create_directories(to);
        write_settings(threads ? "" : "[Adjustment]\nBackupBySingleThread=1\n");
        qor_pipeline_fix_sizes(threads ? threads : 1, 4);
        // A volume size that splits the snapshot, so volumes end at the same units too.
        ASSERT_EQ(backup(BACKUP_TYPE_BASELINE, "DF", to, 8 << 20), 0);
        int v = 0;
        for (; fs::exists(volume_file(to, v)); ++v) {
            areas.push_back(data_area(volume_file(to, v)));
            sizes.push_back(fs::file_size(volume_file(to, v)));
        }
        EXPECT_GT(v, 1);
    }
    const size_t per = areas.size() / 5;
    ASSERT_EQ(per * 5, areas.size());
    for (size_t i = per; i < areas.size(); ++i) {
        EXPECT_EQ(sizes[i], sizes[i % per]) << i;
        EXPECT_TRUE(areas[i] == areas[i % per]) << i;
    }
}

// The files of a folder and the CRC of each.
std::map<std::string, uint32_t> folder_bytes(const std::string& folder) {
    std::map<std::string, uint32_t> m;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string b = testkit::read_file(e.path());
        m[e.path().filename().string()] =
            (uint32_t)crc32(0, reinterpret_cast<const Bytef*>(b.data()), (uInt)b.size());
    }
    return m;
}

// With a shadow copy (outside the recovery console) the snapshot holds the partition as it was when the
// copy was taken, whatever changes on the disk while the job runs.
TEST_F(BackupJob, ShadowCopyHoldsThePartitionAsItWas) {
    const std::string vss = std::string(QOR_BIN_DIR) + "/qorvss.exe";
    if (!fs::exists(vss)) GTEST_SKIP() << "qorvss.exe is not built";
    fs::create_symlink(vss, app + "/qorvss.exe");
    rescan();
    const PartState before = capture(part('D'), disk_image(1));
    const uint64_t start = part('D')->start;
    bool changed = false;
    ch.on_refresh = [&](const std::u16string& prompt) {
        if (!changed && prompt.find(u"Creating a snapshot of D:") != std::u16string::npos) {
            mcopy(disk_image(1), start, "README.TXT", random_bytes(50000, 9), work.path());
            changed = true;
        }
    };
    select("D");
    _BACKUP_SETTING_ s = setting(BACKUP_TYPE_BASELINE, folder);
    s.bWinpe = 0;
    ASSERT_EQ(ch.run_backup(&s, libqordisk_get_disk_list()), 0);
    EXPECT_TRUE(changed);
    EXPECT_NE(ch.info_text().find(u"Volume Shadow Service started for drive D: successfully"),
              std::u16string::npos)
        << qor_to_utf8(ch.info_text());
    load_storage(folder);
    expect_reads_back(0, before);
}

// A stopped incremental shows "Canceled", posts -1 and deletes only its own volumes; the baseline stays
// as it was and reads back.
TEST_F(BackupJob, StopDeletesOnlyItsOwnVolumes) {
    rescan();
    const PartState before = capture(part('D'), disk_image(1));
    ASSERT_EQ(backup(BACKUP_TYPE_BASELINE, "D", folder), 0);
    const auto kept = folder_bytes(folder);
    mcopy(disk_image(1), part('D')->start, "NEW.BIN", random_bytes(2000000, 5), work.path());
    qor_pipeline_fix_sizes(2, 1);
    bool stopped = false;
    ch.on_refresh = [&](const std::u16string& prompt) {
        if (!stopped && prompt.find(u"Creating a snapshot of D:") != std::u16string::npos) {
            libqorpub_set_stop_request(&ch.record, TRUE);
            stopped = true;
        }
    };
    const int r = backup(BACKUP_TYPE_INCREMENTAL, "D", folder);
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(stopped);
    EXPECT_NE(ch.info_text().find(u"Canceled"), std::u16string::npos);
    EXPECT_NE(ch.info_text().find(u"Unknown error occured, stop!"), std::u16string::npos);
    EXPECT_EQ(folder_bytes(folder), kept);
    load_storage(folder);
    expect_reads_back(0, before);
}

// A write that fails in the job's second volume (a device that is always full): -1, the job's volumes
// are deleted, the earlier snapshot is untouched.
TEST_F(BackupJob, WriteFailureDeletesOnlyItsOwnVolumes) {
    rescan();
    const PartState before = capture(part('F'), disk_image(1));
    ASSERT_EQ(backup(BACKUP_TYPE_BASELINE, "F", folder), 0);
    const auto kept = folder_bytes(folder);
    mcopy(disk_image(1), part('D')->start, "NOISE.BIN", random_bytes(3 << 20, 8), work.path());
    // Once the job has its first volume (1), its second one is made a device that is always full.
    ch.on_refresh = [&](const std::u16string& prompt) {
        if (prompt.find(u"Creating a snapshot of D:") != std::u16string::npos &&
            !fs::is_symlink(volume_file(folder, 2)))
            fs::create_symlink("/dev/full", volume_file(folder, 2));
    };
    ch.on_box = [](const std::u16string&, UINT) { return IDCANCEL; }; // no retry
    EXPECT_EQ(backup(BACKUP_TYPE_BASELINE, "DF", folder, 1 << 20), -1);
    EXPECT_EQ(last_first, 1);
    bool asked = false; // the retry question about the full volume
    for (const BakBox& b : ch.boxes) asked = asked || b.text.find(u"vxbackup2.vyx") != std::u16string::npos;
    EXPECT_TRUE(asked);
    EXPECT_FALSE(fs::is_symlink(volume_file(folder, 2)));
    if (fs::is_symlink(volume_file(folder, 2))) fs::remove(volume_file(folder, 2));
    EXPECT_FALSE(fs::exists(volume_file(folder, 1)));
    EXPECT_EQ(folder_bytes(folder), kept);
    load_storage(folder);
    expect_reads_back(0, before);
}

// A folder on a file system that fills up: -1 and nothing is left of the job.
TEST_F(BackupJob, DiskFullDeletesTheJobsVolumes) {
    const std::string small = work.path() + "/small";
    fs::create_directories(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m") != 0) GTEST_SKIP() << "cannot mount a tmpfs";
    std::string stale = small + "/vxbackup9.txt";
    testkit::write_file(stale, "not a volume");
    ch.on_box = [](const std::u16string&, UINT) { return IDCANCEL; };
    // The partition holds far more than 2 MiB of data that does not compress.
    mcopy(disk_image(1), part('D')->start, "NOISE.BIN", random_bytes(6 << 20, 6), work.path());
    const int r = backup(BACKUP_TYPE_BASELINE, "D", small);
    const auto left = vyx_files(small);
    umount(small.c_str());
    EXPECT_EQ(r, -1);
    EXPECT_EQ(left, std::set<std::string>{"vxbackup9.txt"});
}

// A job into a folder that holds a storage: without a loaded storage it joins the folder's (every
// reader takes the signature of the folder's first snapshot); with the snapshots of another folder
// loaded it fails before it writes anything; and while the folder is held by another job it fails at
// once.
TEST_F(BackupJob, AJobJoinsTheFoldersStorageOrWritesNothing) {
    ASSERT_EQ(backup(BACKUP_TYPE_BASELINE, "E", folder), 0);
    ASSERT_EQ(backup(BACKUP_TYPE_BASELINE, "E", folder), 1); // the storage was not loaded for it
    load_storage(folder);
    ASSERT_EQ(libqorimg_get_storage_data()->snap_count, 2u);
    EXPECT_EQ(libqorimg_get_storage_data()->snap_vector[0]->signature,
              libqorimg_get_storage_data()->snap_vector[1]->signature);

    // Another storage: a baseline's signature is the clock's second, so it is taken in a later second.
    const std::string other = work.path() + "/other";
    fs::create_directories(other);
    for (const time_t now = time(nullptr); time(nullptr) == now;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(backup(BACKUP_TYPE_BASELINE, "E", other), 0);
    const auto kept = folder_bytes(folder);
    auto refused = [&](const std::u16string& why) {
        bool told = false;
        for (const BakBox& b : ch.boxes) told = told || b.text.find(why) != std::u16string::npos;
        EXPECT_TRUE(told) << qor_to_utf8(why);
        EXPECT_EQ(last_first, -7); // no volume was chosen
        EXPECT_EQ(folder_bytes(folder), kept);
    };
    rescan();
    load_storage(other);
    select("E");
    _BACKUP_SETTING_ s = setting(BACKUP_TYPE_INCREMENTAL, folder);
    last_first = -7;
    EXPECT_EQ(ch.run_backup(&s, libqordisk_get_disk_list()), -1);
    last_first = s.FirstVolume;
    refused(u"are not those of the backup folder");

    // Another process holds the folder.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const char r = qor_img_lock_folder(win_of(folder).c_str()) ? 'y' : 'n';
        char x;
        _exit(write(ready[1], &r, 1) == 1 && read(done[0], &x, 1) == 1 ? 0 : 1);
    }
    char r = 0;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    ASSERT_EQ(r, 'y');
    ch.boxes.clear();
    EXPECT_EQ(backup(BACKUP_TYPE_BASELINE, "E", folder), -1);
    refused(u"Another job is writing to the backup folder");
    ASSERT_EQ(write(done[1], "x", 1), 1);
    int status = 0;
    waitpid(holder, &status, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// A partition whose used sectors cannot be found is stored whole, with a warning.
TEST_F(BackupJob, UnknownUsedRunsAreStoredWhole) {
    rescan();
    BACKUP_PARTITION_INFO* e = part('E');
    FILE_SYSTEM_OPERATIONS blind = *e->fs_type->ops;
    blind.get_used_runs = [](THREAD_GUI_DATA*, BACKUP_PARTITION_INFO*) -> image_run_vector* {
        return nullptr;
    };
    blind.get_file_runs = nullptr;
    FILE_SYSTEM_TYPE type = *e->fs_type;
    type.ops = &blind;
    type.next = nullptr;
    e->fs_type = &type;
    e->selected = TRUE;
    _BACKUP_SETTING_ s = setting(BACKUP_TYPE_BASELINE, folder);
    ASSERT_EQ(ch.run_backup(&s, libqordisk_get_disk_list()), 0);
    bool warned = false;
    for (const BakBox& b : ch.boxes)
        warned = warned ||
                 b.text.find(u"could not be found: the whole partition is stored") != std::u16string::npos;
    EXPECT_TRUE(warned);
    PartState whole;
    whole.disk_sectors = e->disk->disk_geometry.total_sectors;
    whole.start = e->start;
    whole.length = e->length;
    const std::string bytes =
        fixtures::read_bytes(disk_image(1), e->start * SECTOR_SIZE, e->length * SECTOR_SIZE);
    for (uint32_t i = 0; i < e->length; ++i)
        whole.used[i] = (uint32_t)crc32(
            0, reinterpret_cast<const Bytef*>(bytes.data()) + (size_t)i * SECTOR_SIZE, SECTOR_SIZE);
    load_storage(folder);
    BACKUP_PARTITION_INFO* p = image_part(snapshot(0), whole);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->on_image.plain_bytes, (e->length / 256 + 1) * COMPRESS_UNIT_SIZE);
    EXPECT_EQ(p->on_image.run_bytes, 8u);
    expect_reads_back(0, whole);
}

// A parent that cannot be opened makes the partition self-contained under a new identity.
TEST_F(BackupJob, UnreadableParentMakesTheSnapshotSelfContained) {
    rescan();
    ASSERT_EQ(backup(BACKUP_TYPE_BASELINE, "E", folder), 0);
    mcopy(disk_image(1), part('E')->start, "ADDED.TXT", "more", work.path());
    rescan();
    const PartState now = capture(part('E'), disk_image(1));
    load_storage(folder);
    BACKUP_PARTITION_INFO* parent = image_part(snapshot(0), now);
    ASSERT_NE(parent, nullptr);
    const DWORD signature = parent->on_image.part_signature;
    parent->on_image.run_bytes = 7; // a run list no reader accepts
    ASSERT_NE(parent->ops->open(parent, FALSE), 0);
    parent->ops->close(parent);
    part('E')->selected = TRUE;
    _BACKUP_SETTING_ s = setting(BACKUP_TYPE_INCREMENTAL, folder);
    ch.attach();
    ASSERT_EQ(ch.run_backup(&s, libqordisk_get_disk_list()), 1);
    load_storage(folder);
    BACKUP_PARTITION_INFO* p = image_part(snapshot(1), now);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->on_image.self_contained, 1u);
    EXPECT_NE(p->on_image.part_signature, signature);
    EXPECT_EQ(p->on_image.parent_seq, 0u);
    EXPECT_EQ(p->on_image.parent_time, 0u);
    EXPECT_EQ(p->on_image.parent_first_vol, 0u);
    expect_reads_back(1, now);
}

// A differential's parent is the newest baseline, never the newer incremental.
TEST_F(BackupJob, DifferentialIgnoresIncrementals) {
    rescan();
    ASSERT_EQ(backup(BACKUP_TYPE_BASELINE, "E", folder), 0);
    mcopy(disk_image(1), part('E')->start, "ADDED.TXT", "more", work.path());
    ASSERT_EQ(backup(BACKUP_TYPE_INCREMENTAL, "E", folder), 1);
    load_storage(folder);
    const DWORD baseTime = (DWORD)snapshot(0)->time;
    ASSERT_EQ(backup(BACKUP_TYPE_DIFFERENTIAL, "E", folder), 2);
    const PartState now = capture(part('E'), disk_image(1));
    load_storage(folder);
    BACKUP_PARTITION_INFO* p = image_part(snapshot(2), now);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->on_image.self_contained, 0u);
    EXPECT_EQ(p->on_image.parent_seq, 0u);
    EXPECT_EQ(p->on_image.parent_time, baseTime);
    EXPECT_EQ(p->on_image.parent_first_vol, 0u);
}

} // namespace
