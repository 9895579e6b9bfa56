// Unit frames through libdeflate: the same zlib streams, compressed and inflated in one call each.
#include "vyx_codec.h"

#include <libdeflate.h>

#include <cstring>
#include <new>
#include <vector>

// Holds one compressor per zlib level 0 to 9 and one decompressor, each made on first use and kept
// for later units. The calls fill these slots without a lock, so threads must not share a codec at
// the same time.
struct VYX_CODEC {
    libdeflate_compressor* compressor[10] = {};
    libdeflate_decompressor* decompressor = nullptr;
    // The stream of an all-zero unit per level, made once: the compressor's own output for it.
    std::vector<BYTE> zero_stream[10];
};

namespace {

// Compares the unit with itself shifted by 16 bytes. If the first 16 bytes are zero and each later
// byte equals the one 16 before it, all are zero: byte 40 equals byte 24, which equals byte 8.
// Reads a full COMPRESS_UNIT_SIZE.
bool all_zero(const BYTE* unit) {
    static const BYTE kZeros[16] = {};
    return std::memcmp(unit, kZeros, sizeof kZeros) == 0 &&
           std::memcmp(unit, unit + sizeof kZeros, COMPRESS_UNIT_SIZE - sizeof kZeros) == 0;
}

} // namespace

DWORD vyx_crc32(const void* data, size_t length) {
    return libdeflate_crc32(0, data, length);
}

// Maps 0 to 0, 2 to 6 and every other value to 2. Level 0 still yields a zlib stream, with stored
// blocks.
int vyx_zlib_level(int compress_level) {
    return compress_level == 0 ? 0 : compress_level == 2 ? 6 : 2;
}

// Versions before 3.1 give 0, meaning a bare zlib stream without magics or CRCs; 3.3 gives 12, and
// 3.4 or later gives 16.
DWORD vyx_frame_overhead(DWORD major, DWORD minor) {
    const auto before = [&](DWORD M, DWORD m) { return major < M || (major == M && minor < m); };
    if (before(3, 1)) return 0;
    if (before(3, 4)) return COMPRESS_FRAME_OVERHEAD_31;
    return COMPRESS_FRAME_OVERHEAD_34;
}

VYX_CODEC* vyx_codec_new() {
    return new (std::nothrow) VYX_CODEC;
}

void vyx_codec_free(VYX_CODEC* codec) {
    if (!codec) return;
    for (libdeflate_compressor* c : codec->compressor)
        if (c) libdeflate_free_compressor(c);
    if (codec->decompressor) libdeflate_free_decompressor(codec->decompressor);
    delete codec;
}

// Returns the stream's length, or 0 on failure, which is unambiguous because a zlib stream is
// never empty.
DWORD vyx_deflate_unit(VYX_CODEC* codec, const BYTE* unit, int zlib_level, BYTE* out, DWORD room) {
    if (!codec || !unit || !out || zlib_level < 0 || zlib_level > 9) return 0;
    libdeflate_compressor*& c = codec->compressor[zlib_level];
    if (!c) c = libdeflate_alloc_compressor(zlib_level);
    if (!c) return 0;
    if (!all_zero(unit)) return (DWORD)libdeflate_zlib_compress(c, unit, COMPRESS_UNIT_SIZE, out, room);
    // Free and zeroed space is common in partitions: its stream is copied, not made again.
    std::vector<BYTE>& z = codec->zero_stream[zlib_level];
    if (z.empty()) {
        // Built in a local buffer so that a failure leaves the slot empty and the next call tries
        // again.
        std::vector<BYTE> stream(COMPRESS_UNIT_MAX_ZLIB);
        const size_t n = libdeflate_zlib_compress(c, unit, COMPRESS_UNIT_SIZE, stream.data(), stream.size());
        if (!n) return 0;
        stream.resize(n);
        z = std::move(stream);
    }
    // The cached stream was made with its own room, so this caller's room has to be checked here.
    if (z.size() > room) return 0;
    std::memcpy(out, z.data(), z.size());
    return (DWORD)z.size();
}

int vyx_inflate_unit(VYX_CODEC* codec, const BYTE* zdata, DWORD zlen, BYTE* unit, DWORD* plain_len) {
    if (plain_len) *plain_len = 0;
    if (!codec || !unit || (!zdata && zlen)) return VYX_Z_MEM_ERROR;
    if (!codec->decompressor) codec->decompressor = libdeflate_alloc_decompressor();
    if (!codec->decompressor) return VYX_Z_MEM_ERROR;
    size_t got = 0;
    // Passing got lets libdeflate accept a stream shorter than a unit; a stream that expands
    // beyond a unit ends as VYX_Z_BUF_ERROR.
    const libdeflate_result r =
        libdeflate_zlib_decompress(codec->decompressor, zdata, zlen, unit, COMPRESS_UNIT_SIZE, &got);
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE) return VYX_Z_BUF_ERROR;
    if (r != LIBDEFLATE_SUCCESS) return VYX_Z_DATA_ERROR;
    // A short stream leaves the rest of the unit zeroed, so old buffer content cannot show
    // through; plain_len still reports the real length.
    if (got < COMPRESS_UNIT_SIZE) std::memset(unit + got, 0, COMPRESS_UNIT_SIZE - got);
    if (plain_len) *plain_len = (DWORD)got;
    return VYX_Z_OK;
}

