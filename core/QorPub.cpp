// Core helpers: files, folders and texts; CRC-32; packed date and build number.
#include "QorPub.h"
#include <cstring>

// ---- files and folders ----

BOOL QorIsDir(const WCHAR* path) {
    DWORD a = GetFileAttributesW(path);
    if (a == INVALID_FILE_ATTRIBUTES) return FALSE;
    if (a & FILE_ATTRIBUTE_DIRECTORY) return TRUE;
    // The attribute call succeeded, so it left no error for "exists, but is a file"; for a missing
    // path its own error stays for the caller.
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
}

BOOL QorIsFile(const WCHAR* path) {
    DWORD a = GetFileAttributesW(path);
    if (a == INVALID_FILE_ATTRIBUTES) return FALSE;
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return TRUE;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
}

// The size is written only on success; on failure the caller's variable keeps its value.
BOOL QorGetFileSize(const WCHAR* path, UINT64& size, UINT align) {
    WIN32_FILE_ATTRIBUTE_DATA d{};
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &d)) return FALSE;
    if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    UINT64 s = ((UINT64)d.nFileSizeHigh << 32) | d.nFileSizeLow;
    // Rounds up to a multiple, which need not be a power of two: 1000 with 512 gives (1000 + 511)
    // / 512 = 2 blocks, so 1024. An align of 0 keeps the exact size.
    if (align) s = (s + align - 1) / align * align;
    size = s;
    return TRUE;
}

BOOL QorIsFileReadable(const WCHAR* path) {
    // Sharing only for reading makes this fail while another handle has the file open for writing.
    // A folder fails too, as it cannot be opened without backup semantics.
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    CloseHandle(h);
    return TRUE;
}

BOOL QorRemoveFile(const WCHAR* path) {
    // DeleteFileW refuses a read-only file. The result is ignored because the deletion reports any
    // failure, but the attributes stay cleared if it fails.
    SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
    return DeleteFileW(path);
}

BOOL QorCreateDir(const WCHAR* path, DWORD attributes) {
    // Creates missing parent folders as well and returns its error code, which is why it is passed
    // to SetLastError by hand.
    int r = SHCreateDirectoryExW(nullptr, path, nullptr);
    if (r != ERROR_SUCCESS && r != ERROR_ALREADY_EXISTS && r != ERROR_FILE_EXISTS) {
        SetLastError((DWORD)r);
        return FALSE;
    }
    if (!QorIsDir(path)) return FALSE; // an existing file of that name is not a folder
    // Applied to a folder that already existed too, but not to parents created on the way.
    SetFileAttributesW(path, attributes);
    return TRUE;
}

BOOL QorDeleteDir(const WCHAR* path, BOOL recursive) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string p(path);
    while (!p.empty() && (p.back() == u'\t' || p.back() == u'\r' || p.back() == u'\n' || p.back() == u'\\' ||
                          p.back() == u' '))
        p.pop_back();
    SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!recursive) return RemoveDirectoryW(p.c_str());
    // This is the first NUL and c_str supplies the second; with one alone the operation would read
    // on for further names.
    p.push_back(u'\0'); // the operation takes a double-NUL list
    SHFILEOPSTRUCTW op{};
    op.wFunc = FO_DELETE;
    op.pFrom = p.c_str();
    op.fFlags = FOF_NOCONFIRMATION | FOF_SILENT | FOF_NOERRORUI;
    // The operation can return 0 although part of it was aborted, so both are checked.
    return SHFileOperationW(&op) == 0 && !op.fAnyOperationsAborted;
}

// ---- lists and texts ----

BOOL QorFindName(const WCHAR* list, const WCHAR* name, WCHAR separator) {
    if (!list || !name) return FALSE;
    // Enclosing the name in separators makes only whole names match: "fr" becomes "|fr|", which is
    // not in "|en-us|fr-fr|". The list must therefore begin and end with the separator.
    std::u16string needle;
    needle += separator;
    needle += name;
    needle += separator;
    std::u16string_view hay(list);
    if (needle.size() > hay.size()) return FALSE;
    for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
        if (qor_iequal(hay.substr(i, needle.size()), needle)) return TRUE;
    return FALSE;
}

BOOL QorFindExtName(const WCHAR* extList, const WCHAR* fileName) {
    if (!extList || !fileName) return FALSE;
    const WCHAR* dot = wcsrchr(fileName, u'.');
    // A name without a dot or ending in one has no extension and matches nothing.
    if (!dot || !dot[1]) return FALSE;
    return QorFindName(extList, dot + 1, u'.');
}

