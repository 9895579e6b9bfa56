// UTF-16 text: the case tables, the wide C runtime on char16_t and the UTF-8 coders.
#include "qorwin/wstr.h"
#include "textcp.h"
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <wctype.h>

namespace {

// A code point above U+FFFF is stored as a high surrogate followed by a low one; either half alone
// is not a character.
bool is_high(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool is_low(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}
bool is_surrogate(uint32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

// The simple case mappings of the BMP, taken once from the C.UTF-8 locale (never the process's locale),
// and the letters. Without that locale: ASCII and Latin-1.
struct CaseTables {
    // Indexed directly by a code unit. A char16_t cannot exceed 0xFFFF, so lookups need no range
    // check.
    char16_t up[0x10000];
    char16_t low[0x10000];
    uint64_t alpha[0x10000 / 64];

    CaseTables() {
        locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
        for (uint32_t c = 0; c < 0x10000; ++c) {
            // Units start out mapped to themselves, which is what surrogates and characters
            // without a usable mapping keep.
            up[c] = low[c] = (char16_t)c;
            bool letter = false;
            if (is_surrogate(c)) {
            } else if (loc) {
                uint32_t u = (uint32_t)towupper_l((wint_t)c, loc);
                uint32_t l = (uint32_t)towlower_l((wint_t)c, loc);
                // A result outside the BMP, or a surrogate, does not fit the one-unit-for-one-unit
                // table, so the character stays unmapped.
                if (u < 0x10000 && !is_surrogate(u)) up[c] = (char16_t)u;
                if (l < 0x10000 && !is_surrogate(l)) low[c] = (char16_t)l;
                letter = iswalpha_l((wint_t)c, loc) != 0;
            } else {
                // In Latin-1 the two cases lie 32 apart: 0xE9 becomes 0xC9. 0xF7 and 0xD7, the
                // division and multiplication signs, fall inside the ranges but are not letters.
                if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7))
                    up[c] = (char16_t)(c - 32);
                if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7))
                    low[c] = (char16_t)(c + 32);
                // The capital of 0xFF lies outside Latin-1, at U+0178, so this pair is set by hand
                // in both directions.
                if (c == 0xFF) up[c] = 0x178;
                if (c == 0x178) low[c] = 0xFF;
                // 0xDF, 0xAA and 0xBA are letters without a case mapping here, so comparing the
                // tables would miss them.
                letter = up[c] != c || low[c] != c || c == 0xDF || c == 0xAA || c == 0xBA;
            }
            if (c < 0x80) letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (letter) alpha[c / 64] |= uint64_t(1) << (c % 64);
        }
        if (loc) freelocale(loc);
    }
};

const CaseTables& tables() {
    static const CaseTables* t = new CaseTables(); // built on first use, thread-safe; never freed
    return *t;
}

// The C locale for number parsing, whatever setlocale says.
locale_t c_locale() {
    // Keeps the decimal point a "." for wcstod even when the process runs in a locale that uses a
    // comma.
    static locale_t loc = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    return loc;
}

int sign_of(int v) {
    return v < 0 ? -1 : v > 0 ? 1 : 0;
}

// Parses an integer as strtol does; returns the magnitude (saturated) and the sign.
struct Parsed {
    // Kept unsigned and apart from the sign, so that the magnitude of INT64_MIN, 2^63, still fits.
    uint64_t mag = 0;
    bool neg = false;
    bool overflow = false;
    // False when no digit was read; the clamp functions then return 0 and leave errno alone.
    bool any = false;
};

Parsed parse_int(const WCHAR* s, WCHAR** end, int base) {
    Parsed p;
    const WCHAR* q = s;
    // A null string or an impossible base reads nothing and leaves *end at s. errno is set only
    // when s is not null.
    if (!s || base < 0 || base == 1 || base > 36) {
        if (end) *end = const_cast<WCHAR*>(s);
        if (s) errno = EINVAL;
        return p;
    }
    while (iswspace16(*q)) ++q;
    if (*q == '+' || *q == '-') p.neg = *q++ == '-';
    auto digit = [](WCHAR c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'z') return c - 'a' + 10;
        if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
        // Above the largest base, 36, so any other character, including the terminator, ends the
        // digit loop.
        return 99;
    };
    // The prefix counts only if a hex digit follows. For "0xg" just the "0" is read and *end
    // points at the "x".
    if ((base == 0 || base == 16) && q[0] == '0' && (q[1] == 'x' || q[1] == 'X') && digit(q[2]) < 16) {
        q += 2;
        base = 16;
    } else if (base == 0) {
        // With base 0 a leading zero selects octal, so "010" is 8.
        base = q[0] == '0' ? 8 : 10;
    }
    const WCHAR* digits = q;
    for (; digit(*q) < base; ++q) {
        uint64_t d = (uint64_t)digit(*q);
        // Tests for overflow before multiplying, as the product itself would wrap. In base 10,
        // after 1844674407370955161 a 5 still fits, giving UINT64_MAX, and a 6 does not. The loop
        // goes on after an overflow so that *end lands behind the last digit.
        if (p.mag > (UINT64_MAX - d) / (uint64_t)base)
            p.overflow = true;
        else
            p.mag = p.mag * (uint64_t)base + d;
    }
    p.any = q != digits;
    if (end) *end = const_cast<WCHAR*>(p.any ? q : s); // no digits: nothing was read
    return p;
}

