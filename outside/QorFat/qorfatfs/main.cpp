// qorfatfs: a FUSE file server for a FAT16 or FAT32 volume in a disk image or on a block device.
//
//   qorfatfs [--offset=BYTES] [--size=BYTES] [--ro] DEVICE MOUNTPOINT [-f] [-d] [-o OPTIONS]
//
// The volume lies at --offset of DEVICE (a partition of a disk image), --size bytes long (default: to the
// end). Long and short names, lookup without regard to case, the attribute byte as the extended attribute
// user.qor.attributes (hexadecimal: hidden 2, system 4, archive 20; a folder's read-only 1; a file's
// read-only bit is its write permission). A file's data, its entry and the FAT are on the device when
// a handle of it closes, so a stick may be pulled once its files are closed. The mount returns when the
// volume is in place; the server runs in the background (-f: in the foreground) until unmounted.
#define FUSE_USE_VERSION 34
#include "fatfs.h"

#include <fuse_lowlevel.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/xattr.h>
#include <unistd.h>

using qorfatfs::Node;
using qorfatfs::Volume;

namespace {

// The one volume that all handlers share. main opens it before the session exists and closes it
// after the loop. A handler turns the kernel's inode number into a Node, calls the engine and
// sends one reply; engine errors are negative errnos and fuse_reply_err wants positive ones, hence
// the minus signs, with 0 meaning success.
Volume g_vol;
const char kXattr[] = "user.qor.attributes";
constexpr uint8_t kAttrRo = 0x01, kAttrHidden = 0x02, kAttrSystem = 0x04, kAttrArchive = 0x20;

void fill_stat(const Node* n, struct stat& st) {
    memset(&st, 0, sizeof st);
    st.st_ino = n->ino;
    if (n->is_dir) {
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
    } else {
        st.st_mode = S_IFREG | ((n->attr & kAttrRo) ? 0444 : 0644);
        st.st_nlink = 1;
        st.st_size = n->size;
    }
    // FAT stores no owner, so everything belongs to the user running the server.
    st.st_uid = getuid();
    st.st_gid = getgid();
    st.st_blksize = g_vol.cluster_bytes();
    // Rounded up to whole clusters, then counted in 512-byte units as stat requires: 5000 bytes
    // with 4096-byte clusters take 2 clusters, so 16 blocks.
    st.st_blocks = (blkcnt_t)(((uint64_t)n->size + g_vol.cluster_bytes() - 1) / g_vol.cluster_bytes() *
                              (g_vol.cluster_bytes() / 512));
    time_t m = Volume::to_time(n->mdate, n->mtime);
    // The root has no entry in a parent folder and so no dates of its own; it shows the epoch.
    if (n == g_vol.root()) m = 0;
    st.st_mtim.tv_sec = m;
    st.st_ctim.tv_sec = m;
    // FAT keeps only a day for the last access, so the time of day is 0; without that date the
    // modification time stands in.
    time_t a = n->adate ? Volume::to_time(n->adate, 0) : m;
    st.st_atim.tv_sec = a;
}

bool reply_entry(fuse_req_t req, Node* n) {
    fuse_entry_param e{};
    e.ino = n->ino;
    e.generation = 1;
    fill_stat(n, e.attr);
    e.attr_timeout = 1.0;
    e.entry_timeout = 0.0; // names match without regard to case: no name is cached
    return fuse_reply_entry(req, &e) == 0;
}

// Sends the ENOENT reply itself when the number is unknown. A caller that gets null must return at
// once, since a request may be answered only once.
Node* get(fuse_req_t req, fuse_ino_t ino) {
    Node* n = g_vol.node(ino);
    if (!n) fuse_reply_err(req, ENOENT);
    return n;
}

// libfuse calls this when a started session ends. main closes the volume again afterwards, so
// Volume::close() has to bear a second call.
void op_destroy(void*) {
    g_vol.close();
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Node* d = get(req, parent);
    if (!d) return;
    Node* n = nullptr;
    if (int e = g_vol.lookup(d, name, n)) {
        fuse_reply_err(req, -e);
        return;
    }
    reply_entry(req, n);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    Node* n = get(req, ino);
    if (!n) return;
    struct stat st;
    fill_stat(n, st);
    fuse_reply_attr(req, &st, 1.0);
}

// Applies size, then mode, then times, and stops at the first error; what was applied before it
// stays. A folder's mode and any owner change are passed over, and the reply shows the values as
// they then stand.
void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
    Node* n = get(req, ino);
    if (!n) return;
    int e = 0;
    if (to_set & FUSE_SET_ATTR_SIZE) e = g_vol.truncate(n, (uint64_t)attr->st_size);
    if (!e && (to_set & FUSE_SET_ATTR_MODE) && !n->is_dir) {
        // FAT has one read-only bit for all users: any write bit in the mode clears it, none sets
        // it. So 0200 makes the file writable and 0444 read-only.
        const uint8_t a = (attr->st_mode & 0222) ? (n->attr & ~kAttrRo) : (n->attr | kAttrRo);
        if (a != n->attr) e = g_vol.set_attr(n, a);
    }
    if (!e && (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME))) {
        // One clock reading serves both times, so a touch to "now" gives them the same instant. A
        // pointer left null marks a time the request did not name.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const timespec* at = nullptr;
        const timespec* mt = nullptr;
        if (to_set & FUSE_SET_ATTR_ATIME) at = (to_set & FUSE_SET_ATTR_ATIME_NOW) ? &now : &attr->st_atim;
        if (to_set & FUSE_SET_ATTR_MTIME) mt = (to_set & FUSE_SET_ATTR_MTIME_NOW) ? &now : &attr->st_mtim;
        e = g_vol.set_times(n, at, mt);
    }
    // A truncate by path on a file nobody has open is followed by no close that would commit it,
    // so it is committed here. With a handle open, flush and release do that.
    if (!e && (to_set & FUSE_SET_ATTR_SIZE) && !fi && n->open_count == 0) e = g_vol.commit();
    if (e) {
        fuse_reply_err(req, -e);
        return;
    }
    struct stat st;
    fill_stat(n, st);
    fuse_reply_attr(req, &st, 1.0);
}

