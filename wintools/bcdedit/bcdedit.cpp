// bcdedit: lists and changes a boot-configuration store kept as a text file (README.md in this folder).
//
//   bcdedit.exe [/store FILE] /v
//   bcdedit.exe [/store FILE] /set ID device|osdevice boot|partition=X:
//
// Without /store the running system's store is used: Boot\BCD on the drive of the Windows system folder.
// The listing has the layout of Windows' own "bcdedit /v". Errors go to standard output and end the
// program with exit code 1.
#include <qorwin.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// 1 MiB. read_file checks it before allocating, which also keeps the size within the DWORD that
// ReadFile takes.
constexpr size_t kMaxStoreBytes = 1 << 20;
constexpr size_t kMaxEntries = 256;
constexpr size_t kMaxElements = 64;
// More than kNameColumn, so print_line has to cope with names that overrun the value column.
constexpr size_t kMaxNameChars = 31;
constexpr size_t kMaxValueBytes = 512;
constexpr size_t kNameColumn = 24; // values start in this column, as in Windows' listing
const char kSignature[] = "bcdstore 1";

const char kCannotOpen[] = "The boot configuration data store could not be opened.";
const char kBadParameter[] = "The parameter is incorrect.";
const char kHelpHint[] = "Run \"bcdedit /?\" for command line assistance.";

struct Element {
    std::string name;
    std::string value;
};

// The elements keep the order of the file, and both the listing and the rewritten store repeat it.
// The type stays empty until its "type=" line is parsed.
struct Entry {
    std::string id; // braced GUID, lower case
    std::string type;
    std::vector<Element> elements;

    // The pointer leads into the elements vector, so it is good until an element is added. Null
    // when the name is absent.
    const Element* find(const std::string& name) const {
        for (const Element& e : elements)
            if (e.name == name) return &e;
        return nullptr;
    }
};

struct Store {
    std::vector<Entry> entries;
};

// The kinds of entries and the headings the listing gives them.
struct Kind {
    const char* type;
    const char* heading;
};
const Kind kKinds[] = {
    {"bootmgr", "Windows Boot Manager"},   {"fwbootmgr", "Firmware Boot Manager"},
    {"osloader", "Windows Boot Loader"},   {"legacy", "Windows Legacy OS Loader"},
    {"resume", "Resume from Hibernate"},   {"memtest", "Windows Memory Tester"},
    {"settings", "Windows Boot Settings"},
};

// Doubles as the test for a valid type: parse_store refuses a type for which this returns null.
const char* heading_of(const std::string& type) {
    for (const Kind& k : kKinds)
        if (type == k.type) return k.heading;
    return nullptr;
}

// Well-known names and the entry kind each stands for ("" for names the store never resolves).
struct KnownName {
    const char* name;
    const char* type;
};
// find_entry treats {default} and {current} separately; the other names with an empty type are
// accepted as identifiers but lead to no entry.
const KnownName kKnownNames[] = {
    {"{bootmgr}", "bootmgr"},
    {"{fwbootmgr}", "fwbootmgr"},
    {"{default}", ""},
    {"{current}", ""},
    {"{ntldr}", "legacy"},
    {"{legacy}", "legacy"},
    {"{memdiag}", "memtest"},
    {"{badmemory}", ""},
    {"{bootloadersettings}", ""},
    {"{dbgsettings}", ""},
    {"{emssettings}", ""},
    {"{globalsettings}", ""},
    {"{hypervisorsettings}", ""},
    {"{ramdiskoptions}", ""},
    {"{resumeloadersettings}", ""},
};

// Changes ASCII letters alone, whatever the locale, so the bytes of UTF-8 sequences pass through
// untouched.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
bool is_guid(const std::string& s) {
    // A dot stands for one hex digit and the other characters must match exactly, 38 in total;
    // sizeof counts the terminating NUL, hence the minus 1.
    static const char shape[] = "{........-....-....-....-............}";
    if (s.size() != sizeof shape - 1) return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (shape[i] == '.' ? !is_hex(s[i]) : s[i] != shape[i]) return false;
    return true;
}

const KnownName* known_name(const std::string& s) {
    std::string l = lower(s);
    for (const KnownName& k : kKnownNames)
        if (l == k.name) return &k;
    return nullptr;
}

