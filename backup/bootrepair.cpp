// Repairs after a restore: diskpart scripts for drive letters, chkntfs, the partition-table reload and the
// bcdedit changes of boot-configuration stores.
#include "bootrepair.h"

#include "QorDebug.h"
#include "QorGui.h"
#include "QorHeap.h"
#include "QorLang.h"
#include "QorPub.h"
#include "QorSys.h"
#include "backup.h"
#include "partition.h"
#include "win_disk.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr DWORD kMaxDiskScript = 1023;    // bytes of a disk's script
constexpr DWORD kMaxPartScript = 255;     // bytes of one partition's script
constexpr int kMaxScriptNumber = 999;     // diskpart takes numbers of one to three digits
constexpr UINT kMaxIdentifierChars = 256; // an identifier widened for the command line, with its end

bool is_ascii_letter(unsigned c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The cast through unsigned char keeps a byte above 0x7F from being sign-extended: 0xE9 becomes
// 0x00E9, not 0xFFE9. A null part is not handled here, so callers test it first.
WCHAR letter_of(const BACKUP_PARTITION_INFO* part) {
    return (WCHAR)(unsigned char)part->on_image.letter;
}

// Letters valid for file probes: A to Z, any case.
bool probe_letter(const BACKUP_PARTITION_INFO* part) {
    return part && is_ascii_letter(letter_of(part));
}

bool ends_with_nocase(const char* text, const char* tail) {
    if (!text) return false;
    // The length test has to come first: with a text shorter than the tail, text + n - m would
    // point before its start.
    const size_t n = strlen(text), m = strlen(tail);
    return n >= m && _stricmp(text + n - m, tail) == 0;
}

// A primary or logical partition: neither free area, gap nor extended partition.
bool is_volume(const BACKUP_PARTITION_INFO* part) {
    return qor_partition_is_active(part) && !qor_partition_is_extend(part);
}

// Where the partition stood on the imaged disk: its source's start on a restore disk.
UINT64 source_start(const BACKUP_PARTITION_INFO* part) {
    // On a restore disk private_data holds the source partition, whose start can differ from the
    // new one. Starts recorded in the image are therefore compared with this value and not with
    // part->start.
    if (part->disk && part->disk->disk_type == DEVICE_RESTORE && part->private_data)
        return static_cast<const BACKUP_PARTITION_INFO*>(part->private_data)->start;
    return part->start;
}

// The thread's last error shown through the channel (slot 10).
void report_last_error() {
    // Reads whatever error the thread holds at this moment, so callers put the wanted code back
    // with SetLastError after any cleanup call that could replace it.
    THREAD_GUI_DATA* g = qor_bak_gui();
    if (g && g->ops && g->ops->report_error) g->ops->report_error(g);
}

// Runs a command to its end with its output dropped; 1 when it could be started.
int run_tool(const std::u16string& command) {
    CParseBcdFile parser;
    // The result covers the start of the tool. A diskpart, bcdedit or chkntfs that starts and then
    // fails still counts as 1 for the callers.
    const int started = bcd_run_command(command.c_str(), &parser);
    if (!started) QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"starting '%s' failed", command);
    return started;
}

// The command-line form of a path: quoted when it holds a blank.
std::u16string argument(const std::u16string& path) {
    // A quote inside the path is not escaped, which is why Script::run turns such a path down
    // before it calls this.
    return path.find_first_of(u" \t") == std::u16string::npos ? path : u"\"" + path + u"\"";
}

// bcdedit of the program folder when there is one, else the system's.
std::u16string bcdedit_program() {
    // Nothing is put between folder and file name, so g_strAppPath has to end with a separator.
    const std::u16string tool = qor_format(u"%sbcdedit.exe", g_strAppPath);
    return QorIsFile(tool.c_str()) ? u"\"" + tool + u"\"" : std::u16string(u"bcdedit.exe");
}

// ---- scripts ----

