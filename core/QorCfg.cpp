/*
 * Reads and writes the values of one INI file, turning numbers, GUIDs, strings, byte blocks and
 * whole sections to and from text through the private-profile functions. Setters format the value
 * first and then write it; the number and GUID getters fetch their text through GetStringValue, so
 * they share its trimming and its length limit before they convert. Read values are not kept: the
 * object's state is the file name, which goes along with each call. Methods that take a section or
 * key name refuse a null or empty one before they reach the file, because to the platform a null
 * name means a whole section or a list of names.
 */
#include "QorCfg.h"
#include <charconv>
#include <cstdio>
#include <vector>

namespace {
// Counts characters with the closing zero, so a longer value is cut to 4095.
constexpr DWORD kValueChars = 4096;
// Room for a whole section or a list of names, in characters; a list that does not fit is cut.
constexpr DWORD kListChars = 32768;

// The value as ASCII for the number scans; scanning stops at the first character that is not ASCII.
std::string ascii(const CString& s) {
    std::string a;
    for (WCHAR c : s.str()) {
        // Narrowing a wider character could turn it into a digit: U+0131 would become 0x31, a '1'.
        if (c >= 0x80) break;
        a += (char)c;
    }
    return a;
}

// One field scanned with the read format of its kind (hexadecimal, signed, unsigned); false unless exactly
// one field was converted.
bool scan(const std::string& a, BOOL hex, BOOL isSigned, int& out) {
    unsigned u = 0;
    // Hexadecimal wins over isSigned, so isSigned matters for decimal text alone.
    if (!hex && isSigned) return sscanf(a.c_str(), "%d", &out) == 1;
    if (sscanf(a.c_str(), hex ? "%x" : "%u", &u) != 1) return false;
    // The cast keeps the bits: "4294967295" read as unsigned comes back as -1. The %x format takes
    // the 0x prefix or goes without it, so "1F" and "0x1f" both give 31.
    out = (int)u;
    return true;
}
// The 64-bit twin; it takes long long because the %lld format stores through a pointer to that
// type.
bool scan(const std::string& a, BOOL hex, BOOL isSigned, long long& out) {
    unsigned long long u = 0;
    if (!hex && isSigned) return sscanf(a.c_str(), "%lld", &out) == 1;
    if (sscanf(a.c_str(), hex ? "%llx" : "%llu", &u) != 1) return false;
    out = (long long)u;
    return true;
}

// A number in the written format of its kind: hexadecimal first, then signed or unsigned.
std::u16string number_text(int v, BOOL hex, BOOL isSigned) {
    // The casts make the negative range print as its bit pattern: -1 becomes 0xFFFFFFFF, -1 or
    // 4294967295, depending on the two flags.
    return hex        ? qor_format(u"0x%08X", (DWORD)v)
           : isSigned ? qor_format(u"%d", v)
                      : qor_format(u"%u", (DWORD)v);
}
std::u16string number_text(INT64 v, BOOL hex, BOOL isSigned) {
    return hex        ? qor_format(u"0x%016I64X", (UINT64)v)
           : isSigned ? qor_format(u"%I64d", v)
                      : qor_format(u"%I64u", (UINT64)v);
}

// A number read: the default for an empty text or a text that does not scan.
template <class T> T read_number(const CString& text, T def, BOOL hex, BOOL isSigned) {
    T v = 0;
    // The type of v picks the scan overload. A number at the start is enough, so "12abc" gives 12
    // while "zz" gives def.
    return !text.IsEmpty() && scan(ascii(text), hex, isSigned, v) ? v : def;
}

} // namespace

CString CQorCfg::ReadNumberText(const WCHAR* section, const WCHAR* key) {
    CString s;
    // The empty default makes a missing key look like an empty value, and read_number answers both
    // with the caller's default.
    GetStringValue(section, key, s, u"");
    return s;
}

BOOL CQorCfg::SetInt32Value(const WCHAR* section, const WCHAR* key, int value, BOOL hex, BOOL isSigned) {
    // A null key passed on to WritePrivateProfileStringW would delete the whole section, so the
    // names are checked first.
    if (!IsValidName(section) || !IsValidName(key)) return FALSE;
    return WritePrivateProfileStringW(section, key, number_text(value, hex, isSigned).c_str(), m_file);
}

int CQorCfg::GetInt32Value(const WCHAR* section, const WCHAR* key, int def, BOOL hex, BOOL isSigned) {
    if (!IsValidName(section) || !IsValidName(key)) return def;
    return read_number(ReadNumberText(section, key), def, hex, isSigned);
}

