// diskpart: runs a script of disk commands against the virtual PC (README.md in this folder).
//
//   diskpart.exe /s SCRIPT
//
// Disks are the machine description's \\.\PHYSICALDRIVEn; their partition tables are only read. Drive
// letters are assigned and removed in the state file letters.ini, which every process of the machine
// sees. The script is 8-bit text in the ANSI code page. Output goes to standard output, lines ended by
// CR LF.
#include <qorwin.h>
#include <qorwin/standin.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <linux/fs.h>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace machine = qor::machine;
namespace device = qor::device;

// Exit codes, as Windows' diskpart gives them.
constexpr int kExitOk = 0;
constexpr int kExitArguments = 2; // the command line is wrong
constexpr int kExitScript = 3;    // the script cannot be opened or read
constexpr int kExitService = 4;   // a letter could not be assigned or removed
constexpr int kExitSyntax = 5;    // a command is wrong, or names an object that is not there
constexpr size_t kMaxScriptBytes = 1 << 20;

void say(const std::string& text = "") {
    fputs(text.c_str(), stdout);
    fputs("\r\n", stdout);
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

// ---- The disks and their partitions ----

// One partition as diskpart shows it: its number in diskpart's list and in the description's numbering.
struct Part {
    int number = 0; // diskpart's number of the partition on its disk
    int table = 0;  // the description's number (MBR slot 1..4, logicals 5.. in chain order)
    bool extended = false;
    bool logical = false;
    uint64_t start = 0, sectors = 0;
    uint8_t type = 0;
};

bool disk_size(int fd, uint64_t& bytes) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    if (S_ISREG(st.st_mode)) {
        bytes = (uint64_t)st.st_size;
        return true;
    }
    return S_ISBLK(st.st_mode) && ioctl(fd, BLKGETSIZE64, &bytes) == 0;
}

// The numbering rule of the running Windows: Windows 7 counts the primary partitions in disk order and
// then the logical ones; Vista counts every partition in disk order but the extended one; older systems
// count the extended partition too.
enum class Numbering { Win7, Vista, Older };

Numbering numbering() {
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    if (!GetVersionExW(&v) || v.dwMajorVersion != 6) return Numbering::Older;
    return v.dwMinorVersion == 1   ? Numbering::Win7
           : v.dwMinorVersion == 0 ? Numbering::Vista
                                   : Numbering::Older;
}

// A table Windows takes for one: boot indicators 0 or 0x80, at most one active entry, not all four
// empty (a stick formatted without a table has boot code there).
bool plausible_table(const unsigned char* s) {
    int active = 0, used = 0;
    for (int i = 0; i < 4; ++i) {
        const unsigned char* e = s + 446 + 16 * i;
        if (e[0] != 0 && e[0] != 0x80) return false;
        active += e[0] == 0x80;
        used += e[4] != 0 && (e[12] | e[13] | e[14] | e[15]) != 0;
    }
    return active <= 1 && used > 0;
}

