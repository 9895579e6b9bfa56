// 8-bit code pages: MultiByteToWideChar and WideCharToMultiByte with Windows' rules (see wstr.h).
#include "qorwin/error.h"
#include "qorwin/wstr.h"
#include "textcp.h"
#include <cstring>

namespace {

// The upper halves of the single-byte pages. 1252 keeps its five unassigned bytes as the C1 controls of
// the same value, as Windows does.
const char16_t k_cp1252[128] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152,
    0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122,
    0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178, 0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6,
    0x00A7, 0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF, 0x00B0, 0x00B1, 0x00B2, 0x00B3,
    0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF, 0x00C0,
    0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD,
    0x00CE, 0x00CF, 0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7, 0x00D8, 0x00D9, 0x00DA,
    0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4,
    0x00F5, 0x00F6, 0x00F7, 0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF};

// Indexed by byte minus 0x80, like the 1252 table: byte 0xE1 is entry 0x61, U+00DF. Both
// directions read this one table, so changing an entry changes decoding and encoding together.
const char16_t k_cp437[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// The symbolic pages all become the ANSI page, the OEM one included, which matches what GetOEMCP
// reports. Any other number passes through unchecked, so callers test the result with
// qor_code_page_supported.
UINT resolve(UINT cp) {
    if (cp == CP_ACP || cp == CP_OEMCP || cp == CP_THREAD_ACP) return qor_ansi_code_page();
    return cp;
}

// The character of byte b, or -1 when the page has none.
int sb_to_wide(UINT cp, unsigned char b) {
    // The lower half is the same in every page handled here, and 28591 maps each byte to the
    // character of equal value, so neither needs a table.
    if (b < 0x80 || cp == 28591) return b;
    if (cp == 1252) return k_cp1252[b - 0x80];
    if (cp == 437) return k_cp437[b - 0x80];
    return -1; // 20127: 7 bits
}

// The byte of character c, or -1 when the page has none.
int wide_to_sb(UINT cp, char16_t c) {
    if (c < 0x80) return c;
    if (cp == 28591) return c < 0x100 ? c : -1;
    // The reverse lookup searches the decoding table: under 1252, U+20AC is found at i = 0 and
    // gives 0x80, while under 437 it is absent and gives -1. Page 20127 has no table and so falls
    // through to -1.
    const char16_t* t = cp == 1252 ? k_cp1252 : cp == 437 ? k_cp437 : nullptr;
    if (t)
        for (int i = 0; i < 128; ++i)
            if (t[i] == c) return 0x80 + i;
    return -1;
}

// 8-bit to wide; false when invalid text was met (and, under strict, the conversion stopped).
bool to_wide(UINT cp, std::string_view in, std::u16string& out, bool strict) {
    if (cp == CP_UTF8) return qor::text::decode_utf8(in, out, strict);
    bool clean = true;
    out.reserve(out.size() + in.size());
    for (char ch : in) {
        int w = sb_to_wide(cp, (unsigned char)ch);
        if (w < 0) {
            // Characters converted so far stay in out; MultiByteToWideChar drops them when it
            // reports the error.
            if (strict) return false;
            clean = false;
            // Among the single-byte pages only 20127 gets here, for bytes from 0x80 up, because
            // the others assign all 256 bytes.
            w = 0xFFFD;
        }
        out += (char16_t)w;
    }
    return clean;
}

// Wide to 8-bit; false when something was replaced (or, under strict, the conversion stopped).
bool to_narrow(UINT cp, std::u16string_view in, std::string& out, char defChar, bool strict) {
    // Only the UTF-8 encoder looks at strict and only the loop below looks at defChar; single-byte
    // pages replace and carry on.
    if (cp == CP_UTF8) return qor::text::encode_utf8(in, out, strict);
    bool clean = true;
    out.reserve(out.size() + in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char16_t c = in[i];
        int b = wide_to_sb(cp, c);
        if (b < 0) {
            clean = false;
            b = (unsigned char)defChar;
            // A surrogate pair is one character: one default character.
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF)
                ++i;
        }
        out += (char)b;
    }
    return clean;
}

bool is_utf8_continuation(char c) {
    return ((unsigned char)c & 0xC0) == 0x80;
}

} // namespace

// Expects a resolved number, so CP_ACP itself is refused. A page added here also needs its mapping
// in sb_to_wide and wide_to_sb, or its upper half converts to replacements.
bool qor_code_page_supported(UINT cp) {
    return cp == CP_UTF8 || cp == 1252 || cp == 28591 || cp == 20127 || cp == 437;
}

