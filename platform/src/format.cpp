// The formatter's engine: printf conversions with the Windows runtime's rules (see format.h).
#include "qorwin/format.h"
#include "qorwin/wstr.h"
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

namespace qor::fmt {
namespace {

// Expands a format string into a growing string of 16-bit or 8-bit units, with the same templates
// serving both. The loop in run copies literal text, lets parse_conversion read each conversion,
// then takes arguments in order: width, precision, value. A value whose kind arg_fits accepts goes
// to the routine for its conversion, which builds a body, with a sign or prefix where needed, and
// leaves the padding to emit. Faults in the format or the arguments become marker text in the
// output, and the loop carries on. Separately, copy_bounded fits finished text into a caller's
// fixed buffer.
template <class C> void put(std::basic_string<C>& out, const char* s) {
    while (*s) out += (C)(unsigned char)*s++;
}

template <class C> void pad(std::basic_string<C>& out, int n, C c) {
    if (n > 0) out.append((size_t)n, c);
}

// Appends body (already converted to C) with the field's width; zeros go after the sign or prefix.
template <class C>
void emit(std::basic_string<C>& out, const Conversion& s, int width, bool left,
          std::basic_string_view<C> prefix, std::basic_string_view<C> body, bool zeroPad) {
    // Lengths are in code units, so a surrogate pair fills two places of the width. The left flag
    // is its own argument because a negative * width can set it after parsing.
    int len = (int)(prefix.size() + body.size());
    int fill = width > len ? width - len : 0;
    if (left) {
        out.append(prefix);
        out.append(body);
        pad(out, fill, (C)' ');
    } else if (zeroPad) {
        out.append(prefix);
        // "%05d" of -42 has the prefix "-" and the body "42", so two zeros go between them:
        // "-0042".
        pad(out, fill, (C)'0');
        out.append(body);
    } else {
        pad(out, fill, (C)' ');
        out.append(prefix);
        out.append(body);
    }
    (void)s;
}

template <class C> std::basic_string<C> widen_ascii(const char* p, size_t n) {
    std::basic_string<C> r;
    r.reserve(n);
    for (size_t i = 0; i < n; ++i) r += (C)(unsigned char)p[i];
    return r;
}

// The sign of a signed number: '-', else '+' or ' ' as the flags ask, else nothing.
template <class C> std::basic_string<C> sign_of(bool neg, const Conversion& s) {
    if (neg) return std::basic_string<C>(1, (C)'-');
    // '+' is tested before ' ', so it wins when both flags are given.
    if (s.plus) return std::basic_string<C>(1, (C)'+');
    if (s.space) return std::basic_string<C>(1, (C)' ');
    return {};
}

template <class C>
void format_int(std::basic_string<C>& out, const Conversion& s, int width, bool left, int prec,
                const Arg& a) {
    char conv = s.conv;
    bool isSigned = conv == 'd' || conv == 'i';
    bool neg = false;
    uint64_t mag;
    // The argument's value, cut to the conversion's size as the runtime does.
    if (s.size == 4 || s.size == 5) {
        if (isSigned) {
            int64_t v =
                a.kind == Kind::UInt || a.kind == Kind::UInt64 || a.kind == Kind::Char ? (int64_t)a.u : a.i;
            neg = v < 0;
            // Negating in unsigned arithmetic avoids overflow at the lowest value: INT64_MIN gives
            // the magnitude 2^63.
            mag = neg ? 0 - (uint64_t)v : (uint64_t)v;
        } else {
            mag = a.u; // Int arguments were stored sign-extended: %I64u of -1 is 2^64 - 1
        }
    } else {
        // Keeps the low 32 bits; sizes 1 and 2 then cut to 16 or 8 and extend back. 70000 is
        // 0x11170, so "%hd" keeps 0x1170 and prints 4464.
        uint32_t bits = (uint32_t)a.u;
        if (s.size == 1)
            bits = isSigned ? (uint32_t)(int32_t)(int16_t)bits : (uint16_t)bits;
        else if (s.size == 2)
            bits = isSigned ? (uint32_t)(int32_t)(int8_t)bits : (uint8_t)bits;
        if (isSigned) {
            int32_t v = (int32_t)bits;
            neg = v < 0;
            mag = neg ? 0 - (uint64_t)(int64_t)v : (uint64_t)v;
        } else {
            mag = bits;
        }
    }
    int base = conv == 'x' || conv == 'X' ? 16 : conv == 'o' ? 8 : 10;
    // A 64-bit value needs at most 22 digits, in octal, so to_chars can't run out of room. Zeros
    // asked for by the precision go into body instead.
    char digits[80];
    auto r = std::to_chars(digits, digits + sizeof digits, mag, base);
    size_t nd = (size_t)(r.ptr - digits);
    if (conv == 'X')
        for (size_t i = 0; i < nd; ++i)
            if (digits[i] >= 'a' && digits[i] <= 'f') digits[i] = (char)(digits[i] - 'a' + 'A');
    std::basic_string<C> body;
    if (prec == 0 && mag == 0) nd = 0; // "%.0d" of 0 prints no digits
    if (prec > (int)nd) body.append((size_t)prec - nd, (C)'0');
    body += widen_ascii<C>(digits, nd);
    // The zero is added only if the precision hasn't already put one in front: 8 gives "010", and
    // "%#.0o" of 0 gives "0" from an empty body.
    if (conv == 'o' && s.alt && (body.empty() || body[0] != '0')) body.insert(body.begin(), (C)'0');
    std::basic_string<C> prefix = isSigned ? sign_of<C>(neg, s) : std::basic_string<C>();
    // The prefix stays apart from body so that zero fill lands after it: "%#010x" of 255 gives
    // "0x000000ff". A zero value gets no prefix.
    if (base == 16 && s.alt && mag != 0) {
        prefix += (C)'0';
        prefix += (C)conv;
    }
    emit<C>(out, s, width, left, prefix, body, s.zero && !left && prec < 0);
}

template <class C>
void format_double(std::basic_string<C>& out, const Conversion& s, int width, bool left, int prec, double v) {
    char conv = s.conv;
    bool upper = conv == 'F' || conv == 'E' || conv == 'G' || conv == 'A';
    char lc = (char)(upper ? conv - 'A' + 'a' : conv);
    // Unlike v < 0, signbit also finds the minus of -0.0. The digits come from the magnitude
    // alone, so fill can go between sign and digits.
    bool neg = std::signbit(v);
    double m = neg ? -v : v;
    std::string text;
    bool finite = std::isfinite(m);
    if (!finite) {
        text = std::isnan(m) ? "nan" : "inf";
    } else {
        std::chars_format cf = lc == 'f'   ? std::chars_format::fixed
                               : lc == 'e' ? std::chars_format::scientific
                               : lc == 'g' ? std::chars_format::general
                                           : std::chars_format::hex;
        // An absent precision means 6, except for hex, where -1 selects the to_chars overload that
        // writes the shortest exact form.
        int p = prec < 0 ? (lc == 'a' ? -1 : 6) : prec;
        if (lc == 'g' && p == 0) p = 1;
        // In fixed form the largest double has 309 digits before the point. The 360 covers them
        // with the point or an exponent, and p adds room for the decimals.
        text.resize(360 + (size_t)(p < 0 ? 20 : p));
        std::to_chars_result r = p < 0 ? std::to_chars(text.data(), text.data() + text.size(), m, cf)
                                       : std::to_chars(text.data(), text.data() + text.size(), m, cf, p);
        text.resize((size_t)(r.ptr - text.data()));
        // "%#.0f" of 2.0 finds no exponent, so the point goes at the end: "2.". With "%#.0e" it
        // goes before the exponent: "2.e+00".
        if (s.alt && text.find('.') == std::string::npos && lc != 'g') {
            size_t e = text.find_first_of(lc == 'a' ? "p" : "e");
            text.insert(e == std::string::npos ? text.size() : e, ".");
        }
    }
    if (upper)
        for (char& c : text)
            if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    std::basic_string<C> prefix = sign_of<C>(neg, s);
    // The hex form of to_chars has no "0x", so it is added here, ahead of any zero fill.
    if (finite && lc == 'a') {
        prefix += (C)'0';
        prefix += (C)(upper ? 'X' : 'x');
    }
    std::basic_string<C> body = widen_ascii<C>(text.data(), text.size());
    // Infinity and NaN get spaces even under the zero flag.
    emit<C>(out, s, width, left, prefix, body, s.zero && !left && finite);
}

// The argument's text in the result's character type.
std::u16string text_of(const Arg& a, const char16_t*) {
    // A length of -1 means the text ends at its first NUL; with a real length, NULs inside it are
    // kept. The unnamed pointer parameter only selects the overload.
    if (a.kind == Kind::WStr) return a.len == size_t(-1) ? std::u16string(a.ws) : std::u16string(a.ws, a.len);
    std::string_view v = a.len == size_t(-1) ? std::string_view(a.ns) : std::string_view(a.ns, a.len);
    return qor_from_ansi(v);
}
std::string text_of(const Arg& a, const char*) {
    if (a.kind == Kind::NStr) return a.len == size_t(-1) ? std::string(a.ns) : std::string(a.ns, a.len);
    std::u16string_view v =
        a.len == size_t(-1) ? std::u16string_view(a.ws) : std::u16string_view(a.ws, a.len);
    return qor_to_ansi(v);
}

// Cuts to at most n units without splitting a surrogate pair.
void cut(std::u16string& t, size_t n) {
    if (t.size() <= n) return;
    // Cutting 'a' and U+1F600 to 2 units would end on the high half, so n drops to 1. Reading t[n]
    // is in range because the size is above n here.
    if (n > 0 && t[n - 1] >= 0xD800 && t[n - 1] <= 0xDBFF && t[n] >= 0xDC00 && t[n] <= 0xDFFF) --n;
    t.resize(n);
}
void cut(std::string& t, size_t n) {
    if (t.size() > n) t.resize(n);
}

template <class C>
void format_string(std::basic_string<C>& out, const Conversion& s, int width, bool left, int prec,
                   const Arg& a) {
    // Null has to be found before text_of, which reads through the pointer.
    bool null = a.kind == Kind::Null || (a.kind == Kind::WStr ? a.ws == nullptr : a.ns == nullptr);
    std::basic_string<C> t;
    if (null)
        put(t, "(null)");
    else
        t = text_of(a, (const C*)nullptr);
    // The precision counts units after conversion to the result's type, and it shortens "(null)"
    // as well.
    if (prec >= 0) cut(t, (size_t)prec);
    emit<C>(out, s, width, left, {}, t, s.zero && !left);
}

// A character: c is the wide or the narrow conversion of the result's type.
template <class C>
void format_char(std::basic_string<C>& out, const Conversion& s, int width, bool left, const Arg& a,
                 bool wideArg) {
    std::basic_string<C> t;
    uint32_t v = (uint32_t)a.u;
    if constexpr (sizeof(C) == 2) {
        if (wideArg) {
            if (v > 0xFFFF && v <= 0x10FFFF) {
                // For U+1F600 the offset is 0xF600: its upper bits 0x3D give 0xD83D, and its low
                // ten bits 0x200 give 0xDE00 on the next line.
                t += (C)(0xD800 + ((v - 0x10000) >> 10));
                t += (C)(0xDC00 + ((v - 0x10000) & 0x3FF));
            } else {
                t += (C)(v & 0xFFFF);
            }
        } else {
            char b = (char)(v & 0xFF);
            // A zero character is built directly as one unit, without the converter.
            t = b == 0 ? std::u16string(1, u'\0') : qor_from_ansi(std::string_view(&b, 1));
        }
    } else {
        if (wideArg) {
            char16_t w = (char16_t)(v & 0xFFFF);
            t = w == 0 ? std::string(1, '\0') : qor_to_ansi(std::u16string_view(&w, 1));
        } else {
            t += (char)(v & 0xFF);
        }
    }
    emit<C>(out, s, width, left, {}, t, s.zero && !left);
}

template <class C>
void format_pointer(std::basic_string<C>& out, const Conversion& s, int width, bool left, const Arg& a) {
    uint64_t v = a.kind == Kind::Ptr || a.kind == Kind::Null ? (uint64_t)(uintptr_t)a.p
                 : a.kind == Kind::WStr                      ? (uint64_t)(uintptr_t)a.ws
                 : a.kind == Kind::NStr                      ? (uint64_t)(uintptr_t)a.ns
                                                             : a.u;
    char digits[17];
    static const char hex[] = "0123456789ABCDEF";
    // Digits are filled from the last to the first, so leading zeros appear by themselves.
    for (int i = 15; i >= 0; --i, v >>= 4) digits[i] = hex[v & 15];
    emit<C>(out, s, width, left, {}, widen_ascii<C>(digits, 16), false);
}

template <class C> bool arg_fits(const Conversion& s, Kind k, bool wide) {
    if (fits(s, k, wide)) return true;
    // At run time a 32-bit value meets a 64-bit conversion widened, keeping its value.
    bool intConv =
        s.conv == 'd' || s.conv == 'i' || s.conv == 'u' || s.conv == 'x' || s.conv == 'X' || s.conv == 'o';
    return ((intConv && s.size == 4) || s.conv == 'p') && is_int32(k);
}

template <class C> size_t run(std::basic_string<C>& out, const C* f, const Arg* args, size_t n) {
    constexpr bool wide = sizeof(C) == 2;
    size_t start = out.size();
    size_t a = 0;
    if (!f) return 0;
    for (size_t i = 0; f[i];) {
        if (f[i] != '%') {
            size_t j = i;
            while (f[j] && f[j] != '%') ++j;
            out.append(f + i, j - i);
            i = j;
            continue;
        }
        Conversion s;
        i = parse_conversion(f, i + 1, s);
        if (s.conv == '%') {
            out += (C)'%';
            continue;
        }
        // An unreadable conversion takes no argument, so the next one starts from the same place
        // in args.
        if (s.conv == '?') {
            put(out, "(bad conversion)");
            continue;
        }
        int width = s.width < 0 ? 0 : s.width;
        int prec = s.precision == -2 ? -1 : s.precision;
        bool left = s.left;
        bool bad = false, missing = false;
        // Reads the argument of a '*'. One of the wrong kind is still stepped over, so "%*d" with
        // a string and 5 uses up both and prints a single marker.
        auto takeInt = [&](int& dst) {
            if (a >= n) {
                missing = true;
                return;
            }
            const Arg& w = args[a++];
            if (!is_int32(w.kind))
                bad = true;
            else
                dst = (int)(int32_t)(uint32_t)w.u;
        };
        if (s.width == -2) {
            int w = 0;
            takeInt(w);
            if (w < 0) {
                left = true;
                // INT32_MIN can't be negated in an int, so it goes straight to the limit.
                w = w == INT32_MIN ? k_max_width : -w;
            }
            width = w > k_max_width ? k_max_width : w;
        }
        if (s.precision == -2) {
            int p = -1;
            takeInt(p);
            prec = p < 0 ? -1 : (p > k_max_width ? k_max_width : p); // a negative one counts as none
        }
        // The value comes after any '*' arguments: "%*d" with only 5 spends it on the width and
        // ends here.
        if (!missing && a >= n) missing = true;
        if (missing) {
            put(out, "(missing argument)");
            continue;
        }
        const Arg& v = args[a++];
        if (bad || !arg_fits<C>(s, v.kind, wide)) {
            put(out, "(bad argument)");
            continue;
        }
        switch (s.conv) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            format_int(out, s, width, left, prec, v);
            break;
        case 'c':
        case 'C': {
            // 'c' takes the result's own character type and 'C' the other one; sizes 1, 3 and 7
            // then override that choice.
            bool wideArg = (s.conv == 'c') == wide;
            if (s.size == 1) wideArg = false;
            if (s.size == 3 || s.size == 7) wideArg = true;
            format_char(out, s, width, left, v, wideArg);
            break;
        }
        case 's':
        case 'S':
            format_string(out, s, width, left, prec, v);
            break;
        case 'p':
            format_pointer(out, s, width, left, v);
            break;
        default:
            format_double(out, s, width, left, prec, v.d);
            break;
        }
    }
    return out.size() - start;
}

template <class C> int bounded(C* buf, size_t count, const std::basic_string<C>& s) {
    // With count 0 there is no room even for the terminator, so nothing is written.
    if (!buf || count == 0) return s.empty() && buf ? 0 : -1;
    if (s.size() < count) {
        std::memcpy(buf, s.data(), s.size() * sizeof(C));
        buf[s.size()] = 0;
        return (int)s.size();
    }
    // The text has at least count units here, so s[n] exists. "abcdef" and a pair in a buffer of 8
    // would keep the high half at index 6, so n drops from 7 to 6.
    size_t n = count - 1;
    if constexpr (sizeof(C) == 2)
        if (n > 0 && s[n - 1] >= 0xD800 && s[n - 1] <= 0xDBFF && s[n] >= 0xDC00 && s[n] <= 0xDFFF) --n;
    std::memcpy(buf, s.data(), n * sizeof(C));
    buf[n] = 0;
    return -1;
}

} // namespace

// Adds to out without clearing it and returns the number of units added.
size_t vformat(std::u16string& out, const WCHAR* f, const Arg* args, size_t n) {
    return run(out, f, args, n);
}
size_t vformat(std::string& out, const char* f, const Arg* args, size_t n) {
    return run(out, f, args, n);
}

int copy_bounded(WCHAR* buf, size_t count, const std::u16string& s) {
    return bounded(buf, count, s);
}
int copy_bounded(char* buf, size_t count, const std::string& s) {
    return bounded(buf, count, s);
}

} // namespace qor::fmt