// The disk number and the partition's diskpart number when both can go into a script.
bool script_numbers(const BACKUP_PARTITION_INFO* part, DWORD* disk, int* number) {
    // Disk numbers run from 0 to 999 and partition numbers from 1 to 999, so disk 0 is accepted
    // and partition 0 is not. The outputs are written only on success.
    if (!part || !part->disk || part->disk->number > (DWORD)kMaxScriptNumber || part->display_seq < 1 ||
        part->display_seq > kMaxScriptNumber) {
        QOR_TRACE(TRACE_ERROR, 0, u"partition at %I64u cannot be named in a diskpart script",
                  part ? part->start : 0ull);
        return false;
    }
    *disk = part->disk->number;
    *number = part->display_seq;
    return true;
}

// A script under construction: whole pieces in the ANSI code page, at most limit bytes with "EXIT\r\n".
class Script {
public:
    explicit Script(DWORD limit) : m_limit(limit) {}
    // Appends the piece when it fits with the closing line; false (nothing appended) otherwise.
    bool add(const std::u16string& piece) {
        bool ok = true;
        const std::string bytes = qor_to_ansi(piece, &ok);
        // The closing line is counted with every piece, so run can append it without another test.
        // With a limit of 255 and the 6 bytes of EXIT, the pieces together may take 249 bytes.
        if (!ok || m_text.size() + bytes.size() + kExit.size() > m_limit) {
            QOR_TRACE(TRACE_ERROR, 0, u"diskpart script: '%s' left out", piece);
            return false;
        }
        // A piece goes in whole or not at all. Half a piece could leave a SELECT without its
        // action, or an action that hits the partition selected before it.
        m_text += bytes;
        return true;
    }
    // Writes the script with its closing line and runs diskpart on it.
    int run() {
        const std::string text = m_text + kExit;
        // Every script goes to the same file and replaces the one before, so a script must have
        // been run to its end before the next one is written.
        const std::u16string path = script_file_path();
        if (path.find(u'"') != std::u16string::npos) return 0; // cannot be passed on a command line
        if (!write_script_file(path.c_str(), text.data(), (DWORD)text.size())) return 0;
        return run_tool(qor_format(u"diskpart /s %s", argument(path)));
    }

private:
    inline static const std::string kExit = "EXIT\r\n";
    DWORD m_limit;
    std::string m_text;
};

// One partition's remove or assign script.
int partition_script(BACKUP_PARTITION_INFO* part, bool assign) {
    DWORD disk = 0;
    int number = 0;
    if (!script_numbers(part, &disk, &number)) return 0;
    const WCHAR letter = letter_of(part);
    // Assigning needs a letter from C to Z. Removing goes on without one, because the plain REMOVE
    // line below names no letter.
    if (assign && !partition_has_letter(part)) {
        QOR_TRACE(TRACE_ERROR, 0, u"letter 0x%02x of partition %d refused", (unsigned)letter, number);
        return 0;
    }
    Script s(kMaxPartScript);
    std::u16string body = qor_format(u"SELECT DISK %lu\r\nSELECT PARTITION %d\r\n", disk, number);
    // NOERR lets diskpart carry on with the script when a line fails. The second REMOVE has no
    // letter and takes off whatever letter the volume has now, which covers a volume whose present
    // letter differs from the recorded one.
    if (assign)
        body += qor_format(u"ASSIGN LETTER=%c NOERR\r\n", letter);
    else if (partition_has_letter(part))
        body += qor_format(u"REMOVE LETTER=%c NOERR\r\nREMOVE NOERR\r\n", letter);
    else
        body += u"REMOVE NOERR\r\n";
    // The body is added as one piece. For disk 0, partition 1 and letter D the remove form has 15
    // + 20 + 23 + 14 = 72 bytes, 78 with the closing line.
    if (!s.add(body)) return 0;
    return s.run();
}

