// QorNtfs against volumes made by mkntfs and filled by ntfscp and ntfs-3g, with ntfsprogs as the oracles.
#include "QorNtfs.h"
#include "testkit/gui_recorder.h"
#include "testkit/host_part.h"
#include "testkit/testkit.h"
#include <QorGui.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>; // {first sector, count}

// The fixed folders are tried in order and PATH is not consulted, so tools in the sbin folders are
// found for ordinary users too. An empty result means not installed, which fixture() turns into
// skipped tests.
std::string tool(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        std::string p = std::string(dir) + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

// Standard output only unless merge, as the oracles' outputs are parsed.
int run(const std::vector<std::string>& args, std::string* out = nullptr, bool merge = false) {
    return testkit::run(args, out, merge);
}

using testkit::random_bytes;

// These readers assemble values byte by byte, so structures at odd offsets inside a string can be
// read without alignment or host byte order mattering.
uint16_t le16(const uint8_t* p) {
    return (uint16_t)(p[0] | p[1] << 8);
}
// The top byte is widened to unsigned before its shift; as a plain int a value of 0x80 or more
// would be shifted into the sign bit.
uint32_t le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}
uint64_t le64(const uint8_t* p) {
    return le32(p) | (uint64_t)le32(p + 4) << 32;
}

// Brings a list into one canonical form, so that two lists covering the same sectors compare
// equal. Empty entries go, touching and overlapping ones merge: {0,8}, {8,8}, {10,2} become
// {0,16}, the last one lying inside what the first two already cover.
void normalize(Ranges& r) {
    std::sort(r.begin(), r.end());
    Ranges o;
    for (auto& x : r) {
        if (!x.second) continue;
        if (!o.empty() && o.back().first + o.back().second >= x.first)
            o.back().second = std::max(o.back().first + o.back().second, x.first + x.second) - o.back().first;
        else
            o.push_back(x);
    }
    r = o;
}

// The runs are deliberately not normalized here: comparing them with a normalized oracle list also
// proves that the library returns them sorted, merged and free of empty runs.
Ranges from_image(image_run_vector* v) {
    Ranges r;
    for (DWORD i = 0; i < v->count; ++i) {
        EXPECT_EQ(v->runs[i]->type, (DWORD)IMAGE_RUN_DATA);
        r.push_back({v->runs[i]->value.Begin, v->runs[i]->value.Number});
    }
    return r;
}

// As in from_image, order and merging are left as returned. The flat vector holds its runs by
// value, the image vector holds pointers to them.
Ranges from_flat(flat_run_vector* v) {
    Ranges r;
    for (DWORD i = 0; i < v->count; ++i) r.push_back({v->runs[i].Begin, v->runs[i].Number});
    return r;
}

// Plain sum of the counts; it equals the number of distinct sectors only for a list without
// overlaps, such as a normalized one.
uint64_t total(const Ranges& r) {
    uint64_t t = 0;
    for (auto& x : r) t += x.second;
    return t;
}

// ---- a partition over a range of a host file ----

struct HostPart : testkit::HostPart {
    // Read-only unless asked otherwise, so a test that only queries cannot alter the shared image
    // through its partition.
    HostPart(const std::string& path, uint64_t startSector, uint64_t sectors, bool writable = false)
        : testkit::HostPart(path, startSector, sectors, PART_TYPE_NTFS, writable ? kReadWrite : kRead) {}
    // A reference into this very object. A copied HostPart would still refer to the original's
    // part, so the helpers take it by reference.
    BACKUP_PARTITION_INFO& info = part;
};

// Copies bytes [from, from + length) of one file to offset to of another, leaving zero blocks as holes.
void copy_range(const std::string& src, uint64_t from, const std::string& dst, uint64_t to, uint64_t length) {
    int in = ::open(src.c_str(), O_RDONLY), out = ::open(dst.c_str(), O_RDWR | O_CREAT, 0644);
    // A fatal assertion leaves only this function; the calling test runs on with whatever was
    // copied so far.
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    std::vector<char> buf(1 << 20), zero(1 << 20);
    for (uint64_t done = 0; done < length;) {
        size_t n = (size_t)std::min<uint64_t>(buf.size(), length - done);
        ASSERT_EQ(pread(in, buf.data(), n, (off_t)(from + done)), (ssize_t)n);
        // Skipping zero blocks keeps the files sparse, but it is right only where the target holds
        // nothing yet: old bytes under a skipped block would stay. Zero blocks at the very end
        // also leave the file short, so a caller that needs the exact length sets it afterwards.
        if (memcmp(buf.data(), zero.data(), n) != 0) {
            ASSERT_EQ(pwrite(out, buf.data(), n, (off_t)(to + done)), (ssize_t)n);
        }
        done += n;
    }
    ::close(in);
    ::close(out);
}

// Unlike copy_range this writes zeros as well, so it can wipe existing data. The file is created
// when it is missing and grows when the range passes its end.
void fill_range(const std::string& path, uint64_t from, uint64_t length, char byte) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    std::vector<char> buf(1 << 20, byte);
    for (uint64_t done = 0; done < length;) {
        size_t n = (size_t)std::min<uint64_t>(buf.size(), length - done);
        ASSERT_EQ(pwrite(fd, buf.data(), n, (off_t)(from + done)), (ssize_t)n);
        done += n;
    }
    ::close(fd);
}

std::string read_range(const std::string& path, uint64_t from, size_t length) {
    std::string s(length, '\0');
    int fd = ::open(path.c_str(), O_RDONLY);
    // Non-fatal, as the function returns a value and a fatal assertion needs a void one. After a
    // short read the rest of the string stays zero.
    EXPECT_EQ(pread(fd, s.data(), length, (off_t)from), (ssize_t)length);
    ::close(fd);
    return s;
}

// ---- the oracles ----

struct BootFields {
    // Both cluster and record are held in bytes, already converted from the units of the boot
    // sector.
    uint32_t bps, cluster;
    uint64_t sectors; // the boot sector's count
    uint64_t mft_lcn;
    uint32_t record;
    uint16_t spt, heads;
    uint32_t hidden;
};

// Decodes without validating anything, independently of the library's own parser. The string must
// reach at least past offset 0x40.
BootFields boot_of(const std::string& sector) {
    const auto* b = reinterpret_cast<const uint8_t*>(sector.data());
    BootFields f{};
    f.bps = le16(b + 0x0B);
    // The byte is taken as a plain count, which covers the volumes made here: the largest, 64 KiB
    // clusters of 512-byte sectors, stores 128. Shift-coded sizes such as 0xF8 are not decoded.
    f.cluster = f.bps * b[0x0D];
    f.spt = le16(b + 0x18);
    f.heads = le16(b + 0x1A);
    f.hidden = le32(b + 0x1C);
    f.sectors = le64(b + 0x28);
    f.mft_lcn = le64(b + 0x30);
    // This byte is signed: a positive value counts clusters, a negative one is a power of two in
    // bytes. 0xF6 is -10, so the record has 1 << 10 = 1024 bytes.
    int8_t r = (int8_t)b[0x40];
    f.record = r > 0 ? r * f.cluster : 1u << -r;
    return f;
}

// The used sectors by the rule: the $Bitmap as ntfscat gives it, expanded to sectors; the sectors past
// the last whole cluster up to the backup boot sector; the partition's last sector.
Ranges oracle_used(const std::string& image, uint64_t partSectors) {
    std::string bitmap, info;
    EXPECT_EQ(run({"ntfscat", "-f", image, "$Bitmap"}, &bitmap), 0);
    EXPECT_EQ(run({"ntfsinfo", "-f", "-m", image}, &info), 0);
    size_t at = info.find("Volume Size in Clusters:");
    EXPECT_NE(at, std::string::npos);
    // 24 is the length of the label searched for; stoull skips the blanks that follow it and stops
    // after the digits.
    uint64_t clusters = std::stoull(info.substr(at + 24));
    BootFields b = boot_of(read_range(image, 0, 512));
    uint64_t spc = b.cluster / 512;
    Ranges r;
    // Cluster c is bit c % 8 of byte c / 8, lowest bit first: cluster 10 is bit 2 of byte 1. The
    // loop ends at the cluster count, since the bits after it in the rounded-up $Bitmap stand for
    // no cluster.
    for (uint64_t c = 0; c < clusters; ++c)
        if ((uint8_t)bitmap.at(c / 8) >> (c % 8) & 1) r.push_back({c * spc, spc});
    // The boot sector's count leaves out the backup boot sector, hence + 1. For the fixture it is
    // 196,607, the whole clusters end at 196,600, and the tail becomes {196,600, 8}.
    uint64_t tailEnd = std::min<uint64_t>(b.sectors + 1, partSectors);
    if (tailEnd > clusters * spc) r.push_back({clusters * spc, tailEnd - clusters * spc});
    // Often this sector is already part of the tail; normalize then merges the two. It matters
    // when the partition is longer than its volume.
    r.push_back({partSectors - 1, 1});
    normalize(r);
    return r;
}

