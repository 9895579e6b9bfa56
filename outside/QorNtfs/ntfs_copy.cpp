// The NTFS partition copy onto a partition of another size: the source's used sectors go into a
// temporary sparse file, ntfsresize fits the volume there to the destination's length, and the used
// sectors of the result go to the destination.
#include "ConsolePipe.h"
#include "QorNtfs.h"
#include "ntfs_volume.h"
#include <QorDebug.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using qorntfs::kSector;
using qorntfs::SectorRange;
using qorntfs::Volume;

namespace {

// Also the size of m_buf in sectors, so copy_source() and write_dest() must not move more than
// this at once.
constexpr DWORD kChunkSectors = 2048; // 1 MiB per transfer
constexpr const WCHAR* kSource = u"ntfs_copy";
constexpr const WCHAR* kFunction = u"libqorntfs_partition_copy";

// Where Debian puts ntfsresize (package ntfs-3g).
const char* const kResizeCandidates[] = {"/usr/sbin/ntfsresize", "/sbin/ntfsresize", "/usr/bin/ntfsresize",
                                         "/usr/local/sbin/ntfsresize"};

// The first candidate that may be executed wins. An empty string means none was found, which run()
// reports before it opens either partition.
std::string find_ntfsresize() {
    for (const char* p : kResizeCandidates)
        if (access(p, X_OK) == 0) return p;
    return {};
}

// A host path as this machine's Windows path: Z: is the host's root.
std::u16string host_to_z(const std::string& host) {
    std::u16string w = u"Z:" + qor_from_utf8(host);
    std::replace(w.begin(), w.end(), u'/', u'\\');
    return w;
}

// ntfsresize as a console child; its output is kept for the report.
class ResizePipe : public CConsolePipe {
public:
    // Stop() is called here because, once this destructor has ended, m_lines is gone and virtual
    // calls no longer reach the overrides below.
    ~ResizePipe() override { Stop(); }

    void FlushOutput(const char* line) override {
        QOR_TRACE(TRACE_INFO, 0, u"ntfsresize: %S", line);
        m_lines.emplace_back(line);
        // Keeps the newest 40 lines: the 41st pushes out the first.
        if (m_lines.size() > 40) m_lines.erase(m_lines.begin());
    }

    void ProcessEnded() override {
        if (m_hProcess) {
            // The exit code of a process that still runs reads as STILL_ACTIVE, so the end is
            // awaited first.
            WaitForSingleObject(m_hProcess, INFINITE);
            GetExitCodeProcess(m_hProcess, &m_exit);
        }
    }

    // Waits for the child; a stop request kills it. False when it was killed.
    template <class Stop> bool wait(Stop stopRequested) {
        // Waits on the listening thread in steps of 200 ms and asks for a stop after each step
        // that timed out. After Kill() the loop goes on until that thread has ended, and m_killed
        // keeps Kill() from being called twice.
        while (m_hListenThread && WaitForSingleObject(m_hListenThread, 200) == WAIT_TIMEOUT) {
            if (!m_killed && stopRequested()) {
                m_killed = true;
                Kill();
            }
        }
        return !m_killed;
    }

    DWORD exit_code() const { return m_exit; }

