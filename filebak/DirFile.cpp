// The directory data of one backup in a temporary file, mapped one area at a time.
#include "DirFile.h"
#include "QorDebug.h"
#include "QorError.h"
#include <atomic>
#include <cstddef>
#include <cstring>

namespace {

// One value for all CDirFile objects of the process. MapArea reads it once per view, so a change
// applies from the next area on.
std::atomic<DWORD> g_granularity{QOR_ALLOCATION_GRANULARITY};

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Names carry a length, so a zero inside one would not end it there but would cut it short as a C
// string. NameOf and the checked GetEntryName both treat such a name as damage.
bool HasZero(std::u16string_view s) {
    return s.find(u'\0') != std::u16string_view::npos;
}

} // namespace

void CDirFile::SetGranularity(DWORD granularity) {
    // Views can only start at multiples of the platform's granularity.
    if (granularity && granularity % QOR_ALLOCATION_GRANULARITY == 0) g_granularity = granularity;
}

DWORD CDirFile::GetGranularity() {
    return g_granularity;
}

CDirFile::CDirFile() = default;

CDirFile::~CDirFile() {
    Close();
}

BOOL CDirFile::Create() {
    Close();
    WCHAR folder[MAX_PATH + 1] = {};
    DWORD n = GetTempPathW(MAX_PATH, folder);
    // GetTempPathW gives 0 on failure and the needed length when the buffer is too small. In both
    // cases the buffer holds no usable folder.
    if (n == 0 || n >= MAX_PATH) wcscpy(folder, u"c:\\");
    WCHAR name[MAX_PATH + 1] = {};
    // With the number 0 the call picks a free name and creates an empty file under it. That is why
    // the file is then opened with CREATE_ALWAYS, and why a failed open has to delete it.
    if (!GetTempFileNameW(folder, u"dir", 0, name)) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Get temp file name in '%s' failed", (const WCHAR*)folder);
        return FALSE;
    }
    m_hFile = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (m_hFile == INVALID_HANDLE_VALUE) {
        // DeleteFileW may change the last error, so the reason of the failed open is kept across
        // it.
        DWORD e = GetLastError();
        DeleteFileW(name);
        SetLastError(e);
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Create file '%s' failed", (const WCHAR*)name);
        return FALSE;
    }
    return TRUE;
}

// Ends the current area. Entry pointers given out by Search, FindEntry and Next point into this
// view and are invalid from here on. The area path is emptied too, so it has to be set after the
// last MapArea.
void CDirFile::UnmapView() {
    if (m_view) UnmapViewOfFile(m_view);
    m_view = nullptr;
    m_area = nullptr;
    m_areaOffset = m_areaSize = m_areaCount = m_index = 0;
    m_areaPath.Empty();
}

void CDirFile::Unmap() {
    UnmapView();
    if (m_hMap) CloseHandle(m_hMap);
    m_hMap = nullptr;
    m_mapSize = 0;
}

// Releases in the order view, mapping, file. Each handle is reset once closed, so a second call
// does nothing more, and Create and the destructor can call it in any state.
void CDirFile::Close() {
    Unmap();
    if (m_hFile != INVALID_HANDLE_VALUE) CloseHandle(m_hFile);
    m_hFile = INVALID_HANDLE_VALUE;
    m_topSize = m_topCount = 0;
}

// An empty file and a failure both give 0; MapFile refuses either.
UINT64 CDirFile::GetFileSize() const {
    LARGE_INTEGER size;
    if (m_hFile == INVALID_HANDLE_VALUE || !GetFileSizeEx(m_hFile, &size)) return 0;
    return (UINT64)size.QuadPart;
}

// The mapping and m_mapSize hold the file's length at this moment, so areas appended later need
// another MapFile. If the top-level area is refused, the mapping stays open but no area is
// current.
BOOL CDirFile::MapFile(DWORD topSize, DWORD topCount) {
    Unmap();
    if (m_hFile == INVALID_HANDLE_VALUE) return Fail(ERR_DIRFILE_NOT_OPEN);
    UINT64 size = GetFileSize();
    // Windows cannot map a file of length 0, so it is refused here with the module's own error.
    if (size == 0) return Fail(ERR_DIR_ENTRY);
    m_hMap = CreateFileMappingW(m_hFile, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!m_hMap) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Create file mapping failed");
        return FALSE;
    }
    m_mapSize = size;
    // Must come before EnterRoot, which takes the size and count from these fields.
    SetTop(topSize, topCount);
    return EnterRoot();
}

