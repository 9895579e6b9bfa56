/*
 * Checks the loader's code at three levels: the byte checks on hand-made 18-sector buffers,
 * installation and removal on the disk images of a virtual PC, and boots in qemu. Helpers build
 * partition tables for a chosen geometry, so that a test can hand over a sound table or break one
 * field of it. The disk tests call the product through its Windows paths and then compare the raw
 * bytes of the image files. The expected disk is built with PrepareLoaderImage, whose own output
 * the first test compares with fixed bytes. The boot tests are skipped where qemu is missing.
 */
#include "QorDebug.h"
#include "QorGrubInst.h"
#include "fixtures/fixtures.h"
#include "testkit/testkit.h"
#include <gtest/gtest.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Sectors = std::vector<BYTE>;

std::string str(const BYTE* p, size_t n) {
    return std::string((const char*)p, n);
}

// ---- partition tables ----

struct Geo {
    uint64_t heads, spt;
};

// A CHS field as a partitioning tool writes it for a geometry, clamped at the largest value.
void put_chs(BYTE* p, uint64_t lba, Geo g) {
    // LBA 2048 becomes 0/32/33 with 255 heads and 63 sectors, but 1/0/1 with 64 and 32. Sectors
    // count from 1, heads and cylinders from 0.
    uint64_t c = lba / (g.heads * g.spt), h = lba / g.spt % g.heads, s = lba % g.spt + 1;
    if (c > 1023) c = 1023, h = g.heads - 1, s = g.spt;
    p[0] = (BYTE)h;
    // Cylinder bits 8 and 9 move to bits 6 and 7, above the sector: cylinder 1023 with sector 63
    // gives 0xFF here and 0xFF in the next byte.
    p[1] = (BYTE)(s | (c >> 2 & 0xC0));
    p[2] = (BYTE)c;
}

void put32(BYTE* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (BYTE)(v >> 8 * i);
}

// Fills entry i, 0 to 3, and nothing else, so a test can add entries to one buffer call by call.
// The end CHS is that of the last sector; its sum is made in 64 bits because some tests run past
// 2^32.
void put_entry(Sectors& s, int i, BYTE boot, BYTE type, uint32_t start, uint32_t count, Geo g) {
    BYTE* e = s.data() + 446 + 16 * i;
    e[0] = boot;
    put_chs(e + 1, start, g);
    e[4] = type;
    put_chs(e + 5, (uint64_t)start + count - 1, g);
    put32(e + 8, start);
    put32(e + 12, count);
}

// An entry whose CHS fields say "use the LBA" (FE FF FF), as tools write for any disk today.
void put_lba_entry(Sectors& s, int i, BYTE boot, BYTE type, uint32_t start, uint32_t count) {
    put_entry(s, i, boot, type, start, count, {255, 63});
    BYTE* e = s.data() + 446 + 16 * i;
    const BYTE ff[3] = {0xFE, 0xFF, 0xFF};
    memcpy(e + 1, ff, 3);
    memcpy(e + 5, ff, 3);
}

// All 18 sectors and not just the first, because ClassifyBootSector reads offset 1080.
Sectors blank(bool signature = true) {
    Sectors s(QOR_GRLDR_SIZE, 0);
    if (signature) s[510] = 0x55, s[511] = 0xAA;
    return s;
}

// ---- disks of the virtual PC ----

std::string sfdisk_dump(const std::string& image) {
    std::string out;
    EXPECT_EQ(fixtures::run({"sfdisk", "-d", image}, &out), 0) << out;
    // The dump names the image file; the table is what matters.
    return out.substr(out.find('\n'));
}

std::string first18(const std::string& image) {
    return fixtures::read_bytes(image, 0, QOR_GRLDR_SIZE);
}

// What an installation over `old` (the disk's first 18 sectors) writes.
std::string installed(const std::string& old) {
    BYTE img[QOR_GRLDR_SIZE];
    PrepareLoaderImage(img);
    std::string s = str(img, sizeof img);
    // The previous sector 0 goes whole into the loader's second sector, while the loader's own
    // sector 0 takes only bytes 440-511 from it, the signature and the table.
    s.replace(512, 512, old.substr(0, 512));
    s.replace(440, 72, old.substr(440, 72));
    return s;
}

// A file through the Windows view (the dump folder is one).
std::string read_win(const CString& path) {
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    std::string data;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got) data.append(buf, got);
    CloseHandle(h);
    return data;
}

CString dump_file() {
    return QorGetDumpDir() + u"qormbr.dat";
}

