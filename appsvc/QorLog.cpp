// The shared log: writer, rotation, expiry sweep, options and the line reader.
#include "QorLog.h"
#include "QorCfg.h"
#include "QorDebug.h"
#include "QorError.h"
#include "QorPub.h"
#include "QorPub2Module.h"
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

namespace {

constexpr DWORD kLastError = 0xFFFFFFFF;
// Writers in different processes take turns through this one named mutex, and LogInitialize also
// uses its prior existence to tell whether another process has already loaded the shared options.
constexpr const WCHAR* kMutexName = u"Brendimor_Log_Mutex";
constexpr const WCHAR* kCurrentName = u"brendimor";
constexpr const WCHAR* kRotatedPattern = u"????"
                                         u"-??"
                                         u"-??"
                                         u" ??"
                                         u"_??"
                                         u"_??"
                                         u".log";

// Null also means "not initialised": QorWriteLogText then refuses to write and QorGetLogOption
// reads the settings file instead of the shared options.
HANDLE g_mutex = nullptr;

// The options every process of the machine shares; all zero until the first process loads them.
tagQORLOGOPT* shared_options() {
    // The lambda runs once per process. If the section cannot be had, the options live in a zeroed
    // static of this process alone, and callers need no null check.
    static tagQORLOGOPT* p = [] {
        void* s = qor_shared_section(u"QorLogOptions", sizeof(tagQORLOGOPT));
        static tagQORLOGOPT local{};
        return s ? (tagQORLOGOPT*)s : &local;
    }();
    return p;
}

// The shared limits; 0 means they were never loaded, so the settings file decides.
void current_limits(unsigned& size, unsigned& expire) {
    tagQORLOGOPT* s = shared_options();
    size = s->LogSize;
    expire = s->LogExpire;
    if (size == 0 || expire == 0) {
        // Each zero limit is filled on its own, so a loaded one is kept. The result is not stored
        // back, so the file is read again on each call while a shared limit is 0.
        tagQORLOGOPT f{};
        GetLogOption(f);
        if (size == 0) size = f.LogSize;
        if (expire == 0) expire = f.LogExpire;
    }
}

CString log_folder() {
    return Pub2HostFolder() + u"log";
}

// Drops the field separator and line breaks, so a text cannot add fields or lines to the record:
// "a|b\r\n" becomes "ab". Null gives an empty string.
CString strip(const WCHAR* s) {
    CString out;
    for (; s && *s; ++s)
        if (*s != u'|' && *s != u'\r' && *s != u'\n') out += *s;
    return out;
}

// Checks the shape only, not the ranges, so month 99 passes. Since no slash or dot fits the shape,
// a name accepted here stays inside the log folder when LogNameToPath builds a path from it.
bool is_time_stamp(const CString& n) {
    // "YYYY-MM-DD HH:MM:SS", the separators of the time ':' or '_'.
    const char* shape = "dddd-dd-dd dd:dd:dd";
    // The length has to be checked first, because the loop indexes all 19 characters.
    if (n.GetLength() != 19) return false;
    for (int i = 0; i < 19; ++i) {
        WCHAR c = n[i];
        char want = shape[i];
        if (want == 'd'   ? !(c >= u'0' && c <= u'9')
            : want == ':' ? (c != u':' && c != u'_')
                          : c != (WCHAR)want)
            return false;
    }
    return true;
}

std::mutex g_handles_lock;
// Blocks handed out by OpenLog and not yet closed; hold g_handles_lock around each use. The set is
// never deleted, so it stays usable while other statics are being destroyed at exit.
std::set<const void*>& handles() {
    static auto* s = new std::set<const void*>;
    return *s;
}

} // namespace

