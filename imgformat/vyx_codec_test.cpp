// The unit frame codec: frames the writer's pipeline produces and the reader's checks, against zlib
// itself as the independent inflater and deflater.
#include "vyx_codec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// Holds the codec to zlib in both directions: zlib's uncompress must read what the codec deflates,
// and the codec must inflate what compress2 writes. Units come from unit_of, the same on each run,
// and reference streams from zlib_compress. A unique_ptr frees each codec when its test ends.
// Within a test one codec serves many calls, some of them after failed decodes, so state left
// behind by one call can show up in the next. Frame offsets are counted from the frame's length n:
// a 16-byte overhead leaves n - 16 zlib bytes, starting at offset 4.
struct CodecDeleter {
    void operator()(VYX_CODEC* c) const { vyx_codec_free(c); }
};
using Codec = std::unique_ptr<VYX_CODEC, CodecDeleter>;

// Units of the kinds a partition holds: zeros, text-like, incompressible.
Bytes unit_of(int kind) {
    Bytes u(COMPRESS_UNIT_SIZE);
    // The fixed seed makes kind 2 yield the same bytes on each run, so a failure can be repeated.
    // The other kinds never draw from the generator.
    std::mt19937 rng(7 + kind);
    // Kind 1 repeats a 26-byte phrase and flips the low bit in every second 4,096-byte block:
    // bytes 0 to 4,095 stay plain, bytes 4,096 to 8,191 are XORed with 1. It compresses well
    // without being one unbroken repetition.
    for (size_t i = 0; i < u.size(); ++i) {
        if (kind == 0)
            u[i] = 0;
        else if (kind == 1)
            u[i] = (BYTE)("the quick brown fox jumps "[i % 26] ^ ((i / 4096) & 1));
        else
            u[i] = (BYTE)rng();
    }
    return u;
}

// Compresses the first length bytes of plain, which must hold at least that many. Callers pass a
// length to get streams shorter or longer than a unit.
Bytes zlib_compress(const Bytes& plain, int level, size_t length = COMPRESS_UNIT_SIZE) {
    // n goes in as the room and comes back as the stream's length. With compressBound's room,
    // compress2 cannot fail for lack of space.
    uLongf n = compressBound((uLong)length);
    Bytes z(n);
    EXPECT_EQ(compress2(z.data(), &n, plain.data(), (uLong)length, level), Z_OK);
    z.resize(n);
    return z;
}

// Runs three kinds of unit through three levels, with and without the stored CRC, and checks each
// frame field by field before decoding it.
TEST(VyxCodec, EncodedFramesAreZlibStreamsInTheirFrame) {
    Codec codec(vyx_codec_new());
    ASSERT_TRUE(codec);
    for (int kind = 0; kind < 3; ++kind) {
        const Bytes unit = unit_of(kind);
        const DWORD crc = (DWORD)crc32(0L, unit.data(), COMPRESS_UNIT_SIZE);
        EXPECT_EQ(vyx_crc32(unit.data(), unit.size()), crc);
        for (const int level : {0, 2, 6})
            for (const bool stored : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << "kind " << kind << " level " << level << " stored " << stored);
                Bytes frame(VYX_FRAME_ROOM);
                const DWORD n = vyx_encode_frame(codec.get(), unit.data(), level, crc, stored, frame.data());
                ASSERT_GT(n, (DWORD)COMPRESS_FRAME_OVERHEAD_34);
                ASSERT_LE(n, (DWORD)VYX_FRAME_ROOM);
                // With z zlib bytes the fields lie at 0 (start magic), 4 (stream), 4 + z (end
                // magic), 8 + z (plain CRC) and 12 + z (stored CRC), which makes n = z + 16.
                const DWORD z = n - COMPRESS_FRAME_OVERHEAD_34;
                EXPECT_EQ(std::memcmp(frame.data(), "HOLE", 4), 0);
                EXPECT_EQ(std::memcmp(frame.data() + 4 + z, "IOLF", 4), 0);
                EXPECT_EQ(vyx_get_le32(frame.data() + 8 + z), crc);
                EXPECT_EQ(vyx_get_le32(frame.data() + 12 + z),
                          stored ? (DWORD)crc32(0L, frame.data() + 4, z) : 0u);
                // zlib's own uncompress reads the stream back whole.
                Bytes back(COMPRESS_UNIT_SIZE + 1);
                // The buffer has one byte more than a unit, so a stream that is one byte too long
                // shows up as a wrong m instead of a full buffer.
                uLongf m = back.size();
                ASSERT_EQ(uncompress(back.data(), &m, frame.data() + 4, z), Z_OK);
                ASSERT_EQ(m, (uLongf)COMPRESS_UNIT_SIZE);
                EXPECT_EQ(std::memcmp(back.data(), unit.data(), COMPRESS_UNIT_SIZE), 0);
                // Filled with 0xEE so that bytes the decoder leaves unwritten differ from the
                // unit, above all from the all-zero one.
                Bytes out(COMPRESS_UNIT_SIZE, 0xEE);
                EXPECT_EQ(vyx_decode_frame(codec.get(), frame.data(), n, COMPRESS_FRAME_OVERHEAD_34, true,
                                           out.data()),
                          VYX_FRAME_OK);
                EXPECT_EQ(out, unit);
            }
    }
    // Sealing sets the stored CRC of a frame encoded without it.
    const Bytes unit = unit_of(1);
    Bytes frame(VYX_FRAME_ROOM);
    // Encoded with a plain CRC of 0 and no stored CRC. Sealing needs only the frame and its
    // length: it covers the n - 16 bytes from offset 4 and writes the last four bytes.
    const DWORD n = vyx_encode_frame(codec.get(), unit.data(), 2, 0, false, frame.data());
    vyx_frame_seal_stored_crc(frame.data(), n);
    EXPECT_EQ(vyx_get_le32(frame.data() + n - 4), (DWORD)crc32(0L, frame.data() + 4, n - 16));
}

