// The storage folder as jobs and loads share it (see image_store.h).
#include "image_store.h"

#include "QorDebug.h"
#include "QorHeap.h"
#include "QorPub.h"
#include "image_init.h"
#include "image_misc.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <zlib.h>

namespace {

// Filled by qor_img_store_load in the order of its found list and emptied by
// qor_img_store_begin_load and qor_img_store_forget. qor_img_skipped_volumes hands out a reference
// to this very list, so a caller that needs the entries past the next load must copy them.
std::vector<QOR_SKIPPED_VOLUME> g_skipped;
// Kept per thread: a text noted on another thread is not taken for the reason of the volume this
// thread is loading.
thread_local std::u16string g_last_error;

// An empty or null directory stays empty rather than becoming a lone backslash, so names built
// from it are relative to the current directory, not to the root.
std::u16string with_slash(const WCHAR* directory) {
    std::u16string d = directory ? directory : u"";
    if (!d.empty() && d.back() != u'\\') d += u'\\';
    return d;
}

// Copies the name into a string and frees the library's buffer at once, so callers own nothing. A
// null result becomes an empty string.
std::u16string volume_name(const WCHAR* directory, const WCHAR* basename, LONG volume) {
    WCHAR* s = libqorimg_create_image_name(directory, basename, volume);
    if (!s) return {};
    std::u16string name = s;
    libqorpub_xfree(s);
    return name;
}

std::u16string leaf(const std::u16string& path) {
    const size_t cut = path.rfind(u'\\');
    return cut == std::u16string::npos ? path : path.substr(cut + 1);
}

// Asks for the attributes only and opens nothing, so it also holds for a file another process has
// open.
bool present(const std::u16string& path) {
    return !path.empty() && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool all_digits(std::u16string_view v) {
    return !v.empty() && std::all_of(v.begin(), v.end(), [](WCHAR c) { return c >= u'0' && c <= u'9'; });
}

// The files of the folder named base name + digits + tail (case-insensitive), by number.
std::map<LONG, std::u16string> scan(const WCHAR* directory, const WCHAR* basename,
                                    const std::u16string& tail) {
    // Keyed by number, so callers walk the volumes in ascending order whatever order the file
    // system lists them in. Two names of one number, such as 7 and 007, give one entry: emplace
    // keeps the first found.
    std::map<LONG, std::u16string> found;
    const std::u16string dir = with_slash(directory), base = basename ? basename : u"";
    const std::u16string pattern = dir + base + u"*" + tail;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return found;
    do {
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        const std::u16string_view name = data.cFileName;
        // The size test demands at least one character between base name and tail and keeps the
        // substr calls below in range. The names are compared again because the wildcard alone
        // says nothing about what stands between the two.
        if (name.size() <= base.size() + tail.size() || !qor_iequal(name.substr(0, base.size()), base) ||
            !qor_iequal(name.substr(name.size() - tail.size()), tail))
            continue;
        // With base "vxbackup" (8) and tail ".vyx" (4), "vxbackup12.vyx" has 14 characters, which
        // leaves 2: "12". A name such as "vxbackup_a.vyx" gets this far and falls at the digit
        // test.
        const std::u16string_view digits = name.substr(base.size(), name.size() - base.size() - tail.size());
        // Ten digits hold the largest LONG, 2147483647, and cannot overflow the 64-bit sum below;
        // what is still too large for a LONG is dropped after it.
        if (!all_digits(digits) || digits.size() > 10) continue;
        long long n = 0;
        for (WCHAR c : digits) n = n * 10 + (c - u'0');
        if (n > 0x7FFFFFFF) continue;
        found.emplace((LONG)n, dir + std::u16string(name));
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return found;
}

// ---- a look at one volume's header ----

struct Peek {
    // The header may be relied on only while this is true; otherwise reason says which test
    // failed.
    bool intact = false;
    VYX_IMAGE_HEADER h{};
    std::u16string reason; // why the header is not intact
};

// Reads the header without a message; opened sharing everything, so a job that writes the volume is never
// in its way (nor it in the job's).
Peek peek_volume(const std::u16string& path, LONG number) {
    Peek p;
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        p.reason = qor_format(u"the file cannot be opened (error %lu)", GetLastError());
        return p;
    }
    // Read into a local first: the checksum routine gets the address of the checksum field inside
    // this same buffer, and the header goes to the result only after all tests.
    alignas(8) VYX_IMAGE_HEADER h;
    DWORD got = 0;
    const BOOL ok = ReadFile(f, &h, sizeof h, &got, nullptr);
    CloseHandle(f);
    DWORD* sum = reinterpret_cast<DWORD*>(reinterpret_cast<BYTE*>(&h) + offsetof(VYX_IMAGE_HEADER, checksum));
    // The order matters: size, then checksum, then magic, so the fields tested after them come
    // from a whole header. The volume number comes last and catches an intact file that stands
    // under another volume's name.
    if (!ok || got != sizeof h)
        p.reason = u"the file is shorter than a volume header";
    else if (!libqorimg_check_struct_sum32(&h, (int)sizeof h, sum))
        p.reason = u"the header's checksum is wrong";
    else if (std::memcmp(h.magic, VYX_IMAGE_MAGIC, sizeof h.magic) != 0)
        p.reason = u"the header's magic is wrong";
    else if (h.num_disks < 1 || h.num_disks > VYX_MAX_DISKS)
        p.reason = qor_format(u"the header names %lu disks", h.num_disks);
    else if (h.total_vol > VYX_MAX_VOLUMES)
        p.reason = qor_format(u"the header names %lu volumes", h.total_vol);
    else if (h.volume != (DWORD)number)
        p.reason = qor_format(u"the header is that of volume %lu", h.volume);
    else
        p.intact = true;
    p.h = h;
    return p;
}

// From version 3.0 on, main_vol and total_vol are used to tell which snapshot a volume belongs to
// and whether it is complete; before that they are not consulted.
bool described_by_header(const VYX_IMAGE_HEADER& h) {
    return !qor_img_version_before(h.version_major, h.version_minor, 3, 0);
}

// The volume number alone does not tie a volume to its main volume, since numbers are used again
// after an overwrite; signature, time and first volume must all agree.
bool same_snapshot(const VYX_IMAGE_HEADER& a, const VYX_IMAGE_HEADER& b) {
    return a.signature == b.signature && a.time == b.time && a.first_vol == b.first_vol;
}

// Only Unfinished lets qor_img_remove_unfinished delete a file. A doubtful volume must therefore
// become Damaged, which is reported and kept.
enum class State { Pass, Unfinished, Damaged };

struct Judged {
    State state = State::Pass;
    std::u16string reason;
    Peek peek;
};

// What a volume of the folder is, given the headers of all of them.
Judged judge(LONG number, const std::map<LONG, Peek>& peeks) {
    // The number must be a key of peeks, or at() throws. The map must hold the whole folder: a
    // main volume left out of it would make its other volumes look damaged.
    Judged j;
    j.peek = peeks.at(number);
    const Peek& p = j.peek;
    if (!p.intact) {
        j.state = State::Damaged;
        j.reason = p.reason;
        return j;
    }
    const VYX_IMAGE_HEADER& h = p.h;
    if (!described_by_header(h)) return j; // older versions: every volume stands alone
    // A volume that names itself is the main one, and its own header tells whether the snapshot
    // was completed. For others, say volume 5 with main_vol 3, the header of volume 3 decides.
    if (h.main_vol == h.volume) {
        if (h.flag == 0 && h.total_vol == 0) {
            j.state = State::Unfinished;
            j.reason =
                u"its snapshot is not complete: the job that wrote it did not end, or is still running";
        }
        return j;
    }
    auto main = peeks.find((LONG)h.main_vol);
    if (main == peeks.end()) {
        j.state = State::Damaged;
        j.reason = qor_format(u"the snapshot's first volume %lu is missing", h.main_vol);
    } else if (main->second.intact && same_snapshot(main->second.h, h)) {
        if (main->second.h.flag == 0 && main->second.h.total_vol == 0) {
            j.state = State::Unfinished;
            j.reason =
                u"its snapshot is not complete: the job that wrote it did not end, or is still running";
        }
    } else if (main->second.intact) {
        j.state = State::Damaged;
        j.reason = qor_format(u"volume %lu holds another snapshot than this volume's", h.main_vol);
    }
    return j; // a damaged first volume is listed itself
}

std::map<LONG, Peek> peek_all(const std::map<LONG, std::u16string>& files) {
    std::map<LONG, Peek> peeks;
    for (const auto& [n, path] : files) peeks.emplace(n, peek_volume(path, n));
    return peeks;
}

// A write that succeeds but stores fewer bytes than asked counts as a failure.
bool write_all(HANDLE f, const std::string& text) {
    DWORD done = 0;
    return WriteFile(f, text.data(), (DWORD)text.size(), &done, nullptr) && done == text.size();
}

// The text the checksum is taken over, ending in a line break. With no older volumes the line is a
// bare "older=", which the reader accepts as an empty list.
std::string journal_body(const QOR_SWAP_PLAN& plan) {
    std::string body = "QORSWAP 1\n";
    body += "first=" + std::to_string(plan.first) + "\n";
    body += "last=" + std::to_string(plan.last) + "\n";
    body += "older=";
    for (size_t i = 0; i < plan.older.size(); ++i) body += (i ? " " : "") + std::to_string(plan.older[i]);
    body += "\n";
    return body;
}

// Eight upper-case digits with leading zeros, so 0x1A2B gives "00001A2B". The reader compares the
// check as text, so writer and reader must both use this form.
std::string hex32(DWORD v) {
    char s[9];
    snprintf(s, sizeof s, "%08X", (unsigned)v);
    return s;
}

// Replaces a file that already has the target name, and with write-through does not return before
// the move has reached the disk, which keeps the renames of a swap in order there.
bool move(const std::u16string& from, const std::u16string& to) {
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
}

// A file that is already gone counts as removed, so steps done before an interruption do not fail
// here.
bool remove_file(const std::u16string& path) {
    return DeleteFileW(path.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
}

} // namespace

// ---- the folder lock ----

HANDLE qor_img_lock_folder(const WCHAR* directory) {
    if (!directory || !directory[0]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // No access rights are asked for, as only the identity is read. Backup semantics are needed to
    // open a directory at all.
    HANDLE dir = CreateFileW(directory, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (dir == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL known = GetFileInformationByHandle(dir, &info);
    // Taken before CloseHandle, which may change the last error.
    const DWORD err = GetLastError();
    CloseHandle(dir);
    if (!known) {
        SetLastError(err);
        return nullptr;
    }
    // Serial 1234ABCD with index parts 10000 and 2A gives
    // "Global\QorImgFolder-1234ABCD-000100000000002A". The Global prefix makes the name one for
    // all sessions of the machine.
    const std::u16string name =
        qor_format(u"Global\\QorImgFolder-%08lX-%08lX%08lX", info.dwVolumeSerialNumber, info.nFileIndexHigh,
                   info.nFileIndexLow);
    HANDLE m = CreateMutexW(nullptr, FALSE, name.c_str());
    if (!m) return nullptr;
    // A timeout of zero only tries. The mutex belongs to the thread, not the process: the owning
    // thread would get it again, and each success needs its own unlock.
    const DWORD w = WaitForSingleObject(m, 0);
    if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) return m; // a holder that died left it to us
    CloseHandle(m);
    SetLastError(ERROR_BUSY);
    return nullptr;
}

void qor_img_unlock_folder(HANDLE lock) {
    // Released before it is closed; closing the handle alone would leave the mutex owned by this
    // thread while other handles to it exist.
    if (!lock) return;
    ReleaseMutex(lock);
    CloseHandle(lock);
}

// ---- the swap journal ----

std::u16string qor_img_swap_journal_name(const WCHAR* directory, const WCHAR* basename) {
    return with_slash(directory) + (basename ? basename : u"") + QOR_IMG_SWAP_EXT;
}

int qor_img_write_swap_journal(const WCHAR* directory, const WCHAR* basename, const QOR_SWAP_PLAN& plan) {
    const std::u16string name = qor_img_swap_journal_name(directory, basename);
    const std::string body = journal_body(plan);
    // The check line comes last and covers everything before it, so a text cut at any point lacks
    // a matching check.
    const std::string text =
        body +
        "check=" + hex32((DWORD)crc32(0L, reinterpret_cast<const Bytef*>(body.data()), (uInt)body.size())) +
        "\n";
    HANDLE f =
        CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return -1;
    // The flush is part of success: the caller renames volumes on the strength of this file, so it
    // must be on the disk first.
    const bool ok = write_all(f, text) && FlushFileBuffers(f);
    // Saved here because closing and deleting below may replace the error the caller is to see.
    const DWORD err = GetLastError();
    CloseHandle(f);
    if (ok) return 0;
    DeleteFileW(name.c_str());
    SetLastError(err);
    return -1;
}

int qor_img_remove_swap_journal(const WCHAR* directory, const WCHAR* basename) {
    return remove_file(qor_img_swap_journal_name(directory, basename)) ? 0 : -1;
}

bool qor_img_read_swap_journal(const WCHAR* directory, const WCHAR* basename, QOR_SWAP_PLAN* plan,
                               bool* exists) {
    *exists = false;
    const std::u16string name = qor_img_swap_journal_name(directory, basename);
    HANDLE f = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    *exists = true;
    std::string text;
    char buf[4096];
    DWORD got = 0;
    // Reading stops at 1 MiB, which bounds the memory a file that is no journal can take.
    while (text.size() < (1u << 20) && ReadFile(f, buf, sizeof buf, &got, nullptr) && got)
        text.append(buf, got);
    CloseHandle(f);
    const size_t at = text.rfind("check=");
    if (at == std::string::npos || text.compare(0, 10, "QORSWAP 1\n") != 0) return false;
    const std::string body = text.substr(0, at);
    const std::string sum =
        hex32((DWORD)crc32(0L, reinterpret_cast<const Bytef*>(body.data()), (uInt)body.size()));
    // The rest of the text must be exactly the eight digits and a line break; a missing end or
    // anything after it makes the journal unreadable. The 6 is the length of "check=".
    if (text.compare(at + 6, std::string::npos, sum + "\n") != 0) return false;
    QOR_SWAP_PLAN p;
    bool first = false, last = false, older = false;
    // Starts after "QORSWAP 1\n", which is 10 characters long and was compared above.
    size_t line = 10;
    while (line < body.size()) {
        size_t end = body.find('\n', line);
        if (end == std::string::npos) return false;
        const std::string l = body.substr(line, end - line);
        line = end + 1;
        const size_t eq = l.find('=');
        if (eq == std::string::npos) return false;
        // A key not named below is passed over without an error.
        const std::string key = l.substr(0, eq), value = l.substr(eq + 1);
        if (key == "first") {
            p.first = (LONG)strtol(value.c_str(), nullptr, 10);
            first = true;
        } else if (key == "last") {
            p.last = (LONG)strtol(value.c_str(), nullptr, 10);
            last = true;
        } else if (key == "older") {
            const char* c = value.c_str();
            while (*c) {
                char* next = nullptr;
                // strtol stops at the space after a number: "0 1 2 5" takes four rounds. If it
                // does not advance, the text is no number and the plan is refused.
                const long n = strtol(c, &next, 10);
                if (next == c) return false;
                p.older.push_back((LONG)n);
                c = next;
                while (*c == ' ') ++c;
            }
            older = true;
        }
    }
    // All three keys must be there and the range must hold at least one volume, so a default plan,
    // with last -1, never passes. The caller's plan is written only after this test.
    if (!first || !last || !older || p.first < 0 || p.last < p.first) return false;
    *plan = p;
    return true;
}

// Works out from the files alone how far the swap came, as the journal does not record progress.
// It then goes back or forward and removes the journal last, once every step has succeeded.
int qor_img_settle_swap(const WCHAR* directory, const WCHAR* basename) {
    QOR_SWAP_PLAN plan;
    bool exists = false;
    if (!qor_img_read_swap_journal(directory, basename, &plan, &exists)) {
        if (!exists) return 0;
        // Cut short while it was written: no rename had begun.
        QOR_TRACE(TRACE_WARN, 0, u"an unreadable swap journal in %s is removed", directory);
        return qor_img_remove_swap_journal(directory, basename) == 0 ? 1 : -1;
    }
    auto final_name = [&](LONG n) { return volume_name(directory, basename, n); };
    // The older volumes are put aside before any new one is renamed, so a missing temporary file
    // proves that stage is over. For volumes 0 to 3 the first to go is that of volume 3; while all
    // four exist, the swap is rolled back.
    bool placed = false; // a new volume has taken its place: the older ones are all aside
    for (LONG k = plan.first; k <= plan.last; ++k)
        if (!present(final_name(k) + QOR_IMG_TEMP_SUFFIX)) placed = true;
    bool ok = true;
    if (!placed) {
        // Roll back: the job never ended, the older chain returns.
        for (LONG n : plan.older) {
            const std::u16string f = final_name(n);
            // The move comes before "&& ok", so one failure does not keep the other older volumes
            // from returning. An older volume without its ".old" file had not been renamed yet.
            if (present(f + QOR_IMG_OLD_SUFFIX)) ok = move(f + QOR_IMG_OLD_SUFFIX, f) && ok;
        }
        // Temporary files go only when all older volumes are back. After a failed move they all
        // stay, so the next try still decides to roll back.
        for (LONG k = plan.first; ok && k <= plan.last; ++k)
            ok = remove_file(final_name(k) + QOR_IMG_TEMP_SUFFIX) && ok;
    } else {
        // Finish: the rest of the new volumes take their places, the first one last; the older ones go.
        for (LONG k = plan.last; k >= plan.first; --k) {
            const std::u16string f = final_name(k);
            // A volume without a temporary file is already in place and is left alone.
            if (present(f + QOR_IMG_TEMP_SUFFIX)) ok = move(f + QOR_IMG_TEMP_SUFFIX, f) && ok;
        }
        // The older files are deleted only once every new volume has its name; until then they are
        // kept.
        for (LONG n : plan.older)
            if (ok) ok = remove_file(final_name(n) + QOR_IMG_OLD_SUFFIX);
    }
    QOR_TRACE(ok ? TRACE_WARN : TRACE_ERROR, 0, u"the swap of snapshot volumes %ld-%ld in %s was %s%s",
              plan.first, plan.last, directory, placed ? u"finished" : u"rolled back",
              ok ? u"" : u" in part");
    // The journal stays, so a later load or job finds it and tries again.
    if (!ok) return -1;
    return qor_img_remove_swap_journal(directory, basename) == 0 ? 1 : -1;
}

// ---- unfinished volumes ----

int qor_img_remove_unfinished(const WCHAR* directory, const WCHAR* basename) {
    int removed = 0;
    const std::map<LONG, std::u16string> files = scan(directory, basename, VYX_IMAGE_EXT);
    // All headers are read before the first deletion, so deleting one volume does not change how
    // the others are judged.
    const std::map<LONG, Peek> peeks = peek_all(files);
    // The main volume last: what is left of a removal cut short is still seen as unfinished.
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        // Take volumes 3 (main), 4 and 5: they go as 5, 4, 3. With 3 deleted first, an
        // interruption would leave 4 and 5 without their main volume, hence Damaged, and no later
        // job would remove them.
        const Judged j = judge(it->first, peeks);
        if (j.state != State::Unfinished) continue;
        if (DeleteFileW(it->second.c_str())) {
            ++removed;
            QOR_TRACE(TRACE_WARN, 0, u"removed %s: %s", it->second.c_str(), j.reason.c_str());
        } else {
            QOR_TRACE(TRACE_WARN, 0, u"removing %s failed (error %lu)", it->second.c_str(), GetLastError());
        }
    }
    // Temporary volumes of an overwrite: only a journal makes them part of a swap.
    QOR_SWAP_PLAN plan;
    // Only the journal's existence counts here: one that cannot be parsed also keeps the temporary
    // files.
    bool journal = false;
    qor_img_read_swap_journal(directory, basename, &plan, &journal);
    if (!journal)
        for (const auto& [n, path] :
             scan(directory, basename, std::u16string(VYX_IMAGE_EXT) + QOR_IMG_TEMP_SUFFIX))
            if (DeleteFileW(path.c_str())) ++removed;
    return removed;
}

// Ascending order makes the lowest-numbered match win. Damaged headers, those with a flag set,
// unfinished main volumes and later volumes of a snapshot are passed over.
DWORD qor_img_folder_signature(const WCHAR* directory, const WCHAR* basename) {
    for (const auto& [n, path] : scan(directory, basename, VYX_IMAGE_EXT)) {
        const Peek p = peek_volume(path, n);
        if (!p.intact || p.h.flag) continue;
        if (!described_by_header(p.h) || (p.h.main_vol == p.h.volume && p.h.total_vol != 0))
            return p.h.signature;
    }
    return 0;
}

const std::vector<QOR_SKIPPED_VOLUME>& qor_img_skipped_volumes() {
    return g_skipped;
}

// ---- the load's side ----

void qor_img_store_begin_load(const WCHAR* directory, const WCHAR* basename) {
    g_skipped.clear();
    QOR_SWAP_PLAN plan;
    bool journal = false;
    // A first look without the lock, so a folder with no journal costs no locking.
    // qor_img_settle_swap reads it again under the lock, because the job may have ended its swap
    // in between.
    qor_img_read_swap_journal(directory, basename, &plan, &journal);
    if (!journal) return;
    // A job that holds the folder may be in its swap right now: then the journal is its own.
    HANDLE lock = qor_img_lock_folder(directory);
    if (!lock) return;
    qor_img_settle_swap(directory, basename);
    qor_img_unlock_folder(lock);
}

void qor_img_store_load(_STORAGE_DATA_* s, const std::vector<QOR_FOUND_VOLUME>& found, BOOL only_complete,
                        QOR_LOAD_ONE load) {
    // Every header is read before the first volume is loaded, so a volume can be judged by its
    // main volume wherever that stands in the list.
    std::map<LONG, Peek> peeks;
    for (const QOR_FOUND_VOLUME& f : found)
        if (f.number <= 0x7FFFFFFF) peeks.emplace((LONG)f.number, peek_volume(f.path, (LONG)f.number));
    for (const QOR_FOUND_VOLUME& f : found) {
        // Too large for the LONG keys of the map, so it is loaded without being judged or listed.
        if (f.number > 0x7FFFFFFF) {
            load(s, f.path.c_str(), only_complete);
            continue;
        }
        const LONG n = (LONG)f.number;
        const Judged j = judge(n, peeks);
        if (j.state == State::Unfinished) {
            g_skipped.push_back({leaf(f.path), n, QOR_SKIP_UNFINISHED, j.reason});
            continue;
        }
        // Emptied before each load, so a text found afterwards belongs to this volume and not to
        // an earlier one.
        g_last_error.clear();
        load(s, f.path.c_str(), only_complete);
        // A damaged volume is still given to load, but the list keeps the reason found in the
        // headers rather than the load's own.
        if (j.state == State::Damaged) {
            g_skipped.push_back({leaf(f.path), n, QOR_SKIP_DAMAGED, j.reason});
            continue;
        }
        // A main volume that passed the look must now stand for a complete snapshot of the storage.
        const VYX_IMAGE_HEADER& h = j.peek.h;
        const bool main = !described_by_header(h) || h.main_vol == h.volume;
        if (!main) continue;
        bool loaded = false;
        // load returns nothing, so success is read from the storage: a complete snapshot must now
        // carry this volume's number. Otherwise the noted error text becomes the reason, or a
        // general one if none was noted.
        for (DWORD i = 0; i < s->snap_count && !loaded; ++i)
            loaded = s->snap_vector[i]->complete && s->snap_vector[i]->volume == (DWORD)n;
        if (!loaded)
            g_skipped.push_back(
                {leaf(f.path), n, QOR_SKIP_DAMAGED,
                 g_last_error.empty() ? std::u16string(u"it could not be loaded") : g_last_error});
    }
}

void qor_img_store_forget() {
    g_skipped.clear();
}

// Each call replaces the text before it, so the last error noted during a load is the one listed.
// It must be called on the thread that runs the load.
void qor_img_store_note_error(const std::u16string& text) {
    g_last_error = text;
}
