// bak_driver: takes a disk snapshot, lists a folder's snapshots or reads a snapshot's partition out to a
// raw file, through the exports of QorDisk, QorImg and QorBak, for end-to-end tests and the benchmark.
// See kUsage and bak_driver.md.
#include "QorGui.h"
#include "QorLang.h"
#include "backup.h"
#include "disk_list.h"
#include "fstype.h"
#include "image.h"
#include "image_store.h"
#include "image_misc.h"
#include "partition_move.h"
#include "pipeline.h"
#include "restore.h"
#include "restoredisk.h"
#include "validate.h"
#include "win_disk.h"

#include <qorwin.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// Printed on stdout by -h and --help, and on stderr by Usage after the reason. The parser in main
// does not read this text, so a new option without a value must also go into main's flags list, or
// it would take the next argument as its value.
const char kUsage[] =
    "usage: bak_driver.exe COMMAND [OPTIONS]\n"
    "\n"
    "Drives the disk backup engine (QorBak.dll) and the image reader (QorImg.dll) on the machine that\n"
    "TOLVAN_MACHINE describes. Paths are Windows paths of that machine; a path starting with '/' is a host\n"
    "path (seen through Z:).\n"
    "\n"
    "Commands:\n"
    "  backup  --folder DIR --select PART [--select PART ...]\n"
    "          [--type baseline|incremental|differential] [--level 0|1|2] [--volume BYTES]\n"
    "          [--name BASE] [--comment TEXT] [--vss] [--overwrite] [--threads N] [--buffers B]\n"
    "          PART is a drive letter (D or D:) or DISK/START (disk number, first sector).\n"
    "          --vss takes a shadow copy of each partition (bWinpe 0); without it none is taken.\n"
    "          An incremental or differential loads the folder's snapshots first.\n"
    "          --threads and --buffers fix the compress threads (1-4) and the buffer count B.\n"
    "  list    --folder DIR [--name BASE]\n"
    "          one SNAPSHOT line per snapshot and one PART line per partition of it; first a DAMAGED\n"
    "          line per volume that could not be loaded (the exit status is then 1) and an UNFINISHED\n"
    "          line per volume of a job that did not end\n"
    "  read    --folder DIR --snapshot FIRST --start SECTOR --out HOSTFILE [--disk INDEX] [--name BASE]\n"
    "          writes every sector of the partition at START of the snapshot whose first volume is FIRST\n"
    "          (sectors the chain does not store read as zeros); INDEX picks the snapshot's disk (0-based)\n"
    "          when partitions of two disks start at the same sector\n"
    "  restore --folder DIR --snapshot FIRST --start SECTOR (--to PART | --whole-disk N)\n"
    "          [--disk INDEX] [--by-sector 0|1] [--mbr] [--active] [--vss] [--name BASE]\n"
    "          writes the partition at START of the snapshot onto PART (default by sector), or every\n"
    "          partition of the snapshot's disk INDEX onto disk N with new partition tables\n"
    "  clone   --from PART --to PART [--by-sector 0|1] [--vss]\n"
    "  clone   --whole-disk FROM --to N [--place DEV=START-END ...] [--vss]\n"
    "          every partition of disk FROM onto disk N with new partition tables\n"
    "  place   (the restore --whole-disk or clone --whole-disk options) --place DEV=START-END ...\n"
    "          places the restore disk's partitions without writing: a PLACE line per request (placed\n"
    "          range or REFUSED) and a LAYOUT line per partition\n"
    "          --place DEV=START-END (restore and clone --whole-disk too, repeatable): moves and resizes\n"
    "          partition DEV of the new layout; an extended partition's logicals follow it\n"
    "  validate --folder DIR --snapshot FIRST [--name BASE]\n"
    "          --wait MS: the waits after a partition-table reload (default 5000 and 2000 ms)\n"
    "          restore, clone and validate print 'RESULT: n' (wParam) and 'OUTCOME: n' (lParam: 0 done,\n"
    "          1 done with errors, -1 failed, -2 canceled); exit status 0 only for OUTCOME 0\n"
    "\n"
    "Common options:\n"
    "  --app DIR      the program folder (where Settings.ini is read)\n"
    "  --retry        answer Retry to retry questions (default Cancel)\n"
    "  --quiet        print only boxes and results\n"
    "\n"
    "Output: 'INFO: ' lines of the progress window, 'BOX n: ' for each message box (n its MB_ style),\n"
    "then 'FIRST_VOLUME: n', 'RESULT: n' (the WM_WORK_FINISHED value) and 'ELAPSED: s'.\n"
    "Exit status: 0 success, 1 the job or the command failed, 2 bad usage.\n";

// Flushes after each piece, so a test reading the driver through a pipe sees lines as they happen
// and what was printed before an abrupt end is not lost in the stdio buffer.
void Print(const std::string& text) {
    fputs(text.c_str(), stdout);
    fflush(stdout);
}

std::u16string WinPath(const std::string& arg, bool folder) {
    std::u16string w = qor_from_utf8(arg);
    if (!w.empty() && w[0] == u'/') {
        for (auto& c : w)
            if (c == u'/') c = u'\\';
        w = u"Z:" + w;
    }
    if (folder && !w.empty() && w.back() != u'\\') w += u'\\';
    return w;
}