// A disk's remove or assign script: every primary and logical partition in walk order.
int disk_script(_DISK_INFOMATION* disk, bool assign) {
    if (!disk || disk->number > (DWORD)kMaxScriptNumber) return 0;
    Script s(kMaxDiskScript);
    bool complete = s.add(qor_format(u"SELECT DISK %lu\r\n", disk->number));
    if (!complete) return 0;
    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(disk, nullptr); p;
         p = qor_disk_next_partition(disk, p)) {
        // Free areas, gaps and the extended partition itself are passed over without making the
        // result 0.
        if (!is_volume(p)) continue;
        DWORD d = 0;
        int number = 0;
        // A partition that cannot be named is skipped and the others are still handled, but the
        // function then returns 0.
        if (!script_numbers(p, &d, &number)) {
            complete = false;
            continue;
        }
        std::u16string piece = qor_format(u"SELECT PARTITION %d\r\n", number);
        if (assign) {
            if (!partition_has_letter(p)) {
                QOR_TRACE(TRACE_ERROR, 0, u"letter 0x%02x of partition %d refused", (unsigned)letter_of(p),
                          number);
                complete = false;
                continue;
            }
            piece += qor_format(u"ASSIGN LETTER=%c NOERR\r\n", letter_of(p));
        } else if (partition_has_letter(p)) {
            piece += qor_format(u"REMOVE LETTER=%c NOERR\r\nREMOVE NOERR\r\n", letter_of(p));
        } else {
            piece += u"REMOVE NOERR\r\n";
        }
        // Removing lettered partitions 1 to 17 of disk 0 takes 15 + 9 * 57 + 8 * 58 = 992 bytes,
        // 998 with the closing line. An eighteenth would need 1056 and pass the limit of 1023, so
        // the walk ends there.
        if (!s.add(piece)) {
            complete = false;
            break; // the script is full
        }
    }
    // The script runs even when partitions were left out. The result is 1 only if diskpart started
    // and every volume of the disk got its lines.
    const int ran = s.run();
    return ran && complete ? 1 : 0;
}

// ---- boot configuration ----

// Points the entry's device (or osdevice) at the letter unless it names the boot partition. A missing
// text counts as not "boot" when missingIsSet, else leaves the element alone.
void set_unless_boot(const WCHAR* store, const BCD_ENTRY* e, bool osdevice, WCHAR letter, bool missingIsSet) {
    const char* current = osdevice ? e->osdevice : e->device;
    if (!current && !missingIsSet) return;
    if (bcd_is_boot(current)) return;
    // The result is dropped on purpose of the flow: a refused or failed element does not stop the
    // changes that follow.
    bcd_set_device(store, e->identifier, osdevice ? TRUE : FALSE, letter);
}

// The first primary top-level partition holding the file that was not taken by a loader entry during
// this repair, else the first one holding it.
BACKUP_PARTITION_INFO* find_loader_partition(_DISK_INFOMATION* disk, int (*holds)(BACKUP_PARTITION_INFO*)) {
    if (!disk) return nullptr;
    BACKUP_PARTITION_INFO* first = nullptr;
    for (BACKUP_PARTITION_INFO* p = disk->parts; p; p = p->next) {
        if (!qor_partition_is_primary(p) || !probe_letter(p) || !holds(p)) continue;
        // The value 3 is set by bcd_fix_disk_by_search once an entry got this partition. If C and
        // D both hold the file, the first entry gets C, the second D, and a third falls back to C
        // through first.
        if (p->on_image.boot_fields.bcd_flag != 3) return p;
        if (!first) first = p;
    }
    return first;
}

} // namespace

// ---- boot configuration ----

int bcd_path_is_ntldr(const BCD_ENTRY* entry) {
    return entry && entry->path && strlen(entry->path) >= 5 && ends_with_nocase(entry->path, "ntldr");
}

