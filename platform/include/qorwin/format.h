// The one printf-style formatter, with the Windows rules.
//
// Wide functions: %s a wide string, %S (or %hs) a narrow one, %c a wide character, %C a narrow one.
// Narrow functions: %s narrow, %S (or %ls, %ws) wide. %d %i %u %x %X %o are 32-bit (also with l, as LONG
// and DWORD are 32 bits: a host `long` is 64-bit and takes %lld or %I64d); %I64d, %lld, %I64u, %I64x,
// %I64X are 64-bit; %Iu, %zu take a size. %f %e %g %a in the C locale (std::to_chars), %p (16 upper-case
// hex digits), %%, widths, precision and '*' (int arguments), flags - 0 + space #. %n is refused. A null
// string prints "(null)"; narrow text in a wide result (and wide text in a narrow one) is converted with
// the ANSI code page.
//
// Each argument is checked against its conversion: when the format is a literal, at compile time (a
// mismatch does not compile); a format chosen at run time (a language table's text) must be wrapped in
// qor_runtime_format() and is checked while formatting: an argument that does not fit its conversion
// prints "(bad argument)", a missing one "(missing argument)", an unknown conversion "(bad conversion)".
// At run time a 32-bit argument to a 64-bit conversion is widened (sign kept) rather than refused.
// A format never comes from outside input.
#pragma once
#include "types.h"
#include <string>
#include <string_view>
#include <type_traits>

namespace qor::fmt {

enum class Kind : uint8_t { None, Int, UInt, Int64, UInt64, Double, WStr, NStr, Char, Ptr, Null };

struct Arg {
    Kind kind = Kind::None;
    union {
        int64_t i;
        uint64_t u;
        double d;
        const WCHAR* ws;
        const char* ns;
        const void* p;
    };
    size_t len = size_t(-1); // string length when not NUL-terminated

    constexpr Arg() : i(0) {}
    constexpr Arg(Kind k, int64_t v) : kind(k), i(v) {}
};

template <class T> constexpr Kind kind_of() {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>)
        return Kind::Int;
    else if constexpr (std::is_same_v<U, char> || std::is_same_v<U, char16_t> || std::is_same_v<U, char8_t> ||
                       std::is_same_v<U, wchar_t> || std::is_same_v<U, char32_t>)
        return Kind::Char;
    else if constexpr (std::is_enum_v<U>)
        return kind_of<std::underlying_type_t<U>>();
    else if constexpr (std::is_integral_v<U>) {
        if constexpr (sizeof(U) <= 4)
            return std::is_signed_v<U> ? Kind::Int : Kind::UInt;
        else
            return std::is_signed_v<U> ? Kind::Int64 : Kind::UInt64;
    } else if constexpr (std::is_floating_point_v<U>)
        return Kind::Double;
    else if constexpr (std::is_same_v<std::decay_t<U>, const WCHAR*> ||
                       std::is_same_v<std::decay_t<U>, WCHAR*> || std::is_same_v<U, std::u16string> ||
                       std::is_same_v<U, std::u16string_view>)
        return Kind::WStr;
    else if constexpr (std::is_same_v<std::decay_t<U>, const char*> ||
                       std::is_same_v<std::decay_t<U>, char*> || std::is_same_v<U, std::string> ||
                       std::is_same_v<U, std::string_view>)
        return Kind::NStr;
    else if constexpr (requires(const U& v) {
                           { v.GetString() } -> std::convertible_to<const WCHAR*>;
                       })
        return Kind::WStr;
    else if constexpr (std::is_null_pointer_v<U>)
        return Kind::Null;
    else if constexpr (std::is_pointer_v<std::decay_t<U>>)
        return Kind::Ptr;
    else
        return Kind::None;
}

template <class T> Arg make_arg(const T& v) {
    using U = std::remove_cvref_t<T>;
    constexpr Kind k = kind_of<U>();
    static_assert(k != Kind::None, "this type cannot be formatted");
    Arg a;
    a.kind = k;
    if constexpr (k == Kind::Char)
        a.u = (uint64_t)(std::make_unsigned_t<U>)v;
    else if constexpr (std::is_enum_v<U>)
        a.i = (int64_t)v;
    else if constexpr (k == Kind::Int || k == Kind::Int64)
        a.i = (int64_t)v;
    else if constexpr (k == Kind::UInt || k == Kind::UInt64)
        a.u = (uint64_t)v;
    else if constexpr (k == Kind::Double)
        a.d = (double)v;
    else if constexpr (k == Kind::WStr) {
        if constexpr (std::is_same_v<U, std::u16string> || std::is_same_v<U, std::u16string_view>) {
            a.ws = v.data();
            a.len = v.size();
        } else if constexpr (std::is_pointer_v<std::decay_t<U>>)
            a.ws = v;
        else
            a.ws = v.GetString();
    } else if constexpr (k == Kind::NStr) {
        if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
            a.ns = v.data();
            a.len = v.size();
        } else
            a.ns = v;
    } else if constexpr (k == Kind::Ptr)
        a.p = (const void*)v;
    else if constexpr (k == Kind::Null)
        a.p = nullptr;
    return a;
}