// The parsed command line. values keeps each occurrence of an option in order, so the repeatable
// --select and --place walk the whole vector, while Get takes the last one: --level 0 --level 2
// gives 2. An entry comes into being together with its first value, so back() in Get always has an
// element.
struct Args {
    std::string command;
    std::map<std::string, std::vector<std::string>> values;
    std::map<std::string, bool> flags;
    bool Has(const std::string& k) const { return values.count(k) || flags.count(k); }
    std::string Get(const std::string& k, const std::string& def = "") const {
        auto it = values.find(k);
        return it == values.end() ? def : it->second.back();
    }
};

// Returns the exit status for bad usage so that a caller can end with "return Usage(...)". The
// commands call it before they create a Window, scan disks or load an image, so there is nothing
// to undo on that path.
int Usage(const std::string& why) {
    fputs(qor_formatA("bak_driver: %s\n\n%s", why.c_str(), kUsage).c_str(), stderr);
    return 2;
}

// main calls this once, after the arguments are parsed and before a command is chosen, so it runs
// ahead of every disk scan and image load.
void RegisterFileSystems() {
    qor_file_system_unknow_init();
    qor_file_system_fat16_init();
    qor_file_system_fat32_init();
    qor_file_system_ntfs_init();
}

// The progress window of the driver: the channel's owner on the main thread, printing what it shows.
class Window {
public:
    // PrintInfo finds the info text by ID_INFO, so the three ids must stay distinct within the
    // owner.
    enum { ID_PROMPT = 1, ID_SUB_PROMPT, ID_INFO = 10 };
    // Sets up the record first, then the controls, then enters their handles in the record, and
    // last hooks the two callbacks. Both callbacks capture this and the libraries are handed
    // addresses of members, so a Window must stay where it was built and must not be copied or
    // moved.
    explicit Window(const Args& a) : m_quiet(a.Has("quiet")), m_retry(a.Has("retry")) {
        libqorpub_init_thread_gui_data(&record);
        libqorpub_set_strings(&record, nullptr, nullptr, nullptr, nullptr, nullptr, u"bak_driver");
        HWND prompt = owner.add_control(ID_PROMPT), sub = owner.add_control(ID_SUB_PROMPT);
        HWND info = owner.add_control(ID_INFO);
        // The driver has only a prompt, a sub prompt and an info control besides the owner window;
        // the slots for other controls are passed as null.
        libqorpub_set_window_handle(&record, prompt, sub, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, owner.hwnd(), info);
        owner.on_message = [this](UINT msg, WPARAM w, LPARAM l) -> LRESULT {
            if (msg == WM_IDLE_UPDATE_PROGRESS) {
                // The record's own handler brings the controls up to date first; PrintInfo then
                // prints what that added to the info text.
                record.ops->idle_update_progress(&record);
                PrintInfo();
                return 0;
            }
            // The handler's return value becomes the answer to the message, which is how a box's
            // result gets back to whoever sent it.
            if (msg == WM_IDLE_POPUP_DIALOG) return record.ops->idle_popup_dialog(&record);
            // Only notes the end and its two values. The wait loops in Backup and RunJob test
            // finished after each pump and do the rest outside the callback.
            if (msg == WM_WORK_FINISHED) {
                finished = true;
                result = (DWORD)w;
                outcome = l;
            }
            return 0;
        };
        owner.on_box = [this](const std::u16string& text, const std::u16string&, UINT type) -> int {
            std::string t = qor_to_utf8(text);
            // Keeps every box on one output line, so a test can match it by its "BOX n: " prefix;
            // a CR LF pair becomes two spaces.
            for (auto& c : t)
                if (c == '\n' || c == '\r') c = ' ';
            Print(qor_formatA("BOX %u: %s\n", type, t.c_str()));
            // The low four bits of a message box style are its button set, the higher ones icon
            // and default button. An error icon with Retry/Cancel is 0x15, which masks to 5,
            // MB_RETRYCANCEL. Sets not named below, such as Yes/No, are answered with IDCANCEL
            // even under --retry.
            const UINT buttons = type & 0xF;
            if (buttons == MB_OK) return IDOK;
            if (buttons == MB_RETRYCANCEL) return m_retry ? IDRETRY : IDCANCEL;
            if (buttons == MB_ABORTRETRYIGNORE) return m_retry ? IDRETRY : IDABORT;
            return IDCANCEL;
        };
    }
    // Detaching comes first because the libraries hold pointers to record, buffer and reported,
    // which are about to go. This also covers the early returns of the commands; after a normal
    // end Detach has already run and simply sets the same nulls again.
    ~Window() {
        Detach();
        libqorpub_destory_thread_gui_data(&record);
    }
    // Gives all three libraries the same record, buffer and counter, so their reports meet in one
    // window. Commands that scan disks call it after qor_init_disk. Restore, Read and Validate
    // attach before LoadStorage, Backup only after it.
    void Attach() {
        libqorbak_set_thread_gui(&record, buffer, &reported);
        libqordisk_set_thread_gui(&record, buffer, &reported);
        libqorimg_set_thread_gui(&record, buffer, &reported);
    }
    static void Detach() {
        libqorbak_set_thread_gui(nullptr, nullptr, nullptr);
        libqordisk_set_thread_gui(nullptr, nullptr, nullptr);
        libqorimg_set_thread_gui(nullptr, nullptr, nullptr);
    }
    // The info box's new lines.
    void PrintInfo() {
        const std::u16string all = owner.text(ID_INFO);
        // m_printed counts the UTF-16 units of the info text already dealt with. A text shorter
        // than that has been cleared or replaced, so printing starts again from its beginning.
        if (all.size() < m_printed) m_printed = 0;
        std::u16string fresh = all.substr(m_printed);
        // Only whole lines are taken. With "a\r\nbc" the cut is at 2, "a" is printed and m_printed
        // moves on by 3; "bc" waits until its own line feed arrives, so no line is printed in two
        // halves.
        size_t cut = fresh.rfind(u'\n');
        if (cut == std::u16string::npos) return;
        // Moved on before the quiet test, so --quiet also counts the lines as dealt with.
        m_printed += cut + 1;
        if (m_quiet) return;
        size_t at = 0;
        // cut is the position of a line feed, so while at is not past it the find below succeeds
        // and nl is never npos. The loop ends once the line feed at cut has been used.
        while (at <= cut) {
            size_t nl = fresh.find(u'\n', at);
            std::u16string line = fresh.substr(at, nl - at);
            if (!line.empty() && line.back() == u'\r') line.pop_back();
            if (!line.empty()) Print("INFO: " + qor_to_utf8(line) + "\n");
            at = nl + 1;
        }
    }