// An out-of-range value falls back to the default and is not clamped: a LogSize of 600 gives 128,
// not 512. Both limits therefore come out nonzero, which lets 0 in the shared options mean "not
// loaded".
void GetLogOption(tagQORLOGOPT& o) {
    CQorCfg cfg(Pub2SettingsFile());
    o.LoadLog = cfg.GetInt32Value(u"Log", u"LoadLog", 0, FALSE, TRUE) != 0;
    int size = cfg.GetInt32Value(u"Log", u"LogSize", 128, FALSE, TRUE);
    o.LogSize = size < 1 || size > 512 ? 128 : (unsigned)size;
    int expire = cfg.GetInt32Value(u"Log", u"LogExpire", 3, FALSE, TRUE);
    o.LogExpire = expire < 1 || expire > 7 ? 3 : (unsigned)expire;
    QOR_TRACE(TRACE_INFO, 0, u"Got log settings, LoadLog=%d, LogSize=%d, LogExpire=%d", o.LoadLog,
              (int)o.LogSize, (int)o.LogExpire);
}

BOOL LogInitialize() {
    if (Pub2IsWinpe()) return TRUE;
    HANDLE m = CreateMutexW(QorGetSecurityAttributes(), FALSE, kMutexName);
    if (!m) {
        QOR_TRACE(TRACE_ERROR, kLastError, u"Create mutex failed");
        return FALSE;
    }
    // Has to be read before any other call can replace the last error. CreateMutexW succeeds for
    // an existing mutex too, and only this code tells the two cases apart.
    bool first = GetLastError() != ERROR_ALREADY_EXISTS;
    g_mutex = m;
    // Later processes leave the shared options alone, so values set through QorSetLogOption are
    // not overwritten by a process that starts afterwards.
    if (first) GetLogOption(*shared_options());
    DeleteExpireLog();
    QOR_TRACE(TRACE_INFO, 0, u"Log init");
    return TRUE;
}

void LogUninitialize() {
    if (Pub2IsWinpe() || !g_mutex) return;
    DeleteExpireLog();
    CloseHandle(g_mutex);
    g_mutex = nullptr;
    QOR_TRACE(TRACE_INFO, 0, u"Log uninit");
}

void DeleteExpireLog() {
    CString dir = log_folder() + u"\\";
    WIN32_FIND_DATAW fd{};
    HANDLE f = FindFirstFileW(dir + kRotatedPattern, &fd);
    if (f == INVALID_HANDLE_VALUE) return;
    unsigned size, expire;
    current_limits(size, expire);
    __time64_t now = _time64(nullptr);
    do {
        // In a do-while, continue jumps to the condition, so FindNextFileW still moves on to the
        // next entry.
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        FILETIME local{};
        SYSTEMTIME st{};
        __time64_t t = 0;
        if (FileTimeToLocalFileTime(&fd.ftLastWriteTime, &local) && FileTimeToSystemTime(&local, &st) &&
            st.wYear >= 1900) {
            struct tm tm {};
            tm.tm_year = st.wYear - 1900;
            tm.tm_mon = st.wMonth - 1;
            tm.tm_mday = st.wDay;
            tm.tm_hour = st.wHour;
            tm.tm_min = st.wMinute;
            tm.tm_sec = st.wSecond;
            // -1 lets the runtime work out whether daylight saving applied at that local time; a
            // fixed value could shift the age by an hour.
            tm.tm_isdst = -1;
            t = _mktime64(&tm);
        }
        INT64 age = (INT64)now - (INT64)t;
        // LogExpire counts days: with 3, a file goes once its last write is 259200 seconds old,
        // and one of 2 days 23 hours stays. A write time in the future gives a negative age and
        // the file is kept.
        if (age >= 0 && age >= (INT64)expire * 86400) {
            CString path = dir + fd.cFileName;
            QOR_TRACE(TRACE_INFO, 0, u"Remove expired log file %s", (const WCHAR*)path);
            QorRemoveFile(path);
        }
    } while (FindNextFileW(f, &fd));
    FindClose(f);
}

