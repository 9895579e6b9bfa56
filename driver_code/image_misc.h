// Format helpers of the image reader library: the record checksum (struct sum32), the packed time of a
// snapshot and volume file names.
//
// NOTE for the reader's author: the four functions below (libqorimg_calc_struct_sum32,
// libqorimg_check_struct_sum32, libqorimg_dword_convert_systime, libqorimg_create_image_name) were
// written together with the image writer, which needs them; the rest of image_misc belongs to the reader.
#pragma once
#include <qorwin.h>

// Struct sum32: the 32-bit wrapping sum of the floor(length / 4) little-endian words of a record (a
// trailing remainder of 1 to 3 bytes is not covered). A record stores the negation of this sum taken
// with its checksum field set to 0. 0 for a NULL record or a length below 4.
extern "C" QORAPI DWORD libqorimg_calc_struct_sum32(const void* record, int length);
// Nonzero when the record is intact: its sum, with the checksum field taken as 0, is minus the stored
// value. The field (which lies inside the record) holds the stored value again afterwards. 0 for NULL.
extern "C" QORAPI int libqorimg_check_struct_sum32(void* record, int length, DWORD* checksum);

// Unpacks a packed time (minute bits 0-5, hour 6-10, day 11-15, month 16-19, year modulo 100 20-26,
// century 27-31) into the 8-byte layout century, year, month, (unchanged), day, hour, minute, second 0.
extern "C" QORAPI void libqorimg_dword_convert_systime(DWORD packed, BYTE out[8]);

// Longest volume file name in characters.
#define VYX_MAX_NAME_CHARS 600

// "folder\base<volume>.vyx" ("folder" + "base..." when the folder already ends in a backslash): a heap
// string freed with libqorpub_xfree. NULL when the folder or the base name is missing, the volume is
// negative, the name would pass VYX_MAX_NAME_CHARS characters or memory is lacking.
extern "C" QORAPI WCHAR* libqorimg_create_image_name(const WCHAR* folder, const WCHAR* base, int volume);

// ---- Queries of the image reader ----
// Strings handed back are heap strings of the process heap (libqorpub_xfree).

struct _STORAGE_DATA_;
struct SNAP_DATA;
struct _DISK_INFOMATION;
struct BACKUP_PARTITION_INFO;
struct VYX_IMAGE_TAILER;

// 1 when the path names a volume file whose header and tailer read and check (the version from the
// header); 0 otherwise, NULL arguments included.
extern "C" QORAPI BOOL QorIsDiskVol(const WCHAR* path, DWORD* version_major, DWORD* version_minor);
// The newest image partition of the storage with the live partition's start, length and file system
// (kind 3, differential: baselines only). NULL when none. disk is not used.
extern "C" QORAPI BACKUP_PARTITION_INFO* qor_match_part_from_storage(_DISK_INFOMATION* disk,
                                                                     BACKUP_PARTITION_INFO* part,
                                                                     _STORAGE_DATA_* storage, DWORD kind);
// The first snapshot (oldest first) with this time and inner_seq, and this signature unless it is 0.
extern "C" QORAPI SNAP_DATA* libqorimg_find_last_snap(_STORAGE_DATA_* storage, DWORD signature,
                                                      DWORD inner_seq, INT64 time);
// The head of the snapshot's image disk list.
extern "C" QORAPI _DISK_INFOMATION* libqorimg_get_image_disks_list(SNAP_DATA* snap);
// last = highest first_vol + total_vol - 1, first = lowest first_vol of the loaded snapshots. 0, -1.
extern "C" QORAPI int libqorimg_get_imagefile_range(_STORAGE_DATA_* storage, LONG* last, LONG* first);
// The highest inner_seq of the loaded snapshots, -1 for an empty storage.
extern "C" QORAPI int libqorimg_get_max_inner_snap_seq(_STORAGE_DATA_* storage);
// The first partition of the list (disks in order, walk order) with this part_signature, or NULL.
extern "C" QORAPI BACKUP_PARTITION_INFO* libqorimg_get_part_from_signature(_DISK_INFOMATION* disks,
                                                                           DWORD signature);
// The snapshot of an image partition; NULL for any other partition.
extern "C" QORAPI SNAP_DATA* libqorimg_get_part_snap(BACKUP_PARTITION_INFO* part);
// A heap copy of the snapshot's comment; NULL when it has none or it is empty.
extern "C" QORAPI WCHAR* libqorimg_get_snap_comment(SNAP_DATA* snap);
// Nonzero for a name longer than 4 characters ending in ".vyx" (any case).
extern "C" QORAPI int libqorimg_is_image_file(const WCHAR* name);
// Compares up to n characters after towlower, stopping at a terminator of a: 0 when equal, else the
// difference of the first lowered characters that differ.
extern "C" QORAPI int libqorimg_my_strnicmp(const WCHAR* a, const WCHAR* b, int n);
// Splits a volume path into file name, directory (with its trailing backslash) and base name (the file
// name without extension and without as many digits as the header's volume number has). 1, 0 (all three
// NULL).
extern "C" QORAPI int libqorimg_parse_image_pathfilename(const WCHAR* path, WCHAR** filename,
                                                         WCHAR** directory, WCHAR** basename);

// ---- inside the library ----

// The header's volume number, -1 when the header cannot be read.
LONG qor_get_image_vol(const WCHAR* path);
// Reads and checks the tailer of a volume file. 0, -1.
int qor_get_image_tailer(const WCHAR* path, VYX_IMAGE_TAILER* tailer);
// Reads a comment of a volume file (rules of the loader). A heap copy or NULL.
WCHAR* qor_get_image_comment(const WCHAR* path, INT64 offset, DWORD bytes, DWORD major, DWORD minor);