// The sectors of a file's unnamed $DATA as ntfsinfo lists its runs (holes hold none).
Ranges oracle_file(const std::string& image, const std::string& path, bool* found = nullptr) {
    std::string out, boot = read_range(image, 0, 512);
    int rc = run({"ntfsinfo", "-f", "-v", "-F", path, image}, &out);
    if (found) *found = rc == 0 && out.find("Dumping Inode") != std::string::npos;
    uint64_t spc = boot_of(boot).cluster / 512;
    Ranges r;
    std::istringstream in(out);
    std::string line;
    bool inData = false, inRuns = false;
    while (std::getline(in, line)) {
        // The parser keeps two flags: inData says that the current attribute is a $DATA, inRuns
        // that its run list is being read. Each new attribute header resets both, so runs of an
        // index or a bitmap attribute are not taken for file data.
        if (line.find("Dumping attribute ") != std::string::npos) {
            inData = line.find("$DATA (0x80)") != std::string::npos;
            inRuns = false;
            continue;
        }
        if (line.find("Runlist:") != std::string::npos) {
            inRuns = inData;
            continue;
        }
        if (!inRuns) continue;
        std::istringstream f(line);
        std::string vcn, lcn, len;
        // A line that is not three fields starting with a hexadecimal number ends the list; later
        // lines are ignored until another Runlist heading.
        if (!(f >> vcn >> lcn >> len) || vcn.rfind("0x", 0) != 0) {
            inRuns = false;
            continue;
        }
        if (lcn.rfind("0x", 0) != 0) continue; // <HOLE>, or <RL_NOT_MAPPED> before a later extent
        // Clusters become sectors: lcn 0x10 with length 0x2 at 8 sectors per cluster gives {128,
        // 16}.
        r.push_back({std::stoull(lcn, nullptr, 16) * spc, std::stoull(len, nullptr, 16) * spc});
    }
    // ntfsinfo lists runs in file order, while the library returns them in disk order, so they are
    // sorted before any comparison.
    normalize(r);
    return r;
}

// ---- the volume under test, built once ----

constexpr uint64_t kPartBytes = 96ull << 20;
// 96 MiB are 196,608 sectors.
constexpr uint64_t kPartSectors = kPartBytes / 512;

// The state shared by the tests. Nobody may write to the image once it is built: tests read it,
// work on copies, or lay changed sectors over a HostPart, since a damaged image would spoil every
// test that runs later.
struct Fixture {
    std::unique_ptr<testkit::TempDir> dir;
    std::string image;                        // the bare volume
    // Keys start with a slash, the form that the library's path argument and the oracles are
    // given. The copy tests read back every entry, so an entry must match what is really on the
    // volume.
    std::map<std::string, std::string> files; // volume path -> contents
    // Set once the basic volume with its two files exists. rich is set only on top of this, so a
    // test that needs rich need not check ok as well.
    bool ok = false;
    bool rich = false; // folders, a fragmented file behind an attribute list, a sparse file, many entries
    // The reason shown with a skipped test; both skip macros print it.
    std::string why;
};