// One conversion of a format, as parsed.
struct Conversion {
    bool left = false, zero = false, plus = false, space = false, alt = false;
    int width = -1;     // -2: taken from an argument
    int precision = -1; // -2: taken from an argument
    int size = 0;       // 0 default, 1 h, 2 hh, 3 l, 4 ll/I64/j, 5 I/z/t (pointer size), 6 L, 7 w
    char conv = 0;      // d i u x X o c C s S p f F e E g G a A %, or '?' for an invalid one
};

template <class C> constexpr bool contains(const char* set, C c) {
    for (; *set; ++set)
        if ((C)*set == c) return c != 0;
    return false;
}

// Width and precision stop growing at a bound far above any use (and far below overflow).
constexpr int k_max_width = 1 << 20;
template <class C> constexpr int push_digit(int v, C d) {
    int r = v * 10 + (int)(d - '0');
    return r > k_max_width ? k_max_width : r;
}

// Parses the conversion that starts after a '%'; returns the index past it. Shared by the compile-time
// check and the formatter.
template <class C> constexpr size_t parse_conversion(const C* f, size_t i, Conversion& s) {
    for (;; ++i) {
        C c = f[i];
        if (c == '-')
            s.left = true;
        else if (c == '0')
            s.zero = true;
        else if (c == '+')
            s.plus = true;
        else if (c == ' ')
            s.space = true;
        else if (c == '#')
            s.alt = true;
        else
            break;
    }
    if (f[i] == '*') {
        s.width = -2;
        ++i;
    } else if (f[i] >= '0' && f[i] <= '9') {
        s.width = 0;
        while (f[i] >= '0' && f[i] <= '9') s.width = push_digit(s.width, f[i++]);
    }
    if (f[i] == '.') {
        ++i;
        if (f[i] == '*') {
            s.precision = -2;
            ++i;
        } else {
            s.precision = 0;
            while (f[i] >= '0' && f[i] <= '9') s.precision = push_digit(s.precision, f[i++]);
        }
    }
    C c = f[i];
    if (c == 'h') {
        ++i;
        s.size = 1;
        if (f[i] == 'h') {
            ++i;
            s.size = 2;
        }
    } else if (c == 'l') {
        ++i;
        s.size = 3;
        if (f[i] == 'l') {
            ++i;
            s.size = 4;
        }
    } else if (c == 'j') {
        ++i;
        s.size = 4;
    } else if (c == 'z' || c == 't') {
        ++i;
        s.size = 5;
    } else if (c == 'L') {
        ++i;
        s.size = 6;
    } else if (c == 'w') {
        ++i;
        s.size = 7;
    } else if (c == 'I') {
        if (f[i + 1] == '6' && f[i + 2] == '4') {
            i += 3;
            s.size = 4;
        } else if (f[i + 1] == '3' && f[i + 2] == '2') {
            i += 3;
            s.size = 0;
        } else {
            ++i;
            s.size = 5;
        }
    }
    c = f[i];
    s.conv = contains("diuxXocCsSpfFeEgGaA%", c) ? (char)c : '?';
    return c ? i + 1 : i;
}

// Whether an argument of kind k fits the conversion s; wide tells the wide functions from the narrow.
constexpr bool is_int32(Kind k) {
    return k == Kind::Int || k == Kind::UInt || k == Kind::Char;
}
constexpr bool fits(const Conversion& s, Kind k, bool wide) {
    if (contains("diuxXo", s.conv)) {
        if (s.size == 4) return k == Kind::Int64 || k == Kind::UInt64;
        if (s.size == 5) return is_int32(k) || k == Kind::Int64 || k == Kind::UInt64;
        return is_int32(k);
    }
    if (s.conv == 'c' || s.conv == 'C') return is_int32(k);
    if (s.conv == 's' || s.conv == 'S') {
        bool wideArg = (s.conv == 's') == wide;
        if (s.size == 1) wideArg = false;
        if (s.size == 3 || s.size == 7) wideArg = true;
        return k == (wideArg ? Kind::WStr : Kind::NStr) || k == Kind::Null; // nullptr prints (null)
    }
    if (s.conv == 'p')
        return k == Kind::Ptr || k == Kind::Null || k == Kind::WStr || k == Kind::NStr || k == Kind::Int64 ||
               k == Kind::UInt64;
    if (contains("fFeEgGaA", s.conv)) return k == Kind::Double;
    return false;
}

void format_argument_mismatch(); // never defined: calling it at compile time names the fault
void format_argument_count();
void format_bad_conversion();

template <class C> constexpr void check_format(const C* f, const Kind* kinds, size_t n, bool wide) {
    size_t a = 0;
    auto next = [&]() {
        if (a >= n) format_argument_count();
        return kinds[a++];
    };
    for (size_t i = 0; f[i];) {
        if (f[i] != '%') {
            ++i;
            continue;
        }
        Conversion s;
        i = parse_conversion(f, i + 1, s);
        if (s.conv == '%') continue;
        if (s.conv == '?') format_bad_conversion();
        // A '*' width or precision takes an int argument before the value.
        if (s.width == -2 && !is_int32(next())) format_argument_mismatch();
        if (s.precision == -2 && !is_int32(next())) format_argument_mismatch();
        if (!fits(s, next(), wide)) format_argument_mismatch();
    }
    if (a != n) format_argument_count();
}