BOOL CQorCfg::SetInt64Value(const WCHAR* section, const WCHAR* key, INT64 value, BOOL hex, BOOL isSigned) {
    if (!IsValidName(section) || !IsValidName(key)) return FALSE;
    return WritePrivateProfileStringW(section, key, number_text(value, hex, isSigned).c_str(), m_file);
}

INT64 CQorCfg::GetInt64Value(const WCHAR* section, const WCHAR* key, INT64 def, BOOL hex, BOOL isSigned) {
    if (!IsValidName(section) || !IsValidName(key)) return def;
    // T is named so that v matches the long long& of scan, whatever type INT64 stands for.
    return read_number<long long>(ReadNumberText(section, key), def, hex, isSigned);
}

BOOL CQorCfg::SetDoubleValue(const WCHAR* section, const WCHAR* key, double value) {
    if (!IsValidName(section) || !IsValidName(key)) return FALSE;
    CString s;
    // Six decimals are written: 2.5 becomes 2.500000, and finer digits are lost.
    s.Format(u"%f", value);
    return WritePrivateProfileStringW(section, key, s, m_file);
}

double CQorCfg::GetDoubleValue(const WCHAR* section, const WCHAR* key, double def) {
    if (!IsValidName(section) || !IsValidName(key)) return def;
    CString d;
    // The default takes the same way through text as a stored value, so for a missing key
    // 0.1234567 comes back as 0.123457.
    d.Format(u"%f", def);
    CString s;
    GetStringValue(section, key, s, d);
    // Decimal text in the C locale; text that is not a number gives 0.0.
    std::string a = ascii(s);
    const char* p = a.c_str();
    // from_chars accepts a leading minus but no plus.
    if (*p == '+') ++p;
    double v = 0.0;
    auto r = std::from_chars(p, a.c_str() + a.size(), v, std::chars_format::general);
    // A number outside the range of double, such as 1e999, also ends as 0.0 and not as def.
    return r.ec == std::errc() ? v : 0.0;
}

BOOL CQorCfg::SetGuidValue(const WCHAR* section, const WCHAR* key, const GUID& value) {
    if (!IsValidName(section) || !IsValidName(key)) return FALSE;
    WCHAR text[64];
    if (!StringFromGUID2(value, text, 64)) return FALSE;
    return WritePrivateProfileStringW(section, key, text, m_file);
}

BOOL CQorCfg::GetGuidValue(const WCHAR* section, const WCHAR* key, GUID& out) {
    // Cleared first, so that each failure below leaves the all-zero GUID.
    out = GUID{};
    if (!IsValidName(section) || !IsValidName(key)) return FALSE;
    CString s;
    // The default is itself a valid GUID text, so a missing key returns TRUE with zeros; FALSE is
    // left for bad names and text that does not parse.
    GetStringValue(section, key, s, u"{00000000-0000-0000-0000-000000000000}");
    GUID g{};
    if (FAILED(CLSIDFromString(s, &g))) return FALSE;
    out = g;
    return TRUE;
}

