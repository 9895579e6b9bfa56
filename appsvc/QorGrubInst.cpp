// The boot loader in the master boot record: the carried image is patched and written over a disk's
// first 18 sectors, in front of the disk's previous master boot record, and the old sectors are given
// back on removal. Only a disk whose sector 0 holds a sound partition table and nothing else in sectors
// 1-17 takes the loader.
#include "QorGrubInst.h"
#include "QorDebug.h"
#include <algorithm>
#include <cstring>

namespace {

constexpr DWORD kLastError = 0xFFFFFFFF;
// The text is 21 characters, so sizeof kMark is 22 and each compare or copy takes the closing zero
// along. The offsets 20 and 18 used with it below depend on these lengths.
constexpr char kMark[] = "Missing MyMBR-helper."; // the own loader's mark, with its zero
constexpr INT64 k2G = INT64(1) << 31;

bool is_letter(WCHAR c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

uint32_t le32(const BYTE* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint16_t le16(const BYTE* p) {
    return (uint16_t)(p[0] | p[1] << 8);
}

bool all_zero(const BYTE* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

const BYTE* entry(const BYTE* sector, int i) {
    return sector + 446 + 16 * i;
}

HANDLE open_disk(LONG disk, bool write) {
    CString dev;
    dev.Format(u"\\\\.\\PHYSICALDRIVE%d", (int)disk);
    HANDLE h = CreateFileW(dev, GENERIC_READ | (write ? GENERIC_WRITE : 0u), FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH, nullptr);
    if (h == INVALID_HANDLE_VALUE) QOR_TRACE(TRACE_ERROR, kLastError, u"Open disk%d failed.", (int)disk);
    return h;
}

// Reads from the handle's current position and moves it on by n. A short read counts as a failure,
// so on true the whole buffer is filled.
bool read_disk(HANDLE h, LONG disk, BYTE* buf, DWORD n) {
    DWORD got = 0;
    if (!ReadFile(h, buf, n, &got, nullptr) || got != n) {
        QOR_TRACE(TRACE_ERROR, kLastError, u"Read disk%d failed.", (int)disk);
        return false;
    }
    return true;
}

// Needed between a read and a write on one handle: after reading 9,216 bytes the position is
// sector 18, and a write would land behind the loader's area.
bool seek_start(HANDLE h, LONG disk) {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN)) {
        QOR_TRACE(TRACE_ERROR, kLastError, u"Seek disk%d failed.", (int)disk);
        return false;
    }
    return true;
}

bool write_disk(HANDLE h, LONG disk, const BYTE* buf, DWORD n) {
    DWORD put = 0;
    if (!WriteFile(h, buf, n, &put, nullptr) || put != n) {
        QOR_TRACE(TRACE_ERROR, kLastError, u"Write disk%d failed.", (int)disk);
        return false;
    }
    return true;
}

// The first 18 sectors kept for diagnosis.
void dump_first_sectors(LONG disk) {
    QorDumpDisk(u"qormbr", (UINT)disk, 0, QOR_GRLDR_SECTORS);
}

// One equation L = (C x heads + H) x sectors of the geometry search.
struct Eq {
    // l is the LBA less the sector's own share, s - 1. A partition starting at LBA 63 with CHS
    // 0/1/1 gives c 0, h 1, l 63, and (0 x heads + 1) x 63 is 63.
    INT64 c, h, l;
};

// A CHS field: head byte, then sector (low 6 bits) with the cylinder's top 2 bits, then the cylinder.
struct Chs {
    INT64 c, h, s;
};
Chs chs(const BYTE* p) {
    return {(INT64)((p[1] & 0xC0) << 2 | p[2]), (INT64)p[0], (INT64)(p[1] & 0x3F)};
}

// A start CHS outside what CHS can address must be clamped or agree with heads maxH + 1 and 63 sectors.
bool start_agrees(const Chs& st, INT64 l, INT64 maxH, INT64 maxC) {
    // t is the L that the CHS value itself stands for. Above l it is refused, equal to l it is
    // exact; below l each field must be either the one computed from l, with the cylinder taken
    // modulo 1024, or at its largest value.
    INT64 t = ((maxH + 1) * st.c + st.h) * 63;
    if (t > l) return false;
    if (t == l) return true;
    INT64 q = l / 63;
    return (st.s == l % 63 + 1 || st.s == 63) && (st.h == q % (maxH + 1) || st.h == maxH) &&
           (st.c == (q / (maxH + 1)) % 1024 || st.c == maxC);
}

} // namespace

// Looks for the last non-zero byte below offset 440, two bytes a step, and takes it for the mark's
// full stop. The search ends at 21 at the lowest, so p - 20 never leaves the sector. Bytes from
// 440 on belong to the disk and take no part in the search.
BOOL IsMyGrldrMbr(const BYTE* sector) {
    int p = 439;
    while (p > 21) {
        if (sector[p]) break;
        if (sector[p - 1]) {
            --p;
            break;
        }
        p -= 2;
    }
    BOOL mine = memcmp(sector + p - 20, kMark, sizeof kMark) == 0;
    QOR_TRACE(TRACE_INFO, 0, u"bMyMbr=%d", (int)mine);
    return mine;
}

// Makes a fresh patched copy. The second sector is left zero for InstallGrubMbr to fill with the
// previous record, and the table area is still that of the carried image.
void PrepareLoaderImage(BYTE* image) {
    memcpy(image, g_grldrImage, QOR_GRLDR_SIZE);
    memset(image + 512, 0, 512);
    static const BYTE head[6] = {0x81, 0x00, 0x20, 0x39, 0xFF, 0xFF};
    memcpy(image + 2, head, sizeof head);
    memcpy(image + 8172, "SPACE", 5);
    int p = 439;
    while (p > 20 && !image[p]) --p;
    // The carried text is two characters shorter than kMark: its last character is at 387, so the
    // copy starts at 369 and ends with its zero at 390. IsMyGrldrMbr then finds the full stop at
    // 389.
    memcpy(image + p - 18, kMark, sizeof kMark);
}

// Judges only boot flags, types and LBA fields and ignores CHS, so it passes tables whose CHS is
// just a filler. Unlike FullTableProbe it refuses a second active entry and nested partitions.
int SimpleTableCheck(const BYTE* sector) {
    uint32_t starts[4], ends[4];
    int used = 0;
    bool active = false;
    for (int i = 0; i < 4; ++i) {
        const BYTE* e = entry(sector, i);
        if (e[0] == 0x80) {
            if (active) return 0;
            active = true;
        } else if (e[0] != 0) {
            return 0;
        }
        if (e[4] == 0) {
            if (!all_zero(e, 16)) return 0;
            continue;
        }
        // The 32-bit sum may wrap: 0xFFFFF000 + 0x2000 gives 0x1000, which is below start and
        // refused. A count of 0 gives end == start and fails the same test.
        uint32_t start = le32(e + 8), end = start + le32(e + 12);
        if (start == 0 || start >= end) return 0;
        for (int j = 0; j < used; ++j) {
            bool overlap = start > starts[j] ? start < ends[j] : starts[j] < end;
            if (overlap) return 0;
        }
        starts[used] = start;
        ends[used] = end;
        ++used;
    }
    return used;
}

// Each used entry gives two equations, for its start and its last sector, and the second half
// looks for one pair of heads and sectors that solves them all. The maxima grow entry by entry, so
// the clamp decision for an entry depends on the entries before it.
int FullTableProbe(const BYTE* sector) {
    Eq eq[8] = {};
    INT64 maxC = 0, maxH = 0, maxS = 0;
    INT64 starts[4] = {}, ends[4] = {};
    auto raise = [&](const Chs& x) {
        maxC = std::max(maxC, x.c);
        maxH = std::max(maxH, x.h);
        maxS = std::max(maxS, x.s);
    };
    for (int i = 0; i < 4; ++i) {
        const BYTE* e = entry(sector, i);
        INT64 start = le32(e + 8), count = le32(e + 12), end = start + count;
        if (e[0] & 0x7F) return 1;
        if (all_zero(e, 8) && start == 0 && count == 0) continue; // empty: both equations {0, 0, 0}
        if (start == 0 || count == 0) return 2;
        for (int j = 0; j < i; ++j) {
            bool outside = end <= starts[j] || ends[j] <= start;
            bool inside = (start >= starts[j] && end <= ends[j]) || (starts[j] >= start && ends[j] <= end);
            if (!outside && !inside) return 3;
        }
        starts[i] = start;
        ends[i] = end;

        Chs st = chs(e + 1);
        raise(st);
        if (st.s == 0) return 4;
        if (start < maxS) return 5;
        Eq& es = eq[2 * i];
        es = {st.c, st.h, start - st.s + 1};

        Chs en = chs(e + 5);
        raise(en);
        if (en.s == 0) return 6;
        if (end < en.s) return 7;
        Eq& ee = eq[2 * i + 1];
        // The last sector is end - 1, and taking off en.s - 1 leaves end - en.s. For end 160650
        // and CHS 9/254/63 that is 160587 = (9 x 255 + 254) x 63.
        ee = {en.c, en.h, end - en.s};

        INT64 cyl = (maxH + 1) * 63;
        bool clamp = false;
        if (en.s == 63 && en.h == maxH && en.c == maxC && (maxH >= 254 || maxC >= 1022) &&
            (maxC + 1) * cyl < end) {
            // The end is clamped at the largest CHS value.
            if (!start_agrees(st, es.l, maxH, maxC)) return 8;
            clamp = true;
        } else if (en.s == 63 && en.h == maxH && (en.c + 1) * cyl < end && end % cyl == 0 &&
                   (end / cyl - 1) % 1024 == en.c) {
            // The end lies on a cylinder boundary beyond CHS's reach.
            INT64 t = ((maxH + 1) * st.c + st.h) * 63;
            // Example with 16,065 sectors a cylinder: a partition from cylinder 200 to 1099 has
            // 1099 % 1024 = 75 as the end cylinder in its CHS. Its start must be exact, or short
            // by a whole multiple of 1,024 cylinders.
            if (t > es.l) return 9;
            if (t < es.l) {
                INT64 r = es.l - st.h * 63;
                if (r % cyl != 0 || (r / cyl) % 1024 != st.c) return 10;
            }
            clamp = true;
        } else if (ee.l >= 16450498) {
            // The end lies beyond 1,024 cylinders of 255 heads of 63 sectors.
            maxH = std::max<INT64>(maxH, 254);
            maxS = 63;
            if (ee.l % 63 != 0) return 11;
            INT64 q = ee.l / 63;
            if (en.h != q % (maxH + 1) && en.h != maxH) return 12;
            if (en.c != (q / (maxH + 1)) % 1024 && en.c != maxC) return 13;
            if (!start_agrees(st, es.l, maxH, maxC)) return 14;
            clamp = true;
        }
        // The CHS fields give no exact equation here, so two that fix the geometry at 63 sectors
        // and maxH + 1 heads stand in; the other entries must then agree with it.
        if (clamp) {
            es = {0, 1, 63};
            ee = {1, 0, (maxH + 1) * 63};
        }
    }

    bool anyC = false;
    for (const Eq& x : eq) anyC = anyC || x.c != 0;
    if (!anyC) {
        int k = 0;
        while (k < 8 && eq[k].h == 0) ++k;
        if (k == 8) return 20;
        for (int j = 0; j < k; ++j)
            if (eq[j].l != 0) return 21;
        if (eq[k].l <= 0 || eq[k].l >= k2G || eq[k].l % eq[k].h != 0) return 22;
        INT64 sectors = eq[k].l / eq[k].h;
        if (sectors > 63 || sectors < maxS) return 23;
        for (int j = k + 1; j < 8; ++j)
            if (eq[j].l != eq[j].h * sectors) return 24;
        return 0;
    }

    int f = 0;
    while (eq[f].c == 0) ++f;
    std::swap(eq[0], eq[f]);
    const Eq& e0 = eq[0];
    INT64 sectors = 0;
    for (int j = 1; j < 8; ++j) {
        // Eliminates the heads: from L = (C x heads + H) x sectors follows b = a x sectors. The
        // equations {9, 254, 160587} and {0, 1, 63} give a = 9 and b = 567, so 63 sectors.
        INT64 a = eq[j].h * e0.c - eq[j].c * e0.h;
        INT64 b = eq[j].l * e0.c - eq[j].c * e0.l;
        if (a == 0) {
            if (b != 0) return 30;
            continue;
        }
        if (a < 0) {
            a = -a;
            b = -b;
        }
        if (b <= 0 || b >= k2G || b % a != 0) return 31;
        INT64 s = b / a;
        if (s > 63 || s < maxS || (sectors && s != sectors)) return 32;
        sectors = s;
    }
    if (sectors) {
        INT64 r = e0.l - e0.h * sectors;
        if (r <= 0 || r >= k2G) return 33;
        // r is e0.c x heads x sectors: 160587 - 254 x 63 = 144585, and 144585 / 63 / 9 = 255
        // heads. Multiplying back exposes a remainder in either division.
        INT64 heads = r / sectors / e0.c;
        if (e0.c * sectors * heads != r || heads > 256 || heads <= maxH) return 34;
        return 0;
    }
    for (INT64 s = 63; s >= std::max<INT64>(maxS, 1); --s) {
        INT64 r = e0.l - e0.h * s;
        if (r > 0 && r < k2G && r % (e0.c * s) == 0 && r / (e0.c * s) <= 256 && r / (e0.c * s) > maxH) return 0;
    }
    return 35;
}

// Needs more than sector 0, since the ext2 magic is read at 1080. The tables are tried first; the
// 55 AA signature is asked for only before the FAT and NTFS names.
int ClassifyBootSector(const BYTE* sectors) {
    if (FullTableProbe(sectors) == 0) return 1;
    if (SimpleTableCheck(sectors) != 0) return 2;
    if (le16(sectors + 1080) == 0xEF53) return 6;
    if (le16(sectors + 510) != 0xAA55) return 0;
    if (memcmp(sectors + 54, "FAT", 3) == 0) return sectors[38] == 0x28 || sectors[38] == 0x29 ? 3 : 0;
    if (memcmp(sectors + 82, "FAT32", 5) == 0) return sectors[66] == 0x28 || sectors[66] == 0x29 ? 4 : 0;
    if (memcmp(sectors + 3, "NTFS", 4) == 0 && sectors[0] == 0xEB && sectors[1] == 0x52) return 5;
    return 0;
}

BOOL SaveOldMbr(const BYTE* sectors, const WCHAR* path) {
    // CREATE_ALWAYS fails on an existing hidden, system or read-only file, and those are the
    // attributes an earlier save left.
    if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
    HANDLE f = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        QOR_TRACE(TRACE_ERROR, kLastError, u"Create file '%s' failed.", path);
        return FALSE;
    }
    DWORD put = 0;
    // Flushed before success is reported, because the caller overwrites the disk next.
    BOOL ok = WriteFile(f, sectors, QOR_GRLDR_SIZE, &put, nullptr) && put == QOR_GRLDR_SIZE && FlushFileBuffers(f);
    CloseHandle(f);
    if (!ok) {
        QOR_TRACE(TRACE_ERROR, kLastError, u"Write file '%s' failed.", path);
        return FALSE;
    }
    QOR_TRACE(TRACE_INFO, 0, u"Save mbr to file '%s' successful.", path);
    return TRUE;
}

