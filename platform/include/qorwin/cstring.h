// The shared string and array classes of exported signatures: CString over std::u16string, CAtlArray
// and CAtlMap. Running out of memory ends the process, as the class library's classes do.
#pragma once
#include "format.h"
#include "wstr.h"
#include <map>
#include <string>
#include <vector>

class QORAPI CString {
public:
    CString() = default;
    CString(const WCHAR* s) : m_s(s ? s : u"") {}
    CString(const WCHAR* s, int n) : m_s(s ? std::u16string(s, (size_t)(n < 0 ? 0 : n)) : std::u16string()) {}
    CString(std::u16string s) : m_s(std::move(s)) {}
    CString(std::u16string_view s) : m_s(s) {}
    CString(WCHAR c, int n = 1) : m_s((size_t)(n < 0 ? 0 : n), c) {}
    explicit CString(const char* s); // 8-bit text in the ANSI code page

    operator const WCHAR*() const { return m_s.c_str(); }
    operator std::u16string_view() const { return m_s; }
    const WCHAR* GetString() const { return m_s.c_str(); }
    const std::u16string& str() const { return m_s; }
    std::u16string& str() { return m_s; }

    int GetLength() const { return (int)m_s.size(); }
    bool IsEmpty() const { return m_s.empty(); }
    void Empty() { m_s.clear(); }
    WCHAR GetAt(int i) const { return m_s.at((size_t)i); }
    void SetAt(int i, WCHAR c) { m_s.at((size_t)i) = c; }
    WCHAR operator[](int i) const { return m_s.at((size_t)i); }

    // Direct buffer access: GetBuffer(n) gives room for n characters plus a terminator;
    // ReleaseBuffer(-1) takes the length up to the first NUL.
    WCHAR* GetBuffer(int minLength = 0);
    WCHAR* GetBufferSetLength(int length);
    void ReleaseBuffer(int newLength = -1);

    CString& operator=(const WCHAR* s) {
        m_s = s ? s : u"";
        return *this;
    }
    CString& operator=(std::u16string_view s) {
        m_s = s;
        return *this;
    }
    CString& operator=(WCHAR c) {
        m_s.assign(1, c);
        return *this;
    }
    CString& operator+=(const CString& s) {
        m_s += s.m_s;
        return *this;
    }
    CString& operator+=(const WCHAR* s) {
        if (s) m_s += s;
        return *this;
    }
    CString& operator+=(WCHAR c) {
        m_s += c;
        return *this;
    }
    void Append(const WCHAR* s) { *this += s; }
    void AppendChar(WCHAR c) { m_s += c; }

    friend CString operator+(const CString& a, const CString& b) { return CString(a.m_s + b.m_s); }
    friend CString operator+(const CString& a, const WCHAR* b) { return CString(a.m_s + (b ? b : u"")); }
    friend CString operator+(const WCHAR* a, const CString& b) { return CString((a ? a : u"") + b.m_s); }
    friend CString operator+(const CString& a, WCHAR b) { return CString(a.m_s + b); }
    friend bool operator==(const CString& a, const CString& b) { return a.m_s == b.m_s; }
    friend bool operator==(const CString& a, const WCHAR* b) { return a.m_s == (b ? b : u""); }
    friend bool operator<(const CString& a, const CString& b) { return a.m_s < b.m_s; }

    // -1, 0 or 1: ordinal, and with the one ignore-case table (qor_icmp). NULL compares as "".
    int Compare(const WCHAR* s) const;
    int CompareNoCase(const WCHAR* s) const;

    template <class... A> void Format(qor::fmt::WFormat<A...> f, const A&... a) {
        m_s = qor::fmt::wformat(f.str, a...);
    }
    template <class... A> void AppendFormat(qor::fmt::WFormat<A...> f, const A&... a) {
        m_s += qor::fmt::wformat(f.str, a...);
    }