// Compares the end of the path without regard to case, so \Windows\system32\winload.exe matches
// and a path ending in winload.efi does not.
int bcd_path_is_winload(const BCD_ENTRY* entry) {
    return entry && entry->path && strlen(entry->path) >= 11 && ends_with_nocase(entry->path, "winload.exe");
}

// Looks at the live drive under the letter stored in the partition, so the volume must already be
// mounted there. Without a letter the answer is 0 and no file is probed.
int has_ntldr(BACKUP_PARTITION_INFO* part) {
    return probe_letter(part) && QorIsFile(qor_format(u"%c:\\ntldr", letter_of(part)).c_str());
}

// The folder is fixed: an installation in a folder other than \Windows is not found.
int has_winload(BACKUP_PARTITION_INFO* part) {
    return probe_letter(part) &&
           QorIsFile(qor_format(u"%c:\\Windows\\system32\\winload.exe", letter_of(part)).c_str());
}

BACKUP_PARTITION_INFO* find_ntldr_partition(_DISK_INFOMATION* disk) {
    return find_loader_partition(disk, has_ntldr);
}

BACKUP_PARTITION_INFO* find_winload_partition(_DISK_INFOMATION* disk) {
    return find_loader_partition(disk, has_winload);
}

// Start is a position on the imaged disk, as recorded with the boot fields. Partitions not marked
// for backup are never returned, even when their start matches.
BACKUP_PARTITION_INFO* find_partition_by_start(_DISK_INFOMATION* disk, UINT64 start) {
    if (!disk) return nullptr;
    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(disk, nullptr); p;
         p = qor_disk_next_partition(disk, p))
        if (qor_partition_is_backup(p) && source_start(p) == start) return p;
    return nullptr;
}

int bcd_set_device(const WCHAR* storePath, const char* identifier, BOOL osdevice, WCHAR letter) {
    // Store path, identifier and letter go into the command line without quotes, so each one
    // passes its check before the line is built.
    if (!bcd_store_path_is_safe(storePath)) {
        QOR_TRACE(TRACE_ERROR, 0, u"store path refused");
        return 0;
    }
    if (!bcd_identifier_is_safe(identifier)) {
        WCHAR shown[kMaxIdentifierChars] = {};
        QorCharToTChar(identifier ? identifier : "", shown, kMaxIdentifierChars);
        QOR_TRACE(TRACE_ERROR, 0, u"identifier '%s' of %s refused", (const WCHAR*)shown, storePath);
        return 0;
    }
    if (!bcd_letter_is_safe(letter)) {
        QOR_TRACE(TRACE_ERROR, 0, u"letter 0x%04x for %s refused", (unsigned)letter, storePath);
        return 0;
    }
    WCHAR id[kMaxIdentifierChars] = {};
    QorCharToTChar(identifier, id, kMaxIdentifierChars);
    // A finished command looks like bcdedit.exe /store D:\Boot\BCD /set {default} osdevice
    // partition=C: and changes one element of one entry.
    return run_tool(qor_format(u"%s /store %s /set %s %s partition=%c:", bcdedit_program(), storePath,
                               (const WCHAR*)id, osdevice ? u"osdevice" : u"device", letter));
}

int bcd_partition_needs_fix(BACKUP_PARTITION_INFO* imagePart, BACKUP_PARTITION_INFO* destPart) {
    if (!imagePart || !destPart || !qor_partition_is_primary(imagePart) ||
        !qor_partition_is_primary(destPart))
        return 0;
    const _DISK_INFOMATION* source = imagePart->disk;
    // The image's own record is enough when it names this partition as the boot partition.
    // Otherwise the restored partition is searched for a store, which costs more.
    bool candidate = source && source->boot_kind == 2 && source->boot_part_start == imagePart->start;
    if (!candidate) {
        int inUse = 0;
        WCHAR* store = bcd_find_partition_store(destPart, &inUse);
        candidate = store != nullptr;
        // The path belongs to this function and is freed here, also when the search found none and
        // store is null.
        libqorpub_xfree(store);
    }
    // A store alone is not enough: without ntldr or winload.exe on the restored partition,
    // bcd_fix_partition would have nothing to change.
    return candidate && (has_ntldr(destPart) || has_winload(destPart)) ? 1 : 0;
}