    THREAD_GUI_DATA record{};
    WCHAR buffer[QOR_MSG_BUFFER_CHARS]{};
    int reported = 0;
    qor::QueueReceiver owner;
    bool finished = false;
    DWORD result = 0;
    LPARAM outcome = 0; // restore, clone and validation: QOR_JOB_*

private:
    bool m_quiet, m_retry;
    size_t m_printed = 0;
};

// Finds a partition of the live disks, so qor_init_disk must have run. "d:" loses its colon and
// matches letter D; "1/2048" matches disk number 1 and first sector 2048. Entries that
// qor_partition_is_backup turns down are passed over. Returns null when nothing fits. The result
// belongs to the live disk list, so callers finish with it before qor_uninit_disk.
BACKUP_PARTITION_INFO* FindPart(const std::string& which) {
    std::string s = which;
    if (!s.empty() && s.back() == ':') s.pop_back();
    const size_t slash = s.find('/');
    for (_DISK_INFOMATION* d = libqordisk_get_disk_list(); d; d = d->next)
        for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(d, nullptr); p;
             p = qor_disk_next_partition(d, p)) {
            if (!qor_partition_is_backup(p)) continue;
            if (slash == std::string::npos) {
                // Only the argument is raised to upper case, so the match relies on the
                // partition's letter being upper case already.
                if (s.size() == 1 && toupper((unsigned char)s[0]) == (unsigned char)p->on_image.letter)
                    return p;
            } else if (strtoul(s.substr(0, slash).c_str(), nullptr, 10) == d->number &&
                       strtoull(s.substr(slash + 1).c_str(), nullptr, 10) == p->start) {
                return p;
            }
        }
    return nullptr;
}

// Loads a folder's snapshots into the one storage object that the whole process shares. Unloading
// first keeps snapshots of an earlier load out of the new list. Returns 0 on success, which is
// what each caller compares with.
int LoadStorage(const std::u16string& folder, const std::u16string& name) {
    _STORAGE_DATA_* s = libqorimg_get_storage_data();
    libqorimg_unload_image(s);
    return libqorimg_load_image2(s, folder.c_str(), name.c_str(), TRUE);
}

// The numbers are the ones Backup passes as BackType for the same three words, so the two mappings
// must change together.
const char* KindName(DWORD kind) {
    return kind == 1 ? "baseline" : kind == 2 ? "incremental" : kind == 3 ? "differential" : "unknown";
}

