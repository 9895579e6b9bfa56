// CString: the class library's string over std::u16string, with its rules for out-of-range arguments.
#include "qorwin/cstring.h"
#include <algorithm>

namespace {

// Implements the editing, searching and cutting of CString on one std::u16string, m_s, with
// positions and counts in UTF-16 units. Arguments out of range do not throw: cuts, inserts and
// deletes clamp them, while Find answers -1. Editing methods such as the trims change m_s in place
// and return the object so that calls chain, whereas Left, Right, Mid, the spans and Tokenize
// return new strings. Methods that take a set of characters share this helper, for which a null or
// empty set contains nothing.
bool in_set(const WCHAR* set, WCHAR c) {
    if (!set) return false;
    for (; *set; ++set)
        if (*set == c) return true;
    return false;
}

int clamp(int v, int lo, int hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

bool is_high(WCHAR c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool is_low(WCHAR c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

} // namespace

CString::CString(const char* s) : m_s(s ? qor_from_ansi(s) : std::u16string()) {}

// Grows the string but does not shorten it, padding with zero units. The pointer holds until the
// string is next changed, and ReleaseBuffer should follow to cut off unused room.
WCHAR* CString::GetBuffer(int minLength) {
    if (minLength > GetLength()) m_s.resize((size_t)minLength);
    return m_s.data();
}

WCHAR* CString::GetBufferSetLength(int length) {
    m_s.resize((size_t)(length < 0 ? 0 : length));
    return m_s.data();
}

// A negative length means the text ends at the first zero unit, which c_str() finds. A length
// beyond the current size changes nothing, so this can only shorten.
void CString::ReleaseBuffer(int newLength) {
    size_t n = newLength < 0 ? std::u16string_view(m_s.c_str()).size() : (size_t)newLength;
    if (n < m_s.size()) m_s.resize(n);
}

// Null compares as the empty string, and the library's result is reduced to exactly -1, 0 or 1.
int CString::Compare(const WCHAR* s) const {
    int r = m_s.compare(s ? s : u"");
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

int CString::CompareNoCase(const WCHAR* s) const {
    return qor_icmp(m_s, s ? s : u"");
}

CString& CString::Trim() {
    // The right end goes first, so that the erase at the front has fewer units to move.
    return TrimRight().TrimLeft();
}

CString& CString::TrimLeft() {
    size_t i = 0;
    while (i < m_s.size() && iswspace16(m_s[i])) ++i;
    m_s.erase(0, i);
    return *this;
}

CString& CString::TrimRight() {
    size_t n = m_s.size();
    while (n > 0 && iswspace16(m_s[n - 1])) --n;
    m_s.resize(n);
    return *this;
}

CString& CString::Trim(const WCHAR* set) {
    return TrimRight(set).TrimLeft(set);
}

CString& CString::TrimLeft(const WCHAR* set) {
    size_t i = 0;
    while (i < m_s.size() && in_set(set, m_s[i])) ++i;
    m_s.erase(0, i);
    return *this;
}

CString& CString::TrimRight(const WCHAR* set) {
    size_t n = m_s.size();
    while (n > 0 && in_set(set, m_s[n - 1])) --n;
    m_s.resize(n);
    return *this;
}

CString& CString::Trim(WCHAR c) {
    return TrimRight(c).TrimLeft(c);
}

CString& CString::TrimLeft(WCHAR c) {
    size_t i = 0;
    while (i < m_s.size() && m_s[i] == c) ++i;
    m_s.erase(0, i);
    return *this;
}

CString& CString::TrimRight(WCHAR c) {
    size_t n = m_s.size();
    while (n > 0 && m_s[n - 1] == c) --n;
    m_s.resize(n);
    return *this;
}

CString& CString::MakeUpper() {
    for (WCHAR& c : m_s) c = qor_upcase(c);
    return *this;
}

CString& CString::MakeLower() {
    for (WCHAR& c : m_s) c = qor_lowcase(c);
    return *this;
}

CString& CString::MakeReverse() {
    std::reverse(m_s.begin(), m_s.end());
    // Keep surrogate pairs in their order, so the text stays valid UTF-16.
    for (size_t i = 0; i + 1 < m_s.size(); ++i)
        if (is_low(m_s[i]) && is_high(m_s[i + 1])) {
            std::swap(m_s[i], m_s[i + 1]);
            // Steps over the repaired pair, so its low half is not examined again as the start of
            // another pair.
            ++i;
        }
    return *this;
}

int CString::Find(WCHAR c, int start) const {
    if (start < 0 || start >= GetLength()) return -1;
    size_t i = m_s.find(c, (size_t)start);
    return i == std::u16string::npos ? -1 : (int)i;
}

int CString::Find(const WCHAR* s, int start) const {
    // Unlike the single-character search, a start equal to the length is allowed: an empty search
    // text is found there.
    if (!s || start < 0 || start > GetLength()) return -1;
    size_t i = m_s.find(s, (size_t)start);
    return i == std::u16string::npos ? -1 : (int)i;
}

int CString::ReverseFind(WCHAR c) const {
    size_t i = m_s.rfind(c);
    return i == std::u16string::npos ? -1 : (int)i;
}

int CString::FindOneOf(const WCHAR* set) const {
    for (size_t i = 0; i < m_s.size(); ++i)
        if (in_set(set, m_s[i])) return (int)i;
    return -1;
}

CString CString::Left(int n) const {
    return CString(m_s.substr(0, (size_t)clamp(n, 0, GetLength())));
}

CString CString::Right(int n) const {
    int k = clamp(n, 0, GetLength());
    return CString(m_s.substr((size_t)(GetLength() - k)));
}

CString CString::Mid(int first) const {
    return Mid(first, GetLength());
}

// The start is clamped first, then the count to what remains: on 10 units, Mid(8, 5) gives f = 8
// and k = 2.
CString CString::Mid(int first, int n) const {
    int f = clamp(first, 0, GetLength());
    int k = clamp(n, 0, GetLength() - f);
    return CString(m_s.substr((size_t)f, (size_t)k));
}

CString CString::SpanIncluding(const WCHAR* set) const {
    size_t i = 0;
    while (i < m_s.size() && in_set(set, m_s[i])) ++i;
    return CString(m_s.substr(0, i));
}

CString CString::SpanExcluding(const WCHAR* set) const {
    size_t i = 0;
    while (i < m_s.size() && !in_set(set, m_s[i])) ++i;
    return CString(m_s.substr(0, i));
}

// The caller's pos is the only state between calls. On "a b" with a blank as delimiter, pos goes
// 0, 2, 4 and then -1. The last call returns an empty string, so callers test pos to see the end.
CString CString::Tokenize(const WCHAR* set, int& pos) const {
    if (pos >= 0 && pos < GetLength()) {
        size_t i = (size_t)pos;
        while (i < m_s.size() && in_set(set, m_s[i])) ++i; // leading delimiters
        if (i < m_s.size()) {
            size_t j = i;
            while (j < m_s.size() && !in_set(set, m_s[j])) ++j;
            pos = (int)j + 1; // past the delimiter that ended the token (or the end)
            return CString(m_s.substr(i, j - i));
        }
    }
    pos = -1;
    return CString();
}

int CString::Replace(WCHAR from, WCHAR to) {
    int n = 0;
    for (WCHAR& c : m_s)
        if (c == from) {
            c = to;
            ++n;
        }
    return n;
}

int CString::Replace(const WCHAR* from, const WCHAR* to) {
    // An empty search text would match at every position without advancing, and the loop below
    // would not end.
    if (!from || !*from) return 0;
    std::u16string_view f(from), t(to ? to : u"");
    std::u16string r;
    int n = 0;
    size_t i = 0;
    // The search runs over the unchanged m_s while the result grows in r, so replacement text is
    // not searched again, and from or to may point into this string.
    for (size_t k; (k = m_s.find(f, i)) != std::u16string::npos; i = k + f.size(), ++n) {
        r.append(m_s, i, k - i);
        r.append(t);
    }
    if (n) {
        r.append(m_s, i, std::u16string::npos);
        m_s = std::move(r);
    }
    return n;
}

int CString::Remove(WCHAR c) {
    size_t before = m_s.size();
    // std::remove only moves the kept units forward; the erase then drops the leftover tail.
    m_s.erase(std::remove(m_s.begin(), m_s.end(), c), m_s.end());
    return (int)(before - m_s.size());
}

int CString::Insert(int index, WCHAR c) {
    m_s.insert((size_t)clamp(index, 0, GetLength()), 1, c);
    return GetLength();
}

// A null text inserts nothing, but the current length is still returned.
int CString::Insert(int index, const WCHAR* s) {
    if (s) m_s.insert((size_t)clamp(index, 0, GetLength()), s);
    return GetLength();
}

int CString::Delete(int index, int count) {
    int i = clamp(index, 0, GetLength());
    int k = clamp(count, 0, GetLength() - i);
    m_s.erase((size_t)i, (size_t)k);
    return GetLength();
}

void CString::Truncate(int length) {
    // A negative length or one past the end leaves the string as it is, so this never pads.
    if (length >= 0 && length < GetLength()) m_s.resize((size_t)length);
}