    // The lines that tell why it failed: those with "ERROR", else the last ones.
    std::u16string reason() const {
        // "rror" also catches "Error" and "error". With no such line the last three are taken: of
        // 10 lines, those with index 7, 8 and 9.
        std::string text;
        for (const auto& l : m_lines)
            if (l.find("ERROR") != std::string::npos || l.find("rror") != std::string::npos) text += l + " ";
        if (text.empty())
            for (size_t i = m_lines.size() > 3 ? m_lines.size() - 3 : 0; i < m_lines.size(); ++i)
                text += m_lines[i] + " ";
        bool ok = false;
        std::u16string w = qor_from_utf8(text, &ok);
        return ok ? w : u"(output not readable)";
    }

private:
    std::vector<std::string> m_lines;
    // Not zero, so a child whose exit code was never fetched counts as failed in resize().
    DWORD m_exit = STILL_ACTIVE;
    bool m_killed = false;
};

// A partition over a host file, for reading the resized volume with our own reader.
struct FilePart {
    int fd;
};

// Returns the count on success and 0 on failure. The range test subtracts instead of adding, so
// that a huge sector number cannot wrap around and pass.
INT file_read_sectors(BACKUP_PARTITION_INFO* p, UINT64 sector, DWORD count, void* buffer) {
    const auto* fp = static_cast<const FilePart*>(p->private_data);
    if (sector >= p->length || count > p->length - sector) return 0;
    size_t want = (size_t)count * kSector;
    ssize_t got = pread(fp->fd, buffer, want, (off_t)(sector * kSector));
    if (got < 0) return 0;
    // pread comes back short at the end of the file; the rest of the buffer is zeroed so that the
    // caller finds no stale bytes there.
    if ((size_t)got < want) memset(static_cast<uint8_t*>(buffer) + got, 0, want - (size_t)got);
    return (INT)count;
}

// The other operations stay null, so a partition using this table can only be read by sectors.
PART_OPERATIONS g_file_ops = {
    .read_sectors = file_read_sectors,
};

// units x done / whole without overflow.
uint64_t share(uint64_t units, uint64_t done, uint64_t whole) {
    // The product is formed in 128 bits and the result rounds down: 1000 units with 300 of 1200
    // done give 250. The whole must not be zero, hence the max(…, 1) in the callers.
    return (uint64_t)((unsigned __int128)units * done / whole);
}

bool all_zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// Serves one copy. The destructor removes the temporary file and directory, so run() can return
// from any step without tidying them up. The context may be null until run() has tested it.
class CopyJob {
public:
    explicit CopyJob(FS_COPY_CONTEXT* ctx) : m_ctx(ctx), m_gui(ctx ? ctx->gui : nullptr) {}
    ~CopyJob() { remove_temp(); }

    int run();
    // After a stop that only the channel shows, one more error in the context, so that one of its two ints
    // always tells an unfinished copy.
    void count_stop() {
        // An error already counted, or a stop request set in the context, already tells the
        // caller. The test of m_ctx must come before stop_asked(), which uses the pointer
        // unchecked.
        if (!m_failed && m_ctx && !stop_asked() && m_ctx->error_count) ++*m_ctx->error_count;
    }

private:
    // Returns -1 so that callers can report and leave in one statement. The finished text is
    // passed as an argument to "%s", because percent signs in it, perhaps from ntfsresize's
    // output, would otherwise be read as a format.
    template <class... A> int error(qor::fmt::WFormat<A...> format, const A&... a) {
        std::u16string text = qor::fmt::wformat(format.str, a...);
        QOR_TRACE(TRACE_ERROR, 0, u"NTFS copy: %s", text.c_str());
        libqorpub_report_engine_error(m_gui, nullptr, nullptr, kSource, __LINE__, kFunction, u"%s",
                                      text.c_str());
        if (m_ctx && m_ctx->error_count) ++*m_ctx->error_count;
        m_failed = true;
        return -1;
    }

    // The context's stop request, or the channel's.
    bool stop_asked() const {
        // The flag is a plain BOOL that another thread may set during the copy, so it is read
        // through an atomic_ref.
        return m_ctx->stop_request &&
               std::atomic_ref<BOOL>(*m_ctx->stop_request).load(std::memory_order_acquire);
    }
    bool stopped() const { return stop_asked() || (m_gui && libqorpub_is_stop_requested(m_gui)); }

    // Progress in the engine's units (the source's used sectors): the first half for reading the
    // source, the second for writing the destination.
    void progress(uint64_t units) {
        // Takes the absolute position and sends on only the growth since m_sent; a position that
        // is not higher sends nothing, so progress never runs backwards.
        if (!m_gui || !m_gui->ops || !m_gui->ops->sub_progress_update || units <= m_sent) return;
        uint64_t d = units - m_sent;
        m_sent = units;
        while (d) {
            // The callback gets a DWORD, so a large step is split: 2^30 + 5 units go out as 2^30
            // and then 5.
            DWORD n = (DWORD)std::min<uint64_t>(d, 0x40000000u);
            m_gui->ops->sub_progress_update(m_gui, n);
            d -= n;
        }
    }