// Checks the letter and the exact size of 9,216 bytes but not the content; QorUninstallGrubMbr
// does that. After a failure the buffer must not be used.
BOOL ReadBakMbrFile(WCHAR letter, BYTE* buffer) {
    if (!is_letter(letter)) {
        QOR_TRACE(TRACE_ERROR, 0, u"Drive is invalid.");
        return FALSE;
    }
    CString path;
    path.Format(u"%c:\\%s\\%s", letter, u"grubfiles", u"grubmbr.bak");
    HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        QOR_TRACE(TRACE_ERROR, kLastError, u"Open file '%s' failed.", (const WCHAR*)path);
        return FALSE;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(f, &size) || size.QuadPart != QOR_GRLDR_SIZE) {
        QOR_TRACE(TRACE_ERROR, 0, u"Size of file '%s' is 0.", (const WCHAR*)path);
        CloseHandle(f);
        return FALSE;
    }
    DWORD got = 0;
    BOOL ok = ReadFile(f, buffer, QOR_GRLDR_SIZE, &got, nullptr) && got == QOR_GRLDR_SIZE;
    CloseHandle(f);
    if (!ok) {
        QOR_TRACE(TRACE_ERROR, kLastError, u"Read file '%s' failed.", (const WCHAR*)path);
        return FALSE;
    }
    QOR_TRACE(TRACE_INFO, 0, u"Read mbr from file '%s' successful.", (const WCHAR*)path);
    return TRUE;
}

