// codec_limit: the codec's own speed on the units of a snapshot, for the backup benchmark. It reads every
// unit frame of a snapshot's volumes, inflates them into memory, then deflates all of them again with the
// unit codec on N threads and prints the wall time: what N cores of the codec alone can do on exactly the
// units the backup compressed.
//   codec_limit FOLDER FIRST_VOLUME ZLIB_LEVEL THREADS [BASENAME]
#include "vyx_codec.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return {};
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Appends the plain units of one volume; false when the volume cannot be read.
bool read_volume(VYX_CODEC* codec, const std::string& path, std::vector<BYTE>& units, bool* last) {
    const std::string v = read_file(path);
    if (v.size() < sizeof(VYX_IMAGE_TAILER) + sizeof(VYX_IMAGE_HEADER)) return false;
    const auto* b = reinterpret_cast<const BYTE*>(v.data());
    const BYTE* t = b + v.size() - sizeof(VYX_IMAGE_TAILER);
    const DWORD infos = vyx_get_le32(t + offsetof(VYX_IMAGE_TAILER, unit_info_count));
    const UINT64 info_at = vyx_get_le64(t + offsetof(VYX_IMAGE_TAILER, unit_info_offset));
    const UINT64 loc_at = vyx_get_le64(t + offsetof(VYX_IMAGE_TAILER, loc_table_offset));
    *last = vyx_get_le32(t + offsetof(VYX_IMAGE_TAILER, last_vol)) != 0;
    for (DWORD k = 0; k < infos; ++k) {
        const BYTE* r = b + info_at + (UINT64)k * sizeof(VYX_UNIT_INFO);
        const UINT64 loc_offset = vyx_get_le64(r + offsetof(VYX_UNIT_INFO, loc_offset));
        const UINT64 data_end = vyx_get_le64(r + offsetof(VYX_UNIT_INFO, data_end));
        const DWORD n = vyx_get_le32(r + offsetof(VYX_UNIT_INFO, loc_bytes)) / 8;
        const BYTE* loc = b + loc_at + loc_offset;
        for (DWORD i = 0; i < n; ++i) {
            const UINT64 at = vyx_get_le64(loc + 8ull * i);
            const UINT64 end = i + 1 < n ? vyx_get_le64(loc + 8ull * (i + 1)) : data_end;
            const size_t place = units.size();
            units.resize(place + COMPRESS_UNIT_SIZE);
            if (end <= at || end > v.size() ||
                vyx_decode_frame(codec, b + at, (DWORD)(end - at), COMPRESS_FRAME_OVERHEAD_34, true,
                                 units.data() + place) != VYX_FRAME_OK) {
                std::fprintf(stderr, "codec_limit: %s: unit frame at %llu is damaged\n", path.c_str(),
                             (unsigned long long)at);
                return false;
            }
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: codec_limit FOLDER FIRST_VOLUME ZLIB_LEVEL THREADS [BASENAME]\n");
        return 2;
    }
    const std::string folder = argv[1];
    const int first = std::atoi(argv[2]);
    const int level = std::atoi(argv[3]);
    const unsigned threads = (unsigned)std::max(1, std::atoi(argv[4]));
    const std::string base = argc > 5 ? argv[5] : "vxbackup";
    VYX_CODEC* codec = vyx_codec_new();
    std::vector<BYTE> units;
    bool last = false;
    for (int vol = first; !last; ++vol)
        if (!read_volume(codec, folder + "/" + base + std::to_string(vol) + ".vyx", units, &last)) {
            std::fprintf(stderr, "codec_limit: cannot read volume %d of %s\n", vol, folder.c_str());
            return 1;
        }
    vyx_codec_free(codec);
    const size_t count = units.size() / COMPRESS_UNIT_SIZE;

    std::atomic<size_t> next{0};
    std::atomic<unsigned long long> stored{0};
    auto work = [&] {
        VYX_CODEC* c = vyx_codec_new();
        std::vector<BYTE> out(VYX_FRAME_ROOM);
        unsigned long long bytes = 0;
        for (size_t u; (u = next.fetch_add(1)) < count;) {
            const BYTE* unit = units.data() + u * COMPRESS_UNIT_SIZE;
            bytes += vyx_encode_frame(c, unit, level, vyx_crc32(unit, COMPRESS_UNIT_SIZE), false, out.data());
        }
        stored += bytes;
        vyx_codec_free(c);
    };
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
    for (std::thread& t : pool) t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("UNITS: %zu\nTHREADS: %u\nSECONDS: %.3f\nFRAME_BYTES: %llu\n", count, threads, secs,
                stored.load());
    return 0;
}