CDirCursor CDirFile::RootCursor() const {
    CDirCursor c;
    c.offset = 0;
    c.size = m_topSize;
    c.count = m_topCount;
    return c;
}

// Replaces the current view. The old one goes first, so after a failure no area is mapped and the
// listing and search functions report ERR_DIR_NOT_MAP.
BOOL CDirFile::MapArea(DWORD offset, DWORD size, DWORD count) {
    UnmapView();
    if (!m_hMap) return Fail(ERR_DIRFILE_NOT_OPEN);
    // The whole area must lie inside the file: a view past its end would fault on access.
    if (!ArcAreaFit(count, size) || (UINT64)offset + size > m_mapSize) return Fail(ERR_DIR_ENTRY);
    DWORD granularity = g_granularity;
    // The view starts at the granularity boundary at or below the area. With a granularity of
    // 65536 and an offset of 70000, base is 65536 and rest is 4464, so the view is size + 4464
    // bytes long and the area begins 4464 bytes into it.
    DWORD base = offset - offset % granularity;
    DWORD rest = offset - base;
    void* view = MapViewOfFile(m_hMap, FILE_MAP_READ, 0, base, (SIZE_T)rest + size);
    if (!view) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Map view failed");
        return FALSE;
    }
    m_view = static_cast<const BYTE*>(view);
    m_area = m_view + rest;
    m_areaOffset = offset;
    m_areaSize = size;
    m_areaCount = count;
    m_index = 0;
    return TRUE;
}

BOOL CDirFile::EnterRoot() {
    if (!m_hMap) return Fail(ERR_DIRFILE_NOT_OPEN);
    return MapArea(0, m_topSize, m_topCount);
}

// An empty result means the name is refused, so callers treat an empty name as damage as well. The
// result points into the view and lasts no longer than it does.
std::u16string_view CDirFile::NameOf(const DirEntry& e) const {
    if (!ArcNameFit(e, m_areaCount, m_areaSize)) return {};
    const BYTE* p = m_area + e.nameOffset;
    // char16_t must be read from an even address. Damaged offsets can make this one odd.
    if (reinterpret_cast<uintptr_t>(p) & 1) return {};
    std::u16string_view name(reinterpret_cast<const char16_t*>(p), e.nameLength / 2);
    if (HasZero(name)) return {};
    return name;
}

