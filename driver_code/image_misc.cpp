// Format helpers of the image reader library.
//
// NOTE for the reader's author: libqorimg_calc_struct_sum32, libqorimg_check_struct_sum32,
// libqorimg_dword_convert_systime and libqorimg_create_image_name were written with the image writer,
// which needs them; add the reader's own helpers below them.
#include "image_misc.h"
#include "QorHeap.h"
#include "fstype.h"
#include "image.h"
#include "image_init.h"
#include "win_disk.h"
#include <algorithm>
#include <cstring>
#include <string>

// Sums and checks records, unpacks packed times, builds and splits volume file names, and looks
// things up in loaded snapshots. The storage queries walk snap_vector and the disk lists and hand
// back pointers into them, so a result lives no longer than the storage's contents. The file
// queries take a path, open the volume anew on each call and keep nothing afterwards. Splitting a
// path first tests the name, then reads the header for the volume number, because that number
// decides how many digits are cut from the base name.
DWORD libqorimg_calc_struct_sum32(const void* record, int length) {
    if (!record || length < 4) return 0;
    const BYTE* p = static_cast<const BYTE*>(record);
    DWORD sum = 0;
    // Putting each word together from single bytes fixes the byte order and lets the record start
    // at any address. With length 10 the loop adds the words at 0 and 4 and stops, since 8 + 4
    // exceeds 10.
    for (int i = 0; i + 4 <= length; i += 4)
        sum += (DWORD)p[i] | (DWORD)p[i + 1] << 8 | (DWORD)p[i + 2] << 16 | (DWORD)p[i + 3] << 24;
    return sum;
}

// The record is changed for the length of the call, so it must be writable and no other thread may
// read it meanwhile. memcpy is used for the field because checksum may point to an unaligned place
// inside the record.
int libqorimg_check_struct_sum32(void* record, int length, DWORD* checksum) {
    if (!record || !checksum) return 0;
    DWORD stored;
    std::memcpy(&stored, checksum, sizeof stored);
    const DWORD zero = 0;
    std::memcpy(checksum, &zero, sizeof zero);
    const DWORD sum = libqorimg_calc_struct_sum32(record, length);
    // Put back before the result is returned, so an intact and a damaged record both leave with
    // the field they came with.
    std::memcpy(checksum, &stored, sizeof stored);
    // Unsigned addition wraps: words 5 and 7 sum to 12, the stored value is 0xFFFFFFF4, and the
    // two add up to 0.
    return sum + stored == 0;
}

// Example: 0xA1860B05 gives 20, 24, 6, 1, 12, 5, which is 2024-06-01 12:05. Fields are only
// masked, not range checked, so a month of 15 comes through as it is.
void libqorimg_dword_convert_systime(DWORD packed, BYTE out[8]) {
    if (!out) return;
    out[0] = (BYTE)(packed >> 27 & 0x1F);
    out[1] = (BYTE)(packed >> 20 & 0x7F);
    out[2] = (BYTE)(packed >> 16 & 0x0F);
    // Index 3 is skipped on purpose of the layout; a caller that reads that byte has to set it
    // itself.
    out[4] = (BYTE)(packed >> 11 & 0x1F);
    out[5] = (BYTE)(packed >> 6 & 0x1F);
    out[6] = (BYTE)(packed & 0x3F);
    out[7] = 0;
}