// Runs one backup job: marks the chosen partitions in the live disk list, loads the folder's
// storage, starts the worker and pumps its messages until it reports the end. The disk list and
// the storage are released only after the worker has gone, since the job works on them.
int Backup(const Args& a) {
    if (!a.Has("folder") || !a.Has("select")) return Usage("backup needs --folder and --select");
    const std::string type = a.Get("type", "baseline");
    // Words map to 1, 2 and 3, and the digits themselves are taken too: --type 2 is incremental.
    // Any other word gives 0 from atoi and is refused below.
    const int kind = type == "baseline"       ? 1
                     : type == "incremental"  ? 2
                     : type == "differential" ? 3
                                              : atoi(type.c_str());
    if (kind < 1 || kind > 3) return Usage("--type takes baseline, incremental or differential");
    const std::u16string folder = WinPath(a.Get("folder"), true),
                         name = qor_from_utf8(a.Get("name", "vxbackup"));
    // When only one of the two is given, the other is passed as 0.
    if (a.Has("threads") || a.Has("buffers"))
        qor_pipeline_fix_sizes((DWORD)atoi(a.Get("threads", "0").c_str()),
                               (DWORD)atoi(a.Get("buffers", "0").c_str()));

    Window w(a);
    // The disk scan reports to no window (the window's thread is busy scanning).
    if (qor_init_disk() != 0) {
        Print("SCAN FAILED\n");
        return 1;
    }
    // Every --select is resolved before the job starts, so one unknown partition ends the command
    // with nothing written. at() cannot throw here, because Has("select") was checked and select
    // is not in main's flags list.
    for (const std::string& which : a.values.at("select")) {
        BACKUP_PARTITION_INFO* p = FindPart(which);
        if (!p) {
            Print("NO PARTITION: " + which + "\n");
            qor_uninit_disk();
            return 1;
        }
        p->selected = TRUE;
    }
    // The folder is loaded for every kind, as the programs do: a new baseline joins its storage.
    const bool loaded = LoadStorage(folder, name) == 0;
    if (!loaded && kind != 1) Print("NO SNAPSHOTS: the partitions are stored whole\n");
    w.Attach();

    _BACKUP_SETTING_ s{};
    s.Path = folder.c_str();
    s.Basename = name.c_str();
    s.bValidImage = loaded;
    s.BackType = (BACKUP_TYPE)kind;
    s.CompressLevel = atoi(a.Get("level", "1").c_str());
    s.Comment = qor_from_utf8(a.Get("comment")).c_str();
    s.OverWrite = a.Has("overwrite");
    // The default is 2^32 - 1, one byte short of 4 GiB. Base 0 lets the size be written in hex as
    // well: 0x100000 is 1048576. A leading 0 alone means octal.
    s.MaxFileSize = strtoll(a.Get("volume", "4294967295").c_str(), nullptr, 0);
    // The switch is inverted: --vss clears bWinpe, and leaving it out sets it.
    s.bWinpe = a.Has("vss") ? 0 : 1;
    // Starts at -1 so that a job which never sets a first volume cannot pass the success test at
    // the end.
    s.FirstVolume = -1;

    const auto t0 = std::chrono::steady_clock::now();
    if (!QorStartBackup(&s, libqordisk_get_disk_list())) {
        Print("START FAILED\n");
        qor_uninit_disk();
        return 1;
    }
    // The handle is taken now and waited on only after the pump loop. The worker's progress and
    // boxes are handled on this thread, so waiting on the handle first would leave a question
    // without an answer and both threads stuck.
    HANDLE worker = w.record.worker_thread;
    while (!w.finished) w.owner.pump(1000);
    if (worker) {
        // WM_WORK_FINISHED is sent while the worker still runs, so its thread must end before the
        // lists it uses are freed. The handle is then closed and cleared, so the record does not
        // keep a closed one.
        WaitForSingleObject(worker, INFINITE);
        CloseHandle(worker);
        w.record.worker_thread = nullptr;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Picks up lines that reached the info text after the last progress message.
    w.PrintInfo();
    Window::Detach();
    libqorimg_unload_image(libqorimg_get_storage_data());
    qor_uninit_disk();
    Print(qor_formatA("FIRST_VOLUME: %d\n", s.FirstVolume));
    Print(qor_formatA("RESULT: %d\n", (int)w.result));
    Print(qor_formatA("ELAPSED: %.3f\n", secs));
    // Success needs the finishing message and the settings to agree on the first volume, and that
    // volume to be real. If the job fails with -1 and FirstVolume is still -1, the two are equal,
    // but the second test still gives 1.
    return (int)w.result == s.FirstVolume && (int)w.result >= 0 ? 0 : 1;
}

// Reads only the image folder: it scans no live disks and creates no Window. A folder that loads
// still gives exit status 1 when a damaged volume was passed over.
int List(const Args& a) {
    if (!a.Has("folder")) return Usage("list needs --folder");
    const std::u16string folder = WinPath(a.Get("folder"), true),
                         name = qor_from_utf8(a.Get("name", "vxbackup"));
    const bool loaded = LoadStorage(folder, name) == 0;
    // What the load passed over: a damaged volume makes the listing fail; an unfinished job's volumes
    // belong to no snapshot and are only shown.
    bool damaged = false;
    // Printed before the load result is looked at, so a folder that gives no snapshots still shows
    // which volumes were passed over and why.
    for (const QOR_SKIPPED_VOLUME& v : qor_img_skipped_volumes()) {
        damaged = damaged || v.kind == QOR_SKIP_DAMAGED;
        Print(qor_formatA("%s %s: %s\n", v.kind == QOR_SKIP_DAMAGED ? "DAMAGED" : "UNFINISHED",
                          qor_to_utf8(v.name).c_str(), qor_to_utf8(v.reason).c_str()));
    }
    if (!loaded) {
        Print("NO SNAPSHOTS\n");
        return 1;
    }
    _STORAGE_DATA_* st = libqorimg_get_storage_data();
    for (DWORD i = 0; i < st->snap_count; ++i) {
        SNAP_DATA* snap = st->snap_vector[i];
        Print(qor_formatA("SNAPSHOT first=%u total=%u kind=%s inner_seq=%u time=%08x signature=%08x\n",
                          snap->first_vol, snap->total_vol, KindName(snap->kind), snap->inner_seq,
                          (unsigned)snap->time, snap->signature));
        if (snap->damaged_disks)
            Print(
                qor_formatA("  DAMAGED disks=%u: partition records failed their checks and are not listed\n",
                            snap->damaged_disks));
        // Counts the disks of this snapshot from 0 in list order. Read and FindImagePart count the
        // same way, so the number printed here is the one to give as --disk.
        int disk = 0;
        for (_DISK_INFOMATION* d = libqorimg_get_image_disks_list(snap); d; d = d->next, ++disk)
            for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(d, nullptr); p;
                 p = qor_disk_next_partition(d, p)) {
                if (!qor_partition_is_backup(p)) continue;
                const PART_ON_IMAGE& h = p->on_image;
                // A letter field holding a space or anything below it is shown as '?', which keeps
                // the PART line's fields separated by single spaces.
                const char letter = h.letter > ' ' ? h.letter : '?';
                Print(qor_formatA(
                    "  PART disk=%d start=%llu sectors=%llu type=0x%02x letter=%c self_contained=%u "
                    "signature=%08x parent_seq=%u parent_first_vol=%u used=%llu excluded=%llu plain=%llu "
                    "stored=%llu runs=%u\n",
                    disk, (unsigned long long)p->start, (unsigned long long)p->length, (unsigned)h.type,
                    letter, h.self_contained, h.part_signature, h.parent_seq, h.parent_first_vol,
                    (unsigned long long)h.used_sectors, (unsigned long long)h.excluded_sectors,
                    (unsigned long long)h.plain_bytes, (unsigned long long)h.stored_bytes, h.run_bytes / 8));
            }
    }
    libqorimg_unload_image(st);
    return damaged ? 1 : 0;
}

