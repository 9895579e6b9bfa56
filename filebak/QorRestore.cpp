// The file restore and validation work.
#include "QorRestore.h"
#include "QorDebug.h"
#include "QorError.h"
#include "QorFind.h"
#include "QorPub.h"
#include <atomic>
#include <cstdint>

// Restores the chosen files of a backup, or reads them without writing when validating. BeforeWork
// checks the request, DoWork does the job and AfterWork releases what it held. DoWork goes over
// the directory twice: Prepare copies it to a working file where MarkArea flags the chosen entries
// and adds up their sizes, then WalkArea acts on the flagged ones. Both passes go depth first and
// share m_nAreaEnd, which must be set back to the size of the top area before each. A failed item
// is noted and passed over, while an abort or an unreadable directory ends the pass.
CQorRestore::CQorRestore(int mode) : CQorWork(mode), m_RelyBak(this) {}

CQorRestore::~CQorRestore() = default;

// Without a destination the path goes back to its own root. With "D:\out", "C:\docs\a.txt" becomes
// "D:\out\[Drive C]\docs\a.txt" and "\\srv\data\x" becomes "D:\out\[data at srv]\x", so equal
// paths from different roots do not collide. The destination must come without a trailing
// backslash.
BOOL CQorRestore::TargetPath(const CString& dest, const CString& path, CString& target) {
    CString root = CQorFind::RootOf(path);
    if (root.IsEmpty()) {
        CQorFind::SkipRoot(path);
        return FALSE;
    }
    // The extra 1 skips the backslash after the root; a path that is only a root has no rest, and
    // its target then ends in a backslash.
    CString rest = path.GetLength() > root.GetLength() ? path.Mid(root.GetLength() + 1) : CString();
    if (dest.IsEmpty()) {
        target = root + u'\\' + rest;
        return TRUE;
    }
    CString bare = root;
    bare.Trim(u'\\');
    if (bare.GetLength() >= 2 && bare[1] == u':') {
        target.Format(u"%s\\[Drive %c]\\%s", dest, bare[0], rest);
        return TRUE;
    }
    int sep = bare.Find(u'\\');
    CString host = bare.Left(sep), share = bare.Mid(sep + 1);
    target.Format(u"%s\\[%s at %s]\\%s", dest, share, host, rest);
    return TRUE;
}

BOOL CQorRestore::BeforeWork(void* request) {
    auto* setting = static_cast<_FILE_RESTORE_SETTING_*>(request);
    if (!setting) {
        QOR_TRACE(TRACE_ERROR, ERROR_INVALID_PARAMETER, u"Invalid request");
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!InitWork(setting->Path, setting->Basename)) return FALSE;
    m_strName = m_BakFile.GetBaseName();
    CString file = m_BakFile.GetFolder() + m_strName;
    if (!QorIsFile(file)) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"File '%s%s' not found", m_BakFile.GetFolder(), m_strName);
        if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    if (!CQorFind::DelExtName(m_strName)) return FALSE;
    m_strModeText = Text(m_nMode == WORK_VALIDATE ? STR_VALIDATE : STR_RESTORE);
    // The settings of an earlier run are cleared before the early return below, so a validation
    // starts with no destination and no list.
    m_strDest.Empty();
    m_dwOverWrite = OVERWRITE_ALWAYS;
    m_pListRoot = nullptr;
    m_Xml.Clear();
    if (m_nMode == WORK_VALIDATE) return TRUE;

    QorDumpFile(u"fileres.xml", setting->ListFile);
    m_pListRoot = LoadList(setting->ListFile);
    if (!m_pListRoot) return FALSE;
    // This relies on OVERWRITE_NEVER being the highest accepted value; a new mode numbered above
    // it would be refused here.
    if (setting->OverWrite > OVERWRITE_NEVER) {
        QOR_TRACE(TRACE_ERROR, ERROR_INVALID_PARAMETER, u"Invalid OverWrite=%d", (int)setting->OverWrite);
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    m_dwOverWrite = setting->OverWrite;
    CString dest(setting->DestPath);
    dest.Trim();
    if (dest.IsEmpty()) return TRUE;
    dest.TrimRight(u'\\');
    // A text of backslashes alone is refused here instead of passing for an empty destination,
    // which would mean the original places. The backslash is added back for the test because "D:"
    // without it names the current folder of that drive.
    if (dest.IsEmpty() || !QorIsDir(dest + u'\\')) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Dest path '%s' not found", setting->DestPath);
        if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    m_strDest = dest;
    return TRUE;
}