BOOL QorIsGrubMbrInstall(LONG disk) {
    if (disk < 0) return FALSE;
    HANDLE h = open_disk(disk, false);
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    BYTE sector[512];
    bool read = read_disk(h, disk, sector, sizeof sector);
    CloseHandle(h);
    return read && IsMyGrldrMbr(sector);
}

// The order protects the disk: the checks come first, then the saved record, and the writing
// handle is opened last.
BOOL InstallGrubMbr(LONG disk, const WCHAR* backupFile) {
    // Read and checked through a reading handle: the old record is saved first, and the backup file may
    // live on a volume of this very disk, which a handle writing the disk keeps unmounted.
    BYTE old[QOR_GRLDR_SIZE];
    HANDLE h = open_disk(disk, false);
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    bool read = read_disk(h, disk, old, sizeof old);
    CloseHandle(h);
    if (!read) return FALSE;
    auto refuse = [&] {
        dump_first_sectors(disk);
        return FALSE;
    };
    int cls = ClassifyBootSector(old);
    if (cls != 1 && cls != 2) {
        QOR_TRACE(TRACE_ERROR, 0, u"Disk%d invalid mbr. fs=%d", (int)disk, cls);
        return refuse();
    }
    // The loader takes sectors 0-17: none may belong to a partition, a GPT or another program.
    for (int i = 0; i < 4; ++i) {
        const BYTE* e = entry(old, i);
        if (e[4] == 0xEE || (e[4] != 0 && le32(e + 8) < QOR_GRLDR_SECTORS)) {
            QOR_TRACE(TRACE_ERROR, 0, u"Disk%d partition %d (type 0x%02X at %u) lies in the loader's sectors.",
                      (int)disk, i + 1, (UINT)e[4], le32(e + 8));
            return refuse();
        }
    }
    BOOL mine = IsMyGrldrMbr(old);
    // On a reinstallation these sectors hold the loader itself, so they need not be zero. Saving
    // is skipped then too, or the file would end up holding the loader instead of the previous
    // record.
    if (!mine && !all_zero(old + 512, QOR_GRLDR_SIZE - 512)) {
        QOR_TRACE(TRACE_ERROR, 0, u"Disk%d sectors 1-17 are in use.", (int)disk);
        return refuse();
    }
    if (!mine && !SaveOldMbr(old, backupFile)) return FALSE;
    BYTE image[QOR_GRLDR_SIZE];
    PrepareLoaderImage(image);
    // A reinstallation keeps the record the first one saved in the second sector.
    memcpy(image + 512, mine ? old + 512 : old, 512);
    // Bytes 440-511 are the disk signature, two more bytes, the partition table and 55 AA; without
    // this copy the disk would lose its table to the image's bytes.
    memcpy(image + 440, old + 440, 72);
    h = open_disk(disk, true);
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    // Written only over the sectors that were checked.
    BYTE now[QOR_GRLDR_SIZE];
    BOOL ok = read_disk(h, disk, now, sizeof now) && seek_start(h, disk);
    if (ok && memcmp(now, old, sizeof old) != 0) {
        QOR_TRACE(TRACE_ERROR, 0, u"Disk%d sectors 0-17 changed meanwhile.", (int)disk);
        ok = FALSE;
    }
    ok = ok && write_disk(h, disk, image, sizeof image);
    CloseHandle(h);
    if (ok) QOR_TRACE(TRACE_INFO, 0, u"Write mbr to disk%d successful.", (int)disk);
    return ok;
}