bool is_element_name(const std::string& s) {
    // "type" is the line that sets the entry's kind and "identifier" is the label the listing
    // prints for the id, so neither may name an element.
    if (s.empty() || s.size() > kMaxNameChars || s == "identifier" || s == "type") return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Printable text: no control characters, and bytes from 0x80 up only as well-formed UTF-8.
bool is_value_text(const std::string& s) {
    if (s.size() > kMaxValueBytes) return false;
    // The loop variable is unsigned because with a signed char the bytes from 0x80 up would be
    // negative and count as control characters.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return false;
    bool ok = true;
    qor_from_utf8(s, &ok);
    return ok;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    // A string of blanks alone has no first character to start from; substr would throw on npos.
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

void say(const std::string& text) {
    fputs(text.c_str(), stdout);
    fputs("\r\n", stdout);
}

// Returns the program's exit code, so callers can write "return fail(...)" all the way up to main.
int fail(const std::string& first, const std::string& second = "") {
    say(first);
    if (!second.empty()) say(second);
    fflush(stdout);
    return 1;
}

// ---- Reading and writing the store file ----

bool read_file(const std::u16string& path, std::string& bytes, std::string& error) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        error = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND
                    ? "The system cannot find the file specified."
                    : "The store file cannot be read (error " + std::to_string(e) + ").";
        return false;
    }
    LARGE_INTEGER size{};
    bool ok = GetFileSizeEx(h, &size) && size.QuadPart >= 0 && (uint64_t)size.QuadPart <= kMaxStoreBytes;
    if (!ok) {
        CloseHandle(h);
        error = "The store file is too large to be a boot configuration store.";
        return false;
    }
    bytes.resize((size_t)size.QuadPart);
    DWORD got = 0;
    // An empty file skips ReadFile and counts as read; parse_store then reports it as empty. Fewer
    // bytes than the size announced is an error.
    ok = bytes.empty() ||
         (ReadFile(h, bytes.data(), (DWORD)bytes.size(), &got, nullptr) && got == bytes.size());
    CloseHandle(h);
    if (!ok) error = "The store file cannot be read.";
    return ok;
}

// Parses the text; false with a message naming the line on anything that does not belong in a store.
bool parse_store(const std::string& text, Store& store, std::string& error) {
    size_t pos = 0, lineNo = 0;
    bool signature = false;
    auto bad = [&](const std::string& why) {
        error = "The store is damaged: line " + std::to_string(lineNo) + ": " + why;
        return false;
    };
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        // On a last line without a newline this lands one past the size, which ends the loop as
        // well.
        pos = end + 1;
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find('\0') != std::string::npos) return bad("a NUL character");
        line = trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        // Blank lines and comments may come before the signature, since they are skipped above;
        // the first other line has to be it.
        if (!signature) {
            if (line != kSignature) return bad("the first line must be \"" + std::string(kSignature) + "\"");
            signature = true;
            continue;
        }
        if (line[0] == '[') {
            // A lone "[" fails here, as its last character is not "]", so the length minus 2 below
            // cannot wrap around.
            if (line.back() != ']') return bad("an entry heading must end with ']'");
            // Lower case from here on: duplicates that differ in case are caught, and find_entry
            // can compare directly.
            std::string id = lower(line.substr(1, line.size() - 2));
            if (!is_guid(id)) return bad("an entry identifier must be a braced GUID");
            for (const Entry& e : store.entries)
                if (e.id == id) return bad("the identifier " + id + " is used twice");
            if (store.entries.size() == kMaxEntries) return bad("too many entries");
            store.entries.push_back({id, "", {}});
            continue;
        }
        // The first "=" splits the line, so "device=partition=C:" gives the name "device" and the
        // value "partition=C:".
        size_t eq = line.find('=');
        if (eq == std::string::npos) return bad("expected name=value");
        if (store.entries.empty()) return bad("an element before the first entry");
        Entry& entry = store.entries.back();
        std::string name = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
        if (!is_value_text(value))
            return bad("the value holds control characters, is not UTF-8 or is too long");
        if (name == "type") {
            // Types cannot be empty, since heading_of refuses an empty one, so a non-empty field
            // means that a type line was already seen.
            if (!entry.type.empty()) return bad("the entry's type is given twice");
            if (!heading_of(value)) return bad("unknown entry type '" + value + "'");
            entry.type = value;
            continue;
        }
        if (!is_element_name(name)) return bad("an element name is 1 to 31 lower-case letters");
        if (entry.find(name)) return bad("the element " + name + " is given twice");
        if (entry.elements.size() == kMaxElements) return bad("too many elements");
        entry.elements.push_back({name, value});
    }
    if (!signature) {
        error = "The store is damaged: the file is empty.";
        return false;
    }
    // The type line may stand anywhere within its entry, so its absence shows only after the whole
    // text is read.
    for (const Entry& e : store.entries)
        if (e.type.empty()) {
            error = "The store is damaged: the entry " + e.id + " has no type.";
            return false;
        }
    return true;
}