int64_t clamp_signed(const Parsed& p, int64_t lo, int64_t hi, bool setErrno) {
    if (!p.any) return 0;
    // The negative side reaches one further: for INT32_MIN and INT32_MAX the limits are 2147483648
    // and 2147483647. Subtracting in unsigned arithmetic avoids negating INT64_MIN, which would
    // overflow.
    uint64_t limit = p.neg ? (uint64_t)0 - (uint64_t)lo : (uint64_t)hi;
    if (p.overflow || p.mag > limit) {
        if (setErrno) errno = ERANGE;
        return p.neg ? lo : hi;
    }
    // Negated as unsigned for the same reason: a magnitude of 2^63 turns into INT64_MIN.
    return p.neg ? (int64_t)(0 - p.mag) : (int64_t)p.mag;
}

uint64_t clamp_unsigned(const Parsed& p, uint64_t hi) {
    if (!p.any) return 0;
    if (p.overflow || p.mag > hi) {
        errno = ERANGE;
        return hi;
    }
    // The range check above looks at the magnitude alone, so with hi = UINT32_MAX "-1" gives
    // 4294967295 without an error. hi also serves as the mask that cuts the result to its type.
    return p.neg ? (0 - p.mag) & hi : p.mag; // strtoul negates in the result's type
}

} // namespace

// ---- Case ----

WCHAR qor_upcase(WCHAR c) {
    return tables().up[c];
}
WCHAR qor_lowcase(WCHAR c) {
    return tables().low[c];
}