// Disk 1 the data disk (its letter D: holds grubfiles\), 2 the stick without a table, 3 the GPT disk;
// E: a drive without the saved record.
struct PC {
    testkit::VirtualPC pc;
    std::string mbr, stick, gpt, d, e;
    PC() {
        mbr = fixtures::add_disk(pc, 1, fixtures::Image::Mbr);
        stick = fixtures::add_disk(pc, 2, fixtures::Image::Stick);
        gpt = fixtures::add_disk(pc, 3, fixtures::Image::Gpt);
        d = pc.add_drive('D');
        e = pc.add_drive('E');
        pc.install();
        fs::create_directories(d + "/grubfiles");
        // A dump left by an earlier test would hide whether this one caused a refusal.
        DeleteFileW(dump_file());
    }
    // The host's path of the file that kBak names through Windows, which is also the path
    // ReadBakMbrFile builds for the letter D.
    std::string bak() const { return d + "/grubfiles/grubmbr.bak"; }
};

const WCHAR* kBak = u"D:\\grubfiles\\grubmbr.bak";

// ---- qemu ----

struct Boot {
    int status; // qemu's exit status; -1 when it was stopped
    std::string serial;
};

// Sends one command to qemu's monitor on a Unix socket.
bool monitor(const std::string& socketPath, const std::string& command) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", socketPath.c_str());
    // Fails while qemu has not opened its socket yet; boot then keeps trying, since it marks the
    // key as pressed only when this function returns true.
    bool ok = connect(fd, (sockaddr*)&a, sizeof a) == 0;
    std::string line = command + "\n";
    ok = ok && write(fd, line.data(), line.size()) == (ssize_t)line.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // let the monitor read it
    close(fd);
    return ok;
}

// Boots the virtual machine from the given media until COM1 has shown `until` (or, with none, until it
// ends); at most 60 seconds. With a key, the space bar is pressed once COM1 has shown `press`.
Boot boot(const std::vector<std::string>& media, const std::string& serial, const std::string& until = "",
          const std::string& press = "") {
    std::vector<std::string> argv = {"timeout",
                                     "60",
                                     "qemu-system-x86_64",
                                     "-display",
                                     "none",
                                     "-no-reboot",
                                     "-m",
                                     "32",
                                     "-serial",
                                     "file:" + serial,
                                     "-device",
                                     "isa-debug-exit,iobase=0xf4,iosize=0x04"};
    const std::string mon = serial + ".mon";
    if (!press.empty()) argv.insert(argv.end(), {"-monitor", "unix:" + mon + ",server=on,wait=off"});
    argv.insert(argv.end(), media.begin(), media.end());
    // True from the start when there is no key to press, so the loop never calls the monitor.
    bool pressed = press.empty();
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0), dup2(null, 1), dup2(null, 2);
        execvp(a[0], a.data());
        // Reached only when execvp fails. _exit leaves the child without running the test
        // program's exit handlers, and the parent sees status 127.
        _exit(127);
    }
    Boot b{-1, ""};
    // 700 rounds of at least 100 ms are 70 seconds, longer than timeout's 60, so a machine that
    // hangs is ended by timeout and arrives in the branch below with timeout's status.
    for (int i = 0; i < 700; ++i) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            // A death by signal is mapped as a shell does it, 128 plus the number, and so can't be
            // mistaken for the -1 of a machine stopped here.
            b.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            b.serial = testkit::read_file(serial);
            return b;
        }
        std::string shown = fs::exists(serial) ? testkit::read_file(serial) : "";
        if (!until.empty() && shown.find(until) != std::string::npos) break;
        if (!pressed && shown.find(press) != std::string::npos) pressed = monitor(mon, "sendkey spc");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGTERM); // timeout passes it on to qemu
    waitpid(pid, nullptr, 0);
    b.serial = testkit::read_file(serial);
    return b;
}

bool have(const char* program) {
    return fixtures::run({"sh", "-c", std::string("command -v ") + program}) == 0;
}

} // namespace

// ---- the carried image ----

TEST(GrubImage, CarriedLayoutAndPreparedCopy) {
    const Sectors carried(g_grldrImage, g_grldrImage + QOR_GRLDR_SIZE);
    const BYTE head[8] = {0xEB, 0x06, 0x80, 0x00, 0x20, 0x39, 0xFF, 0xFF};
    EXPECT_EQ(str(g_grldrImage, 8), str(head, 8));
    // These are 19 characters and the closing zero. PrepareLoaderImage finds the last of them at
    // 387 and puts the longer mark at 369.
    EXPECT_EQ(str(g_grldrImage + 369, 20), std::string("Missing MBR-helper.", 20));
    EXPECT_EQ(str(g_grldrImage + 510, 2), "\x55\xAA");
    EXPECT_EQ(str(g_grldrImage + 8168, 10), std::string("hot-key\0\0\0", 10));
    EXPECT_EQ(g_grldrImage[1024], 3) << "the prompt waits three seconds";
    EXPECT_FALSE(IsMyGrldrMbr(g_grldrImage)) << "the unpatched text is not the mark";

    BYTE img[QOR_GRLDR_SIZE];
    memset(img, 0xCC, sizeof img);
    PrepareLoaderImage(img);
    const BYTE patched[6] = {0x81, 0x00, 0x20, 0x39, 0xFF, 0xFF};
    EXPECT_EQ(str(img + 2, 6), str(patched, 6));
    EXPECT_EQ(str(img + 369, 22), std::string("Missing MyMBR-helper.", 22));
    // "SPACE" is two letters longer than "key" and takes two of the zeros that followed it; the
    // zero at 8177 still ends the text.
    EXPECT_EQ(str(img + 8168, 10), std::string("hot-SPACE\0", 10));
    EXPECT_EQ(str(img + 512, 512), std::string(512, '\0'));
    EXPECT_TRUE(IsMyGrldrMbr(img));
    // Everything else is the carried image, which stays as it was: each call patches its own copy.
    for (int i : {0, 1, 8, 200, 368, 391, 439, 510, 511, 1024, 1025, 4000, 8167, 8177, 9215})
        EXPECT_EQ(img[i], carried[i]) << i;
    EXPECT_EQ(Sectors(g_grldrImage, g_grldrImage + QOR_GRLDR_SIZE), carried);
}