// Points the entries of the partition's own store at its letter. The result is 0 on every path, so
// it does not tell whether an entry was changed.
int bcd_fix_partition(BACKUP_PARTITION_INFO* destPart) {
    BCD_ENTRY_LIST* list = nullptr;
    WCHAR* store = nullptr;
    if (!destPart || !bcd_read_partition_store(destPart, &list, &store)) return 0;
    const bool n = has_ntldr(destPart), w = has_winload(destPart);
    const WCHAR letter = letter_of(destPart);
    for (int i = 0; (n || w) && i < list->count; ++i) {
        const BCD_ENTRY* e = list->entries[i];
        if (!e || !e->identifier) continue;
        // The timeout belongs to the boot manager in a BCD store, so an entry that has one is
        // handled as the manager and gets its device set but no osdevice.
        if (e->timeout) {
            set_unless_boot(store, e, false, letter, true);
        } else if (n && bcd_path_is_ntldr(e)) {
            set_unless_boot(store, e, false, letter, true);
        } else if (w && bcd_path_is_winload(e)) {
            // A Windows loader entry needs both elements: device says where winload.exe is loaded
            // from, osdevice where the system it starts lives.
            set_unless_boot(store, e, false, letter, true);
            set_unless_boot(store, e, true, letter, true);
        }
    }
    bcd_free_list(list);
    libqorpub_xfree(store);
    return 0;
}

// Uses the entry indexes and starts recorded in the image to decide which partition each entry
// belongs to, without probing for loader files. The result is 0 on every path.
int bcd_fix_disk_by_survey(_DISK_INFOMATION* restoreDisk) {
    if (!restoreDisk) return 0;
    BACKUP_PARTITION_INFO* manager = nullptr;
    // boot_part_start is a position on the imaged disk, so it is compared with the source start.
    // The walk ends at the first primary partition that matches.
    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(restoreDisk, nullptr); p && !manager;
         p = qor_disk_next_partition(restoreDisk, p))
        if (qor_partition_is_primary(p) && source_start(p) == restoreDisk->boot_part_start) manager = p;
    BCD_ENTRY_LIST* list = nullptr;
    WCHAR* store = nullptr;
    if (!manager || !bcd_read_partition_store(manager, &list, &store)) return 0;

    const BCD_ENTRY* e0 = list->entries[0];
    // The recorded indexes are used only if entry 0 is the boot manager; otherwise the store is
    // left as it is.
    if (e0 && e0->identifier && e0->timeout) {
        set_unless_boot(store, e0, false, letter_of(manager), true);
        for (BACKUP_PARTITION_INFO* q = qor_disk_next_partition(restoreDisk, nullptr); q;
             q = qor_disk_next_partition(restoreDisk, q)) {
            const PART_BOOT_FIELDS& f = q->on_image.boot_fields;
            if (!qor_partition_is_primary(q) || f.bcd_flag == 0) continue;
            for (int j = 0; j < 3; ++j) {
                const DWORD i = f.bcd_entry_index[j];
                // Index 0 is the manager entry already set above. An index at or past the count
                // would read beyond the list, so it is skipped too.
                if (i == 0 || i >= (DWORD)list->count) continue;
                // A recorded start of 0 means the system lies on the same partition as its loader.
                // With q on D, index 2 and start 0, entry 2 gets D for both elements; any other
                // start is looked up on the disk.
                BACKUP_PARTITION_INFO* os =
                    f.bcd_osdevice_start[j] == 0
                        ? q
                        : find_partition_by_start(restoreDisk, f.bcd_osdevice_start[j]);
                const BCD_ENTRY* e = list->entries[i];
                if (!os || !e || !e->identifier) continue;
                // Missing elements are left alone here, so an entry without an osdevice, such as
                // one for ntldr, does not gain one.
                set_unless_boot(store, e, false, letter_of(q), false);
                set_unless_boot(store, e, true, letter_of(os), false);
            }
        }
    }
    bcd_free_list(list);
    libqorpub_xfree(store);
    return 0;
}

