// Boot configuration stores: bcdedit listings, the store of a partition and of a disk, and the survey at
// backup.
#include "bootfix.h"

#include "QorDebug.h"
#include "QorHeap.h"
#include "QorLang.h"
#include "QorPub.h"
#include "partition.h"

#include <cstring>

namespace {

// Both limits leave out the terminating null. A command over its limit is refused by launch, while
// a value over its limit is cut short in FlushOutput.
constexpr size_t kMaxCommand = 1023;
constexpr size_t kMaxValue = 1023;

bool is_ascii_letter(unsigned c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Changes a to z alone, independent of the locale. Other characters, including 0 for a missing
// letter, come back as they are.
WCHAR upper(WCHAR c) {
    return c >= u'a' && c <= u'z' ? WCHAR(c - u'a' + u'A') : c;
}

// Takes a plain char, so bytes from 0x80 up, negative where char is signed, compare as not blank.
// The isspace function has undefined behaviour for such values.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A partition's letter as a wide character.
WCHAR part_letter(const BACKUP_PARTITION_INFO* part) {
    // The step through unsigned char stops sign extension: where char is signed, a byte 0xE9 would
    // otherwise become 0xFFE9 rather than 0x00E9.
    return (WCHAR)(unsigned char)part->on_image.letter;
}

// Letters valid for file probes: A to Z, any case.
bool letter_valid_for_probe(WCHAR c) {
    return c < 0x80 && is_ascii_letter(c);
}

// Frees an entry with all its texts. Texts whose key did not appear in the listing are still null
// and are handed to libqorpub_xfree as such.
void free_entry(BCD_ENTRY* e) {
    if (!e) return;
    for (char* t : {e->heading, e->identifier, e->description, e->device, e->osdevice, e->timeout, e->path})
        libqorpub_xfree(t);
    libqorpub_xfree(e);
}

// A heap copy of at most n characters of s; NULL when memory is lacking.
char* copy_text(const char* s, size_t n) {
    char* t = static_cast<char*>(libqorpub_xmalloc((DWORD)(n + 1)));
    if (!t) return nullptr;
    memcpy(t, s, n);
    t[n] = 0;
    return t;
}

// The partition's device or osdevice text resolved on the disk: the active primary partition for
// "boot", the partition with the referenced letter for "partition=X:"; NULL for anything else or when no
// such partition exists.
BACKUP_PARTITION_INFO* resolve_device(_DISK_INFOMATION* disk, BACKUP_PARTITION_INFO* active,
                                      const char* text) {
    if (bcd_is_boot(text)) return active;
    // The test has already fixed the length at 12 and the prefix at 10 characters, so index 10 is
    // the letter: "partition=D:" gives D.
    if (bcd_is_partition_ref(text)) return qor_drive_letter_to_part2(disk, (WCHAR)(unsigned char)text[10]);
    return nullptr;
}

// Finds the partition's store and lists it (the running system's store when the file is in use). 1 when
// it qualifies: *list holds it, and *storePath the path when storePath is given (else the path is freed).
int read_store(BACKUP_PARTITION_INFO* part, BCD_ENTRY_LIST** list, WCHAR** storePath) {
    // The old list is freed before anything else, so *list must be null or a heap list on entry.
    // This also happens for a null partition, so a failed call leaves no stale list with the
    // caller.
    bcd_free_list(*list);
    *list = nullptr;
    if (storePath) *storePath = nullptr;
    if (!part) return 0;
    int inUse = 0;
    WCHAR* path = bcd_find_partition_store(part, &inUse);
    if (!path) return 0;
    CParseBcdFile parser;
    // With a null path bcdedit lists the running system's store, which is the way to read a store
    // whose file cannot be opened.
    int listed = bcd_list_store(inUse ? nullptr : path, list, &parser);
    // Entry 0 must carry a timeout, as the boot manager's entry does, and at least one more entry
    // must follow. A listing with the manager alone has count 1 and does not qualify.
    if (listed && (*list)->count >= 2 && (*list)->entries[0] && (*list)->entries[0]->timeout) {
        if (storePath)
            *storePath = path;
        else
            libqorpub_xfree(path);
        return 1;
    }
    // Reached both when the listing failed, which can leave a partly filled list, and when it
    // succeeded but did not qualify.
    bcd_free_list(*list);
    *list = nullptr;
    libqorpub_xfree(path);
    return 0;
}

// Copies a command into a writable buffer and runs it; 1 when the process could be started.
int launch(const WCHAR* commandLine, CParseBcdFile* parser) {
    size_t n = commandLine ? wcslen(commandLine) : 0;
    // An overlong command is refused, not cut, since a cut one could still run with a different
    // meaning. At 1023 characters the text and its null just fill the buffer.
    if (n == 0 || n > kMaxCommand) {
        QOR_TRACE(TRACE_ERROR, 0, u"command line of %Iu characters refused", n);
        return 0;
    }
    WCHAR command[kMaxCommand + 1];
    memcpy(command, commandLine, (n + 1) * sizeof(WCHAR));
    return parser->Launch(command, TRUE) ? 1 : 0;
}

// Names that bcd_identifier_is_safe accepts in place of a GUID, compared without regard to case.
const char* const kKnownIds[] = {"{badmemory}",
                                 "{bootloadersettings}",
                                 "{bootmgr}",
                                 "{current}",
                                 "{dbgsettings}",
                                 "{default}",
                                 "{emssettings}",
                                 "{fwbootmgr}",
                                 "{globalsettings}",
                                 "{hypervisorsettings}",
                                 "{legacy}",
                                 "{memdiag}",
                                 "{ntldr}",
                                 "{ramdiskoptions}",
                                 "{resumeloadersettings}"};

} // namespace

// ---- The parser ----

CParseBcdFile::CParseBcdFile() : m_nParse(0), m_nError(0), m_szPrevLine{}, m_pList(nullptr) {}

// The listener uses the members: it is stopped before they go.
CParseBcdFile::~CParseBcdFile() {
    Stop();
}

// Nothing to do here: bcd_list_store completes the list itself once launch has returned.
void CParseBcdFile::ProcessEnded() {}

// Takes one output line at a time and builds the list from it. A row of dashes opens a new entry,
// with the line before it as the heading; later lines fill that entry's fields until the next row.
// After an error the remaining lines are ignored, and bcd_list_store reports the failure.
void CParseBcdFile::FlushOutput(const char* line) {
    if (m_nError || !m_nParse || !m_pList || !line) return;
    size_t len = strlen(line);
    if (len >= 7 && memcmp(line, "-------", 7) == 0) {
        // During parsing count is the index of the current entry, starting at -1, so the first row
        // of dashes gives index 0.
        int n = ++m_pList->count;
        if (n >= BCD_MAX_ENTRIES) { // a store of more entries cannot be listed
            m_nError = 1;
            return;
        }
        auto* e = static_cast<BCD_ENTRY*>(libqorpub_xmalloc(sizeof(BCD_ENTRY)));
        // The dashes themselves are not kept in m_szPrevLine, so it still holds the heading, for
        // example "Windows Boot Manager".
        if (e) e->heading = copy_text(m_szPrevLine, strlen(m_szPrevLine));
        if (!e || !e->heading) {
            libqorpub_xfree(e);
            m_nError = 1;
            return;
        }
        m_pList->entries[n] = e;
        return;
    }

    // Kept for each line that is not dashes, since whether it is a heading shows only with the
    // next line. Longer lines are cut to the buffer.
    size_t keep = len < sizeof m_szPrevLine - 1 ? len : sizeof m_szPrevLine - 1;
    memcpy(m_szPrevLine, line, keep);
    m_szPrevLine[keep] = 0;
    // Before the first row of dashes there is no entry to fill, and a count of -1 must not be used
    // as an index.
    if (m_pList->count < 0) return;
    BCD_ENTRY* e = m_pList->entries[m_pList->count];
    if (!e) return;

    struct Key {
        const char* key;
        size_t minLen; // the line holds at least this many characters
        size_t skip;   // the value begins after this many
        char* BCD_ENTRY::*field;
    };
    // Keys are matched at the start of the line without regard to case, so "osdevice" is not taken
    // for "device". For "device      partition=C:" the value begins after 7 characters, and
    // trimming the blanks leaves "partition=C:".
    static const Key keys[] = {
        {"Identifier ", 11, 11, &BCD_ENTRY::identifier},
        {"description", 11, 12, &BCD_ENTRY::description},
        {"device", 6, 7, &BCD_ENTRY::device},
        {"osdevice", 8, 9, &BCD_ENTRY::osdevice},
        {"timeout", 7, 8, &BCD_ENTRY::timeout},
        {"path", 4, 5, &BCD_ENTRY::path},
    };
    for (const Key& k : keys) {
        if (len < k.minLen || _strnicmp(line, k.key, strlen(k.key)) != 0) continue;
        // A line that ends right after its key is shorter than skip; the value then begins at the
        // terminator and becomes an empty text, not a null one.
        const char* v = line + (len < k.skip ? len : k.skip);
        size_t n = strnlen(v, kMaxValue);
        while (n && is_blank(*v)) ++v, --n;
        while (n && is_blank(v[n - 1])) --n;
        char* text = copy_text(v, n);
        if (!text) {
            m_nError = 1;
            return;
        }
        // A key repeated within an entry replaces the earlier value, which is freed first.
        libqorpub_xfree(e->*k.field);
        e->*k.field = text;
        return;
    }
}

// ---- Listings ----

int bcd_list_store(const WCHAR* storePath, BCD_ENTRY_LIST** list, CParseBcdFile* parser) {
    if (!list || !parser) return 0;
    // As in read_store, *list must be null or a heap list. From the assignment further down, a
    // failure leaves a partial list in *list, and the caller has to free it.
    bcd_free_list(*list);
    *list = nullptr;
    // The path is placed between quotes in the command line, so it is checked before the command
    // is built.
    if (storePath && !bcd_store_path_is_safe(storePath)) {
        QOR_TRACE(TRACE_ERROR, 0, u"store path '%s' refused", storePath);
        return 0;
    }

    // The format puts no separator between folder and name, so g_strAppPath has to end with one.
    std::u16string tool = qor_format(u"%sbcdedit.exe", g_strAppPath);
    std::u16string command;
    if (QorIsFile(tool.c_str())) // quoted: the program folder may hold blanks
        command = storePath ? qor_format(u"\"%s\" /store \"%s\" /v", tool, storePath)
                            : qor_format(u"\"%s\" /v", tool);
    else
        command = storePath ? qor_format(u"bcdedit.exe /store \"%s\" /v", storePath) : u"bcdedit.exe /v";

    auto* l = static_cast<BCD_ENTRY_LIST*>(libqorpub_xmalloc(sizeof(BCD_ENTRY_LIST)));
    if (!l) return 0;
    // Matches the way FlushOutput counts; the success path below turns the last index into a
    // number of entries.
    l->count = -1;
    l->entries = static_cast<BCD_ENTRY**>(libqorpub_xmalloc(BCD_MAX_ENTRIES * sizeof(BCD_ENTRY*)));
    if (storePath) l->store_path = libqorpub_strdup(storePath);
    *list = l;
    if (!l->entries || (storePath && !l->store_path)) return 0;

    // FlushOutput stores lines only between here and the reset after launch. The error flag and
    // the previous line are cleared so that a parser can be used for several listings.
    parser->m_pList = l;
    parser->m_nError = 0;
    parser->m_nParse = 1;
    parser->m_szPrevLine[0] = 0;
    int started = launch(command.c_str(), parser);
    parser->m_nParse = 0;
    parser->m_pList = nullptr;
    if (!started || parser->m_nError) return 0;
    // From last index to count: indexes 0 to 2 give 3. A listing without entries gives 0 and still
    // succeeds, so callers check the count before they use entry 0.
    l->count += 1;
    return 1;
}

// With m_nParse at 0 FlushOutput drops the output. The result tells that the process could be
// started, not that the command succeeded.
int bcd_run_command(const WCHAR* commandLine, CParseBcdFile* parser) {
    if (!parser) return 0;
    parser->m_nParse = 0;
    return launch(commandLine, parser);
}

void bcd_free_list(BCD_ENTRY_LIST* list) {
    if (!list) return;
    libqorpub_xfree(list->store_path);
    if (list->entries) {
        // Walks all slots rather than count, because count is an index, not a number, when a
        // listing broke off. Slots without an entry must therefore be null.
        for (int i = 0; i < BCD_MAX_ENTRIES; ++i) free_entry(list->entries[i]);
        libqorpub_xfree(list->entries);
    }
    libqorpub_xfree(list);
}

// ---- Stores of partitions and disks ----

WCHAR* bcd_find_partition_store(BACKUP_PARTITION_INFO* part, int* inUse) {
    if (inUse) *inUse = 0;
    if (!part) return nullptr;
    WCHAR letter = part_letter(part);
    if (!letter_valid_for_probe(letter)) return nullptr;
    std::u16string path = qor_format(u"%c:\\Boot\\BCD", letter);
    if (!QorIsFile(path.c_str())) return nullptr;
    // The costly test, which runs bcdedit, is made only when the file exists but cannot be read.
    // An unreadable store that is not the system's keeps inUse at 0, and its path is still
    // returned.
    int used = !QorIsFileReadable(path.c_str()) && bcd_store_is_system(part);
    if (inUse) *inUse = used;
    return libqorpub_strdup(path.c_str());
}

int bcd_store_is_system(BACKUP_PARTITION_INFO* part) {
    if (!part) return 0;
    CParseBcdFile parser;
    BCD_ENTRY_LIST* list = nullptr;
    int result = 0;
    if (bcd_list_store(nullptr, &list, &parser) && list->count >= 1) {
        const BCD_ENTRY* e = list->entries[0];
        if (e && e->timeout && e->identifier && e->device) {
            // "boot" names no letter, so the test is wider here: it is enough that the system
            // drive lies on the same disk as the partition. For "partition=X:" the letters
            // themselves must match.
            if (bcd_is_boot(e->device)) {
                WCHAR sys = system_drive_letter();
                result = sys && part->disk && qor_drive_letter_to_part2(part->disk, sys);
            } else if (bcd_is_partition_ref(e->device)) {
                result = upper((WCHAR)(unsigned char)e->device[10]) == upper(part_letter(part));
            }
        }
    }
    bcd_free_list(list);
    return result;
}

// On success the caller owns both results: the list goes to bcd_free_list, the path to
// libqorpub_xfree.
int bcd_read_partition_store(BACKUP_PARTITION_INFO* part, BCD_ENTRY_LIST** list, WCHAR** storePath) {
    if (!list || !storePath) return 0;
    return read_store(part, list, storePath);
}

int bcd_read_disk_store(BCD_ENTRY_LIST** list, _DISK_INFOMATION* disk) {
    if (!list) return 0;
    // Without a disk or an active primary partition read_store gets null, which clears *list and
    // returns 0.
    return read_store(disk ? find_active_primary(disk) : nullptr, list, nullptr);
}

// The first match in the order of the disk's list wins if several primary partitions carry the
// boot flag.
BACKUP_PARTITION_INFO* find_active_primary(_DISK_INFOMATION* disk) {
    if (!disk) return nullptr;
    for (BACKUP_PARTITION_INFO* p = disk->parts; p; p = p->next)
        if (qor_partition_is_primary(p) && p->on_image.boot_flag) return p;
    return nullptr;
}

// ---- The survey ----

int bcd_survey_disk(_DISK_INFOMATION* disk, BCD_ENTRY_LIST** list) {
    if (!disk || !list) return 0;
    // The fields describe this survey only: an earlier survey in this process leaves nothing behind.
    for (BACKUP_PARTITION_INFO* p = qor_disk_next_partition(disk, nullptr); p;
         p = qor_disk_next_partition(disk, p))
        memset(&p->on_image.boot_fields, 0, sizeof p->on_image.boot_fields);

    // The boot fields are already cleared at this point, so a disk without a usable store ends up
    // with empty fields.
    if (!bcd_read_disk_store(list, disk)) return 0;
    BCD_ENTRY_LIST* l = *list;
    BACKUP_PARTITION_INFO* active = find_active_primary(disk);
    const BCD_ENTRY* manager = l->entries[0];
    BACKUP_PARTITION_INFO* bootmgr =
        manager->identifier && manager->device ? resolve_device(disk, active, manager->device) : nullptr;
    // Without a boot manager partition on this disk the list is of no use to the caller, so it is
    // freed and nulled.
    if (!bootmgr) {
        bcd_free_list(l);
        *list = nullptr;
        return 0;
    }
    l->bootmgr_start = bootmgr->start;

    // Starts at 1 because entry 0 is the manager. Each remaining entry is noted on the partition
    // its device refers to.
    for (int i = 1; i < l->count; ++i) {
        const BCD_ENTRY* e = l->entries[i];
        if (!e || !e->device) continue;
        BACKUP_PARTITION_INFO* target = resolve_device(disk, active, e->device);
        if (!target) continue;
        BACKUP_PARTITION_INFO* os = nullptr;
        if (e->osdevice) {
            os = resolve_device(disk, active, e->osdevice);
            if (!os) continue; // a ramdisk or an unknown device
        }
        PART_BOOT_FIELDS& f = target->on_image.boot_fields;
        // An index of 0 marks a free slot, which works because entry 0 is not recorded here.
        // Example: entry 2 with device C: and osdevice D: puts 2 in the first free slot of C: and
        // the start of D: beside it. The start stays 0 when both are the same partition or
        // osdevice is absent. A fourth entry for one partition is dropped.
        for (int j = 0; j < 3; ++j) {
            if (f.bcd_entry_index[j] != 0) continue;
            f.bcd_entry_index[j] = (DWORD)i;
            f.bcd_flag = 1;
            f.bcd_osdevice_start[j] = os && os != target ? os->start : 0;
            break;
        }
    }
    return 1;
}

// ---- Tests on texts ----

int bcd_is_boot(const char* text) {
    return text && strlen(text) == 4 && _strnicmp(text, "boot", 4) == 0;
}

// The length is tested first, so indexes 10 and 11 exist. "partition=C:" passes; a volume path in
// place of the letter does not.
int bcd_is_partition_ref(const char* text) {
    return text && strlen(text) == 12 && _strnicmp(text, "partition=", 10) == 0 &&
           is_ascii_letter((unsigned char)text[10]) && text[11] == ':';
}

// A and B are excluded, unlike in letter_valid_for_probe.
int bcd_letter_is_safe(WCHAR letter) {
    WCHAR c = upper(letter);
    return c >= u'C' && c <= u'Z';
}

int bcd_identifier_is_safe(const char* id) {
    if (!id) return 0;
    for (const char* known : kKnownIds)
        if (_stricmp(id, known) == 0) return 1;
    // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
    static const char shape[] = "{........-....-....-....-............}";
    // The length must be exactly 38, so the loop below cannot run past the end of id.
    if (strlen(id) != sizeof shape - 1) return 0;
    // A dot in the shape stands for one hex digit of either case; braces and hyphens must match in
    // place.
    for (size_t i = 0; shape[i]; ++i) {
        char c = id[i];
        if (shape[i] == '.') {
            bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            if (!hex) return 0;
        } else if (c != shape[i]) {
            return 0;
        }
    }
    return 1;
}

int bcd_store_path_is_safe(const WCHAR* path) {
    if (!path) return 0;
    // The bound keeps the scan short: a longer path yields MAX_PATH + 1 and is refused. The
    // minimum of 4 is a root such as "C:\" plus one character.
    size_t n = wcsnlen(path, MAX_PATH + 1);
    if (n < 4 || n > MAX_PATH) return 0;
    if (!bcd_letter_is_safe(path[0]) || path[1] != u':' || path[2] != u'\\') return 0;
    if (path[n - 1] == u'\\') return 0; // would escape the closing quote
    for (size_t i = 0; i < n; ++i)
        if (path[i] < 0x20 || path[i] == 0x7F || path[i] == u'"') return 0;
    return 1;
}

// ---- The system folder ----

const WCHAR* system_folder() {
    // Worked out on the first call and kept for the life of the process, so the returned pointer
    // stays valid.
    static const std::u16string folder = [] {
        WCHAR buf[MAX_PATH + 2] = {};
        UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
        // A result above MAX_PATH is the size the buffer would have needed, not a length written,
        // so buf must not be read then. A result of 0 means the call failed.
        if (n == 0 || n > MAX_PATH) return std::u16string(u"X:\\");
        std::u16string s(buf, n);
        if (s.back() != u'\\') s += u'\\';
        return s;
    }();
    return folder.c_str();
}

// Returns 0 when the folder does not begin with a letter, as with a network path;
// bcd_store_is_system then answers 0 for "boot".
WCHAR system_drive_letter() {
    WCHAR c = system_folder()[0];
    return letter_valid_for_probe(c) ? c : 0;
}