void QorWriteLogText(UINT code, LPCWSTR source, LPCWSTR message) {
    if (Pub2IsWinpe()) return;
    if (!g_mutex) {
        QOR_TRACE(TRACE_ERROR, 0, u"Log not init");
        return;
    }
    CString msg = strip(message);
    CString src = strip(source ? source : Pub2HostName().GetString());
    // Taken once, before the wait for the mutex; the record and, on rotation, the file name both
    // use it.
    SYSTEMTIME st{};
    GetLocalTime(&st);
    CString line;
    // Gives a record such as "7|2024-05-01 13:07:09|source|message|" ended by CR LF. QorReadLog
    // finds the end of a line by that CR.
    line.Format(u"%u|%04d-%02d-%02d %02d:%02d:%02d|%s|%s|\r\n", code, (int)st.wYear, (int)st.wMonth,
                (int)st.wDay, (int)st.wHour, (int)st.wMinute, (int)st.wSecond, (const WCHAR*)src,
                (const WCHAR*)msg);

    CString dir = log_folder();
    if (!QorCreateDir(dir, FILE_ATTRIBUTE_NORMAL)) {
        QOR_TRACE(TRACE_ERROR, kLastError, u"Create dir '%s' failed", (const WCHAR*)dir);
        return;
    }
    // An owner that ended without releasing leaves the mutex to us: we own it and write once.
    DWORD w = WaitForSingleObject(g_mutex, 10000);
    // After ten seconds without the mutex the record is dropped. The mutex is not held on this
    // path, so it must not be released; the later exits each release it.
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
        QOR_TRACE(TRACE_ERROR, kLastError, u"WaitForSingleObject failed");
        return;
    }
    CString path = dir + u"\\brendimor.log";
    bool rotated = false;
    HANDLE h = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        QOR_TRACE(TRACE_ERROR, kLastError, u"Create file '%s' failed", (const WCHAR*)path);
        ReleaseMutex(g_mutex);
        return;
    }
    LARGE_INTEGER zero{}, end{};
    // Moving to the end both sets the append position and yields the file size; a size of 0 means
    // a new or empty file, which needs the byte order mark first.
    if (!SetFilePointerEx(h, zero, &end, FILE_END)) {
        QOR_TRACE(TRACE_ERROR, kLastError, u"Seek file failed");
        CloseHandle(h);
        ReleaseMutex(g_mutex);
        return;
    }
    DWORD done = 0;
    if (end.QuadPart == 0) {
        static const BYTE bom[2] = {0xFF, 0xFE};
        if (!WriteFile(h, bom, 2, &done, nullptr) || done != 2) {
            QOR_TRACE(TRACE_ERROR, kLastError, u"Write bom failed");
            CloseHandle(h);
            ReleaseMutex(g_mutex);
            return;
        }
    }
    std::string bytes;
    // Low byte first, to agree with the FF FE mark at the start of the file.
    for (WCHAR c : std::u16string_view(line.GetString(), (size_t)line.GetLength())) {
        bytes += (char)(c & 0xFF);
        bytes += (char)(c >> 8);
    }
    if (!WriteFile(h, bytes.data(), (DWORD)bytes.size(), &done, nullptr) || done != bytes.size())
        QOR_TRACE(TRACE_ERROR, kLastError, u"Write file '%s' failed", (const WCHAR*)path);
    LARGE_INTEGER size{};
    GetFileSizeEx(h, &size);
    // The handle was opened without delete sharing, so the rename below would fail while it is
    // open.
    CloseHandle(h);
    unsigned limit, expire;
    current_limits(limit, expire);
    // LogSize is in units of 1024 bytes: 128 rotates at 131072 bytes, counting the record just
    // written. The file can thus pass the limit by part of one record.
    if ((UINT64)size.QuadPart >= (UINT64)limit * 1024) {
        CString to;
        to.Format(u"%s\\%04d-%02d-%02d %02d_%02d_%02d.log", (const WCHAR*)dir, (int)st.wYear, (int)st.wMonth,
                  (int)st.wDay, (int)st.wHour, (int)st.wMinute, (int)st.wSecond);
        // Underscores stand in for the colons of the time, which Windows file names cannot hold.
        // If the rename fails, the file stays as the current log and the next write tries again.
        if (MoveFileW(path, to)) QOR_TRACE(TRACE_INFO, 0, u"Log is full, rename to '%s'", (const WCHAR*)to);
        rotated = true;
    }
    ReleaseMutex(g_mutex);
    // The sweep waits until the mutex is released, so other writers are not held up by it.
    if (rotated) DeleteExpireLog();
}