// The partitions of a described disk in diskpart's numbering (those that lie wholly on the disk); false
// when the disk cannot be read.
bool disk_partitions(const machine::Disk& disk, std::vector<Part>& out) {
    out.clear();
    int fd = open(disk.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint64_t bytes = 0;
    bool ok = disk_size(fd, bytes);
    std::vector<device::Partition> table;
    unsigned char mbr[512];
    if (ok && pread(fd, mbr, sizeof mbr, 0) == (ssize_t)sizeof mbr && plausible_table(mbr))
        table = device::read_partitions(fd, bytes / 512);
    close(fd);
    if (!ok) return false;

    std::vector<Part> primary, logical;
    for (const device::Partition& p : table) {
        if (!p.inside) continue;
        Part x;
        x.table = p.number;
        x.extended = p.extended;
        x.logical = p.number >= 5;
        x.start = p.start;
        x.sectors = p.sectors;
        x.type = p.type;
        (x.logical ? logical : primary).push_back(x);
    }
    auto by_start = [](const Part& a, const Part& b) { return a.start < b.start; };
    std::stable_sort(primary.begin(), primary.end(), by_start);
    std::stable_sort(logical.begin(), logical.end(), by_start);
    // Disk order: the primary level, with the logical partitions right after the extended one.
    std::vector<Part> walk;
    for (const Part& p : primary) {
        walk.push_back(p);
        if (p.extended) walk.insert(walk.end(), logical.begin(), logical.end());
    }
    const Numbering rule = numbering();
    int n = 1;
    if (rule == Numbering::Win7) {
        for (Part& p : walk)
            if (!p.extended && !p.logical) p.number = n++;
        for (Part& p : walk)
            if (p.logical) p.number = n++;
    } else {
        for (Part& p : walk)
            if (!(p.extended && rule == Numbering::Vista)) p.number = n++;
    }
    for (const Part& p : walk)
        if (p.number) out.push_back(p);
    std::sort(out.begin(), out.end(), [](const Part& a, const Part& b) { return a.number < b.number; });
    return true;
}

// A volume: a partition that can hold a file system, on any described disk.
struct Volume {
    int disk;
    Part part;
};

std::vector<Volume> all_volumes() {
    std::vector<Volume> v;
    for (const machine::Disk& d : machine::described_disks()) {
        std::vector<Part> parts;
        if (!disk_partitions(d, parts)) continue;
        for (const Part& p : parts)
            if (!p.extended) v.push_back({d.number, p});
    }
    return v;
}

// The letters the machine shows now for a partition (description numbering).
std::vector<WCHAR> letters_of(int disk, int table) {
    std::vector<WCHAR> out;
    for (const machine::Drive& d : machine::shown_drives())
        if (d.disk == disk && d.partition == table) out.push_back(d.letter);
    return out;
}

// The letter of the drive that holds the Windows system folder, 0 when there is none.
WCHAR system_letter() {
    WCHAR buf[MAX_PATH + 1] = {};
    UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
    if (n < 2 || buf[1] != u':') return 0;
    WCHAR c = buf[0];
    return c >= u'a' && c <= u'z' ? (WCHAR)(c - u'a' + u'A') : c;
}

// ---- The letter table (letters.ini) ----

// One change of the letter table: letter becomes partition `table` of the disk, or is removed (table 0).
struct Change {
    WCHAR letter;
    int table;
};

// Changes the letter table of one disk under the table's lock. decide runs under that lock, on the
// machine as it is then: it gives the change, or refuses with a message in why.
bool change_letters(int disk, const std::function<std::optional<Change>(std::string& why)>& decide,
                    std::string& why) {
    DWORD err = 0;
    bool refused = false;
    bool ok = machine::update_letters(
        [&](std::vector<machine::LetterChange>& changes) {
            std::optional<Change> c = decide(why);
            if (!c) {
                refused = true;
                return false;
            }
            if (c->table > 0) {
                // A partition has one letter: its others go.
                for (WCHAR other : letters_of(disk, c->table))
                    if (other != c->letter) changes.push_back({other, disk, 0});
            }
            changes.push_back({c->letter, disk, c->table});
            return true;
        },
        &err);
    if (refused) return false;
    if (!ok)
        why = "DiskPart has encountered an error: the drive letters could not be changed (error " +
              std::to_string(err) + ").";
    return ok;
}

// ---- Script commands ----

struct Error {
    int code;
    std::string text;
    bool fatal = false; // a wrong command or argument: ends the script even with NOERR
};

// One letter C to Z, with or without a colon.
std::optional<WCHAR> parse_letter(const std::string& s) {
    if (s.size() != 1 && !(s.size() == 2 && s[1] == ':')) return std::nullopt;
    char c = upper(s.substr(0, 1))[0];
    if (c < 'C' || c > 'Z') return std::nullopt;
    return (WCHAR)c;
}

// A small decimal number: one to three digits.
std::optional<int> parse_number(const std::string& s) {
    if (s.empty() || s.size() > 3) return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// A keyword as written or abbreviated to at least three letters.
bool is_word(const std::string& token, const char* word) {
    std::string t = upper(token), w = word;
    return t.size() >= std::min<size_t>(3, w.size()) && t.size() <= w.size() &&
           w.compare(0, t.size(), t) == 0;
}

class Session {
public:
    // Runs one command line; an error when it failed. *noerr tells whether the command asked to go on
    // after a failure; *exit whether it ended the script.
    std::optional<Error> run(const std::vector<std::string>& words, bool* noerr, bool* exit);

private:
    std::optional<Error> select(const std::vector<std::string>& args);
    std::optional<Error> assign(const std::vector<std::string>& args);
    std::optional<Error> remove(const std::vector<std::string>& args);
    std::optional<Error> list(const std::vector<std::string>& args);
    // The selected partition, or the error of its absence; for assign and remove it must be a volume.
    std::optional<Error> selected(Part& part);

    int m_disk = -1;      // selected disk
    int m_partition = -1; // selected partition (diskpart's number) on it
};

// A command or an argument that is wrong.
Error syntax(const std::string& text) {
    return {kExitSyntax, text, true};
}

// A command that names an object that is not there, or needs a selection that was not made.
Error invalid(const std::string& text) {
    return {kExitSyntax, text, false};
}

const char kBadArguments[] = "The arguments specified for this command are not valid.\r\n"
                             "For more information on the command type: HELP ";

std::optional<Error> Session::run(const std::vector<std::string>& words, bool* noerr, bool* exit) {
    *exit = false;
    std::vector<std::string> args(words.begin() + 1, words.end());
    *noerr = false;
    for (auto it = args.begin(); it != args.end();)
        if (upper(*it) == "NOERR") {
            *noerr = true;
            it = args.erase(it);
        } else {
            ++it;
        }
    const std::string& cmd = words[0];
    if (is_word(cmd, "SELECT")) return select(args);
    if (is_word(cmd, "ASSIGN")) return assign(args);
    if (is_word(cmd, "REMOVE")) return remove(args);
    if (is_word(cmd, "LIST")) return list(args);
    if (is_word(cmd, "RESCAN")) {
        if (!args.empty()) return syntax(std::string(kBadArguments) + "RESCAN");
        say("Please wait while DiskPart scans your configuration...");
        say();
        say("DiskPart has finished scanning your configuration.");
        say();
        return std::nullopt;
    }
    if (is_word(cmd, "EXIT")) {
        if (!args.empty()) return syntax(std::string(kBadArguments) + "EXIT");
        *exit = true;
        return std::nullopt;
    }
    return syntax("The command \"" + cmd +
                  "\" is not a DiskPart command of this machine. Commands: SELECT DISK|"
                  "PARTITION|VOLUME, ASSIGN, REMOVE, RESCAN, LIST, EXIT.");
}

// "DISK 1", "DISK=1", "VOLUME F", ...: the object word and its value.
bool object_and_value(const std::vector<std::string>& args, std::string& object, std::string& value) {
    if (args.size() == 2) {
        object = args[0];
        value = args[1];
        return true;
    }
    if (args.size() == 1) {
        size_t eq = args[0].find('=');
        if (eq == std::string::npos) return false;
        object = args[0].substr(0, eq);
        value = args[0].substr(eq + 1);
        return true;
    }
    return false;
}

std::optional<Error> Session::select(const std::vector<std::string>& args) {
    std::string object, value;
    if (!object_and_value(args, object, value)) return syntax(std::string(kBadArguments) + "SELECT");
    if (is_word(object, "DISK")) {
        std::optional<int> n = parse_number(value);
        if (!n) return syntax(std::string(kBadArguments) + "SELECT DISK");
        std::vector<Part> parts;
        const machine::Disk* disk = machine::find_disk(*n);
        if (!disk || !disk_partitions(*disk, parts)) {
            m_disk = m_partition = -1;
            return invalid("The disk you specified is not valid.\r\n\r\nThere is no disk selected.");
        }
        m_disk = *n;
        m_partition = -1;
        say("Disk " + std::to_string(*n) + " is now the selected disk.");
        say();
        return std::nullopt;
    }
    if (is_word(object, "PARTITION")) {
        std::optional<int> n = parse_number(value);
        if (!n) return syntax(std::string(kBadArguments) + "SELECT PARTITION");
        if (m_disk < 0)
            return invalid("There is no disk selected to set the partition.\r\n"
                           "Please select a disk and try again.");
        std::vector<Part> parts;
        const machine::Disk* disk = machine::find_disk(m_disk);
        bool found = false;
        if (disk && disk_partitions(*disk, parts))
            for (const Part& p : parts) found |= p.number == *n;
        if (!found) {
            m_partition = -1;
            return invalid("The specified partition is not valid.\r\nPlease select a valid partition.\r\n\r\n"
                           "There is no partition selected.");
        }
        m_partition = *n;
        say("Partition " + std::to_string(*n) + " is now the selected partition.");
        say();
        return std::nullopt;
    }
    if (is_word(object, "VOLUME")) {
        std::vector<Volume> volumes = all_volumes();
        std::optional<int> n = parse_number(value);
        std::optional<WCHAR> letter = parse_letter(value);
        if (!n && !letter) return syntax(std::string(kBadArguments) + "SELECT VOLUME");
        std::optional<size_t> index;
        if (n) {
            if ((size_t)*n < volumes.size()) index = (size_t)*n;
        } else {
            const machine::Drive* d = machine::find_drive(*letter);
            for (size_t i = 0; d && i < volumes.size() && !index; ++i)
                if (volumes[i].disk == d->disk && volumes[i].part.table == d->partition) index = i;
        }
        if (!index) {
            m_disk = m_partition = -1;
            return invalid("The volume you selected is not valid or does not exist.");
        }
        m_disk = volumes[*index].disk;
        m_partition = volumes[*index].part.number;
        say("Volume " + std::to_string(*index) + " is the selected volume.");
        say();
        return std::nullopt;
    }
    return syntax(std::string(kBadArguments) + "SELECT");
}

std::optional<Error> Session::selected(Part& part) {
    if (m_disk < 0 || m_partition < 0)
        return invalid("There is no volume selected.\r\nPlease select a volume and try again.");
    std::vector<Part> parts;
    const machine::Disk* disk = machine::find_disk(m_disk);
    if (!disk || !disk_partitions(*disk, parts))
        return invalid(
            "The disk you selected cannot be read any more.\r\nPlease select a disk and try again.");
    for (const Part& p : parts)
        if (p.number == m_partition) {
            if (p.extended)
                return invalid("The selected partition is an extended partition, which holds no volume.");
            part = p;
            return std::nullopt;
        }
    return invalid("The selected partition is not on the disk any more.\r\nPlease select a valid partition.");
}

// LETTER=X (the only argument assign and remove take besides NOERR and ALL); *letter stays empty
// without it.
std::optional<Error> letter_argument(const std::vector<std::string>& args, const char* command, bool allowAll,
                                     std::optional<WCHAR>& letter, bool& all) {
    letter.reset();
    all = false;
    for (const std::string& a : args) {
        size_t eq = a.find('=');
        if (eq != std::string::npos && is_word(a.substr(0, eq), "LETTER") && !letter) {
            letter = parse_letter(a.substr(eq + 1));
            if (!letter)
                return syntax("The drive letter \"" + a.substr(eq + 1) +
                              "\" is not valid: a drive letter is one "
                              "letter from C to Z.");
        } else if (allowAll && upper(a) == "ALL" && !all) {
            all = true;
        } else {
            return syntax(std::string(kBadArguments) + command);
        }
    }
    return std::nullopt;
}

std::optional<Error> Session::assign(const std::vector<std::string>& args) {
    std::optional<WCHAR> letter;
    bool all = false;
    if (auto e = letter_argument(args, "ASSIGN", false, letter, all)) return e;
    Part part;
    if (auto e = selected(part)) return e;
    const int disk = m_disk;
    auto decide = [&](std::string& why) -> std::optional<Change> {
        if (letter) {
            std::vector<WCHAR> own = letters_of(disk, part.table);
            if (std::find(own.begin(), own.end(), *letter) == own.end() && machine::find_drive(*letter)) {
                why = "Virtual Disk Service error:\r\nThe specified drive letter is not free to be assigned.";
                return std::nullopt;
            }
            return Change{*letter, part.table};
        }
        // Without LETTER=, the first free letter.
        for (WCHAR c = u'C'; c < u'Z'; ++c)
            if (!machine::find_drive(c)) return Change{c, part.table};
        why = "Virtual Disk Service error:\r\nThere is no free drive letter to assign.";
        return std::nullopt;
    };
    std::string why;
    if (!change_letters(disk, decide, why)) return Error{kExitService, why};
    say("DiskPart successfully assigned the drive letter or mount point.");
    say();
    return std::nullopt;
}

std::optional<Error> Session::remove(const std::vector<std::string>& args) {
    std::optional<WCHAR> letter;
    bool all = false;
    if (auto e = letter_argument(args, "REMOVE", true, letter, all)) return e;
    Part part;
    if (auto e = selected(part)) return e;
    const int disk = m_disk;
    const WCHAR system = system_letter();
    auto decide = [&](std::string& why) -> std::optional<Change> {
        std::vector<WCHAR> own = letters_of(disk, part.table);
        if (own.empty()) {
            why = "DiskPart failed to remove the drive letter or mount point.\r\nThe volume has no drive "
                  "letter.";
            return std::nullopt;
        }
        WCHAR target = letter ? *letter : own.front();
        if (std::find(own.begin(), own.end(), target) == own.end()) {
            why = "Virtual Disk Service error:\r\nThe drive letter " + std::string(1, (char)target) +
                  ": is not assigned to the selected volume.";
            return std::nullopt;
        }
        if (target == system) {
            why = "Virtual Disk Service error:\r\nThe drive letter of the system volume cannot be removed.";
            return std::nullopt;
        }
        return Change{target, 0};
    };
    std::string why;
    if (!change_letters(disk, decide, why)) return Error{kExitService, why};
    say("DiskPart successfully removed the drive letter or mount point.");
    say();
    return std::nullopt;
}

std::string pad(std::string s, size_t width) {
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

std::string size_text(uint64_t sectors) {
    uint64_t mib = sectors / 2048;
    return mib >= 10240 ? std::to_string(mib / 1024) + " GB" : std::to_string(mib) + " MB";
}

std::optional<Error> Session::list(const std::vector<std::string>& args) {
    if (args.size() != 1) return syntax(std::string(kBadArguments) + "LIST");
    if (is_word(args[0], "DISK")) {
        say("  Disk ###  Size");
        say("  --------  -------");
        for (const machine::Disk& d : machine::described_disks()) {
            int fd = open(d.path.c_str(), O_RDONLY | O_CLOEXEC);
            uint64_t bytes = 0;
            bool ok = fd >= 0 && disk_size(fd, bytes);
            if (fd >= 0) close(fd);
            say(std::string(d.number == m_disk ? "* " : "  ") + pad("Disk " + std::to_string(d.number), 10) +
                (ok ? size_text(bytes / 512) : "No Media"));
        }
        say();
        return std::nullopt;
    }
    if (is_word(args[0], "PARTITION")) {
        if (m_disk < 0)
            return invalid("There is no disk selected to list partitions.\r\n"
                           "Please select a disk and try again.");
        std::vector<Part> parts;
        const machine::Disk* disk = machine::find_disk(m_disk);
        if (!disk || !disk_partitions(*disk, parts)) return invalid("The selected disk cannot be read.");
        say("  Partition ###  Type              Size     Offset");
        say("  -------------  ----------------  -------  -------");
        for (const Part& p : parts)
            say(std::string(p.number == m_partition ? "* " : "  ") +
                pad("Partition " + std::to_string(p.number), 15) +
                pad(p.extended  ? "Extended"
                    : p.logical ? "Logical"
                                : "Primary",
                    18) +
                pad(size_text(p.sectors), 9) + std::to_string(p.start / 2) + " KB");
        say();
        return std::nullopt;
    }
    if (is_word(args[0], "VOLUME")) {
        say("  Volume ###  Ltr  Disk  Partition");
        say("  ----------  ---  ----  ---------");
        std::vector<Volume> volumes = all_volumes();
        for (size_t i = 0; i < volumes.size(); ++i) {
            std::vector<WCHAR> l = letters_of(volumes[i].disk, volumes[i].part.table);
            bool sel = volumes[i].disk == m_disk && volumes[i].part.number == m_partition;
            say(std::string(sel ? "* " : "  ") + pad("Volume " + std::to_string(i), 12) +
                pad(l.empty() ? "" : std::string(1, (char)l.front()), 5) +
                pad(std::to_string(volumes[i].disk), 6) + std::to_string(volumes[i].part.number));
        }
        say();
        return std::nullopt;
    }
    return syntax(std::string(kBadArguments) + "LIST");
}

// ---- The script ----

bool read_script(const std::u16string& path, std::u16string& text, std::string& why) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        why = "The script file could not be opened (error " + std::to_string(GetLastError()) + ").";
        return false;
    }
    LARGE_INTEGER size{};
    std::string bytes;
    bool ok = GetFileSizeEx(h, &size) && size.QuadPart >= 0 && (uint64_t)size.QuadPart <= kMaxScriptBytes;
    if (!ok) why = "The script file is too large.";
    if (ok) {
        bytes.resize((size_t)size.QuadPart);
        DWORD got = 0;
        ok = bytes.empty() ||
             (ReadFile(h, bytes.data(), (DWORD)bytes.size(), &got, nullptr) && got == bytes.size());
        if (!ok) why = "The script file could not be read (error " + std::to_string(GetLastError()) + ").";
    }
    CloseHandle(h);
    if (!ok) return false;
    if (bytes.find('\0') != std::string::npos) {
        why = "The script file holds a NUL character: it is not a text file.";
        return false;
    }
    text.clear();
    if (bytes.empty()) return true;
    int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), (int)bytes.size(), nullptr, 0);
    if (n > 0) {
        text.resize((size_t)n);
        n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), (int)bytes.size(), text.data(),
                                n);
    }
    if (n <= 0) {
        why = "The script file holds text that is not in the ANSI code page of this machine.";
        return false;
    }
    text.resize((size_t)n);
    return true;
}

