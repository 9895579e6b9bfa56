// The read-write FAT16/FAT32 engine behind qorfatfs: a volume inside a disk image or block device (a byte
// range of it), its allocation table held in memory, folders loaded as they are reached. Every operation
// answers 0 or a negative errno. Nothing here is thread-safe: the server runs one request at a time.
//
// Damage is never mended: a chain that loops, ends early, leaves the volume or runs on past its file's
// size marks its file or folder damaged; a damaged item reads as far as its chain is sound and refuses
// every change (EIO), so a write never "repairs" what a checker should see.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

namespace qorfatfs {

enum class Type { Fat16, Fat32 };

struct Node {
    uint64_t ino = 0;
    Node* parent = nullptr;
    std::u16string name; // as listed: the long name, else the short name
    uint8_t sfn[11]{};
    uint8_t attr = 0;
    uint8_t nt_case = 0; // byte 12: lower-case base (0x08) and extension (0x10)
    uint8_t ctime_tenth = 0;
    uint16_t ctime = 0, cdate = 0, adate = 0, mtime = 0, mdate = 0;
    uint32_t first = 0;
    uint32_t size = 0;
    bool is_dir = false;
    // Where its entries lie in the parent: slot index of the first (long-name) entry and their count.
    uint32_t slot = 0, slots = 0;
    bool dirty = false;   // its entry changed in memory
    bool deleted = false; // unlinked; clusters go when the last handle closes
    bool damaged = false;
    int open_count = 0;
    int write_opens = 0; // handles open for writing
    // Cluster chain, loaded when first needed.
    bool chain_loaded = false;
    std::vector<uint32_t> chain;
    // Folders: raw entries (whole clusters; the FAT16 root its region) and the items.
    bool loaded = false;
    std::vector<uint8_t> ents;
    std::vector<Node*> children; // in slot order
    // Folders: the items by their upper-case long and short names, and by their 11-byte short names.
    std::unordered_multimap<std::u16string, Node*> by_name;
    std::unordered_map<std::string, Node*> by_sfn;
};

class Volume {
public:
    ~Volume();
    // Opens the volume at [offset, offset + length) of the file (length 0: to its end).
    int open(const std::string& path, uint64_t offset, uint64_t length, bool read_only, std::string& why);
    void close(); // commits and closes

    Node* root() { return m_root; }
    Node* node(uint64_t ino);
    Type type() const { return m_type; }
    uint32_t cluster_bytes() const { return m_cb; }
    uint32_t clusters() const { return m_clusters; }
    uint32_t free_clusters() const { return m_free; }
    bool read_only() const { return m_ro; }

    int lookup(Node* dir, const std::string& name, Node*& out);
    int list(Node* dir, std::vector<Node*>*& out);
    int create(Node* dir, const std::string& name, bool folder, Node*& out);
    int remove(Node* dir, const std::string& name, bool folder);
    // flags: 1 no replace, 2 exchange (refused)
    int rename(Node* dir, const std::string& name, Node* to, const std::string& newname, unsigned flags);
    int read(Node* n, uint64_t off, size_t size, char* buf, size_t& got);
    int write(Node* n, uint64_t off, const char* buf, size_t size);
    int truncate(Node* n, uint64_t size);
    int set_attr(Node* n, uint8_t attr);
    int set_times(Node* n, const timespec* atime, const timespec* mtime);
    void touch_write(Node* n); // archive bit and modification time after a write
    // Writes the changed entries, the FAT and FSInfo and syncs the device. closing: a handle of that node
    // is being closed (it is no longer counted as a writer).
    int commit(Node* closing = nullptr);
    void opened(Node* n, bool writable);
    int closed(Node* n, bool writable); // frees a deleted file's clusters with its last handle, commits

    static time_t to_time(uint16_t date, uint16_t time);
    std::string utf8_name(const Node* n) const;

private:
    bool pread_all(uint64_t off, void* buf, size_t n);
    bool pwrite_all(uint64_t off, const void* buf, size_t n);
    uint64_t cluster_offset(uint32_t c) const;
    uint32_t get(uint32_t c) const;
    void set(uint32_t c, uint32_t v);
    bool valid(uint32_t c) const { return c >= 2 && c - 2 < m_clusters; }
    bool eoc(uint32_t v) const { return v >= m_eoc; }
    int load_chain(Node* n);
    int load_dir(Node* d);
    void parse_dir(Node* d);
    Node* new_node(Node* parent);
    int alloc(uint32_t count, uint32_t after, std::vector<uint32_t>& got);
    void free_chain(const std::vector<uint32_t>& chain);
    int grow(Node* n, uint64_t size, bool zero_tail);
    int write_entry(Node* n);
    int write_dir_range(Node* d, size_t from, size_t to);
    int find_slots(Node* d, uint32_t count, uint32_t& at);
    int add_entries(Node* d, Node* n, const std::u16string& name);
    int drop_entries(Node* d, Node* n);
    Node* find(Node* d, const std::u16string& name, Node* except = nullptr);
    void link(Node* d, Node* n);   // n becomes an item of d (in slot order)
    void unlink(Node* d, Node* n); // n is no longer an item of d
    void fill_short(Node* n, uint8_t* e) const;
    std::u16string short_text(const uint8_t* sfn, uint8_t nt_case) const;
    bool alias_taken(Node* d, const uint8_t* sfn, Node* except) const;
    void make_alias(Node* d, const std::u16string& name, Node* except, uint8_t* sfn, bool& need_lfn,
                    uint8_t& nt_case) const;
    void now(uint16_t& date, uint16_t& time, uint8_t* tenth = nullptr) const;

    int m_fd = -1;
    bool m_ro = false;
    uint64_t m_base = 0, m_length = 0;
    Type m_type = Type::Fat32;
    uint32_t m_bps = 512, m_spc = 1, m_cb = 512;
    uint32_t m_reserved = 0, m_fats = 0, m_fat_size = 0, m_root_entries = 0;
    uint64_t m_fat_start = 0, m_root_start = 0, m_data_start = 0; // bytes from the volume's start
    uint32_t m_clusters = 0, m_root_cluster = 0, m_eoc = 0;
    uint32_t m_active_fat = 0;
    bool m_mirror = true;
    uint16_t m_fsinfo = 0;
    std::vector<uint32_t> m_fat;      // raw values (FAT32 with their top bits)
    std::vector<uint8_t> m_fat_dirty; // per FAT sector of m_bps bytes
    bool m_any_fat_dirty = false;
    uint32_t m_free = 0, m_hint = 2;
    // The clean-shutdown bit of FAT entry 1: cleared on the device while a file written through an open
    // handle is not yet all there, set again once it is (only when it was set at mount).
    uint32_t m_clean_mask = 0;
    bool m_was_clean = false, m_busy = false;
    int m_writers = 0;
    bool m_unsynced = false;
    void mark_busy();
    int write_fat_sector(uint32_t s);
    std::vector<Node*> m_nodes; // by ino - 1
    std::vector<Node*> m_dirty_nodes;
    Node* m_root = nullptr;
    std::u16string m_oem[128];
};

} // namespace qorfatfs
