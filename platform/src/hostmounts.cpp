#include "hostmounts.h"

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <set>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace qor::hostmounts {

namespace {

// File-system types that hold no files of the user's.
const std::set<std::string, std::less<>> kPseudoTypes = {
    "binder", "binfmt_misc", "bpf",      "cgroup",  "cgroup2",    "configfs",   "debugfs",
    "devpts", "devtmpfs",    "efivarfs", "fusectl", "hugetlbfs",  "mqueue",     "nfsd",
    "nsfs",   "pipefs",      "proc",     "pstore",  "rpc_pipefs", "securityfs", "selinuxfs",
    "sockfs", "sysfs",       "tracefs",  "usbfs",   "xenfs",
};

// Where a tmpfs is the system's own (runtime state, shared memory), not a folder of files.
bool system_tmpfs_place(std::string_view mp) {
    for (std::string_view p : {"/run", "/dev", "/var/run", "/var/lock"})
        if (mp == p || (mp.size() > p.size() && mp.substr(0, p.size()) == p && mp[p.size()] == '/'))
            return true;
    return false;
}

std::string unescape(std::string_view s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
            s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            r += (char)((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            r += s[i];
        }
    }
    return r;
}

// Every mount point of /proc/self/mountinfo's text, with whether a pseudo file system is mounted there. A
// later mount at the same place covers an earlier one (an automount point, for one, holds the file system
// mounted over it).
using Mounts = std::map<std::string, bool, std::less<>>;
Mounts parse(const std::string& text) {
    Mounts pseudo;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        // id parent major:minor root mount-point options [optional...] - fstype source super-options
        std::vector<std::string_view> f;
        for (size_t i = 0; i < line.size();) {
            size_t j = line.find(' ', i);
            if (j == std::string_view::npos) j = line.size();
            f.push_back(line.substr(i, j - i));
            i = j + 1;
        }
        size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        if (f.size() < 5 || dash + 1 >= f.size()) continue;
        std::string mp = unescape(f[4]);
        std::string_view type = f[dash + 1];
        pseudo[mp] = kPseudoTypes.count(type) || (type == "tmpfs" && system_tmpfs_place(mp));
    }
    return pseudo;
}

class Table {
public:
    using Points = std::shared_ptr<const Mounts>;
    Points points() {
        std::lock_guard g(m_mu);
        if (m_fd < 0 && !m_failed) {
            m_fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
            m_failed = m_fd < 0;
            m_stale = true;
        }
        if (m_fd >= 0 && !m_stale) {
            // The kernel flags the file when the mount table changes.
            pollfd p{m_fd, POLLPRI, 0};
            if (poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR))) m_stale = true;
        }
        if (m_fd >= 0 && m_stale) {
            std::string text;
            char buf[16384];
            bool ok = lseek(m_fd, 0, SEEK_SET) == 0;
            ssize_t n;
            while (ok && (n = read(m_fd, buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
            if (ok && !text.empty()) {
                m_points = std::make_shared<const Mounts>(parse(text));
                m_stale = false;
            }
        }
        if (m_fd < 0 || m_stale) {
            static const Points fixed = std::make_shared<const Mounts>(
                Mounts{{"/proc", true}, {"/sys", true}, {"/dev", true}, {"/run", true}});
            return fixed;
        }
        return m_points;
    }

private:
    std::mutex m_mu;
    int m_fd = -1;
    bool m_failed = false;
    bool m_stale = true;
    Points m_points;
};

Table& table() {
    static Table* t = new Table; // kept for the life of the process
    return *t;
}

} // namespace

namespace {

// Whether the file system a path lies in (the one of its deepest mount point) is a pseudo one.
bool in_pseudo(const Mounts& mounts, std::string_view h) {
    size_t best = 0;
    bool pseudo = false;
    for (const auto& [mp, is] : mounts) {
        const bool holds = mp == "/" || h == mp ||
                           (h.size() > mp.size() && h.substr(0, mp.size()) == mp && h[mp.size()] == '/');
        if (holds && mp.size() >= best) {
            best = mp.size();
            pseudo = is;
        }
    }
    return pseudo;
}

} // namespace

int pseudo_place(const std::string& host) {
    if (host.empty() || host[0] != '/') return 0;
    std::string_view h = host;
    while (h.size() > 1 && h.back() == '/') h.remove_suffix(1);
    const auto mounts = table().points();
    if (!in_pseudo(*mounts, h)) return 0;
    // The mount point itself is an entry of its folder, unless that folder is hidden as well.
    const size_t cut = h.rfind('/');
    const std::string_view parent = cut == 0 ? std::string_view("/") : h.substr(0, cut);
    return mounts->count(h) && !in_pseudo(*mounts, parent) ? 1 : 2;
}

int pseudo_place_resolved(const std::string& host) {
    if (int p = pseudo_place(host)) return p;
    const size_t cut = host.rfind('/');
    if (cut == std::string::npos || cut == 0) return 0;
    // The folder's longest existing part with its links resolved, then the rest as given; the last name
    // is taken as it is (a link is an entry of its own folder).
    std::string head = host.substr(0, cut), tail = host.substr(cut + 1);
    while (head.size() > 1) {
        char buf[PATH_MAX];
        if (realpath(head.c_str(), buf)) {
            const std::string real = buf;
            if (real == head) return 0;
            return pseudo_place(real + (real == "/" ? "" : "/") + tail);
        }
        const size_t up = head.rfind('/');
        if (up == std::string::npos) return 0;
        tail = head.substr(up + 1) + "/" + tail;
        head.resize(up ? up : 1);
    }
    return 0;
}

} // namespace qor::hostmounts
