// INI documents and atomic file updates (internal to the platform layer).
//
// One parser serves the private-profile functions, the machine description, the state files and the
// registry file. A document keeps every line of its file as it was (comments, unknown lines, line ends),
// so a change rewrites only the lines it touches.
//
// Line forms, after trimming blanks (space and tab) at both ends:
//   [name]       a section header (the name runs to the first ']', trimmed)
//   ;text        a comment
//   key=value    a key: the name before the first '=' and the value after it, each trimmed
//   other text   a line without '=': listed by section reads, never found as a key
// Lines before the first header belong to no section. Sections of one name (ignoring case) are one
// logical section; a key is found at its first occurrence.
#pragma once
#include "qorwin/types.h"
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::ini {

enum class Encoding {
    Utf16le, // FF FE and UTF-16LE: new profile files
    Utf8,    // valid UTF-8 without a byte-order mark
    Utf8Bom, // EF BB BF and valid UTF-8
    Ansi,    // the ANSI code page, when it carries the bytes unchanged
    Latin1,  // any other bytes, one character per byte, so they survive a rewrite unchanged
};

struct Line {
    std::u16string text; // without its line end
    std::u16string eol;  // u"\r\n", u"\n", u"\r", or empty for a last line without one
};

std::u16string_view trim(std::u16string_view s);
// One pair of matching surrounding quotes (" or ') removed, as a profile read does.
std::u16string_view unquote(std::u16string_view s);
// The value of a hexadecimal digit of either case; -1 for any other character.
int hex_digit(char16_t c);

class Document {
public:
    explicit Document(Encoding enc = Encoding::Utf16le) : encoding(enc) {}

    // Decodes file bytes. allow_ansi false skips the ANSI code page (the machine description is read
    // before the code page is known): bytes that are not UTF-8 then read as Latin-1.
    static Document decode(std::string_view bytes, bool allow_ansi = true);
    // Encodes in the document's encoding; false when some text cannot be carried by it unchanged.
    bool encode(std::string& out) const;

    Encoding encoding;
    std::vector<Line> lines;

    bool has_section(std::u16string_view section) const;
    // The trimmed value text of the key's first occurrence (quotes kept).
    bool find(std::u16string_view section, std::u16string_view key, std::u16string& value) const;
    // Distinct names in file order (the first spelling).
    std::vector<std::u16string> section_names() const;
    std::vector<std::u16string> key_names(std::u16string_view section) const;
    // The section's lines without blank lines and comments: "key=value" for keys, else the trimmed text.
    std::vector<std::u16string> section_lines(std::u16string_view section) const;

    // Sets a key: its first occurrence is rewritten, else it is added to the section (created at the end).
    void set(std::u16string_view section, std::u16string_view key, std::u16string_view value);
    // Removes every occurrence of the key in the section; false when there was none.
    bool remove_key(std::u16string_view section, std::u16string_view key);
    // Removes every section of the name with its lines; false when there was none.
    bool remove_section(std::u16string_view section);
    // Replaces the section's lines (created when missing). Blank lines and comments after its last
    // entry stay, as they introduce the next section.
    void replace_section(std::u16string_view section, const std::vector<std::u16string>& body);
    // Adds an empty section at the end when there is none of the name.
    void add_section(std::u16string_view section);

private:
    std::u16string default_eol() const;
    void insert_line(size_t at, std::u16string text);
    // [first body line, end) of every section of the name, in file order.
    std::vector<std::pair<size_t, size_t>> bodies(std::u16string_view section) const;
};

// Reads a whole host file. A missing file fails with ERROR_FILE_NOT_FOUND (ERROR_PATH_NOT_FOUND when its
// folder is missing).
bool read_file(const std::string& path, std::string& bytes, DWORD* err);

enum class Update { Keep, Write, Fail };

// Read-modify-write of a host file: under an exclusive lock of its folder (flock, so every writer of a
// file in that folder waits for the others, across threads and processes) the file is read (missing:
// empty, exists=false) and changed; Write replaces it atomically: a temporary file in the same folder,
// fsync, rename over the file, fsync of the folder. Readers need no lock: they see the old or the new
// file, never a part. A symbolic link is followed: its target is replaced. Fail returns false with the
// change's *err.
bool update_file(const std::string& path,
                 const std::function<Update(std::string& bytes, bool exists, DWORD* err)>& change,
                 DWORD* err);

// The same for an INI document: a missing or empty file is a new Utf16le document (exists=false), which
// the change may give another encoding. A document that its encoding cannot carry fails with
// ERROR_NO_UNICODE_TRANSLATION and leaves the file alone.
bool update_ini(const std::string& path,
                const std::function<Update(Document& doc, bool exists, DWORD* err)>& change, DWORD* err);

} // namespace qor::ini