TEST(GrubImage, MarkIsTheLastTextBeforeTheTable) {
    // The mark ends at an odd or an even offset, anywhere below 440; junk after it hides it.
    const std::string mark("Missing MyMBR-helper.", 22);
    // The search steps by two from 439, so odd ends are met by the first look of a step and even
    // ones by the second; 439 is the highest byte it covers.
    for (int end : {389, 390, 438, 439, 200, 41}) {
        Sectors s = blank();
        memcpy(s.data() + end - 20, mark.data(), end == 439 ? 21 : 22);
        EXPECT_TRUE(IsMyGrldrMbr(s.data())) << end;
        if (end + 3 < 440) {
            // The last non-zero byte is now three further on, so the compare starts inside the
            // mark instead of at its first letter.
            s[end + 3] = 'x';
            EXPECT_FALSE(IsMyGrldrMbr(s.data())) << end;
        }
    }
    Sectors shorter = blank();
    // One letter short: the full stop is at 319, so the compare starts at 299, where there is a
    // zero instead of the M.
    memcpy(shorter.data() + 300, "issing MyMBR-helper.", 21);
    EXPECT_FALSE(IsMyGrldrMbr(shorter.data()));
    EXPECT_FALSE(IsMyGrldrMbr(blank().data()));
}

// ---- tables and boot sectors ----