int CQorRestore::DoWork() {
    Notify(NOTIFY_INFO, qor_runtime_format(Text(STR_RES_START)), m_strModeText);
    if (!Prepare()) return 0;
    // An empty selection counts as success, not as a failure.
    if (m_nMarked == 0) return 1;
    m_nWholeDone = 0;
    m_nStartTick = GetTickCount();
    CDirCursor top = m_DirFile.RootCursor();
    // Marking has moved this limit to the end of the last area it entered; without the reset
    // EnterChild would refuse the first folder.
    m_nAreaEnd = top.size;
    if (!WalkArea(top)) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"%s the directory data failed", m_strModeText);
        Notify(NOTIFY_ERROR, qor_runtime_format(Text(STR_ACCESS_DIRDATA_FAIL)));
        return 0;
    }
    // Reaching the end returns 1 even if single files failed; those were recorded through
    // NoteFailure on the way.
    return 1;
}

int CQorRestore::AfterWork(int result) {
    Notify(NOTIFY_INFO, qor_runtime_format(Text(STR_RES_STOP)), m_strModeText);
    // The second archive is closed and its flag cleared together, because ArchiveOf trusts the
    // flag to tell whether m_RelyBak can be used.
    m_RelyBak.Reset();
    m_bRelyOpen = FALSE;
    m_Xml.Clear();
    m_pListRoot = nullptr;
    return CQorWork::AfterWork(result);
}

BOOL CQorRestore::Prepare() {
    Notify(NOTIFY_INFO, qor_runtime_format(Text(STR_RES_CREATE_DIR)), m_strModeText);
    BOOL header = TRUE;
    if (m_BakFile.OpenArchive(m_BakFile.GetFolder(), m_strName, header) < 0 || !header) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Open backup '%s%s%s' failed", m_BakFile.GetFolder(), m_strName,
                  ARC_EXTENSION);
        Notify(NOTIFY_ERROR, qor_runtime_format(Text(STR_RES_GET_INFO)), m_strName, ARC_EXTENSION);
        return FALSE;
    }
    const BakHdr& hdr = m_BakFile.GetBakHdr();
    // The order matters: the size is taken only after the directory has been copied in, and it is
    // kept in m_nDirSize as the bound EnterChild passes on for each folder. A top area larger than
    // the whole copy is refused.
    if (!m_DirFile.Create() || !m_BakFile.GetDirArea(m_DirFile) ||
        (UINT64)hdr.topSize > (m_nDirSize = m_DirFile.GetFileSize())) {
        if (GetLastError() == ERROR_SUCCESS) SetLastError(ERR_DIR_ENTRY);
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Read directory data of '%s%s' failed", m_strName, ARC_EXTENSION);
        Notify(NOTIFY_ERROR, qor_runtime_format(Text(STR_RES_GET_DIRDATA)), m_strName, ARC_EXTENSION);
        return FALSE;
    }
    m_DirFile.SetTop(hdr.topSize, hdr.topCount);
    m_nFileCount = 0;
    m_nMarked = 0;
    m_nWholeTotal = 0;
    CDirCursor top = m_DirFile.RootCursor();
    m_nAreaEnd = top.size;
    if (!MarkArea(top)) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Mark the directory data failed");
        Notify(NOTIFY_ERROR, qor_runtime_format(Text(STR_ACCESS_DIRDATA_FAIL)));
        return FALSE;
    }
    Notify(NOTIFY_INFO, qor_runtime_format(Text(STR_RES_TOTAL_FILE)), m_nFileCount, m_strModeText);
    return TRUE;
}