// Relies on the area being sorted by ArcCompareNames. Each step halves the range [lo, hi), so 2000
// entries need at most 11 comparisons. A null name is searched as an empty one.
const DirEntry* CDirFile::Search(const WCHAR* name) {
    if (!m_area) {
        SetLastError(ERR_DIR_NOT_MAP);
        return nullptr;
    }
    std::u16string_view key(name ? name : u"");
    DWORD lo = 0, hi = m_areaCount;
    while (lo < hi) {
        DWORD mid = lo + (hi - lo) / 2;
        const DirEntry* e = reinterpret_cast<const DirEntry*>(m_area + (size_t)mid * DIRENTRY_SIZE);
        std::u16string_view n = NameOf(*e);
        // Without a readable name there is no telling which half to go on with, so the search ends
        // as damaged instead of reporting a missing entry. Damage in entries the search does not
        // touch goes unnoticed here.
        if (n.empty()) {
            SetLastError(ERR_DIR_ENTRY);
            return nullptr;
        }
        int c = ArcCompareNames(key, n);
        if (c == 0) return e;
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
}

const DirEntry* CDirFile::FindEntry(const WCHAR* name) {
    const DirEntry* e = Search(name);
    if (!e) return nullptr;
    // The child area must be readable and lie behind the current one.
    if (!ArcFolderFit(*e) || e->offset < (UINT64)m_areaOffset + m_areaSize ||
        e->offset + e->size > m_mapSize) {
        // Replaces all reasons for refusing the folder by one error. Errors from Search itself are
        // passed on unchanged.
        SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    return e;
}

// Walks from the top level down, one MapArea per component. For "C:\Data\" the root is "C:" and
// the tail "Data\"; the first round enters "C:", the second "Data", and the empty tail then ends
// the loop.
BOOL CDirFile::EnterPath(const WCHAR* path) {
    if (!m_hMap) return Fail(ERR_DIRFILE_NOT_OPEN);
    if (!path || !path[0]) return EnterRoot();
    const WCHAR* rest = PathSkipRootW(path);
    if (!rest) {
        SetLastError(ERROR_BAD_PATHNAME);
        QorTrace(TRACE_ERROR, 0xFFFFFFFF, u"SkipRoot", __WFILE__, __LINE__, u"'%s' is not a absolute path",
                 path);
        return FALSE;
    }
    std::u16string_view root(path, (size_t)(rest - path));
    while (!root.empty() && root.back() == u'\\') root.remove_suffix(1);
    if (!EnterRoot()) return FALSE;

    std::u16string_view tail(rest);
    std::u16string component(root);
    for (;;) {
        // Doubled backslashes give empty components, which are passed over.
        if (!component.empty()) {
            const DirEntry* e = FindEntry(component.c_str());
            if (!e) {
                // A failed walk must not leave the last folder reached as the current area, or a
                // caller could list the wrong folder. Unmapping comes before Fail so that it
                // cannot disturb the error code.
                UnmapView();
                return Fail(ERROR_PATH_NOT_FOUND);
            }
            // Copied because MapArea unmaps the view e points into. In a folder entry, offset and
            // size describe the child area and stored is its number of entries.
            DirEntry folder = *e;
            if (!MapArea((DWORD)folder.offset, (DWORD)folder.size, (DWORD)folder.stored)) {
                UnmapView();
                return Fail(ERROR_PATH_NOT_FOUND);
            }
        }
        if (tail.empty()) break;
        size_t cut = tail.find(u'\\');
        component = tail.substr(0, cut);
        tail = cut == std::u16string_view::npos ? std::u16string_view() : tail.substr(cut + 1);
    }
    // Set after the last MapArea, which empties it. It keeps the caller's spelling, not that of
    // the stored names.
    m_areaPath = path;
    m_index = 0;
    return TRUE;
}

// The entry returned points into the view and is valid until another area is entered or the file
// is unmapped.
const DirEntry* CDirFile::Next(const WCHAR* name, CString* entryName) {
    if (!m_area) {
        SetLastError(ERR_DIR_NOT_MAP);
        return nullptr;
    }
    const DirEntry* found = nullptr;
    if (name) {
        // Set before the search, so a lookup that fails finishes the listing too.
        m_index = m_areaCount;
        found = Search(name);
        if (!found) {
            // Damage stays distinguishable from a name that does not exist.
            if (GetLastError() != ERR_DIR_ENTRY) SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        if (found->attributes == ARC_ATTR_ABSENT) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
    } else {
        while (m_index < m_areaCount) {
            const DirEntry* e = reinterpret_cast<const DirEntry*>(m_area + (size_t)m_index * DIRENTRY_SIZE);
            // Advanced before the entry is judged, so absent entries are passed over and the next
            // call starts behind the one returned.
            ++m_index;
            if (e->attributes == ARC_ATTR_ABSENT) continue;
            found = e;
            break;
        }
        if (!found) {
            SetLastError(ERROR_NO_MORE_FILES);
            return nullptr;
        }
    }
    std::u16string_view n = NameOf(*found);
    if (n.empty()) {
        // Ends the listing at a damaged name; a further call without a name gives
        // ERROR_NO_MORE_FILES.
        m_index = m_areaCount;
        SetLastError(ERR_DIR_ENTRY);
        return nullptr;
    }
    if (entryName) *entryName = n;
    return found;
}

// The record is written after Next has succeeded, so a failure leaves it unchanged. Like Next, a
// call without a name moves the listing on.
BOOL CDirFile::GetFindData(const WCHAR* name, tagQORFINDDATA* data) {
    if (!m_area) return Fail(ERR_DIR_NOT_MAP);
    if (!data) return Fail(ERROR_INVALID_PARAMETER);
    CString entryName;
    const DirEntry* e = Next(name, &entryName);
    if (!e) return FALSE;
    const bool folder = (e->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    data->name = entryName;
    // In a folder entry size is the length of the child area, not of any data, so both fields are
    // reported as 0. stored is passed on and gives the number of entries.
    data->crc = folder ? 0 : e->crc;
    // A byte copy makes no demand on the alignment of the times inside the entry.
    memcpy(&data->creationTime, reinterpret_cast<const BYTE*>(e) + offsetof(DirEntry, creationTime),
           sizeof(FILETIME));
    memcpy(&data->lastWriteTime, reinterpret_cast<const BYTE*>(e) + offsetof(DirEntry, lastWriteTime),
           sizeof(FILETIME));
    data->attributes = e->attributes & ARC_ATTR_MASK;
    data->size = folder ? 0 : e->size;
    data->stored = e->stored;
    return TRUE;
}

// Moves the position of the file handle, so users of one handle must not rely on it between calls.
// The offset is computed in 64 bits and cannot wrap at 4 GB.
BOOL CDirFile::LoadEntry(const CDirCursor& cursor, HANDLE file, DirEntry& entry) {
    if (cursor.index >= cursor.count) {
        SetLastError(ERR_DIR_ENTRY);
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Read entry failed");
        return FALSE;
    }
    if (!ArcSetPos(file, (UINT64)cursor.offset + (UINT64)cursor.index * DIRENTRY_SIZE)) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Seek failed");
        return FALSE;
    }
    DWORD got = 0;
    if (!ReadFile(file, &entry, DIRENTRY_SIZE, &got, nullptr) || got != DIRENTRY_SIZE) {
        // ReadFile counts a short read at the end of the file as success and may set no error, so
        // one is supplied.
        if (got != DIRENTRY_SIZE && GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_HANDLE_EOF);
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Read entry failed");
        return FALSE;
    }
    return TRUE;
}

BOOL CDirFile::SaveEntry(const CDirCursor& cursor, HANDLE file, const DirEntry& entry) {
    if (cursor.index >= cursor.count) {
        SetLastError(ERR_DIR_ENTRY);
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Write entry failed");
        return FALSE;
    }
    if (!ArcSetPos(file, (UINT64)cursor.offset + (UINT64)cursor.index * DIRENTRY_SIZE)) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Seek failed");
        return FALSE;
    }
    DWORD put = 0;
    if (!WriteFile(file, &entry, DIRENTRY_SIZE, &put, nullptr) || put != DIRENTRY_SIZE) {
        if (put != DIRENTRY_SIZE && GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_DISK_FULL);
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Write entry failed");
        return FALSE;
    }
    return TRUE;
}

// Reads a name at an absolute file offset without checking it against an area. bytes counts bytes,
// not characters: 10 bytes give 5 characters. An odd count is refused, and 0 gives an empty name
// without reading.
BOOL CDirFile::GetEntryName(HANDLE file, UINT64 offset, DWORD bytes, CString& name) {
    name.Empty();
    if (bytes & 1) {
        SetLastError(ERR_DIR_ENTRY);
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Read entry name failed");
        return FALSE;
    }
    if (!ArcSetPos(file, offset)) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Seek failed");
        return FALSE;
    }
    std::u16string text(bytes / 2, u'\0');
    DWORD got = 0;
    if (bytes && (!ReadFile(file, text.data(), bytes, &got, nullptr) || got != bytes)) {
        if (got != bytes && GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_HANDLE_EOF);
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Read entry name failed");
        return FALSE;
    }
    name = CString(std::move(text));
    return TRUE;
}

// Applies the same two rules as NameOf, place inside the area and no zero, so both ways of reading
// refuse the same damage.
BOOL CDirFile::GetEntryName(const CDirCursor& cursor, HANDLE file, const DirEntry& entry, CString& name) {
    name.Empty();
    if (!ArcNameFit(entry, cursor.count, cursor.size)) {
        SetLastError(ERR_DIR_ENTRY);
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Read entry name failed");
        return FALSE;
    }
    if (!GetEntryName(file, (UINT64)cursor.offset + entry.nameOffset, entry.nameLength, name)) return FALSE;
    if (HasZero(name.str())) {
        name.Empty();
        SetLastError(ERR_DIR_ENTRY);
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Read entry name failed");
        return FALSE;
    }
    return TRUE;
}

// The child may start exactly where the parent ends and may end exactly at fileSize. On refusal
// the child cursor is left unchanged.
BOOL CDirFile::EnterChild(const CDirCursor& parent, const DirEntry& folder, UINT64 fileSize,
                          const WCHAR* path, CDirCursor& child) {
    // Child areas lie behind their parent's: an area that points back (a loop) is refused.
    if (!ArcFolderFit(folder) || folder.offset < (UINT64)parent.offset + parent.size ||
        folder.offset + folder.size > fileSize)
        return Fail(ERR_DIR_ENTRY);
    child.offset = (DWORD)folder.offset;
    child.size = (DWORD)folder.size;
    child.count = (DWORD)folder.stored;
    child.index = 0;
    child.path = path ? path : u"";
    return TRUE;
}