template <class C> struct RuntimeFormat { const C* str; };

// A format checked against its argument types: a literal at compile time, a runtime format later.
template <class C, class... A> struct BasicFormat {
    const C* str;
    template <size_t N> consteval BasicFormat(const C (&s)[N]) : str(s) {
        constexpr Kind kinds[sizeof...(A) + 1] = {kind_of<A>()..., Kind::None};
        check_format(s, kinds, sizeof...(A), std::is_same_v<C, WCHAR>);
    }
    BasicFormat(RuntimeFormat<C> r) : str(r.str) {}
};

template <class... A> using WFormat = BasicFormat<WCHAR, std::type_identity_t<A>...>;
template <class... A> using NFormat = BasicFormat<char, std::type_identity_t<A>...>;

// The engine: formats into out (appending). Returns the number of characters appended.
QORAPI size_t vformat(std::u16string& out, const WCHAR* f, const Arg* args, size_t n);
QORAPI size_t vformat(std::string& out, const char* f, const Arg* args, size_t n);

template <class... A> std::u16string wformat(const WCHAR* f, const A&... a) {
    std::u16string out;
    const Arg args[sizeof...(A) + 1] = {make_arg(a)..., Arg()};
    vformat(out, f, args, sizeof...(A));
    return out;
}
template <class... A> std::string nformat(const char* f, const A&... a) {
    std::string out;
    const Arg args[sizeof...(A) + 1] = {make_arg(a)..., Arg()};
    vformat(out, f, args, sizeof...(A));
    return out;
}
// Copies text into a bounded buffer, cut to fit and always terminated (when count > 0).
// Returns the length written, or -1 when the text was cut.
QORAPI int copy_bounded(WCHAR* buf, size_t count, const std::u16string& s);
QORAPI int copy_bounded(char* buf, size_t count, const std::string& s);

} // namespace qor::fmt

inline qor::fmt::RuntimeFormat<WCHAR> qor_runtime_format(const WCHAR* f) {
    return {f};
}
inline qor::fmt::RuntimeFormat<char> qor_runtime_format(const char* f) {
    return {f};
}

// The formatted text as a string. A function of the system that takes a format and arguments is written
// the same way, so its literal formats are checked where it is called:
//     template <class... A> void Trace(qor::fmt::WFormat<A...> f, const A&... a) {
//         write(qor::fmt::wformat(f.str, a...));
//     }
template <class... A> std::u16string qor_format(qor::fmt::WFormat<A...> f, const A&... a) {
    return qor::fmt::wformat(f.str, a...);
}
template <class... A> std::string qor_formatA(qor::fmt::NFormat<A...> f, const A&... a) {
    return qor::fmt::nformat(f.str, a...);
}

// The runtime's bounded forms: the text is cut to the buffer and always terminated; the result is the
// length, or -1 when the text was cut.
template <class... A> int _snwprintf(WCHAR* buf, size_t count, qor::fmt::WFormat<A...> f, const A&... a) {
    return qor::fmt::copy_bounded(buf, count, qor::fmt::wformat(f.str, a...));
}
template <class... A> int swprintf_s(WCHAR* buf, size_t count, qor::fmt::WFormat<A...> f, const A&... a) {
    return qor::fmt::copy_bounded(buf, count, qor::fmt::wformat(f.str, a...));
}
template <class... A> int wsprintfW(WCHAR* buf, qor::fmt::WFormat<A...> f, const A&... a) {
    return qor::fmt::copy_bounded(buf, 1024, qor::fmt::wformat(f.str, a...));
}
template <class... A> int _scwprintf(qor::fmt::WFormat<A...> f, const A&... a) {
    return (int)qor::fmt::wformat(f.str, a...).size();
}
// The _s forms with a count: at most count characters (or what the buffer holds when count is
// _TRUNCATE), cut and terminated; -1 when cut.
template <class... A>
int _snwprintf_s(WCHAR* buf, size_t size, size_t count, qor::fmt::WFormat<A...> f, const A&... a) {
    size_t room = count == (size_t)-1 || count >= size ? size : count + 1;
    return qor::fmt::copy_bounded(buf, room, qor::fmt::wformat(f.str, a...));
}
template <class... A>
int _snprintf_s(char* buf, size_t size, size_t count, qor::fmt::NFormat<A...> f, const A&... a) {
    size_t room = count == (size_t)-1 || count >= size ? size : count + 1;
    return qor::fmt::copy_bounded(buf, room, qor::fmt::nformat(f.str, a...));
}
template <class... A> int _snprintf(char* buf, size_t count, qor::fmt::NFormat<A...> f, const A&... a) {
    return qor::fmt::copy_bounded(buf, count, qor::fmt::nformat(f.str, a...));
}
template <class... A> int sprintf_s(char* buf, size_t count, qor::fmt::NFormat<A...> f, const A&... a) {
    return qor::fmt::copy_bounded(buf, count, qor::fmt::nformat(f.str, a...));
}