// Copies one partition of a snapshot to a raw file through the partition's own open, read_sectors
// and close. It needs no scan of the live disks, since everything comes from the loaded storage.
int Read(const Args& a) {
    if (!a.Has("folder") || !a.Has("snapshot") || !a.Has("start") || !a.Has("out"))
        return Usage("read needs --folder, --snapshot, --start and --out");
    const std::u16string folder = WinPath(a.Get("folder"), true),
                         name = qor_from_utf8(a.Get("name", "vxbackup"));
    const DWORD first = (DWORD)strtoul(a.Get("snapshot").c_str(), nullptr, 10);
    const UINT64 start = strtoull(a.Get("start").c_str(), nullptr, 10);
    // -1 stands for any disk, in which case the first partition found at that start sector is
    // taken.
    const int wantDisk = a.Has("disk") ? atoi(a.Get("disk").c_str()) : -1;
    Window w(a);
    w.Attach();
    if (LoadStorage(folder, name) != 0) {
        Print("NO SNAPSHOTS\n");
        return 1;
    }
    _STORAGE_DATA_* st = libqorimg_get_storage_data();
    BACKUP_PARTITION_INFO* part = nullptr;
    // The break below leaves only the innermost loop; the !part tests stop the outer two, so the
    // first match is kept.
    for (DWORD i = 0; i < st->snap_count && !part; ++i) {
        if (st->snap_vector[i]->first_vol != first) continue;
        int disk = 0;
        for (_DISK_INFOMATION* d = libqorimg_get_image_disks_list(st->snap_vector[i]); d && !part;
             d = d->next, ++disk)
            for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(d, nullptr); p;
                 p = qor_disk_next_partition(d, p))
                if (qor_partition_is_backup(p) && p->start == start && (wantDisk < 0 || wantDisk == disk)) {
                    part = p;
                    break;
                }
    }
    // Stays 1 on each path that does not finish the copy. Those paths print their reason and run
    // on to the shared teardown at the end.
    int rc = 1;
    if (!part) {
        Print("NO PARTITION\n");
    } else if (part->ops->open(part, FALSE) != 0) {
        Print("OPEN FAILED\n");
    } else {
        // --out is used as a host path as it stands and does not go through WinPath, unlike
        // --folder.
        FILE* out = fopen(a.Get("out").c_str(), "wb");
        if (!out) {
            Print("CANNOT WRITE " + a.Get("out") + "\n");
        } else {
            const auto t0 = std::chrono::steady_clock::now();
            const DWORD chunk = 2048;
            std::vector<BYTE> buf((size_t)chunk * SECTOR_SIZE);
            UINT64 done = 0;
            bool ok = true;
            while (ok && done < part->length) {
                // The last piece is cut to what is left: 5000 sectors are read as 2048, 2048 and
                // 904.
                const DWORD n = (DWORD)std::min<UINT64>(chunk, part->length - done);
                // Fewer sectors than asked for, from the read or the write, count as failure. done
                // moves on only after both succeeded, so a fault in the second piece is reported
                // as 2048 sectors.
                ok = part->ops->read_sectors(part, done, n, buf.data()) == (INT)n &&
                     fwrite(buf.data(), SECTOR_SIZE, n, out) == n;
                if (ok) done += n;
            }
            // fclose stands on the left so that it runs even after a failed copy. Its result
            // counts because buffered data may reach the disk only here, and a full disk can show
            // up this late.
            ok = (fclose(out) == 0) && ok;
            const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            Print(qor_formatA("READ: %llu of %llu sectors\n", (unsigned long long)done,
                              (unsigned long long)part->length));
            Print(qor_formatA("ELAPSED: %.3f\n", secs));
            rc = ok ? 0 : 1;
            if (!ok &&
                std::remove(a.Get("out").c_str()) == 0) // no partial image is left to be taken as whole
                Print("REMOVED: " + a.Get("out") + "\n");
        }
        // Reached only when open succeeded, whether or not the output file could be created.
        part->ops->close(part);
    }
    Window::Detach();
    libqorimg_unload_image(st);
    return rc;
}

// ---- restore, clone and validation ----

// The snapshot whose first volume is first, and its partition at start (disk index wantDisk, or any).
SNAP_DATA* FindSnapshot(DWORD first) {
    _STORAGE_DATA_* st = libqorimg_get_storage_data();
    for (DWORD i = 0; i < st->snap_count; ++i)
        if (st->snap_vector[i]->first_vol == first) return st->snap_vector[i];
    return nullptr;
}
// disk follows the order in which List numbers the disks. With wantDisk -1 and partitions at
// sector 2048 on disks 0 and 1, the one on disk 0 is returned. The result belongs to the loaded
// storage, so it is used before the unload.
BACKUP_PARTITION_INFO* FindImagePart(SNAP_DATA* snap, UINT64 start, int wantDisk) {
    int disk = 0;
    for (_DISK_INFOMATION* d = libqorimg_get_image_disks_list(snap); d; d = d->next, ++disk)
        for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(d, nullptr); p;
             p = qor_disk_next_partition(d, p))
            if (qor_partition_is_backup(p) && p->start == start && (wantDisk < 0 || wantDisk == disk))
                return p;
    return nullptr;
}

