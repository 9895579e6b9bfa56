// Checks and names of the file-backup archive.
#include "ArcFormat.h"
#include "QorError.h"
#include <climits>
#include <zlib.h>

// The other fields stay 0, and a header with backup time 0 or type 0 is refused by ArcCheckVolHdr,
// so the writer has to fill both in.
VolHdr ArcEmptyVolHdr() {
    VolHdr h{};
    h.magic = VOLHDR_MAGIC;
    h.versionMajor = ARC_VERSION_MAJOR;
    h.versionMinor = ARC_VERSION_MINOR;
    return h;
}

// The crc stays 0 until ArcSealBakHdr runs, which must come after the last change to the other
// fields.
BakHdr ArcEmptyBakHdr() {
    BakHdr h{};
    h.magic = BAKHDR_MAGIC;
    h.relyVolume = -1;
    h.one = 1;
    return h;
}

DWORD ArcCrc32(DWORD crc, const void* data, size_t bytes) {
    const Bytef* p = static_cast<const Bytef*>(data);
    uLong c = crc;
    while (bytes) {
        // zlib takes the length as a uInt, which can be narrower than size_t, so longer data goes
        // in pieces of at most 1 GiB, each continuing the CRC so far.
        uInt n = bytes > 0x40000000u ? 0x40000000u : (uInt)bytes;
        c = crc32(c, p, n);
        p += n;
        bytes -= n;
    }
    return (DWORD)c;
}

DWORD ArcBakHdrCrc(const BakHdr& hdr) {
    // Skips magic and crc: the sum cannot cover the field it is stored in, and ArcCheckBakHdr
    // compares the magic by itself.
    return ArcCrc32(0, reinterpret_cast<const BYTE*>(&hdr) + 8, BAKHDR_SIZE - 8);
}

void ArcSealBakHdr(BakHdr& hdr) {
    hdr.crc = ArcBakHdrCrc(hdr);
}

DWORD ArcCheckVolHdr(const VolHdr& hdr, int wantedVolume) {
    if (hdr.magic != VOLHDR_MAGIC || hdr.volume < 0 || hdr.backupTime == 0 || hdr.compressLevel > 2 ||
        hdr.backupType < FILEBAK_BASELINE || hdr.backupType > FILEBAK_DIFFERENTIAL)
        return ERR_NOT_VOL;
    if (hdr.versionMajor != ARC_VERSION_MAJOR || hdr.versionMinor != ARC_VERSION_MINOR) return ERR_FMT_VER;
    if (wantedVolume >= 0 && hdr.volume != wantedVolume) return ERR_BAD_VOL;
    return 0;
}

namespace {

// a + b + c <= limit without overflow.
bool fits(UINT64 a, UINT64 b, UINT64 c, UINT64 limit) {
    // Takes c and b off the limit instead of adding, as a sum could wrap. With limit 10000, c 88
    // and b 9712, 200 is left: a = 200 fits, a = 201 does not.
    if (c > limit) return false;
    limit -= c;
    if (b > limit) return false;
    limit -= b;
    return a <= limit;
}

} // namespace

BOOL ArcCheckBakHdr(const BakHdr& hdr) {
    if (hdr.magic != BAKHDR_MAGIC || hdr.crc != ArcBakHdrCrc(hdr)) return FALSE;
    // A raw directory block occupies its plain size.
    UINT64 dirBytes = hdr.dirStored ? hdr.dirStored : hdr.dirSize;
    if (!fits(hdr.dirOffset, dirBytes, BAKHDR_SIZE, hdr.streamSize)) return FALSE;
    if (!ArcAreaFit(hdr.topCount, hdr.topSize)) return FALSE;
    if (hdr.volumeSize < ARC_MIN_VOLUME_SIZE || hdr.commentBytes > ARC_MAX_COMMENT_BYTES ||
        hdr.streamSize == 0 || hdr.dirSize == 0)
        return FALSE;
    return TRUE;
}

INT64 ArcFirstVolume(int mainVolume, UINT64 streamSize, UINT64 volumeSize) {
    // Below this size ArcPayload would wrap, and at exactly 26 it would give a divisor of 0.
    if (volumeSize <= VOLHDR_SIZE) return -1;
    UINT64 payload = ArcPayload(volumeSize);
    // Rounds up through the remainder, as adding payload - 1 first could overflow. Stream 2084 and
    // volume size 1024: payload 998, two full volumes and 88 bytes more, so 3; with main volume 2
    // the first is 0.
    UINT64 volumes = streamSize / payload + (streamSize % payload ? 1 : 0);
    if (volumes > (UINT64)INT_MAX) return -1;
    return (INT64)mainVolume - (INT64)volumes + 1;
}