BOOL QorGetLogNames(CAtlArray<CString>& names) {
    names.RemoveAll();
    WIN32_FIND_DATAW fd{};
    HANDLE f = FindFirstFileW(log_folder() + u"\\" + kRotatedPattern, &fd);
    if (f == INVALID_HANDLE_VALUE) return FALSE;
    do {
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        CString n(fd.cFileName);
        // Turns the file name back into a time stamp, and the next line cuts the four characters
        // of ".log". LogNameToPath reverses both steps.
        n.Replace(u'_', u':');
        names.Add(n.Left(n.GetLength() - 4));
    } while (FindNextFileW(f, &fd));
    FindClose(f);
    return names.GetCount() > 0;
}

// Null or empty selects the current log, whose name is matched in any case. Other names must be
// time stamps, with ':' or '_' in the time; the rest fail with ERROR_INVALID_PARAMETER.
BOOL LogNameToPath(LPCWSTR name, CString& path) {
    CString n = name && name[0] ? name : kCurrentName;
    if (n.CompareNoCase(kCurrentName) != 0 && !is_time_stamp(n)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (n.CompareNoCase(kCurrentName) == 0) n = kCurrentName;
    n.Replace(u':', u'_');
    path.Format(u"%slog\\%s.log", (const WCHAR*)Pub2HostFolder(), (const WCHAR*)n);
    return TRUE;
}

BOOL QorDeleteLog(LPCWSTR name) {
    CString path;
    if (!LogNameToPath(name, path)) return FALSE;
    BOOL ok = QorRemoveFile(path);
    QOR_TRACE(TRACE_INFO, 0, u"Remove log '%s' is: %d", name ? name : u"", ok);
    return ok;
}

// Values are stored without a range check. A limit of 0 still works: current_limits sees 0, goes
// to the file, and GetLogOption turns it into the default.
BOOL QorSetLogOption(tagQORLOGOPT& o) {
    CQorCfg cfg(Pub2SettingsFile());
    cfg.SetInt32Value(u"Log", u"LoadLog", o.LoadLog, FALSE, TRUE);
    cfg.SetInt32Value(u"Log", u"LogSize", (int)o.LogSize, FALSE, TRUE);
    cfg.SetInt32Value(u"Log", u"LogExpire", (int)o.LogExpire, FALSE, TRUE);
    *shared_options() = o;
    QOR_TRACE(TRACE_INFO, 0, u"Modify log settings, LoadLog=%d, LogSize=%d, LogExpire=%d", o.LoadLog,
              (int)o.LogSize, (int)o.LogExpire);
    return TRUE;
}

BOOL QorGetLogOption(tagQORLOGOPT& o) {
    if (g_mutex)
        o = *shared_options();
    else
        GetLogOption(o);
    return TRUE;
}

HQORLOG OpenLog(const CString& path) {
    // Write sharing is needed because a writer may have the file open at this moment; without it
    // the open would fail.
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        QOR_TRACE(TRACE_ERROR, kLastError, u"Open log '%s' failed", (const WCHAR*)path);
        return nullptr;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size)) {
        QOR_TRACE(TRACE_ERROR, kLastError, u"Get size of log '%s' failed", (const WCHAR*)path);
        CloseHandle(h);
        return nullptr;
    }
    // The total is a u32: a file it cannot describe is refused.
    if ((UINT64)size.QuadPart + 16 > 0xFFFFFFFFull) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        QOR_TRACE(TRACE_ERROR, kLastError, u"malloc for log '%s' failed", (const WCHAR*)path);
        CloseHandle(h);
        return nullptr;
    }
    // The block holds 12 bytes of header, the file's bytes and 4 zero bytes, so a 100-byte file
    // takes 116. It is a snapshot: records written later do not appear in it.
    DWORD total = (DWORD)size.QuadPart + 16;
    BYTE* block = (BYTE*)malloc(total);
    if (!block) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        QOR_TRACE(TRACE_ERROR, kLastError, u"malloc for log '%s' failed", (const WCHAR*)path);
        CloseHandle(h);
        return nullptr;
    }
    DWORD got = 0;
    if (!ReadFile(h, block + 12, (DWORD)size.QuadPart, &got, nullptr)) {
        QOR_TRACE(TRACE_ERROR, kLastError, u"Read log '%s' failed", (const WCHAR*)path);
        free(block);
        CloseHandle(h);
        return nullptr;
    }
    CloseHandle(h);
    // Reading starts at 14, just past the header and the two-byte order mark.
    QORLOG_BLOCK hdr{QORLOG_MAGIC, total, 14};
    memcpy(block, &hdr, sizeof hdr);
    // The zeros follow the bytes actually read, even after a short read. Four of them ensure a
    // whole zero unit at an even offset when the byte count is odd.
    memset(block + 12 + got, 0, 4);
    {
        std::lock_guard g(g_handles_lock);
        handles().insert(block);
    }
    QOR_TRACE(TRACE_INFO, 0, u"Open log '%s' successful, hLog=0x%p", (const WCHAR*)path, (const void*)block);
    return block;
}

