// The directory data of one backup in a temporary file (deleted when closed): built there by the backup,
// copied there from an archive by the restore and the find functions. Areas are read one at a time, either
// through a read-only view of the current area or entry by entry through the file handle (CDirCursor).
//
// Damaged data is refused, never followed: an area must lie inside the file; a folder's child area must
// lie behind its parent's area (the writer appends every child area after its parent, so a walk that
// keeps to this rule always moves forward and cannot loop); a name must lie inside its area.
#pragma once
#include "ArcFormat.h"
#include "FindData.h"
#include <qorwin.h>

// One area for the recursive walks over the temporary file.
struct CDirCursor {
    DWORD offset = 0; // directory offset of the area
    DWORD size = 0;   // bytes of the area
    DWORD count = 0;  // entries of the area
    DWORD index = 0;  // current entry
    CString path;     // folder path of the area, ending in a backslash (empty for the top level)
};

class CDirFile {
public:
    CDirFile();
    ~CDirFile();
    CDirFile(const CDirFile&) = delete;
    CDirFile& operator=(const CDirFile&) = delete;

    // A new empty temporary file "dir*.tmp" in the temporary folder (c:\ without one), read and write,
    // shared for reading, deleted when closed. A previous file is closed first.
    BOOL Create();
    // Unmaps the view and closes the mapping and the file.
    void Close();
    // Unmaps the view and closes the mapping; the file stays open.
    void Unmap();

    // Maps the file read-only with the top-level area of the backup header and enters the top level.
    BOOL MapFile(DWORD topSize, DWORD topCount);
    BOOL EnterRoot();
    // An absolute folder path ("C:\Data\", "\\srv\docs\x", "" for the top level): every component must be
    // a folder entry fit to be entered (ERROR_PATH_NOT_FOUND), the path absolute (ERROR_BAD_PATHNAME).
    BOOL EnterPath(const WCHAR* path);
    // Binary search of the current area for a folder entry fit to be entered.
    const DirEntry* FindEntry(const WCHAR* name);
    // With a name: that present entry (ERROR_FILE_NOT_FOUND), and the listing is finished. Without: the
    // next present entry of the listing (ERROR_NO_MORE_FILES). The entry's name goes to *name when given.
    const DirEntry* Next(const WCHAR* name, CString* entryName = nullptr);
    // Next and the copy into the find record (ERR_DIR_NOT_MAP without a mapped area).
    BOOL GetFindData(const WCHAR* name, tagQORFINDDATA* data);

    // Entry by entry through a file handle (any CDirFile's, or the handle given).
    static BOOL LoadEntry(const CDirCursor& cursor, HANDLE file, DirEntry& entry);
    static BOOL SaveEntry(const CDirCursor& cursor, HANDLE file, const DirEntry& entry);
    static BOOL GetEntryName(HANDLE file, UINT64 offset, DWORD bytes, CString& name);
    // The entry's name, checked to lie inside the cursor's area (ERR_DIR_ENTRY otherwise).
    static BOOL GetEntryName(const CDirCursor& cursor, HANDLE file, const DirEntry& entry, CString& name);
    // The child area of a folder entry as a cursor (index 0, path given). Refused with ERR_DIR_ENTRY when
    // the entry is not fit, the area does not lie behind the parent's area, or it passes fileSize.
    static BOOL EnterChild(const CDirCursor& parent, const DirEntry& folder, UINT64 fileSize,
                           const WCHAR* path, CDirCursor& child);
    // The top-level area as a cursor (path empty, index 0).
    CDirCursor RootCursor() const;

    HANDLE GetHandle() const { return m_hFile; }
    BOOL IsOpen() const { return m_hFile != INVALID_HANDLE_VALUE; }
    BOOL IsMapped() const { return m_view != nullptr; }
    // The file's length (0 on failure).
    UINT64 GetFileSize() const;
    DWORD GetTopSize() const { return m_topSize; }
    DWORD GetTopCount() const { return m_topCount; }
    void SetTop(DWORD topSize, DWORD topCount) {
        m_topSize = topSize;
        m_topCount = topCount;
    }
    // The current area.
    DWORD GetAreaOffset() const { return m_areaOffset; }
    DWORD GetAreaSize() const { return m_areaSize; }
    DWORD GetAreaCount() const { return m_areaCount; }
    const CString& GetAreaPath() const { return m_areaPath; }

    // Views start at a multiple of the allocation granularity (taken once when the library loads).
    static void SetGranularity(DWORD granularity);
    static DWORD GetGranularity();

private:
    BOOL MapArea(DWORD offset, DWORD size, DWORD count);
    void UnmapView();
    // Binary search for a present or absent entry; ERR_DIR_ENTRY for a name outside the area.
    const DirEntry* Search(const WCHAR* name);
    std::u16string_view NameOf(const DirEntry& e) const;

    HANDLE m_hFile = INVALID_HANDLE_VALUE;
    DWORD m_areaOffset = 0;
    DWORD m_areaSize = 0;
    DWORD m_areaCount = 0;
    DWORD m_index = 0;
    CString m_areaPath;
    DWORD m_topSize = 0;
    DWORD m_topCount = 0;
    HANDLE m_hMap = nullptr;
    UINT64 m_mapSize = 0; // the file's length when it was mapped
    const BYTE* m_view = nullptr;
    const BYTE* m_area = nullptr; // the current area's first entry inside the view
};