Fixture& fixture() {
    static Fixture f;
    static bool built = false;
    if (built) return f;
    // Set before the work starts, so a failed build is not tried again: later calls return the
    // same state with its reason at once.
    built = true;
    for (const char* t : {"mkntfs", "ntfscp", "ntfscat", "ntfsinfo", "ntfsfix", "ntfsresize"})
        if (tool(t).empty()) {
            f.why = std::string(t) + " is not installed (package ntfs-3g)";
            return f;
        }
    f.dir = std::make_unique<testkit::TempDir>();
    f.image = f.dir->file("part.img");
    int fd = ::open(f.image.c_str(), O_CREAT | O_RDWR, 0644);
    // Extending an empty file gives a sparse image of the right size, from which mkntfs derives
    // the volume's length.
    bool sized = fd >= 0 && ftruncate(fd, (off_t)kPartBytes) == 0;
    if (fd >= 0) ::close(fd);
    // -F is needed because the target is a regular file and not a block device; -Q leaves out
    // zeroing and the bad sector check.
    if (!sized || run({"mkntfs", "-Q", "-F", "-L", "qortest", f.image}) != 0) {
        f.why = "mkntfs failed";
        return f;
    }
    // The host file is overwritten for each call. Contents are recorded before ntfscp has run,
    // which is harmless as a failed copy makes the whole fixture unusable.
    auto put = [&](const std::string& name, const std::string& bytes) {
        std::string host = f.dir->file("host.bin");
        testkit::write_file(host, bytes);
        f.files["/" + name] = bytes;
        return run({"ntfscp", f.image, host, name}) == 0;
    };
    // The two sizes choose two storage forms: 3 MiB needs clusters of its own, while 13 bytes fit
    // inside the file's MFT record and stay resident.
    if (!put("pagefile.sys", random_bytes(3 << 20, 1)) || !put("hello.txt", "hello, world\n")) {
        f.why = "ntfscp failed";
        return f;
    }
    // Set before the mount is tried: without FUSE only the tests that need the rich volume are
    // skipped.
    f.ok = true;

    // With FUSE: folders, many root entries, a file fragmented until its $DATA needs an attribute list.
    std::string mnt = f.dir->file("mnt");
    mkdir(mnt.c_str(), 0755);
    if (run({"ntfs-3g", f.image, mnt}) != 0) {
        f.why = "ntfs-3g cannot mount here (no FUSE)";
        return f;
    }
    mkdir((mnt + "/Windows").c_str(), 0755);
    mkdir((mnt + "/Windows/System32").c_str(), 0755);
    std::string big = random_bytes(5000000, 2);
    {
        fd = ::open((mnt + "/Windows/System32/big.dll").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ssize_t w = write(fd, big.data(), big.size());
        (void)w;
        ::close(fd);
        f.files["/Windows/System32/big.dll"] = big;
    }
    std::string frag;
    // Each round appends one piece to frag.bin and then writes a small file, which can occupy the
    // clusters the next piece would have continued into; this keeps the runs of frag.bin short.
    // The 700 small files also make the root folder outgrow its MFT record. The seeds, 100 to 799
    // and 5000 to 5699, do not overlap, so swapped clusters show up as wrong contents.
    for (int i = 0; i < 700; ++i) {
        std::string piece = random_bytes(4096, 100 + i), small = random_bytes(4096, 5000 + i);
        fd = ::open((mnt + "/frag.bin").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ssize_t w = write(fd, piece.data(), piece.size());
        ::close(fd);
        fd = ::open((mnt + "/s" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        w = write(fd, small.data(), small.size());
        (void)w;
        ::close(fd);
        frag += piece;
        f.files["/s" + std::to_string(i)] = small;
    }
    f.files["/frag.bin"] = frag;
    {
        std::string sparse(10 << 20, '\0');
        // With 4 KiB clusters, offset 5,000,000 lies in cluster 1,220, which starts at 4,997,120
        // and also holds the other two bytes. So the file has exactly one allocated cluster in the
        // middle of holes.
        memcpy(&sparse[5000000], "abc", 3);
        fd = ::open((mnt + "/sparse.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        bool ok = ftruncate(fd, 10 << 20) == 0 && pwrite(fd, "abc", 3, 5000000) == 3;
        ::close(fd);
        // Recorded only when both steps worked, since check_copy compares every recorded file with
        // the volume.
        if (ok) f.files["/sparse.bin"] = sparse;
    }
    bool unmounted = false;
    // The image may only be read once the mount is gone, because the driver can still hold
    // unwritten changes. A busy mount is retried up to 50 times with 100 ms between the rounds,
    // about 5 seconds plus the time the commands take.
    for (int i = 0; i < 50 && !unmounted; ++i) {
        for (const char* t : {"fusermount3", "fusermount"})
            if (!unmounted && !tool(t).empty()) unmounted = run({t, "-u", mnt}) == 0;
        if (!unmounted) unmounted = run({"umount", mnt}) == 0;
        if (!unmounted) usleep(100000);
    }
    if (!unmounted) {
        f.why = "the ntfs-3g mount could not be undone";
        // An image that is still mounted can change under the readers, so even the basic tests are
        // skipped.
        f.ok = false;
        return f;
    }
    f.rich = true;
    return f;
}

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used in the test
// body itself; wrapped in a function it would end only that function. The first use builds the
// fixture.
#define NEED_FIXTURE()                                                                                       \
    do {                                                                                                     \
        if (!fixture().ok) GTEST_SKIP() << fixture().why;                                                    \
    } while (0)
// A volume built without FUSE has ok set but not rich; the tests using this macro are then skipped
// while the others run.
#define NEED_RICH()                                                                                          \
    do {                                                                                                     \
        if (!fixture().rich) GTEST_SKIP() << fixture().why;                                                  \
    } while (0)

// ---- boot sector checks ----

TEST(NtfsBoot, IsNtfsChecksTheBootSectorFields) {
    NEED_FIXTURE();
    const std::string boot = read_range(fixture().image, 0, 1024);
    struct Case {
        const char* what;
        // Edits a fresh copy of the real boot sector, so each case differs from an accepted sector
        // only in the fields named.
        std::function<void(std::string&)> change;
        int expect;
    } cases[] = {
        {"as made", [](std::string&) {}, 1},
        {"another OEM name", [](std::string& b) { b[3] = 'X'; }, 0},
        {"no 55AA", [](std::string& b) { b[511] = 0; }, 0},
        {"0 bytes per sector", [](std::string& b) { b[0x0B] = b[0x0C] = 0; }, 0},
        {"8192 bytes per sector", [](std::string& b) { b[0x0B] = 0, b[0x0C] = 0x20; }, 0},
        {"4096 bytes per sector", [](std::string& b) { b[0x0B] = 0, b[0x0C] = 0x10, b[0x0D] = 1; }, 1},
        {"0 sectors per cluster", [](std::string& b) { b[0x0D] = 0; }, 0},
        {"3 sectors per cluster", [](std::string& b) { b[0x0D] = 3; }, 0},
        {"128 KiB clusters as a shift",
         [](std::string& b) {
             // 0xF8 is -8 as a signed byte, meaning 2^8 = 256 sectors of 512 bytes, that is 128
             // KiB.
             b[0x0D] = (char)0xF8;
             // The volume now has only 767 whole clusters, so the starts of the $MFT and its
             // mirror get small numbers that lie inside it. -12 gives index blocks of 2^12 = 4096
             // bytes, a size smaller than a cluster, which a cluster count could not express.
             b[0x30] = 4, b[0x38] = 8, b[0x44] = (char)-12; // records and index blocks in bytes
             // Clears the upper seven bytes of the 8-byte cluster number whose lowest byte was
             // just set; the next call does the same for the mirror.
             memset(&b[0x31], 0, 7);
             memset(&b[0x39], 0, 7);
         },
         1},
        // Shifts of 32 and more (0x8A asks for 2^118 sectors) are refused, not computed.
        {"a shift of 118", [](std::string& b) { b[0x0D] = (char)0x8A; }, 0},
        {"a shift of 32", [](std::string& b) { b[0x0D] = (char)0xE0; }, 0},
        {"a FAT count", [](std::string& b) { b[0x10] = 2; }, 0},
        {"0 sectors", [](std::string& b) { memset(&b[0x28], 0, 8); }, 0},
        {"MFT past the volume", [](std::string& b) { memset(&b[0x30], 0xFF, 7); }, 0},
        {"record size byte 0", [](std::string& b) { b[0x40] = 0; }, 0},
        {"record of 256 bytes", [](std::string& b) { b[0x40] = (char)-8; }, 0},
        {"record of 64 clusters", [](std::string& b) { b[0x40] = 64; }, 0},
        {"index block byte 0", [](std::string& b) { b[0x44] = 0; }, 0},
    };
    for (auto& c : cases) {
        std::string b = boot;
        c.change(b);
        EXPECT_EQ(libqorntfs_is_ntfs(b.data(), (DWORD)b.size()), c.expect) << c.what;
    }
    // The accepted sector again, one byte short of 512: the length is checked before the fields at
    // the end of the sector count for anything.
    EXPECT_EQ(libqorntfs_is_ntfs(boot.data(), 511), 0);
    EXPECT_EQ(libqorntfs_is_ntfs(nullptr, 1024), 0);
    // The closing 55 AA is shared by other boot sectors, so it must not be enough without the NTFS
    // name.
    std::string fat(512, '\0');
    memcpy(&fat[3], "MSDOS5.0", 8);
    fat[510] = 0x55, fat[511] = (char)0xAA;
    EXPECT_EQ(libqorntfs_is_ntfs(fat.data(), 512), 0);
}

TEST(NtfsBoot, ProbeAndParse) {
    NEED_FIXTURE();
    HostPart p(fixture().image, 0, kPartSectors);
    EXPECT_EQ(libqorntfs_ntfs_probe(&p.info), 1);
    // 196,607 sectors in 4 KiB clusters: 24,575 whole clusters, 8 sectors past them.
    EXPECT_EQ((DWORD)p.info.on_image.fs_extra_sectors, 8u);
    EXPECT_EQ(libqorntfs_ntfs_parse_part(&p.info), 1);
    testkit::TempDir d;
    std::string zero = d.file("zero.img");
    fill_range(zero, 0, 1 << 20, 0);
    // 2048 sectors cover the 1 MiB zero file completely, so the refusals come from the contents
    // and not from failed reads.
    HostPart z(zero, 0, 2048);
    EXPECT_EQ(libqorntfs_ntfs_probe(&z.info), 0);
    EXPECT_EQ(libqorntfs_ntfs_parse_part(&z.info), 0);
    EXPECT_EQ(libqorntfs_get_used_runs(nullptr, &z.info), nullptr);
    EXPECT_EQ(libqorntfs_get_file_runs(&z.info, "/pagefile.sys"), nullptr);
    // A partition without sectors is refused by its length alone, before any read.
    HostPart empty(zero, 0, 0);
    EXPECT_EQ(libqorntfs_ntfs_probe(&empty.info), 0);
    EXPECT_EQ(libqorntfs_ntfs_probe(nullptr), 0);
    EXPECT_EQ(z.outside + empty.outside + p.outside, 0);
}

TEST(NtfsBoot, FixBootSectorSetsGeometryAndStart) {
    NEED_FIXTURE();
    const std::string boot = read_range(fixture().image, 0, 512);
    struct Case {
        WORD spt, heads;
        DWORD start;
    } cases[] = {
        {63, 255, 63}, {63, 255, 2048}, {32, 64, 0}, {0xFFFF, 0xFFFF, 0xFFFFFFFF},
        {1, 1, 1},     {0, 0, 4096}, // no geometry: the old one stays, as the FAT fix does
    };
    // Kept for the case with zero geometry, where the old values have to survive while the start
    // is still set.
    const BootFields old = boot_of(boot);
    for (auto& c : cases) {
        std::string b = boot;
        libqorntfs_fix_ntfs_bootsector(b.data(), c.spt, c.heads, c.start);
        BootFields f = boot_of(b);
        EXPECT_EQ(f.spt, c.spt ? c.spt : old.spt);
        EXPECT_EQ(f.heads, c.heads ? c.heads : old.heads);
        EXPECT_EQ(f.hidden, c.start);
        // Nothing else changes.
        std::string expect = boot;
        // The eight bytes from 0x18 are the three fields just checked: two for sectors per track,
        // two for heads, four for hidden sectors. Taking them over into the original makes the
        // comparison cover every other byte.
        memcpy(&expect[0x18], &b[0x18], 8);
        EXPECT_EQ(b, expect);
    }
    // Neither all zeros nor a filler pattern is an NTFS boot sector, so both buffers must come
    // back unchanged.
    for (std::string other : {std::string(512, '\0'), std::string(512, '\x5A')}) {
        std::string b = other;
        libqorntfs_fix_ntfs_bootsector(b.data(), 63, 255, 2048);
        EXPECT_EQ(b, other);
    }
}

// ---- used runs ----

TEST(NtfsUsedRuns, MatchTheBitmapBackupBootSectorAndTail) {
    NEED_FIXTURE();
    const Fixture& f = fixture();
    // Computed by the ntfs-3g tools from the image file itself, so no code of the library has a
    // part in the expected value.
    Ranges expect = oracle_used(f.image, kPartSectors);
    HostPart p(f.image, 0, kPartSectors);
    image_run_vector* v = libqorntfs_get_used_runs(nullptr, &p.info);
    ASSERT_NE(v, nullptr);
    Ranges got = from_image(v);
    EXPECT_EQ(got, expect);
    // Checks the total kept with the vector's functions as well, since the copy test builds its
    // progress figures on it.
    EXPECT_EQ(libqorpub_image_runs_total_sectors(v), total(expect));
    // The backup boot sector (last sector) and the boot sector are in.
    EXPECT_EQ(got.back().first + got.back().second, kPartSectors);
    EXPECT_EQ(got.front().first, 0u);
    libqorpub_release_image_run_vector(v);
    EXPECT_EQ(p.outside, 0);
}

TEST(NtfsUsedRuns, SameSectorsInsideADiskImage) {
    NEED_FIXTURE();
    const Fixture& f = fixture();
    testkit::TempDir d;
    std::string disk = d.file("disk.img");
    // Runs are relative to the partition, so a start of 2048 must give the same list as the bare
    // image. A reader that forgot the start would hit the 0x5A pattern instead of the volume.
    const uint64_t start = 2048;
    fill_range(disk, 0, start * 512, 0x5A);
    copy_range(f.image, 0, disk, start * 512, kPartBytes);
    fill_range(disk, start * 512 + kPartBytes, 1 << 20, 0x5A);
    HostPart p(disk, start, kPartSectors);
    image_run_vector* v = libqorntfs_get_used_runs(nullptr, &p.info);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(from_image(v), oracle_used(f.image, kPartSectors));
    libqorpub_release_image_run_vector(v);
    EXPECT_EQ(p.outside, 0);
}

TEST(NtfsUsedRuns, PartitionLongerThanTheVolume) {
    NEED_FIXTURE();
    // The volume's own backup boot sector lies inside the partition; the partition's last sector is in too.
    const Fixture& f = fixture();
    testkit::TempDir d;
    std::string disk = d.file("long.img");
    copy_range(f.image, 0, disk, 0, kPartBytes);
    const uint64_t longer = kPartSectors + 1000;
    // Growing the file appends zeros: the volume still ends where it did, with 1000 further
    // sectors after it.
    ASSERT_EQ(truncate(disk.c_str(), (off_t)(longer * 512)), 0);
    HostPart p(disk, 0, longer);
    image_run_vector* v = libqorntfs_get_used_runs(nullptr, &p.info);
    ASSERT_NE(v, nullptr);
    Ranges expect = oracle_used(f.image, kPartSectors);
    // Of the added sectors only the last one, number 197,607, counts as used; the 999 between it
    // and the volume do not appear.
    expect.push_back({longer - 1, 1});
    normalize(expect);
    EXPECT_EQ(from_image(v), expect);
    libqorpub_release_image_run_vector(v);
}

// Turns any read into a test failure, which proves that the size is checked before the volume is
// opened.
INT never_read(BACKUP_PARTITION_INFO*, UINT64, DWORD, void*) {
    ADD_FAILURE() << "a partition of 2^32 sectors was read";
    return 0;
}

TEST(NtfsUsedRuns, PartitionOf2To32SectorsIsRefusedAndReported) {
    PART_OPERATIONS ops{};
    ops.read_sectors = never_read;
    BACKUP_PARTITION_INFO part{};
    part.ops = &ops;
    // 2^32 is the smallest length that is refused; one sector less would still fit 32-bit run
    // lists.
    part.length = part.on_image.sectors = 0x100000000ull;
    testkit::GuiRecorder gui;
    EXPECT_EQ(libqorntfs_get_used_runs(&gui.record, &part), nullptr);
    ASSERT_EQ(gui.boxes.size(), 1u);
    EXPECT_NE(gui.boxes[0].text.find(u"4294967296"), std::u16string::npos);
    // Without a gui record the refusal still returns NULL. Neither this call nor the file query
    // below may add to the recorder, which is why its count is checked again afterwards.
    EXPECT_EQ(libqorntfs_get_used_runs(nullptr, &part), nullptr);
    EXPECT_EQ(libqorntfs_get_file_runs(&part, "/pagefile.sys"), nullptr);
    EXPECT_EQ(gui.boxes.size(), 1u);
    EXPECT_EQ(libqorntfs_get_used_runs(nullptr, nullptr), nullptr);
}

// ---- file runs ----

TEST(NtfsFileRuns, PagefileMatchesNtfsinfo) {
    NEED_FIXTURE();
    const Fixture& f = fixture();
    HostPart p(f.image, 0, kPartSectors);
    // Different case and a doubled leading slash must all lead to the same file. The oracle is
    // always asked for the name as stored.
    for (const char* path : {"/pagefile.sys", "/PAGEFILE.SYS", "/PageFile.Sys", "//pagefile.sys"}) {
        flat_run_vector* v = libqorntfs_get_file_runs(&p.info, path);
        ASSERT_NE(v, nullptr) << path;
        Ranges got = from_flat(v);
        EXPECT_EQ(got, oracle_file(f.image, "/pagefile.sys")) << path;
        // 3 MiB are 6,144 sectors, and as a whole number of 4 KiB clusters they leave no slack to
        // add.
        EXPECT_EQ(total(got), (3u << 20) / 512);
        libqorpub_release_flat_run_vector(v);
    }
    EXPECT_EQ(p.outside, 0);
}

TEST(NtfsFileRuns, AbsentAndResidentFiles) {
    NEED_FIXTURE();
    HostPart p(fixture().image, 0, kPartSectors);
    // Besides plain misses, these are a name cut short by one letter, a path leading through a
    // file, the root itself, an empty path and a missing folder.
    for (const char* path :
         {"/hiberfil.sys", "/pagefile.sy", "/pagefile.sys/x", "/", "", "/nothere/pagefile.sys"})
        EXPECT_EQ(libqorntfs_get_file_runs(&p.info, path), nullptr) << path;
    // A resident file exists but holds no sectors of its own.
    flat_run_vector* v = libqorntfs_get_file_runs(&p.info, "/hello.txt");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->count, 0u);
    libqorpub_release_flat_run_vector(v);
    EXPECT_EQ(libqorntfs_get_file_runs(&p.info, nullptr), nullptr);
}

TEST(NtfsFileRuns, FragmentedSparseAndNestedFilesMatchNtfsinfo) {
    NEED_RICH();
    const Fixture& f = fixture();
    // The fragmented file keeps its $DATA behind an $ATTRIBUTE_LIST, in more than one record.
    std::string info;
    run({"ntfsinfo", "-f", "-v", "-F", "/frag.bin", f.image}, &info);
    // Guards the fixture rather than the library: if the file had not become fragmented enough,
    // the comparisons below would pass without ever reading an attribute list.
    EXPECT_NE(info.find("$ATTRIBUTE_LIST"), std::string::npos);
    HostPart p(f.image, 0, kPartSectors);
    const std::pair<const char*, const char*> paths[] = {
        {"/frag.bin", "/frag.bin"},
        {"/sparse.bin", "/sparse.bin"},
        {"/s0", "/s0"},
        {"/s699", "/s699"},
        {"/Windows/System32/big.dll", "/Windows/System32/big.dll"},
        {"/windows/system32/BIG.DLL", "/Windows/System32/big.dll"}};
    // The library gets the spelling under test, the oracle the stored one, so the last pair checks
    // that case is ignored in folder names too.
    for (auto [path, canonical] : paths) {
        flat_run_vector* v = libqorntfs_get_file_runs(&p.info, path);
        ASSERT_NE(v, nullptr) << path;
        Ranges expect = oracle_file(f.image, canonical);
        // Two empty lists would compare equal, so an oracle that found nothing must not count as a
        // match.
        EXPECT_FALSE(expect.empty()) << canonical;
        EXPECT_EQ(from_flat(v), expect) << path;
        libqorpub_release_flat_run_vector(v);
    }
    Ranges frag = oracle_file(f.image, "/frag.bin");
    EXPECT_GT(frag.size(), 100u);
    // 700 pieces of 4,096 bytes, each one cluster of 8 sectors, give 5,600 sectors.
    EXPECT_EQ(total(frag), 700u * 8);
    EXPECT_EQ(total(oracle_file(f.image, "/sparse.bin")), 8u);         // one cluster, the rest is a hole
    EXPECT_EQ(libqorntfs_get_file_runs(&p.info, "/Windows"), nullptr); // a folder is no file
    // The small files end at s699, so this name is looked up among many similar ones and must
    // still miss.
    EXPECT_EQ(libqorntfs_get_file_runs(&p.info, "/s700"), nullptr);
    EXPECT_EQ(p.outside, 0);
}

// Volumes of other cluster and sector sizes, with a partition that ends a few sectors past a cluster and a
// root folder large enough for an index allocation.
TEST(NtfsGeometry, RunsMatchTheOraclesForClusterAndSectorSizes) {
    NEED_FIXTURE();
    struct Case {
        const char* cluster;
        const char* sector;
        // The odd sectors added to a size lie past the last whole cluster. For 64 KiB clusters, 40
        // MiB are 640 clusters of 128 sectors, and the 100 extra sectors form the tail.
        uint64_t bytes;
    } cases[] = {{"512", "512", (24u << 20) + 7 * 512},
                 {"2048", "512", (24u << 20) + 3 * 512},
                 {"65536", "512", (40u << 20) + 100 * 512},
                 {"4096", "4096", 24u << 20}};
    for (auto& c : cases) {
        SCOPED_TRACE(std::string("cluster ") + c.cluster + ", sector " + c.sector);
        testkit::TempDir d;
        std::string img = d.file("v.img"), host = d.file("f.bin");
        int fd = ::open(img.c_str(), O_CREAT | O_RDWR, 0644);
        ASSERT_EQ(ftruncate(fd, (off_t)c.bytes), 0);
        ::close(fd);
        ASSERT_EQ(run({"mkntfs", "-Q", "-F", "-c", c.cluster, "-s", c.sector, img}), 0);
        testkit::write_file(host, random_bytes(3 << 20, 7));
        ASSERT_EQ(run({"ntfscp", img, host, "pagefile.sys"}), 0);
        // The same host file is reused once pagefile.sys is on the volume. 70,000 bytes are too
        // many to stay in an MFT record, so each of the files has clusters at every cluster size
        // tested.
        testkit::write_file(host, random_bytes(70000, 8));
        for (int i = 0; i < 40; ++i)
            ASSERT_EQ(run({"ntfscp", img, host, "file-number-" + std::to_string(i)}), 0);
        const uint64_t sectors = c.bytes / 512;
        HostPart p(img, 0, sectors);
        image_run_vector* u = libqorntfs_get_used_runs(nullptr, &p.info);
        ASSERT_NE(u, nullptr);
        Ranges got = from_image(u);
        libqorpub_release_image_run_vector(u);
        if (std::string(c.sector) == "512") {
            EXPECT_EQ(got, oracle_used(img, sectors));
        } else { // the backup boot sector fills the last 4096-byte sector
            // On this volume the boot sector counts sectors of 4,096 bytes, while oracle_used
            // reckons in 512-byte ones. Its tail rule therefore compares a count that is too small
            // and adds nothing, and only the partition's last 512 bytes are listed. The full last
            // 8 sectors are added by hand.
            Ranges e = oracle_used(img, sectors);
            e.push_back({sectors - 8, 8});
            normalize(e);
            EXPECT_EQ(got, e);
        }
        for (const char* path : {"/pagefile.sys", "/file-number-0", "/file-number-39"}) {
            flat_run_vector* v = libqorntfs_get_file_runs(&p.info, path);
            ASSERT_NE(v, nullptr) << path;
            EXPECT_EQ(from_flat(v), oracle_file(img, path)) << path;
            libqorpub_release_flat_run_vector(v);
        }
        // The loop above stops at 39, so this is the first number without a file.
        EXPECT_EQ(libqorntfs_get_file_runs(&p.info, "/file-number-40"), nullptr);
        EXPECT_EQ(p.outside, 0);
    }
}

// ---- damaged volumes ----

// MFT records and index blocks of the image, located by their magic, with fix-up helpers.
struct Structures {
    // Offsets are counted from the start of the bare image, which is also the start of the
    // partition in the damage tests.
    std::map<uint32_t, uint64_t> records; // record number -> byte offset
    std::vector<uint64_t> index_blocks;
    // The index block size is assumed, not read from the boot sector; a fixture with other index
    // blocks would need it changed.
    uint32_t record_bytes = 0, index_bytes = 4096;
};

Structures locate(const std::string& image) {
    Structures s;
    std::string all = testkit::read_file(image);
    BootFields b = boot_of(all.substr(0, 512));
    s.record_bytes = b.record;
    // Structures begin on sector boundaries, so a step of 512 finds them all. The bound keeps the
    // header fields read below inside the string.
    for (uint64_t off = 0; off + 1024 <= all.size(); off += 512) {
        if (!memcmp(&all[off], "FILE", 4) && off % b.record == 0) {
            uint32_t n = le32(reinterpret_cast<const uint8_t*>(&all[off + 0x2C]));
            // The $MFT mirror repeats the first records under the same numbers. Hits in front of
            // the $MFT are passed over, and behind it the first hit for a number wins, so damage
            // goes to the records that are read first.
            if (!s.records.count(n) && off >= b.mft_lcn * b.cluster) s.records[n] = off;
        } else if (!memcmp(&all[off], "INDX", 4)) {
            s.index_blocks.push_back(off);
        }
    }
    return s;
}

// On disk the last two bytes of each 512-byte sector hold the update sequence number, and the real
// bytes are kept in an array in the header. This puts them back, so a test can edit the contents
// freely. The count includes the number itself: 3 for a 1,024-byte record, giving i = 1 and 2.
void unfix(std::string& r) {
    auto* b = reinterpret_cast<uint8_t*>(r.data());
    uint32_t ofs = le16(b + 4), cnt = le16(b + 6);
    for (uint32_t i = 1; i < cnt && i * 512 <= r.size(); ++i) memcpy(b + i * 512 - 2, b + ofs + 2 * i, 2);
}

// The reverse of unfix, with the same sequence number. The real bytes must be saved to the array
// before the number overwrites them. The size bound also stops a falsified count, such as the 40
// used below, from running past the string.
void refix(std::string& r) {
    auto* b = reinterpret_cast<uint8_t*>(r.data());
    uint32_t ofs = le16(b + 4), cnt = le16(b + 6);
    for (uint32_t i = 1; i < cnt && i * 512 <= r.size(); ++i) {
        memcpy(b + ofs + 2 * i, b + i * 512 - 2, 2);
        memcpy(b + i * 512 - 2, b + ofs, 2);
    }
}

// Overlays a changed structure (given without its fix-ups) onto the partition.
void overlay(HostPart& p, uint64_t offset, std::string bytes, bool fixups = true) {
    // Without this step the reader would see a torn record and stop there, before reaching the
    // damage under test. Callers pass false for bytes that carry no fix-ups, such as the boot
    // sector, or when the mismatch is itself the damage.
    if (fixups) refix(bytes);
    // Works in whole sectors, so both the offset and the size must be multiples of 512. Only this
    // HostPart sees the change; the image file stays as it is.
    for (size_t i = 0; i < bytes.size(); i += 512) {
        std::array<uint8_t, 512> s{};
        memcpy(s.data(), &bytes[i], 512);
        p.overlay[offset / 512 + i / 512] = s;
    }
}

// The offset of the first attribute of a type in an unfixed record, or 0.
size_t attr_offset(const std::string& r, uint32_t type) {
    const auto* b = reinterpret_cast<const uint8_t*>(r.data());
    // The header holds the offset of the first attribute at byte 20; from there each attribute
    // gives its type at +0 and its length at +4, up to the type 0xFFFFFFFF. 0 can mean not found
    // because the header itself occupies that offset.
    size_t p = le16(b + 20);
    while (p + 8 <= r.size() && le32(b + p) != 0xFFFFFFFF) {
        if (le32(b + p) == type) return p;
        uint32_t len = le32(b + p + 4);
        // A length of 0 would keep the walk on the same attribute forever.
        if (len == 0) return 0;
        p += len;
    }
    return 0;
}

// Each flag tells whether the query returned a vector, regardless of what is in it.
struct Results {
    bool used, pagefile, frag;
};

// Runs every query on the damaged partition. A result may be missing, but runs that are returned
// must lie inside the partition, which is checked here for all the damage tests.
Results query(HostPart& p) {
    Results r{};
    image_run_vector* u = libqorntfs_get_used_runs(nullptr, &p.info);
    flat_run_vector* pf = libqorntfs_get_file_runs(&p.info, "/pagefile.sys");
    flat_run_vector* fr = libqorntfs_get_file_runs(&p.info, "/frag.bin");
    for (flat_run_vector* v : {pf, fr}) {
        for (DWORD i = 0; v && i < v->count; ++i) {
            // Widened to 64 bits first: in 32 bits a wild begin plus count could wrap round to a
            // small number and pass.
            EXPECT_LE((uint64_t)v->runs[i].Begin + v->runs[i].Number, p.info.length);
        }
    }
    for (DWORD i = 0; u && i < u->count; ++i) {
        EXPECT_LE((uint64_t)u->runs[i]->value.Begin + u->runs[i]->value.Number, p.info.length);
    }
    r = {u != nullptr, pf != nullptr, fr != nullptr};
    libqorpub_release_image_run_vector(u);
    libqorpub_release_flat_run_vector(pf);
    libqorpub_release_flat_run_vector(fr);
    // The answers of these two are not judged, since they depend on the damage; the calls have to
    // return without reading outside the partition.
    libqorntfs_ntfs_probe(&p.info);
    libqorntfs_ntfs_parse_part(&p.info);
    return r;
}

TEST(NtfsDamaged, CraftedFaultsGiveNullAndStayInsideThePartition) {
    NEED_RICH();
    const Fixture& f = fixture();
    Structures s = locate(f.image);
    // The cases below need record 0, the $MFT itself, record 5, the root folder, and record 6, the
    // $Bitmap.
    ASSERT_TRUE(s.records.count(0) && s.records.count(5) && s.records.count(6));
    const uint32_t rb = s.record_bytes;
    // Returns an editable copy without fix-ups; overlay puts them back when the copy is laid over
    // the partition.
    auto record = [&](uint32_t n) {
        std::string r = read_range(f.image, s.records.at(n), rb);
        unfix(r);
        return r;
    };
    // The records of pagefile.sys and of frag.bin (the base record, which holds the attribute list).
    auto record_of = [&](const char* path) {
        std::string out;
        run({"ntfsinfo", "-f", "-F", path, f.image}, &out);
        // ntfsinfo prints the record number after this label, whose length is 14.
        size_t at = out.find("Dumping Inode ");
        return (uint32_t)std::stoul(out.substr(at + 14));
    };
    const uint32_t pagefile = record_of("/pagefile.sys"), frag = record_of("/frag.bin");
    const uint32_t cluster = boot_of(read_range(f.image, 0, 512)).cluster;
    // Changes the attribute list of frag.bin, resident in its record or in a cluster of its own.
    auto edit_list = [&](HostPart& p, const std::function<void(std::string&)>& change) {
        std::string r = record(frag);
        // 0x20 is the type of $ATTRIBUTE_LIST.
        size_t a = attr_offset(r, 0x20);
        ASSERT_NE(a, 0u);
        const auto* b = reinterpret_cast<const uint8_t*>(r.data());
        // Byte 8 is the non-resident flag. With 0 the list lies inside the record, its length at
        // +16 and its offset at +20, and is edited in place. The change must keep the length,
        // because these fields are not updated.
        if (r[a + 8] == 0) {
            size_t v = a + le16(b + a + 20);
            std::string l = r.substr(v, le32(b + a + 16));
            change(l);
            r.replace(v, l.size(), l);
            overlay(p, s.records.at(frag), r);
            return;
        }
        // One run: header, length, lcn.
        size_t mp = a + le16(b + a + 32);
        // The header byte of a run gives the size of its two numbers: 0x21 means one length byte
        // and two lcn bytes. The first lcn of a list is relative to 0, so it can be used as it is.
        uint32_t lb = b[mp] & 15, ob = b[mp] >> 4;
        uint64_t lcn = 0;
        for (uint32_t i = 0; i < ob; ++i) lcn |= (uint64_t)b[mp + 1 + lb + i] << (8 * i);
        uint64_t size = le64(b + a + 48);
        // Only the first cluster of the list is read and laid over, so the list must fit into it.
        ASSERT_LE(size, cluster);
        std::string c = read_range(f.image, lcn * cluster, cluster);
        std::string l = c.substr(0, size);
        change(l);
        c.replace(0, l.size(), l);
        // The content of an attribute list is plain data without fix-ups; stamping it would damage
        // bytes that the case did not mean to change.
        overlay(p, lcn * cluster, c, false);
    };

    struct Case {
        const char* what;
        std::function<void(HostPart&)> damage;
        Results expect;
    };
    std::vector<Case> cases = {
        {"update sequence mismatch in the $Bitmap record",
         [&](HostPart& p) {
             // Read raw, without unfix: byte 510 holds the sequence number's low byte, and one
             // flipped bit makes it differ from the header. It is laid over without refix, which
             // would stamp the right number again. The file queries do not need the $Bitmap, so
             // they still succeed.
             std::string r = read_range(f.image, s.records.at(6), rb);
             r[510] ^= 1;
             overlay(p, s.records.at(6), r, false);
         },
         {false, true, true}},
        {"fix-up count too large in the root record",
         [&](HostPart& p) {
             std::string r = record(5);
             // A 1,024-byte record has a count of 3, so 40 claims sectors far past its end.
             // Without the root folder no path can be looked up, but the used sectors need only
             // the $Bitmap record.
             r[6] = 40;
             overlay(p, s.records.at(5), r);
         },
         {true, false, false}},
        {"$Bitmap run past the volume",
         [&](HostPart& p) {
             std::string r = record(6);
             size_t a = attr_offset(r, 0x80);
             ASSERT_NE(a, 0u);
             size_t mp = a + le16(reinterpret_cast<const uint8_t*>(&r[a + 32]));
             uint8_t h = (uint8_t)r[mp];
             size_t lb = h & 15, ob = h >> 4;
             // 0x7F in each byte leaves the top bit clear, so the number stays positive. Two lcn
             // bytes become 0x7F7F = 32,639, past the volume's 24,575 clusters.
             memset(&r[mp + 1 + lb], 0x7F, ob); // a huge positive lcn
             overlay(p, s.records.at(6), r);
         },
         {false, true, true}},
        {"mapping pairs with a 9-byte length field",
         [&](HostPart& p) {
             std::string r = record(pagefile);
             size_t a = attr_offset(r, 0x80);
             size_t mp = a + le16(reinterpret_cast<const uint8_t*>(&r[a + 32]));
             // The low half of 0x19 asks for a length of 9 bytes, one more than a 64-bit number
             // holds. Only pagefile.sys is affected, so the other two queries must still succeed.
             r[mp] = 0x19;
             overlay(p, s.records.at(pagefile), r);
         },
         {true, false, true}},
        {"attribute length 0 in the pagefile's record",
         [&](HostPart& p) {
             std::string r = record(pagefile);
             size_t a = attr_offset(r, 0x80);
             // Clears the length at +4; a walk that trusted it would never reach the next
             // attribute.
             memset(&r[a + 4], 0, 4);
             overlay(p, s.records.at(pagefile), r);
         },
         {true, false, true}},
        {"attribute length past the record",
         [&](HostPart& p) {
             std::string r = record(pagefile);
             size_t a = attr_offset(r, 0x80);
             // Sets the second byte of the length, which makes it at least 0x7F00 = 32,512 in a
             // record of 1,024 bytes.
             r[a + 5] = 0x7F;
             overlay(p, s.records.at(pagefile), r);
         },
         {true, false, true}},
        {"the pagefile's record reused (other sequence number)",
         [&](HostPart& p) {
             std::string r = record(pagefile);
             // Byte 16 starts the record's sequence number. The folder entry still holds the old
             // one, so the reference no longer belongs to this record and must not be followed.
             r[16] ^= 0x40;
             overlay(p, s.records.at(pagefile), r);
         },
         {true, false, true}},
        {"the pagefile's record free",
         [&](HostPart& p) {
             std::string r = record(pagefile);
             // Bit 0 at offset 22 marks a record in use. The folder entry remains, but it now
             // names a free record.
             r[22] &= ~1;
             overlay(p, s.records.at(pagefile), r);
         },
         {true, false, true}},
        {"attribute list entry naming record 0",
         [&](HostPart& p) {
             edit_list(p, [&](std::string& l) {
                 // The first $DATA entry held in another record points at the $MFT instead.
                 for (size_t e = 0; e + 26 <= l.size();
                      e += le16(reinterpret_cast<const uint8_t*>(&l[e + 4]))) {
                     // A list entry has its type at +0, its length at +4 and the record reference
                     // at +16, whose low 48 bits are the record number. Entries that point back to
                     // the base record are passed over, because changing those would not test the
                     // step to another record.
                     if (le32(reinterpret_cast<const uint8_t*>(&l[e])) == 0x80 &&
                         (le64(reinterpret_cast<const uint8_t*>(&l[e + 16])) & 0xFFFFFFFFFFFFull) != frag) {
                         // Clears the six bytes of the record number only; the sequence number in
                         // the last two bytes of the reference stays.
                         memset(&l[e + 16], 0, 6);
                         return;
                     }
                     if (le16(reinterpret_cast<const uint8_t*>(&l[e + 4])) == 0) break;
                 }
                 ADD_FAILURE() << "no $DATA entry in another record";
             });
         },
         {true, true, false}},
        {"attribute list entry of length 0",
         [&](HostPart& p) { edit_list(p, [](std::string& l) { l[4] = l[5] = 0; }); },
         {true, true, false}},
        {"boot sector claims a volume past the partition",
         [&](HostPart& p) {
             std::string b = read_range(f.image, 0, 512);
             // Claims 786,432 sectors in a partition of 196,608. The rest of the boot sector is
             // genuine, so only the comparison with the partition's length can refuse it.
             uint64_t big = kPartSectors * 4;
             memcpy(&b[0x28], &big, 8);
             overlay(p, 0, b, false);
         },
         {false, false, false}},
        {"$MFT record 0 with another magic",
         [&](HostPart& p) {
             std::string r = record(0);
             // Every other record is found through the runs in record 0, so all three queries must
             // fail.
             r[0] = 'B';
             overlay(p, s.records.at(0), r);
         },
         {false, false, false}},
    };
    // Every root index block points at itself: the walk ends.
    cases.push_back({"index blocks whose subnodes loop",
                     [&](HostPart& p) {
                         for (uint64_t off : s.index_blocks) {
                             std::string blk = read_range(f.image, off, s.index_bytes);
                             // Index blocks keep the place and count of their fix-ups at the same
                             // header offsets as MFT records, so the same two helpers serve both.
                             unfix(blk);
                             const auto* b = reinterpret_cast<const uint8_t*>(blk.data());
                             uint64_t vcn = le64(b + 16);
                             // The first entry's offset and the end of the entries are stored at
                             // 24 and 28, both relative to byte 24.
                             size_t e = 24 + le32(b + 24), end = 24 + le32(b + 28);
                             while (e + 16 <= end) {
                                 uint16_t len = le16(b + e + 8), flags = le16(b + e + 12);
                                 if (len < 16) break;
                                 // Flag 1 marks an entry with a subnode, whose block number fills
                                 // the entry's last 8 bytes. Writing the block's own number there
                                 // leads a descent straight back to it. Flag 2 marks the last
                                 // entry.
                                 if (flags & 1) memcpy(&blk[e + len - 8], &vcn, 8);
                                 if (flags & 2) break;
                                 e += len;
                             }
                             overlay(p, off, blk);
                         }
                     },
                     {true, true, true}}); // lookups that need the loop end without the file or find it
    for (auto& c : cases) {
        HostPart p(f.image, 0, kPartSectors);
        c.damage(p);
        Results r = query(p);
        EXPECT_EQ(r.used, c.expect.used) << c.what;
        // In the loop case a name may be met before the descent reaches a loop or only behind it,
        // so either answer is accepted. What counts is that the call returns.
        if (std::string(c.what) != "index blocks whose subnodes loop") {
            EXPECT_EQ(r.pagefile, c.expect.pagefile) << c.what;
            EXPECT_EQ(r.frag, c.expect.frag) << c.what;
        }
        // An absent name is searched under every kind of damage, and no damaged structure may turn
        // the miss into a hit.
        EXPECT_EQ(libqorntfs_get_file_runs(&p.info, "/zzz-not-there"), nullptr) << c.what;
        EXPECT_EQ(p.outside, 0) << c.what;
    }
}

TEST(NtfsDamaged, RandomChangesToRecordsAndIndexBlocks) {
    NEED_RICH();
    const Fixture& f = fixture();
    Structures s = locate(f.image);
    std::vector<std::pair<uint64_t, uint32_t>> targets; // offset, size
    // Takes all the system records below 24 and, of the many file records, only those whose number
    // divides by 37. All index blocks are added after them.
    for (auto& [n, off] : s.records)
        if (n < 24 || n % 37 == 0) targets.push_back({off, s.record_bytes});
    for (uint64_t off : s.index_blocks) targets.push_back({off, s.index_bytes});
    ASSERT_FALSE(targets.empty());
    // The fixed seed makes the sequence the same on each run, so the iteration number in a failure
    // message is enough to repeat it.
    std::mt19937 g(12345);
    const uint32_t extremes[] = {0, 1, 0x7F, 0x80, 0xFF, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF};
    for (int iter = 0; iter < 400; ++iter) {
        HostPart p(f.image, 0, kPartSectors);
        int structures = 1 + (int)(g() % 3);
        for (int k = 0; k < structures; ++k) {
            auto [off, size] = targets[g() % targets.size()];
            std::string r = read_range(f.image, off, size);
            unfix(r);
            int changes = 1 + (int)(g() % 6);
            for (int c = 0; c < changes; ++c) {
                // The position ranges from 8 to size - 5, so the 4-byte write below ends at the
                // last byte at most: for 1,024 bytes, 1,019 + 4 = 1,023.
                size_t at = 8 + g() % (size - 12); // keep the magic and the update sequence's place
                if (g() % 2)
                    r[at] = (char)g();
                else {
                    // Limits of 8, 16 and 32-bit fields, where signs flip and sums wrap; purely
                    // random bytes would seldom hit them.
                    uint32_t v = extremes[g() % 8];
                    memcpy(&r[at], &v, 4);
                }
            }
            // The fix-ups are stamped anew so that the changed contents pass that check and reach
            // the code behind it. If the same target is drawn twice, the later version replaces
            // the earlier one, as both start from the image.
            overlay(p, off, r, true);
        }
        // With random damage no answer can be predicted, so the returned flags are ignored; query
        // itself still checks that the runs end inside the partition.
        query(p);
        ASSERT_EQ(p.outside, 0) << "iteration " << iter;
    }
}

// ---- partition copy ----

struct CopyTarget {
    std::string disk;
    uint64_t start, sectors;
};

// Builds a source disk (the volume at sector 2048) and a destination disk (partition at sector 63 filled
// with a pattern, guard bytes around it).
struct CopyFixture {
    testkit::TempDir dir;
    std::string src_disk, dst_disk;
    // The different starts make sure that the hidden sectors found on the copy come from the
    // destination: a value carried over from the source would not be 63.
    uint64_t src_start = 2048, dst_start = 63, dst_sectors;
    explicit CopyFixture(uint64_t destSectors) : dst_sectors(destSectors) {
        src_disk = dir.file("src.img");
        dst_disk = dir.file("dst.img");
        copy_range(fixture().image, 0, src_disk, src_start * 512, kPartBytes);
        // The pattern covers the partition, the sectors in front of it and 64 KiB behind it. Any
        // stray write shows up there, and a partition still holding it has not been written.
        fill_range(dst_disk, 0, (dst_start + dst_sectors) * 512 + 65536, (char)0xA5);
    }
    // The destination partition as a bare volume file.
    std::string extract() {
        std::string out = dir.file("out.img");
        // copy_range leaves zero blocks unwritten, so a file from an earlier call would show its
        // old bytes through them.
        unlink(out.c_str());
        int fd = ::open(out.c_str(), O_CREAT | O_RDWR, 0644);
        ::close(fd);
        copy_range(dst_disk, dst_start * 512, out, 0, dst_sectors * 512);
        // Zero blocks at the end were not written either; setting the length gives the oracles a
        // volume file of exactly the partition's size.
        EXPECT_EQ(truncate(out.c_str(), (off_t)(dst_sectors * 512)), 0);
        return out;
    }
};

void check_copy(uint64_t destSectors) {
    const Fixture& f = fixture();
    CopyFixture cf(destSectors);
    // The whole source disk is kept in memory, including the sectors in front of the partition, to
    // compare byte for byte afterwards.
    const std::string srcBefore = testkit::read_file(cf.src_disk);
    HostPart src(cf.src_disk, cf.src_start, kPartSectors);
    HostPart dst(cf.dst_disk, cf.dst_start, destSectors, true);
    _DISK_INFOMATION disk{};
    // 255 heads and 63 sectors per track are the values looked for in the copied boot sectors
    // below. Without a disk record the copy would have no geometry to write.
    disk.disk_geometry = {1000, 255, 63, 255 * 63, 100000000};
    dst.info.disk = &disk;

    image_run_vector* used = libqorntfs_get_used_runs(nullptr, &src.info);
    ASSERT_NE(used, nullptr);
    const UINT64 usedSectors = libqorpub_image_runs_total_sectors(used);
    src.info.on_image.used_sectors = usedSectors;
    libqorpub_release_image_run_vector(used);

    THREAD_GUI_DATA gui{};
    ASSERT_TRUE(libqorpub_init_thread_gui_data(&gui));
    // Both totals are the source's used sectors, so the check after the copy can demand that the
    // progress ends exactly there, although the resized volume may use a different number of
    // sectors.
    libqorpub_set_progress_total(&gui, usedSectors);
    libqorpub_set_sub_progress_total(&gui, usedSectors, 1.0);
    DWORD errors = 0;
    BOOL stop = FALSE;
    FS_COPY_CONTEXT ctx{&errors, &stop, &gui, 0, &src.info, &dst.info};
    EXPECT_EQ(libqorntfs_partition_copy(&ctx), 0);
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(gui.sub_progress_done, usedSectors);
    libqorpub_destory_thread_gui_data(&gui);
    EXPECT_EQ(src.outside + dst.outside, 0);
    // Each open needs its close on both sides, or a partition would stay open after the copy.
    EXPECT_EQ(src.opens, src.closes);
    EXPECT_EQ(dst.opens, dst.closes);
    EXPECT_GT(dst.writes, 0);

    // The source is unchanged, the destination's surroundings untouched.
    EXPECT_TRUE(testkit::read_file(cf.src_disk) == srcBefore);
    EXPECT_EQ(read_range(cf.dst_disk, 0, cf.dst_start * 512), std::string(cf.dst_start * 512, (char)0xA5));
    EXPECT_EQ(read_range(cf.dst_disk, (cf.dst_start + destSectors) * 512, 65536),
              std::string(65536, (char)0xA5));

    std::string out = cf.extract(), text;
    // -n makes ntfsfix check without writing, so the checks that follow see the copy as the
    // library left it. The outputs are merged to have all messages at hand on failure.
    EXPECT_EQ(run({"ntfsfix", "-n", out}, &text, true), 0) << text;
    EXPECT_NE(text.find("processed successfully"), std::string::npos) << text;
    // The volume fills the destination, and its boot sectors carry the destination's geometry and start.
    BootFields b = boot_of(read_range(out, 0, 512));
    // Together the two lines say that the volume fits and falls short of the partition by less
    // than one cluster. For 262,161 sectors and clusters of 8, the count plus one must lie between
    // 262,154 and 262,161.
    EXPECT_LE(b.sectors + 1, destSectors);
    EXPECT_GT(b.sectors + 1 + b.cluster / 512, destSectors);
    EXPECT_EQ(b.spt, 63);
    EXPECT_EQ(b.heads, 255);
    EXPECT_EQ(b.hidden, cf.dst_start);
    // ntfsresize keeps the backup boot sector in the partition's last sector.
    BootFields backup = boot_of(read_range(out, (destSectors - 1) * 512, 512));
    EXPECT_EQ(backup.sectors, b.sectors);
    EXPECT_EQ(backup.hidden, cf.dst_start);
    for (auto& [path, bytes] : f.files) {
        std::string got;
        // Each file is read back by ntfscat, which shows that the clusters ntfsresize moved are
        // still linked to the right files.
        EXPECT_EQ(run({"ntfscat", "-f", out, path}, &got), 0) << path;
        EXPECT_TRUE(got == bytes) << path;
    }
    // Our own reader agrees with the oracle on the copy.
    HostPart copy(out, 0, destSectors);
    image_run_vector* v = libqorntfs_get_used_runs(nullptr, &copy.info);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(from_image(v), oracle_used(out, destSectors));
    libqorpub_release_image_run_vector(v);
}

TEST(NtfsCopy, OntoALargerPartition) {
    NEED_FIXTURE();
    // 262,161 sectors, one more than a whole number of 4 KiB clusters, so the volume cannot end
    // flush with the partition by chance.
    check_copy(kPartSectors + 65536 + 17);
}

TEST(NtfsCopy, OntoASmallerPartition) {
    NEED_FIXTURE();
    // 98,309 sectors, half the source plus 5, again no whole number of clusters. Data lying past
    // the new end has to be moved before it can be written.
    check_copy(kPartSectors / 2 + 5);
}

TEST(NtfsCopy, FailuresAreCountedAndLeaveTheDestination) {
    NEED_FIXTURE();
    testkit::TempDir tmp;
    const char* env = getenv("TMPDIR");
    // Copied into a string because the pointer from getenv may become invalid once setenv changes
    // the variable.
    const std::string saved = env ? env : "";
    const bool had = env != nullptr;
    // Sends the temporary volume into a folder of this test's own, where leftovers can be searched
    // for without meeting files of other programs.
    setenv("TMPDIR", tmp.path().c_str(), 1);

    struct Case {
        const char* what;
        uint64_t destSectors;
        bool stop;
        bool zeroSource;
        bool destOpenFails;
        int errors;
        bool channelStop = false; // the channel's stop request, the context's left 0
    } cases[] = {
        {"destination too small for the data", 8192, false, false, false, 1},
        {"stop requested", kPartSectors + 4096, true, false, false, 0},
        // The context's ints must tell the unfinished copy: one more error.
        {"stop requested through the channel", kPartSectors + 4096, false, false, false, 1, true},
        {"source without NTFS", kPartSectors + 4096, false, true, false, 1},
        {"destination cannot be opened", kPartSectors + 4096, false, false, true, 1},
    };
    for (auto& c : cases) {
        CopyFixture cf(c.destSectors);
        // Only the partition is zeroed, so the copy fails because it finds no NTFS volume, not
        // because of a read error.
        if (c.zeroSource) fill_range(cf.src_disk, cf.src_start * 512, kPartBytes, 0);
        HostPart src(cf.src_disk, cf.src_start, kPartSectors);
        HostPart dst(cf.dst_disk, cf.dst_start, c.destSectors, true);
        dst.open_fails = c.destOpenFails;
        DWORD errors = 0;
        BOOL stop = c.stop;
        THREAD_GUI_DATA gui{};
        gui.stop_request = c.channelStop;
        // Apart from the channel case no gui record is given, so the failures must also be counted
        // when there is nowhere to report them.
        FS_COPY_CONTEXT ctx{&errors, &stop, c.channelStop ? &gui : nullptr, 0, &src.info, &dst.info};
        EXPECT_EQ(libqorntfs_partition_copy(&ctx), -1) << c.what;
        EXPECT_EQ(errors, (DWORD)c.errors) << c.what;
        // Every one of these failures has to be noticed before the first write, so an unsuccessful
        // copy leaves the old contents of the destination as they were.
        EXPECT_EQ(dst.writes, 0) << c.what;
        EXPECT_EQ(read_range(cf.dst_disk, cf.dst_start * 512, 512), std::string(512, (char)0xA5)) << c.what;
        EXPECT_EQ(src.opens, src.closes) << c.what;
        // The temporary volume is gone.
        std::string left;
        // The temporary volume must be removed on the failing paths too; it can be as large as the
        // used part of the source.
        EXPECT_EQ(run({"find", tmp.path(), "-name", "qorntfs-*"}, &left), 0);
        EXPECT_EQ(left, "") << c.what;
    }
    // A context whose pointers are all null has no error counter either, so -1 is the only sign of
    // the failure.
    FS_COPY_CONTEXT none{};
    EXPECT_EQ(libqorntfs_partition_copy(&none), -1);
    EXPECT_EQ(libqorntfs_partition_copy(nullptr), -1);
    // Later tests and tools in the same process must find the variable as it was; one that was
    // unset is removed again instead of being left empty.
    if (had)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

TEST(NtfsSlots, ModAndAllFileRunsAreNotOffered) {
    NEED_FIXTURE();
    HostPart p(fixture().image, 0, kPartSectors);
    // NULL even for a good volume with a valid parent, so a caller must read it as no refinement,
    // not as no changed sectors.
    EXPECT_EQ(libqorntfs_get_mod_runlist(nullptr, &p.info, &p.info), nullptr);
    EXPECT_EQ(libqorntfs_get_allfile_runlist(), nullptr);
}

} // namespace