// With a top area of 400 bytes, a child at 400 with size 120 moves the limit to 520, and a later
// child at 460 is refused. Passing over a folder leaves the limit lower, so the areas behind it
// are still accepted. A refused child does not move the limit.
BOOL CQorRestore::EnterChild(const CDirCursor& parent, const DirEntry& folder, const CString& path,
                             CDirCursor& child) {
    // Every area entered lies behind all areas entered before it (the writer appends them in this order),
    // so a damaged directory cannot lead a walk back or through one area twice.
    if (!CDirFile::EnterChild(parent, folder, m_nDirSize, path, child)) return FALSE;
    if (child.offset < m_nAreaEnd) {
        SetLastError(ERR_DIR_ENTRY);
        return FALSE;
    }
    m_nAreaEnd = (UINT64)child.offset + child.size;
    return TRUE;
}

// Names at the top level must be roots, and those below must be single path components, since they
// are joined to the path as they stand. Only MarkArea needs to ask: a refused entry stays unmarked
// and WalkArea passes over it.
BOOL CQorRestore::CheckName(const CDirCursor& area, const CString& name) {
    BOOL ok = area.path.IsEmpty() ? CQorFind::IsSafeRoot(name.str()) : CQorFind::IsSafeName(name.str());
    if (ok) return TRUE;
    QOR_TRACE(TRACE_ERROR, ERR_DIR_ENTRY, u"Invalid name '%s' in '%s'", name, area.path);
    Notify(NOTIFY_ERROR, qor_runtime_format(Text(STR_RES_FILE_FAIL)), m_strModeText, area.path + name);
    NoteFailure(area.path + name, ERR_DIR_ENTRY);
    SetLastError(ERR_DIR_ENTRY);
    return FALSE;
}

// Goes through one area and calls itself for each chosen folder with contents. Bad names and
// damaged folders are reported and skipped; FALSE means an abort or that an entry could not be
// loaded or saved.
BOOL CQorRestore::MarkArea(const CDirCursor& start) {
    HANDLE file = m_DirFile.GetHandle();
    CDirCursor area = start;
    for (DWORD i = 0; i < area.count; ++i) {
        if (IsAborted()) return FALSE;
        area.index = i;
        DirEntry entry;
        if (!CDirFile::LoadEntry(area, file, entry)) return FALSE;
        if (entry.attributes == ARC_ATTR_ABSENT) continue;
        CString name;
        if (!CDirFile::GetEntryName(area, file, entry, name)) {
            QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Entry %u of '%s' has no readable name", i, area.path);
            Notify(NOTIFY_ERROR, qor_runtime_format(Text(STR_RES_FILE_FAIL)), m_strModeText, area.path);
            NoteFailure(area.path, ERR_DIR_ENTRY);
            continue;
        }
        if (!CheckName(area, name)) continue;
        CString path = area.path + name;
        bool folder = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (!IsChosen(folder ? path + u'\\' : path, entry)) continue;
        // The mark lives in the entry of the working copy, so it takes effect only through one of
        // the SaveEntry calls below.
        entry.attributes |= ARC_ATTR_MARKED;
        ++m_nMarked;
        if (folder && entry.offset != 0) {
            CDirCursor child;
            if (!EnterChild(area, entry, path + u'\\', child)) {
                QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"The contents of '%s' are damaged", path);
                Notify(NOTIFY_ERROR, qor_runtime_format(Text(STR_RES_DIR_FAIL)), m_strModeText, path);
                NoteFailure(path, ERR_DIR_ENTRY);
                // With the offset set to 0 the folder counts as empty, so WalkArea still creates
                // it but does not try to enter the damaged area again.
                entry.offset = entry.size = entry.stored = 0;
                if (!CDirFile::SaveEntry(area, file, entry)) return FALSE;
                continue;
            }
            if (!CDirFile::SaveEntry(area, file, entry) || !MarkArea(child)) return FALSE;
            continue;
        }
        if (!CDirFile::SaveEntry(area, file, entry)) return FALSE;
    }
    return TRUE;
}

