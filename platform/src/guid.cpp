/*
 * Turns a GUID into its braced hexadecimal text and back. Both directions use five digit groups,
 * and the parser fills a local GUID first, so the caller's output stays untouched unless the whole
 * string is valid.
 */
#include "qorwin/com.h"
#include "qorwin/error.h"

int StringFromGUID2(REFGUID g, WCHAR* buffer, int chars) {
    // The text needs 32 digits, 4 hyphens, 2 braces and the terminator, 39 units in all; with less
    // room nothing is written.
    if (!buffer || chars < 39) return 0;
    static const char16_t hex[] = u"0123456789ABCDEF";
    WCHAR* p = buffer;
    auto put = [&p](uint64_t v, int digits) {
        for (int i = digits - 1; i >= 0; --i) *p++ = hex[(v >> (4 * i)) & 0xF];
    };
    *p++ = u'{';
    put(g.Data1, 8);
    *p++ = u'-';
    put(g.Data2, 4);
    *p++ = u'-';
    put(g.Data3, 4);
    *p++ = u'-';
    put(g.Data4[0], 2);
    put(g.Data4[1], 2);
    *p++ = u'-';
    for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
    *p++ = u'}';
    *p = 0;
    return 39;
}

HRESULT CLSIDFromString(const WCHAR* t, CLSID* out) {
    if (!t || !out) return E_INVALIDARG_HR;
    auto digit = [](WCHAR c) -> int {
        if (c >= u'0' && c <= u'9') return c - u'0';
        if (c >= u'a' && c <= u'f') return c - u'a' + 10;
        if (c >= u'A' && c <= u'F') return c - u'A' + 10;
        return -1;
    };
    // Layout: {8-4-4-4-12}
    static const int groups[] = {8, 4, 4, 4, 12};
    if (t[0] != u'{') return CO_E_CLASSSTRING;
    const WCHAR* p = t + 1;
    uint64_t v[5] = {};
    for (int gi = 0; gi < 5; ++gi) {
        for (int i = 0; i < groups[gi]; ++i) {
            // The terminator is no digit, so a short string ends the parse here before anything
            // past it is read.
            int d = digit(*p++);
            if (d < 0) return CO_E_CLASSSTRING;
            v[gi] = (v[gi] << 4) | (uint64_t)d;
        }
        if (*p++ != (gi < 4 ? u'-' : u'}')) return CO_E_CLASSSTRING;
    }
    if (*p) return CO_E_CLASSSTRING;
    GUID g{};
    g.Data1 = (uint32_t)v[0];
    g.Data2 = (uint16_t)v[1];
    g.Data3 = (uint16_t)v[2];
    // The fourth group holds the first two bytes of Data4, high byte first: C046 gives 0xC0, then
    // 0x46.
    g.Data4[0] = (uint8_t)(v[3] >> 8);
    g.Data4[1] = (uint8_t)v[3];
    for (int i = 0; i < 6; ++i) g.Data4[2 + i] = (uint8_t)(v[4] >> (8 * (5 - i)));
    *out = g;
    return S_OK;
}

HRESULT IIDFromString(const WCHAR* t, IID* out) {
    return CLSIDFromString(t, out);
}
