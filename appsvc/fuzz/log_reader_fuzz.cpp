// libFuzzer target: the log reader over any file. Every line it hands out must lie inside the handle's
// block and end in a terminator there; the reader must end, and the handle must close once.
#include "QorLog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string path = [] {
        char tmpl[] = "/tmp/qorlogfuzz-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) abort();
        close(fd);
        return std::string(tmpl);
    }();
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size) fwrite(data, 1, size, f);
    fclose(f);
    std::u16string win = u"Z:";
    for (char c : path) win += c == '/' ? u'\\' : (char16_t)c;
    HQORLOG h = OpenLog(win.c_str());
    if (!h) abort();
    const BYTE* block = (const BYTE*)h;
    QORLOG_BLOCK hdr;
    memcpy(&hdr, block, sizeof hdr);
    if (hdr.total != size + 16 || hdr.pos != 14) abort();
    for (size_t n = 0;; ++n) {
        LPCWSTR line = QorReadLog(h);
        if (!line) break;
        const BYTE* at = (const BYTE*)line;
        if (at < block + 12 || at >= block + hdr.total) abort();
        size_t len = 0;
        while (at + 2 * len + 1 < block + hdr.total && line[len]) ++len;
        if (at + 2 * len + 1 >= block + hdr.total) abort(); // no terminator inside the block
        if (n > size) abort();                              // more lines than bytes: no progress
    }
    if (!QorCloseLog(h) || QorCloseLog(h)) abort();
    return 0;
}