// Also adds an accepted file to the file count and the byte total, so it must be called just once
// per entry. Folders are accepted whatever the overwrite mode, because their files are judged one
// by one.
BOOL CQorRestore::IsChosen(const CString& path, const DirEntry& entry) {
    if (m_nMode == WORK_RESTORE && !IsSelected(path)) return FALSE;
    if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) return TRUE;
    if (m_nMode == WORK_RESTORE && m_dwOverWrite != OVERWRITE_ALWAYS) {
        CString target;
        WIN32_FILE_ATTRIBUTE_DATA fa{};
        if (TargetPath(m_strDest, path, target) && GetFileAttributesExW(target, GetFileExInfoStandard, &fa)) {
            if (m_dwOverWrite == OVERWRITE_NEVER) return FALSE;
            // In the remaining mode only an older file is replaced: an existing file with the same
            // or a later write time is kept.
            if (CompareFileTime(&fa.ftLastWriteTime, &entry.lastWriteTime) >= 0) return FALSE;
        }
    }
    ++m_nFileCount;
    m_nWholeTotal += entry.size;
    return TRUE;
}

// Follows the path down the selection tree one component at a time. For "C:\docs\a.txt" the parts
// are "C:", "docs" and "a.txt". Where no element matches, the last part may still be listed in the
// data of the element reached, separated by '|'; otherwise that element must stand for its whole
// folder.
BOOL CQorRestore::IsSelected(const CString& path) {
    CString root = CQorFind::RootOf(path);
    if (root.IsEmpty() || !m_pListRoot) return FALSE;
    std::vector<std::u16string> comps{root.str()};
    const std::u16string& p = path.str();
    size_t pos = root.GetLength() + 1;
    while (pos < p.size()) {
        size_t end = p.find(u'\\', pos);
        if (end == std::u16string::npos) end = p.size();
        if (end > pos) comps.push_back(p.substr(pos, end - pos));
        pos = end + 1;
    }
    CXMLElement* elem = m_pListRoot;
    for (size_t i = 0; i < comps.size(); ++i) {
        if (CXMLElement* next = FindDirElement(elem, comps[i].c_str())) {
            elem = next;
            continue;
        }
        if (i + 1 == comps.size() && QorFindName(elem->m_strData, comps[i].c_str(), u'|')) return TRUE;
        return elem != m_pListRoot && IsWholeElement(elem);
    }
    // Each part has its own element, so the path is selected or leads to something selected; a
    // folder on the way must pass, or the walk would not reach what lies below it.
    return TRUE;
}

// Returns FALSE only for an abort or an entry that cannot be loaded, here or further down; a
// failed file or folder does not stop its neighbours.
BOOL CQorRestore::WalkArea(const CDirCursor& start) {
    HANDLE file = m_DirFile.GetHandle();
    CDirCursor area = start;
    for (DWORD i = 0; i < area.count; ++i) {
        if (IsAborted()) return FALSE;
        area.index = i;
        DirEntry entry;
        if (!CDirFile::LoadEntry(area, file, entry)) return FALSE;
        if (entry.attributes == ARC_ATTR_ABSENT || !(entry.attributes & ARC_ATTR_MARKED)) continue;
        CString name;
        if (!CDirFile::GetEntryName(area, file, entry, name)) continue;
        CString path = area.path + name;
        if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) {
            // CreateDir has already reported the failure; without the folder its contents have
            // nowhere to go, so the whole branch is passed over.
            if (!CreateDir(path, entry)) continue;
            if (entry.offset == 0) continue;
            CDirCursor child;
            if (!EnterChild(area, entry, path + u'\\', child)) continue; // reported while marking
            if (!WalkArea(child)) return FALSE;
            continue;
        }
        // RestoreFile takes size, volume and attributes from m_Entry, not from a parameter, so it
        // must be set before the call.
        m_Entry = entry;
        m_nItemDone = 0;
        Notify(NOTIFY_STATUS, u"%s%s", area.path, name);
        if (RestoreFile(path)) continue;
        // An abort makes RestoreFile fail too, but it must not be recorded as a damaged file.
        if (IsAborted()) return FALSE;
        const DWORD cause = GetLastError();
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"%s file '%s' failed.", m_strModeText, path);
        Notify(NOTIFY_ERROR, qor_runtime_format(Text(STR_RES_FILE_FAIL)), m_strModeText, path);
        NoteFailure(path, cause);
        if (m_Entry.size > m_nItemDone) {
            // The unread part of a failed file is counted as done so that progress can still reach
            // the total: with 300 of 1000 bytes read, 700 are added, capped at the total.
            UINT64 rest = m_Entry.size - m_nItemDone;
            m_nWholeDone = m_nWholeDone + rest > m_nWholeTotal ? m_nWholeTotal : m_nWholeDone + rest;
        }
    }
    return TRUE;
}

