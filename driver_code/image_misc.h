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
QORAPI DWORD libqorimg_calc_struct_sum32(const void* record, int length);
// Nonzero when the record is intact: its sum, with the checksum field taken as 0, is minus the stored
// value. The field (which lies inside the record) holds the stored value again afterwards. 0 for NULL.
QORAPI int libqorimg_check_struct_sum32(void* record, int length, DWORD* checksum);

// Unpacks a packed time (minute bits 0-5, hour 6-10, day 11-15, month 16-19, year modulo 100 20-26,
// century 27-31) into the 8-byte layout century, year, month, (unchanged), day, hour, minute, second 0.
QORAPI void libqorimg_dword_convert_systime(DWORD packed, BYTE out[8]);

// Longest volume file name in characters.
#define VYX_MAX_NAME_CHARS 600

// "folder\base<volume>.vyx" ("folder" + "base..." when the folder already ends in a backslash): a heap
// string freed with libqorpub_xfree. NULL when the folder or the base name is missing, the volume is
// negative, the name would pass VYX_MAX_NAME_CHARS characters or memory is lacking.
QORAPI WCHAR* libqorimg_create_image_name(const WCHAR* folder, const WCHAR* base, int volume);