TEST(BootSector, Classify) {
    struct Case {
        const char* what;
        Sectors s;
        int want;
    };
    std::vector<Case> cases;
    auto add = [&](const char* what, int want, auto fill) {
        Sectors s = blank();
        fill(s);
        cases.push_back({what, s, want});
    };
    add("255/63, cylinder aligned", 1, [](Sectors& s) {
        // 16,065 is 255 x 63, one cylinder. The first partition starts on the second track and
        // both end on a cylinder boundary, which lets the CHS fields settle the geometry.
        put_entry(s, 0, 0x80, 0x07, 63, 16065 * 10 - 63, {255, 63});
        put_entry(s, 1, 0, 0x0B, 16065 * 10, 16065 * 20, {255, 63});
    });
    add("64/32, 1 MiB aligned", 1, [](Sectors& s) {
        // One cylinder is 64 x 32 = 2,048 sectors, so the start is 1/0/1 with L 2048 and the end
        // 10/63/32 with L 22496. Elimination gives a = 63 and b = 2016, hence 32 sectors, and 2048
        // / 32 = 64 heads.
        put_entry(s, 0, 0x80, 0x0C, 2048, 20480, {64, 32});
        put_entry(s, 1, 0, 0x06, 22528, 8192, {64, 32});
    });
    add("16/63", 1, [](Sectors& s) { put_entry(s, 0, 0, 0x06, 63, 1008 * 40 - 63, {16, 63}); });
    add("past 8 GiB, clamped CHS", 1, [](Sectors& s) {
        // The end, 40,002,048, is past the 16,450,560 sectors that CHS reaches, so it is written
        // as 1023/254/63. FullTableProbe takes its clamp branch, with the start 0/32/33 still
        // exact.
        put_entry(s, 0, 0x80, 0x07, 2048, 40000000, {255, 63});
        put_entry(s, 1, 0, 0x07, 40002048, 30000000, {255, 63});
    });
    add("two active entries that agree with one geometry", 1, [](Sectors& s) {
        // FullTableProbe accepts the flags 0 and 0x80 without counting the active entries, and
        // SimpleTableCheck, which refuses a second one, is not reached.
        put_entry(s, 0, 0x80, 0x07, 63, 16065 - 63, {255, 63});
        put_entry(s, 1, 0x80, 0x07, 16065, 16065, {255, 63});
    });
    add("LBA only", 2, [](Sectors& s) {
        // Start and end carry the same CHS 1023/254/63 but different LBAs, so FullTableProbe finds
        // a = 0 with b not 0 and returns 30. SimpleTableCheck then counts two entries.
        put_lba_entry(s, 0, 0x80, 0x07, 2048, 204800);
        put_lba_entry(s, 1, 0, 0x07, 206848, 100000);
    });
    // The start at 1 is below the CHS sector 63, so FullTableProbe returns 5; the LBA fields end
    // at 0xFFFFFFFF without wrapping and pass SimpleTableCheck. InstallGrubMbr refuses such a disk
    // later by its type.
    add("GPT protective", 2, [](Sectors& s) { put_lba_entry(s, 0, 0, 0xEE, 1, 0xFFFFFFFF - 1); });
    add("two active, LBA only", 0, [](Sectors& s) {
        put_lba_entry(s, 0, 0x80, 0x07, 2048, 2048);
        put_lba_entry(s, 1, 0x80, 0x07, 4096, 2048);
    });
    add("partial overlap", 0, [](Sectors& s) {
        put_lba_entry(s, 0, 0, 0x07, 2048, 4096);
        put_lba_entry(s, 1, 0, 0x07, 4096, 4096);
    });
    add("empty table", 0, [](Sectors&) {});
    add("FAT16 boot sector", 3, [](Sectors& s) {
        s[0] = 0xEB, s[1] = 0x3C, s[38] = 0x29;
        memcpy(s.data() + 54, "FAT16   ", 8);
    });
    add("FAT12 without extended signature", 0, [](Sectors& s) { memcpy(s.data() + 54, "FAT12   ", 8); });
    add("FAT32 boot sector", 4, [](Sectors& s) {
        s[0] = 0xEB, s[1] = 0x58, s[66] = 0x28;
        memcpy(s.data() + 82, "FAT32   ", 8);
    });
    add("NTFS boot sector", 5, [](Sectors& s) {
        s[0] = 0xEB, s[1] = 0x52, s[2] = 0x90;
        memcpy(s.data() + 3, "NTFS    ", 8);
    });
    add("NTFS name with another jump", 0, [](Sectors& s) {
        s[0] = 0xE9;
        memcpy(s.data() + 3, "NTFS    ", 8);
    });
    add("ext2 superblock", 6, [](Sectors& s) { s[1080] = 0x53, s[1081] = 0xEF; });
    for (const Case& c : cases) EXPECT_EQ(ClassifyBootSector(c.s.data()), c.want) << c.what;

    Sectors unsigned_fat = blank(false);
    unsigned_fat[38] = 0x29;
    memcpy(unsigned_fat.data() + 54, "FAT16   ", 8);
    EXPECT_EQ(ClassifyBootSector(unsigned_fat.data()), 0) << "no boot signature";

    // The fixtures as the tools made them: tables are accepted, a stick formatted whole is FAT32.
    for (auto [img, accepted] : {std::pair{fixtures::Image::Mbr, true},
                                 {fixtures::Image::System, true},
                                 {fixtures::Image::Resize, true},
                                 {fixtures::Image::Gpt, true}}) {
        std::string s = first18(fixtures::pristine(img));
        int cls = ClassifyBootSector((const BYTE*)s.data());
        EXPECT_EQ(cls == 1 || cls == 2, accepted) << fixtures::facts(img).name << " " << cls;
    }
    std::string stick = first18(fixtures::pristine(fixtures::Image::Stick));
    EXPECT_EQ(ClassifyBootSector((const BYTE*)stick.data()), 4);
}

TEST(BootSector, SimpleTableCheck) {
    struct Case {
        const char* what;
        int want;
        void (*fill)(Sectors&);
    };
    const Case cases[] = {
        {"empty", 0, [](Sectors&) {}},
        {"one", 1, [](Sectors& s) { put_lba_entry(s, 2, 0x80, 0x07, 2048, 100); }},
        {"three, one ending where the next starts", 3,
         [](Sectors& s) {
             // The ranges are 2048-2147, 2148-2247 and 1000-1999: touching ends are no overlap,
             // and the entries need be neither in disk order nor next to each other in the table.
             put_lba_entry(s, 0, 0, 0x07, 2048, 100);
             put_lba_entry(s, 1, 0, 0x07, 2148, 100);
             put_lba_entry(s, 3, 0x80, 0x07, 1000, 1000);
         }},
        {"boot indicator 1", 0, [](Sectors& s) { put_lba_entry(s, 0, 0x01, 0x07, 2048, 100); }},
        {"type 0 with a count", 0,
         [](Sectors& s) {
             put_lba_entry(s, 0, 0, 0x07, 2048, 100);
             // Writes only the count of the second entry, so its type stays 0 and the entry is
             // neither empty nor used.
             put32(s.data() + 446 + 16 + 12, 5);
         }},
        {"start 0", 0, [](Sectors& s) { put_lba_entry(s, 0, 0, 0x07, 0, 100); }},
        {"count 0", 0, [](Sectors& s) { put_lba_entry(s, 0, 0, 0x07, 2048, 0); }},
        {"end past 32 bits", 0, [](Sectors& s) { put_lba_entry(s, 0, 0, 0x07, 0xFFFFF000u, 0x2000); }},
        {"second inside the first", 0,
         [](Sectors& s) {
             put_lba_entry(s, 0, 0, 0x07, 2048, 10000);
             put_lba_entry(s, 1, 0, 0x07, 4096, 100);
         }},
        {"second around the first", 0,
         [](Sectors& s) {
             put_lba_entry(s, 0, 0, 0x07, 4096, 100);
             put_lba_entry(s, 1, 0, 0x07, 2048, 10000);
         }},
    };
    for (const Case& c : cases) {
        Sectors s = blank();
        c.fill(s);
        EXPECT_EQ(SimpleTableCheck(s.data()), c.want) << c.what;
    }
}