HQORLOG QorOpenLog(LPCWSTR name) {
    CString path;
    if (!LogNameToPath(name, path)) return nullptr;
    return OpenLog(path);
}

// Only a block this library handed out and has not freed is read: any other pointer is refused
// without being touched.
BOOL IsValidLogHandle(HQORLOG log) {
    bool known;
    {
        std::lock_guard g(g_handles_lock);
        known = log && handles().count(log);
    }
    if (!known) {
        QOR_TRACE(TRACE_ERROR, 0, u"Log(0x%p) not read", (const void*)log);
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    QORLOG_BLOCK hdr;
    memcpy(&hdr, log, sizeof hdr);
    if (hdr.magic != QORLOG_MAGIC) {
        QOR_TRACE(TRACE_ERROR, 0, u"Log(0x%p) magic error", (const void*)log);
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (hdr.pos < 12 || hdr.pos >= hdr.total) {
        QOR_TRACE(TRACE_ERROR, 0, u"Log(0x%p) invalid", (const void*)log);
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

// Cuts the line out in place and returns a pointer into the block, so the text lasts only until
// QorCloseLog. For "ab" CR LF at 14, the CR at 18 becomes the terminator and the next read starts
// at 22.
LPCWSTR QorReadLog(HQORLOG log) {
    if (!IsValidLogHandle(log)) return nullptr;
    BYTE* block = (BYTE*)log;
    QORLOG_BLOCK hdr;
    memcpy(&hdr, block, sizeof hdr);
    // Lines are UTF-16 units from the read position; the zeros after the bytes end the scan.
    auto unit = [&](DWORD at) { return (WCHAR)(block[at] | block[at + 1] << 8); };
    DWORD at = hdr.pos;
    while (at + 1 < hdr.total && unit(at) != 0 && unit(at) != u'\r') at += 2;
    // Text with no CR after it is not returned as a line. The position stays put, so further calls
    // end the same way.
    if (at + 1 >= hdr.total || unit(at) != u'\r') {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return nullptr;
    }
    block[at] = 0;
    block[at + 1] = 0;
    DWORD next = at + 2;
    if (next + 1 < hdr.total && unit(next) == u'\n') next += 2;
    const WCHAR* line = (const WCHAR*)(block + hdr.pos);
    hdr.pos = next;
    memcpy(block, &hdr, sizeof hdr);
    return line;
}

BOOL QorCloseLog(HQORLOG log) {
    if (!IsValidLogHandle(log)) return FALSE;
    {
        std::lock_guard g(g_handles_lock);
        // The entry goes before the memory does: once freed, the same address may be handed to
        // another OpenLog, and erasing afterwards could remove that new handle.
        handles().erase(log);
    }
    QOR_TRACE(TRACE_INFO, 0, u"Close log(0x%p)", (const void*)log);
    free(log);
    return TRUE;
}