// Runs a restore, clone or validation to its end and prints its outcome; the exit status.
int RunJob(Window& w, _RESTORE_SETTING_& r, const std::function<BOOL()>& start) {
    // The start call is passed in because restore and clone use QorStartRestoration and validation
    // uses QorStartValidation; the rest is the same. w must be attached already, and r must be the
    // settings that start hands over, as its counters are printed below.
    const auto t0 = std::chrono::steady_clock::now();
    if (!start()) {
        Print("START FAILED\n");
        return 1;
    }
    // As in Backup, messages are pumped first and the thread is waited for afterwards. When this
    // function returns the worker has ended, so callers may free r, the disks and the image.
    HANDLE worker = w.record.worker_thread;
    while (!w.finished) w.owner.pump(1000);
    if (worker) {
        WaitForSingleObject(worker, INFINITE);
        CloseHandle(worker);
        w.record.worker_thread = nullptr;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    w.PrintInfo();
    Print(qor_formatA("RESULT: %d\n", (int)w.result));
    Print(qor_formatA("OUTCOME: %d\n", (int)w.outcome));
    // Read after the worker has ended, so these are the final counts.
    Print(qor_formatA("SKIPPED: %u\nFAILED_STEPS: %u\n", r.skipped_chunks, r.failed_steps));
    Print(qor_formatA("ELAPSED: %.3f\n", secs));
    // The outcome decides, not the result value: a job that was done with errors also exits with
    // 1.
    return w.outcome == QOR_JOB_SUCCEEDED ? 0 : 1;
}

// The --place requests (DEV=START-END) applied to the restore disk in order, each printed with what it
// got; an extended partition's logicals follow it. False when one is malformed or refused (the record
// then keeps its place).
bool ApplyPlacements(const Args& a, _DISK_INFOMATION* rd) {
    auto it = a.values.find("place");
    // Having no requests counts as success, so a plain restore or clone keeps the layout it was
    // built with.
    if (it == a.values.end()) return true;
    bool ok = true;
    // A bad request does not stop the later ones, so each gets its own output line. One failure
    // still makes the function return false, and the callers then write nothing.
    for (const std::string& req : it->second) {
        int dev = 0;
        unsigned long long start = 0, end = 0;
        char tail = 0;
        // The fourth conversion catches trailing text. "3=2048-4095" converts 3 items and passes,
        // "3=2048-4095x" converts 4 and "3=2048" only 2, and both are turned down. END may equal
        // START, which asks for a single sector.
        if (sscanf(req.c_str(), "%d=%llu-%llu%c", &dev, &start, &end, &tail) != 3 || end < start) {
            Print("BAD PLACE: " + req + "\n");
            ok = false;
            continue;
        }
        BACKUP_PARTITION_INFO* p = nullptr;
        for (BACKUP_PARTITION_INFO* q = qor_disk_next_partition(rd, nullptr); q && !p;
             q = qor_disk_next_partition(rd, q))
            if (qor_partition_is_active(q) && q->on_image.dev_num == dev) p = q;
        if (!p) {
            Print(qor_formatA("PLACE dev=%d asked=%llu-%llu NO PARTITION\n", dev, start, end));
            ok = false;
            continue;
        }
        const UINT64 old_start = p->start, old_length = p->length, old_end = p->end;
        // Where an extended partition was laid out before any move, which
        // qor_adjust_logical_partitions needs besides the new place.
        const UINT64 laid_out = p->on_image.start;
        // The wish is written into the record, and qor_move_resize_partition_normal works on it
        // there. END is inclusive, so 2048-4095 gives a length of 2048.
        p->start = start;
        p->end = end;
        p->length = end - start + 1;
        bool placed = qor_move_resize_partition_normal(p) == 1;
        if (placed && qor_partition_is_extend(p) && qor_adjust_logical_partitions(rd, laid_out) != 1)
            placed = false;
        if (!placed) {
            p->start = old_start;
            p->length = old_length;
            p->end = old_end;
            Print(qor_formatA("PLACE dev=%d asked=%llu-%llu REFUSED\n", dev, start, end));
            ok = false;
            continue;
        }
        // An ordinary partition's on_image range follows the new place. An extended one keeps its
        // on_image start, so a second request for it still hands over the start first laid out.
        if (!qor_partition_is_extend(p)) {
            p->on_image.start = p->start;
            p->on_image.sectors = p->length;
        }
        // Shows the range from the record rather than the request, as the two can differ after
        // placing.
        Print(qor_formatA("PLACE dev=%d asked=%llu-%llu placed=%llu-%llu\n", dev, start, end,
                          (unsigned long long)p->start, (unsigned long long)p->end));
    }
    return ok;
}

// Every placed partition of the restore disk: "PART dev=D start=S end=E length=L".
void PrintLayout(_DISK_INFOMATION* rd) {
    // An extended partition is marked because its range also covers the logicals printed on lines
    // of their own.
    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(rd, nullptr); p;
         p = qor_disk_next_partition(rd, p))
        if (qor_partition_is_active(p))
            Print(qor_formatA("LAYOUT dev=%d start=%llu end=%llu length=%llu%s\n", p->on_image.dev_num,
                              (unsigned long long)p->start, (unsigned long long)p->end,
                              (unsigned long long)p->length, qor_partition_is_extend(p) ? " extended" : ""));
}