TEST(BootSector, FullTableProbe) {
    // Sums in 64 bits: an entry ending past 2^32 sectors is beyond CHS, clamped, and agrees.
    Sectors big = blank();
    put_entry(big, 0, 0, 0x07, 0xFFFFF000u, 0x2000, {255, 63});
    // The first entry's equations are replaced by 63 sectors and 255 heads, and this entry's exact
    // CHS values must fit that geometry.
    put_entry(big, 1, 0, 0x07, 2048, 4096, {255, 63});
    EXPECT_EQ(FullTableProbe(big.data()), 0);
    // Nested entries pass the overlap rule; a partial overlap does not.
    Sectors nested = blank();
    put_entry(nested, 0, 0, 0x07, 63, 16065 * 4 - 63, {255, 63});
    put_entry(nested, 1, 0, 0x07, 16065, 16065, {255, 63});
    EXPECT_EQ(FullTableProbe(nested.data()), 0);
    // Now 48195-80324, across the end of the first entry at 64260, which gives the return value 3.
    put_entry(nested, 1, 0, 0x07, 16065 * 3, 16065 * 2, {255, 63});
    EXPECT_NE(FullTableProbe(nested.data()), 0);

    // Damages the second entry of a table that passes unchanged, so a result other than 0 comes
    // from the change. The parameter is a plain function pointer, so the lambdas given to it can't
    // capture anything.
    auto broken = [](void (*change)(BYTE * e)) {
        Sectors s = blank();
        put_entry(s, 0, 0x80, 0x07, 63, 16065 * 10 - 63, {255, 63});
        put_entry(s, 1, 0, 0x0B, 16065 * 10, 16065 * 20, {255, 63});
        change(s.data() + 446 + 16);
        return FullTableProbe(s.data());
    };
    EXPECT_EQ(broken([](BYTE*) {}), 0);
    EXPECT_NE(broken([](BYTE* e) { e[0] = 0x81; }), 0) << "boot indicator";
    EXPECT_NE(broken([](BYTE* e) { e[2] &= 0xC0; }), 0) << "start sector 0";
    EXPECT_NE(broken([](BYTE* e) { e[6] &= 0xC0; }), 0) << "end sector 0";
    // The start is then 10/1/1 for LBA 160650. Against the first entry's end, {9, 254, 160587}, a
    // is 2531 and b is 160020 after the sign change, which doesn't divide evenly.
    EXPECT_NE(broken([](BYTE* e) { e[1] ^= 1; }), 0) << "start head one off";
    EXPECT_NE(broken([](BYTE* e) { e[6] ^= 1; }), 0) << "end sector one off";
    // An end at the largest cylinder seen, on its last head and sector, may be a clamped one.
    EXPECT_EQ(broken([](BYTE* e) { e[7] ^= 1; }), 0) << "end cylinder one below";
    EXPECT_NE(broken([](BYTE* e) { put32(e + 8, 0); }), 0) << "start 0";
    // The first eight bytes are zero but the LBA fields are not, so the entry isn't taken as empty
    // and fails on its start sector 0.
    EXPECT_NE(broken([](BYTE* e) { memset(e, 0, 8); }), 0) << "CHS and type gone, LBA kept";
    EXPECT_EQ(broken([](BYTE* e) { memset(e, 0, 16); }), 0) << "an empty entry";
}

// ---- install and removal on disks ----

