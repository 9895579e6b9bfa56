// Tests only: a scripted channel for the image reader (records every box, answers questions from a
// script: Cancel, which is Abort, when the script is empty), host folders as the system sees them, and
// reading an image partition back against the contents the test builder wrote.
#pragma once
#include "QorGui.h"
#include "image.h"
#include "image_init.h"
#include "image_misc.h"
#include "img_test_builder.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace imgtest {

class Channel {
public:
    struct Box {
        DWORD type, buttons;
        std::u16string text;
    };

    // every_report: no reported flag, so every report is shown (and recorded), not only the first.
    explicit Channel(bool every_report = true) {
        m_ops = *libqorpub_get_thread_gui_ops();
        m_ops.throw_dlg.proc = throw_dlg;
        record.ops = &m_ops;
        current() = this;
        libqorimg_set_thread_gui(&record, buffer, every_report ? nullptr : &reported);
    }
    ~Channel() {
        libqorimg_set_thread_gui(nullptr, nullptr, nullptr);
        current() = nullptr;
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Engine reports (DLG_ERROR with OK), in order.
    std::vector<std::u16string> errors() const {
        std::vector<std::u16string> v;
        for (const Box& b : boxes)
            if (b.type == DLG_ERROR && b.buttons == DLG_OK) v.push_back(b.text);
        return v;
    }
    // Questions with Abort, Retry and Ignore.
    std::vector<std::u16string> questions() const {
        std::vector<std::u16string> v;
        for (const Box& b : boxes)
            if (b.buttons == (DLG_RETRY | DLG_IGNORE | DLG_CANCEL)) v.push_back(b.text);
        return v;
    }
    // Some report contains the text.
    bool error_has(const std::u16string& part) const {
        for (const auto& t : errors())
            if (t.find(part) != std::u16string::npos) return true;
        return false;
    }
    void clear() {
        boxes.clear();
        reported = 0;
    }

    THREAD_GUI_DATA record{};
    WCHAR buffer[QOR_MSG_BUFFER_CHARS]{};
    int reported = 0;
    std::vector<Box> boxes;
    std::deque<DWORD> answers;
    std::function<void()> on_question; // runs before a question is answered

private:
    static Channel*& current() {
        static Channel* p = nullptr;
        return p;
    }
    static DWORD throw_dlg(THREAD_GUI_DATA*, DWORD type, DWORD buttons, const WCHAR* format,
                           const qor::fmt::Arg* args, size_t count) {
        Channel* c = current();
        std::u16string text;
        qor::fmt::vformat(text, format, args, count);
        c->boxes.push_back({type, buttons, text});
        if (buttons == DLG_OK) return DLG_OK;
        if (c->on_question) c->on_question();
        if (c->answers.empty()) return DLG_CANCEL;
        const DWORD a = c->answers.front();
        c->answers.pop_front();
        return a;
    }

    THREAD_GUI_OPS m_ops{};
};

// A host path as the system sees it (through Z:, the host root), with backslashes.
inline std::u16string win(const std::string& host) {
    std::u16string w = u"Z:";
    for (char c : host) w += c == '/' ? u'\\' : (char16_t)(unsigned char)c;
    return w;
}
inline std::u16string win_dir(const std::string& host) {
    return win(host) + u"\\";
}

// The contents a chain shows at sector s: the newest member (first) whose runs hold it, else zeros.
inline void expected_sector(const std::vector<const Part*>& chain, uint32_t s, uint8_t* out) {
    for (const Part* p : chain)
        for (const flat_run& r : p->runs)
            if (s >= r.Begin && s - r.Begin < r.Number) {
                if (p->content)
                    p->content(s, out);
                else
                    sector_bytes(p->tag, s, p->random, out);
                return;
            }
    std::memset(out, 0, 512);
}

// Reads sectors [0, sectors) through the partition's operations in chunks of `chunk` sectors and
// compares every sector. Returns the number of sectors that differ (0: all read back).
inline uint64_t compare_partition(BACKUP_PARTITION_INFO* part, const std::vector<const Part*>& chain,
                                  uint64_t sectors, DWORD chunk) {
    std::vector<uint8_t> got((size_t)chunk * 512), want(512);
    uint64_t bad = 0;
    for (uint64_t s = 0; s < sectors; s += chunk) {
        const DWORD n = (DWORD)std::min<uint64_t>(chunk, sectors - s);
        const INT r = part->ops->read_sectors(part, s, n, got.data());
        if (r != (INT)n) {
            ADD_FAILURE() << "short read at sector " << s << ": " << r << " of " << n;
            return sectors;
        }
        for (DWORD k = 0; k < n; ++k) {
            expected_sector(chain, (uint32_t)(s + k), want.data());
            if (std::memcmp(got.data() + (size_t)k * 512, want.data(), 512) != 0) ++bad;
        }
    }
    return bad;
}

// The image partitions of a snapshot in walk order, extended partitions left out.
inline std::vector<BACKUP_PARTITION_INFO*> image_parts(SNAP_DATA* snap) {
    std::vector<BACKUP_PARTITION_INFO*> v;
    for (_DISK_INFOMATION* d = snap ? snap->disks : nullptr; d; d = d->next)
        for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(d, nullptr); p;
             p = qor_disk_next_partition(d, p))
            if (!(p->on_image.flags & PART_FLAG_EXTENDED)) v.push_back(p);
    return v;
}

} // namespace imgtest