// Looks for the disk's own number, not its position in the list, unlike the --disk index of a
// snapshot. Null when no such disk was found by the scan.
_DISK_INFOMATION* DiskByNumber(DWORD number) {
    for (_DISK_INFOMATION* d = libqordisk_get_disk_list(); d; d = d->next)
        if (d->number == number) return d;
    return nullptr;
}

// Serves restore and also place with --folder. The whole-disk route builds a new layout from the
// target and a disk of the snapshot, applies --place, then either prints it or writes it; the
// other route writes one partition onto another. Every route after the scan ends in the one
// teardown below.
int Restore(const Args& a) {
    const bool whole = a.Has("whole-disk");
    if (!a.Has("folder") || !a.Has("snapshot") || (!whole && (!a.Has("start") || !a.Has("to"))))
        return Usage("restore needs --folder, --snapshot and --start with --to, or --whole-disk");
    const std::u16string folder = WinPath(a.Get("folder"), true),
                         name = qor_from_utf8(a.Get("name", "vxbackup"));
    const int wantDisk = a.Has("disk") ? atoi(a.Get("disk").c_str()) : -1;
    Window w(a);
    if (qor_init_disk() != 0) {
        Print("SCAN FAILED\n");
        return 1;
    }
    w.Attach();
    int rc = 1;
    _DISK_INFOMATION* rd = nullptr;
    _RESTORE_SETTING_ r{};
    // The settings point into folder and name, which live until this function returns, and RunJob
    // does not return before the worker has ended.
    r.image_path = folder.c_str();
    r.image_basename = name.c_str();
    r.by_sector = atoi(a.Get("by-sector", "1").c_str());
    r.restore_mbr = a.Has("mbr");
    r.set_active = a.Has("active");
    r.in_winpe = a.Has("vss") ? 0 : 1;
    SNAP_DATA* snap = LoadStorage(folder, name) == 0
                          ? FindSnapshot((DWORD)strtoul(a.Get("snapshot").c_str(), nullptr, 10))
                          : nullptr;
    r.psnap = snap;
    if (!snap) {
        Print("NO SNAPSHOT\n");
    } else if (whole) {
        const DWORD number = (DWORD)strtoul(a.Get("whole-disk").c_str(), nullptr, 10);
        _DISK_INFOMATION* target = nullptr;
        for (_DISK_INFOMATION* d = libqordisk_get_disk_list(); d; d = d->next)
            if (d->number == number) target = d;
        _DISK_INFOMATION* source = libqorimg_get_image_disks_list(snap);
        // Steps to the disk chosen by --disk, or the first one without it. An index past the end
        // leaves source null, which is reported as NO RESTORE DISK.
        for (int i = 0; source && i < (wantDisk < 0 ? 0 : wantDisk); ++i) source = source->next;
        rd = target && source ? qor_construct_restore_disk(target, source) : nullptr;
        if (!rd) {
            Print("NO RESTORE DISK\n");
        } else if (!ApplyPlacements(a, rd)) {
            Print("NOT PLACED: nothing written\n");
        } else if (a.command == "place") {
            // place stops here: the layout is printed and no job is started.
            PrintLayout(rd);
            rc = 0;
        } else {
            r.whole_disk = 1;
            r.restore_disk = rd;
            rc = RunJob(w, r, [&] { return QorStartRestoration(&r); });
            if (a.Has("place")) PrintLayout(rd);
        }
    } else {
        // Both partitions are looked up before either is tested. A missing source is reported
        // first; a missing target is reported with the text given to --to.
        r.image_part = FindImagePart(snap, strtoull(a.Get("start").c_str(), nullptr, 10), wantDisk);
        r.dest_part = FindPart(a.Get("to"));
        if (!r.image_part || !r.dest_part)
            Print(!r.image_part ? "NO PARTITION\n" : "NO PARTITION: " + a.Get("to") + "\n");
        else
            rc = RunJob(w, r, [&] { return QorStartRestoration(&r); });
    }
    Window::Detach();
    // The restore disk was built from a live disk and an image disk, so it is destroyed before the
    // storage and the live list are released.
    qor_destroy_all_disks(&rd);
    libqorimg_unload_image(libqorimg_get_storage_data());
    qor_uninit_disk();
    return rc;
}