WCHAR* libqorimg_create_image_name(const WCHAR* folder, const WCHAR* base, int volume) {
    if (!folder || !base || volume < 0) return nullptr;
    const size_t len = wcslen(folder);
    // The length test keeps folder[len - 1] inside the string. An empty folder therefore takes the
    // second form and yields a name that starts with a backslash.
    std::u16string name = len && folder[len - 1] == u'\\'
                              ? qor_format(u"%s%s%d%s", folder, base, volume, u".vyx")
                              : qor_format(u"%s\\%s%d%s", folder, base, volume, u".vyx");
    // The limit does not count the terminator, so exactly 600 characters still pass. It also keeps
    // the byte count below far within a DWORD.
    if (name.size() > VYX_MAX_NAME_CHARS) return nullptr;
    WCHAR* copy = static_cast<WCHAR*>(libqorpub_xmalloc((DWORD)((name.size() + 1) * sizeof(WCHAR))));
    if (!copy) return nullptr;
    std::memcpy(copy, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    return copy;
}

// ---- Queries of the image reader ----

namespace {

constexpr const WCHAR* kMiscSource = u"..\\driver_code\\image_misc";
#define MISC_REPORT(...) QOR_IMG_REPORT(kMiscSource, __VA_ARGS__)

// The file system of a partition as the parent search compares it: FAT partition types of one file
// system count as one (a FAT32-LBA record finds its FAT32 partition), other types by their code.
DWORD fs_family(const BACKUP_PARTITION_INFO* p) {
    DWORD code = p->fs_type ? p->fs_type->type : 0;
    if (code == 0) code = p->on_image.type; // the fallback type: tell by the entry's type byte
    // Both sides of a comparison go through this mapping, so 0x0C and 0x0B meet at 0x0B, and 0x04,
    // 0x06 and 0x0E meet at 0x06.
    switch (code) {
    case 0x0B:
    case 0x0C:
        return 0x0B;
    case 0x04:
    case 0x06:
    case 0x0E:
        return 0x06;
    default:
        // The type byte of the entry serves only to recognise FAT. An entry without a known file
        // system and with some other byte gives 0 here, not that byte.
        return p->fs_type ? p->fs_type->type : 0;
    }
}

WCHAR* heap_copy(std::u16string_view v) {
    auto* p = static_cast<WCHAR*>(libqorpub_xmalloc((DWORD)((v.size() + 1) * sizeof(WCHAR))));
    if (p && !v.empty()) std::memcpy(p, v.data(), v.size() * sizeof(WCHAR));
    return p;
}

} // namespace

BOOL QorIsDiskVol(const WCHAR* path, DWORD* version_major, DWORD* version_minor) {
    if (!path || !version_major || !version_minor) return 0;
    // The name is tested first, so a file with another extension is refused without being opened.
    // The versions are stored before the tailer is read, which means they can be set although the
    // answer is 0.
    if (!libqorimg_is_image_file(path)) return 0;
    alignas(8) VYX_IMAGE_HEADER h;
    if (libqorimg_get_image_header(path, &h) < 0) return 0;
    *version_major = h.version_major;
    *version_minor = h.version_minor;
    alignas(8) VYX_IMAGE_TAILER t;
    return qor_get_image_tailer(path, &t) == 0;
}

BACKUP_PARTITION_INFO* qor_match_part_from_storage(_DISK_INFOMATION*, BACKUP_PARTITION_INFO* live,
                                                   _STORAGE_DATA_* storage, DWORD kind) {
    if (!live || !storage) return nullptr;
    const DWORD family = fs_family(live);
    // The index is tested before it is decremented, so the unsigned counter visits snap_count - 1
    // down to 0 and an empty storage skips the loop. Running downwards is what makes the newest
    // match win.
    for (DWORD i = storage->snap_count; i-- > 0;) {
        SNAP_DATA* snap = storage->snap_vector[i];
        // Kind 3 skips snapshots whose own kind is not 1; with another kind value every snapshot
        // is a candidate.
        if (kind == 3 && snap->kind != 1) continue;
        for (_DISK_INFOMATION* d = snap->disks; d; d = d->next)
            for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(d, nullptr); p;
                 p = qor_disk_next_partition(d, p))
                if (p->start == live->start && p->length == live->length && fs_family(p) == family) return p;
    }
    return nullptr;
}

SNAP_DATA* libqorimg_find_last_snap(_STORAGE_DATA_* storage, DWORD signature, DWORD inner_seq, INT64 time) {
    if (!storage) return nullptr;
    for (DWORD i = 0; i < storage->snap_count; ++i) {
        SNAP_DATA* s = storage->snap_vector[i];
        // The time is compared in all 64 bits, so a caller has to widen a packed time the same way
        // the stored one was widened.
        if (s->time == time && s->inner_seq == inner_seq && (signature == 0 || s->signature == signature))
            return s;
    }
    return nullptr;
}