TEST(GrubInstall, InstallReinstallAndRemove) {
    PC p;
    const std::string old = first18(p.mbr), table = sfdisk_dump(p.mbr);
    EXPECT_FALSE(QorIsGrubMbrInstall(1));

    ASSERT_TRUE(InstallGrubMbr(1, kBak));
    EXPECT_EQ(first18(p.mbr), installed(old));
    EXPECT_EQ(testkit::read_file(p.bak()), old);
    // The low three bits are read-only, hidden and system, the attributes SaveOldMbr creates the
    // file with.
    EXPECT_EQ(GetFileAttributesW(kBak) & 7, 7u);
    EXPECT_EQ(sfdisk_dump(p.mbr), table);
    EXPECT_TRUE(QorIsGrubMbrInstall(1));
    EXPECT_FALSE(QorIsGrubMbrInstall(0)) << "no such disk";
    EXPECT_FALSE(QorIsGrubMbrInstall(-1));
    EXPECT_EQ(read_win(dump_file()), "<missing>");

    // A second installation keeps the first saved copies: the file and the loader's second sector.
    ASSERT_TRUE(InstallGrubMbr(1, kBak));
    // If the second run had treated the loader as the previous record, sector 1 and the file would
    // now hold the loader's own code.
    EXPECT_EQ(first18(p.mbr), installed(old));
    EXPECT_EQ(testkit::read_file(p.bak()), old);

    ASSERT_TRUE(QorUninstallGrubMbr(1, u'D'));
    // Sectors 1-17 have their old content again as well, since the saved file fits this disk and
    // is written whole.
    EXPECT_EQ(first18(p.mbr), old);
    EXPECT_FALSE(QorIsGrubMbrInstall(1));
    // Nothing to remove: nothing changes.
    EXPECT_TRUE(QorUninstallGrubMbr(1, u'D'));
    EXPECT_EQ(first18(p.mbr), old);
}

TEST(GrubInstall, RemovalWithoutAFittingSavedRecord) {
    PC p;
    const std::string old = first18(p.mbr);
    ASSERT_TRUE(InstallGrubMbr(1, kBak));
    const std::string loader = first18(p.mbr);
    // Without the recovery drive only sector 0 comes back, from the loader's second sector.
    ASSERT_TRUE(QorUninstallGrubMbr(1, u'E'));
    // Only sector 0 was written, so sectors 1-17 still hold the loader's bytes.
    EXPECT_EQ(first18(p.mbr), old.substr(0, 512) + loader.substr(512));
    EXPECT_FALSE(QorUninstallGrubMbr(9, u'D')) << "no such disk";

    // A saved record of another disk (its signature differs), or one that is no boot sector, is not
    // written: sector 0 comes from the loader's second sector.
    fixtures::write_bytes(p.mbr, 0, loader);
    std::string other = old;
    other[440] ^= 0x5A;
    std::string unsigned_ = old;
    unsigned_[511] = 0;
    for (const std::string& bad : {other, unsigned_}) {
        fs::permissions(p.bak(), fs::perms::owner_write, fs::perm_options::add);
        // The x filler would show in sectors 1-17 if the removal wrote this file.
        testkit::write_file(p.bak(), bad.substr(0, 512) + std::string(QOR_GRLDR_SIZE - 512, 'x'));
        fixtures::write_bytes(p.mbr, 0, loader);
        ASSERT_TRUE(QorUninstallGrubMbr(1, u'D'));
        EXPECT_EQ(first18(p.mbr), old.substr(0, 512) + loader.substr(512));
    }
    // A file of another size is not read.
    testkit::write_file(p.bak(), old + "x");
    fixtures::write_bytes(p.mbr, 0, loader);
    ASSERT_TRUE(QorUninstallGrubMbr(1, u'D'));
    EXPECT_EQ(first18(p.mbr), old.substr(0, 512) + loader.substr(512));
    BYTE buf[QOR_GRLDR_SIZE];
    EXPECT_FALSE(ReadBakMbrFile(u'D', buf));
    EXPECT_FALSE(ReadBakMbrFile(u'1', buf));
}

TEST(GrubInstall, TableChangedWhileInstalledIsKept) {
    PC p;
    const std::string old = first18(p.mbr);
    ASSERT_TRUE(InstallGrubMbr(1, kBak));
    // Partition 2 changes its type while the loader is there (sector 0, entry 2's type byte).
    fixtures::write_bytes(p.mbr, 446 + 16 + 4, "\x0E");
    std::string now = old;
    now[446 + 16 + 4] = 0x0E;
    // The file still holds the old type, so the expected result needs a removal that takes bytes
    // 440-511 from the disk instead of from the file.
    ASSERT_TRUE(QorUninstallGrubMbr(1, u'D'));
    EXPECT_EQ(first18(p.mbr), now);
}