// Writes the form parse_store reads, with the type first in each entry. Store does not hold
// comments and blank lines, so a rewrite drops those of the old file.
std::string format_store(const Store& store) {
    std::string out = std::string(kSignature) + "\r\n";
    for (const Entry& e : store.entries) {
        out += "\r\n[" + e.id + "]\r\ntype=" + e.type + "\r\n";
        for (const Element& el : e.elements) out += el.name + "=" + el.value + "\r\n";
    }
    return out;
}

// Replaces the store file as a whole: a new file beside it, then renamed over it.
bool write_store(const std::u16string& path, const Store& store, std::string& error) {
    std::string bytes = format_store(store);
    std::u16string temp = path + u".new";
    // CREATE_ALWAYS replaces a ".new" file left over from an interrupted run.
    HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = "The store cannot be written (error " + std::to_string(GetLastError()) + ").";
        return false;
    }
    DWORD done = 0;
    // Flushed before the rename, so that the store's name does not come to stand for data not yet
    // written out.
    bool ok = WriteFile(h, bytes.data(), (DWORD)bytes.size(), &done, nullptr) && done == bytes.size() &&
              FlushFileBuffers(h);
    // The file was opened without sharing, so it must be closed before it can be renamed.
    CloseHandle(h);
    if (ok) ok = MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok) {
        // The message is built before DeleteFileW, which may change the last error.
        error = "The store cannot be written (error " + std::to_string(GetLastError()) + ").";
        DeleteFileW(temp.c_str());
    }
    return ok;
}

// ---- Commands ----

// Boot manager first, then the other entries in the store's order.
std::vector<const Entry*> listing_order(const Store& store) {
    // Points into the store, which must outlive the list and stay unchanged meanwhile. Two passes
    // keep the file order within each group.
    std::vector<const Entry*> order;
    for (const Entry& e : store.entries)
        if (e.type == "bootmgr") order.push_back(&e);
    for (const Entry& e : store.entries)
        if (e.type != "bootmgr") order.push_back(&e);
    return order;
}

void print_line(const std::string& name, const std::string& value) {
    std::string line = name;
    // Pads to the value column: "device" has 6 letters and gets 18 spaces. A name of 24 or more
    // still gets one space, so name and value never run together.
    line.append(name.size() < kNameColumn ? kNameColumn - name.size() : 1, ' ');
    say(line + value);
}

int list_store(const Store& store) {
    for (const Entry* e : listing_order(store)) {
        // Not null here, because parse_store let no entry through with an unknown or missing type.
        std::string heading = heading_of(e->type);
        say("");
        say(heading);
        say(std::string(heading.size(), '-'));
        print_line("identifier", e->id);
        for (const Element& el : e->elements) print_line(el.name, el.value);
    }
    fflush(stdout);
    return 0;
}

// The entry an identifier names: a GUID, or a well-known name resolved by kind ({default} and {current}
// by the boot manager's default element).
Entry* find_entry(Store& store, const std::string& id) {
    // Entries are held with lower-case ids, so a GUID typed in capitals still matches.
    std::string l = lower(id);
    if (is_guid(l)) {
        for (Entry& e : store.entries)
            if (e.id == l) return &e;
        return nullptr;
    }
    const KnownName* k = known_name(l);
    if (!k) return nullptr;
    // Handled before the search by kind, as both names have an empty type in the table and would
    // match nothing there.
    if (l == "{default}" || l == "{current}") {
        Entry* manager = find_entry(store, "{bootmgr}");
        const Element* def = manager ? manager->find("default") : nullptr;
        // The default element has to be a GUID. If names were followed too, a default of
        // "{default}" would send this function round without end.
        return def && is_guid(lower(def->value)) ? find_entry(store, def->value) : nullptr;
    }
    // The first entry of the kind in file order wins; the check for an empty type stops names
    // without a kind.
    for (Entry& e : store.entries)
        if (*k->type && e.type == k->type) return &e;
    return nullptr;
}