CString ArcVolumeName(const WCHAR* folder, const WCHAR* baseName, int volume) {
    return CString(
        qor_format(u"%s%s%d%s", folder ? folder : u"", baseName ? baseName : u"", volume, ARC_EXTENSION));
}

BOOL ArcSplitName(const WCHAR* name, int volume, CString& baseName) {
    // Cleared before name is read, so a refusal leaves it empty, and name must not point into
    // baseName's own text.
    baseName.Empty();
    if (!name || volume < 0) return FALSE;
    std::u16string digits = qor_format(u"%d", volume);
    std::u16string_view n(name);
    // A name no longer than the number has no rest to become the base.
    if (n.size() <= digits.size() || n.substr(n.size() - digits.size()) != digits) return FALSE;
    std::u16string_view base = n.substr(0, n.size() - digits.size());
    bool blank = true;
    for (WCHAR c : base)
        if (!iswspace16(c)) blank = false;
    if (blank) return FALSE;
    baseName = base;
    return TRUE;
}

void ArcBlockName(BlkHdr& hdr, const WCHAR* shortName, const WCHAR* name) {
    const WCHAR* src = shortName && shortName[0] ? shortName : name;
    size_t i = 0;
    if (src)
        for (; i < 14 && src[i]; ++i) hdr.name[i] = src[i];
    // A name of 14 or more code units fills the field and leaves no terminator.
    for (; i < 14; ++i) hdr.name[i] = 0;
}

BOOL ArcSetPos(HANDLE h, UINT64 pos) {
    LARGE_INTEGER li;
    li.QuadPart = (LONGLONG)pos;
    return SetFilePointerEx(h, li, nullptr, FILE_BEGIN);
}

BOOL ArcReadExact(HANDLE h, void* data, DWORD bytes) {
    DWORD got = 0;
    if (!ReadFile(h, data, bytes, &got, nullptr)) return FALSE;
    // ReadFile also succeeds with fewer bytes at the end of the file, so the count must be
    // compared too.
    if (got != bytes) {
        SetLastError(ERROR_HANDLE_EOF);
        return FALSE;
    }
    return TRUE;
}

BOOL ArcWriteExact(HANDLE h, const void* data, DWORD bytes) {
    DWORD put = 0;
    if (!WriteFile(h, data, bytes, &put, nullptr)) return FALSE;
    if (put != bytes) {
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    return TRUE;
}

BOOL ArcFolderFit(const DirEntry& e) {
    // ARC_ATTR_ABSENT has all bits set, the directory bit too, so it needs its own test.
    if (e.attributes == ARC_ATTR_ABSENT || !(e.attributes & FILE_ATTRIBUTE_DIRECTORY)) return FALSE;
    // These limits also keep count x 58 in ArcAreaFit from overflowing 64 bits.
    if (e.offset == 0 || e.offset > 0xFFFFFFFFu || e.size > 0xFFFFFFFFu || e.stored > 0xFFFFFFFFu)
        return FALSE;
    return ArcAreaFit(e.stored, e.size);
}

BOOL ArcFileEntryFit(const DirEntry& e, UINT64 commentBytes, UINT64 streamSize) {
    const bool deflated = (e.attributes & ARC_ATTR_DEFLATED) != 0;
    if (deflated && e.size != 0 && e.stored == 0) return FALSE;
    UINT64 bytes = deflated ? e.stored : e.size;
    if (e.offset < commentBytes) return FALSE;
    return fits(e.offset, bytes, BAKHDR_SIZE, streamSize);
}

BOOL ArcNameFit(const DirEntry& e, DWORD areaCount, DWORD areaSize) {
    if (e.nameLength == 0 || (e.nameLength & 1)) return FALSE;
    // Widened to 64 bits so that neither this product nor the sum below can wrap.
    if ((UINT64)e.nameOffset < (UINT64)areaCount * DIRENTRY_SIZE) return FALSE;
    return (UINT64)e.nameOffset + e.nameLength + 2 <= areaSize;
}