_DISK_INFOMATION* libqorimg_get_image_disks_list(SNAP_DATA* snap) {
    return snap ? snap->disks : nullptr;
}

int libqorimg_get_imagefile_range(_STORAGE_DATA_* storage, LONG* last, LONG* first) {
    if (!storage) {
        MISC_REPORT(u"!pstorage");
        return -1;
    }
    if (!last || !first) return -1;
    // These start values cross over (0 below 0x7FFFFFFF), so a storage without snapshots fails the
    // final comparison and gives -1.
    INT64 high = 0, low = 0x7FFFFFFF;
    for (DWORD i = 0; i < storage->snap_count; ++i) {
        const SNAP_DATA* s = storage->snap_vector[i];
        if (!s) {
            MISC_REPORT(u"!psnap");
            return -1;
        }
        // Computed in 64 bits so that the sum cannot wrap. Snapshots with first_vol 0 and
        // total_vol 3, then 3 and 1, give high 3 and low 0.
        high = std::max<INT64>(high, (INT64)s->first_vol + s->total_vol - 1);
        low = std::min<INT64>(low, (INT64)s->first_vol);
    }
    *last = (LONG)std::min<INT64>(high, 0x7FFFFFFF);
    *first = (LONG)low;
    // Both outputs are already written here, so after this failure they hold the start values and
    // must not be used.
    if (high >= low) return 0;
    MISC_REPORT(u"*min_seq > *max_seq");
    return -1;
}

int libqorimg_get_max_inner_snap_seq(_STORAGE_DATA_* storage) {
    // 0 is a valid sequence number, so the empty storage has to be told apart before the loop
    // starts from 0.
    if (!storage || storage->snap_count == 0) return -1;
    DWORD high = 0;
    for (DWORD i = 0; i < storage->snap_count; ++i) high = std::max(high, storage->snap_vector[i]->inner_seq);
    return (int)high;
}

// A signature of 0 is no wildcard here, unlike in libqorimg_find_last_snap: it finds the first
// partition whose signature is 0.
BACKUP_PARTITION_INFO* libqorimg_get_part_from_signature(_DISK_INFOMATION* disks, DWORD signature) {
    for (_DISK_INFOMATION* d = disks; d; d = d->next)
        for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(d, nullptr); p;
             p = qor_disk_next_partition(d, p))
            if (p->on_image.part_signature == signature) return p;
    return nullptr;
}

SNAP_DATA* libqorimg_get_part_snap(BACKUP_PARTITION_INFO* part) {
    // private_data is untyped; the comparison of ops is what shows that it holds an
    // IMAGE_PART_DATA, so it must stay ahead of the cast.
    if (!part || part->owns_private_data != 1 || !part->private_data || part->ops != &qor_image_part_ops)
        return nullptr;
    return static_cast<IMAGE_PART_DATA*>(part->private_data)->psnap;
}

WCHAR* libqorimg_get_snap_comment(SNAP_DATA* snap) {
    if (!snap || !snap->comment || !snap->comment[0]) return nullptr;
    return libqorpub_strdup(snap->comment);
}

int libqorimg_is_image_file(const WCHAR* name) {
    if (!name) return 0;
    const size_t n = wcslen(name);
    // The length test keeps name + n - 4 inside the string and asks for at least one character
    // before the extension.
    return n > 4 && qor_iequal(std::u16string_view(name + n - 4, 4), u".vyx");
}

int libqorimg_my_strnicmp(const WCHAR* a, const WCHAR* b, int n) {
    // A NULL sorts before any string, and two NULLs are equal.
    if (!a || !b) return a == b ? 0 : a ? 1 : -1;
    for (int i = 0; i < n; ++i) {
        const WCHAR x = towlower16(a[i]), y = towlower16(b[i]);
        if (x != y) return (int)x - (int)y;
        // Reached only when the characters were equal, so both strings end here and nothing past
        // the terminators is read.
        if (!a[i]) break;
    }
    return 0;
}