    // White space is what iswspace takes as such: blank, TAB, CR, LF, VT, FF (iswspace16).
    CString& Trim();
    CString& TrimLeft();
    CString& TrimRight();
    CString& Trim(const WCHAR* set);
    CString& TrimLeft(const WCHAR* set);
    CString& TrimRight(const WCHAR* set);
    CString& Trim(WCHAR c);
    CString& TrimLeft(WCHAR c);
    CString& TrimRight(WCHAR c);
    CString& MakeUpper();
    CString& MakeLower();
    CString& MakeReverse();

    // Finding gives -1 when absent (or start is out of range); cutting clamps counts and positions to
    // the text, as the class library does.
    int Find(WCHAR c, int start = 0) const;
    int Find(const WCHAR* s, int start = 0) const;
    int ReverseFind(WCHAR c) const;
    int FindOneOf(const WCHAR* set) const;
    CString Left(int n) const;
    CString Right(int n) const;
    CString Mid(int first) const;
    CString Mid(int first, int n) const;
    CString SpanIncluding(const WCHAR* set) const;
    CString SpanExcluding(const WCHAR* set) const;
    // The next token at or after pos, separated by any of the characters of set (leading ones skipped);
    // pos moves past the token's delimiter. After the last token: an empty text and pos -1. With an
    // empty set the rest of the text is one token.
    CString Tokenize(const WCHAR* set, int& pos) const;
    int Replace(WCHAR from, WCHAR to);
    int Replace(const WCHAR* from, const WCHAR* to);
    int Remove(WCHAR c);
    int Insert(int index, WCHAR c);
    int Insert(int index, const WCHAR* s);
    int Delete(int index, int count = 1);
    void Truncate(int length);

private:
    std::u16string m_s;
};

using CStringW = CString;
using CAtlString = CString;

// Growable array passed by reference in exported signatures.
template <class T> class CAtlArray {
public:
    size_t Add(const T& v) {
        m_v.push_back(v);
        return m_v.size() - 1;
    }
    size_t Add() {
        m_v.emplace_back();
        return m_v.size() - 1;
    }
    size_t GetCount() const { return m_v.size(); }
    bool IsEmpty() const { return m_v.empty(); }
    void RemoveAll() { m_v.clear(); }
    void RemoveAt(size_t i, size_t n = 1) {
        m_v.erase(m_v.begin() + (ptrdiff_t)i, m_v.begin() + (ptrdiff_t)(i + n));
    }
    void InsertAt(size_t i, const T& v, size_t n = 1) { m_v.insert(m_v.begin() + (ptrdiff_t)i, n, v); }
    bool SetCount(size_t n) {
        m_v.resize(n);
        return true;
    }
    T& GetAt(size_t i) { return m_v.at(i); }
    const T& GetAt(size_t i) const { return m_v.at(i); }
    void SetAt(size_t i, const T& v) { m_v.at(i) = v; }
    T& operator[](size_t i) { return m_v.at(i); }
    const T& operator[](size_t i) const { return m_v.at(i); }
    T* GetData() { return m_v.data(); }
    const T* GetData() const { return m_v.data(); }
    void Copy(const CAtlArray& o) { m_v = o.m_v; }
    void Append(const CAtlArray& o) { m_v.insert(m_v.end(), o.m_v.begin(), o.m_v.end()); }
    auto begin() { return m_v.begin(); }
    auto end() { return m_v.end(); }
    auto begin() const { return m_v.begin(); }
    auto end() const { return m_v.end(); }

private:
    std::vector<T> m_v;
};

using CStringArray = CAtlArray<CString>;

// Map with the set operation that replaces the value of an existing key.
template <class K, class V> class CAtlMap {
public:
    void SetAt(const K& k, const V& v) { m_m[k] = v; }
    bool Lookup(const K& k, V& out) const {
        auto it = m_m.find(k);
        if (it == m_m.end()) return false;
        out = it->second;
        return true;
    }
    bool RemoveKey(const K& k) { return m_m.erase(k) > 0; }
    void RemoveAll() { m_m.clear(); }
    size_t GetCount() const { return m_m.size(); }
    bool IsEmpty() const { return m_m.empty(); }
    V& operator[](const K& k) { return m_m[k]; }
    auto begin() const { return m_m.begin(); }
    auto end() const { return m_m.end(); }

private:
    std::map<K, V> m_m;
};
