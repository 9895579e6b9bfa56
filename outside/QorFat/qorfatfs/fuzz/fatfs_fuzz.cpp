// libFuzzer target for the qorfatfs engine: the input is a volume's first bytes (the rest reads as
// zeros); the engine opens it, walks its folders, reads every file and then creates, writes, renames
// and removes items in the root and the first folder. Sanitizers catch what a damaged volume could make
// it do wrong.
//
// Input: two bytes (little endian) giving the volume's size in 64 KiB units (1 + value % 1200), then its
// leading bytes.
#include "../fatfs.h"

#include <cerrno>
#include <sys/mman.h>
#include <unistd.h>

namespace {

void walk(qorfatfs::Volume& v, qorfatfs::Node* d, int depth, int& budget) {
    std::vector<qorfatfs::Node*>* kids = nullptr;
    if (depth > 8 || v.list(d, kids) != 0) return;
    std::vector<qorfatfs::Node*> items = *kids;
    static char buf[65536];
    for (qorfatfs::Node* n : items) {
        if (--budget < 0) return;
        if (n->is_dir) {
            walk(v, n, depth + 1, budget);
        } else {
            size_t got = 0;
            for (uint64_t off = 0; off < n->size && off < (1u << 20); off += sizeof buf)
                if (v.read(n, off, sizeof buf, buf, got) != 0 || got == 0) break;
        }
    }
}

void change(qorfatfs::Volume& v, qorfatfs::Node* d) {
    qorfatfs::Node* f = nullptr;
    static const char data[5000] = {1};
    if (v.create(d, "A new file with a long name.txt", false, f) == 0) {
        v.opened(f, true);
        v.write(f, 0, data, sizeof data);
        v.write(f, 9000, data, 100);
        v.truncate(f, 700);
        v.closed(f, true);
        v.rename(d, "A new file with a long name.txt", d, "renamed.txt", 0);
        v.remove(d, "renamed.txt", false);
    }
    qorfatfs::Node* sub = nullptr;
    if (v.create(d, "Folder", true, sub) == 0) {
        v.rename(d, "Folder", d, "Folder Two", 0);
        v.remove(d, "Folder Two", true);
    }
    std::vector<qorfatfs::Node*>* kids = nullptr;
    if (v.list(d, kids) == 0 && !kids->empty()) {
        qorfatfs::Node* first = (*kids)[0];
        const std::string name = v.utf8_name(first);
        if (!first->is_dir) {
            v.opened(first, true);
            v.write(first, first->size, data, 10);
            v.closed(first, true);
        }
        v.rename(d, name, d, "moved away", 0);
        v.remove(d, "moved away", first->is_dir);
    }
    v.commit();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint64_t units = 1 + (uint64_t(data[0]) | uint64_t(data[1]) << 8) % 1200;
    const uint64_t bytes = units << 16;
    int fd = memfd_create("volume", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (ftruncate(fd, off_t(bytes)) != 0 || pwrite(fd, data + 2, std::min<size_t>(size - 2, bytes), 0) < 0) {
        close(fd);
        return 0;
    }
    {
        qorfatfs::Volume v;
        std::string why;
        if (v.open("/proc/self/fd/" + std::to_string(fd), 0, 0, false, why) == 0) {
            int budget = 3000;
            walk(v, v.root(), 0, budget);
            change(v, v.root());
            std::vector<qorfatfs::Node*>* kids = nullptr;
            if (v.list(v.root(), kids) == 0)
                for (qorfatfs::Node* n : *kids)
                    if (n->is_dir) {
                        change(v, n);
                        break;
                    }
            v.close();
        }
    }
    close(fd);
    return 0;
}