// Folds both sides to upper case and compares code units, not language order. If one text is the
// start of the other, the shorter sorts first. Surrogates map to themselves, so letters outside
// the BMP still differ by case.
int qor_icmp(std::u16string_view a, std::u16string_view b) {
    const char16_t* up = tables().up;
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        char16_t x = up[a[i]], y = up[b[i]];
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The mapping is one unit to one unit, so texts of different lengths cannot match and the
// comparison can be skipped.
bool qor_iequal(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && qor_icmp(a, b) == 0;
}

WCHAR towupper16(WCHAR c) {
    return qor_upcase(c);
}
WCHAR towlower16(WCHAR c) {
    return qor_lowcase(c);
}
// Space and tab through carriage return; wider Unicode spaces such as U+00A0 do not count, so
// parse_int does not skip them.
bool iswspace16(WCHAR c) {
    return c == ' ' || (c >= 9 && c <= 13);
}
bool iswdigit16(WCHAR c) {
    return c >= '0' && c <= '9';
}
bool iswxdigit16(WCHAR c) {
    return iswdigit16(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool iswalpha16(WCHAR c) {
    return (tables().alpha[c / 64] >> (c % 64)) & 1;
}

// ---- Wide C runtime ----

size_t wcslen(const WCHAR* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// Looks at max units at most, so s need not be terminated within them.
size_t wcsnlen(const WCHAR* s, size_t max) {
    size_t n = 0;
    while (n < max && s[n]) ++n;
    return n;
}

WCHAR* wcscpy(WCHAR* d, const WCHAR* s) {
    // memmove, with the length taken first, allows source and target to overlap.
    std::memmove(d, s, (wcslen(s) + 1) * sizeof(WCHAR));
    return d;
}

WCHAR* wcsncpy(WCHAR* d, const WCHAR* s, size_t n) {
    size_t len = wcsnlen(s, n);
    std::memmove(d, s, len * sizeof(WCHAR));
    // Fills the rest with zeros, as wcsncpy requires. If s has n units or more, nothing is filled
    // and d is left without a terminator.
    for (size_t i = len; i < n; ++i) d[i] = 0;
    return d;
}

WCHAR* wcscat(WCHAR* d, const WCHAR* s) {
    wcscpy(d + wcslen(d), s);
    return d;
}

// Appends up to n units and then a terminator, so d needs room for n + 1 units behind its current
// text.
WCHAR* wcsncat(WCHAR* d, const WCHAR* s, size_t n) {
    WCHAR* e = d + wcslen(d);
    size_t len = wcsnlen(s, n);
    std::memmove(e, s, len * sizeof(WCHAR));
    e[len] = 0;
    return d;
}

// Copies the text whole or not at all: on failure a usable d becomes the empty string. The
// terminator needs a place too, so size 4 takes "abc" but refuses "abcd".
int wcscpy_s(WCHAR* d, size_t size, const WCHAR* s) {
    if (!d || size == 0) return EINVAL;
    if (!s) {
        d[0] = 0;
        return EINVAL;
    }
    size_t len = wcslen(s);
    if (len >= size) {
        d[0] = 0;
        return ERANGE;
    }
    std::memmove(d, s, (len + 1) * sizeof(WCHAR));
    return 0;
}

int wcsncpy_s(WCHAR* d, size_t size, const WCHAR* s, size_t n) {
    if (!d || size == 0) return EINVAL;
    if (!s) {
        d[0] = 0;
        // Copying zero units from a null source counts as success and just empties d.
        return n == 0 ? 0 : EINVAL;
    }
    // This mode cuts a long text to fit and reports STRUNCATE, where the path below would empty d
    // and return ERANGE.
    if (n == _TRUNCATE) {
        size_t len = wcsnlen(s, size);
        if (len < size) {
            std::memmove(d, s, (len + 1) * sizeof(WCHAR));
            return 0;
        }
        size_t keep = size - 1;
        // Avoids cutting a surrogate pair in half. With size 4 and "ab" followed by a pair, keep
        // starts at 3, which would leave the high half alone, so it drops to 2 and d becomes "ab".
        if (keep > 0 && is_high(s[keep - 1]) && is_low(s[keep])) --keep;
        std::memmove(d, s, keep * sizeof(WCHAR));
        d[keep] = 0;
        return STRUNCATE;
    }
    size_t len = wcsnlen(s, n);
    if (len >= size) {
        d[0] = 0;
        return ERANGE;
    }
    std::memmove(d, s, len * sizeof(WCHAR));
    d[len] = 0;
    return 0;
}

int wcscat_s(WCHAR* d, size_t size, const WCHAR* s) {
    if (!d || size == 0) return EINVAL;
    // Bounded by size, so an unterminated d is detected without reading past its end.
    size_t have = wcsnlen(d, size);
    if (have == size) { // not terminated within its size
        d[0] = 0;
        return EINVAL;
    }
    if (!s) {
        d[0] = 0;
        return EINVAL;
    }
    size_t len = wcslen(s);
    // Both texts and the terminator must fit: with size 6, "abc" takes "de" but not "def".
    if (have + len >= size) {
        d[0] = 0;
        return ERANGE;
    }
    std::memmove(d + have, s, (len + 1) * sizeof(WCHAR));
    return 0;
}

const WCHAR* wcschr(const WCHAR* s, WCHAR c) {
    for (;; ++s) {
        // Tested before the end check, so searching for 0 finds the terminator.
        if (*s == c) return s;
        if (!*s) return nullptr;
    }
}
WCHAR* wcschr(WCHAR* s, WCHAR c) {
    // The cast to const picks the other overload; without it this function would call itself.
    return const_cast<WCHAR*>(wcschr(const_cast<const WCHAR*>(s), c));
}

const WCHAR* wcsrchr(const WCHAR* s, WCHAR c) {
    const WCHAR* found = nullptr;
    for (;; ++s) {
        // Here too a search for 0 yields the terminator, because the match is tested before the
        // return.
        if (*s == c) found = s;
        if (!*s) return found;
    }
}
WCHAR* wcsrchr(WCHAR* s, WCHAR c) {
    return const_cast<WCHAR*>(wcsrchr(const_cast<const WCHAR*>(s), c));
}

const WCHAR* wcsstr(const WCHAR* s, const WCHAR* sub) {
    std::u16string_view h(s), n(sub);
    // An empty sub is found at 0, so the result is s itself.
    size_t i = h.find(n);
    return i == std::u16string_view::npos ? nullptr : s + i;
}
WCHAR* wcsstr(WCHAR* s, const WCHAR* sub) {
    return const_cast<WCHAR*>(wcsstr(const_cast<const WCHAR*>(s), sub));
}

int wcscmp(const WCHAR* a, const WCHAR* b) {
    for (;; ++a, ++b) {
        // Units compare as unsigned values, so a surrogate sorts below U+E000 although its pair
        // stands for a higher code point.
        if (*a != *b) return *a < *b ? -1 : 1;
        if (!*a) return 0;
    }
}

int wcsncmp(const WCHAR* a, const WCHAR* b, size_t n) {
    for (; n; --n, ++a, ++b) {
        if (*a != *b) return *a < *b ? -1 : 1;
        if (!*a) return 0;
    }
    return 0;
}

int _wcsicmp(const WCHAR* a, const WCHAR* b) {
    // A null pointer is treated as an empty string, so two nulls compare equal.
    return qor_icmp(a ? std::u16string_view(a) : std::u16string_view(),
                    b ? std::u16string_view(b) : std::u16string_view());
}

int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t n) {
    // Measured with wcsnlen, so a need not be terminated within its first n units.
    std::u16string_view x = a ? std::u16string_view(a, wcsnlen(a, n)) : std::u16string_view();
    std::u16string_view y = b ? std::u16string_view(b, wcsnlen(b, n)) : std::u16string_view();
    return qor_icmp(x, y);
}

int lstrcmpiW(const WCHAR* a, const WCHAR* b) {
    return _wcsicmp(a, b);
}
int lstrcmpW(const WCHAR* a, const WCHAR* b) {
    return wcscmp(a ? a : u"", b ? b : u"");
}
int lstrlenW(const WCHAR* s) {
    return s ? (int)wcslen(s) : 0;
}

static int ascii_lower(unsigned char c) {
    // Fixed to ASCII whatever the locale: bytes from 0x80 up stay as they are, so non-ASCII
    // letters in UTF-8 compare case-sensitively.
    return c >= 'A' && c <= 'Z' ? c + 32 : c;
}

int _stricmp(const char* a, const char* b) {
    // SIZE_MAX acts as no limit; the terminator ends the comparison.
    return _strnicmp(a, b, SIZE_MAX);
}

int _strnicmp(const char* a, const char* b, size_t n) {
    if (!a) a = "";
    if (!b) b = "";
    for (; n; --n, ++a, ++b) {
        // Going through unsigned char makes bytes from 0x80 up sort after ASCII, also where char
        // is signed.
        int x = ascii_lower((unsigned char)*a), y = ascii_lower((unsigned char)*b);
        if (x != y) return sign_of(x - y);
        if (!x) return 0;
    }
    return 0;
}

// The copy comes from malloc, so the caller releases it with free. The result is null for a null s
// or when memory runs out.
WCHAR* _wcsdup(const WCHAR* s) {
    if (!s) return nullptr;
    size_t bytes = (wcslen(s) + 1) * sizeof(WCHAR);
    WCHAR* d = (WCHAR*)std::malloc(bytes);
    if (d) std::memcpy(d, s, bytes);
    return d;
}

// Works in place; one unit replaces one unit, so the length cannot change.
WCHAR* _wcsupr(WCHAR* s) {
    if (s)
        for (WCHAR* p = s; *p; ++p) *p = qor_upcase(*p);
    return s;
}

WCHAR* _wcslwr(WCHAR* s) {
    if (s)
        for (WCHAR* p = s; *p; ++p) *p = qor_lowcase(*p);
    return s;
}

int _wtoi(const WCHAR* s) {
    // Out-of-range text saturates without touching errno: "99999999999" gives 2147483647.
    return (int)clamp_signed(parse_int(s, nullptr, 10), INT32_MIN, INT32_MAX, false);
}
int64_t _wtoi64(const WCHAR* s) {
    return clamp_signed(parse_int(s, nullptr, 10), INT64_MIN, INT64_MAX, false);
}

LONG wcstol16(const WCHAR* s, WCHAR** end, int base) {
    // Clamped to 32 bits, since LONG is 32 bits wide on Windows while the platform's long may be
    // wider.
    return (LONG)clamp_signed(parse_int(s, end, base), INT32_MIN, INT32_MAX, true);
}
ULONG wcstoul16(const WCHAR* s, WCHAR** end, int base) {
    return (ULONG)clamp_unsigned(parse_int(s, end, base), UINT32_MAX);
}
int64_t wcstoi64(const WCHAR* s, WCHAR** end, int base) {
    return clamp_signed(parse_int(s, end, base), INT64_MIN, INT64_MAX, true);
}
uint64_t wcstoui64(const WCHAR* s, WCHAR** end, int base) {
    return clamp_unsigned(parse_int(s, end, base), UINT64_MAX);
}

double wcstod(const WCHAR* s, WCHAR** end) {
    if (!s) {
        if (end) *end = nullptr;
        return 0;
    }
    // A number is ASCII: parse the ASCII prefix with the C locale's rules.
    std::string narrow;
    // Stops at the first non-ASCII unit, which cannot be part of a number. Each unit becomes one
    // byte, so the offset strtod_l reports is also the offset in s.
    for (const WCHAR* p = s; *p && *p < 0x80; ++p) narrow += (char)*p;
    char* e = nullptr;
    double v = strtod_l(narrow.c_str(), &e, c_locale());
    if (end) *end = const_cast<WCHAR*>(s + (e - narrow.c_str()));
    return v;
}

// ---- UTF-8 ----

namespace qor::text {

// Appends to out. In strict mode the first bad sequence ends the work with false and leaves what
// was decoded so far in out. Otherwise decoding runs to the end, and false means that something
// was replaced.
bool decode_utf8(std::string_view in, std::u16string& out, bool strict) {
    bool clean = true;
    size_t i = 0, n = in.size();
    // No sequence yields more units than it has bytes (four bytes give two units), so this is
    // enough for the whole input.
    out.reserve(out.size() + n);
    while (i < n) {
        unsigned char b = (unsigned char)in[i];
        if (b < 0x80) {
            out += (char16_t)b;
            ++i;
            continue;
        }
        // The length of the sequence and the range its second byte must fall in (no overlong forms,
        // no surrogates, nothing past U+10FFFF).
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        uint32_t cp = 0;
        // Other lead bytes leave len at 0: 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1
        // could start only overlong forms, and values above 0xF4 would pass U+10FFFF.
        if (b >= 0xC2 && b <= 0xDF)
            len = 2, cp = b & 0x1F;
        else if (b >= 0xE0 && b <= 0xEF) {
            len = 3, cp = b & 0x0F;
            if (b == 0xE0) lo = 0xA0;
            // ED 9F BF is U+D7FF; a second byte of A0 would already reach the surrogates at
            // U+D800.
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4, cp = b & 0x07;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        size_t k = 1;
        if (len) {
            for (; k < len && i + k < n; ++k) {
                unsigned char c = (unsigned char)in[i + k];
                if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) break;
                // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
                cp = (cp << 6) | (c & 0x3F);
            }
        }
        if (!len || k < len) {
            if (strict) return false;
            clean = false;
            out += (char16_t)0xFFFD; // one replacement per maximal invalid subsequence
            // k counts the lead byte and the valid continuations after it. E2 82 41 skips two
            // bytes for one replacement, and 41 is then decoded as "A". An unusable lead byte
            // skips just itself, so the loop still advances.
            i += k;
            continue;
        }
        if (cp >= 0x10000) {
            // U+1F600 less 0x10000 is 0xF600: the upper ten bits, 0x3D, give D83D and the lower
            // ten, 0x200, give DE00.
            out += (char16_t)(0xD800 + ((cp - 0x10000) >> 10));
            out += (char16_t)(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += (char16_t)cp;
        }
        i += len;
    }
    return clean;
}

bool encode_utf8(std::u16string_view in, std::string& out, bool strict) {
    bool clean = true;
    // A starting size that suffices for ASCII; other units need up to three bytes, and the string
    // then grows by itself.
    out.reserve(out.size() + in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        uint32_t c = in[i];
        if (is_high((char16_t)c) && i + 1 < in.size() && is_low(in[i + 1])) {
            // Reverses the split made in decode_utf8: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600. The extra ++i skips the low half.
            c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (is_surrogate(c)) {
            if (strict) return false;
            clean = false;
            // A lone half is written as U+FFFD, the bytes EF BF BD.
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += (char)(0xE0 | (c >> 12));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)(0xF0 | (c >> 18));
            out += (char)(0x80 | ((c >> 12) & 0x3F));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return clean;
}

} // namespace qor::text

// All or nothing: a lone surrogate gives an empty string, not the part before it. Without ok the
// caller cannot tell that from empty input.
std::string qor_to_utf8(std::u16string_view s, bool* ok) {
    std::string out;
    bool good = qor::text::encode_utf8(s, out, true);
    if (!good) out.clear();
    if (ok) *ok = good;
    return out;
}

std::u16string qor_from_utf8(std::string_view s, bool* ok) {
    std::u16string out;
    bool good = qor::text::decode_utf8(s, out, true);
    // decode_utf8 leaves the part before the error in out, so it is removed here.
    if (!good) out.clear();
    if (ok) *ok = good;
    return out;
}