// clone --whole-disk FROM --to N (and place without --folder): every partition of live disk FROM onto
// disk N with new partition tables.
int CloneDisk(const Args& a) {
    // The live counterpart of the whole-disk route in Restore: the source is a scanned disk
    // instead of a snapshot's, so no storage is loaded. --whole-disk names the source here and
    // --to the target, whereas in Restore --whole-disk names the target.
    if (!a.Has("to")) return Usage("clone --whole-disk needs --to");
    Window w(a);
    if (qor_init_disk() != 0) {
        Print("SCAN FAILED\n");
        return 1;
    }
    w.Attach();
    int rc = 1;
    _RESTORE_SETTING_ r{};
    r.is_clone = 1;
    r.in_winpe = a.Has("vss") ? 0 : 1;
    _DISK_INFOMATION* source = DiskByNumber((DWORD)strtoul(a.Get("whole-disk").c_str(), nullptr, 10));
    _DISK_INFOMATION* target = DiskByNumber((DWORD)strtoul(a.Get("to").c_str(), nullptr, 10));
    _DISK_INFOMATION* rd = source && target ? qor_construct_restore_disk(target, source) : nullptr;
    if (!rd) {
        Print("NO RESTORE DISK\n");
    } else if (!ApplyPlacements(a, rd)) {
        Print("NOT PLACED: nothing written\n");
    } else if (a.command == "place") {
        PrintLayout(rd);
        rc = 0;
    } else {
        r.whole_disk = 1;
        r.restore_disk = rd;
        rc = RunJob(w, r, [&] { return QorStartRestoration(&r); });
        if (a.Has("place")) PrintLayout(rd);
    }
    Window::Detach();
    qor_destroy_all_disks(&rd);
    qor_uninit_disk();
    return rc;
}

// Copies one live partition onto another, or passes on to CloneDisk when --whole-disk is given.
int Clone(const Args& a) {
    if (a.Has("whole-disk")) return CloneDisk(a);
    if (!a.Has("from") || !a.Has("to")) return Usage("clone needs --from and --to");
    Window w(a);
    if (qor_init_disk() != 0) {
        Print("SCAN FAILED\n");
        return 1;
    }
    w.Attach();
    int rc = 1;
    _RESTORE_SETTING_ r{};
    r.is_clone = 1;
    // For a clone the source field, which Restore fills from a snapshot, holds a partition of the
    // live disk list.
    r.image_part = FindPart(a.Get("from"));
    r.dest_part = FindPart(a.Get("to"));
    r.by_sector = atoi(a.Get("by-sector", "1").c_str());
    r.in_winpe = a.Has("vss") ? 0 : 1;
    if (!r.image_part || !r.dest_part)
        Print("NO PARTITION: " + a.Get(r.image_part ? "to" : "from") + "\n");
    else
        rc = RunJob(w, r, [&] { return QorStartRestoration(&r); });
    Window::Detach();
    qor_uninit_disk();
    return rc;
}

// Checks a snapshot through the same RunJob path as a restore. It works on the image alone, so
// there is no disk scan before it and no disk list to release after it.
int Validate(const Args& a) {
    if (!a.Has("folder") || !a.Has("snapshot")) return Usage("validate needs --folder and --snapshot");
    const std::u16string folder = WinPath(a.Get("folder"), true),
                         name = qor_from_utf8(a.Get("name", "vxbackup"));
    Window w(a);
    w.Attach();
    int rc = 1;
    _RESTORE_SETTING_ r{};
    r.image_path = folder.c_str();
    r.image_basename = name.c_str();
    r.psnap = LoadStorage(folder, name) == 0
                  ? FindSnapshot((DWORD)strtoul(a.Get("snapshot").c_str(), nullptr, 10))
                  : nullptr;
    if (!r.psnap)
        Print("NO SNAPSHOT\n");
    else
        rc = RunJob(w, r, [&] { return QorStartValidation(&r); });
    Window::Detach();
    libqorimg_unload_image(libqorimg_get_storage_data());
    return rc;
}

} // namespace

int main(int argc, char** argv) {
    Args a;
    // Options that stand alone. Any other --name takes the argument after it as its value.
    const std::vector<std::string> flags = {"vss", "overwrite", "retry", "quiet", "help", "mbr", "active"};
    for (int i = 1; i < argc; ++i) {
        std::string s = argv[i];
        // Acts as soon as it is reached, so it wins over a missing command or errors later on the
        // line.
        if (s == "-h" || s == "--help") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (s.rfind("--", 0) == 0) {
            std::string k = s.substr(2);
            bool flag = false;
            for (auto& f : flags) flag = flag || f == k;
            if (flag) {
                a.flags[k] = true;
                continue;
            }
            if (i + 1 >= argc) return Usage("--" + k + " needs a value");
            // The next argument is taken as it is, even if it starts with dashes: --comment --vss
            // stores the comment "--vss" and sets no flag.
            a.values[k].push_back(argv[++i]);
        } else if (a.command.empty()) {
            a.command = s;
        } else {
            return Usage("unexpected argument " + s);
        }
    }
    if (a.Has("app")) QorLangReset(WinPath(a.Get("app"), true).c_str());
    RegisterFileSystems();
    if (a.command == "backup") return Backup(a);
    if (a.command == "list") return List(a);
    if (a.command == "read") return Read(a);
    if (a.Has("wait")) {
        const DWORD ms = (DWORD)strtoul(a.Get("wait").c_str(), nullptr, 10);
        // The one number sets both waits: --wait 100 makes each 100 ms. backup, list and read have
        // already returned above, so the option has no effect on them.
        qor_restore_set_waits(ms, ms);
    }
    if (a.command == "restore") return Restore(a);
    if (a.command == "clone") return Clone(a);
    if (a.command == "place") {
        if (!a.Has("whole-disk")) return Usage("place needs --whole-disk");
        // --folder tells the two kinds of place apart: with it the layout comes from a snapshot,
        // without it from a live disk.
        return a.Has("folder") ? Restore(a) : CloneDisk(a);
    }
    if (a.command == "validate") return Validate(a);
    return Usage(a.command.empty() ? "no command" : "unknown command " + a.command);
}