// "boot" or "partition=X:" with one letter; normalised to "boot" and "partition=X:" in upper case.
std::optional<std::string> device_value(const std::string& v) {
    if (lower(v) == "boot") return std::string("boot");
    // 10 characters of "partition=", the letter and the colon make 12: "Partition=c:" comes out as
    // "partition=C:", while "partition=cd:" is too long.
    if (v.size() == 12 && lower(v.substr(0, 10)) == "partition=" && v[11] == ':') {
        char c = v[10];
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (c >= 'A' && c <= 'Z') return "partition=" + std::string(1, c) + ":";
    }
    return std::nullopt;
}

int set_element(Store& store, const std::u16string& path, const std::string& id, const std::string& name,
                const std::string& value) {
    // Identifier, element name and device are checked in this order before the entry is looked up,
    // so a malformed argument gets its own message rather than the one for a missing entry.
    if (!is_guid(id) && !known_name(id))
        return fail("The entry identifier '" + id +
                        "' is not valid: it must be a braced GUID or a well-known "
                        "name such as {bootmgr}.",
                    kHelpHint);
    std::string element = lower(name);
    if (element != "device" && element != "osdevice")
        return fail("The element '" + name + "' cannot be set: this bcdedit sets device and osdevice only.",
                    kHelpHint);
    std::optional<std::string> v = device_value(value);
    if (!v)
        return fail("The device '" + value +
                        "' is not valid: it must be boot or partition=X: with one drive "
                        "letter.",
                    kHelpHint);
    Entry* e = find_entry(store, id);
    if (!e)
        return fail("An error occurred while attempting to reference the specified entry.",
                    "The system cannot find the file specified.");
    bool found = false;
    for (Element& el : e->elements)
        if (el.name == element) el.value = *v, found = true;
    if (!found) {
        // Without this limit the store written here would be refused by parse_store on the next
        // run.
        if (e->elements.size() == kMaxElements) return fail("The entry holds too many elements.");
        e->elements.push_back({element, *v});
    }
    std::string error;
    // The change exists in memory alone until this succeeds; the store file keeps its old content
    // up to the rename.
    if (!write_store(path, store, error))
        return fail("An error occurred while setting the element data.", error);
    say("The operation completed successfully.");
    fflush(stdout);
    return 0;
}

// The running system's store: Boot\BCD on the drive of the system folder.
std::u16string system_store() {
    WCHAR buf[MAX_PATH + 1] = {};
    UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
    // A system folder of "D:\Windows\System32" gives "D:\Boot\BCD". When the call fails or the
    // path has no drive letter, C is used.
    WCHAR drive = n >= 2 && buf[1] == u':' ? buf[0] : u'C';
    return std::u16string(1, drive) + u":\\Boot\\BCD";
}

// Only the argument is lowered, so the option has to be passed in lower case.
bool is_option(const std::string& arg, const char* option) {
    return lower(arg) == option;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::u16string storePath;
    bool named = false;
    if (args.size() >= 2 && is_option(args[0], "/store")) {
        bool ok = true;
        storePath = qor_from_utf8(args[1], &ok);
        if (!ok || storePath.empty() || storePath.size() > MAX_PATH)
            return fail(kBadParameter, "The store path is not a valid file name.");
        for (WCHAR c : storePath)
            if (c < 0x20 || c == u'"') return fail(kBadParameter, "The store path is not a valid file name.");
        named = true;
        // With the pair removed, the command sits at args[0] whether or not /store was given.
        args.erase(args.begin(), args.begin() + 2);
    }

    bool list = args.size() == 1 && is_option(args[0], "/v");
    bool set = args.size() == 4 && is_option(args[0], "/set");
    // Checked before the store is opened, so a wrong command line is reported even when there is
    // no store.
    if (!list && !set) return fail(kBadParameter, kHelpHint);

    if (!named) storePath = system_store();
    std::string bytes, error;
    Store store;
    // Parsing is skipped when reading fails, so error holds the message of the step that went
    // wrong.
    if (!read_file(storePath, bytes, error) || !parse_store(bytes, store, error))
        return fail(kCannotOpen, error);
    if (list) return list_store(store);
    return set_element(store, storePath, args[1], args[2], args[3]);
}