// The caller supplies plain_crc, and out needs room for 0x20FF0 + 16 = 0x21000 bytes. The stream
// is compressed straight into its place after the start magic. With n = 100 the end magic lies at
// 104, the plain CRC at 108, the stored CRC at 112, and the frame is 116 bytes long.
DWORD vyx_encode_frame(VYX_CODEC* codec, const BYTE* unit, int zlib_level, DWORD plain_crc, bool stored_crc,
                       BYTE* out) {
    if (!out) return 0;
    const DWORD n = vyx_deflate_unit(codec, unit, zlib_level, out + 4, COMPRESS_UNIT_MAX_ZLIB);
    if (!n) return 0;
    vyx_put_le32(out, COMPRESS_UNIT_START_MAGIC);
    vyx_put_le32(out + 4 + n, COMPRESS_UNIT_END_MAGIC);
    vyx_put_le32(out + 8 + n, plain_crc);
    vyx_put_le32(out + 12 + n, stored_crc ? vyx_crc32(out + 4, n) : 0);
    return n + COMPRESS_FRAME_OVERHEAD_34;
}

// Fills in the stored CRC that vyx_encode_frame left as 0. Expects the 16-byte overhead layout.
void vyx_frame_seal_stored_crc(BYTE* frame, DWORD length) {
    if (!frame || length <= COMPRESS_FRAME_OVERHEAD_34) return;
    const DWORD n = length - COMPRESS_FRAME_OVERHEAD_34;
    vyx_put_le32(frame + 12 + n, vyx_crc32(frame + 4, n));
}

// Copies nothing: the view points into frame, which must outlive it. A frame with no zlib byte
// besides its overhead is refused.
VYX_FRAME_RESULT vyx_parse_frame(const BYTE* frame, DWORD length, DWORD overhead, VYX_FRAME_VIEW* view) {
    if (!frame || !view || length <= overhead || length > COMPRESS_UNIT_MAX_FRAME)
        return VYX_FRAME_BAD_LENGTH;
    *view = VYX_FRAME_VIEW{frame, length, 0, 0};
    if (!overhead) return VYX_FRAME_OK;
    const DWORD n = length - overhead;
    if (vyx_get_le32(frame) != COMPRESS_UNIT_START_MAGIC) return VYX_FRAME_BAD_START_MAGIC;
    if (vyx_get_le32(frame + 4 + n) != COMPRESS_UNIT_END_MAGIC) return VYX_FRAME_BAD_END_MAGIC;
    view->zdata = frame + 4;
    view->zlen = n;
    view->plain_crc = vyx_get_le32(frame + 8 + n);
    if (overhead >= COMPRESS_FRAME_OVERHEAD_34) {
        view->stored_crc = vyx_get_le32(frame + 12 + n);
        // A stored CRC of 0 counts as not recorded and is not checked.
        if (view->stored_crc && view->stored_crc != vyx_crc32(frame + 4, n)) return VYX_FRAME_BAD_STORED_CRC;
    }
    return VYX_FRAME_OK;
}

// inflate_error is written only if the frame parsed. Without overhead the view's plain_crc is 0,
// so check_plain_crc must be false for such frames.
VYX_FRAME_RESULT vyx_decode_frame(VYX_CODEC* codec, const BYTE* frame, DWORD length, DWORD overhead,
                                  bool check_plain_crc, BYTE* unit, int* inflate_error) {
    VYX_FRAME_VIEW v;
    const VYX_FRAME_RESULT r = vyx_parse_frame(frame, length, overhead, &v);
    if (r != VYX_FRAME_OK) return r;
    const int err = vyx_inflate_unit(codec, v.zdata, v.zlen, unit, nullptr);
    if (inflate_error) *inflate_error = err;
    if (err != VYX_Z_OK) return VYX_FRAME_INFLATE_ERROR;
    // Covers the whole unit, including the zeros that vyx_inflate_unit added after a short stream.
    if (check_plain_crc && vyx_crc32(unit, COMPRESS_UNIT_SIZE) != v.plain_crc) return VYX_FRAME_BAD_PLAIN_CRC;
    return VYX_FRAME_OK;
}
