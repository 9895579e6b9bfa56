// libFuzzer target: the image reader's parsing of volume files (header, tailer, disk and partition
// records, run lists, unit-info and location tables, unit frames).
//
// Input: a control byte, then the file of volume 0 (bit 1 of the control byte: a 4-byte length of
// volume 0, its bytes, then volume 1). Bit 0 repairs the checksums of the header, the tailer and the
// disk and partition records that the header points at, so mutations reach past them; bit 2 answers
// the reader's questions with Ignore instead of Abort. The storage is loaded from a folder holding the
// volumes; every image partition is opened and read in part, and the storage is unloaded. Nothing may
// crash, read out of bounds or leak, and an unloaded storage must be empty.
#include "image.h"
#include "image_init.h"
#include "image_misc.h"

#include "QorGui.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

DWORD g_answer = DLG_CANCEL;

DWORD throw_dlg(THREAD_GUI_DATA*, DWORD, DWORD buttons, const WCHAR* format, const qor::fmt::Arg* args,
                size_t count) {
    std::u16string text;
    qor::fmt::vformat(text, format, args, count); // every message is formatted
    return buttons == DLG_OK ? DLG_OK : g_answer;
}

uint32_t sum32(const uint8_t* p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i + 4 <= n; i += 4)
        s += (uint32_t)p[i] | (uint32_t)p[i + 1] << 8 | (uint32_t)p[i + 2] << 16 | (uint32_t)p[i + 3] << 24;
    return s;
}

void seal(std::vector<uint8_t>& f, uint64_t at, size_t n, size_t field) {
    if (at > f.size() || n > f.size() - at) return;
    std::memset(f.data() + at + field, 0, 4);
    const uint32_t v = 0u - sum32(f.data() + at, n);
    std::memcpy(f.data() + at + field, &v, 4);
}

template <class T> bool get(const std::vector<uint8_t>& f, uint64_t at, T& out) {
    if (at > f.size() || sizeof out > f.size() - at) return false;
    std::memcpy(&out, f.data() + at, sizeof out);
    return true;
}

void repair(std::vector<uint8_t>& f) {
    VYX_IMAGE_HEADER h;
    if (!get(f, 0, h)) return;
    if (h.num_disks >= 1 && h.num_disks <= VYX_MAX_DISKS && h.disk_table_offset >= 0)
        for (DWORD d = 0; d < h.num_disks; ++d) {
            const uint64_t at = (uint64_t)h.disk_table_offset + (uint64_t)d * sizeof(VYX_IMAGE_DISK);
            VYX_IMAGE_DISK disk;
            if (!get(f, at, disk)) break;
            const size_t part =
                h.version_major == 1 && h.version_minor == 0 ? PART_ON_IMAGE_V10_SIZE : sizeof(PART_ON_IMAGE);
            for (DWORD p = 0; p < disk.num_parts && p < 64; ++p)
                seal(f, disk.parts_offset + (uint64_t)p * part, part, offsetof(PART_ON_IMAGE, checksum));
            seal(f, at, sizeof disk, offsetof(VYX_IMAGE_DISK, checksum));
        }
    seal(f, 0, sizeof h, offsetof(VYX_IMAGE_HEADER, checksum));
    if (f.size() >= sizeof h + sizeof(VYX_IMAGE_TAILER))
        seal(f, f.size() - sizeof(VYX_IMAGE_TAILER), sizeof(VYX_IMAGE_TAILER),
             offsetof(VYX_IMAGE_TAILER, checksum));
}

std::u16string win(const std::string& host) {
    std::u16string w = u"Z:";
    for (char c : host) w += c == '/' ? u'\\' : (char16_t)(unsigned char)c;
    return w;
}

void put(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
}

void read_some(BACKUP_PARTITION_INFO* p) {
    if (p->ops->open(p, FALSE) != 0) return;
    static std::vector<uint8_t> buf(256 * 512);
    const UINT64 n = p->length;
    for (UINT64 s = 0; s < n && s < 2048; s += 256) p->ops->read_sectors(p, s, 256, buf.data());
    if (n > 3) p->ops->read_sectors(p, n - 3, 3, buf.data());
    p->ops->pos_read(p, 1000, 3000, buf.data());
    p->ops->read_sectors(p, 0x100000000ull - 2, 4, buf.data());
    p->ops->close(p);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static THREAD_GUI_OPS ops = [] {
        THREAD_GUI_OPS o = *libqorpub_get_thread_gui_ops();
        o.throw_dlg.proc = throw_dlg;
        return o;
    }();
    static THREAD_GUI_DATA record = [] {
        THREAD_GUI_DATA r{};
        r.ops = &ops;
        return r;
    }();
    static WCHAR buffer[QOR_MSG_BUFFER_CHARS];
    // Never destroyed: the exit handler below still needs it after static destructors have run.
    static const std::string& dir = *new std::string([] {
        // A folder beside the program (inside the build folder), so runs that end abruptly leave nothing
        // elsewhere.
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) abort();
        std::string base(self, (size_t)n);
        base = base.substr(0, base.rfind('/')) + "/work";
        mkdir(base.c_str(), 0700);
        std::string tmpl = base + "/XXXXXX";
        if (!mkdtemp(tmpl.data())) abort();
        atexit([] {
            for (const char* name : {"/vxbackup0.vyx", "/vxbackup1.vyx"}) unlink((dir + name).c_str());
            rmdir(dir.c_str());
        });
        return tmpl;
    }());
    if (size < 1) return 0;
    const uint8_t control = data[0];
    std::vector<uint8_t> v0(data + 1, data + size), v1;
    if (control & 2) {
        uint32_t n = 0;
        if (v0.size() < 4) return 0;
        std::memcpy(&n, v0.data(), 4);
        std::vector<uint8_t> rest(v0.begin() + 4, v0.end());
        if (n > rest.size()) n = (uint32_t)rest.size();
        v0.assign(rest.begin(), rest.begin() + n);
        v1.assign(rest.begin() + n, rest.end());
    }
    if (control & 1) {
        repair(v0);
        repair(v1);
    }
    g_answer = (control & 4) ? DLG_IGNORE : DLG_CANCEL;
    put(dir + "/vxbackup0.vyx", v0);
    if (control & 2)
        put(dir + "/vxbackup1.vyx", v1);
    else
        unlink((dir + "/vxbackup1.vyx").c_str());

    libqorimg_set_thread_gui(&record, buffer, nullptr);
    _STORAGE_DATA_* st = libqorimg_get_storage_data();
    if (libqorimg_load_image2(st, win(dir + "/").c_str(), u"vxbackup", (control & 8) ? FALSE : TRUE) == 0) {
        LONG last, first;
        libqorimg_get_imagefile_range(st, &last, &first);
        libqorimg_get_max_inner_snap_seq(st);
        for (DWORD i = 0; i < st->snap_count; ++i) {
            WCHAR* comment = libqorimg_get_snap_comment(st->snap_vector[i]);
            libqorpub_xfree(comment);
            for (_DISK_INFOMATION* d = st->snap_vector[i]->disks; d; d = d->next)
                for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(d, nullptr); p;
                     p = qor_disk_next_partition(d, p)) {
                    if (p->end != p->start + p->length - 1 || p->disk != d) abort();
                    if (libqorimg_get_part_snap(p) != st->snap_vector[i]) abort();
                    read_some(p);
                }
        }
    }
    DWORD major, minor;
    QorIsDiskVol(win(dir + "/vxbackup0.vyx").c_str(), &major, &minor);
    libqorimg_unload_image(st);
    if (st->snap_count || st->files_count || st->directory || st->cache_buff) abort();
    return 0;
}