// Works without recorded indexes: it takes the store of the active primary partition and matches
// entries to partitions by the loader files found on them. The result is 0 on every path.
int bcd_fix_disk_by_search(_DISK_INFOMATION* restoreDisk) {
    BACKUP_PARTITION_INFO* active = restoreDisk ? find_active_primary(restoreDisk) : nullptr;
    BCD_ENTRY_LIST* list = nullptr;
    WCHAR* store = nullptr;
    if (!active || !bcd_read_partition_store(active, &list, &store)) return 0;

    const BCD_ENTRY* e0 = list->entries[0];
    if (e0 && e0->identifier && e0->timeout) {
        set_unless_boot(store, e0, false, letter_of(active), true);
        for (int i = 1; i < list->count; ++i) {
            const BCD_ENTRY* e = list->entries[i];
            if (!e || !e->identifier) continue;
            const bool winload = bcd_path_is_winload(e);
            // Entries for any other program get no target and stay unchanged.
            BACKUP_PARTITION_INFO* target = bcd_path_is_ntldr(e) ? find_ntldr_partition(restoreDisk)
                                            : winload            ? find_winload_partition(restoreDisk)
                                                                 : nullptr;
            if (!target) continue;
            // Marks the partition as taken before the next entry is looked at, so that a second
            // entry for the same loader prefers another partition. The mark stays in the partition
            // data after the function returns.
            target->on_image.boot_fields.bcd_flag = 3;
            set_unless_boot(store, e, false, letter_of(target), true);
            if (winload) set_unless_boot(store, e, true, letter_of(target), true);
        }
    }
    bcd_free_list(list);
    libqorpub_xfree(store);
    return 0;
}

// ---- partition table ----

int reload_partition_table(const WCHAR* device) {
    // IOCTL_DISK_UPDATE_PROPERTIES does not exist on Windows 2000, so the call ends there with 0
    // and no error is shown.
    if (QorOsIs2000()) return 0;
    if (!device || !device[0]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        report_last_error();
        return 0;
    }
    HANDLE h = CreateFileW(device, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"opening %s failed", device);
        report_last_error();
        return 0;
    }
    DWORD returned = 0;
    const BOOL ok =
        DeviceIoControl(h, IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0, &returned, nullptr);
    // The code is saved before CloseHandle, which may replace it, and set again below for the
    // trace and the message.
    const DWORD error = ok ? 0 : GetLastError();
    CloseHandle(h);
    if (!ok) {
        SetLastError(error);
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"reloading the partition table of %s failed", device);
        report_last_error();
        return 0;
    }
    return 1;
}

// ---- drive letters ----

int partition_has_letter(const BACKUP_PARTITION_INFO* part) {
    // A and B do not count as letters here, although the file probes accept them. Both cases are
    // accepted.
    if (!part) return 0;
    const WCHAR c = letter_of(part);
    return (c >= u'C' && c <= u'Z') || (c >= u'c' && c <= u'z');
}

int pick_partition_letter(BACKUP_PARTITION_INFO* part) {
    if (!part) return 0;
    if (partition_has_letter(part)) return 1;
    const DWORD used = GetLogicalDrives();
    // GetLogicalDrives returns 0 on failure. Read as a mask, that would make every letter look
    // free.
    if (used == 0) return 0;
    for (int c = 'C'; c <= 'Z'; ++c) {
        // Bit 0 stands for A, so C is bit 2. With a mask of 0x1D the letters A, C, D and E are
        // taken and F is picked; B is never tried.
        if (used & (1u << (c - 'A'))) continue;
        part->on_image.letter = (CHAR)c;
        return 1;
    }
    return 0;
}