// Offsets come from slots, not from positions in the list, so an item removed between two calls
// does not shift the others. "." continues at 1, ".." at 2 and an item in slot s at s + 4.
// Resuming at 4 skips slot 0 (0 + 3 < 4) and goes on with slot 1.
void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    Node* d = get(req, ino);
    if (!d) return;
    std::vector<Node*>* kids = nullptr;
    if (int e = g_vol.list(d, kids)) {
        fuse_reply_err(req, -e);
        return;
    }
    std::string buf(size, '\0');
    size_t used = 0;
    auto add = [&](const std::string& name, fuse_ino_t i, bool dir, off_t next) {
        struct stat st {};
        st.st_ino = i;
        st.st_mode = dir ? S_IFDIR : S_IFREG;
        // fuse_add_direntry returns the size it needs even if the entry does not fit, and then
        // writes nothing. That ends this reply; the kernel asks again from the last offset it
        // received.
        size_t need = fuse_add_direntry(req, &buf[used], size - used, name.c_str(), &st, next);
        if (need > size - used) return false;
        used += need;
        return true;
    };
    if (off < 1 && !add(".", ino, true, 1)) goto done;
    // The root has no parent and is its own "..".
    if (off < 2 && !add("..", d->parent ? d->parent->ino : ino, true, 2)) goto done;
    for (Node* c : *kids) {
        if ((off_t)c->slot + 3 < off) continue;
        if (!add(g_vol.utf8_name(c), c->ino, c->is_dir, (off_t)c->slot + 4)) break;
    }