// An all-zero unit's stream is made once per level and copied after that: the same bytes as a fresh
// compressor's, and a unit with a single byte set is not taken for zeros.
TEST(VyxCodec, ZeroUnitsGetTheCompressorsOwnStream) {
    Codec codec(vyx_codec_new());
    Bytes zero(COMPRESS_UNIT_SIZE, 0), out(COMPRESS_UNIT_SIZE);
    for (const int level : {0, 2, 6}) {
        SCOPED_TRACE(level);
        Bytes first(COMPRESS_UNIT_MAX_ZLIB), again(COMPRESS_UNIT_MAX_ZLIB), fresh(COMPRESS_UNIT_MAX_ZLIB);
        const DWORD n = vyx_deflate_unit(codec.get(), zero.data(), level, first.data(), (DWORD)first.size());
        ASSERT_GT(n, 0u);
        EXPECT_EQ(vyx_deflate_unit(codec.get(), zero.data(), level, again.data(), (DWORD)again.size()), n);
        EXPECT_EQ(std::memcmp(first.data(), again.data(), n), 0);
        // A second codec has no zero stream kept from an earlier call, so its output is the
        // compressor's own and shows that the kept copy matches it.
        Codec other(vyx_codec_new());
        EXPECT_EQ(vyx_deflate_unit(other.get(), zero.data(), level, fresh.data(), (DWORD)fresh.size()), n);
        EXPECT_EQ(std::memcmp(first.data(), fresh.data(), n), 0);
        // By now the stream has been made for this level, so this checks that the room is
        // respected on a repeated call too: one byte less than needed gives 0, not a cut stream.
        EXPECT_EQ(vyx_deflate_unit(codec.get(), zero.data(), level, again.data(), n - 1), 0u); // no room
        // The set byte is tried at both ends of the unit and on both sides of the first 16-byte
        // boundary (15 and 16), where a scan for zeros in blocks could miss it.
        for (const size_t at : {(size_t)0, (size_t)15, (size_t)16, (size_t)COMPRESS_UNIT_SIZE - 1}) {
            Bytes unit = zero;
            unit[at] = 1;
            const DWORD m =
                vyx_deflate_unit(codec.get(), unit.data(), level, again.data(), (DWORD)again.size());
            ASSERT_GT(m, 0u) << at;
            DWORD len = 0;
            ASSERT_EQ(vyx_inflate_unit(codec.get(), again.data(), m, out.data(), &len), VYX_Z_OK) << at;
            EXPECT_EQ(out, unit) << at;
        }
    }
}

