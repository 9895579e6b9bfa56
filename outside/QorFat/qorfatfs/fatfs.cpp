/*
 * Reads and changes a FAT16 or FAT32 volume inside a device or image file. open() checks the boot
 * sector, loads the table into m_fat and lists the root; other folders and cluster chains load on
 * first use and stay in memory. File data and folder entries go straight to disk, while table
 * changes and the size and times of written files wait for commit(). opened() and closed() must be
 * paired, since their counts decide when a deleted file's clusters are freed and when the clean
 * bit returns. close() must run before the destructor, which writes nothing back.
 */
#include "fatfs.h"
#include "../fat_dirent.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <cwctype>

namespace qorfatfs {

namespace {

constexpr uint32_t kEntry = 32;
// 65536 entries of 32 bytes make 2 MiB, the largest folder that load_chain() follows to its end
// and that find_slots() will grow to.
constexpr uint32_t kMaxDirBytes = 65536 * kEntry;
constexpr uint8_t kAttrDir = 0x10, kAttrArchive = 0x20, kAttrLabel = 0x08, kLfn = 0x0F;

uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
uint32_t le32(const uint8_t* p) {
    // Each byte is widened to unsigned before the shift; p[3] << 24 as a plain int could run into
    // the sign bit.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

// Folds one UTF-16 unit for comparing names. Beyond ASCII the result depends on the process locale
// through towupper. Surrogate halves pass unchanged, so characters outside the BMP compare
// case-sensitively, and a result that does not fit one unit is dropped in favour of the input.
char16_t up(char16_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? char16_t(c - 32) : c;
    if (c >= 0xD800 && c <= 0xDFFF) return c;
    wint_t u = towupper(wint_t(c));
    return u <= 0xFFFF ? char16_t(u) : c;
}

std::u16string upper(std::u16string s) {
    for (auto& c : s) c = up(c);
    return s;
}

// Strict decoder: false on a bad lead byte, a cut or malformed sequence, an overlong form, a
// surrogate or a value above 0x10FFFF. On false, out may already hold the part decoded so far.
bool from_utf8(const std::string& s, std::u16string& out) {
    out.clear();
    for (size_t i = 0; i < s.size();) {
        const uint8_t c = uint8_t(s[i]);
        uint32_t cp;
        int n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            n = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            n = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            n = 4;
        } else {
            return false;
        }
        if (i + size_t(n) > s.size()) return false;
        for (int k = 1; k < n; ++k) {
            const uint8_t d = uint8_t(s[i + size_t(k)]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Each length must carry a value that needs it. The bytes C0 AF would decode to 0x2F, a
        // slash hidden from byte-wise checks, and are refused because 0x2F is below 0x80.
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        if (cp >= 0x10000) {
            // Splits into a surrogate pair. U+1F600 leaves 0xF600; its top bits 0x3D give D83D and
            // its low ten bits 0x200 give DE00.
            cp -= 0x10000;
            out += char16_t(0xD800 + (cp >> 10));
            out += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            out += char16_t(cp);
        }
        i += size_t(n);
    }
    return true;
}

std::string to_utf8(const std::u16string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t cp = s[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A surrogate without its partner has no UTF-8 form, so U+FFFD takes its place and the
            // output stays valid UTF-8.
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// A name a folder entry may hold: 1 to 255 UTF-16 units, none of the reserved characters, no trailing dot
// or blank, not "." or "..".
bool valid_name(const std::u16string& n) {
    if (n.empty() || n.size() > 255) return false;
    if (n == u"." || n == u"..") return false;
    for (char16_t c : n)
        if (c < 0x20 || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
            c == '\\' || c == '|' || c == 0x7F)
            return false;
    return n.back() != u'.' && n.back() != u' ';
}

// Expects a character already upper-cased: lower-case letters, blanks and dots are all rejected
// here.
bool sfn_char(char16_t c) {
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::u16string_view(u"!#$%&'()-@^_`{}~").find(c) != std::u16string_view::npos;
}

uint8_t sfn_checksum(const uint8_t* s) {
    return qorfat::short_name_checksum(s);
}

} // namespace

// Nodes are freed only here, so a Node pointer handed out earlier stays usable for the life of the
// Volume, even after its file is deleted or close() has run.
Volume::~Volume() {
    if (m_fd >= 0) ::close(m_fd);
    for (Node* n : m_nodes) delete n;
}

// Reads exactly n bytes at an offset counted from the start of the volume, going on after short
// reads and signals. Running into the end of the file counts as failure.
bool Volume::pread_all(uint64_t off, void* buf, size_t n) {
    // Comparing n with what is left, after off itself is checked, avoids the overflow that off + n
    // could have.
    if (off > m_length || n > m_length - off) return false;
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(m_fd, static_cast<char*>(buf) + done, n - done, off_t(m_base + off + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += size_t(r);
    }
    return true;
}

// Counterpart of pread_all() and the single way to the disk for writes, so the m_ro test here
// stops writes even if a caller forgot its own.
bool Volume::pwrite_all(uint64_t off, const void* buf, size_t n) {
    if (m_ro || off > m_length || n > m_length - off) return false;
    size_t done = 0;
    while (done < n) {
        ssize_t r =
            ::pwrite(m_fd, static_cast<const char*>(buf) + done, n - done, off_t(m_base + off + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += size_t(r);
        // Set after each piece that lands, so commit() still syncs when a later piece fails.
        m_unsynced = true;
    }
    return true;
}

// Mounts the volume that starts at byte offset of path. Returns 0 or a negative errno, mostly with
// a text in why. The steps build on each other: geometry, then the table, then the root folder,
// which needs both.
int Volume::open(const std::string& path, uint64_t offset, uint64_t length, bool read_only,
                 std::string& why) {
    m_ro = read_only;
    m_fd = ::open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (m_fd < 0) {
        why = "cannot open " + path + ": " + strerror(errno);
        return -errno;
    }
    struct stat st {};
    uint64_t bytes = 0;
    if (fstat(m_fd, &st) != 0) return -errno;
    if (S_ISREG(st.st_mode)) {
        bytes = uint64_t(st.st_size);
    } else {
        // For a block device fstat gives no usable size, so the end is found by seeking.
        off_t end = lseek(m_fd, 0, SEEK_END);
        if (end < 0) return -errno;
        bytes = uint64_t(end);
    }
    if (offset > bytes) {
        why = "the volume starts past the end of the device";
        return -EINVAL;
    }
    m_base = offset;
    // A length of 0 means up to the end of the device; a longer length than the device offers is
    // cut down. This bound is what pread_all() and pwrite_all() enforce.
    m_length = length ? std::min<uint64_t>(length, bytes - offset) : bytes - offset;

    uint8_t b[512];
    if (!pread_all(0, b, 512)) {
        why = "the boot sector cannot be read";
        return -EIO;
    }
    auto refuse = [&](const char* text) {
        why = text;
        return -EINVAL;
    };
    if (b[510] != 0x55 || b[511] != 0xAA || !((b[0] == 0xEB && b[2] == 0x90) || b[0] == 0xE9))
        return refuse("no FAT boot sector");
    m_bps = le16(b + 11);
    m_spc = b[13];
    m_reserved = le16(b + 14);
    m_fats = b[16];
    m_root_entries = le16(b + 17);
    // The 16-bit sector count wins when it is set; 0 there means the count is in the 32-bit field.
    uint64_t total = le16(b + 19) ? le16(b + 19) : le32(b + 32);
    m_fat_size = le16(b + 22);
    // A zero 16-bit table size marks the FAT32 layout of the boot sector, whose size field and
    // further fields lie at other offsets. It is checked against the cluster count below.
    const bool fat32_layout = m_fat_size == 0;
    if (fat32_layout) m_fat_size = le32(b + 36);
    if (m_bps != 512 && m_bps != 1024 && m_bps != 2048 && m_bps != 4096) return refuse("bad sector size");
    // x & (x - 1) is 0 only for powers of two: 8 & 7 is 0, but 6 & 5 is 4 and is refused.
    if (!m_spc || (m_spc & (m_spc - 1)) || m_spc > 128) return refuse("bad cluster size");
    if (!m_reserved || !m_fats || m_fats > 8 || !m_fat_size || !total) return refuse("bad BPB");
    m_cb = m_bps * m_spc;
    // The FAT16 root has a fixed area before the data, rounded up to whole sectors: 512 entries of
    // 32 bytes are 16384 bytes, or 32 sectors of 512. On FAT32 it comes to 0.
    const uint32_t root_sectors = (m_root_entries * kEntry + m_bps - 1) / m_bps;
    const uint64_t data = m_reserved + uint64_t(m_fats) * m_fat_size + root_sectors;
    // Checked before the subtraction below, which would wrap around if the tables took up more
    // than the whole volume.
    if (data >= total || total * m_bps > m_length)
        return refuse("the file system is larger than its partition");
    const uint64_t clusters = (total - data) / m_spc;
    if (clusters < 4085) return refuse("FAT12 is not handled");
    if (clusters > 0x0FFFFFF5) return refuse("too many clusters");
    m_clusters = uint32_t(clusters);
    // The cluster count alone decides the type: 4085 to 65524 is FAT16, 65525 and up is FAT32.
    m_type = clusters < 65525 ? Type::Fat16 : Type::Fat32;
    if ((m_type == Type::Fat32) != fat32_layout) return refuse("the BPB does not match the cluster count");
    if (m_type == Type::Fat32 && m_root_entries) return refuse("bad BPB");
    if (m_type == Type::Fat16 && !m_root_entries) return refuse("bad BPB");
    // Numbering starts at 2, so the table needs two entries more than there are clusters. Without
    // this check, set() could index m_fat_dirty beyond the sectors of the table.
    const uint64_t need = uint64_t(m_clusters + 2) * (m_type == Type::Fat32 ? 4 : 2);
    if (uint64_t(m_fat_size) * m_bps < need) return refuse("the FAT is too small for the clusters");
    m_fat_start = uint64_t(m_reserved) * m_bps;
    m_root_start = m_fat_start + uint64_t(m_fats) * m_fat_size * m_bps;
    m_data_start = data * m_bps;
    m_eoc = m_type == Type::Fat32 ? 0x0FFFFFF8u : 0xFFF8u;
    if (m_type == Type::Fat32) {
        const uint16_t ext = le16(b + 40);
        if (le16(b + 42) != 0) return refuse("unknown FAT32 version");
        m_root_cluster = le32(b + 44);
        if (!valid(m_root_cluster)) return refuse("the root folder's cluster lies outside the volume");
        m_fsinfo = le16(b + 48);
        // Bit 7 of the flags turns mirroring off, and then the low four bits pick the one copy in
        // use. 0x81 means that copy 1 alone is read and written.
        m_mirror = !(ext & 0x80);
        m_active_fat = m_mirror ? 0 : (ext & 0x0F);
        if (m_active_fat >= m_fats) return refuse("bad active FAT");
    }

    // The table.
    std::vector<uint8_t> raw(size_t(m_clusters + 2) * (m_type == Type::Fat32 ? 4 : 2));
    if (!pread_all(m_fat_start + uint64_t(m_active_fat) * m_fat_size * m_bps, raw.data(), raw.size())) {
        why = "the FAT cannot be read";
        return -EIO;
    }
    m_fat.resize(m_clusters + 2);
    m_free = 0;
    for (uint32_t c = 0; c < m_clusters + 2; ++c) {
        // FAT32 entries are kept with their top four bits, which are reserved; get() hides them
        // and set() carries them over.
        m_fat[c] =
            m_type == Type::Fat32 ? le32(raw.data() + size_t(c) * 4) : le16(raw.data() + size_t(c) * 2);
        // Entries 0 and 1 belong to no cluster and must not count as free.
        if (c >= 2 && get(c) == 0) ++m_free;
    }
    // One flag per table sector, so that commit() writes just the sectors that changed.
    m_fat_dirty.assign(m_fat_size, 0);
    // The bit in entry 1 that tells whether the volume was put away cleanly; it is set when clean.
    m_clean_mask = m_type == Type::Fat32 ? 0x08000000u : 0x8000u;
    m_was_clean = (m_fat[1] & m_clean_mask) != 0;

    // Code page of short names (bytes 0x80 and up): 437 by default.
    if (iconv_t cd = iconv_open("UTF-16LE", "CP437"); cd != iconv_t(-1)) {
        for (int i = 0; i < 128; ++i) {
            char in = char(0x80 + i);
            char outb[8];
            char* ip = &in;
            char* op = outb;
            size_t il = 1, ol = sizeof outb;
            // Accepts a conversion only if it gave exactly one UTF-16 unit, because m_oem has room
            // for one per byte.
            if (iconv(cd, &ip, &il, &op, &ol) != size_t(-1) && ol == sizeof outb - 2)
                m_oem[i] = char16_t(uint8_t(outb[0]) | (uint8_t(outb[1]) << 8));
            else
                m_oem[i] = u"\uFFFD";
        }
        iconv_close(cd);
    } else {
        for (auto& s : m_oem) s = u"\uFFFD";
    }

    // The first node made in an empty m_nodes gets number 1, which makes the root inode 1.
    m_root = new_node(nullptr);
    m_root->is_dir = true;
    m_root->attr = kAttrDir;
    m_root->first = m_type == Type::Fat32 ? m_root_cluster : 0;
    // Fails only if the fixed FAT16 root cannot be read. A FAT32 root with a broken chain still
    // mounts with its readable part and is marked damaged.
    if (int e = load_dir(m_root); e != 0) {
        why = "the root folder cannot be read";
        return e;
    }
    return 0;
}

// Writes everything pending and gives up the descriptor. A second call does nothing, since m_fd is
// then -1.
void Volume::close() {
    if (m_fd < 0) return;
    for (Node* n : m_nodes)
        if (n->deleted && n->open_count > 0) {
            // Pretends that one handle is left, so closed() takes the count to 0 and frees the
            // clusters of a file that was deleted while open. Otherwise they would stay marked as
            // used with no entry naming them.
            n->open_count = 1;
            closed(n, false);
        }
    // With no writers counted, the commit below also puts the clean bit back.
    m_writers = 0;
    commit();
    ::close(m_fd);
    m_fd = -1;
}

// Appends the node and numbers it by its place, starting at 1. Entries are never taken out of
// m_nodes, so numbers are not reused and node() can look one up by index.
Node* Volume::new_node(Node* parent) {
    Node* n = new Node;
    n->parent = parent;
    m_nodes.push_back(n);
    n->ino = m_nodes.size();
    return n;
}

Node* Volume::node(uint64_t ino) {
    return ino >= 1 && ino <= m_nodes.size() ? m_nodes[ino - 1] : nullptr;
}

// The first data cluster has number 2. With clusters of 4096 bytes, cluster 5 starts 3 * 4096 =
// 12288 bytes into the data area. c must be at least 2.
uint64_t Volume::cluster_offset(uint32_t c) const {
    return m_data_start + uint64_t(c - 2) * m_cb;
}

uint32_t Volume::get(uint32_t c) const {
    const uint32_t v = m_fat[c];
    return m_type == Type::Fat32 ? (v & 0x0FFFFFFF) : v;
}

// Changes one entry in memory and flags its sector; the disk sees it at the next commit(). The
// free count follows from the old and new value, so table entries of clusters must be changed
// through here to keep m_free right.
void Volume::set(uint32_t c, uint32_t v) {
    const uint32_t old = get(c);
    if (c >= 2) {
        if (old == 0 && v != 0) --m_free;
        if (old != 0 && v == 0) ++m_free;
    }
    // The reserved top four bits of a FAT32 entry are kept as found.
    m_fat[c] = m_type == Type::Fat32 ? ((m_fat[c] & 0xF0000000u) | (v & 0x0FFFFFFF)) : v;
    // Cluster 200 on FAT32 with 512-byte sectors lies at byte 800 of the table, which is sector 1.
    const uint32_t sector = c * (m_type == Type::Fat32 ? 4 : 2) / m_bps;
    m_fat_dirty[sector] = 1;
    m_any_fat_dirty = true;
}

// Follows the table from n->first and stores the clusters in order. The work is done once, and
// later calls repeat the verdict. A damaged chain keeps its sound beginning, which read() and
// load_dir() still use, while writing to it is refused.
int Volume::load_chain(Node* n) {
    if (n->chain_loaded) return n->damaged ? -EIO : 0;
    n->chain_loaded = true;
    n->chain.clear();
    // The FAT16 root has a fixed area and no clusters, so its empty chain is not damage.
    if (n->is_dir && n == m_root && m_type == Type::Fat16) return 0;
    if (n->first == 0) {
        // Only an empty file may lack a first cluster; a folder always owns at least one.
        if (n->is_dir || n->size != 0) n->damaged = true;
        return n->damaged ? -EIO : 0;
    }
    // The length the size calls for: 5000 bytes in clusters of 4096 need 2. A folder records no
    // size, so it gets a cap instead, 513 clusters of 4096.
    const uint64_t need = n->is_dir ? kMaxDirBytes / m_cb + 1 : (uint64_t(n->size) + m_cb - 1) / m_cb;
    std::unordered_set<uint32_t> seen;
    uint32_t c = n->first;
    for (;;) {
        if (!valid(c) || !seen.insert(c).second) {
            n->damaged = true; // past the volume's end, or a loop
            break;
        }
        n->chain.push_back(c);
        const uint32_t next = get(c);
        if (eoc(next)) {
            if (!n->is_dir && n->chain.size() != need) n->damaged = true; // ends before the size
            break;
        }
        if (n->chain.size() >= need) {
            n->damaged = true; // goes on past the size (or a folder past its limit)
            break;
        }
        c = next;
    }
    // Matters only for an empty file that names a cluster: need is 0, yet the loop has already
    // stored one.
    if (!n->is_dir && n->chain.size() > need) n->chain.resize(need);
    return n->damaged ? -EIO : 0;
}

// Reads the raw entries of a folder into ents once and builds its children. A broken or partly
// unreadable chain is no error here: the sound part is listed and damaged is set, which create(),
// remove() and rename() check before they change anything.
int Volume::load_dir(Node* d) {
    if (d->loaded) return 0;
    d->loaded = true;
    d->ents.clear();
    if (d == m_root && m_type == Type::Fat16) {
        d->ents.resize(size_t(m_root_entries) * kEntry);
        if (!pread_all(m_root_start, d->ents.data(), d->ents.size())) {
            d->ents.clear();
            d->damaged = true;
            return -EIO;
        }
    } else {
        load_chain(d);
        d->ents.resize(d->chain.size() * size_t(m_cb));
        for (size_t i = 0; i < d->chain.size(); ++i)
            if (!pread_all(cluster_offset(d->chain[i]), d->ents.data() + i * m_cb, m_cb)) {
                // Entries and chain are cut to the same length, because write_dir_range() finds
                // the cluster of an entry by its offset in ents.
                d->ents.resize(i * m_cb);
                d->chain.resize(i);
                d->damaged = true;
                break;
            }
    }
    parse_dir(d);
    return 0;
}

// Makes one new node for each file or folder found in ents and links it. It must not run again on
// a folder whose children are in use, since those nodes would be replaced by new ones.
void Volume::parse_dir(Node* d) {
    d->children.clear();
    d->by_name.clear();
    d->by_sfn.clear();
    qorfat::walk_folder_entries(
        d->ents.data(), d->ents.size() / kEntry,
        [&](size_t i, const uint8_t* e, size_t first, std::u16string& long_name) {
            // Volume labels share the entry format but name no file.
            if (e[11] & kAttrLabel) return;
            // "." and ".." are left out, so an empty folder has no children and remove() can test
            // just that.
            if (e[0] == '.' && (memcmp(e, ".          ", 11) == 0 || memcmp(e, "..         ", 11) == 0))
                return;
            Node* n = new_node(d);
            memcpy(n->sfn, e, 11);
            n->attr = e[11];
            // Keeps just the two case bits, for base and extension, that short_text() applies.
            n->nt_case = e[12] & 0x18;
            n->ctime_tenth = e[13];
            n->ctime = le16(e + 14);
            n->cdate = le16(e + 16);
            n->adate = le16(e + 18);
            n->mtime = le16(e + 22);
            n->mdate = le16(e + 24);
            // The upper half of the cluster number exists only on FAT32; on FAT16 those bytes are
            // not used as one.
            n->first = le16(e + 26) | (m_type == Type::Fat32 ? uint32_t(le16(e + 20)) << 16 : 0);
            n->size = le32(e + 28);
            n->is_dir = (e[11] & kAttrDir) != 0;
            if (n->is_dir) n->size = 0;
            n->slot = uint32_t(first);
            // A set covers its long entries and the short one. If the long ones lie in slots 4 and
            // 5 and the short one in 6, slot is 4 and slots is 3.
            n->slots = uint32_t(i - first + 1);
            n->name = std::move(long_name);
            if (n->name.empty()) n->name = short_text(n->sfn, n->nt_case);
            link(d, n);
        });
}

// Turns the 11 blank-padded bytes into text. "README  TXT" with case flag 0x08 becomes
// "readme.TXT", since 0x08 lowers the base and 0x10 the extension.
std::u16string Volume::short_text(const uint8_t* sfn, uint8_t nt_case) const {
    std::u16string out;
    auto add = [&](int from, int to, bool lower) {
        for (int i = from; i < to && sfn[i] != ' '; ++i) {
            // A first byte of 0x05 stands for 0xE5, which in that place would mark the slot as
            // deleted.
            uint8_t c = (i == 0 && sfn[0] == 0x05) ? 0xE5 : sfn[i];
            if (c >= 0x80) {
                out += m_oem[c - 0x80];
            } else {
                char16_t w = char16_t(c);
                if (lower && w >= 'A' && w <= 'Z') w = char16_t(w + 32);
                out += w;
            }
        }
    };
    add(0, 8, nt_case & 0x08);
    if (sfn[8] != ' ') {
        out += u'.';
        add(8, 11, nt_case & 0x10);
    }
    return out;
}

std::string Volume::utf8_name(const Node* n) const {
    return to_utf8(n->name);
}

// Enters n in the three indexes of d. children stays sorted by slot, which unlink() relies on for
// its search, so name, sfn and slot must be final before this call.
void Volume::link(Node* d, Node* n) {
    if (d->children.empty() || d->children.back()->slot < n->slot) {
        d->children.push_back(n);
    } else {
        auto pos = std::upper_bound(d->children.begin(), d->children.end(), n,
                                    [](const Node* a, const Node* b) { return a->slot < b->slot; });
        d->children.insert(pos, n);
    }
    // A file is found by its long name and by its short one, both upper-cased. When the two are
    // equal a single key is stored.
    const std::u16string a = upper(n->name), b = upper(short_text(n->sfn, 0));
    d->by_name.emplace(a, n);
    if (b != a) d->by_name.emplace(b, n);
    d->by_sfn.emplace(std::string(reinterpret_cast<const char*>(n->sfn), 11), n);
}

// Takes n out of the indexes using its present name, sfn and slot, so it has to run before any of
// these change.
void Volume::unlink(Node* d, Node* n) {
    auto pos = std::lower_bound(d->children.begin(), d->children.end(), n,
                                [](const Node* a, const Node* b) { return a->slot < b->slot; });
    if (pos != d->children.end() && *pos == n)
        d->children.erase(pos);
    else
        d->children.erase(std::remove(d->children.begin(), d->children.end(), n), d->children.end());
    for (const std::u16string& key : {upper(n->name), upper(short_text(n->sfn, 0))}) {
        auto range = d->by_name.equal_range(key);
        for (auto it = range.first; it != range.second; ++it)
            if (it->second == n) {
                d->by_name.erase(it);
                break;
            }
    }
    auto it = d->by_sfn.find(std::string(reinterpret_cast<const char*>(n->sfn), 11));
    if (it != d->by_sfn.end() && it->second == n) d->by_sfn.erase(it);
}

// Case-blind search over long and short names. If a folder holds a name twice, the lowest slot
// wins, so the answer is stable. except lets rename() change only the case of a name without
// meeting itself.
Node* Volume::find(Node* d, const std::u16string& name, Node* except) {
    Node* best = nullptr;
    auto range = d->by_name.equal_range(upper(name));
    for (auto it = range.first; it != range.second; ++it)
        if (it->second != except && (!best || it->second->slot < best->slot)) best = it->second;
    return best;
}

int Volume::lookup(Node* dir, const std::string& name, Node*& out) {
    if (!dir->is_dir) return -ENOTDIR;
    if (int e = load_dir(dir)) return e;
    std::u16string w;
    // A name that is not valid UTF-8 cannot be in the folder, so it is simply not found.
    if (!from_utf8(name, w)) return -ENOENT;
    out = find(dir, w);
    return out ? 0 : -ENOENT;
}

int Volume::list(Node* dir, std::vector<Node*>*& out) {
    if (!dir->is_dir) return -ENOTDIR;
    if (int e = load_dir(dir)) return e;
    // Hands out the live list, not a copy. link() and unlink() change it, so iterators into it do
    // not survive a create, remove or rename in this folder.
    out = &dir->children;
    return 0;
}

// Tells whether a node of d other than except has these 11 bytes as its short name.
bool Volume::alias_taken(Node* d, const uint8_t* sfn, Node* except) const {
    auto it = d->by_sfn.find(std::string(reinterpret_cast<const char*>(sfn), 11));
    if (it == d->by_sfn.end()) return false;
    if (it->second != except) return true;
    // Damaged folders may hold one short name twice.
    for (Node* c : d->children)
        if (c != except && memcmp(c->sfn, sfn, 11) == 0) return true;
    return false;
}

// The short entry's name for a long name, as Windows makes it: the name itself when it is a valid 8.3
// name in one case per part (kept with the case flags, no long entries); else the upper-case name when
// that is a valid 8.3 name not yet taken; else BASE~N.EXT from its valid characters (N from 1 to 4, then
// two characters, four hexadecimal digits of a hash and ~N).
void Volume::make_alias(Node* d, const std::u16string& name, Node* except, uint8_t* sfn, bool& need_lfn,
                        uint8_t& nt_case) const {
    memset(sfn, ' ', 11);
    need_lfn = true;
    nt_case = 0;
    // Fits 8.3 as it is?
    const size_t dot = name.rfind(u'.');
    {
        std::u16string base = dot == std::u16string::npos ? name : name.substr(0, dot);
        std::u16string ext = dot == std::u16string::npos ? u"" : name.substr(dot + 1);
        bool fits = !base.empty() && base.size() <= 8 && ext.size() <= 3 &&
                    (dot == std::u16string::npos || !ext.empty());
        bool lower[2] = {false, false}, upper[2] = {false, false};
        const std::u16string* ps[2] = {&base, &ext};
        for (int p = 0; p < 2 && fits; ++p)
            for (char16_t c : *ps[p]) {
                if (c >= 'a' && c <= 'z') lower[p] = true;
                if (c >= 'A' && c <= 'Z') upper[p] = true;
                // Tests the original character as well, because some letters beyond ASCII may
                // upper-case to an ASCII one and would then be lost in the short name.
                if (!sfn_char(up(c)) || c >= 0x80) fits = false;
            }
        if (fits) {
            for (size_t i = 0; i < base.size(); ++i) sfn[i] = uint8_t(up(base[i]));
            for (size_t i = 0; i < ext.size(); ++i) sfn[8 + i] = uint8_t(up(ext[i]));
            if (!alias_taken(d, sfn, except)) {
                // "readme.TXT" has one case per part and needs only flag 0x08. "ReadMe.txt" mixes
                // cases in its base, so it gets the alias README.TXT and keeps its long entries.
                // Digits and signs count for neither case.
                if (!(lower[0] && upper[0]) && !(lower[1] && upper[1])) {
                    need_lfn = false;
                    nt_case = uint8_t((lower[0] ? 0x08 : 0) | (lower[1] ? 0x10 : 0));
                }
                return;
            }
        }
    }
    // A basis from the valid characters.
    std::string base, ext;
    bool lossy = false;
    size_t start = 0;
    // Leading dots and blanks cannot start a short name. ".bashrc" goes on from "bashrc" and ends
    // up as BASHRC~1.
    while (start < name.size() && (name[start] == u'.' || name[start] == u' ')) {
        ++start;
        lossy = true;
    }
    // A dot among those skipped at the start does not begin an extension.
    const size_t last_dot = (dot != std::u16string::npos && dot >= start) ? dot : std::u16string::npos;
    auto conv = [&](char16_t c, std::string& to) {
        if (c == u' ' || c == u'.') {
            lossy = true;
            return;
        }
        const char16_t u = up(c);
        if (u < 0x80 && sfn_char(u)) {
            to += char(u);
        } else {
            to += '_';
            lossy = true;
        }
    };
    for (size_t i = start; i < (last_dot == std::u16string::npos ? name.size() : last_dot); ++i)
        conv(name[i], base);
    if (last_dot != std::u16string::npos)
        for (size_t i = last_dot + 1; i < name.size(); ++i) conv(name[i], ext);
    if (base.size() > 8) lossy = true;
    if (ext.size() > 3) {
        ext.resize(3);
        lossy = true;
    }
    if (base.empty()) base = "_";
    (void)lossy;
    // Fills sfn from a base, a tail and ext, cutting the base so that the tail always fits in the
    // eight bytes. ext is already at most three long here.
    auto compose = [&](const std::string& b, const std::string& tail) {
        memset(sfn, ' ', 11);
        std::string s = b.substr(0, 8 - tail.size()) + tail;
        memcpy(sfn, s.data(), s.size());
        memcpy(sfn + 8, ext.data(), ext.size());
        if (sfn[0] == 0xE5) sfn[0] = 0x05;
    };
    for (int n = 1; n <= 4; ++n) {
        // "Read Me.txt" loses its blank and gives README~1.TXT; if that is taken, ~2 is tried
        // next.
        compose(base.substr(0, 6), "~" + std::to_string(n));
        if (!alias_taken(d, sfn, except)) return;
    }
    uint16_t hash = 0;
    // Turns the 16 bits left by three and mixes in each upper-cased unit, so the hash does not
    // depend on case.
    for (char16_t c : name) hash = uint16_t((hash << 3) ^ (hash >> 13) ^ up(c));
    static const char hex[] = "0123456789ABCDEF";
    // Two characters, four digits and ~N fill the eight places. When all nine numbers are taken,
    // the next hash value is tried.
    for (uint32_t round = 0; round < 0x10000; ++round) {
        const uint16_t h = uint16_t(hash + round);
        std::string b = base.substr(0, 2);
        b += hex[h >> 12];
        b += hex[(h >> 8) & 15];
        b += hex[(h >> 4) & 15];
        b += hex[h & 15];
        for (int n = 1; n <= 9; ++n) {
            compose(b, "~" + std::to_string(n));
            if (!alias_taken(d, sfn, except)) return;
        }
    }
}

// Current local time in FAT form. Years count from 1980: 14 June 2024 is 44 << 9 | 6 << 5 | 14, or
// 0x58CE.
void Volume::now(uint16_t& date, uint16_t& time, uint8_t* tenth) const {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm t {};
    localtime_r(&ts.tv_sec, &t);
    // The year has seven bits, so times outside 1980 to 2107 are moved to the nearest end instead
    // of wrapping.
    if (t.tm_year < 80) t = tm{0, 0, 0, 1, 0, 80, 0, 0, 0, 0, nullptr};
    if (t.tm_year > 207) t = tm{58, 59, 23, 31, 11, 207, 0, 0, 0, 0, nullptr};
    date = uint16_t(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
    time = uint16_t((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
    // The time field counts in steps of two seconds; tenth holds the rest in hundredths, 0 to 199.
    // At 31.27 seconds the field gets 15 and tenth gets 127.
    if (tenth) *tenth = uint8_t((t.tm_sec % 2) * 100 + ts.tv_nsec / 10000000);
}

time_t Volume::to_time(uint16_t date, uint16_t time) {
    // Zero means that no date was stored.
    if (date == 0) return 0;
    struct tm t {};
    t.tm_year = (date >> 9) + 80;
    // Month and day are raised to 1 if stored as 0; mktime would otherwise slip back into the
    // month or year before.
    t.tm_mon = std::max(1, (date >> 5) & 15) - 1;
    t.tm_mday = std::max(1, date & 31);
    t.tm_hour = time >> 11;
    t.tm_min = (time >> 5) & 63;
    t.tm_sec = (time & 31) * 2;
    // Lets mktime work out whether daylight saving applied at that date.
    t.tm_isdst = -1;
    return mktime(&t);
}

// Sets all 32 bytes of the short entry, so nothing of an earlier entry in the slot is left.
// Folders store a size of 0.
void Volume::fill_short(Node* n, uint8_t* e) const {
    memcpy(e, n->sfn, 11);
    e[11] = n->attr;
    e[12] = n->nt_case;
    e[13] = n->ctime_tenth;
    put16(e + 14, n->ctime);
    put16(e + 16, n->cdate);
    put16(e + 18, n->adate);
    put16(e + 20, m_type == Type::Fat32 ? n->first >> 16 : 0);
    put16(e + 22, n->mtime);
    put16(e + 24, n->mdate);
    put16(e + 26, n->first & 0xFFFF);
    put32(e + 28, n->is_dir ? 0 : n->size);
}

// Copies part of ents to its place on disk. The bytes around the range go along, so ents must
// match the disk except for the changes meant to be written.
int Volume::write_dir_range(Node* d, size_t from, size_t to) {
    // Whole sectors of the folder that hold bytes [from, to).
    from -= from % m_bps;
    to = std::min(d->ents.size(), (to + m_bps - 1) / m_bps * m_bps);
    for (size_t at = from; at < to;) {
        uint64_t where;
        size_t run;
        if (d == m_root && m_type == Type::Fat16) {
            where = m_root_start + at;
            run = to - at;
        } else {
            const size_t ci = at / m_cb;
            where = cluster_offset(d->chain[ci]) + at % m_cb;
            // A run ends at the cluster border, because the next cluster of the folder may lie
            // elsewhere.
            run = std::min(to, (ci + 1) * size_t(m_cb)) - at;
        }
        if (!pwrite_all(where, d->ents.data() + at, run)) return -EIO;
        at += run;
    }
    return 0;
}

// Brings the short entry of n up to date in ents and on disk. The root has no entry, and the slot
// of a deleted file may belong to another by now, so both are skipped.
int Volume::write_entry(Node* n) {
    Node* d = n->parent;
    if (!d || n->deleted) return 0;
    // The short entry is the last slot of the set, after the long ones.
    const size_t at = size_t(n->slot + n->slots - 1) * kEntry;
    if (at + kEntry > d->ents.size()) return -EIO;
    fill_short(n, d->ents.data() + at);
    n->dirty = false;
    return write_dir_range(d, at, at + kEntry);
}

// Finds count free slots in a row and gives the first in at, growing the folder if none fit. The
// slots are not reserved, so the caller has to fill them before the next search.
int Volume::find_slots(Node* d, uint32_t count, uint32_t& at) {
    const uint32_t total = uint32_t(d->ents.size() / kEntry);
    uint32_t run = 0;
    for (uint32_t i = 0; i < total; ++i) {
        const uint8_t c = d->ents[size_t(i) * kEntry];
        if (c == 0 || c == 0xE5) {
            if (++run == count) {
                at = i + 1 - count;
                return 0;
            }
            if (c == 0) {
                // From the end mark on everything is free: count what is left.
                if (total - (i + 1 - run) >= count) {
                    // The run may have begun with deleted slots before the end mark, so the start
                    // is reckoned back from the mark by run.
                    at = i + 1 - run;
                    return 0;
                }
                break;
            }
        } else {
            run = 0;
        }
    }
    // Grow the folder by clusters (the FAT16 root cannot grow).
    if (d == m_root && m_type == Type::Fat16) return -ENOSPC;
    uint32_t tail = 0; // free slots at the end
    for (uint32_t i = total; i > 0; --i) {
        const uint8_t c = d->ents[size_t(i - 1) * kEntry];
        if (c != 0 && c != 0xE5) break;
        ++tail;
    }
    // Free slots at the end count towards the need. For 3 slots with 1 free at the end, 64 bytes
    // are missing, which is one more cluster.
    const uint64_t need_bytes = uint64_t(count - tail) * kEntry;
    const uint32_t add = uint32_t((need_bytes + m_cb - 1) / m_cb);
    if (d->ents.size() + uint64_t(add) * m_cb > kMaxDirBytes) return -ENOSPC;
    std::vector<uint32_t> got;
    if (int e = alloc(add, d->chain.empty() ? 0 : d->chain.back(), got)) return e;
    // New clusters are zeroed on disk before they join the folder; old data in them would
    // otherwise be read as entries.
    std::vector<uint8_t> zero(m_cb, 0);
    for (uint32_t c : got)
        if (!pwrite_all(cluster_offset(c), zero.data(), m_cb)) {
            free_chain(got);
            return -EIO;
        }
    set(d->chain.back(), got.front());
    d->chain.insert(d->chain.end(), got.begin(), got.end());
    d->ents.resize(d->ents.size() + got.size() * size_t(m_cb), 0);
    // The set starts in the old tail and runs on into the new clusters.
    at = total - tail;
    return 0;
}

// Gives n a name in d: picks the short name, finds slots, fills long and short entries, links n
// and writes them. The first cluster, dates and attributes must be set before, because they are
// stored here. The table is not written.
int Volume::add_entries(Node* d, Node* n, const std::u16string& name) {
    bool need_lfn = true;
    make_alias(d, name, n, n->sfn, need_lfn, n->nt_case);
    // Each long entry holds 13 units: 30 units need 3 entries, plus the short one.
    const uint32_t lfn_count = need_lfn ? uint32_t((name.size() + 12) / 13) : 0;
    uint32_t at = 0;
    if (int e = find_slots(d, lfn_count + 1, at)) return e;
    const uint8_t sum = sfn_checksum(n->sfn);
    for (uint32_t k = 0; k < lfn_count; ++k) {
        const uint32_t seq = lfn_count - k; // on disk the last part comes first
        uint8_t* e = d->ents.data() + size_t(at + k) * kEntry;
        memset(e, 0, kEntry);
        // The entry that comes first on disk has the highest number and the 0x40 mark, so three
        // entries are numbered 0x43, 2, 1.
        e[0] = uint8_t(seq | (k == 0 ? 0x40 : 0));
        e[11] = kLfn;
        // The checksum of the short name ties the long entries to it; changing sfn later without
        // rewriting them would break the tie.
        e[13] = sum;
        static const int offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (int j = 0; j < 13; ++j) {
            const size_t idx = size_t(seq - 1) * 13 + size_t(j);
            // After the name comes one 0 and then 0xFFFF as filler. A name of exactly 13 or 26
            // units fills its last entry and has no 0.
            uint16_t v = idx < name.size() ? name[idx] : idx == name.size() ? 0 : 0xFFFF;
            put16(e + offsets[j], v);
        }
    }
    n->slot = at;
    n->slots = lfn_count + 1;
    n->name = name;
    n->parent = d;
    fill_short(n, d->ents.data() + size_t(at + lfn_count) * kEntry);
    link(d, n);
    return write_dir_range(d, size_t(at) * kEntry, size_t(at + lfn_count + 1) * kEntry);
}

// Marks the slots of n as deleted and unlinks it. Its clusters stay allocated, and freeing them is
// left to the caller, since open handles may still use them.
int Volume::drop_entries(Node* d, Node* n) {
    for (uint32_t i = 0; i < n->slots; ++i) d->ents[size_t(n->slot + i) * kEntry] = 0xE5;
    unlink(d, n);
    return write_dir_range(d, size_t(n->slot) * kEntry, size_t(n->slot + n->slots) * kEntry);
}

// Reserves count clusters and chains them to one another, the last with an end mark. Tying the
// first to a file or folder is the caller's job. On failure the table is unchanged, because
// nothing is set before enough are found.
int Volume::alloc(uint32_t count, uint32_t after, std::vector<uint32_t>& got) {
    got.clear();
    if (count == 0) return 0;
    if (count > m_free) return -ENOSPC;
    // Starting right behind the last cluster of a file tends to keep it in one piece; failing
    // that, the search goes on from where the previous one stopped.
    uint32_t c = valid(after + 1) ? after + 1 : (valid(m_hint) ? m_hint : 2);
    // The search wraps to cluster 2 and sees each cluster at most once.
    for (uint32_t scanned = 0; got.size() < count && scanned < m_clusters; ++scanned) {
        if (get(c) == 0) got.push_back(c);
        c = valid(c + 1) ? c + 1 : 2;
    }
    if (got.size() < count) {
        got.clear();
        return -ENOSPC;
    }
    // For 7, 8 and 12 this stores 7 to 8, 8 to 12 and an end mark at 12: 0x0FFFFFFF on FAT32,
    // 0xFFFF on FAT16.
    for (size_t i = 0; i < got.size(); ++i)
        set(got[i], i + 1 < got.size() ? got[i + 1] : 0x0FFFFFFF & (m_eoc | 7));
    m_hint = c;
    return 0;
}

// Frees the clusters in the table only. The caller still has to empty the chain or cut the node's
// list.
void Volume::free_chain(const std::vector<uint32_t>& chain) {
    for (uint32_t c : chain)
        if (valid(c)) set(c, 0);
}

// Makes room for size bytes but leaves n->size alone; the caller sets it once the contents are in
// place. zero_tail may be false only if the caller fills the new range itself.
int Volume::grow(Node* n, uint64_t size, bool zero_tail) {
    // The size field of an entry has 32 bits, so this is the format's limit.
    if (size > 0xFFFFFFFFull) return -EFBIG;
    if (int e = load_chain(n)) return e;
    const uint64_t need = (size + m_cb - 1) / m_cb;
    if (need > n->chain.size()) {
        std::vector<uint32_t> got;
        // Runs before n is touched, so a full volume leaves the file as it was.
        if (int e = alloc(uint32_t(need - n->chain.size()), n->chain.empty() ? 0 : n->chain.back(), got))
            return e;
        if (n->chain.empty())
            n->first = got.front();
        else
            set(n->chain.back(), got.front());
        n->chain.insert(n->chain.end(), got.begin(), got.end());
        n->dirty = true;
    }
    // Starts at the old size rather than at the next cluster, as the rest of the last cluster can
    // hold old bytes, for instance after truncate().
    if (zero_tail && size > n->size) {
        // The bytes between the old end and the new one read as zeros.
        std::vector<char> zero(std::min<uint64_t>(size - n->size, 1 << 20), 0);
        for (uint64_t at = n->size; at < size;) {
            const uint64_t ci = at / m_cb;
            const uint64_t run = std::min<uint64_t>({size - at, m_cb - at % m_cb, zero.size()});
            if (!pwrite_all(cluster_offset(n->chain[ci]) + at % m_cb, zero.data(), run)) return -EIO;
            at += run;
        }
    }
    return 0;
}

// Reads up to size bytes and reports the number in got. At or past the end it succeeds with got at
// 0. If an error comes after some bytes, they are returned as a short read.
int Volume::read(Node* n, uint64_t off, size_t size, char* buf, size_t& got) {
    got = 0;
    if (n->is_dir) return -EISDIR;
    // The result is ignored on purpose of the check below: a damaged file can still be read as far
    // as its chain is sound.
    load_chain(n);
    if (off >= n->size) return 0;
    size = size_t(std::min<uint64_t>(size, n->size - off));
    while (got < size) {
        const uint64_t at = off + got;
        const uint64_t ci = at / m_cb;
        if (ci >= n->chain.size()) return got ? 0 : -EIO; // past the sound part of a damaged chain
        // Contiguous clusters in one read.
        uint64_t end = ci + 1;
        // With clusters of 4096 and a chain of 10, 11, 12, 20, reading 10000 bytes from offset
        // 1000 joins the first three, which hold 11288 bytes from there, so a single read does it.
        while (end < n->chain.size() && n->chain[end] == n->chain[end - 1] + 1 &&
               (end - ci) * m_cb < size - got + m_cb)
            ++end;
        const size_t run = size_t(std::min<uint64_t>(size - got, (end - ci) * m_cb - at % m_cb));
        if (!pread_all(cluster_offset(n->chain[ci]) + at % m_cb, buf + got, run)) return got ? 0 : -EIO;
        got += run;
    }
    return 0;
}

// Writes all of buf or fails. The data goes to disk at once, while size, times and table stay in
// memory until a commit().
int Volume::write(Node* n, uint64_t off, const char* buf, size_t size) {
    if (m_ro) return -EROFS;
    if (n->is_dir) return -EISDIR;
    if (n->damaged || load_chain(n) != 0) return -EIO;
    if (size == 0) return 0;
    if (off + size > 0xFFFFFFFFull) return -EFBIG;
    mark_busy();
    // A write beyond the end first fills the gap with zeros. For a file of 100 bytes written at
    // 5000, bytes 100 to 4999 become zero.
    if (off > n->size) {
        if (int e = grow(n, off, true)) return e;
        n->size = uint32_t(off);
        n->dirty = true;
    }
    // No zeroing is needed here, because the loop below overwrites the whole new range.
    if (int e = grow(n, off + size, false)) return e;
    size_t done = 0;
    while (done < size) {
        const uint64_t at = off + done;
        const uint64_t ci = at / m_cb;
        uint64_t end = ci + 1;
        while (end < n->chain.size() && n->chain[end] == n->chain[end - 1] + 1 &&
               (end - ci) * m_cb < size - done + m_cb)
            ++end;
        const size_t run = size_t(std::min<uint64_t>(size - done, (end - ci) * m_cb - at % m_cb));
        if (!pwrite_all(cluster_offset(n->chain[ci]) + at % m_cb, buf + done, run)) return -EIO;
        done += run;
    }
    // The size moves only after the data has landed, so a failed write does not let old disk
    // contents be read as part of the file.
    if (off + size > n->size) n->size = uint32_t(off + size);
    touch_write(n);
    return 0;
}

// Notes a change of contents: sets the archive bit and dates, then queues n so that commit()
// writes its entry. The search keeps n from being queued twice.
void Volume::touch_write(Node* n) {
    n->attr |= kAttrArchive;
    now(n->mdate, n->mtime);
    n->adate = n->mdate;
    n->dirty = true;
    if (std::find(m_dirty_nodes.begin(), m_dirty_nodes.end(), n) == m_dirty_nodes.end())
        m_dirty_nodes.push_back(n);
}

// Sets the size either way, with zeros for any new part. Shrinking leaves old bytes in the last
// kept cluster, which grow() clears if the file gets longer again.
int Volume::truncate(Node* n, uint64_t size) {
    if (m_ro) return -EROFS;
    if (n->is_dir) return -EISDIR;
    if (n->damaged || load_chain(n) != 0) return -EIO;
    if (size > 0xFFFFFFFFull) return -EFBIG;
    mark_busy();
    if (size > n->size) {
        if (int e = grow(n, size, true)) return e;
    } else if (size < n->size) {
        // Rounds up to whole clusters: 4097 bytes keep two clusters of 4096, and 0 bytes keep
        // none.
        const uint64_t keep = (size + m_cb - 1) / m_cb;
        if (keep < n->chain.size()) {
            std::vector<uint32_t> gone(n->chain.begin() + long(keep), n->chain.end());
            n->chain.resize(keep);
            // An empty file must name no cluster, or load_chain() would call it damaged; otherwise
            // the last kept cluster becomes the new end.
            if (keep == 0)
                n->first = 0;
            else
                set(n->chain.back(), 0x0FFFFFFF & (m_eoc | 7));
            free_chain(gone);
        }
    }
    n->size = uint32_t(size);
    touch_write(n);
    return 0;
}

// Adds an empty file or folder. The entry is written here, but the cluster taken for a folder is
// recorded on disk only by the next commit(). out is set only on success.
int Volume::create(Node* dir, const std::string& name, bool folder, Node*& out) {
    if (m_ro) return -EROFS;
    if (!dir->is_dir) return -ENOTDIR;
    if (int e = load_dir(dir)) return e;
    if (dir->damaged) return -EIO;
    std::u16string w;
    if (!from_utf8(name, w) || !valid_name(w)) return -EINVAL;
    if (find(dir, w)) return -EEXIST;
    Node* n = new_node(dir);
    n->is_dir = folder;
    n->attr = folder ? kAttrDir : kAttrArchive;
    now(n->cdate, n->ctime, &n->ctime_tenth);
    n->mdate = n->adate = n->cdate;
    n->mtime = n->ctime;
    // A new node has nothing to load, and this keeps load_chain() from judging it.
    n->chain_loaded = true;
    std::vector<uint32_t> got;
    if (folder) {
        // A folder's cluster is built and written before its entry appears, so the entry never
        // points at unprepared data.
        if (int e = alloc(1, 0, got)) return e;
        n->first = got[0];
        n->chain = got;
        n->loaded = true;
        n->ents.assign(m_cb, 0);
        uint8_t* dot = n->ents.data();
        fill_short(n, dot);
        memcpy(dot, ".          ", 11);
        uint8_t* dotdot = dot + kEntry;
        fill_short(n, dotdot);
        memcpy(dotdot, "..         ", 11);
        // By FAT convention ".." holds 0 when the parent is the root, even on FAT32, where the
        // root has a real cluster number.
        const uint32_t parent_first = dir == m_root ? 0 : dir->first;
        put16(dotdot + 20, m_type == Type::Fat32 ? parent_first >> 16 : 0);
        put16(dotdot + 26, parent_first & 0xFFFF);
        dot[12] = dotdot[12] = 0;
        if (!pwrite_all(cluster_offset(n->first), n->ents.data(), m_cb)) {
            free_chain(got);
            return -EIO;
        }
    }
    if (int e = add_entries(dir, n, w)) {
        if (folder) free_chain(got);
        n->deleted = true;
        return e;
    }
    out = n;
    return 0;
}

// The entry is marked deleted on disk before the table is written, so an interruption between the
// two leaves unused clusters rather than an entry that points at free ones.
int Volume::remove(Node* dir, const std::string& name, bool folder) {
    if (m_ro) return -EROFS;
    Node* n = nullptr;
    if (int e = lookup(dir, name, n)) return e;
    if (dir->damaged) return -EIO;
    if (folder != n->is_dir) return folder ? -ENOTDIR : -EISDIR;
    if (folder) {
        if (int e = load_dir(n)) return e;
        if (n->damaged) return -EIO;
        if (!n->children.empty()) return -ENOTEMPTY;
    } else if (n->damaged || load_chain(n) != 0) {
        return -EIO; // freeing a damaged chain could free clusters that are not its own
    }
    if (int e = drop_entries(dir, n)) return e;
    n->deleted = true;
    n->dirty = false;
    // With handles still open the clusters stay in place for them, and closed() frees them after
    // the last one. The chain is already loaded by then.
    if (n->open_count == 0) {
        load_chain(n);
        free_chain(n->chain);
        n->chain.clear();
    }
    return commit();
}

// Moves n without touching its clusters, replacing a fitting target if there is one. Type,
// emptiness and damage of the target are all checked before the first change.
int Volume::rename(Node* dir, const std::string& name, Node* to, const std::string& newname, unsigned flags) {
    if (m_ro) return -EROFS;
    // Bit 2 asks for an exchange of both names, which is not supported; bit 1 below forbids
    // replacing an existing target.
    if (flags & 2) return -EINVAL;
    Node* n = nullptr;
    if (int e = lookup(dir, name, n)) return e;
    if (!to->is_dir) return -ENOTDIR;
    if (int e = load_dir(to)) return e;
    if (dir->damaged || to->damaged) return -EIO;
    std::u16string w;
    if (!from_utf8(newname, w) || !valid_name(w)) return -EINVAL;
    // A folder may not go below itself.
    for (Node* p = to; p; p = p->parent)
        if (p == n) return -EINVAL;
    // n is excepted, so renaming "readme" to "README" in one folder does not count as a clash.
    Node* old = find(to, w, n);
    if (old) {
        if (flags & 1) return -EEXIST;
        if (old->is_dir != n->is_dir) return old->is_dir ? -EISDIR : -ENOTDIR;
        if (old->is_dir) {
            if (int e = load_dir(old)) return e;
            if (!old->children.empty()) return -ENOTEMPTY;
        }
        if (old->damaged || load_chain(old) != 0) return -EIO;
    }
    if (n->is_dir && dir != to) {
        // The ".." entry of a moved folder is rewritten at the end, so its contents and chain are
        // needed.
        if (int e = load_dir(n)) return e;
        if (n->damaged) return -EIO;
    }
    // The new entries first, then the old ones go.
    if (old) {
        if (int e = drop_entries(to, old)) return e;
        old->deleted = true;
        // A replaced file that is still open keeps its clusters until closed(), as in remove().
        if (old->open_count == 0) {
            free_chain(old->chain);
            old->chain.clear();
        }
    }
    const uint32_t old_slot = n->slot, old_slots = n->slots;
    Node* from = n->parent;
    const std::u16string old_name = n->name;
    uint8_t old_sfn[11];
    memcpy(old_sfn, n->sfn, 11);
    const uint8_t old_case = n->nt_case;
    // Marking a slot as deleted changes only its first byte, so one byte per slot is enough to
    // undo it.
    std::vector<uint8_t> first_bytes(old_slots);
    for (uint32_t i = 0; i < old_slots; ++i) {
        first_bytes[i] = from->ents[size_t(old_slot + i) * kEntry];
        from->ents[size_t(old_slot + i) * kEntry] = 0xE5; // free in memory, so the new name may reuse them
    }
    // Must come before add_entries(), which overwrites the name, short name and slot that unlink()
    // searches by. It also frees the old short name for use again.
    unlink(from, n);
    if (int e = add_entries(to, n, w)) {
        // Nothing was written: the old entries stand.
        for (uint32_t i = 0; i < old_slots; ++i) from->ents[size_t(old_slot + i) * kEntry] = first_bytes[i];
        n->slot = old_slot;
        n->slots = old_slots;
        n->name = old_name;
        n->parent = from;
        memcpy(n->sfn, old_sfn, 11);
        n->nt_case = old_case;
        link(from, n);
        return e;
    }
    // Old slots that the new entries did not take are marked deleted on the disk.
    for (uint32_t i = 0; i < old_slots; ++i) {
        const uint32_t s = old_slot + i;
        if (from != to || s < n->slot || s >= n->slot + n->slots) from->ents[size_t(s) * kEntry] = 0xE5;
    }
    // Up to here the freed marks of the old slots may exist only in memory.
    if (int e = write_dir_range(from, size_t(old_slot) * kEntry, size_t(old_slot + old_slots) * kEntry))
        return e;
    if (n->is_dir && from != to) {
        // ".." names the new parent.
        const uint32_t parent_first = to == m_root ? 0 : to->first;
        // Rewrites the second entry only if it really is "..", so that no other entry gets a wrong
        // cluster.
        if (n->ents.size() >= 2 * kEntry && memcmp(n->ents.data() + kEntry, "..         ", 11) == 0) {
            put16(n->ents.data() + kEntry + 20, m_type == Type::Fat32 ? parent_first >> 16 : 0);
            put16(n->ents.data() + kEntry + 26, parent_first & 0xFFFF);
            if (int e = write_dir_range(n, kEntry, 2 * kEntry)) return e;
        }
    }
    return commit();
}

// 0x27 covers read-only, hidden, system and archive. A caller cannot change the folder or label
// bit: 0x31 on a plain file is stored as 0x21.
int Volume::set_attr(Node* n, uint8_t attr) {
    if (m_ro) return -EROFS;
    // The root has no entry to hold attributes, so the request succeeds without effect.
    if (n == m_root) return 0;
    if (n->parent && n->parent->damaged) return -EIO;
    n->attr = uint8_t((n->attr & (kAttrDir | kAttrLabel)) | (attr & 0x27));
    n->dirty = true;
    if (int e = write_entry(n)) return e;
    return commit();
}

// A null pointer leaves that time as it is. The access time is stored as a date only, so its time
// of day is dropped.
int Volume::set_times(Node* n, const timespec* atime, const timespec* mtime) {
    if (m_ro) return -EROFS;
    if (n == m_root) return 0;
    auto conv = [](time_t s, uint16_t& date, uint16_t& time) {
        struct tm t {};
        localtime_r(&s, &t);
        if (t.tm_year < 80) t = tm{0, 0, 0, 1, 0, 80, 0, 0, 0, 0, nullptr};
        if (t.tm_year > 207) t = tm{58, 59, 23, 31, 11, 207, 0, 0, 0, 0, nullptr};
        date = uint16_t(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
        time = uint16_t((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
    };
    uint16_t ignored = 0;
    if (atime) conv(atime->tv_sec, n->adate, ignored);
    if (mtime) conv(mtime->tv_sec, n->mdate, n->mtime);
    n->dirty = true;
    // An open file is only queued, and the next commit(), at the latest the one in closed(),
    // writes it.
    if (n->open_count > 0) {
        if (std::find(m_dirty_nodes.begin(), m_dirty_nodes.end(), n) == m_dirty_nodes.end())
            m_dirty_nodes.push_back(n);
        return 0;
    }
    if (int e = write_entry(n)) return e;
    return commit();
}

// Clears the clean bit on disk before the first change of contents, so an interrupted session can
// be seen at the next mount. A volume already unclean when opened keeps its mark, and commit()
// will not turn it clean.
void Volume::mark_busy() {
    if (!m_was_clean || m_busy || m_ro) return;
    // Before the first data lands: the volume is in use.
    m_busy = true;
    m_fat[1] &= ~m_clean_mask;
    // Written at once, as waiting for commit() would let data reach the disk under a clean mark.
    write_fat_sector(0);
}

// Writes sector s of the table from m_fat to each copy in use. With FAT32 and 512-byte sectors,
// sector 3 holds clusters 384 to 511.
int Volume::write_fat_sector(uint32_t s) {
    const uint32_t eb = m_type == Type::Fat32 ? 4 : 2;
    const uint32_t per = m_bps / eb;
    std::vector<uint8_t> sector(m_bps);
    const uint64_t rel = uint64_t(s) * m_bps;
    // The sector as it is on disk past the last cluster's entry (kept as found).
    if (!pread_all(m_fat_start + uint64_t(m_active_fat) * m_fat_size * m_bps + rel, sector.data(), m_bps))
        return -EIO;
    for (uint32_t i = 0; i < per; ++i) {
        const uint64_t c = uint64_t(s) * per + i;
        // The last sector may reach beyond the final entry; the bytes there keep what was read.
        if (c >= m_fat.size()) break;
        if (eb == 4)
            put32(sector.data() + size_t(i) * 4, m_fat[c]);
        else
            put16(sector.data() + size_t(i) * 2, m_fat[c]);
    }
    int err = 0;
    for (uint32_t f = 0; f < m_fats; ++f) {
        // Without mirroring the other copies are out of use and must stay as they are.
        if (!m_mirror && f != m_active_fat) continue;
        if (!pwrite_all(m_fat_start + uint64_t(f) * m_fat_size * m_bps + rel, sector.data(), m_bps))
            err = -EIO;
    }
    m_fat_dirty[s] = 0;
    return err;
}

// Brings the disk up to date in a fixed order: entries of changed files, table sectors, free-space
// record, then a sync. An error does not stop the later steps, and the last one met is returned.
// closing names a file whose handle is about to go but is still counted.
int Volume::commit(Node* closing) {
    if (m_ro || m_fd < 0) return 0;
    int err = 0;
    // No writer left once this handle goes: the clean bit comes back with this commit.
    const int writers = m_writers - (closing && closing->write_opens > 0 ? 1 : 0);
    if (m_busy && writers <= 0) {
        m_busy = false;
        m_fat[1] |= m_clean_mask;
        // Entry 1 is changed directly here, not through set(), so its sector has to be flagged by
        // hand.
        m_fat_dirty[0] = 1;
        m_any_fat_dirty = true;
    }
    for (Node* n : m_dirty_nodes)
        if (n->dirty && !n->deleted)
            if (int e = write_entry(n)) err = e;
    m_dirty_nodes.clear();
    if (m_any_fat_dirty) {
        for (uint32_t s = 0; s < m_fat_size; ++s)
            if (m_fat_dirty[s])
                if (int e = write_fat_sector(s)) err = e;
        m_any_fat_dirty = false;
        // The record is used only if it lies within the reserved sectors, ahead of the tables.
        if (m_type == Type::Fat32 && m_fsinfo && m_fsinfo < m_reserved) {
            uint8_t info[512];
            const uint64_t at = uint64_t(m_fsinfo) * m_bps;
            // Both signatures must match before anything is written; otherwise the sector holds
            // something else and would be spoiled.
            if (pread_all(at, info, 512) && le32(info) == 0x41615252 && le32(info + 484) == 0x61417272) {
                // Stores the free count and the place where the next search starts, as hints for
                // whoever mounts the volume next.
                put32(info + 488, m_free);
                put32(info + 492, m_hint);
                if (!pwrite_all(at, info, 512)) err = -EIO;
            }
        }
    }
    if (m_unsynced) {
        m_unsynced = false;
        // EINVAL says that the descriptor does not support syncing, which is not treated as a
        // failed write.
        if (fdatasync(m_fd) != 0 && errno != EINVAL) err = -errno;
    }
    return err;
}

// Counts a new handle. closed() must later get the same writable value, or the writer count drifts
// and the clean bit comes back too early or not before close().
void Volume::opened(Node* n, bool writable) {
    ++n->open_count;
    if (writable) {
        ++n->write_opens;
        ++m_writers;
    }
}

int Volume::closed(Node* n, bool writable) {
    if (n->open_count > 0) --n->open_count;
    if (writable && n->write_opens > 0) {
        --n->write_opens;
        --m_writers;
    }
    // The last handle of a deleted file is gone, so its clusters can be used again; the commit
    // below records that on disk.
    if (n->open_count == 0 && n->deleted) {
        free_chain(n->chain);
        n->chain.clear();
    }
    return commit();
}

} // namespace qorfatfs