done:
    // An empty reply tells the kernel that the folder has ended.
    fuse_reply_buf(req, buf.data(), used);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Node* n = get(req, ino);
    if (!n) return;
    if (n->is_dir) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    const int acc = fi->flags & O_ACCMODE;
    if (acc != O_RDONLY) {
        if (g_vol.read_only()) {
            fuse_reply_err(req, EROFS);
            return;
        }
        // Unless default_permissions is among the mount options, the kernel leaves permission
        // checks to the server, so the read-only bit is enforced here.
        if (n->attr & kAttrRo) {
            fuse_reply_err(req, EACCES);
            return;
        }
        // Only opening for writing is refused; a damaged file can still be opened to read what is
        // sound.
        if (n->damaged) {
            fuse_reply_err(req, EIO);
            return;
        }
    }
    // Counts the handle. op_release must give it back with the same writable flag, which it
    // derives from the same access bits.
    g_vol.opened(n, acc != O_RDONLY);
    fi->keep_cache = 0;
    fuse_reply_open(req, fi);
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    Node* d = get(req, parent);
    if (!d) return;
    Node* n = nullptr;
    if (int e = g_vol.create(d, name, false, n)) {
        fuse_reply_err(req, -e);
        return;
    }
    // A mode without write bits, such as 0444, makes the new file read-only, yet the creating
    // handle may still write: the check in op_open is not made here.
    if (!(mode & 0222)) n->attr |= kAttrRo;
    g_vol.opened(n, true);
    // Built here rather than by reply_entry because fuse_reply_create sends the entry and the open
    // handle together. entry_timeout stays 0 from the initialisation, so this name is not cached
    // either.
    fuse_entry_param e{};
    e.ino = n->ino;
    e.generation = 1;
    fill_stat(n, e.attr);
    e.attr_timeout = 1.0;
    fuse_reply_create(req, &e, fi);
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    Node* d = get(req, parent);
    if (!d) return;
    Node* n = nullptr;
    int e = g_vol.create(d, name, true, n);
    // A new folder has no handle whose close would commit it.
    if (!e) e = g_vol.commit();
    if (e) {
        fuse_reply_err(req, -e);
        return;
    }
    reply_entry(req, n);
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Node* d = get(req, parent);
    if (!d) return;
    fuse_reply_err(req, -g_vol.remove(d, name, false));
}

void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Node* d = get(req, parent);
    if (!d) return;
    fuse_reply_err(req, -g_vol.remove(d, name, true));
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
               unsigned int flags) {
    Node* d = get(req, parent);
    if (!d) return;
    Node* t = get(req, newparent);
    if (!t) return;
    // Translated by name into the engine's own bits, so those need not follow the platform's
    // values.
    unsigned f = (flags & RENAME_NOREPLACE ? 1 : 0) | (flags & RENAME_EXCHANGE ? 2 : 0);
    fuse_reply_err(req, -g_vol.rename(d, name, t, newname, f));
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    Node* n = get(req, ino);
    if (!n) return;
    std::string buf(size, '\0');
    size_t got = 0;
    if (int e = g_vol.read(n, (uint64_t)off, size, buf.data(), got)) {
        fuse_reply_err(req, -e);
        return;
    }
    fuse_reply_buf(req, buf.data(), got);
}

void op_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info*) {
    Node* n = get(req, ino);
    if (!n) return;
    if (int e = g_vol.write(n, (uint64_t)off, buf, size)) {
        fuse_reply_err(req, -e);
        return;
    }
    // The engine reports success or an error and no partial count, so success means the full size.
    fuse_reply_write(req, size);
}

// Each close of a descriptor: what it wrote goes to the device before close() returns (the handle's
// release comes later, on its own).
void op_flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    Node* n = g_vol.node(ino);
    // The node is passed only when this is its sole handle. With open_count 1 the coming release
    // leaves no writer; with 2 the other handle may still write, so null is passed and the node
    // goes on counting.
    const bool last = n && n->open_count <= 1 && n->write_opens > 0;
    fuse_reply_err(req, -g_vol.commit(last ? n : nullptr));
}

// Commits the whole volume, whichever file was named: entries and the FAT are shared by all files.
void op_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) {
    fuse_reply_err(req, -g_vol.commit());
}

// The kernel does not pass a release error on to close(), which is why op_flush commits first. An
// unknown node has nothing to give back and is answered with 0.
void op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Node* n = g_vol.node(ino);
    fuse_reply_err(req, n ? -g_vol.closed(n, (fi->flags & O_ACCMODE) != O_RDONLY) : 0);
}

// Counts are in clusters. FAT has no inode table, so the file counts are only a bound drawn from
// the clusters.
void op_statfs(fuse_req_t req, fuse_ino_t) {
    struct statvfs v {};
    v.f_bsize = g_vol.cluster_bytes();
    v.f_frsize = g_vol.cluster_bytes();
    v.f_blocks = g_vol.clusters();
    v.f_bfree = g_vol.free_clusters();
    v.f_bavail = g_vol.free_clusters();
    v.f_files = g_vol.clusters();
    v.f_ffree = g_vol.free_clusters();
    v.f_namemax = 255;
    fuse_reply_statfs(req, &v);
}

