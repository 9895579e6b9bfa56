// Tests only: a partition that is a range of sectors of a host file, driven through PART_OPERATIONS, for
// the file-system libraries' tests. It counts opens, closes and writes, notes every transfer asked past
// the partition, can refuse to open, and can show chosen sectors with other contents (overlay). Past the
// file's end (a sparse disk image cut short) sectors read as zeros.
//
//   testkit::HostPart p(image, 2048, 81920, 0x0B);                              // opened by the library
//   testkit::HostPart q(image, 0, 4096, 0x07, testkit::HostPart::kReadWrite);    // open from the start
//
// Header-only: the test kit itself does not link the disk model.
#pragma once
#include "QorDiskRecords.h"

#include <array>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>

namespace testkit {

struct HostPart {
    enum Access {
        kOnRequest, // the file is opened by the operations' open (writable when asked) and closed by close
        kRead,      // open for reading from the start; open and close only count
        kReadWrite, // open for reading and writing from the start; open and close only count
    };

    BACKUP_PARTITION_INFO part{};
    std::string path;
    uint64_t first = 0; // sector of the file where the partition starts
    int fd = -1;
    bool writable = false;
    int outside = 0; // transfers asked past the partition
    int opens = 0, closes = 0, writes = 0;
    bool open_fails = false;                              // the operations' open fails
    std::map<uint64_t, std::array<uint8_t, 512>> overlay; // sectors that read differently

    HostPart(const std::string& file, uint64_t first_sector, uint64_t sectors, uint8_t type,
             Access access = kOnRequest)
        : path(file), first(first_sector), m_access(access) {
        part.start = part.on_image.start = first_sector;
        part.length = part.on_image.sectors = sectors;
        part.end = first_sector + sectors - 1;
        part.on_image.type = type;
        part.on_image.dev_num = 1;
        part.private_data = this;
        part.ops = &ops();
        if (access != kOnRequest) {
            writable = access == kReadWrite;
            fd = ::open(path.c_str(), writable ? O_RDWR : O_RDONLY);
        }
    }
    ~HostPart() {
        if (fd >= 0) ::close(fd);
    }
    HostPart(const HostPart&) = delete;
    HostPart& operator=(const HostPart&) = delete;

    BACKUP_PARTITION_INFO* get() { return &part; }
    bool open_for(bool w) { return ops().open(&part, w) == 0; }

private:
    Access m_access;

    static HostPart* self(BACKUP_PARTITION_INFO* p) { return static_cast<HostPart*>(p->private_data); }
    bool inside(uint64_t sector, uint64_t count) {
        if (sector >= part.length || count > part.length - sector) {
            ++outside;
            return false;
        }
        return true;
    }
    // Reads bytes at a partition offset; past the file's end they are zeros.
    bool read_at(uint64_t offset, size_t n, void* buf) {
        const ssize_t r = ::pread(fd, buf, n, off_t(first * 512 + offset));
        if (r < 0) return false;
        if (size_t(r) < n) std::memset(static_cast<char*>(buf) + r, 0, n - size_t(r));
        return true;
    }
    static INT pos_read(BACKUP_PARTITION_INFO* p, UINT64 off, DWORD n, void* buf) {
        HostPart* h = self(p);
        if (h->fd < 0 || !h->inside(off / 512, (off % 512 + n + 511) / 512)) return 0;
        return h->read_at(off, n, buf) ? INT(n) : 0;
    }
    static INT pos_write(BACKUP_PARTITION_INFO* p, UINT64 off, DWORD n, const void* buf) {
        HostPart* h = self(p);
        if (h->fd < 0 || !h->writable || !h->inside(off / 512, (off % 512 + n + 511) / 512)) return 0;
        ++h->writes;
        return INT(::pwrite(h->fd, buf, n, off_t(h->first * 512 + off)));
    }
    static INT read_sectors(BACKUP_PARTITION_INFO* p, UINT64 s, DWORD n, void* buf) {
        HostPart* h = self(p);
        if (h->fd < 0 || !h->inside(s, n)) return 0;
        if (!h->read_at(s * 512, size_t(n) * 512, buf)) return 0;
        for (auto it = h->overlay.lower_bound(s); it != h->overlay.end() && it->first < s + n; ++it)
            std::memcpy(static_cast<uint8_t*>(buf) + (it->first - s) * 512, it->second.data(), 512);
        return INT(n);
    }
    static INT write_sectors(BACKUP_PARTITION_INFO* p, UINT64 s, DWORD n, const void* buf) {
        HostPart* h = self(p);
        if (h->fd < 0 || !h->writable || !h->inside(s, n)) return 0;
        const ssize_t want = ssize_t(size_t(n) * 512);
        if (::pwrite(h->fd, buf, size_t(want), off_t((h->first + s) * 512)) != want) return 0;
        ++h->writes;
        return INT(n);
    }
    static INT sync(BACKUP_PARTITION_INFO* p) {
        return self(p)->fd >= 0 && ::fsync(self(p)->fd) == 0 ? 0 : -1;
    }
    static INT open(BACKUP_PARTITION_INFO* p, BOOL w) {
        HostPart* h = self(p);
        ++h->opens;
        if (h->open_fails) return -1;
        if (h->m_access != kOnRequest) return h->fd >= 0 ? 0 : -1;
        if (h->fd >= 0) ::close(h->fd);
        h->fd = ::open(h->path.c_str(), w ? O_RDWR : O_RDONLY);
        h->writable = w && h->fd >= 0;
        return h->fd >= 0 ? 0 : -1;
    }
    static INT close(BACKUP_PARTITION_INFO* p) {
        HostPart* h = self(p);
        ++h->closes;
        if (h->m_access == kOnRequest && h->fd >= 0) {
            ::close(h->fd);
            h->fd = -1;
        }
        return 0;
    }
    static PART_OPERATIONS& ops() {
        static PART_OPERATIONS o = {pos_read, pos_write, read_sectors, write_sectors, sync, open, close};
        return o;
    }
};

} // namespace testkit