// Damages one good frame in one place at a time and expects the first check that notices it to
// name the result.
TEST(VyxCodec, DecodeFindsEveryKindOfDamage) {
    Codec codec(vyx_codec_new());
    const Bytes unit = unit_of(1);
    const DWORD crc = vyx_crc32(unit.data(), unit.size());
    Bytes good(VYX_FRAME_ROOM);
    const DWORD n = vyx_encode_frame(codec.get(), unit.data(), 2, crc, true, good.data());
    ASSERT_GT(n, 16u);
    Bytes out(COMPRESS_UNIT_SIZE);
    // An at of ~0u flips nothing; such a case changes only the length passed in. The offsets
    // follow from the frame's tail: end magic at n - 12, plain CRC at n - 8, stored CRC at n - 4.
    struct Case {
        const char* what;
        DWORD at; // byte flipped
        DWORD length;
        VYX_FRAME_RESULT want;
    };
    // The expected results also fix the order of the checks. A flipped zlib byte is reported by
    // the stored CRC, before any inflate. A flipped plain CRC passes that check, which covers only
    // the zlib bytes, and is found after inflating. A length of n - 1 moves the place where the
    // end magic is looked for one byte forward, onto the stream.
    const Case cases[] = {
        {"start magic", 0, n, VYX_FRAME_BAD_START_MAGIC},
        {"end magic", n - 12, n, VYX_FRAME_BAD_END_MAGIC},
        {"stored crc", n - 4, n, VYX_FRAME_BAD_STORED_CRC},
        {"zlib bytes", n / 2, n, VYX_FRAME_BAD_STORED_CRC},
        {"plain crc", n - 8, n, VYX_FRAME_BAD_PLAIN_CRC},
        {"short", ~0u, n - 1, VYX_FRAME_BAD_END_MAGIC},
        {"only the overhead", ~0u, 16, VYX_FRAME_BAD_LENGTH},
        {"too long", ~0u, COMPRESS_UNIT_MAX_FRAME + 1, VYX_FRAME_BAD_LENGTH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes f = good;
        // The too-long case passes COMPRESS_UNIT_MAX_FRAME + 1 as the length, so the buffer is
        // made at least that large and the length never exceeds the memory behind it.
        f.resize(std::max<size_t>(f.size(), COMPRESS_UNIT_MAX_FRAME + 1));
        if (c.at != ~0u) f[c.at] ^= 0x40;
        EXPECT_EQ(vyx_decode_frame(codec.get(), f.data(), c.length, 16, true, out.data()), c.want);
    }
    // Without a stored CRC, damaged zlib bytes fail the inflate (or the plain CRC).
    Bytes f(VYX_FRAME_ROOM);
    // The stored CRC is 0 here, which turns its check off and lets the damage reach the inflater.
    const DWORD m = vyx_encode_frame(codec.get(), unit.data(), 2, crc, false, f.data());
    f[m - 13] ^= 0x01; // the last byte of the stream's adler32
    int err = 0;
    EXPECT_EQ(vyx_decode_frame(codec.get(), f.data(), m, 16, true, out.data(), &err),
              VYX_FRAME_INFLATE_ERROR);
    EXPECT_EQ(err, VYX_Z_DATA_ERROR);
    // A damaged plain CRC goes unnoticed when the version does not check it.
    Bytes g = good;
    // Only the plain CRC is wrong now, and the decode below passes false for check_plain_crc, so
    // the frame must still decode to the unit.
    g[n - 8] ^= 0x40;
    vyx_frame_seal_stored_crc(g.data(), n);
    EXPECT_EQ(vyx_decode_frame(codec.get(), g.data(), n, 16, false, out.data()), VYX_FRAME_OK);
    EXPECT_EQ(out, unit);
}

TEST(VyxCodec, ReadsZlibStreamsOfEveryFrameLayout) {
    // Streams written by zlib's compress2 (what earlier writers stored), in the three frame layouts.
    Codec codec(vyx_codec_new());
    const Bytes unit = unit_of(1);
    const Bytes z = zlib_compress(unit, 9);
    const DWORD crc = vyx_crc32(unit.data(), unit.size());
    // The overhead selects the layout: 0 is the bare stream, 12 adds two 4-byte magics and the
    // plain CRC, 16 adds a stored CRC as well.
    for (const DWORD overhead : {0u, 12u, 16u}) {
        SCOPED_TRACE(overhead);
        Bytes f;
        if (overhead) f.insert(f.end(), {'H', 'O', 'L', 'E'});
        f.insert(f.end(), z.begin(), z.end());
        if (overhead) {
            // The four zeros after the magic hold the place of the plain CRC, which the next
            // statement writes over them.
            f.insert(f.end(), {'I', 'O', 'L', 'F', 0, 0, 0, 0});
            vyx_put_le32(&f[f.size() - 4], crc);
        }
        // A stored CRC of 0 means not stored, so the decoder must accept it without comparing.
        if (overhead == 16) f.insert(f.end(), {0, 0, 0, 0});
        Bytes out(COMPRESS_UNIT_SIZE);
        EXPECT_EQ(
            vyx_decode_frame(codec.get(), f.data(), (DWORD)f.size(), overhead, overhead != 0, out.data()),
            VYX_FRAME_OK);
        EXPECT_EQ(out, unit);
    }
    // The versions on both sides of each change are tested: 3.0 and 3.1, then 3.3 and 3.4.
    EXPECT_EQ(vyx_frame_overhead(1, 0), 0u);
    EXPECT_EQ(vyx_frame_overhead(3, 0), 0u);
    EXPECT_EQ(vyx_frame_overhead(3, 1), 12u);
    EXPECT_EQ(vyx_frame_overhead(3, 3), 12u);
    EXPECT_EQ(vyx_frame_overhead(3, 4), 16u);
}

TEST(VyxCodec, InflateFollowsUncompressRules) {
    Codec codec(vyx_codec_new());
    const Bytes unit = unit_of(1);
    // The 0xEE fill proves that the zeros expected after byte 999 were written by the inflate.
    Bytes out(COMPRESS_UNIT_SIZE, 0xEE);
    DWORD len = 0;
    // A shorter stream fills the rest with zeros.
    const Bytes shortz = zlib_compress(unit, 6, 1000);
    EXPECT_EQ(vyx_inflate_unit(codec.get(), shortz.data(), (DWORD)shortz.size(), out.data(), &len), VYX_Z_OK);
    EXPECT_EQ(len, 1000u);
    EXPECT_EQ(std::memcmp(out.data(), unit.data(), 1000), 0);
    EXPECT_EQ(out[1000], 0);
    EXPECT_EQ(out.back(), 0);
    // More than a unit, an early end, garbage, and a stream that needs a dictionary.
    Bytes big(COMPRESS_UNIT_SIZE + 1, 'a');
    // One byte more than a unit, 131,073 in all, is the smallest stream that must be refused as
    // too long.
    const Bytes bigz = zlib_compress(big, 6, big.size());
    EXPECT_EQ(vyx_inflate_unit(codec.get(), bigz.data(), (DWORD)bigz.size(), out.data(), &len),
              VYX_Z_BUF_ERROR);
    const Bytes z = zlib_compress(unit, 6);
    EXPECT_EQ(vyx_inflate_unit(codec.get(), z.data(), (DWORD)z.size() / 2, out.data(), &len),
              VYX_Z_DATA_ERROR);
    const Bytes junk(64, 0x5A);
    EXPECT_EQ(vyx_inflate_unit(codec.get(), junk.data(), (DWORD)junk.size(), out.data(), &len),
              VYX_Z_DATA_ERROR);
    // compress2 cannot preset a dictionary, so this stream is made through the deflate interface.
    // Its header then asks for a dictionary, which the codec must report as damaged data, as
    // uncompress does.
    z_stream s{};
    ASSERT_EQ(deflateInit(&s, 6), Z_OK);
    const Bytef dict[] = "the quick brown fox";
    ASSERT_EQ(deflateSetDictionary(&s, dict, sizeof dict), Z_OK);
    // deflateBound's room lets a single Z_FINISH call take the whole unit and return Z_STREAM_END.
    Bytes dz(deflateBound(&s, COMPRESS_UNIT_SIZE));
    s.next_in = const_cast<Bytef*>(unit.data());
    s.avail_in = COMPRESS_UNIT_SIZE;
    s.next_out = dz.data();
    s.avail_out = (uInt)dz.size();
    ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    const DWORD dn = (DWORD)s.total_out;
    deflateEnd(&s);
    EXPECT_EQ(vyx_inflate_unit(codec.get(), dz.data(), dn, out.data(), &len), VYX_Z_DATA_ERROR);
}

TEST(VyxCodec, LevelsAndUnitCounts) {
    struct Level {
        int setting, zlib;
    };
    // Settings other than 0 and 2 give level 2, including the out-of-range 7 and -1.
    for (const Level l : {Level{0, 0}, Level{1, 2}, Level{2, 6}, Level{7, 2}, Level{-1, 2}})
        EXPECT_EQ(vyx_zlib_level(l.setting), l.zlib) << l.setting;
    // The count is a floor plus one: 300 / 256 + 1 = 2, and an exact multiple still gains a unit,
    // 512 / 256 + 1 = 3.
    EXPECT_EQ(vyx_unit_count(0), 1u);
    EXPECT_EQ(vyx_unit_count(300), 2u);
    EXPECT_EQ(vyx_unit_count(512), 3u);
    // Incompressible units still fit a frame at every level.
    Codec codec(vyx_codec_new());
    const Bytes rnd = unit_of(2);
    Bytes frame(VYX_FRAME_ROOM);
    // Random bytes do not shrink, so the frame must be longer than the unit. A return of 0,
    // meaning no room, would fail here as well.
    for (const int level : {0, 2, 6, 9})
        EXPECT_GT(vyx_encode_frame(codec.get(), rnd.data(), level, 0, false, frame.data()),
                  (DWORD)COMPRESS_UNIT_SIZE);
    BYTE le[8];
    // Each byte of the value is different, so a swapped byte or swapped 32-bit halves would be
    // seen.
    vyx_put_le64(le, 0x0102030405060708ull);
    EXPECT_EQ(le[0], 8);
    EXPECT_EQ(le[7], 1);
    EXPECT_EQ(vyx_get_le64(le), 0x0102030405060708ull);
}

} // namespace