// The bits shown through the extended attribute. A file with 0x21 yields 0x20, as its read-only
// bit shows in the mode; a folder with 0x13 yields 0x03. Zero means the attribute is absent, and
// op_getxattr and op_listxattr both rely on this so that they agree.
uint8_t stored_bits(const Node* n) {
    return uint8_t(n->attr & (kAttrHidden | kAttrSystem | kAttrArchive | (n->is_dir ? kAttrRo : 0)));
}

void op_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    Node* n = get(req, ino);
    if (!n) return;
    if (strcmp(name, kXattr) != 0 || !stored_bits(n)) {
        fuse_reply_err(req, ENODATA);
        return;
    }
    // The highest value is 27, so two digits and the NUL fit. A size of 0 asks only for the
    // length; the reply carries no NUL.
    char text[8];
    int len = snprintf(text, sizeof text, "%x", stored_bits(n));
    if (size == 0)
        fuse_reply_xattr(req, (size_t)len);
    else if (size < (size_t)len)
        fuse_reply_err(req, ERANGE);
    else
        fuse_reply_buf(req, text, (size_t)len);
}

void op_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
    Node* n = get(req, ino);
    if (!n) return;
    // A list of names needs the NUL after each, so sizeof, which counts it, is right here: 20
    // bytes.
    const size_t len = stored_bits(n) ? sizeof kXattr : 0;
    if (size == 0)
        fuse_reply_xattr(req, len);
    else if (size < len)
        fuse_reply_err(req, ERANGE);
    else
        fuse_reply_buf(req, kXattr, len);
}

void op_setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int) {
    Node* n = get(req, ino);
    if (!n) return;
    if (strcmp(name, kXattr) != 0) {
        fuse_reply_err(req, ENOTSUP);
        return;
    }
    // The value arrives with a length and no terminating NUL, which strtoul needs; the copy adds
    // it. Text after the digits is refused: "22" passes, "2g" gives EINVAL.
    std::string text(value, size);
    char* end = nullptr;
    unsigned long bits = strtoul(text.c_str(), &end, 16);
    if (text.empty() || (end && *end)) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    // A file's read-only bit belongs to its mode and is carried over, whatever the value says:
    // "23" on a writable file stores 22, on a read-only one 23. The mask drops bits that are not
    // the user's to set.
    const uint8_t keep = n->is_dir ? 0 : (n->attr & kAttrRo);
    const uint8_t mask = uint8_t(kAttrHidden | kAttrSystem | kAttrArchive | (n->is_dir ? kAttrRo : 0));
    fuse_reply_err(req, -g_vol.set_attr(n, uint8_t(keep | (bits & mask))));
}

void op_removexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
    Node* n = get(req, ino);
    if (!n) return;
    if (strcmp(name, kXattr) != 0) {
        fuse_reply_err(req, ENOTSUP);
        return;
    }
    // Removing the attribute clears the bits it shows; a file's read-only bit stays, since only a
    // mode change may alter it.
    const uint8_t keep = n->is_dir ? 0 : (n->attr & kAttrRo);
    fuse_reply_err(req, -g_vol.set_attr(n, keep));
}

// Returns false when the argument is another option, so the caller can try the next key; a
// malformed number ends the program. Base 0 accepts hexadecimal too: 0x100000 equals 1048576.
bool number_arg(const char* arg, const char* key, uint64_t& out) {
    size_t k = strlen(key);
    if (strncmp(arg, key, k) != 0) return false;
    char* end = nullptr;
    out = strtoull(arg + k, &end, 0);
    if (!end || *end) {
        fprintf(stderr, "qorfatfs: bad number in %s\n", arg);
        exit(2);
    }
    return true;
}

// libfuse splits options at commas and takes a backslash as an escape, so a path such as "a,b.img"
// must go in as "a\,b.img" to stay one value.
std::string escape_option(const std::string& s) {
    std::string r;
    for (char c : s) {
        if (c == ',' || c == '\\') r += '\\';
        r += c;
    }
    return r;
}

} // namespace

