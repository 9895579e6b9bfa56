// QorFat against Debian's FAT tools: images made by mkfs.fat and filled by mcopy, checked with an
// independent FAT reader, mshowfat, fsck.fat -n and mcopy. Partitions are offset ranges of host files,
// driven through a small PART_OPERATIONS adapter that also notes any access outside the partition.
#include "QorFat.h"

#include <testkit/gui_recorder.h>
#include <testkit/host_part.h>
#include <testkit/testkit.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------------
// Host helpers

struct Output {
    // The exit code, or -1 when the shell could not be started or was ended by a signal. Tests can
    // therefore compare with 0 alone.
    int rc;
    std::string text;
};

// Runs a command line through the shell and gathers its output, error text included, so that a
// failed expectation can print what the tool said. The exported variable stops mtools from
// refusing images whose geometry fields it finds odd; being exported, it holds for the tools of a
// chained command too.
Output sh(const std::string& cmd) {
    Output out{-1, ""};
    FILE* p = popen(("export MTOOLS_SKIP_CHECK=1; " + cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.text.append(buf, n);
    // pclose gives a wait status, not an exit code, so the code has to be unpacked from it.
    const int st = pclose(p);
    out.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// Quotes a word for the shell. Inside single quotes only the quote itself is special, so it closes
// the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string q(const std::string& s) {
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

// The second test is for file system tools in /usr/sbin, a folder that an ordinary user's PATH may
// leave out.
bool have(const std::string& tool) {
    return sh("command -v " + tool + " || test -x /usr/sbin/" + tool).rc == 0;
}

using testkit::random_bytes;

// Creates the file when it is missing and sets its length (sparse).
void truncate_file(const std::string& path, uint64_t bytes) {
    // There is no O_TRUNC here: an existing file keeps its bytes up to the new length. Tests that
    // use a file name again and need a blank image must remove the file first.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::ftruncate(fd, off_t(bytes)), 0) << path;
    ::close(fd);
}

// Reads up to n bytes. The string comes back shorter at the end of the file and empty when the
// file cannot be opened or read, so its size, not n, tells how much was there.
std::string pread_bytes(const std::string& path, uint64_t offset, size_t n) {
    std::string s(n, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return {};
    const ssize_t r = ::pread(fd, s.data(), n, off_t(offset));
    ::close(fd);
    s.resize(r < 0 ? 0 : size_t(r));
    return s;
}

// Patches bytes in place. Without O_CREAT the file must exist already, and the rest of its
// contents stay. A failed ASSERT leaves only this helper; the calling test goes on.
void pwrite_bytes(const std::string& path, uint64_t offset, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(offset)), ssize_t(bytes.size()));
    ::close(fd);
}

// ---------------------------------------------------------------------------------------------------
// A partition: a range of sectors of a host file, through PART_OPERATIONS.

struct HostPart : testkit::HostPart {
    // Adds nothing but a default type byte, 0x0B, for tests in which the type does not matter. The
    // file and sector range go to the testkit class as they are.
    HostPart(const std::string& file, uint64_t first_sector, uint64_t sectors, uint8_t type = 0x0B)
        : testkit::HostPart(file, first_sector, sectors, type) {}
};

// ---------------------------------------------------------------------------------------------------
// An independent reading of a FAT image: the BPB, the FAT and what is in use.

struct Oracle {
    // Counts here are in the volume's own sectors, as the boot sector gives them. Only sector()
    // and used() convert to the 512-byte sectors that the library's runs use, by way of k().
    uint32_t bps = 0, spc = 0, reserved = 0, fats = 0, root_entries = 0, fat_size = 0;
    uint64_t total = 0, data_start = 0; // fs sectors
    uint32_t clusters = 0;
    int bits = 0;
    std::vector<uint32_t> fat;

    // The casts to uint8_t matter where char is signed: without them 0xF7 would widen to a
    // negative number and spoil the upper bits. The bytes F7 FF give 0xFFF7.
    static uint32_t u16(const std::string& s, size_t o) { return uint8_t(s[o]) | uint8_t(s[o + 1]) << 8; }
    static uint32_t u32(const std::string& s, size_t o) { return u16(s, o) | u16(s, o + 2) << 16; }

    Oracle(const std::string& path, uint64_t first_sector = 0) {
        const std::string b = pread_bytes(path, first_sector * 512, 512);
        bps = u16(b, 11);
        spc = uint8_t(b[13]);
        reserved = u16(b, 14);
        fats = uint8_t(b[16]);
        root_entries = u16(b, 17);
        // A zero 16-bit field means that the 32-bit one holds the value: the sector count at 32
        // instead of 19, the FAT size at 36 instead of 22.
        total = u16(b, 19) ? u16(b, 19) : u32(b, 32);
        fat_size = u16(b, 22) ? u16(b, 22) : u32(b, 36);
        // The root folder is rounded up to whole sectors; 512 entries of 32 bytes fill 32 sectors
        // of 512. With 4 reserved sectors and two FATs of 80, data starts at 4 + 160 + 32 = 196.
        // FAT32 has no root entries and adds nothing.
        data_start = reserved + uint64_t(fats) * fat_size + (root_entries * 32 + bps - 1) / bps;
        clusters = uint32_t((total - data_start) / spc);
        // The cluster count alone decides the type: 4,084 is FAT12, 4,085 and 65,524 are FAT16,
        // and 65,525 is FAT32. The type string in the boot sector is not consulted.
        bits = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
        const std::string f =
            pread_bytes(path, first_sector * 512 + uint64_t(reserved) * bps, size_t(fat_size) * bps);
        // Entries 0 and 1 are loaded as well, so fat[c] can be indexed by the cluster number
        // itself. The upper four bits of a FAT32 entry are not part of the cluster number and are
        // masked off.
        for (uint32_t c = 0; c < clusters + 2; ++c)
            fat.push_back(bits == 32 ? u32(f, c * 4) & 0x0FFFFFFF : u16(f, c * 2));
    }
    uint64_t k() const { return bps / 512; }
    // Cluster 2 is the first of the data area. With data at 196 and 4 sectors per cluster, cluster
    // 5 starts at 196 + 3 * 4 = 208, times k() for volumes with larger sectors.
    uint64_t sector(uint32_t cluster) const { return (data_start + uint64_t(cluster - 2) * spc) * k(); }
    // Used sectors as merged runs: everything before the clusters, and clusters neither free nor bad.
    std::vector<std::pair<uint64_t, uint64_t>> used() const {
        // Starts with the metadata as one run, so a used cluster 2 joins it. The library merges in
        // the same way, which lets the tests compare the lists run for run and not just by their
        // totals.
        std::vector<std::pair<uint64_t, uint64_t>> runs{{0, data_start * k()}};
        const uint32_t bad = bits == 32 ? 0x0FFFFFF7 : 0xFFF7;
        for (uint32_t c = 2; c < clusters + 2; ++c) {
            if (fat[c] == 0 || fat[c] == bad) continue;
            const uint64_t s = sector(c), n = spc * k();
            if (runs.back().first + runs.back().second == s)
                runs.back().second += n;
            else
                runs.push_back({s, n});
        }
        return runs;
    }
};

// Flattens a run vector into pairs that gtest can compare and print, checking on the way that each
// run is plain data of snapshot 0. A null vector gives an empty list, so callers assert separately
// that they got one.
std::vector<std::pair<uint64_t, uint64_t>> runs_of(image_run_vector* v) {
    std::vector<std::pair<uint64_t, uint64_t>> r;
    for (DWORD i = 0; v && i < v->count; ++i) {
        EXPECT_EQ(v->runs[i]->type, DWORD(IMAGE_RUN_DATA));
        EXPECT_EQ(v->runs[i]->snapshot, 0u);
        r.push_back({v->runs[i]->value.Begin, v->runs[i]->value.Number});
    }
    return r;
}

std::vector<std::pair<uint64_t, uint64_t>> runs_of(flat_run_vector* v) {
    std::vector<std::pair<uint64_t, uint64_t>> r;
    for (DWORD i = 0; v && i < v->count; ++i) r.push_back({v->runs[i].Begin, v->runs[i].Number});
    return r;
}

// The sectors of a file from mshowfat's cluster list, sorted and merged.
std::vector<std::pair<uint64_t, uint64_t>> mshowfat_runs(const std::string& image, const std::string& file,
                                                         const Oracle& o) {
    // The leading :: makes mtools take the path from the image and not from the host.
    const Output out = sh("mshowfat -i " + q(image) + " " + q("::" + file));
    EXPECT_EQ(out.rc, 0) << out.text;
    std::vector<std::pair<uint64_t, uint64_t>> clusters;
    // Matches a single cluster or a range: <7> gives {7, 1} and <5-9> gives {5, 5}, the second
    // number being a count.
    std::regex range("<([0-9]+)(-([0-9]+))?>");
    for (std::sregex_iterator it(out.text.begin(), out.text.end(), range), end; it != end; ++it) {
        const uint64_t a = std::stoull((*it)[1]);
        const uint64_t b = (*it)[3].matched ? std::stoull((*it)[3]) : a;
        clusters.push_back({a, b - a + 1});
    }
    // The tool prints clusters in file order, while the library returns runs in disk order.
    std::sort(clusters.begin(), clusters.end());
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    for (auto [c, n] : clusters) {
        // Turns cluster ranges into 512-byte sectors and joins those that touch: with data at 196
        // and 4 sectors per cluster, clusters 5 and 6 make the one run {208, 8}.
        const uint64_t s = o.sector(uint32_t(c)), len = n * o.spc * o.k();
        if (!runs.empty() && runs.back().first + runs.back().second == s)
            runs.back().second += len;
        else
            runs.push_back({s, len});
    }
    return runs;
}

struct RunsDeleter {
    // Vectors come from the core run pool and must go back through its own release calls. One
    // deleter with two overloads serves both pointer types, so an ASSERT that leaves a test early
    // still releases them.
    void operator()(image_run_vector* v) const { libqorpub_release_image_run_vector(v); }
    void operator()(flat_run_vector* v) const { libqorpub_release_flat_run_vector(v); }
};
using ImageRuns = std::unique_ptr<image_run_vector, RunsDeleter>;
using FlatRuns = std::unique_ptr<flat_run_vector, RunsDeleter>;

// ---------------------------------------------------------------------------------------------------
// Fixture volumes

// Files put on a populated volume, by path, with their contents.
struct Content {
    // The keys are paths with a leading slash, as the mtools calls and expect_files use them. A
    // file deleted from the volume has to be erased here too, or the check would look for it.
    std::map<std::string, std::string> files;
};

// A FAT volume of the given mkfs.fat type (12, 16, 32) in an image of `bytes` at `offset` sectors.
void make_fat(const std::string& image, int fat_bits, uint64_t bytes, uint64_t offset = 0,
              const std::string& extra = "") {
    // An image with an offset gets a spare 1 MiB behind the volume, 2,048 sectors. A partition
    // with a short tail past its volume then still lies inside the file.
    truncate_file(image, bytes + offset * 512 + (offset ? 1 << 20 : 0));
    // The trailing number is the volume's size in KiB blocks: 32 MiB is passed as 32768. It is
    // given explicitly so that the volume does not stretch over the spare space behind it.
    const Output out = sh("mkfs.fat -F " + std::to_string(fat_bits) + " " + extra +
                          (offset ? " --offset " + std::to_string(offset) : "") + " " + q(image) + " " +
                          std::to_string(bytes / 1024));
    ASSERT_EQ(out.rc, 0) << out.text;
}

std::string mimg(const std::string& image, uint64_t offset) {
    // mtools takes the volume's place as a byte offset after @@, so sector 2048 becomes @@1048576.
    // At offset 0 the plain name is enough.
    return q(image + (offset ? "@@" + std::to_string(offset * 512) : ""));
}

// Fills a volume: files in the root and in folders, a long-named file, an empty file and folder, a
// pagefile.sys, attributes, and a fragmented file (a hole left by a deleted file, filled by a larger one).
Content populate(const testkit::TempDir& tmp, const std::string& image, uint64_t offset = 0,
                 bool fat32 = false) {
    Content c;
    const std::string m = mimg(image, offset);
    auto put = [&](const std::string& dest, const std::string& bytes) {
        // Names the host copy by the number of files so far. After hole.bin is erased the number
        // falls back by one and a name is used again, which does no harm because mcopy has already
        // read the earlier one.
        const std::string host = tmp.file("src-" + std::to_string(c.files.size()));
        testkit::write_file(host, bytes);
        const Output out = sh("mcopy -i " + m + " " + q(host) + " " + q("::" + dest));
        EXPECT_EQ(out.rc, 0) << dest << ": " << out.text;
        c.files[dest] = bytes;
    };
    EXPECT_EQ(sh("mmd -i " + m + " ::/Windows ::/Windows/System32 '::/Sub Folder' ::/emptydir").rc, 0);
    // The order makes the fragmentation. hole.bin lies between a.txt and c.txt, and deleting it
    // leaves room for 5,000 bytes; the 40,000 bytes of frag.bin fill that gap and must go on
    // behind c.txt. Moving these lines can leave frag.bin in one piece, which
    // FileRunsMatchMshowfat would reject.
    put("/a.txt", random_bytes(3000, 1));
    put("/hole.bin", random_bytes(5000, 2));
    put("/c.txt", random_bytes(2000, 3));
    EXPECT_EQ(sh("mdel -i " + m + " ::/hole.bin").rc, 0);
    c.files.erase("/hole.bin");
    if (fat32) {
        // mtools continues after the last cluster it gave out (FSInfo's hint): send it back to the hole.
        const std::string boot = pread_bytes(image, offset * 512, 512);
        // Offset 48 of the boot sector names the FSInfo sector, whose bytes 492 to 495 hold the
        // next-free hint; 2 is the first cluster. The sector number is multiplied by 512, so this
        // works only for volumes with 512-byte sectors. The string needs its explicit length
        // because three of its bytes are zero.
        const uint32_t fsinfo = Oracle::u16(boot, 48);
        pwrite_bytes(image, offset * 512 + uint64_t(fsinfo) * 512 + 492, std::string("\x02\0\0\0", 4));
    }
    put("/frag.bin", random_bytes(40000, 4));
    put("/pagefile.sys", random_bytes(300000, 5));
    put("/Sub Folder/A long file name with spaces.txt", random_bytes(12345, 6));
    put("/Windows/System32/kernel.dll", random_bytes(70000, 7));
    put("/Windows/System32/Mixed Case Name.Config", random_bytes(100, 8));
    put("/empty.txt", "");
    // Attributes come last, after the contents are in place, so that a later step need not write
    // to a read-only file.
    EXPECT_EQ(sh("mattrib -i " + m + " +r +h ::/a.txt").rc, 0);
    EXPECT_EQ(sh("mattrib -i " + m + " +s ::/Windows").rc, 0);
    return c;
}

std::string listing(const std::string& image) {
    // Every folder with names, long names, sizes, dates and times, then the attributes; free space aside.
    std::string out =
        sh("mdir -/ -a -i " + q(image) + " ::/").text + sh("mattrib -/ -i " + q(image) + " ::/").text;
    std::string kept;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        if (nl == std::string::npos) nl = out.size();
        const std::string line = out.substr(pos, nl - pos);
        // A copy on a partition of another size has other free space, so those lines would differ
        // between two volumes with the same files.
        if (line.find("bytes free") == std::string::npos) kept += line + "\n";
        pos = nl + 1;
    }
    return kept;
}

void expect_fsck_clean(const std::string& image) {
    // With -n the checker changes nothing, so the image can be used further. The exit code alone
    // is not taken as proof: output saying that two copies differ fails the check as well.
    const Output out = sh("fsck.fat -n " + q(image));
    EXPECT_EQ(out.rc, 0) << out.text;
    EXPECT_EQ(out.text.find("differ"), std::string::npos) << out.text;
}

void expect_files(const std::string& image, const Content& c, const testkit::TempDir& tmp) {
    int i = 0;
    // Reads each file back with mcopy and compares it whole. Host names are numbered because the
    // paths on the volume contain slashes and spaces; -n lets mcopy overwrite a file left by an
    // earlier case.
    for (const auto& [path, bytes] : c.files) {
        const std::string host = tmp.file("back-" + std::to_string(i++));
        const Output out = sh("mcopy -n -i " + q(image) + " " + q("::" + path) + " " + q(host));
        ASSERT_EQ(out.rc, 0) << path << ": " << out.text;
        EXPECT_TRUE(testkit::read_file(host) == bytes) << path;
    }
}

// A progress channel that keeps the engine error reports instead of showing them (the core library's
// own progress steps kept).
struct Channel : testkit::GuiRecorder {
    // The base class is built first, so the reference below binds to a record that exists. Reports
    // end up in boxes, and a test that expects silence checks that it is empty.
    Channel() : GuiRecorder({}, kLibrarySteps) {}
    THREAD_GUI_DATA& gui = record;
};

class QorFatTest : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so no image is shared between tests. The cases
    // inside one test do share the folder, and those that reuse a name must clear it themselves.
    testkit::TempDir tmp;
};

