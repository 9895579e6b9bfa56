// Private-profile (INI) files on top of the INI documents of ini.h.
#include "qorwin/profile.h"
#include "ini.h"
#include "machine.h"
#include "qorwin/error.h"
#include "qorwin/wstr.h"
#include <cstring>
#include <vector>

using qor::ini::Document;
using qor::ini::hex_digit;
using qor::ini::Update;

namespace {

// Lets a check set the last error and refuse in one statement, as in `return fail(code)`.
BOOL fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

bool has_line_end(std::u16string_view s) {
    return s.find_first_of(u"\r\n") != s.npos;
}

// Host path of a profile file: a Windows path, a bare name lying in the Windows folder.
bool profile_path(LPCWSTR file, std::string& host, DWORD* err) {
    // A null name stands for win.ini, which has no separator and so lands in the Windows folder
    // below. An empty name is refused instead.
    std::u16string name = file ? std::u16string(file) : std::u16string(u"win.ini");
    if (name.empty()) {
        *err = ERROR_INVALID_PARAMETER;
        return false;
    }
    // Any backslash, slash or colon counts as a path, so "sub\a.ini" and "C:a.ini" go to
    // win_to_host as given.
    if (name.find_first_of(u"\\/:") == name.npos) name = qor::machine::windows_folder() + u"\\" + name;
    return qor::machine::win_to_host(name, host, err);
}

// The file's document; false when it cannot be read (*err ERROR_FILE_NOT_FOUND for a missing file).
bool load(LPCWSTR file, Document& doc, DWORD* err) {
    std::string host, bytes;
    if (!profile_path(file, host, err) || !qor::ini::read_file(host, bytes, err)) return false;
    doc = Document::decode(bytes);
    return true;
}

// Needs size of at least 1, because size - 1 would wrap at 0; the caller checks this. "abcdef"
// with size 4 copies "abc" and returns 3, while size 7 holds all of it and returns 6.
DWORD copy_value(LPWSTR buffer, DWORD size, std::u16string_view v) {
    size_t n = v.size() < size ? v.size() : size - 1;
    memcpy(buffer, v.data(), n * sizeof(WCHAR));
    buffer[n] = 0;
    return (DWORD)n;
}

// Each name ended by a NUL and the list by another. A list that does not fit is cut and ends with two
// NULs; the result is then size - 2.
DWORD copy_list(LPWSTR buffer, DWORD size, const std::vector<std::u16string>& names) {
    std::u16string all;
    for (const auto& n : names) {
        all += n;
        all.push_back(0);
    }
    all.push_back(0);
    // {"Trace", "settings"} builds 6 + 9 + 1 = 16 units. Size 16 takes them all and returns 15;
    // size 15 falls through to the cut and returns 13.
    if (all.size() <= size) {
        memcpy(buffer, all.data(), all.size() * sizeof(WCHAR));
        // An empty list holds just one NUL, so a second is added where there is room, for callers
        // that look for the double NUL.
        if (all.size() == 1 && size >= 2) buffer[1] = 0;
        return (DWORD)(all.size() - 1);
    }
    // With size 1, the size - 2 below would wrap to a huge count.
    if (size < 2) {
        buffer[0] = 0;
        return 0;
    }
    memcpy(buffer, all.data(), (size - 2) * sizeof(WCHAR));
    buffer[size - 2] = 0;
    buffer[size - 1] = 0;
    return size - 2;
}

bool valid_section(LPCWSTR section) {
    std::u16string_view s = section;
    return !has_line_end(s) && s.find(u']') == s.npos;
}

// A key that reads back as itself: no line end, no '=', and not taken for a header or a comment.
bool valid_key(LPCWSTR key) {
    // Trimming comes first so that leading blanks cannot hide a '[' or ';'.
    std::u16string_view k = qor::ini::trim(key);
    return !has_line_end(k) && k.find(u'=') == k.npos && (k.empty() || (k[0] != u'[' && k[0] != u';'));
}

// The value a read gives: trimmed, without its quotes.
bool read_value(LPCWSTR section, LPCWSTR key, LPCWSTR file, std::u16string& value, DWORD* err) {
    Document doc;
    if (!load(file, doc, err)) return false;
    // A missing section or key gives the same code as a missing file.
    if (!doc.find(section, key, value)) {
        *err = ERROR_FILE_NOT_FOUND;
        return false;
    }
    value = std::u16string(qor::ini::unquote(value));
    return true;
}

} // namespace