UINT GetACP() {
    return qor_ansi_code_page();
}
UINT GetOEMCP() {
    return qor_ansi_code_page();
}
BOOL AreFileApisANSI() {
    return TRUE;
}

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* src, int srcLen, WCHAR* dst, int dstLen) {
    UINT cp = resolve(codePage);
    // An empty input is an error rather than an empty result, so a return of 0 means failure.
    if (!qor_code_page_supported(cp) || !src || srcLen == 0 || srcLen < -1 || dstLen < 0 ||
        (dstLen > 0 && !dst)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (flags & ~(DWORD)(MB_PRECOMPOSED | MB_ERR_INVALID_CHARS)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // With -1 the terminator is converted and counted too: "abc" returns 4. With an explicit
    // length no terminator is added.
    size_t n = srcLen == -1 ? std::strlen(src) + 1 : (size_t)srcLen;
    std::u16string w;
    // Without the flag, false only means that replacements were put in, which is not an error.
    if (!to_wide(cp, std::string_view(src, n), w, (flags & MB_ERR_INVALID_CHARS) != 0) &&
        (flags & MB_ERR_INVALID_CHARS)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (dstLen == 0) return (int)w.size();
    if (w.size() > (size_t)dstLen) {
        // The call fails, yet the part that fits is still copied. dstLen is at least 1 here, so
        // fit - 1 is a valid index; a surrogate pair with room for one unit copies nothing.
        size_t fit = (size_t)dstLen;
        if (w[fit - 1] >= 0xD800 && w[fit - 1] <= 0xDBFF) --fit; // whole characters only
        std::memcpy(dst, w.data(), fit * sizeof(WCHAR));
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(dst, w.data(), w.size() * sizeof(WCHAR));
    return (int)w.size();
}

int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* src, int srcLen, char* dst, int dstLen,
                        const char* defChar, BOOL* usedDef) {
    UINT cp = resolve(codePage);
    if (!qor_code_page_supported(cp) || !src || srcLen == 0 || srcLen < -1 || dstLen < 0 ||
        (dstLen > 0 && !dst)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // WC_NO_BEST_FIT_CHARS is accepted but changes nothing, since the tables only match exactly.
    if (flags & ~(DWORD)(WC_ERR_INVALID_CHARS | WC_NO_BEST_FIT_CHARS)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    size_t n = srcLen == -1 ? wcslen(src) + 1 : (size_t)srcLen;
    // For single-byte pages WC_ERR_INVALID_CHARS passes the flag test and is then ignored.
    bool strict = cp == CP_UTF8 && (flags & WC_ERR_INVALID_CHARS);
    std::string b;
    bool clean = to_narrow(cp, std::u16string_view(src, n), b, defChar ? *defChar : '?', strict);
    if (!clean && strict) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    // Set before the size query returns, so a caller asking only for the length also learns
    // whether something was replaced.
    if (usedDef) *usedDef = clean ? FALSE : TRUE;
    if (dstLen == 0) return (int)b.size();
    if (b.size() > (size_t)dstLen) {
        size_t fit = (size_t)dstLen;
        // b[fit] is the first byte left out, and it exists because b is longer than fit. If it is
        // a continuation byte the cut splits a character: C3 A9 with room for one byte steps back
        // to 0.
        if (cp == CP_UTF8)
            while (fit > 0 && is_utf8_continuation(b[fit])) --fit; // whole characters only
        std::memcpy(dst, b.data(), fit);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(dst, b.data(), b.size());
    return (int)b.size();
}

// Does not fail: what the page cannot hold is replaced, and ok, which may be null, turns false.
// The length comes from the view, so embedded nulls are converted and no terminator is added.
std::string qor_to_ansi(std::u16string_view s, bool* ok) {
    std::string out;
    bool clean = to_narrow(qor_ansi_code_page(), s, out, '?', false);
    if (ok) *ok = clean;
    return out;
}

// The non-strict counterpart: invalid bytes are replaced rather than ending the conversion, and ok
// tells whether that happened.
std::u16string qor_from_ansi(std::string_view s, bool* ok) {
    std::u16string out;
    bool clean = to_wide(qor_ansi_code_page(), s, out, false);
    if (ok) *ok = clean;
    return out;
}