BOOL CQorCfg::SetStringValue(const WCHAR* section, const WCHAR* key, const WCHAR* value) {
    if (!IsValidName(section) || !IsValidName(key)) return FALSE;
    // A null value would make the platform remove the key; an empty one keeps it.
    if (!value) value = u"";
    // A line end would start a new key or section in the file.
    for (const WCHAR* p = value; *p; ++p)
        if (*p == u'\r' || *p == u'\n') {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    return WritePrivateProfileStringW(section, key, value, m_file);
}

void CQorCfg::GetStringValue(const WCHAR* section, const WCHAR* key, CString& out, const WCHAR* def) {
    if (!def) def = u"";
    if (!IsValidName(section) || !IsValidName(key)) {
        out = def;
        // Trimmed like a value that was read, so " d " gives "d" on this path too.
        out.Trim();
        return;
    }
    std::vector<WCHAR> buf(kValueChars, 0);
    // The platform copies def into the buffer when the key is missing, so the default is trimmed
    // below as well.
    GetPrivateProfileStringW(section, key, def, buf.data(), kValueChars, m_file);
    buf[kValueChars - 1] = 0;
    out = buf.data();
    out.TrimRight();
    out.TrimLeft();
}

BOOL CQorCfg::SetBinaryValue(const WCHAR* section, const WCHAR* key, const void* data, DWORD size) {
    if (!IsValidName(section) || !IsValidName(key) || !data || !size || IsBadReadPtr(data, size))
        return FALSE;
    // Stored as two hexadecimal digits for each byte and a checksum byte at the end: 01 AB FF 00
    // is written as 01ABFF00AB.
    return WritePrivateProfileStructW(section, key, const_cast<void*>(data), size, m_file);
}

BOOL CQorCfg::GetBinaryValue(const WCHAR* section, const WCHAR* key, void* data, DWORD size) {
    if (!IsValidName(section) || !IsValidName(key) || !data || !size || IsBadWritePtr(data, size))
        return FALSE;
    // Fails unless the stored length equals size and the checksum matches.
    return GetPrivateProfileStructW(section, key, data, size, m_file);
}

BOOL CQorCfg::SetSection(const WCHAR* section, const WCHAR* lines) {
    if (!IsValidName(section) || !lines) return FALSE;
    // The lines are zero-ended "key=value" strings with an empty string as the end; they replace
    // what the section held.
    return WritePrivateProfileSectionW(section, lines, m_file);
}

DWORD CQorCfg::GetSection(const WCHAR* section, WCHAR* buffer, DWORD chars) {
    // The size is in characters, the pointer check wants bytes.
    if (!IsValidName(section) || !buffer || !chars || IsBadWritePtr(buffer, chars * sizeof(WCHAR))) return 0;
    return GetPrivateProfileSectionW(section, buffer, chars, m_file);
}

void CQorCfg::GetSection(const WCHAR* section, CAtlMap<CString, CString>& map) {
    if (!IsValidName(section)) return;
    std::vector<WCHAR> buf(kListChars, 0);
    DWORD n = GetPrivateProfileSectionW(section, buf.data(), kListChars, m_file);
    // The buffer holds zero-ended lines and an empty one as the end. Entries go into the map
    // without emptying it, and a later duplicate wins: a=1, b, =c, a=2 leave a with "2" and b with
    // an empty value.
    for (DWORD i = 0; i < n && buf[i];) {
        std::u16string_view line(&buf[i]);
        // The extra one steps over the closing zero: after "a=1" at 0 the next line starts at 4.
        i += (DWORD)line.size() + 1;
        // The first '=' splits, so "a=b=c" gives the key a and the value "b=c".
        size_t eq = line.find(u'=');
        if (eq == 0) continue;
        if (eq == std::u16string_view::npos)
            map.SetAt(CString(line), CString());
        else
            map.SetAt(CString(line.substr(0, eq)), CString(line.substr(eq + 1)));
    }
}

void CQorCfg::GetNames(const WCHAR* list, DWORD chars, CAtlArray<CString>& names) {
    // Stops at the count or at the empty string that closes the list; names are appended to what
    // the array already holds.
    for (DWORD i = 0; i < chars && list[i];) {
        std::u16string_view name(&list[i]);
        names.Add(CString(name));
        i += (DWORD)name.size() + 1;
    }
}

void CQorCfg::GetSectionNames(CAtlArray<CString>& names) {
    std::vector<WCHAR> buf(kListChars, 0);
    DWORD n = GetPrivateProfileSectionNamesW(buf.data(), kListChars, m_file);
    GetNames(buf.data(), n, names);
}

void CQorCfg::GetKeyNames(const WCHAR* section, CAtlArray<CString>& names) {
    if (!IsValidName(section)) return;
    std::vector<WCHAR> buf(kListChars, 0);
    // With a null key the platform returns the key names of the section as a zero-separated list.
    DWORD n = GetPrivateProfileStringW(section, nullptr, u"", buf.data(), kListChars, m_file);
    GetNames(buf.data(), n, names);
}

BOOL CQorCfg::RemoveSection(const WCHAR* section) {
    if (!IsValidName(section)) return FALSE;
    // A null key deletes the section together with its header.
    return WritePrivateProfileStringW(section, nullptr, nullptr, m_file);
}

BOOL CQorCfg::RemoveAllKeys(const WCHAR* section) {
    if (!IsValidName(section)) return FALSE;
    // An empty list of lines removes the keys but leaves the section header, unlike RemoveSection.
    return WritePrivateProfileSectionW(section, u"\0", m_file);
}

BOOL CQorCfg::RemoveKey(const WCHAR* section, const WCHAR* key) {
    if (!IsValidName(section) || !IsValidName(key)) return FALSE;
    // A null value deletes this one key.
    return WritePrivateProfileStringW(section, key, nullptr, m_file);
}