BOOL CQorRestore::CreateDir(const CString& path, const DirEntry& entry) {
    if (m_nMode == WORK_VALIDATE) return TRUE;
    CString target;
    if (!TargetPath(m_strDest, path, target)) return FALSE;
    CString dir = target;
    // "C:\" keeps its backslash, since "C:" alone would mean the current folder of the drive;
    // longer targets such as "D:\out\[Drive C]\" lose it.
    if (dir.GetLength() > 3) dir.TrimRight(u'\\');
    DWORD attr = GetFileAttributesW(dir);
    // Below a destination, a link that is already there would lead the restore outside it.
    bool bad =
        !m_strDest.IsEmpty() && attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_REPARSE_POINT);
    // No system call has failed in this case, so the cause noted below has to be set by hand.
    if (bad) SetLastError(ERROR_BAD_PATHNAME);
    if (bad || (!QorIsDir(dir) && !CreateDirectoryW(dir, nullptr))) {
        const DWORD cause = GetLastError();
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Create dir '%s' failed", dir);
        Notify(NOTIFY_ERROR, qor_runtime_format(Text(STR_RES_DIR_FAIL)), m_strModeText, dir);
        NoteFailure(dir, cause);
        return FALSE;
    }
    SetFileAttributesW(dir, entry.attributes & ARC_ATTR_MASK);
    return TRUE;
}

// Finds the archive that holds an entry's data. One other volume is kept open between calls, so
// runs of files from the same volume open it once. The result belongs to this object, and a
// pointer to the second archive is good only until a call for another volume.
CBakFile* CQorRestore::ArchiveOf(const DirEntry& entry) {
    if (entry.dataVolume == ARC_DATA_HERE) return &m_BakFile;
    if (m_bRelyOpen && m_RelyBak.GetMainVolume() == entry.dataVolume) return &m_RelyBak;
    // Cleared before the attempt, so a failed open cannot leave the flag set for a closed archive.
    m_bRelyOpen = FALSE;
    CString name;
    name.Format(u"%s%d", m_BakFile.GetBaseName(), (int)entry.dataVolume);
    BOOL header = TRUE;
    if (entry.dataVolume < 0 || m_RelyBak.OpenArchive(m_BakFile.GetFolder(), name, header) < 0 || !header) {
        m_RelyBak.Reset();
        QOR_TRACE(TRACE_ERROR, ERR_RELY_VOL, u"Invalid rely volume '%s%s'", name, ARC_EXTENSION);
        SetLastError(ERR_RELY_VOL);
        return nullptr;
    }
    m_bRelyOpen = TRUE;
    return &m_RelyBak;
}

