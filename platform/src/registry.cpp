// The registry stand-in: registry.ini in the state folder.
//
// One section per key, named with its full path ("HKEY_LOCAL_MACHINE\SOFTWARE\Dovrane\qorvss"); one line
// per value, "name=type:data". Types: "sz:" text (REG_SZ whose data ends with its one terminating zero),
// "dword:" eight hexadecimal digits (a 4-byte REG_DWORD), "hex:" bytes in hexadecimal (REG_BINARY),
// "hex(N):" bytes of any other type N (or of data that the short forms cannot carry exactly). The default
// value is named "@". In names and texts '%', control characters, lone surrogates, the characters that
// would end a name (']' in key paths, '=' in value names) and blanks at either end are written as %XXXX
// (four hexadecimal digits of the UTF-16 unit). A key exists when its section, or a section below it, is
// there.
#include "qorwin/registry.h"
#include "ini.h"
#include "machine.h"
#include "qorwin/error.h"
#include "qorwin/wstr.h"
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

using qor::ini::Document;
using qor::ini::hex_digit;
using qor::ini::Update;

namespace {

const char* const k_store = "registry.ini";
const char16_t k_hex[] = u"0123456789ABCDEF";

// Failures are also the last error (callers trace it); success leaves it alone, as Windows does.
LSTATUS ret(LSTATUS s) {
    if (s != ERROR_SUCCESS) SetLastError((DWORD)s);
    return s;
}

// ---- names and data in the file ----

enum class Field { KeyPath, ValueName, Text };

// High and low surrogates are the two halves of a character above U+FFFF. escape keeps a proper
// pair as it is and writes out a half that stands alone, which UTF-8 can't carry.
bool is_high(WCHAR c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool is_low(WCHAR c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Makes a text fit for one line of the file; unescape reverses the %XXXX part. "50%" becomes
// "50%0025", and " a" becomes "%0020a". Backslashes stay, so a key path keeps its shape in the
// section name.
std::u16string escape(std::u16string_view s, Field f) {
    // The bare "@" is kept for the default value. A value really named "@" is written as "%0040"
    // by the test below, so the two never share a line.
    if (f == Field::ValueName && s.empty()) return u"@";
    std::u16string out;
    for (size_t i = 0; i < s.size(); ++i) {
        WCHAR c = s[i];
        // Only blanks at the ends are escaped, so that they aren't lost as padding; blanks inside
        // a text stay readable.
        bool edge = i == 0 || i + 1 == s.size();
        bool esc = c == u'%' || c < 0x20 || c == 0x7F || (edge && (c == u' ' || c == u'\t'));
        if (is_high(c)) esc = esc || i + 1 >= s.size() || !is_low(s[i + 1]);
        if (is_low(c)) esc = esc || i == 0 || !is_high(s[i - 1]);
        if (f == Field::KeyPath) esc = esc || c == u']';
        // '[' and ';' matter only as the first character, where the line would look like a section
        // or a comment.
        if (f == Field::ValueName)
            esc = esc || c == u'=' || (i == 0 && (c == u'[' || c == u';')) || (s == u"@");
        if (!esc) {
            out.push_back(c);
            continue;
        }
        out.push_back(u'%');
        // Four digits, highest first: '%' is 0x0025 and gives "%0025".
        for (int sh = 12; sh >= 0; sh -= 4) out.push_back(k_hex[(c >> sh) & 15]);
    }
    return out;
}

// Lenient towards files edited by hand: a '%' without four hexadecimal digits after it is kept as
// an ordinary character, so "50%" reads as "50%".
std::u16string unescape(std::u16string_view s) {
    std::u16string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // The bound asks for all four digits: in "%0025" the size is 5 and i is 0, so 4 < 5
        // passes, while "%002" does not.
        if (s[i] == u'%' && i + 4 < s.size()) {
            int v = 0;
            for (size_t k = 1; k <= 4 && v >= 0; ++k) {
                int d = hex_digit(s[i + k]);
                v = d < 0 ? -1 : v * 16 + d;
            }
            if (v >= 0) {
                out.push_back((WCHAR)v);
                // Skips the four digits; the loop's own step moves past the '%'.
                i += 4;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

std::u16string hex_bytes(const BYTE* p, size_t n) {
    std::u16string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(k_hex[p[i] >> 4]);
        s.push_back(k_hex[p[i] & 15]);
    }
    return s;
}

// Appends to out and may leave some bytes there when it fails, so out counts only after a true
// result. An empty text is valid and gives no bytes, as for a REG_BINARY of size 0.
bool parse_hex_bytes(std::u16string_view s, std::vector<BYTE>& out) {
    if (s.size() % 2) return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back((BYTE)(hi << 4 | lo));
    }
    return true;
}

// Picks the short form only when decode_data gives back the very same bytes, and otherwise falls
// to "hex(N):". A REG_DWORD of 2 bytes, 01 00, becomes "hex(4):0100". With size 0 data is never
// read, so it may be null.
std::u16string encode_data(DWORD type, const BYTE* data, DWORD size) {
    if (type == REG_SZ && size >= 2 && size % 2 == 0) {
        std::u16string text(size / 2, 0);
        memcpy(text.data(), data, size);
        // True only if the first zero is also the last unit. "A" with its zero becomes "sz:A";
        // without it, the bytes 41 00 become "hex(1):4100", so that the missing zero is still
        // missing when read back.
        if (text.back() == 0 && text.find(u'\0') == text.size() - 1) {
            text.pop_back();
            return u"sz:" + escape(text, Field::Text);
        }
    }
    if (type == REG_DWORD && size == 4) {
        DWORD v;
        memcpy(&v, data, 4);
        std::u16string s = u"dword:";
        // 10 gives "dword:0000000A".
        for (int sh = 28; sh >= 0; sh -= 4) s.push_back(k_hex[(v >> sh) & 15]);
        return s;
    }
    if (type == REG_BINARY) return u"hex:" + hex_bytes(data, size);
    return u"hex(" + qor_from_utf8(std::to_string(type)) + u"):" + hex_bytes(data, size);
}

// The inverse of encode_data. False means an unknown form or bad digits, which RegQueryValueExW
// reports as ERROR_BADDB; type and out then mean nothing.
bool decode_data(std::u16string_view s, DWORD& type, std::vector<BYTE>& out) {
    out.clear();
    if (s.rfind(u"sz:", 0) == 0) {
        type = REG_SZ;
        std::u16string text = unescape(s.substr(3));
        // Puts back the terminating zero that encode_data took off, so "sz:" alone gives two zero
        // bytes and not empty data.
        text.push_back(0);
        out.resize(text.size() * 2);
        memcpy(out.data(), text.data(), out.size());
        return true;
    }
    if (s.rfind(u"dword:", 0) == 0) {
        std::u16string_view h = s.substr(6);
        // Fewer than eight digits are accepted too: "dword:A" is 10. More than eight would push
        // digits out of the 32 bits.
        if (h.empty() || h.size() > 8) return false;
        DWORD v = 0;
        for (WCHAR c : h) {
            int d = hex_digit(c);
            if (d < 0) return false;
            v = v << 4 | (DWORD)d;
        }
        type = REG_DWORD;
        out.resize(4);
        memcpy(out.data(), &v, 4);
        return true;
    }
    if (s.rfind(u"hex:", 0) == 0) {
        type = REG_BINARY;
        return parse_hex_bytes(s.substr(4), out);
    }
    if (s.rfind(u"hex(", 0) == 0) {
        size_t close = s.find(u"):");
        // close == 4 is "hex():", a form without a type number.
        if (close == s.npos || close == 4) return false;
        DWORD t = 0;
        for (WCHAR c : s.substr(4, close - 4)) {
            // The limit is tested before multiplying, so the sum stays within 32 bits: 0x0FFFFFFF
            // * 10 + 9 is 2,684,354,559.
            if (c < u'0' || c > u'9' || t > 0x0FFFFFFF) return false;
            t = t * 10 + (DWORD)(c - u'0');
        }
        type = t;
        return parse_hex_bytes(s.substr(close + 2), out);
    }
    return false;
}

// ---- keys ----

std::vector<std::u16string> components(std::u16string_view path) {
    std::vector<std::u16string> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find(u'\\', i);
        if (j == path.npos) j = path.size();
        if (j > i) parts.emplace_back(path.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

// What a handle stands for: a path and the rights asked for, not a hold on the key. The key may
// vanish from the store while the handle lives, which is why the calls test key_exists again.
struct Key {
    std::u16string full; // "HKEY_LOCAL_MACHINE\SOFTWARE\..."
    REGSAM access = 0;
    bool root = false;
};

// Guards g_keys and g_next only. The store file has its own lock in update_state_ini, and g_mu is
// not held while the file is read or changed.
std::mutex g_mu;
std::map<uintptr_t, Key> g_keys;
uintptr_t g_next = 0x1000; // handles are never reused

// Hands out a copy, so the caller can go on without the lock even if another thread closes the
// handle. The two root keys are recognised by value and never stand in g_keys.
bool lookup(HKEY h, Key& k) {
    if (h == HKEY_LOCAL_MACHINE || h == HKEY_CURRENT_USER) {
        k.full = h == HKEY_LOCAL_MACHINE ? u"HKEY_LOCAL_MACHINE" : u"HKEY_CURRENT_USER";
        k.access = KEY_ALL_ACCESS;
        k.root = true;
        return true;
    }
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_keys.find((uintptr_t)h);
    if (it == g_keys.end()) return false;
    k = it->second;
    return true;
}

// Doesn't check that the key exists; callers do that first. Each open gets its own handle and
// rights, even for the same key.
HKEY insert(const std::u16string& full, REGSAM access) {
    std::lock_guard<std::mutex> lock(g_mu);
    uintptr_t id = g_next++;
    g_keys[id] = Key{full, access, false};
    return (HKEY)id;
}

// A null or empty sub gives the base path itself, which is how a key is opened again through its
// own handle. The path is rebuilt from its parts, so stray backslashes never reach a section name.
std::u16string join(const std::u16string& base, LPCWSTR sub) {
    std::u16string full = base;
    if (sub)
        for (const auto& c : components(sub)) full += u"\\" + c;
    return full;
}

bool is_root(std::u16string_view full) {
    return full.find(u'\\') == full.npos;
}

std::u16string section_of(std::u16string_view full) {
    return escape(full, Field::KeyPath);
}

// The names of the sections that are the key or lie below it.
bool key_exists(const Document& doc, std::u16string_view full) {
    if (is_root(full)) return true;
    for (const auto& s : doc.section_names()) {
        std::u16string n = unescape(s);
        // The prefix must end at a backslash or at the end of the name; otherwise "...\SOFTWARE"
        // would make "...\SOFT" exist.
        if (n.size() >= full.size() && qor_iequal(std::u16string_view(n).substr(0, full.size()), full) &&
            (n.size() == full.size() || n[full.size()] == u'\\'))
            return true;
    }
    return false;
}

// Gives the direct children only, each once. With full "K", the sections "K\A\X" and "K\A\Y" both
// give "A". Names that differ only in case count as one, in the spelling met first.
std::vector<std::u16string> subkeys(const Document& doc, std::u16string_view full) {
    std::vector<std::u16string> names;
    for (const auto& s : doc.section_names()) {
        std::u16string n = unescape(s);
        // The length is tested first, which keeps n[full.size()] in range and leaves out the key
        // itself.
        if (n.size() <= full.size() + 1 || n[full.size()] != u'\\' ||
            !qor_iequal(std::u16string_view(n).substr(0, full.size()), full))
            continue;
        std::u16string child = n.substr(full.size() + 1);
        child = child.substr(0, child.find(u'\\'));
        if (child.empty()) continue;
        bool dup = false;
        for (const auto& x : names) dup = dup || qor_iequal(x, child);
        if (!dup) names.push_back(child);
    }
    // A fixed order makes the index of RegEnumKeyExW mean the same key from call to call, as long
    // as the store doesn't change.
    std::sort(names.begin(), names.end(),
              [](const std::u16string& a, const std::u16string& b) { return qor_icmp(a, b) < 0; });
    return names;
}

// Adds a section for each ancestor as well, from the root down. With a section of its own, a
// parent still exists after its last subkey is deleted.
void add_key(Document& doc, std::u16string_view full) {
    std::u16string path;
    for (const auto& c : components(full)) {
        if (!path.empty()) path += u"\\";
        path += c;
        doc.add_section(section_of(path));
    }
}

void set_sz(Document& doc, std::u16string_view key, std::u16string_view name, std::u16string_view text) {
    add_key(doc, key);
    doc.set(section_of(key), escape(name, Field::ValueName), u"sz:" + escape(text, Field::Text));
}

std::u16string decimal(DWORD v) {
    return qor_from_utf8(std::to_string(v));
}

// The store a new machine starts with: what the description's [Windows] facts say.
Document seed() {
    Document doc(qor::ini::Encoding::Utf8);
    const auto& w = qor::machine::get().windows;
    add_key(doc, u"HKEY_LOCAL_MACHINE");
    add_key(doc, u"HKEY_CURRENT_USER");
    const char16_t* po = u"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
    set_sz(doc, po, u"ProductType",
           w.product_type == 1   ? u"WinNT"
           : w.product_type == 2 ? u"LanmanNT"
                                 : u"ServerNT");
    const char16_t* cv = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    // Major 6 and minor 1 give "6.1".
    set_sz(doc, cv, u"CurrentVersion", decimal(w.major) + u"." + decimal(w.minor));
    set_sz(doc, cv, u"CurrentBuildNumber", decimal(w.build));
    set_sz(doc, cv, u"CurrentBuild", decimal(w.build));
    // Facts that the description leaves empty get no value at all, so a query for them fails with
    // ERROR_FILE_NOT_FOUND instead of giving an empty text.
    if (!w.service_pack.empty()) set_sz(doc, cv, u"CSDVersion", w.service_pack);
    if (!w.edition.empty()) set_sz(doc, cv, u"EditionID", w.edition);
    if (!w.product_name.empty()) set_sz(doc, cv, u"ProductName", w.product_name);
    set_sz(doc, cv, u"InstallType", w.winpe ? u"WindowsPE" : w.product_type == 1 ? u"Client" : u"Server");
    set_sz(doc, cv, u"SystemRoot", qor::machine::windows_folder());
    // This key has no values; its presence alone is the sign of Windows PE.
    if (w.winpe) add_key(doc, u"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\MiniNT");
    return doc;
}

// The store as it is now; a missing or empty one is the seed.
bool read_store(Document& doc, LSTATUS& st) {
    std::string path = qor::machine::state_file(k_store), bytes;
    DWORD err = 0;
    if (path.empty()) {
        st = ERROR_CANTOPEN;
        return false;
    }
    if (!qor::ini::read_file(path, bytes, &err)) {
        // Only a missing file may turn into the seed. After any other error the seed would pass
        // for the real contents and hide the stored values.
        if (err != ERROR_FILE_NOT_FOUND) {
            st = ERROR_CANTREAD;
            return false;
        }
        bytes.clear();
    }
    doc = bytes.empty() ? seed() : Document::decode(bytes);
    return true;
}

// A change of the store under its lock; change returns an error code, ERROR_SUCCESS with *write.
template <class F> LSTATUS change_store(F change) {
    DWORD err = 0;
    LSTATUS result = ERROR_SUCCESS;
    bool ok = qor::machine::update_state_ini(
        k_store,
        [&](Document& doc, bool exists, DWORD* e) {
            // The change is applied on top of the seed, so the first write to a new machine stores
            // the seeded values along with it.
            if (!exists) doc = seed();
            bool write = false;
            result = change(doc, write);
            if (result != ERROR_SUCCESS) {
                *e = (DWORD)result;
                return Update::Fail;
            }
            // A new store is written even if change asked for nothing, which saves the seed; an
            // existing one is left alone.
            return write || !exists ? Update::Write : Update::Keep;
        },
        &err);
    // Here change itself was content and the update failed around it, so the error comes from err.
    // An error returned by change takes precedence and passes through as it is.
    if (!ok && result == ERROR_SUCCESS)
        result = err == ERROR_NO_UNICODE_TRANSLATION ? ERROR_CANTWRITE : (LSTATUS)err;
    return result;
}

// Every bit of need must have been asked for when the key was opened; one missing bit refuses the
// call. The root keys pass in any case.
bool allowed(const Key& k, REGSAM need) {
    return k.root || (k.access & need) == need;
}

} // namespace

// access is not judged here but kept with the handle, where allowed() tests it in later calls. A
// null subKey opens the same key again, with new rights.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result) {
    if (!result) return ret(ERROR_INVALID_PARAMETER);
    *result = nullptr;
    if (options != 0) return ret(ERROR_NOT_SUPPORTED);
    Key base;
    if (!lookup(key, base)) return ret(ERROR_INVALID_HANDLE);
    std::u16string full = join(base.full, subKey);
    Document doc;
    LSTATUS st;
    if (!read_store(doc, st)) return ret(st);
    // Tells a wrong subkey name from a handle whose own key has been deleted since it was opened.
    if (!key_exists(doc, full))
        return ret(key_exists(doc, base.full) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED);
    *result = insert(full, access);
    return ret(ERROR_SUCCESS);
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD options, REGSAM access,
                        LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
    if (!result || !subKey) return ret(ERROR_INVALID_PARAMETER);
    *result = nullptr;
    if (options != REG_OPTION_NON_VOLATILE) return ret(ERROR_NOT_SUPPORTED);
    Key base;
    if (!lookup(key, base)) return ret(ERROR_INVALID_HANDLE);
    std::u16string full = join(base.full, subKey);
    // Opening the handle's own key again creates nothing and so needs no right to create.
    if (full != base.full && !allowed(base, KEY_CREATE_SUB_KEY)) return ret(ERROR_ACCESS_DENIED);
    bool created = false;
    LSTATUS st = change_store([&](Document& doc, bool& write) -> LSTATUS {
        // Without this test, add_key would bring a deleted base key back to life along with the
        // new subkey.
        if (!key_exists(doc, base.full)) return ERROR_KEY_DELETED;
        if (key_exists(doc, full)) return ERROR_SUCCESS;
        add_key(doc, full);
        // write stays false for a key that already exists, so opening one through this call
        // doesn't rewrite the file.
        created = write = true;
        return ERROR_SUCCESS;
    });
    // The handle is made only after the store has been updated, so a failed write leaves no handle
    // behind.
    if (st != ERROR_SUCCESS) return ret(st);
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = insert(full, access);
    return ret(ERROR_SUCCESS);
}

// Works as a size query when data is null: *dataSize gets the size in bytes. With both null it
// only tells whether the value exists and, through type, what it is.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
    Key k;
    if (!lookup(key, k)) return ret(ERROR_INVALID_HANDLE);
    if (!allowed(k, KEY_QUERY_VALUE)) return ret(ERROR_ACCESS_DENIED);
    if (data && !dataSize) return ret(ERROR_INVALID_PARAMETER);
    Document doc;
    LSTATUS st;
    if (!read_store(doc, st)) return ret(st);
    if (!key_exists(doc, k.full)) return ret(ERROR_KEY_DELETED);
    std::u16string raw;
    // A null name means the default value, as an empty one does; escape turns both into "@".
    if (!doc.find(section_of(k.full), escape(name ? name : u"", Field::ValueName), raw))
        return ret(ERROR_FILE_NOT_FOUND);
    DWORD t = 0;
    std::vector<BYTE> bytes;
    if (!decode_data(raw, t, bytes)) return ret(ERROR_BADDB);
    if (type) *type = t;
    DWORD n = (DWORD)bytes.size();
    if (!data) {
        if (dataSize) *dataSize = n;
        return ret(ERROR_SUCCESS);
    }
    // The needed size is handed back and nothing is copied, so the caller can try again with a
    // larger buffer. "A" as REG_SZ needs 4 bytes; with 2 the call gives ERROR_MORE_DATA and 4.
    if (*dataSize < n) {
        *dataSize = n;
        return ret(ERROR_MORE_DATA);
    }
    if (n) memcpy(data, bytes.data(), n);
    *dataSize = n;
    return ret(ERROR_SUCCESS);
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD, DWORD type, const BYTE* data, DWORD dataSize) {
    Key k;
    if (!lookup(key, k)) return ret(ERROR_INVALID_HANDLE);
    if (!allowed(k, KEY_SET_VALUE)) return ret(ERROR_ACCESS_DENIED);
    if (!data && dataSize) return ret(ERROR_INVALID_PARAMETER);
    std::u16string line = encode_data(type, data, dataSize);
    return ret(change_store([&](Document& doc, bool& write) -> LSTATUS {
        if (!key_exists(doc, k.full)) return ERROR_KEY_DELETED;
        // The key may exist only through a section below it, so its own section is made sure of
        // before the value goes in.
        doc.add_section(section_of(k.full));
        doc.set(section_of(k.full), escape(name ? name : u"", Field::ValueName), line);
        write = true;
        return ERROR_SUCCESS;
    }));
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR name) {
    Key k;
    if (!lookup(key, k)) return ret(ERROR_INVALID_HANDLE);
    if (!allowed(k, KEY_SET_VALUE)) return ret(ERROR_ACCESS_DENIED);
    return ret(change_store([&](Document& doc, bool& write) -> LSTATUS {
        if (!key_exists(doc, k.full)) return ERROR_KEY_DELETED;
        // A value that isn't there is an error and leaves write false, so the file isn't touched
        // for it.
        if (!doc.remove_key(section_of(k.full), escape(name ? name : u"", Field::ValueName)))
            return ERROR_FILE_NOT_FOUND;
        write = true;
        return ERROR_SUCCESS;
    }));
}

LSTATUS RegCloseKey(HKEY key) {
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) return ret(ERROR_SUCCESS);
    std::lock_guard<std::mutex> lock(g_mu);
    // A second close of the same handle finds nothing to erase and gives ERROR_INVALID_HANDLE. The
    // handle can't hit another key by then, since numbers aren't given out twice.
    return ret(g_keys.erase((uintptr_t)key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
}

// Each call reads the store and builds the list anew, so index counts in the list of that moment.
// With A, B and C, deleting A after index 0 makes index 1 give C; callers who delete as they go
// should stay at index 0.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameSize, LPDWORD, LPWSTR keyClass,
                      LPDWORD classSize, PFILETIME lastWrite) {
    Key k;
    if (!lookup(key, k)) return ret(ERROR_INVALID_HANDLE);
    if (!allowed(k, KEY_ENUMERATE_SUB_KEYS)) return ret(ERROR_ACCESS_DENIED);
    if (!name || !nameSize) return ret(ERROR_INVALID_PARAMETER);
    Document doc;
    LSTATUS st;
    if (!read_store(doc, st)) return ret(st);
    if (!key_exists(doc, k.full)) return ret(ERROR_KEY_DELETED);
    auto names = subkeys(doc, k.full);
    if (index >= names.size()) return ret(ERROR_NO_MORE_ITEMS);
    const std::u16string& n = names[index];
    // *nameSize counts characters, with the terminating zero on the way in and without it on the
    // way out: "ABC" needs at least 4 and returns 3. When the buffer is too small, *nameSize is
    // left as it was.
    if (n.size() + 1 > *nameSize) return ret(ERROR_MORE_DATA);
    memcpy(name, n.c_str(), (n.size() + 1) * sizeof(WCHAR));
    *nameSize = (DWORD)n.size();
    if (keyClass && classSize && *classSize) keyClass[0] = 0;
    // The store keeps neither classes nor times, so the class is empty and the time is zero.
    if (classSize) *classSize = 0;
    if (lastWrite) *lastWrite = FILETIME{0, 0};
    return ret(ERROR_SUCCESS);
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
    Key base;
    if (!lookup(key, base)) return ret(ERROR_INVALID_HANDLE);
    if (!subKey) return ret(ERROR_INVALID_PARAMETER);
    std::u16string full = join(base.full, subKey);
    // Reached with a root handle and an empty subKey. On any other handle an empty subKey names
    // the handle's own key, which can be deleted.
    if (is_root(full)) return ret(ERROR_ACCESS_DENIED);
    return ret(change_store([&](Document& doc, bool& write) -> LSTATUS {
        if (!key_exists(doc, full)) return ERROR_FILE_NOT_FOUND;
        // A key with subkeys is refused. Removing its section alone would not make it go away
        // either, since key_exists would still find it through the sections below.
        if (!subkeys(doc, full).empty()) return ERROR_ACCESS_DENIED;
        // The values go with the section. Handles still open on this key stay in g_keys, and calls
        // that use them give ERROR_KEY_DELETED until the key is created again.
        doc.remove_section(section_of(full));
        write = true;
        return ERROR_SUCCESS;
    }));
}