// ---------------------------------------------------------------------------------------------------
// Probes

TEST_F(QorFatTest, ProbesTellFat16AndFat32ApartAndLeaveFat12AndExfatToTheFallback) {
    // The make command gets the image name appended. The row of zeros uses the shell's true, which
    // ignores the name and leaves the blank image as it is.
    struct Case {
        const char* name;
        std::string make;
        uint64_t bytes;
        bool fat16, fat32;
    };
    std::vector<Case> cases = {
        {"fat16", "mkfs.fat -F 16", 32ull << 20, true, false},
        {"fat32", "mkfs.fat -F 32", 64ull << 20, false, true},
        {"fat32-4k-sectors", "mkfs.fat -F 32 -S 4096", 300ull << 20, false, true},
        {"fat12", "mkfs.fat -F 12", 4ull << 20, false, false},
        {"zeros", "true", 8ull << 20, false, false},
    };
    // The exFAT row depends on a tool that may not be installed; without it the other rows still
    // run.
    if (have("mkfs.exfat")) cases.push_back({"exfat", "mkfs.exfat", 64ull << 20, false, false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string img = tmp.file(std::string(c.name) + ".img");
        truncate_file(img, c.bytes);
        const Output made = sh(c.make + " " + q(img));
        ASSERT_EQ(made.rc, 0) << made.text;
        HostPart p(img, 0, c.bytes / 512);
        // Probes do not open the partition's disk themselves but expect it to be open, so this
        // comes before the first call.
        ASSERT_TRUE(p.open_for(false));
        EXPECT_EQ(libqorfat_fat16_probe(p.get()) != 0, c.fat16);
        EXPECT_EQ(libqorfat_fat32_probe(p.get()) != 0, c.fat32);
        EXPECT_EQ(libqorfat_fat16_parse_part(p.get()) != 0, c.fat16);
        EXPECT_EQ(libqorfat_fat32_parse_part(p.get()) != 0, c.fat32);
        const std::string head = pread_bytes(img, 0, 1024);
        EXPECT_EQ(libqorfat_is_fat16(head.data(), 1024) != 0, c.fat16);
        EXPECT_EQ(libqorfat_is_fat32(head.data(), 1024) != 0, c.fat32);
        // One byte short of a sector is refused even for a volume that passed just above, so the
        // length is checked and not only the contents.
        EXPECT_EQ(libqorfat_is_fat16(head.data(), 511), 0);
        ImageRuns used(libqorfat_get_used_runs(nullptr, p.get()));
        EXPECT_EQ(used != nullptr, c.fat16 || c.fat32);
        if (c.fat16 || c.fat32) {
            // The sectors beyond the data area's clusters, so a shadow copy sized from them covers all.
            const Oracle o(img);
            // Works out the library's figure again from the independent reading: partition sectors
            // less clusters times sectors per cluster, the latter in 512-byte units. On the 4
            // KiB-sector volume k() is 8, and leaving it out would give a far larger number.
            EXPECT_EQ(DWORD(p.part.on_image.fs_extra_sectors),
                      c.bytes / 512 - uint64_t(o.clusters) * o.spc * o.k());
            EXPECT_GT(DWORD(p.part.on_image.fs_extra_sectors), 0u);
        } else {
            // A refused partition keeps the zero it started with; only an accepted one has the
            // field written.
            EXPECT_EQ(DWORD(p.part.on_image.fs_extra_sectors), 0u);
        }
        EXPECT_FALSE(p.outside);
    }
    EXPECT_EQ(libqorfat_fat16_probe(nullptr), 0);
    EXPECT_EQ(libqorfat_is_fat32(nullptr, 1024), 0);
}

TEST_F(QorFatTest, MalformedBootSectorsAreRefused) {
    const std::string img16 = tmp.file("16.img"), img32 = tmp.file("32.img");
    make_fat(img16, 16, 32ull << 20);
    make_fat(img32, 32, 64ull << 20);
    const std::string b16 = pread_bytes(img16, 0, 512), b32 = pread_bytes(img32, 0, 512);
    // The unchanged sectors must pass first, or every refusal below would prove nothing about its
    // mutation.
    ASSERT_TRUE(libqorfat_is_fat16(b16.data(), 512));
    ASSERT_TRUE(libqorfat_is_fat32(b32.data(), 512));
    // Each row overwrites a few bytes of a good boot sector. The values with zero bytes carry an
    // explicit length, since a plain literal would end at the first zero and change nothing.
    struct Mutation {
        const char* what;
        bool fat32;
        size_t offset;
        std::string bytes;
    };
    const Mutation cases[] = {
        {"no signature", false, 510, std::string("\0\0", 2)},
        {"no jump", false, 0, std::string("\0", 1)},
        {"bytes per sector 0", false, 11, std::string("\0\0", 2)},
        {"bytes per sector 768", false, 11, std::string("\0\3", 2)},
        {"sectors per cluster 3", false, 13, "\3"},
        {"sectors per cluster 0", false, 13, std::string("\0", 1)},
        {"no reserved sectors", false, 14, std::string("\0\0", 2)},
        {"no FATs", false, 16, std::string("\0", 1)},
        {"FAT16 without root entries", false, 17, std::string("\0\0", 2)},
        {"FAT too small for its clusters", false, 22, std::string("\1\0", 2)},
        {"metadata past the volume", false, 22, std::string("\xff\xff", 2)},
        {"no sectors", false, 19, std::string("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16)},
        {"bad media byte", false, 21, std::string("\x12", 1)},
        {"FAT32 with root entries", true, 17, std::string("\0\2", 2)},
        {"FAT32 root cluster 0", true, 44, std::string("\0\0\0\0", 4)},
        {"FAT32 root cluster past the end", true, 44, std::string("\xff\xff\xff\x0f", 4)},
        {"FAT32 version 1", true, 42, std::string("\1\0", 2)},
        {"FAT32 active FAT 3 of 2", true, 40, std::string("\x83\0", 2)},
        {"FAT32 without FAT size", true, 36, std::string("\0\0\0\0", 4)},
    };
    for (const Mutation& m : cases) {
        SCOPED_TRACE(m.what);
        std::string b = m.fat32 ? b32 : b16;
        b.replace(m.offset, m.bytes.size(), m.bytes);
        // Both types are asked each time: damage that rules out FAT16 must not make the sector
        // pass as FAT32, nor the other way round.
        EXPECT_FALSE(libqorfat_is_fat16(b.data(), 512));
        EXPECT_FALSE(libqorfat_is_fat32(b.data(), 512));
        std::string bad_image = tmp.file("bad.img");
        // Starts again from the good image, so only this row's damage is present. The same sector
        // is then tried through a partition, where the run queries must refuse it as well as the
        // probes.
        std::filesystem::copy_file(m.fat32 ? img32 : img16, bad_image,
                                   std::filesystem::copy_options::overwrite_existing);
        pwrite_bytes(bad_image, 0, b);
        // A shift by 11 turns MiB into 512-byte sectors: 32 << 11 is 65,536.
        HostPart p(bad_image, 0, (m.fat32 ? 64ull : 32ull) << 11);
        ASSERT_TRUE(p.open_for(false));
        EXPECT_FALSE(libqorfat_fat16_probe(p.get()) || libqorfat_fat32_probe(p.get()));
        EXPECT_EQ(ImageRuns(libqorfat_get_used_runs(nullptr, p.get())), nullptr);
        EXPECT_EQ(FlatRuns(libqorfat_get_file_runs(p.get(), "/anything")), nullptr);
        EXPECT_FALSE(p.outside);
    }
    // A volume that claims more sectors than its partition has is not taken: its end cannot be read.
    HostPart shorter(img16, 0, (32ull << 11) - 1);
    // The partition ends one sector before the 32 MiB for which the volume was made, and the same
    // boot sector that passed above is now refused.
    ASSERT_TRUE(shorter.open_for(false));
    EXPECT_FALSE(libqorfat_fat16_probe(shorter.get()));
}

// ---------------------------------------------------------------------------------------------------
// Used runs

TEST_F(QorFatTest, UsedRunsMatchTheFatExactly) {
    struct Case {
        const char* name;
        int bits;
        uint64_t bytes;
        uint64_t offset; // partition start in the disk image
        uint64_t tail;   // partition sectors past the volume
        std::string extra;
    };
    const Case cases[] = {
        {"fat16", 16, 40ull << 20, 0, 0, ""},
        {"fat16 at 2048 with a tail, 4 KiB clusters", 16, 48ull << 20, 2048, 77, "-s 8"},
        {"fat32", 32, 80ull << 20, 0, 0, ""},
        {"fat32 at 63, one FAT, 2 KiB clusters", 32, 300ull << 20, 63, 5, "-f 1 -s 4"},
        {"fat32 with 4 KiB sectors", 32, 300ull << 20, 0, 8, "-S 4096"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string img = tmp.file("used.img");
        // All cases use this name. Without the removal, clusters and FAT entries of the previous
        // volume would remain beneath the new one, as the length call keeps old bytes.
        std::filesystem::remove(img);
        make_fat(img, c.bits, c.bytes, c.offset, c.extra);
        // populate cannot serve the volume with 4 KiB sectors, because its FSInfo patch counts in
        // 512-byte sectors; one plain file stands in for it.
        if (c.extra.find("-S 4096") == std::string::npos) {
            populate(tmp, img, c.offset, c.bits == 32);
        } else {
            testkit::write_file(tmp.file("f"), random_bytes(100000, 9));
            ASSERT_EQ(sh("mcopy -i " + mimg(img, c.offset) + " " + q(tmp.file("f")) + " ::/f").rc, 0);
        }
        const Oracle o(img, c.offset);
        // A cluster marked bad holds nothing to copy; a cluster reserved value counts as used.
        {
            std::vector<uint32_t> free_clusters;
            // Searches from the last cluster, number clusters + 1, downwards. Free clusters near
            // the end lie away from the files, so marking them does not touch a chain.
            for (uint32_t cl = o.clusters + 1; cl >= 2 && free_clusters.size() < 2; --cl)
                if (o.fat[cl] == 0) free_clusters.push_back(cl);
            ASSERT_EQ(free_clusters.size(), 2u);
            const uint64_t fat_at = c.offset * 512 + uint64_t(o.reserved) * o.bps;
            // Bytes per FAT entry: 2 for FAT16 and 4 for FAT32, which also picks the width of the
            // marks written below.
            const uint32_t eb = o.bits / 8;
            const std::string bad = eb == 4 ? std::string("\xf7\xff\xff\x0f", 4) : std::string("\xf7\xff", 2);
            const std::string reserved_value =
                eb == 4 ? std::string("\xf0\xff\xff\x0f", 4) : std::string("\xf0\xff", 2);
            // Each mark goes into every copy of the FAT, so the result does not depend on which
            // copy the library reads.
            for (uint32_t f = 0; f < o.fats; ++f) {
                pwrite_bytes(img, fat_at + uint64_t(f) * o.fat_size * o.bps + free_clusters[0] * eb, bad);
                pwrite_bytes(img, fat_at + uint64_t(f) * o.fat_size * o.bps + free_clusters[1] * eb,
                             reserved_value);
            }
        }
        // Read again after the patches. The bad cluster must be missing from the expected runs and
        // the reserved one present, so a library that treated both alike would fail the
        // comparison.
        const Oracle after(img, c.offset);
        ASSERT_EQ(after.bits, c.bits);
        HostPart p(img, c.offset, c.bytes / 512 + c.tail);
        ASSERT_TRUE(p.open_for(false));
        ASSERT_TRUE(c.bits == 16 ? libqorfat_fat16_probe(p.get()) : libqorfat_fat32_probe(p.get()));
        ImageRuns used(libqorfat_get_used_runs(nullptr, p.get()));
        ASSERT_NE(used, nullptr);
        EXPECT_EQ(runs_of(used.get()), after.used());
        uint64_t total = 0;
        for (auto [b, n] : after.used()) total += n;
        // Also checks the core library's sum over the same vector, which would show a run that was
        // counted twice or lost.
        EXPECT_EQ(libqorpub_image_runs_total_sectors(used.get()), total);
        EXPECT_FALSE(p.outside);
        // The length here includes the tail, so sectors behind the volume count as extra just like
        // the metadata in front of the clusters.
        EXPECT_EQ(DWORD(p.part.on_image.fs_extra_sectors),
                  p.part.length - uint64_t(after.clusters) * after.spc * after.k());
    }
}

TEST_F(QorFatTest, PartitionsOfTwoToTheThirtyTwoSectorsAreRefusedClearly) {
    const std::string img = tmp.file("big.img");
    make_fat(img, 32, 64ull << 20);
    // The partition claims 2^32 sectors, one more than a DWORD can hold, over an image of only 64
    // MiB. That works because the length is tested before anything is read.
    HostPart p(img, 0, 1ull << 32);
    ASSERT_TRUE(p.open_for(false));
    Channel ch;
    EXPECT_EQ(ImageRuns(libqorfat_get_used_runs(&ch.gui, p.get())), nullptr);
    EXPECT_TRUE(ch.any_box_contains(u"32-bit run lists cannot hold"))
        << (ch.boxes.empty() ? "no report" : "other report");
    EXPECT_EQ(FlatRuns(libqorfat_get_file_runs(p.get(), "/pagefile.sys")), nullptr);
    // Without a channel the answer is the same, quietly.
    EXPECT_EQ(ImageRuns(libqorfat_get_used_runs(nullptr, p.get())), nullptr);
    EXPECT_FALSE(p.outside);
}

// ---------------------------------------------------------------------------------------------------
// File runs

TEST_F(QorFatTest, FileRunsMatchMshowfat) {
    for (int bits : {16, 32}) {
        SCOPED_TRACE(bits);
        const std::string img = tmp.file("files" + std::to_string(bits) + ".img");
        const uint64_t bytes = (bits == 16 ? 40ull : 80ull) << 20;
        make_fat(img, bits, bytes);
        populate(tmp, img, 0, bits == 32);
        const Oracle o(img);
        HostPart p(img, 0, bytes / 512);
        ASSERT_TRUE(p.open_for(false));

        const auto frag = mshowfat_runs(img, "/frag.bin", o);
        // Checks the fixture, not the library: with a file in one piece the comparison would say
        // nothing about following a chain across a gap.
        EXPECT_GE(frag.size(), 2u) << "the fixture's file should be fragmented";
        struct Query {
            const char* asked;
            const char* on_volume; // nullptr: absent
        };
        // The rows cover the ways to name a file: other case, no leading slash, long names and
        // their short aliases such as SUBFOL~1. Those with nullptr must fail, whether the name is
        // absent, names a folder or goes on below a file.
        const Query queries[] = {
            {"/pagefile.sys", "/pagefile.sys"},
            {"/PAGEFILE.SYS", "/pagefile.sys"},
            {"pagefile.sys", "/pagefile.sys"},
            {"/frag.bin", "/frag.bin"},
            {"/Sub Folder/A long file name with spaces.txt", "/Sub Folder/A long file name with spaces.txt"},
            {"/sub folder/a LONG file name WITH spaces.TXT", "/Sub Folder/A long file name with spaces.txt"},
            {"/SUBFOL~1/ALONGF~1.TXT", "/Sub Folder/A long file name with spaces.txt"},
            {"/windows/system32/mixed case name.config", "/Windows/System32/Mixed Case Name.Config"},
            {"/Windows/System32/kernel.dll", "/Windows/System32/kernel.dll"},
            {"/hiberfil.sys", nullptr},
            {"/Windows", nullptr}, // a folder
            {"/a.txt/x", nullptr}, // below a file
            {"/Windows/nothing/kernel.dll", nullptr},
            {"/", nullptr},
            {"", nullptr},
        };
        for (const Query& qy : queries) {
            SCOPED_TRACE(qy.asked);
            FlatRuns runs(libqorfat_get_file_runs(p.get(), qy.asked));
            if (!qy.on_volume) {
                EXPECT_EQ(runs, nullptr);
                continue;
            }
            ASSERT_NE(runs, nullptr);
            EXPECT_EQ(runs_of(runs.get()), mshowfat_runs(img, qy.on_volume, o));
        }
        FlatRuns empty(libqorfat_get_file_runs(p.get(), "/empty.txt"));
        // Not null, unlike a missing file: the file was found and simply occupies no sectors.
        ASSERT_NE(empty, nullptr);
        EXPECT_EQ(empty->count, 0u);

        // A chain that loops back ends the walk: no runs rather than wrong ones.
        const auto pf = mshowfat_runs(img, "/pagefile.sys", o);
        // Undoes Oracle::sector(). With data at 196 and 4 sectors per cluster, a run {208, 8}
        // begins at (208 - 196) / 4 + 2 = 5. Its end at 216 is exclusive, so the last cluster is
        // (216 - 196) / 4 + 1 = 6. The two serve as head and tail of the chain.
        const uint32_t first = uint32_t((pf.front().first / o.k() - o.data_start) / o.spc + 2);
        const uint32_t last =
            uint32_t(((pf.back().first + pf.back().second) / o.k() - o.data_start) / o.spc + 1);
        const uint32_t eb = bits / 8;
        std::string link(eb, '\0');
        // Stores the first cluster's number little-endian in an entry of 2 or 4 bytes. Written
        // over the tail's end mark in each FAT, it turns the chain into a ring.
        for (uint32_t i = 0; i < eb; ++i) link[i] = char(first >> (8 * i));
        for (uint32_t f = 0; f < o.fats; ++f)
            pwrite_bytes(
                img, uint64_t(o.reserved) * o.bps + uint64_t(f) * o.fat_size * o.bps + uint64_t(last) * eb,
                link);
        EXPECT_EQ(FlatRuns(libqorfat_get_file_runs(p.get(), "/pagefile.sys")), nullptr);
        // A chain cut short (a free cluster inside) likewise.
        for (uint32_t f = 0; f < o.fats; ++f)
            pwrite_bytes(
                img, uint64_t(o.reserved) * o.bps + uint64_t(f) * o.fat_size * o.bps + uint64_t(first) * eb,
                std::string(eb, '\0'));
        // The head's entry is now 0, which means free, so the chain breaks after its first cluster
        // although the file's size asks for many more.
        EXPECT_EQ(FlatRuns(libqorfat_get_file_runs(p.get(), "/pagefile.sys")), nullptr);
        EXPECT_FALSE(p.outside);
    }
}

// ---------------------------------------------------------------------------------------------------
// Boot-sector repair

TEST_F(QorFatTest, BootSectorFixSetsGeometryAndHiddenSectors) {
    const std::string img16 = tmp.file("16.img"), img32 = tmp.file("32.img");
    make_fat(img16, 16, 32ull << 20);
    make_fat(img32, 32, 64ull << 20);
    struct Case {
        const char* name;
        std::string image;
        WORD spt, heads;
        DWORD start;
        WORD want_spt, want_heads;
    };
    const std::string b16 = pread_bytes(img16, 0, 512), b32 = pread_bytes(img32, 0, 512);
    // Remembers what mkfs.fat wrote, because the last row passes zero geometry and expects these
    // values to survive.
    const WORD old16_spt = WORD(Oracle::u16(b16, 24)), old16_heads = WORD(Oracle::u16(b16, 26));
    // The high start fills all four bytes of the field and would show a lost upper half. The row
    // with zero geometry still expects its start to be written.
    const Case cases[] = {
        {"fat16 255x63 at 63", b16, 63, 255, 63, 63, 255},
        {"fat32 16x32 at 2048", b32, 32, 16, 2048, 32, 16},
        {"fat32 high start", b32, 63, 240, 0xFFFFF000u, 63, 240},
        {"fat16 no geometry keeps the old", b16, 0, 0, 4096, old16_spt, old16_heads},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string b = c.image;
        libqorfat_fix_fat_bootsector(b.data(), c.spt, c.heads, c.start);
        EXPECT_EQ(Oracle::u16(b, 24), c.want_spt);
        EXPECT_EQ(Oracle::u16(b, 26), c.want_heads);
        EXPECT_EQ(Oracle::u32(b, 28), c.start);
        // Nothing else moves.
        std::string expect = c.image;
        // Offsets 24 to 31 hold the three fields. Taking those eight bytes from the result and the
        // rest from the original makes the comparison fail on a change anywhere else.
        expect.replace(24, 8, b.substr(24, 8));
        EXPECT_TRUE(b == expect);
    }
    // Not a FAT boot sector: left as it was.
    std::string other = random_bytes(512, 11);
    const std::string before = other;
    libqorfat_fix_fat_bootsector(other.data(), 63, 255, 2048);
    EXPECT_TRUE(other == before);
    // Must simply return; there is nothing to compare.
    libqorfat_fix_fat_bootsector(nullptr, 63, 255, 2048);
}

// ---------------------------------------------------------------------------------------------------
// Format

TEST_F(QorFatTest, FormatMakesAVolumeThatFsckAndMtoolsAccept) {
    struct Case {
        const char* name;
        uint64_t sectors;
        uint8_t type;
        BOOL quick;
        int bits; // what comes out
    };
    // Two rows force the other type. 5,000,000 sectors exceed the largest FAT16, about 65,524
    // clusters of 64 sectors or 4,193,536. 40,000 sectors cannot hold the 65,525 clusters of FAT32
    // even at one sector each.
    const Case cases[] = {
        {"FAT32 stick", 131072, 0x0B, TRUE, 32},
        {"FAT16 stick (type 6)", 65536, 0x06, TRUE, 16},
        {"FAT16 partition too big for FAT16 goes FAT32", 5000000, 0x06, TRUE, 32},
        {"FAT32 partition too small for FAT32 goes FAT16", 40000, 0x0C, TRUE, 16},
        {"full format", 80000, 0x0B, FALSE, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The partition at sector 63 of a disk, between two areas that must stay as they are.
        const std::string disk = tmp.file("disk.img");
        std::filesystem::remove(disk);
        // Room for 63 sectors in front and 64 behind, filled with random bytes below, so a write
        // that strays past either end of the partition shows up as a changed byte.
        truncate_file(disk, (63 + c.sectors + 64) * 512);
        // At most 8 MiB of old contents. That covers the front of the partition, where boot
        // sector, FATs and root folder go, without writing out gigabytes for the largest case.
        const std::string junk =
            random_bytes(c.sectors * 512 > (8u << 20) ? (8u << 20) : c.sectors * 512, 12);
        pwrite_bytes(disk, 63 * 512, junk); // old contents the format must not trip over
        const std::string before = random_bytes(63 * 512, 13), after = random_bytes(64 * 512, 14);
        pwrite_bytes(disk, 0, before);
        pwrite_bytes(disk, (63 + c.sectors) * 512, after);

        // Geometry that appears again below: 32 sectors per track at offset 24, 64 heads at 26,
        // and the partition's start, 63, at 28.
        _DISK_INFOMATION d{};
        d.disk_geometry.sectors_per_track = 32;
        d.disk_geometry.tracks_per_cylinder = 64;
        HostPart p(disk, 63, c.sectors, c.type);
        p.part.disk = &d;
        DWORD error = 0;
        BOOL abort = 0;
        Channel ch;
        // The order is error count, stop request, channel, FAT32 mark, source and destination. A
        // format has no source, so that one stays null.
        FS_COPY_CONTEXT ctx{&error, &abort, &ch.gui, 0, nullptr, &p.part};
        // The label is longer than the 11 bytes of a directory entry, and the check with mlabel
        // below finds only its first 11 characters, in capitals.
        ASSERT_EQ(libqorfat_format(&ctx, "Dovrane Pavlin Quenbry", 0, c.quick), 0);
        EXPECT_EQ(error, 0u);
        EXPECT_EQ(abort, 0);
        EXPECT_TRUE(ch.boxes.empty());
        EXPECT_EQ(p.fd, -1) << "the partition is closed again";
        EXPECT_FALSE(p.outside);
        // Holds only if the total that was announced equals the steps reported, for quick and full
        // formats and both types.
        EXPECT_EQ(ch.gui.sub_progress_done, ch.gui.sub_progress_total);
        EXPECT_EQ(ch.gui.remain, 0u);
        EXPECT_TRUE(pread_bytes(disk, 0, before.size()) == before);
        EXPECT_TRUE(pread_bytes(disk, (63 + c.sectors) * 512, after.size()) == after);

        const std::string vol = tmp.file("vol.img");
        // Cuts the partition out into an image of its own, since the checks that follow read a
        // volume from the start of a file. The two iflag values make skip and count mean bytes, so
        // blocks of 1 MiB can be used with an offset of 63 sectors.
        ASSERT_EQ(sh("dd if=" + q(disk) + " of=" + q(vol) +
                     " bs=1M iflag=skip_bytes,count_bytes conv=sparse skip=" + std::to_string(63 * 512) +
                     " count=" + std::to_string(c.sectors * 512) + " status=none")
                      .rc,
                  0);
        expect_fsck_clean(vol);
        const Oracle o(vol);
        EXPECT_EQ(o.bits, c.bits);
        const std::string boot = pread_bytes(vol, 0, 512);
        EXPECT_EQ(Oracle::u16(boot, 24), 32u);
        EXPECT_EQ(Oracle::u16(boot, 26), 64u);
        EXPECT_EQ(Oracle::u32(boot, 28), 63u);
        EXPECT_NE(sh("mlabel -s -i " + q(vol) + " ::").text.find("DOVRANE PAV"), std::string::npos);
        if (!c.quick) {
            // The data area holds nothing of the old contents.
            const std::string data = pread_bytes(vol, o.sector(3) * 512, 64 * 1024);
            EXPECT_TRUE(data == std::string(data.size(), '\0'));
        }
        // mtools writes and reads a file on it.
        const std::string payload = random_bytes(200000, 15);
        testkit::write_file(tmp.file("in"), payload);
        ASSERT_EQ(sh("mmd -i " + q(vol) + " ::/boot && mcopy -i " + q(vol) + " " + q(tmp.file("in")) +
                     " '::/boot/A long name.bin'")
                      .rc,
                  0);
        ASSERT_EQ(sh("mcopy -n -i " + q(vol) + " '::/boot/A long name.bin' " + q(tmp.file("out"))).rc, 0);
        EXPECT_TRUE(testkit::read_file(tmp.file("out")) == payload);
        expect_fsck_clean(vol);
        // And our own reading of it agrees with the FAT.
        HostPart back(vol, 0, c.sectors);
        ASSERT_TRUE(back.open_for(false));
        ImageRuns used(libqorfat_get_used_runs(nullptr, back.get()));
        ASSERT_NE(used, nullptr);
        EXPECT_EQ(runs_of(used.get()), Oracle(vol).used());
    }
}

TEST_F(QorFatTest, FormatFailuresAndStopsAreNeverReportedAsSuccess) {
    const std::string disk = tmp.file("disk.img");
    truncate_file(disk, 64ull << 20);
    {
        // Too small for any FAT16 or FAT32 volume.
        HostPart p(disk, 0, 2000, 0x06);
        DWORD error = 0;
        BOOL abort = 0;
        Channel ch;
        FS_COPY_CONTEXT ctx{&error, &abort, &ch.gui, 0, nullptr, &p.part};
        // 2,000 sectors are fewer than the 4,085 clusters that FAT16 needs even at one sector
        // each. Planning fails, so nothing is opened or written and the disk stays blank for the
        // blocks below.
        EXPECT_EQ(libqorfat_format(&ctx, "X", 0, TRUE), -1);
        EXPECT_EQ(error, 1u);
        EXPECT_FALSE(ch.boxes.empty());
    }
    {
        // The partition cannot be opened.
        HostPart p(tmp.file("missing.img"), 0, 131072);
        DWORD error = 0;
        BOOL abort = 0;
        FS_COPY_CONTEXT ctx{&error, &abort, nullptr, 0, nullptr, &p.part};
        // There is no channel here, so the failure can be told only by the result and the error
        // count.
        EXPECT_EQ(libqorfat_format(&ctx, "X", 0, TRUE), -1);
        EXPECT_EQ(error, 1u);
    }
    {
        // Aborted: the abort int says so; the volume is not left looking formatted.
        HostPart p(disk, 0, 131072);
        DWORD error = 0;
        BOOL abort = 1;
        FS_COPY_CONTEXT ctx{&error, &abort, nullptr, 0, nullptr, &p.part};
        // The stop is set before the call, so a full format returns at once. The caller's own int
        // already shows the stop, and the error count stays 0.
        EXPECT_EQ(libqorfat_format(&ctx, "X", 0, FALSE), -1);
        EXPECT_EQ(error, 0u);
        // This relies on the disk being blank still, so the block must stay ahead of the one at
        // the end that formats it successfully.
        EXPECT_NE(sh("fsck.fat -n " + q(disk)).rc, 0);
    }
    {
        // Stopped through the channel only: the error int must tell the builder.
        HostPart p(disk, 0, 131072);
        DWORD error = 0;
        BOOL abort = 0;
        THREAD_GUI_DATA gui{};
        libqorpub_init_thread_gui_data(&gui);
        libqorpub_set_stop_request(&gui, TRUE);
        FS_COPY_CONTEXT ctx{&error, &abort, &gui, 0, nullptr, &p.part};
        EXPECT_EQ(libqorfat_format(&ctx, nullptr, 0, TRUE), -1);
        // The caller's abort int is still 0, so without this error the unfinished format would
        // look finished to someone who reads only the two ints.
        EXPECT_EQ(error, 1u);
        libqorpub_destory_thread_gui_data(&gui);
    }
    EXPECT_EQ(libqorfat_format(nullptr, "X", 0, TRUE), -1);
    {
        // No label: "NO NAME" in the boot sector and no label entry.
        HostPart p(disk, 0, 131072);
        DWORD error = 0;
        // The stop pointer may be null as well; the format then has no stop to look for and runs
        // to the end.
        FS_COPY_CONTEXT ctx{&error, nullptr, nullptr, 0, nullptr, &p.part};
        ASSERT_EQ(libqorfat_format(&ctx, "", 0, TRUE), 0);
        expect_fsck_clean(disk);
        EXPECT_NE(sh("mlabel -s -i " + q(disk) + " ::").text.find("no label"), std::string::npos);
        // FAT32 keeps its 11-byte label at offset 71, and the default type byte 0x0B with 131,072
        // sectors gives FAT32 here.
        EXPECT_EQ(pread_bytes(disk, 71, 11), "NO NAME    ");
    }
}

// ---------------------------------------------------------------------------------------------------
// Copy onto a partition of another size

TEST_F(QorFatTest, CopyOntoALargerOrSmallerPartitionKeepsEveryFile) {
    struct Case {
        const char* name;
        int src_bits;
        uint64_t src_bytes;
        uint64_t dst_sectors;
        DWORD fat32_mark;
        uint8_t dst_type;
        int want_bits;
    };
    // The mark is tested with 1 and with type bytes, since any nonzero value asks for FAT32. With
    // 0 the destination's type byte decides, as in the row that turns FAT32 into FAT16.
    const Case cases[] = {
        {"fat32 onto a larger fat32", 32, 80ull << 20, 400000, 1, 0x0B, 32},
        {"fat32 onto a smaller fat32", 32, 300ull << 20, 140000, 0x0C, 0x0C, 32},
        {"fat16 onto a larger fat16", 16, 40ull << 20, 200000, 0, 0x06, 16},
        {"fat16 onto a smaller fat16", 16, 200ull << 20, 30000, 0, 0x06, 16},
        {"fat32 onto a smaller fat16", 32, 100ull << 20, 50000, 0, 0x06, 16},
        {"fat16 onto a larger fat32", 16, 40ull << 20, 600000, 0x0B, 0x0B, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string src = tmp.file("src.img"), dst = tmp.file("dst.img");
        std::filesystem::remove(src);
        std::filesystem::remove(dst);
        make_fat(src, c.src_bits, c.src_bytes, 0, "-n SOURCEVOL");
        const Content content = populate(tmp, src, 0, c.src_bits == 32);
        truncate_file(dst, c.dst_sectors * 512);
        // The first 1 MiB is random, so leftovers in the areas for the boot sector, FATs and root
        // must be overwritten for the checks to pass.
        pwrite_bytes(dst, 0, random_bytes(1 << 20, 16)); // old contents

        HostPart s(src, 0, c.src_bytes / 512, c.src_bits == 32 ? 0x0B : 0x06);
        HostPart d(dst, 0, c.dst_sectors, c.dst_type);
        _DISK_INFOMATION disk{};
        disk.disk_geometry.sectors_per_track = 63;
        disk.disk_geometry.tracks_per_cylinder = 16;
        d.part.disk = &disk;
        // Changes only the record. The volume still lands at the start of dst, where the checks
        // read it, while its hidden sectors must say 2,048: the field comes from the partition's
        // start.
        d.part.start = 2048;
        Channel ch;
        libqorpub_set_progress_total(&ch.gui, c.src_bytes / 512);
        libqorpub_set_sub_progress_total(&ch.gui, c.src_bytes / 512, 1.0);
        // The channel's own counters serve as the two ints, so an error reported through either
        // way would show in the same place.
        FS_COPY_CONTEXT ctx{
            &ch.gui.error_count, &ch.gui.stop_request, &ch.gui, c.fat32_mark, &s.part, &d.part};
        ASSERT_EQ(libqorfat_partition_copy(&ctx), 0)
            << (ch.boxes.empty() ? std::string() : qor_to_utf8(ch.boxes[0].text));
        EXPECT_EQ(ch.gui.error_count, 0u);
        EXPECT_TRUE(ch.boxes.empty());
        EXPECT_FALSE(s.outside);
        EXPECT_FALSE(d.outside);
        // The copy opens and closes both partitions itself, and -1 means that no descriptor is
        // left open.
        EXPECT_EQ(s.fd, -1);
        EXPECT_EQ(d.fd, -1);
        EXPECT_GT(ch.gui.sub_progress_done, 0u);

        expect_fsck_clean(dst);
        const Oracle o(dst);
        EXPECT_EQ(o.bits, c.want_bits);
        // The new volume may be smaller than its partition but must not claim sectors beyond it.
        EXPECT_LE(o.total * o.k(), c.dst_sectors);
        const std::string boot = pread_bytes(dst, 0, 512);
        EXPECT_EQ(Oracle::u32(boot, 28), 2048u);
        EXPECT_EQ(Oracle::u16(boot, 24), 63u);
        EXPECT_EQ(Oracle::u16(boot, 26), 16u);
        expect_files(dst, content, tmp);
        // Names, long names, sizes, dates, times, attributes and the label, folder by folder.
        const std::string names = listing(src);
        // Looks for a long name and for a hidden read-only file in the source's listing first. If
        // the listing came out empty, comparing it with the copy's would pass without proving
        // anything.
        EXPECT_NE(names.find("A long file name with spaces.txt"), std::string::npos) << names;
        EXPECT_NE(names.find("HR     ::/a.txt"), std::string::npos) << names;
        EXPECT_EQ(listing(dst), names);
        EXPECT_NE(sh("mlabel -s -i " + q(dst) + " ::").text.find("SOURCEVOL"), std::string::npos);
        // Our used runs of the copy agree with its FAT, and the pagefile is found again.
        HostPart back(dst, 0, c.dst_sectors);
        ASSERT_TRUE(back.open_for(false));
        ImageRuns used(libqorfat_get_used_runs(nullptr, back.get()));
        ASSERT_NE(used, nullptr);
        EXPECT_EQ(runs_of(used.get()), o.used());
        // The pagefile may lie elsewhere than in the source, so its runs are compared with what
        // mshowfat reads from the copy.
        FlatRuns pf(libqorfat_get_file_runs(back.get(), "/pagefile.sys"));
        ASSERT_NE(pf, nullptr);
        EXPECT_EQ(runs_of(pf.get()), mshowfat_runs(dst, "/pagefile.sys", o));
    }
}

// The size range is where the copy keeps the volume's type: its ends are exact, the copy one sector past
// them lays out the other type (or fails), as fsck.fat reads it.
TEST_F(QorFatTest, SizeRangeIsWhereTheCopyKeepsTheType) {
    struct Case {
        const char* name;
        int bits;
        uint64_t src_bytes;
        uint8_t type;
        bool low; // the low end, else the high end
    };
    // The high end of FAT32 has no row: at 2^32 - 1 sectors it would take a volume of 2 TiB. It is
    // checked below as a number only.
    const Case cases[] = {
        {"fat32 at its smallest", 32, 80ull << 20, 0x0C, true},
        {"fat16 at its smallest", 16, 40ull << 20, 0x06, true},
        {"fat16 at its largest", 16, 40ull << 20, 0x06, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string src = tmp.file("src.img"), dst = tmp.file("dst.img");
        std::filesystem::remove(src);
        make_fat(src, c.bits, c.src_bytes);
        testkit::write_file(tmp.file("h.txt"), "a file to copy");
        EXPECT_EQ(sh("mcopy -i " + q(src) + " " + q(tmp.file("h.txt")) + " ::/h.txt").rc, 0);
        HostPart s(src, 0, c.src_bytes / 512, c.type);
        // Closed, the type byte and the formatter's values decide; open, the boot sector does.
        UINT64 closed_min = 0, closed_max = 0, min = 0, max = 0;
        // The first call is made with the partition closed on purpose, which sends it to the type
        // byte. The second reads the source's boot sector and may answer differently.
        ASSERT_EQ(libqorfat_get_size_range(s.get(), &closed_min, &closed_max), 1);
        ASSERT_TRUE(s.open_for(false));
        ASSERT_EQ(libqorfat_get_size_range(s.get(), &min, &max), 1);
        // The copies below open the source themselves, so it is handed to them closed.
        s.get()->ops->close(s.get());
        EXPECT_EQ(min % 512, 0u);
        EXPECT_LT(min, max);
        if (c.bits == 32) {
            EXPECT_EQ(closed_min, min); // mkfs.fat reserves 32 sectors as the formatter does
            // 65,525 clusters of one sector are the least that FAT32 can have, and the reserved
            // area and FATs come on top, so the size must be strictly larger.
            EXPECT_GT(min, 65525ull * 512);
            EXPECT_EQ(max, 0xFFFFFFFFull * 512);
        } else {
            EXPECT_GT(min, 4085ull * 512);
            // 65,524 clusters of 32 KiB make 2,147,090,432 bytes, and the limit of 2 GiB below is
            // 393,216 more. The metadata has to fit into that gap of 768 sectors.
            EXPECT_GT(max, 65524ull * 32768);
            EXPECT_LT(max, 2ull << 30);
        }
        const uint64_t edge = (c.low ? min : max) / 512;
        // Copies onto the edge itself and onto its neighbour just outside. The edge must keep the
        // type; the pair together shows that the reported size is exact and not merely on the
        // right side.
        for (uint64_t sectors : {edge, c.low ? edge - 1 : edge + 1}) {
            SCOPED_TRACE(sectors);
            std::filesystem::remove(dst);
            truncate_file(dst, sectors * 512);
            HostPart d(dst, 0, sectors, c.type);
            Channel ch;
            FS_COPY_CONTEXT ctx{&ch.gui.error_count,
                                &ch.gui.stop_request,
                                &ch.gui,
                                c.bits == 32 ? DWORD(c.type) : 0,
                                &s.part,
                                &d.part};
            const int r = libqorfat_partition_copy(&ctx);
            const bool inside = sectors == edge;
            // Past the largest FAT16 the copy must succeed, because FAT32 takes over. Below a
            // smallest size it may also fail: a volume too small for FAT16 has no smaller type to
            // turn to.
            EXPECT_TRUE(inside || r == 0 || c.low) << "past the largest FAT16: laid out as FAT32";
            if (inside || r == 0) {
                ASSERT_EQ(r, 0) << (ch.errors().empty() ? std::string() : qor_to_utf8(ch.errors()[0]));
                expect_fsck_clean(dst);
                // Both directions are tested: the type is kept on the edge and must have changed
                // wherever the neighbour was copied.
                EXPECT_EQ(Oracle(dst).bits == c.bits, inside);
            }
        }
        // Type 7 is neither FAT type and the partition is left closed, so the type byte decides
        // and the answer is 0. The sum of 14 shows that both outputs still hold their 7.
        UINT64 none_min = 7, none_max = 7;
        HostPart ntfs(src, 0, c.src_bytes / 512, 0x07);
        EXPECT_EQ(libqorfat_get_size_range(ntfs.get(), &none_min, &none_max), 0);
        EXPECT_EQ(none_min + none_max, 14u);
    }
}

TEST_F(QorFatTest, CopyFailuresRaiseTheErrorCount) {
    const std::string src = tmp.file("src.img"), dst = tmp.file("dst.img");
    make_fat(src, 16, 40ull << 20);
    populate(tmp, src);
    truncate_file(dst, 64ull << 20);
    // 5 MiB in one file is more than the 9,000 sectors (4,608,000 bytes) of the first destination,
    // so that copy fails for lack of room whatever the layout.
    testkit::write_file(tmp.file("big"), random_bytes(5 << 20, 17));
    ASSERT_EQ(sh("mcopy -i " + q(src) + " " + q(tmp.file("big")) + " ::/big.bin").rc, 0);
    HostPart s(src, 0, 40ull << 11, 0x06);
    {
        // Too small for the source's files.
        HostPart d(dst, 0, 9000, 0x06);
        Channel ch;
        FS_COPY_CONTEXT ctx{&ch.gui.error_count, &ch.gui.stop_request, &ch.gui, 0, &s.part, &d.part};
        EXPECT_EQ(libqorfat_partition_copy(&ctx), -1);
        EXPECT_EQ(ch.gui.error_count, 1u);
        EXPECT_TRUE(ch.any_box_contains(u"cannot hold"));
    }
    {
        // The source is no FAT volume.
        HostPart zero(tmp.file("zero.img"), 0, 2048);
        // Creates the file only after the HostPart was made, which works because the host file is
        // not needed until the partition is opened.
        truncate_file(tmp.file("zero.img"), 1 << 20);
        HostPart d(dst, 0, 131072);
        DWORD errors = 0;
        FS_COPY_CONTEXT ctx{&errors, nullptr, nullptr, 0, &zero.part, &d.part};
        EXPECT_EQ(libqorfat_partition_copy(&ctx), -1);
        EXPECT_EQ(errors, 1u);
    }
    {
        // Stopped in the middle (the first progress report asks for the stop): no error of its own, and
        // the destination does not look like a finished volume.
        HostPart d(dst, 0, 131072, 0x06);
        DWORD errors = 0;
        DWORD format_errors = 0;
        FS_COPY_CONTEXT format{&format_errors, nullptr, nullptr, 0, nullptr, &d.part};
        // Puts a valid empty volume on the destination first. If the stopped copy left that boot
        // sector in place, the probes at the end would accept the partition.
        ASSERT_EQ(libqorfat_format(&format, "OLD", 0, TRUE), 0);
        Channel ch;
        // Replaces the recorder's callback, so the copy is stopped from inside its own first
        // progress report, after work has begun. The lambda captures nothing and can therefore be
        // stored as a function pointer.
        ch.ops.update_percentage = [](THREAD_GUI_DATA* rec) { libqorpub_set_stop_request(rec, TRUE); };
        libqorpub_set_progress_total(&ch.gui, 1000);
        libqorpub_set_sub_progress_total(&ch.gui, 1000, 1.0);
        FS_COPY_CONTEXT ctx{&errors, &ch.gui.stop_request, &ch.gui, 0, &s.part, &d.part};
        EXPECT_EQ(libqorfat_partition_copy(&ctx), -1);
        EXPECT_TRUE(libqorpub_is_stop_requested(&ch.gui));
        // The context's stop pointer is the channel's own flag, so the stop is visible there and
        // needs no error to announce it.
        EXPECT_EQ(errors, 0u);
        EXPECT_TRUE(ch.boxes.empty());
        EXPECT_NE(sh("fsck.fat -n " + q(dst)).rc, 0);
        ASSERT_TRUE(d.open_for(false));
        EXPECT_FALSE(libqorfat_fat16_probe(d.get()) || libqorfat_fat32_probe(d.get()));
    }
    {
        // Missing partitions.
        DWORD errors = 0;
        FS_COPY_CONTEXT ctx{&errors, nullptr, nullptr, 0, &s.part, nullptr};
        EXPECT_EQ(libqorfat_partition_copy(&ctx), -1);
        EXPECT_EQ(errors, 1u);
        EXPECT_EQ(libqorfat_partition_copy(nullptr), -1);
    }
    {
        // A damaged source: a folder whose cluster is its parent's (a loop in the tree).
        const std::string bad = tmp.file("bad.img");
        make_fat(bad, 16, 40ull << 20);
        ASSERT_EQ(sh("mmd -i " + q(bad) + " ::/d1 ::/d1/d2").rc, 0);
        // Rewrite d2's start cluster (in d1's folder) to d1's own.
        const Oracle o(bad);
        // The FAT16 root folder follows the last FAT and is not in the cluster area, so sector()
        // cannot give its address.
        const uint64_t root_at = (uint64_t(o.reserved) + uint64_t(o.fats) * o.fat_size) * o.bps;
        const std::string root = pread_bytes(bad, root_at, 32 * 16);
        // A directory entry begins with the name padded to 11 bytes, so finding the padded name
        // gives the entry's start. The first cluster stands 26 bytes on, and on FAT16 those two
        // bytes hold all of it.
        size_t e = root.find("D1         ");
        ASSERT_NE(e, std::string::npos);
        const uint32_t d1 = Oracle::u16(root, e + 26);
        const uint64_t d1_at = o.sector(d1) * 512;
        const std::string dir = pread_bytes(bad, d1_at, 32 * 8);
        const size_t e2 = dir.find("D2         ");
        ASSERT_NE(e2, std::string::npos);
        // d2 now points at the cluster of d1, so listing /d1/d2 shows d1's contents again, d2
        // included, without end.
        pwrite_bytes(bad, d1_at + e2 + 26, std::string{char(d1 & 0xFF), char(d1 >> 8)});
        HostPart b(bad, 0, 40ull << 11, 0x06);
        HostPart d(dst, 0, 131072, 0x06);
        DWORD errors = 0;
        FS_COPY_CONTEXT ctx{&errors, nullptr, nullptr, 0, &b.part, &d.part};
        EXPECT_EQ(libqorfat_partition_copy(&ctx), -1);
        EXPECT_EQ(errors, 1u);
        // Reading still ends.
        ASSERT_TRUE(b.open_for(false));
        // A lookup goes one folder down for each name in the path, so it ends after the six names
        // given even in a looping tree, and finds no x.
        EXPECT_EQ(FlatRuns(libqorfat_get_file_runs(b.get(), "/d1/d2/d2/d2/d2/x")), nullptr);
        // The used runs come from the FAT alone, and only a directory entry was damaged, so they
        // are still available.
        EXPECT_NE(ImageRuns(libqorfat_get_used_runs(nullptr, b.get())), nullptr);
    }
}

// ---------------------------------------------------------------------------------------------------
// Hostile volumes

TEST_F(QorFatTest, DamagedVolumesNeverReadOutsideThePartitionNorHang) {
    for (int bits : {16, 32}) {
        SCOPED_TRACE(bits);
        const std::string good = tmp.file("good.img");
        const uint64_t bytes = (bits == 16 ? 20ull : 40ull) << 20;
        std::filesystem::remove(good);
        make_fat(good, bits, bytes);
        populate(tmp, good, 0, bits == 32);
        const Oracle o(good);
        const uint64_t meta = o.data_start * o.k();
        // The area worth damaging: boot sector, FAT start, root folder and the first folder clusters.
        const std::string original = pread_bytes(good, 0, size_t((meta + 64) * 512));
        const std::string img = tmp.file("fuzz.img"), dst = tmp.file("fuzzdst.img");
        // Copied once. Each round writes the whole damaged prefix over the last one, so the damage
        // does not pile up and a failing round can be understood by itself.
        std::filesystem::copy_file(good, img, std::filesystem::copy_options::overwrite_existing);
        truncate_file(dst, 16ull << 20);
        // The seed is fixed by the type, so a round number in a failure message names the same
        // damage on the next run.
        std::mt19937 g(bits);
        for (int round = 0; round < 150; ++round) {
            std::string b = original;
            const int flips = 1 + int(g() % 24);
            for (int i = 0; i < flips; ++i) {
                size_t at;
                switch (g() % 4) {
                case 0:
                    // Bytes 11 to 90, which cover the fields that the layout is computed from.
                    at = 11 + g() % 80;
                    break; // the BPB
                case 1:
                    // The first 2,048 bytes are 1,024 entries of FAT16 or 512 of FAT32, where the
                    // chains of the first files begin.
                    at = size_t(o.reserved) * o.bps + g() % 2048;
                    break; // the FAT's head
                case 2:
                    // The FAT16 root folder ends where the clusters start, so its sectors are
                    // subtracted: 512 entries make 32. On FAT32 the root lies in the cluster area,
                    // and nothing is taken off.
                    at = size_t(meta - (bits == 16 ? o.root_entries / 16 : 0)) * 512 + g() % 4096;
                    break;
                default:
                    at = g() % b.size();
                    break;
                }
                // The places above may fall behind the saved prefix; such a change is dropped.
                if (at < b.size()) b[at] = char(g());
            }
            pwrite_bytes(img, 0, b);
            HostPart p(img, 0, bytes / 512, bits == 32 ? 0x0B : 0x06);
            ASSERT_TRUE(p.open_for(false));
            // The answers are not checked, since damaged bytes may still make a valid volume. What
            // counts is that the calls return and that p.outside stays false; the run vectors are
            // released at once.
            libqorfat_fat16_probe(p.get());
            libqorfat_fat32_probe(p.get());
            ImageRuns(libqorfat_get_used_runs(nullptr, p.get()));
            for (const char* f : {"/pagefile.sys", "/Sub Folder/A long file name with spaces.txt",
                                  "/Windows/System32/kernel.dll", "/hiberfil.sys"})
                FlatRuns(libqorfat_get_file_runs(p.get(), f));
            std::string boot = b.substr(0, 512);
            libqorfat_fix_fat_bootsector(boot.data(), 63, 255, 63);
            // A copy costs far more than a query, so only every tenth round makes one, 15 of the
            // 150 for each type.
            if (round % 10 == 0) {
                HostPart d(dst, 0, 16ull << 11, 0x06);
                DWORD errors = 0;
                FS_COPY_CONTEXT ctx{&errors, nullptr, nullptr, 0, &p.part, &d.part};
                const int r = libqorfat_partition_copy(&ctx);
                // No stop can be asked for here, so the result and the error count must agree:
                // either a finished copy and no error, or a failure that was counted.
                EXPECT_EQ(r == 0, errors == 0);
                EXPECT_FALSE(d.outside);
            }
            EXPECT_FALSE(p.outside) << "round " << round;
        }
    }
}

} // namespace