namespace {

// A new file "qorXXXX.tmp" in a folder, opened for reading and writing; the folder's path may be of any
// length the file system takes (GetTempFileNameW stops at MAX_PATH).
HANDLE NewTempFile(const CString& folder, CString& temp) {
    static std::atomic<UINT> s_seed{GetTickCount()};
    // The moving seed and the caller's stack address spread parallel callers over different
    // numbers. That only saves attempts; CREATE_NEW is what ensures that no existing file is
    // taken.
    const UINT start = s_seed.fetch_add(0x9E37) ^ (UINT)(reinterpret_cast<uintptr_t>(&temp) >> 4);
    for (UINT i = 0; i < 0x10000; ++i) {
        const UINT u = (start + i) & 0xFFFF;
        // Starting at 0xFFFE the numbers run 0xFFFE, 0xFFFF, then 1, as 0 is left out; at most
        // 65535 names are tried.
        if (u == 0) continue;
        temp.Format(u"%sqor%04X.tmp", folder.GetString(), u);
        HANDLE h = CreateFileW(temp, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) return h;
        const DWORD e = GetLastError();
        // Only a name already in use is worth another number. Any other error, such as a denied
        // folder, would come back for each name, so it is returned at once.
        if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) {
            temp.Empty();
            SetLastError(e);
            return INVALID_HANDLE_VALUE;
        }
    }
    temp.Empty();
    SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
}

} // namespace

BOOL CQorRestore::RestoreFile(const CString& path) {
    CString target, temp;
    HANDLE h = INVALID_HANDLE_VALUE;
    if (m_nMode == WORK_RESTORE) {
        if (!TargetPath(m_strDest, path, target)) return FALSE;
        // The data goes into a new file beside the target, which replaces the target only once the data
        // has been read whole and its CRC-32 matched.
        CString folder = target.Left(target.ReverseFind(u'\\') + 1);
        // On failure both the handle and the name are empty, so giving up here leaves nothing to
        // clean up.
        while ((h = NewTempFile(folder, temp)) == INVALID_HANDLE_VALUE)
            if (!NotifyRetry(STR_NEW_FILE_FAIL, target)) return FALSE;
    }
    // Keeps the error that led here while it cleans up. The file is closed before it is deleted
    // because it was opened without delete sharing. It returns FALSE so that callers can return
    // its result directly.
    auto discard = [&]() {
        DWORD e = GetLastError();
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
        if (!temp.IsEmpty()) DeleteFileW(temp);
        SetLastError(e);
        return FALSE;
    };

    // An empty file has no data to fetch, so no archive is needed and the new file is moved into
    // place as it is.
    if (m_Entry.size != 0) {
        CBakFile* archive = ArchiveOf(m_Entry);
        if (!archive) return discard();
        if (m_nMode == WORK_VALIDATE) Sleep(100);
        // In validation the handle is invalid, so the data is read with no file to receive it.
        if (!archive->GetFile(m_Entry, h)) return discard();
    }
    if (h == INVALID_HANDLE_VALUE) return TRUE; // validation
    if (!CloseHandle(h)) {
        // The handle is dropped even though closing failed, so discard does not close it a second
        // time but still deletes the file.
        h = INVALID_HANDLE_VALUE;
        return discard();
    }
    h = INVALID_HANDLE_VALUE;

    DWORD old = GetFileAttributesW(target);
    // Windows refuses to replace a read-only file, so the attribute is taken off first and put
    // back if the move fails.
    if (old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_READONLY))
        SetFileAttributesW(target, old & ~FILE_ATTRIBUTE_READONLY);
    if (!MoveFileExW(temp, target, MOVEFILE_REPLACE_EXISTING)) {
        DWORD e = GetLastError();
        if (old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_READONLY))
            SetFileAttributesW(target, old);
        QOR_TRACE(TRACE_ERROR, e, u"Replace '%s' failed", target);
        // The trace and the attribute call may have changed the last error; it is set again
        // because discard passes on whatever it finds.
        SetLastError(e);
        return discard();
    }
    SetFileAttributesW(target, m_Entry.attributes & ARC_ATTR_MASK & ~FILE_ATTRIBUTE_DIRECTORY);
    return TRUE;
}