void QorCharToTChar(const char* src, WCHAR* dst, UINT dstChars) {
    if (!dst || !dstChars) return;
    // Terminated first, so a NULL source leaves an empty text.
    dst[0] = 0;
    if (!src) return;
    std::u16string w = qor_from_ansi(src);
    // dstChars includes the terminator: 5 leaves room for 4 characters.
    if (w.size() >= dstChars) w.resize(dstChars - 1);
    memcpy(dst, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
}

void QorTCharToChar(const WCHAR* src, char* dst, int dstSize) {
    if (!dst || dstSize <= 0) return;
    dst[0] = 0;
    if (!src) return;
    std::string a = qor_to_ansi(src);
    if (a.size() >= (size_t)dstSize) {
        // Cut at a character boundary of a multi-byte code page.
        size_t n = (size_t)dstSize - 1;
        // a[n] is the first byte dropped; if it continues a character, the cut moves back to that
        // character's lead byte. C3 A9 C3 A9 into 4 bytes starts at n = 3, moves to 2 and keeps
        // one whole character.
        if (GetACP() == CP_UTF8)
            while (n > 0 && ((unsigned char)a[n] & 0xC0) == 0x80) --n;
        a.resize(n);
    }
    memcpy(dst, a.c_str(), a.size() + 1);
}

DWORD ffs(DWORD value) {
    // The builtin is undefined for 0. For 12 (binary 1100) it counts 2 zero bits, so the result is
    // 3.
    return value ? (DWORD)__builtin_ctz(value) + 1 : 0;
}

// ---- CRC-32 ----

namespace {
// Shared by the whole process without a lock: a reset to another polynomial changes later results
// for every caller and must not overlap a calculation.
DWORD g_crcTable[256];

void fill_crc_table(DWORD poly) {
    for (DWORD i = 0; i < 256; ++i) {
        DWORD c = i;
        // Works from the low bit up, so the polynomial is given bit-reversed: 0xEDB88320 is
        // 0x04C11DB7 read backwards.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
        g_crcTable[i] = c;
    }
}

// The table is ready before any caller runs; the programs' reset with the same polynomial changes nothing.
struct CrcInit {
    CrcInit() { fill_crc_table(0xEDB88320); }
} g_crcInit;
} // namespace

void libqorpub_crc32_reset(DWORD polynomial) {
    fill_crc_table(polynomial);
}

DWORD libqorpub_crc32_calc(const BYTE* data, DWORD length) {
    if (!data || !length) return 0;
    // Starts from all ones and inverts at the end, both within one call, so a result cannot be
    // passed back in to continue over a second piece.
    DWORD c = 0xFFFFFFFF;
    for (DWORD i = 0; i < length; ++i) c = (c >> 8) ^ g_crcTable[(c ^ data[i]) & 0xFF];
    return ~c;
}

// ---- packed date and build number ----

DWORD libqorpub_convert_systime_dword(const QOR_PACK_DATE* d) {
    // With the largest unit on top, packed numbers of valid dates compare in time order.
    // 2000-01-01 00:00 is century 20, year 0: 20 << 27 plus 1 << 16 plus 1 << 11 gives 2684422144.
    if (!d) return 0;
    // Each field is kept to its width so a bad value cannot spill into its neighbour.
    return ((DWORD)(d->century & 0x1F) << 27) | ((DWORD)(d->year & 0x7F) << 20) |
           ((DWORD)(d->month & 0x0F) << 16) | ((DWORD)(d->day & 0x1F) << 11) |
           ((DWORD)(d->hour & 0x1F) << 6) | (DWORD)(d->minute & 0x3F);
}

WCHAR* libqorpub_encrypt_build_num(const WCHAR* format, const WCHAR* digits) {
    if (!format || !digits) return nullptr;
    // Digits past the end of a short stamp count as 0: nothing is read beyond the text.
    BYTE v[12] = {};
    // Takes the first 12 characters, up to the minutes; seconds are ignored. The characters are
    // not checked to be digits.
    for (size_t i = 0; i < 12 && i < 127 && digits[i]; ++i) v[i] = (BYTE)(digits[i] - u'0');
    QOR_PACK_DATE d{};
    d.century = (BYTE)(10 * v[0] + v[1]);
    d.year = (BYTE)(10 * v[2] + v[3]);
    d.month = (BYTE)(10 * v[4] + v[5]);
    d.day = (BYTE)(10 * v[6] + v[7]);
    d.hour = (BYTE)(10 * v[8] + v[9]);
    d.minute = (BYTE)(10 * v[10] + v[11]);
    DWORD packed = libqorpub_convert_systime_dword(&d);
    std::u16string s = qor::fmt::wformat(format, packed);
    if (s.size() > 127) s.resize(127);
    // The caller owns this copy and releases it with libqorpub_xfree.
    return libqorpub_strdup(s.c_str());
}

namespace {
// "Dec 18 2026" and "20:10:39" of the compiler as YYYYMMDDhhmmss.
std::u16string build_stamp() {
    static const char* months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char* date = __DATE__;
    const char* time = __TIME__;
    int month = 1;
    for (int m = 0; m < 12; ++m)
        if (strncmp(months + 3 * m, date, 3) == 0) month = m + 1;
    // __DATE__ pads a day below 10 with a space, so "Jan  5 2026" gives 0 * 10 + 5, and the stamp
    // gets "05".
    int day = (date[4] == ' ' ? 0 : date[4] - '0') * 10 + (date[5] - '0');
    std::string s = std::string(date + 7, 4) + (char)('0' + month / 10) + (char)('0' + month % 10) +
                    (char)('0' + day / 10) + (char)('0' + day % 10) + std::string(time, 2) +
                    std::string(time + 3, 2) + std::string(time + 6, 2);
    return std::u16string(s.begin(), s.end());
}
} // namespace

CString QorEncryptBuildNum() {
    WCHAR* t = libqorpub_encrypt_build_num(u"%lu", build_stamp().c_str());
    // CString takes its own copy, so the heap text can be released right after.
    CString s(t ? t : u"");
    libqorpub_xfree(t);
    return s;
}