std::vector<std::string> split_words(const std::u16string& line) {
    std::vector<std::string> words;
    std::string utf8 = qor_to_utf8(line);
    size_t i = 0;
    while (i < utf8.size()) {
        while (i < utf8.size() && (utf8[i] == ' ' || utf8[i] == '\t')) ++i;
        size_t j = i;
        while (j < utf8.size() && utf8[j] != ' ' && utf8[j] != '\t') ++j;
        if (j > i) words.push_back(utf8.substr(i, j - i));
        i = j;
    }
    return words;
}

int run_script(const std::u16string& text) {
    Session session;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find_first_of(u"\r\n", pos);
        if (end == std::u16string::npos) end = text.size();
        std::vector<std::string> words = split_words(text.substr(pos, end - pos));
        pos = end + 1;
        if (end < text.size() && text[end] == u'\r' && pos < text.size() && text[pos] == u'\n') ++pos;
        if (words.empty() || upper(words[0]) == "REM") continue;
        bool noerr = false, exit = false;
        std::optional<Error> error = session.run(words, &noerr, &exit);
        if (error) {
            say(error->text);
            say();
            if (!noerr || error->fatal) {
                fflush(stdout);
                return error->code;
            }
        }
        if (exit) break;
    }
    say("Leaving DiskPart...");
    fflush(stdout);
    return kExitOk;
}

int usage(const std::string& why) {
    say(why);
    say("Usage: diskpart /s SCRIPT   (runs the commands of the script file; this machine has no interactive "
        "DiskPart)");
    fflush(stdout);
    return kExitArguments;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() != 2 || (upper(args[0]) != "/S" && upper(args[0]) != "-S"))
        return usage("The command line is not valid.");
    bool ok = true;
    std::u16string path = qor_from_utf8(args[1], &ok);
    if (!ok || path.empty() || path.size() > MAX_PATH)
        return usage("The script path is not a valid file name.");

    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    GetVersionExW(&v);
    say();
    say("DiskPart version " + std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) +
        "." + std::to_string(v.dwBuildNumber));
    say();
    std::u16string text;
    std::string why;
    if (!read_script(path, text, why)) {
        say(why);
        fflush(stdout);
        return kExitScript;
    }
    return run_script(text);
}
