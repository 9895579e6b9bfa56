// Unit frames: one 131,072-byte unit compressed as a zlib stream between a start and an end magic, with
// the CRC-32 of the plain unit and (optionally) of the zlib bytes. The writer's pipeline encodes through
// it and the reader decodes through it; each caller keeps one codec per thread and reuses it.
#pragma once
#include "imgformat.h"

#include <cstddef>

// The little-endian fields of the records and frames.
inline DWORD vyx_get_le32(const BYTE* p) {
    return (DWORD)p[0] | (DWORD)p[1] << 8 | (DWORD)p[2] << 16 | (DWORD)p[3] << 24;
}
inline UINT64 vyx_get_le64(const BYTE* p) {
    return (UINT64)vyx_get_le32(p) | (UINT64)vyx_get_le32(p + 4) << 32;
}
inline void vyx_put_le32(BYTE* p, DWORD v) {
    p[0] = (BYTE)v;
    p[1] = (BYTE)(v >> 8);
    p[2] = (BYTE)(v >> 16);
    p[3] = (BYTE)(v >> 24);
}
inline void vyx_put_le64(BYTE* p, UINT64 v) {
    vyx_put_le32(p, (DWORD)v);
    vyx_put_le32(p + 4, (DWORD)(v >> 32));
}

// Room a version 3.4 frame may need: the largest zlib stream and the 16 bytes of frame.
#define VYX_FRAME_ROOM (COMPRESS_UNIT_MAX_ZLIB + COMPRESS_FRAME_OVERHEAD_34)

// zlib result codes as the codec reports them (zlib's own values).
#define VYX_Z_OK 0
#define VYX_Z_MEM_ERROR (-4)
#define VYX_Z_DATA_ERROR (-3)
#define VYX_Z_BUF_ERROR (-5)

// CRC-32, polynomial 0xEDB88320 (the frames' and the pipeline's checksum).
DWORD vyx_crc32(const void* data, size_t length);

// zlib level of a compression setting: 0 for 0, 6 for 2, 2 for any other value.
int vyx_zlib_level(int compress_level);

// Units of a data stream of S sectors: floor(S / 256) + 1.
inline UINT64 vyx_unit_count(UINT64 sectors) {
    return sectors / COMPRESS_UNIT_SECTORS + 1;
}

// Frame overhead by format version: 0 before 3.1 (bare zlib streams), 12 from 3.1, 16 from 3.4.
DWORD vyx_frame_overhead(DWORD version_major, DWORD version_minor);

// One thread's compressor and decompressor, taken on first use and kept until freed.
struct VYX_CODEC;
VYX_CODEC* vyx_codec_new();
void vyx_codec_free(VYX_CODEC* codec);

// Compresses one unit as a zlib stream at zlib level 0 to 9 into out (room bytes). The stream's length,
// 0 when it does not fit or the compressor cannot be had.
DWORD vyx_deflate_unit(VYX_CODEC* codec, const BYTE* unit, int zlib_level, BYTE* out, DWORD room);

// Inflates one zlib stream into unit (131,072 bytes) with zlib's uncompress rules: the stream must end
// and hold at most a unit. *plain_len receives the bytes inflated (a shorter unit is zero-filled). A zlib
// result code: VYX_Z_OK, VYX_Z_DATA_ERROR (damaged or ended early), VYX_Z_BUF_ERROR (longer than a
// unit), VYX_Z_MEM_ERROR (no decompressor).
int vyx_inflate_unit(VYX_CODEC* codec, const BYTE* zdata, DWORD zlen, BYTE* unit, DWORD* plain_len);

// Encodes one unit into a version 3.4 frame in out (VYX_FRAME_ROOM bytes): "HOLE", the zlib stream,
// "IOLF", plain_crc and the CRC-32 of the zlib bytes when stored_crc is set (0 otherwise). The frame's
// length, 0 when the unit cannot be compressed within a frame.
DWORD vyx_encode_frame(VYX_CODEC* codec, const BYTE* unit, int zlib_level, DWORD plain_crc, bool stored_crc,
                       BYTE* out);
// Sets the stored CRC of a version 3.4 frame of length bytes to the CRC-32 of its zlib bytes.
void vyx_frame_seal_stored_crc(BYTE* frame, DWORD length);

// The parts of a frame of a given overhead (0, 12 or 16).
struct VYX_FRAME_VIEW {
    const BYTE* zdata;
    DWORD zlen;
    DWORD plain_crc;  // 0 without a frame
    DWORD stored_crc; // 0 when not stored
};
enum VYX_FRAME_RESULT {
    VYX_FRAME_OK = 0,
    VYX_FRAME_BAD_LENGTH, // not above the overhead, or longer than COMPRESS_UNIT_MAX_FRAME
    VYX_FRAME_BAD_START_MAGIC,
    VYX_FRAME_BAD_END_MAGIC,
    VYX_FRAME_BAD_STORED_CRC, // a nonzero stored CRC that the zlib bytes do not match
    VYX_FRAME_INFLATE_ERROR,
    VYX_FRAME_BAD_PLAIN_CRC,
};
// Splits a frame and checks its length, its magics and its stored CRC.
VYX_FRAME_RESULT vyx_parse_frame(const BYTE* frame, DWORD length, DWORD overhead, VYX_FRAME_VIEW* view);
// Parses, inflates into unit (131,072 bytes) and, with check_plain_crc, compares the plain CRC: every
// check a reader makes, once. *inflate_error receives the zlib code of a failed inflate when not NULL.
VYX_FRAME_RESULT vyx_decode_frame(VYX_CODEC* codec, const BYTE* frame, DWORD length, DWORD overhead,
                                  bool check_plain_crc, BYTE* unit, int* inflate_error = nullptr);