// Unlike pick_partition_letter, this replaces letters the volumes already carry. They are all
// dealt from one snapshot of the drives, so no two volumes get the same one.
int pick_disk_letters(_DISK_INFOMATION* disk) {
    if (!disk) return 0;
    const DWORD used = GetLogicalDrives();
    std::vector<char> free;
    for (int c = 'C'; used != 0 && c <= 'Z'; ++c)
        if (!(used & (1u << (c - 'A')))) free.push_back((char)c);
    size_t next = 0;
    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(disk, nullptr); p;
         p = qor_disk_next_partition(disk, p)) {
        if (!is_volume(p)) continue;
        // Volumes served before the letters ran out keep their new ones. If the drive mask could
        // not be read, the list is empty and the first volume ends the walk here.
        if (next == free.size()) return 0;
        p->on_image.letter = free[next++];
    }
    return 1;
}

int remove_partition_letter(BACKUP_PARTITION_INFO* part) {
    return partition_script(part, false);
}

// The letter must already be in the partition data, for example from pick_partition_letter, which
// itself does not touch the system.
int assign_partition_letter(BACKUP_PARTITION_INFO* part) {
    return partition_script(part, true);
}

int remove_disk_letters(_DISK_INFOMATION* disk) {
    return disk_script(disk, false);
}

int assign_disk_letters(_DISK_INFOMATION* disk) {
    return disk_script(disk, true);
}

void exclude_partition_check(BACKUP_PARTITION_INFO* part) {
    if (!partition_has_letter(part)) {
        QOR_TRACE(TRACE_ERROR, 0, u"check exclusion: no letter C to Z");
        return;
    }
    run_tool(qor_format(u"chkntfs /x %c:", letter_of(part)));
}

// Gathers all drives into one command because chkntfs /x is not cumulative: each run replaces the
// exclusions of the one before, so one call per drive would keep only the last.
void exclude_disk_check(_DISK_INFOMATION* disk) {
    if (!disk) return;
    std::u16string drives;
    DWORD seen = 0;
    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(disk, nullptr); p;
         p = qor_disk_next_partition(disk, p)) {
        if (!is_volume(p) || !partition_has_letter(p)) continue;
        const WCHAR c = letter_of(p);
        // Upper and lower case share a bit, so d and D both give bit 3 and the drive is listed
        // once.
        const DWORD bit = 1u << ((c >= u'a' ? c - u'a' : c - u'A'));
        if (seen & bit) continue;
        seen |= bit;
        drives += qor_format(u" %c:", c);
    }
    if (drives.empty()) return;
    run_tool(u"chkntfs /x" + drives);
}

// ---- scripts ----

int write_script_file(const WCHAR* path, const char* text, DWORD bytes) {
    if (!path || (!text && bytes)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        report_last_error();
        return 0;
    }
    HANDLE h = qor_file_open(path, 0x302);
    if (h == INVALID_HANDLE_VALUE) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"creating %s failed", path);
        report_last_error();
        return 0;
    }
    const DWORD written = bytes ? qor_file_pos_write(h, 0, text, bytes) : 0;
    // Read before the file is closed, since closing may change the thread's last error.
    const DWORD error = written == bytes ? 0 : GetLastError();
    qor_file_close(h);
    if (written != bytes) {
        // A short write may leave no error code; ERROR_WRITE_FAULT then keeps the message from
        // reporting success.
        SetLastError(error ? error : ERROR_WRITE_FAULT);
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"writing %s failed", path);
        report_last_error();
        return 0;
    }
    return 1;
}

std::u16string script_file_path() {
    // The name is joined directly, so system_folder has to end with a separator.
    return std::u16string(system_folder()) + u"scripts.txt";
}