TEST(GrubInstall, RefusalsLeaveTheDiskAsItWas) {
    struct Case {
        const char* what;
        int disk;
        void (*change)(const std::string& image); // the disk's bytes before the installation
    };
    const Case cases[] = {
        {"GPT disk", 3, nullptr},
        {"stick without a table", 2, nullptr},
        {"data in sector 5", 1,
         [](const std::string& img) { fixtures::write_bytes(img, 5 * 512 + 77, "data"); }},
        {"another loader's byte in sector 17", 1,
         [](const std::string& img) { fixtures::write_bytes(img, 17 * 512 + 511, "\x01"); }},
        {"a partition starting in sector 17", 1,
         [](const std::string& img) {
             // Entry 4 (empty on this disk): type 0x83 at 17, 16 sectors; the table stays sound.
             const BYTE e[16] = {0, 0, 0, 0, 0x83, 0, 0, 0, 17, 0, 0, 0, 16, 0, 0, 0};
             // Offset 494 is entry 4. Its zero CHS fields fail FullTableProbe, SimpleTableCheck
             // accepts it, and the refusal comes from the start 17 being below 18.
             fixtures::write_bytes(img, 446 + 48, str(e, 16));
         }},
        {"no file system, no table", 1,
         [](const std::string& img) { fixtures::write_bytes(img, 0, std::string(512, '\0')); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PC p;
        std::string image = c.disk == 3 ? p.gpt : c.disk == 2 ? p.stick : p.mbr;
        if (c.change) c.change(image);
        // 64 sectors, more than the loader's 18, so a write just behind them would be noticed too.
        const std::string before = fixtures::read_bytes(image, 0, 64 * 512);
        EXPECT_FALSE(InstallGrubMbr(c.disk, kBak));
        EXPECT_EQ(fixtures::read_bytes(image, 0, 64 * 512), before);
        // Refusals come before SaveOldMbr, so no saved record may appear.
        EXPECT_FALSE(fs::exists(p.bak()));
        EXPECT_EQ(read_win(dump_file()), before.substr(0, QOR_GRLDR_SIZE)) << "the 18 sectors dumped";
        EXPECT_FALSE(QorIsGrubMbrInstall(c.disk));
    }
    std::string stick = first18(fixtures::pristine(fixtures::Image::Stick));
    EXPECT_EQ(ClassifyBootSector((const BYTE*)stick.data()), 4);

    // The saved record cannot be written: the disk is not touched either.
    PC p;
    const std::string before = first18(p.mbr);
    EXPECT_FALSE(InstallGrubMbr(1, u"D:\\no-such-folder\\grubmbr.bak"));
    EXPECT_EQ(first18(p.mbr), before);
    EXPECT_FALSE(InstallGrubMbr(7, kBak)) << "no such disk";
}

// ---- booting ----

TEST(GrubBoot, PromptThenThePreviousRecord) {
    if (!have("qemu-system-x86_64")) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
    // Disk 0: one partition, and in sector 0 a record of ours that says one line on COM1 and ends qemu.
    testkit::VirtualPC pc;
    std::string disk = pc.add_disk(0, 16 << 20);
    std::string d = pc.add_drive('D');
    pc.install();
    fs::create_directories(d + "/grubfiles");
    std::string out;
    // One partition from sector 2048 leaves sectors 1-17 unused, as the installation requires.
    ASSERT_EQ(
        fixtures::run({"sh", "-c", "printf 'label: dos\\nstart=2048, type=c\\n' | sfdisk -q " + disk}, &out),
        0)
        << out;
    std::string code = testkit::read_file(QOR_LINE_MBR);
    // Exactly the bytes in front of the disk signature, so writing them leaves the table that
    // sfdisk made.
    ASSERT_EQ(code.size(), 440u);
    fixtures::write_bytes(disk, 0, code);
    const std::string old = first18(disk);
    const std::string line = "line mbr: booted\r\n";

    Boot plain = boot({"-drive", "file=" + disk + ",format=raw,if=ide"}, pc.root() + "/plain.txt");
    EXPECT_EQ(plain.serial, line);
    // isa-debug-exit ends qemu with twice the written value plus one, so a written 0 arrives as
    // status 1.
    EXPECT_EQ(plain.status, 1) << "the record's exit through port 0xF4";

    ASSERT_TRUE(InstallGrubMbr(0, kBak));
    // The test boots a copy whose prompt waits one second (the product waits three).
    std::string quick = pc.root() + "/quick.img";
    fs::copy_file(disk, quick);
    // Byte 1024 is the prompt's wait in seconds, 3 in the carried image. The change is made in the
    // copy, so the later removal works on the disk as it was installed.
    fixtures::write_bytes(quick, 1024, "\x01");
    Boot loader = boot({"-drive", "file=" + quick + ",format=raw,if=ide"}, pc.root() + "/loader.txt");
    EXPECT_EQ(loader.serial, "Press SPACE for the recovery menu.\r\n" + line);
    EXPECT_EQ(loader.status, 1);

    // The hot key, pressed while the prompt waits (a minute here), says there is no menu and boots on.
    std::string slow = pc.root() + "/slow.img";
    fs::copy_file(disk, slow);
    // 0x3C is 60 seconds, so the key press, sent once the prompt has been seen, arrives long
    // before the wait would end.
    fixtures::write_bytes(slow, 1024, "\x3c");
    const std::string prompt = "Press SPACE for the recovery menu.\r\n";
    Boot key = boot({"-drive", "file=" + slow + ",format=raw,if=ide"}, pc.root() + "/key.txt", "", prompt);
    EXPECT_EQ(key.serial, prompt + "The recovery menu is not built here.\r\n" + line);
    EXPECT_EQ(key.status, 1);

    ASSERT_TRUE(QorUninstallGrubMbr(0, u'D'));
    EXPECT_EQ(first18(disk), old);
    Boot after = boot({"-drive", "file=" + disk + ",format=raw,if=ide"}, pc.root() + "/after.txt");
    EXPECT_EQ(after.serial, line);
    EXPECT_EQ(after.status, 1);
}

TEST(GrubBoot, DiscBootImageSaysItsLine) {
    if (!have("qemu-system-x86_64") || !have("genisoimage")) GTEST_SKIP() << "qemu or genisoimage missing";
    testkit::TempDir dir;
    std::string prog = getenv("QOR_TEST_PROGRAM_FOLDER") ? getenv("QOR_TEST_PROGRAM_FOLDER") : QOR_BIN_DIR;
    fs::create_directories(dir.file("root/boot"));
    fs::copy_file(prog + "/cdfiles/boot/etfsboot.com", dir.file("root/boot/etfsboot.com"));
    std::string out;
    // -no-emul-boot starts the image as it is, and a load size of 4 means four 512-byte sectors,
    // 2,048 bytes, the size ConsoleFiles expects of etfsboot.com.
    ASSERT_EQ(fixtures::run({"genisoimage", "-quiet", "-o", dir.file("disc.iso"), "-no-emul-boot", "-b",
                             "boot/etfsboot.com", "-boot-load-size", "4", dir.file("root")},
                            &out),
              0)
        << out;
    const std::string line = "Tolvan recovery disc: the recovery console is not built here.\r\n";
    // Given the line to wait for, boot stops the machine once it appears, so the exit status tells
    // nothing and only the text is compared.
    Boot b = boot({"-cdrom", dir.file("disc.iso")}, dir.file("serial.txt"), line);
    EXPECT_EQ(b.serial, line);
}

// ---- the program folder's files ----

TEST(ConsoleFiles, BuiltIntoTheProgramFolder) {
    std::string prog = getenv("QOR_TEST_PROGRAM_FOLDER") ? getenv("QOR_TEST_PROGRAM_FOLDER") : QOR_BIN_DIR;
    for (const char* f : {"vxgrldr", "cdfiles/boot/BOOTFIX.BIN", "cdfiles/sources/boot.wim",
                          "cdfiles/VXNTLDR", "cdfiles/boot/bvx", "cdfiles/boot/boot.sdi"}) {
        std::string name = fs::path(f).filename().string();
        std::string data = testkit::read_file(prog + "/" + f);
        // Each of these files begins with its own name and a line feed, so a swapped or empty file
        // is found.
        EXPECT_EQ(data.substr(0, name.size() + 1), name + "\n") << f;
    }
    EXPECT_NEAR((double)fs::file_size(prog + "/cdfiles/sources/boot.wim"), 1048576.0, 4096.0);
    std::string etfs = testkit::read_file(prog + "/cdfiles/boot/etfsboot.com");
    EXPECT_EQ(etfs.size(), 2048u);
    EXPECT_EQ(etfs.substr(2, 13), std::string("etfsboot.com\0", 13));

    // The splash: gzip without a name or time, an XPM of 640 x 480.
    std::string gz = testkit::read_file(prog + "/grub_back.xpm.gz");
    ASSERT_GE(gz.size(), 10u);
    EXPECT_EQ(gz.substr(0, 3), "\x1f\x8b\x08");
    // Bit 3 of the flag byte says that a file name follows the header, and bytes 4-7 hold the
    // time. With both clear, the header doesn't depend on when or under which name the file was
    // packed.
    EXPECT_EQ(gz[3] & 0x08, 0) << "no file name";
    EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0')) << "no time";
    std::string xpm;
    ASSERT_EQ(fixtures::run({"gzip", "-dc", prog + "/grub_back.xpm.gz"}, &xpm), 0);
    EXPECT_EQ(xpm.substr(0, 10), "/* XPM */\n");
    EXPECT_NE(xpm.find("\"640 480 14 1\""), std::string::npos);

    // The console's run-time rows and zlib.dll are there and are libraries.
    for (const char* f : {"zlib.dll", "libstdc++.so.6", "libgcc_s.so.1", "QorPlatform.dll"})
        EXPECT_EQ(testkit::read_file(prog + "/" + f).substr(0, 4), "\x7f"
                                                                   "ELF")
            << f;
}