int main(int argc, char** argv) {
    setlocale(LC_CTYPE, "C.UTF-8");
    uint64_t offset = 0, size = 0;
    bool ro = false, foreground = false;
    std::vector<std::string> plain;
    // Arguments for libfuse alone. The server's own options stay out, as does -f, which the
    // session's parser does not know; it reaches fuse_daemonize instead.
    std::vector<std::string> fargs = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (number_arg(a, "--offset=", offset) || number_arg(a, "--size=", size)) continue;
        if (strcmp(a, "--ro") == 0) {
            ro = true;
        } else if (strcmp(a, "-f") == 0) {
            foreground = true;
        } else if (strcmp(a, "-d") == 0) {
            foreground = true;
            fargs.push_back(a);
        } else if (strcmp(a, "-o") == 0 && i + 1 < argc) {
            fargs.push_back("-o");
            fargs.push_back(argv[++i]);
        } else if (a[0] == '-') {
            fprintf(stderr, "qorfatfs: unknown option %s\n", a);
            return 2;
        } else {
            plain.push_back(a);
        }
    }
    if (plain.size() != 2) {
        fprintf(
            stderr,
            "usage: qorfatfs [--offset=BYTES] [--size=BYTES] [--ro] DEVICE MOUNTPOINT [-f] [-o OPTIONS]\n");
        return 2;
    }
    std::string why;
    // Opened before the server goes to the background, so that an error still reaches the terminal
    // and the exit code, and a relative path still resolves against the caller's folder.
    if (g_vol.open(plain[0], offset, size, ro, why) != 0) {
        fprintf(stderr, "qorfatfs: %s: %s\n", plain[0].c_str(), why.c_str());
        return 1;
    }
    // Shows the full path as the mount's source; if it cannot be resolved, the path as given is
    // used.
    char* real = realpath(plain[0].c_str(), nullptr);
    fargs.push_back("-o");
    fargs.push_back("fsname=" + escape_option(real ? real : plain[0]) + ",subtype=qorfatfs" +
                    (ro ? ",ro" : ""));
    free(real);
    // These pointers lead into the strings of fargs, which must neither change nor go away while
    // args is in use.
    std::vector<char*> av;
    for (auto& s : fargs) av.push_back(s.data());
    struct fuse_args args = FUSE_ARGS_INIT((int)av.size(), av.data());

    // Operations left null get libfuse's default answer. With no forget handler, lookup counts are
    // not tracked and the engine is not told when the kernel drops an inode number.
    fuse_lowlevel_ops ops{};
    ops.destroy = op_destroy;
    ops.lookup = op_lookup;
    ops.getattr = op_getattr;
    ops.setattr = op_setattr;
    ops.readdir = op_readdir;
    ops.open = op_open;
    ops.create = op_create;
    ops.mkdir = op_mkdir;
    ops.unlink = op_unlink;
    ops.rmdir = op_rmdir;
    ops.rename = op_rename;
    ops.read = op_read;
    ops.write = op_write;
    ops.flush = op_flush;
    ops.fsync = op_fsync;
    ops.release = op_release;
    ops.statfs = op_statfs;
    ops.getxattr = op_getxattr;
    ops.listxattr = op_listxattr;
    ops.setxattr = op_setxattr;
    ops.removexattr = op_removexattr;

    fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    if (!se) {
        g_vol.close();
        return 1;
    }
    int rc = 1;
    if (fuse_set_signal_handlers(se) == 0) {
        if (fuse_session_mount(se, plain[1].c_str()) == 0) {
            // Goes to the background only after mounting, so the command returns with the volume
            // in place and a failed mount is still reported.
            fuse_daemonize(foreground ? 1 : 0);
            // The single-threaded loop is required: the volume has no locks, and a multi-threaded
            // loop would run handlers on it at the same time.
            rc = fuse_session_loop(se) ? 1 : 0;
            fuse_session_unmount(se);
        } else {
            fprintf(stderr, "qorfatfs: cannot mount at %s\n", plain[1].c_str());
        }
        fuse_remove_signal_handlers(se);
    }
    fuse_session_destroy(se);
    g_vol.close(); // when the kernel never sent init (or destroy did not run)
    fuse_opt_free_args(&args);
    return rc;
}