    bool make_temp(uint64_t sectors);
    void remove_temp();
    int copy_source(const std::vector<SectorRange>& ranges, uint64_t total);
    int resize(const std::string& tool, uint64_t sectors);
    int write_dest(const std::vector<SectorRange>& ranges, uint64_t volumeEnd, uint32_t bpsSectors);

    FS_COPY_CONTEXT* m_ctx;
    THREAD_GUI_DATA* m_gui;
    std::string m_dir, m_file;
    int m_fd = -1;
    // m_units is the full length of the progress, m_sent the part already reported.
    uint64_t m_units = 0, m_sent = 0;
    std::vector<uint8_t> m_buf;
    bool m_failed = false; // an error was counted
};

bool CopyJob::make_temp(uint64_t sectors) {
    const char* env = getenv("TMPDIR");
    // TMPDIR counts only as an absolute path without a double quote, because resize() puts the
    // file's path between quotes on a command line.
    std::string base = env && env[0] == '/' && !strchr(env, '"') ? env : "/tmp";
    std::string tmpl = base + "/qorntfs-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer ending
    // in zero.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return false;
    m_dir = buf.data();
    m_file = m_dir + "/volume.img";
    m_fd = ::open(m_file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (m_fd < 0) return false;
    // Sets the length without writing data, so untouched parts read as zeros; copy_source() relies
    // on that. After a failure errno is left for run(), and remove_temp() clears what was already
    // made.
    return ftruncate(m_fd, (off_t)(sectors * kSector)) == 0;
}

void CopyJob::remove_temp() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    // The file goes before the directory, since rmdir removes only an empty one. Clearing both
    // names makes a second call do nothing.
    if (!m_file.empty()) unlink(m_file.c_str());
    if (!m_dir.empty()) rmdir(m_dir.c_str());
    m_file.clear();
    m_dir.clear();
}

int CopyJob::copy_source(const std::vector<SectorRange>& ranges, uint64_t total) {
    BACKUP_PARTITION_INFO* src = m_ctx->source;
    uint64_t done = 0;
    for (const auto& r : ranges) {
        for (uint64_t s = r.begin; s < r.begin + r.count;) {
            if (stopped()) return -1;
            const DWORD n = (DWORD)std::min<uint64_t>(kChunkSectors, r.begin + r.count - s);
            if (src->ops->read_sectors(src, s, n, m_buf.data()) != (INT)n)
                return error(u"Reading sectors %I64u-%I64u of the source partition failed.", s, s + n - 1);
            const size_t bytes = (size_t)n * kSector;
            // A chunk of zeros need not be written, as the new file already reads as zeros there;
            // this keeps it sparse.
            if (!all_zero(m_buf.data(), bytes) &&
                pwrite(m_fd, m_buf.data(), bytes, (off_t)(s * kSector)) != (ssize_t)bytes)
                return error(u"Writing the temporary volume failed (error %d).", errno);
            s += n;
            done += n;
            // Twice the total as the whole makes a finished read come to half of m_units.
            progress(share(m_units, done, 2 * total));
        }
    }
    return 0;
}

int CopyJob::resize(const std::string& tool, uint64_t sectors) {
    // The tool is named by its Z: path for Launch(), but the volume by its host path, since
    // ntfsresize itself opens it. The second --force drops the tool's question before it starts,
    // which could get no answer with standard input closed. The size is in bytes.
    std::u16string cmd = u"\"" + host_to_z(tool) + u"\" --force --force --no-progress-bar --size " +
                         qor_format(u"%I64u", sectors * kSector) + u" \"" + qor_from_utf8(m_file) + u"\"";
    QOR_TRACE(TRACE_INFO, 0, u"NTFS copy: %s", cmd.c_str());
    ResizePipe pipe;
    std::vector<WCHAR> line(cmd.begin(), cmd.end());
    line.push_back(0);
    if (!pipe.Launch(line.data(), FALSE))
        return error(u"Starting ntfsresize failed (error %lu).", GetLastError());
    pipe.CloseStdIn();
    // A stop returns -1 without error(), so it is not reported as a failure; count_stop() deals
    // with it later.
    if (!pipe.wait([this] { return stopped(); })) return -1;
    if (pipe.exit_code() != 0)
        return error(u"ntfsresize could not fit the volume to %I64u sectors (exit code %lu): %s", sectors,
                     pipe.exit_code(), pipe.reason().c_str());
    return 0;
}

int CopyJob::write_dest(const std::vector<SectorRange>& ranges, uint64_t volumeEnd, uint32_t bpsSectors) {
    BACKUP_PARTITION_INFO* dst = m_ctx->dest;
    const _DISK_INFOMATION* disk = dst->disk;
    // Without a known geometry the boot sectors are written as they came from the temporary
    // volume.
    const bool fix = disk && disk->disk_geometry.sectors_per_track && disk->disk_geometry.tracks_per_cylinder;
    // The boot sector and its backups (at the sector count and in the partition's last sector) are
    // fixed for the destination's geometry and start.
    auto fix_boot = [&](uint64_t s, uint8_t* sector) {
        // With 512-byte sectors, a volume of 999 sectors on a partition of 1000 has both backup
        // places in sector 999. With 4096-byte sectors bpsSectors is 8, and the last backup starts
        // 8 sectors before the end.
        if (fix && (s == 0 || s == volumeEnd || s + bpsSectors == dst->length))
            libqorntfs_fix_ntfs_bootsector(sector, (WORD)disk->disk_geometry.sectors_per_track,
                                           (WORD)disk->disk_geometry.tracks_per_cylinder, (DWORD)dst->start);
    };
    uint64_t total = 0, done = 0;
    for (const auto& r : ranges) total += r.count;
    std::vector<uint8_t> boot(kSector);
    bool haveBoot = false;
    for (const auto& r : ranges) {
        for (uint64_t s = r.begin; s < r.begin + r.count;) {
            if (stopped()) return -1;
            const DWORD n = (DWORD)std::min<uint64_t>(kChunkSectors, r.begin + r.count - s);
            const size_t bytes = (size_t)n * kSector;
            if (pread(m_fd, m_buf.data(), bytes, (off_t)(s * kSector)) != (ssize_t)bytes)
                return error(u"Reading the temporary volume failed (error %d).", errno);
            // Must come before sector 0 is set aside below, so that the saved copy is already
            // fixed.
            for (DWORD i = 0; i < n; ++i) fix_boot(s + i, m_buf.data() + (size_t)i * kSector);
            // Sector 0 goes last, so that an interrupted copy leaves no volume that looks whole.
            DWORD skip = 0;
            if (s == 0) {
                memcpy(boot.data(), m_buf.data(), kSector);
                haveBoot = true;
                skip = 1;
            }
            // A range holding just sector 0 has n equal to skip and leaves nothing to write here.
            // Otherwise a first chunk of 2048 sectors writes 1 to 2047.
            if (n > skip && dst->ops->write_sectors(dst, s + skip, n - skip, m_buf.data() + skip * kSector) !=
                                (INT)(n - skip))
                return error(u"Writing sectors %I64u-%I64u of the destination partition failed.", s + skip,
                             s + n - 1);
            s += n;
            done += n;
            // Starts at the half where copy_source() ended. Rounding may lose a unit: 1001 units
            // give 500 + 500, and the last progress() in run() sends the missing one.
            progress(m_units / 2 + share(m_units, done, 2 * std::max<uint64_t>(total, 1)));
        }
    }
    // Sector 0 was in none of the ranges, so there is nothing to finish the volume with.
    if (!haveBoot) return error(u"The resized volume has no boot sector.");
    if (dst->ops->write_sectors(dst, 0, 1, boot.data()) != 1)
        return error(u"Writing the boot sector of the destination partition failed.");
    return 0;
}

// Returns 0 when the copy is complete and -1 after an error or a stop. The destination is opened
// only once the resized volume has been read and found to fit, so a failure before that leaves it
// untouched.
int CopyJob::run() {
    if (!m_ctx || !m_ctx->source || !m_ctx->dest) return error(u"The copy has no source or destination.");
    BACKUP_PARTITION_INFO* src = m_ctx->source;
    BACKUP_PARTITION_INFO* dst = m_ctx->dest;
    for (BACKUP_PARTITION_INFO* p : {src, dst})
        if (!p->ops || !p->ops->open || !p->ops->close || !p->ops->read_sectors || !p->ops->write_sectors)
            return error(u"A partition of the copy has no operations.");
    if (dst->length == 0 || src->length == 0) return error(u"A partition of the copy is empty.");
    const bool sameSize = src->length == dst->length;
    std::string tool;
    // Looked up before any reading, so that a missing tool is reported at once and not after a
    // long copy. Equal lengths need no tool.
    if (!sameSize && (tool = find_ntfsresize()).empty())
        return error(u"ntfsresize (package ntfs-3g) was not found; the volume cannot be resized.");
    m_buf.resize((size_t)kChunkSectors * kSector);

    // 1. The source's used sectors into the temporary volume.
    if (src->ops->open(src, FALSE) != 0) return error(u"Opening the source partition failed.");
    std::vector<SectorRange> used;
    {
        Volume v(src);
        if (!v.open()) {
            src->ops->close(src);
            return error(u"The source partition holds no readable NTFS volume: %s", v.error().c_str());
        }
        if (!v.used_ranges(used)) { // unknown: everything is copied
            QOR_TRACE(TRACE_WARN, 0, u"NTFS copy: used sectors unknown (%s), copying all", v.error().c_str());
            used.assign(1, SectorRange{0, src->length});
        }
    }
    uint64_t total = 0;
    for (const auto& r : used) total += r.count;
    // The engine's own count is preferred, as its progress is measured in it; it may differ from
    // the total here because share() scales between the two.
    m_units = src->on_image.used_sectors ? src->on_image.used_sectors : total;
    // The file must hold the source before the resize and the result after it: 1000 sectors going
    // to 1500 need 1500, going to 600 still 1000.
    if (!make_temp(std::max(src->length, dst->length))) {
        // Saved first, because closing the source may change errno.
        int e = errno;
        src->ops->close(src);
        return error(u"Creating the temporary volume failed (error %d).", e);
    }
    int r = copy_source(used, std::max<uint64_t>(total, 1));
    src->ops->close(src);
    if (r != 0) return r;

    // 2. Fit the volume to the destination.
    if (!sameSize && (r = resize(tool, dst->length)) != 0) return r;

    // 3. The result, read with our own reader: it must be whole and fit the destination.
    FilePart fp{m_fd};
    BACKUP_PARTITION_INFO tmp{};
    // The destination's length, even where the file is longer, so that reads beyond what the
    // destination can hold fail in file_read_sectors().
    tmp.length = dst->length;
    tmp.ops = &g_file_ops;
    tmp.private_data = &fp;
    Volume out(&tmp);
    std::vector<SectorRange> ranges;
    if (!out.open() || !out.used_ranges(ranges))
        return error(u"The resized volume cannot be read: %s", out.error().c_str());
    const uint32_t bpsSectors = out.boot().bytes_per_sector / (uint32_t)kSector;
    // Converts the volume's own sectors to units of kSector. The backup boot sector follows the
    // counted ones, so the test below adds one more: 999 + 1 fits a partition of 1000.
    const uint64_t volumeEnd = out.boot().volume_sectors * bpsSectors;
    if (volumeEnd + bpsSectors > dst->length)
        return error(u"The resized volume (%I64u sectors) does not fit the destination (%I64u sectors).",
                     volumeEnd + bpsSectors, dst->length);

    // 4. Onto the destination.
    if (stopped()) return -1;
    if (dst->ops->open(dst, TRUE) != 0) return error(u"Opening the destination partition failed.");
    r = write_dest(ranges, volumeEnd, bpsSectors);
    // Flushing is optional and happens only after a complete write, while the partition is still
    // open; a failure here makes the whole copy fail.
    if (r == 0 && dst->ops->sync && dst->ops->sync(dst) != 0)
        r = error(u"Flushing the destination partition failed.");
    dst->ops->close(dst);
    if (r == 0) progress(m_units);
    return r;
}

} // namespace

int libqorntfs_partition_copy(FS_COPY_CONTEXT* context) {
    CopyJob job(context);
    const int r = job.run();
    // Called for every failure; count_stop() itself sorts out those already counted.
    if (r != 0) job.count_stop();
    return r;
}