// Gives TRUE without a write when the mark is missing. Otherwise a fitting saved file gives back
// all 18 sectors, and without one the loader's second sector gives back sector 0 alone.
BOOL QorUninstallGrubMbr(LONG disk, WCHAR letter) {
    HANDLE h = open_disk(disk, true);
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    BYTE cur[QOR_GRLDR_SIZE];
    if (!read_disk(h, disk, cur, sizeof cur)) {
        CloseHandle(h);
        return FALSE;
    }
    if (!IsMyGrldrMbr(cur)) {
        CloseHandle(h);
        return TRUE;
    }
    if (!seek_start(h, disk)) {
        CloseHandle(h);
        return FALSE;
    }
    BYTE prev[512];
    memcpy(prev, cur + 512, 512);
    BYTE bak[QOR_GRLDR_SIZE];
    BOOL ok;
    bool haveBak = ReadBakMbrFile(letter, bak);
    // Only this disk's saved record: a boot sector with the disk's signature.
    if (haveBak && !(bak[510] == 0x55 && bak[511] == 0xAA && memcmp(bak + 440, cur + 440, 4) == 0)) {
        QOR_TRACE(TRACE_ERROR, 0, u"The saved mbr on drive %c: is not that of disk%d.", letter, (int)disk);
        haveBak = false;
    }
    if (haveBak) {
        // Taken from the disk as it is now, so partition changes made since the installation
        // survive the removal.
        memcpy(bak + 440, cur + 440, 72);
        ok = write_disk(h, disk, bak, sizeof bak);
    } else {
        memcpy(prev + 440, cur + 440, 72);
        ok = write_disk(h, disk, prev, sizeof prev);
    }
    CloseHandle(h);
    return ok;
}