LONG qor_get_image_vol(const WCHAR* path) {
    alignas(8) VYX_IMAGE_HEADER h;
    if (libqorimg_get_image_header(path, &h) < 0) {
        MISC_REPORT(u"Getting header of %s failed!", path ? path : u"");
        return -1;
    }
    return (LONG)h.volume;
}

int libqorimg_parse_image_pathfilename(const WCHAR* path, WCHAR** filename, WCHAR** directory,
                                       WCHAR** basename) {
    if (!filename || !directory || !basename) return 0;
    *filename = *directory = *basename = nullptr;
    if (!path || !libqorimg_is_image_file(path)) {
        MISC_REPORT(u"!pathname || !is_image_file: %s", path ? path : u"");
        return 0;
    }
    const LONG vol = qor_get_image_vol(path);
    if (vol < 0) {
        MISC_REPORT(u"Getting vol of %s failed!", path);
        return 0;
    }
    const std::u16string_view full = path;
    // A bare file name without a backslash is refused, because there would be no directory to
    // return.
    const size_t slash = full.rfind(u'\\');
    if (slash == std::u16string_view::npos) {
        MISC_REPORT(u"!temp: %s", path);
        return 0;
    }
    const std::u16string_view file = full.substr(slash + 1);
    const size_t dot = file.rfind(u'.');
    if (dot == std::u16string_view::npos) {
        MISC_REPORT(u"!ext : %s", path);
        return 0;
    }
    std::u16string_view base = file.substr(0, dot);
    // Only the number of digits counts, not their values. For "base12.vyx" with volume 2 one digit
    // is cut and "base1" remains; the loop also ends early at the first character that is no
    // digit.
    const size_t digits = qor_format(u"%ld", vol).size();
    for (size_t i = 0; i < digits && !base.empty() && base.back() >= u'0' && base.back() <= u'9'; ++i)
        base.remove_suffix(1);
    *filename = heap_copy(file);
    *directory = heap_copy(full.substr(0, slash + 1));
    *basename = heap_copy(base);
    // The pointer tests come before the dereferences. The directory needs no test for emptiness,
    // as it holds at least its backslash.
    if (!*filename || !*directory || !*basename || !**filename || !**basename) {
        MISC_REPORT(u"!*filename || !*basename : %s", path);
        libqorpub_xfree(*filename);
        libqorpub_xfree(*directory);
        libqorpub_xfree(*basename);
        *filename = *directory = *basename = nullptr;
        return 0;
    }
    return 1;
}

int qor_get_image_tailer(const WCHAR* path, VYX_IMAGE_TAILER* tailer) {
    // A NULL path takes the same way as a failed open, so both end in one report and -1.
    HANDLE fd = path ? qor_file_open(path, QOR_FILE_READ) : INVALID_HANDLE_VALUE;
    if (fd == INVALID_HANDLE_VALUE || !fd) {
        MISC_REPORT(u"Opening %s failed!", path ? path : u"");
        return -1;
    }
    const int result = qor_img_read_tailer(fd, tailer, nullptr);
    // Closed before the result is looked at, so the handle is released on success and failure
    // alike.
    qor_file_close(fd);
    if (result < 0) MISC_REPORT(u"Reading tailer of %s failed!", path);
    return result;
}

WCHAR* qor_get_image_comment(const WCHAR* path, INT64 offset, DWORD bytes, DWORD major, DWORD minor) {
    // A length of 0 means there is no comment; the file is not opened and nothing is reported.
    if (bytes == 0) return nullptr;
    HANDLE fd = path ? qor_file_open(path, QOR_FILE_READ) : INVALID_HANDLE_VALUE;
    if (fd == INVALID_HANDLE_VALUE || !fd) {
        MISC_REPORT(u"Opening %s failed!", path ? path : u"");
        return nullptr;
    }
    WCHAR* comment = qor_img_read_comment(fd, offset, bytes, major, minor);
    qor_file_close(fd);
    return comment;
}