// Handles three requests: a null section lists the section names, a null key lists the keys of the
// section, and otherwise one value is read. A file that cannot be read gives an empty list or the
// default.
DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR buffer, DWORD size,
                               LPCWSTR fileName) {
    if (!buffer || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Document doc;
    DWORD err = ERROR_SUCCESS;
    bool have = load(fileName, doc, &err);
    if (!section || !key) {
        std::vector<std::u16string> names;
        if (have) names = section ? doc.key_names(section) : doc.section_names();
        // Only the load decides the code here, so listing the keys of an unknown section still
        // reports success.
        SetLastError(have ? ERROR_SUCCESS : err);
        return copy_list(buffer, size, names);
    }
    std::u16string value;
    // A key that is present with an empty value returns the empty text, not the default.
    if (have && doc.find(section, key, value)) {
        SetLastError(ERROR_SUCCESS);
        return copy_value(buffer, size, qor::ini::unquote(value));
    }
    // Only trailing blanks are dropped from the default: "def  " comes back as "def", but leading
    // blanks stay.
    std::u16string_view def = defaultValue ? defaultValue : u"";
    while (!def.empty() && (def.back() == u' ' || def.back() == u'\t')) def.remove_suffix(1);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return copy_value(buffer, size, def);
}

UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue, LPCWSTR fileName) {
    std::u16string v;
    DWORD err = 0;
    // The null checks must stay first, since read_value passes both names on. An empty value
    // counts as no number and gives the default.
    if (!section || !key || !read_value(section, key, fileName, v, &err) || v.empty()) {
        SetLastError(section && key ? err : ERROR_INVALID_PARAMETER);
        return (UINT)defaultValue;
    }
    SetLastError(ERROR_SUCCESS);
    size_t i = 0;
    bool neg = false;
    // v is not empty here, so v[0] exists; i moves past the sign whether it is plus or minus.
    if (v[i] == u'-' || v[i] == u'+') neg = v[i++] == u'-';
    unsigned base = 10;
    if (i + 1 < v.size() && v[i] == u'0' && (v[i + 1] == u'x' || v[i + 1] == u'X')) {
        base = 16;
        i += 2;
    }
    uint32_t r = 0;
    for (; i < v.size(); ++i) {
        int d = hex_digit(v[i]);
        // Stops at the first character that is no digit of the base: in "12abc" the 'a' is 10, too
        // large for base 10, so the result is 12. Text without leading digits, such as "zz", gives
        // 0 and not the default.
        if (d < 0 || (unsigned)d >= base) break;
        r = r * base + (unsigned)d;
    }
    // Negation is unsigned, so "-5" gives 0xFFFFFFFB, the same bits as (UINT)-5.
    return neg ? (UINT)(0u - r) : r;
}

BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR fileName) {
    if (!section && !key && !value) return TRUE; // the flush request: nothing is cached
    // Names and value are checked before the file is touched, so a refused call changes nothing.
    if (!section || !valid_section(section) || (key && !valid_key(key)) || (value && has_line_end(value)))
        return fail(ERROR_INVALID_PARAMETER);
    std::string host;
    DWORD err = 0;
    if (!profile_path(fileName, host, &err)) return fail(err);
    bool ok = qor::ini::update_ini(
        host,
        [&](Document& doc, bool, DWORD*) {
            // The key is tested before the value, so a null key removes the whole section even if
            // a value is given. Keep is returned when there was nothing to remove.
            if (!key) return doc.remove_section(section) ? Update::Write : Update::Keep;
            if (!value) return doc.remove_key(section, key) ? Update::Write : Update::Keep;
            std::u16string old;
            // The comparison uses the text before unquote, so adding or removing quotes counts as
            // a change.
            if (doc.find(section, key, old) && old == value) return Update::Keep;
            doc.set(section, key, value);
            return Update::Write;
        },
        &err);
    if (!ok) return fail(err);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

DWORD GetPrivateProfileSectionNamesW(LPWSTR buffer, DWORD size, LPCWSTR fileName) {
    return GetPrivateProfileStringW(nullptr, nullptr, nullptr, buffer, size, fileName);
}

DWORD GetPrivateProfileSectionW(LPCWSTR section, LPWSTR buffer, DWORD size, LPCWSTR fileName) {
    if (!buffer || size == 0 || !section) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Document doc;
    DWORD err = ERROR_SUCCESS;
    bool have = load(fileName, doc, &err);
    SetLastError(have ? ERROR_SUCCESS : err);
    return copy_list(buffer, size, have ? doc.section_lines(section) : std::vector<std::u16string>());
}

BOOL WritePrivateProfileSectionW(LPCWSTR section, LPCWSTR lines, LPCWSTR fileName) {
    if (!section || !valid_section(section)) return fail(ERROR_INVALID_PARAMETER);
    // Null lines delete the section, while an empty list below keeps it and removes its lines.
    if (!lines) return WritePrivateProfileStringW(section, nullptr, nullptr, fileName);
    std::vector<std::u16string> body;
    // Each step skips one string and its NUL, and an empty string ends the list, so the caller
    // must supply the double NUL.
    for (LPCWSTR p = lines; *p; p += body.back().size() + 1) {
        body.emplace_back(p);
        std::u16string_view t = qor::ini::trim(body.back());
        // A line end or a header inside the list would make lines of other sections.
        if (has_line_end(t) || (!t.empty() && t[0] == u'[')) return fail(ERROR_INVALID_PARAMETER);
    }
    std::string host;
    DWORD err = 0;
    if (!profile_path(fileName, host, &err)) return fail(err);
    bool ok = qor::ini::update_ini(
        host,
        [&](Document& doc, bool, DWORD*) {
            doc.replace_section(section, body);
            return Update::Write;
        },
        &err);
    if (!ok) return fail(err);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL GetPrivateProfileStructW(LPCWSTR section, LPCWSTR key, LPVOID data, UINT size, LPCWSTR fileName) {
    if (!section || !key || (!data && size)) return fail(ERROR_INVALID_PARAMETER);
    std::u16string v;
    DWORD err = 0;
    if (!read_value(section, key, fileName, v, &err)) return fail(err);
    // The text has two hex digits per byte and two for the checksum, so 3 bytes need exactly 8
    // characters.
    if (v.size() != (size_t)size * 2 + 2) return fail(ERROR_INVALID_DATA);
    // Bytes are decoded aside, so the caller's buffer stays untouched unless every digit and the
    // checksum are right.
    std::vector<BYTE> bytes(size);
    BYTE sum = 0;
    // Runs one step past the data: at i == size the pair is the checksum, compared with the sum of
    // the bytes modulo 256.
    for (size_t i = 0; i <= size; ++i) {
        int hi = hex_digit(v[2 * i]), lo = hex_digit(v[2 * i + 1]);
        if (hi < 0 || lo < 0) return fail(ERROR_INVALID_DATA);
        BYTE b = (BYTE)(hi << 4 | lo);
        if (i == size) {
            if (b != sum) return fail(ERROR_INVALID_DATA);
        } else {
            bytes[i] = b;
            sum = (BYTE)(sum + b);
        }
    }
    // With size 0 the data pointer may be null, so memcpy is not called.
    if (size) memcpy(data, bytes.data(), size);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WritePrivateProfileStructW(LPCWSTR section, LPCWSTR key, LPVOID data, UINT size, LPCWSTR fileName) {
    if (!section || !key) return fail(ERROR_INVALID_PARAMETER);
    // Null data deletes the key whatever the size; non-null data with size 0 stores just the
    // checksum "00".
    if (!data) return WritePrivateProfileStringW(section, key, nullptr, fileName);
    static const char16_t digits[] = u"0123456789ABCDEF";
    std::u16string text;
    text.reserve((size_t)size * 2 + 2);
    BYTE sum = 0;
    const BYTE* p = static_cast<const BYTE*>(data);
    for (UINT i = 0; i < size; ++i) {
        text.push_back(digits[p[i] >> 4]);
        text.push_back(digits[p[i] & 15]);
        sum = (BYTE)(sum + p[i]);
    }
    text.push_back(digits[sum >> 4]);
    text.push_back(digits[sum & 15]);
    return WritePrivateProfileStringW(section, key, text.c_str(), fileName);
}
