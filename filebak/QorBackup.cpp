// The file backup work.
#include "QorBackup.h"
#include "QorDebug.h"
#include "QorError.h"
#include "QorFind.h"
#include "QorPub.h"
#include <climits>
#include <cstring>

namespace {

// Folder paths here end in a backslash, so exactly three characters such as "C:\" mean a drive
// root, while "C:\src\" is longer. The length test comes first and keeps both index accesses
// inside the string.
bool IsDriveRoot(const CString& path) {
    return path.GetLength() == 3 && path[1] == u':' && path[2] == u'\\';
}

// The size test keeps the cut inside the text, and an empty prefix matches everything. AddSelected
// uses this in both directions: to see whether a folder lies above a selected root, and whether it
// lies at or below one.
bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && qor_iequal(text.substr(0, prefix.size()), prefix);
}

BOOL IsElementName(const CXMLElement* elem, const WCHAR* name) {
    return elem && qor_iequal(elem->m_strName.str(), name);
}

// The pointer refers to the attribute's own value, so it must not outlive the parsed list. A
// missing attribute gives null, which callers have to expect.
const WCHAR* AttrOf(const CXMLElement* elem, const WCHAR* name) {
    for (XMLATTR* attr : elem->m_arrAttr)
        if (attr && attr->name == name) return attr->value;
    return nullptr;
}

} // namespace

CQorBackup::CQorBackup() : CQorWork(WORK_BACKUP) {}

CQorBackup::~CQorBackup() = default;

// ChildPath("", "C:") gives "C:\" and ChildPath("C:\src\", "a.txt") gives "C:\src\a.txt". A
// subfolder comes back without its closing backslash, so BuildDir and WriteFiles add one before
// they descend, except below the empty path.
CString CQorBackup::ChildPath(const CString& path, const std::u16string& name) {
    if (path.IsEmpty()) return CString(name) + u'\\';
    return path + CString(name);
}

BOOL CQorBackup::BeforeWork(void* request) {
    auto* setting = static_cast<_FILE_BACKUP_SETTING_*>(request);
    if (!setting) {
        QOR_TRACE(TRACE_ERROR, ERROR_INVALID_PARAMETER, u"Invalid request");
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!InitWork(setting->Path, setting->Basename)) return FALSE;
    if (setting->BackType < FILEBAK_BASELINE || setting->BackType > FILEBAK_DIFFERENTIAL) {
        QOR_TRACE(TRACE_ERROR, ERROR_INVALID_PARAMETER, u"Invalid BackType=%d", (int)setting->BackType);
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The header keeps the comment's length in bytes in 16 bits, and readers refuse more than 61,440.
    size_t commentChars = setting->Comment ? wcslen(setting->Comment) : 0;
    if (commentChars > ARC_MAX_COMMENT_CHARS) {
        QOR_TRACE(TRACE_ERROR, ERROR_INVALID_PARAMETER, u"Comment of %Iu characters is too long (at most %u)",
                  commentChars, (UINT)ARC_MAX_COMMENT_CHARS);
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    QorDumpFile(u"filebak.xml", setting->ListFile);
    m_Xml.Clear();
    m_pListRoot = LoadList(setting->ListFile);
    if (!m_pListRoot) return FALSE;

    m_strComment = setting->Comment;
    VolHdr& vol = m_BakFile.GetVolHdr();
    BakHdr& bak = m_BakFile.GetBakHdr();
    vol.backupType = setting->BackType;
    // A size below the minimum, 0 included, is raised to it instead of being refused. In the same
    // way a compress level above 2 becomes 1, so 0, 1 and 2 pass unchanged and 7 turns into 1.
    bak.volumeSize = setting->MaxFileSize < ARC_MIN_VOLUME_SIZE ? ARC_MIN_VOLUME_SIZE : setting->MaxFileSize;
    vol.compressLevel = setting->CompressLevel > 2 ? 1 : setting->CompressLevel;

    CString types(setting->ExcludeType);
    // The pattern has a dot on both sides of every extension: " .tmp.bak. " is trimmed to
    // "tmp.bak" and becomes ".tmp.bak.". An empty list leaves the pattern empty, and
    // FilterChildren then skips the type test even if its flag is set.
    types.Trim(u". \t\r\n");
    m_strExcludePattern.Empty();
    if (!types.IsEmpty()) m_strExcludePattern.Format(u".%s.", types.GetString());
    m_dwExcludeFlag = setting->ExcludeFlag;

    // FilterChildren compares this path as text, so short name components have to be expanded to
    // their long form first. Both calls return 0 on failure and a value past the limit when the
    // buffer is too small. In either case the path stays empty, no folder is left out for it, and
    // the backup goes on.
    m_strTempPath.Empty();
    WCHAR temp[MAX_PATH + 1] = {}, longTemp[MAX_PATH + 1] = {};
    DWORD n = GetTempPathW(MAX_PATH, temp);
    DWORD m = n && n < MAX_PATH ? GetLongPathNameW(temp, longTemp, MAX_PATH) : 0;
    if (m && m < MAX_PATH)
        m_strTempPath = longTemp;
    else
        QOR_TRACE(TRACE_WARN, 0xFFFFFFFF, u"Get temp path failed");

    // The time kept is the local wall clock packed into a 64-bit FILETIME count, not UTC: a backup
    // begun at 14:00 local time is stored as 14:00.
    SYSTEMTIME now;
    FILETIME ft{};
    GetLocalTime(&now);
    SystemTimeToFileTime(&now, &ft);
    vol.backupTime = ((UINT64)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
    m_Roots.clear();
    m_Ancestors.clear();
    m_Reported.clear();
    return TRUE;
}

// The directory is built completely before any file data is written, which gives the totals for
// the progress display. WriteFiles then updates the entries in the directory file, so the
// directory block can only follow the file blocks. Each failure returns 0, on which AfterWork
// deletes the archive.
int CQorBackup::DoWork() {
    Notify(NOTIFY_INFO, qor_runtime_format(Text(STR_BAK_START)));
    if (!PrepareVolumes()) return 0;

    Notify(NOTIFY_INFO, qor_runtime_format(Text(STR_BAK_CREATE_DIR)));
    CDirCursor top;
    if (!m_DirFile.Create() || !BuildDir(top, CString())) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Build directory failed");
        Notify(NOTIFY_ERROR, qor_runtime_format(Text(STR_BAK_CREATE_DIR_FAIL)));
        return 0;
    }
    // The rely directory is consulted only while the areas are built. WriteArea has copied the
    // entries it took over, so the mapping can go before the long part of the work.
    m_RelyDir.Close();
    m_bRely = FALSE;
    if (top.count == 0) {
        // Nothing selected is there: an archive without roots would be one that no reader opens.
        ReportMissingRoots();
        QOR_TRACE(TRACE_ERROR, ERROR_FILE_NOT_FOUND, u"No selected path exists");
        Notify(NOTIFY_ERROR, qor_runtime_format(Text(STR_BAK_CREATE_DIR_FAIL)));
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    // The directory file has its final size from here on, since later steps only rewrite entries
    // in place. Its size joins the whole total because writing the directory block counts as
    // progress too.
    m_DirFile.SetTop(top.size, top.count);
    UINT64 dirSize = m_DirFile.GetFileSize();
    m_nWholeTotal += dirSize;

    Notify(NOTIFY_INFO, qor_runtime_format(Text(STR_BAK_WRITE_COMMENT)));
    if (!m_BakFile.AddComment(m_strComment)) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Write comment failed");
        Notify(NOTIFY_ERROR, qor_runtime_format(Text(STR_BAK_WRITE_COMMENT_FAIL)));
        return 0;
    }

    // Progress and the clock start with the file blocks, so the time spent on building the
    // directory does not distort them.
    m_nWholeDone = 0;
    m_nStartTick = GetTickCount();
    Notify(NOTIFY_INFO, qor_runtime_format(Text(STR_BAK_TOTAL_FILE)), m_nFileCount);
    if (!WriteFiles(top)) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Write file blocks failed");
        Notify(NOTIFY_ERROR, qor_runtime_format(Text(STR_ACCESS_DIRDATA_FAIL)));
        return 0;
    }

    // The directory block is treated as one more item of work: an otherwise blank entry carries
    // its size, so the item's progress runs from 0 to dirSize.
    m_nItemDone = 0;
    m_Entry = DirEntry{};
    m_Entry.size = dirSize;
    Notify(NOTIFY_INFO, qor_runtime_format(Text(STR_BAK_WRITE_DIRDATA)));
    if (!m_BakFile.AddDirArea(m_DirFile, top)) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Write directory data failed");
        Notify(NOTIFY_ERROR, qor_runtime_format(Text(STR_BAK_WRITE_DIRDATA_FAIL)));
        return 0;
    }

    Notify(NOTIFY_INFO, qor_runtime_format(Text(STR_BAK_WRITE_HDR)));
    if (!m_BakFile.AddBackupHdr()) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Write backup header failed");
        Notify(NOTIFY_ERROR, qor_runtime_format(Text(STR_BAK_WRITE_HDR_FAIL)));
        return 0;
    }
    return 1;
}

int CQorBackup::AfterWork(int result) {
    Notify(NOTIFY_INFO, qor_runtime_format(Text(STR_BAK_STOP)));
    // A result of 0 covers both an abort and an error, so a failed run leaves no partial archive
    // behind. This has to happen before the base class finishes the work.
    if (!result) m_BakFile.Delete();
    // m_pListRoot and the elements held in m_Roots point into the parsed list, so they are dropped
    // together with it.
    m_Xml.Clear();
    m_pListRoot = nullptr;
    m_RelyDir.Close();
    m_bRely = FALSE;
    m_Roots.clear();
    m_Ancestors.clear();
    m_Reported.clear();
    m_strComment.Empty();
    return CQorWork::AfterWork(result);
}

// One scan of the folder answers two questions: which number the new archive starts at, and which
// earlier archive it relies on. The rely volume number must be set here, because WriteArea copies
// it into the entries of unchanged files.
BOOL CQorBackup::PrepareVolumes() {
    const CString folder = m_BakFile.GetFolder();
    const CString base = m_BakFile.GetBaseName();
    int highest = -1, newest = -1, newestBaseline = -1;
    CVolFile probe(nullptr);
    CQorFind::ScanVolumes(folder, base, [&](const CString& name, const CString&) {
        int number = CQorFind::VolumeSuffix(name, base);
        if (number < 0) return true;
        // The number counts before the file is opened, so a damaged volume, or one that belongs to
        // another archive, still keeps its number and the new backup does not take its name.
        if (number > highest) highest = number;
        BOOL header = TRUE;
        int main = probe.OpenArchive(folder, name, header);
        // Only an archive that opens with its header and has the same base name can be relied on.
        // The number kept is the one OpenArchive returns, not the number of the file the scan has
        // just met.
        if (main >= 0 && header && qor_iequal(probe.GetBaseName().str(), base.str())) {
            if (main > newest) newest = main;
            if (probe.GetVolHdr().backupType == FILEBAK_BASELINE && main > newestBaseline)
                newestBaseline = main;
        }
        return true;
    });
    probe.Reset();
    // highest + 1 would overflow an int, so the run ends here. With no volume at all highest is
    // still -1, and the first archive gets number 0.
    if (highest == INT_MAX) {
        QOR_TRACE(TRACE_ERROR, ERR_BAD_VOL, u"No volume number left after '%s%d'", base.GetString(), highest);
        Notify(NOTIFY_ERROR, qor_runtime_format(Text(STR_BAK_CREATE_DIR_FAIL)));
        SetLastError(ERR_BAD_VOL);
        return FALSE;
    }
    m_BakFile.SetFirstVolume(highest + 1);

    BYTE type = m_BakFile.GetVolHdr().backupType;
    if (type == FILEBAK_BASELINE) return TRUE;
    // With a baseline at 0 and incrementals at 1 and 2, a differential backup relies on 0 and an
    // incremental one on 2. If no candidate was found the value is -1 and the backup fails.
    int rely = type == FILEBAK_DIFFERENTIAL ? newestBaseline : newest;
    if (rely < 0) {
        QOR_TRACE(TRACE_WARN, ERR_RELY_NOT_FOUND, u"Cannot find the related volume of '%s%s'",
                  folder.GetString(), base.GetString());
        Notify(NOTIFY_WARNING, qor_runtime_format(Text(STR_BAK_NOT_FOUND_RELY)));
        SetLastError(ERR_RELY_NOT_FOUND);
        return FALSE;
    }
    m_BakFile.GetBakHdr().relyVolume = rely;

    CString relyName;
    relyName.Format(u"%s%d", base.GetString(), rely);
    CBakFile relyBak(nullptr);
    BOOL header = TRUE;
    if (relyBak.OpenArchive(folder, relyName, header) < 0 || !header) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Open related backup '%s%s' failed", relyName.GetString(),
                  ARC_EXTENSION);
        Notify(NOTIFY_ERROR, qor_runtime_format(Text(STR_BAK_GET_RELY_INFO_FAIL)), relyName, ARC_EXTENSION);
        return FALSE;
    }
    // The order matters: the file must exist before the directory block is copied into it, and the
    // mapping needs the top area's size and count from the header. On failure the file is closed
    // and m_bRely stays FALSE, so BuildDir never reads a half-filled directory.
    if (!m_RelyDir.Create() || !relyBak.GetDirArea(m_RelyDir) ||
        !m_RelyDir.MapFile(relyBak.GetBakHdr().topSize, relyBak.GetBakHdr().topCount)) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Read directory data of '%s%s' failed", relyName.GetString(),
                  ARC_EXTENSION);
        Notify(NOTIFY_ERROR, qor_runtime_format(Text(STR_BAK_GET_RELY_DIRDATA_FAIL)), relyName,
               ARC_EXTENSION);
        m_RelyDir.Close();
        return FALSE;
    }
    m_bRely = TRUE;
    return TRUE;
}

void CQorBackup::ReportMissingRoots() {
    for (CXMLElement* r : m_pListRoot->m_arrChild) {
        if (!IsElementName(r, u"r")) continue;
        CString p(AttrOf(r, u"p"));
        if (p.IsEmpty()) continue;
        // The attributes are asked for again only to learn the cause. A path that exists but was
        // turned away, such as a link or a device, has no system error of its own and is reported
        // as not supported.
        DWORD attr = GetFileAttributesW(p);
        DWORD cause = attr == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_NOT_SUPPORTED;
        if (cause == ERROR_SUCCESS) cause = ERROR_FILE_NOT_FOUND;
        QOR_TRACE(TRACE_ERROR, cause, u"Selected path '%s' cannot be backed up", p.GetString());
        Notify(NOTIFY_ERROR, qor_runtime_format(Text(STR_BAK_FILE_FAIL)), p);
        NoteFailure(p, cause);
    }
}

BOOL CQorBackup::FolderIdOf(const CString& path, FolderId& id) {
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder. Volume serial number and
    // file index together name the folder itself, whatever path led to it, so BuildDir can
    // recognise it under a second path.
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    BY_HANDLE_FILE_INFORMATION info{};
    BOOL ok = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!ok) return FALSE;
    id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return TRUE;
}

void CQorBackup::AddChild(ChildSet& set, const CString& path, const std::u16string& name,
                          const std::optional<DirEntry>& rely) {
    // A name of the rely backup or of the selection list becomes part of a path: it must be one.
    if (path.IsEmpty() ? !CQorFind::IsSafeRoot(name) : !CQorFind::IsSafeName(name)) {
        QOR_TRACE(TRACE_WARN, ERROR_INVALID_NAME, u"Invalid name '%s' in '%s' skipped", name, path);
        return;
    }
    // An entry that is already there is never replaced. BuildDir adds the names of the rely backup
    // first, so a name found again on disk or in the list keeps the rely entry that WriteArea
    // needs.
    auto it = set.find(name);
    if (it == set.end()) {
        set.emplace(name, rely);
        return;
    }
    // The first name is kept. Two names of one folder that differ only in case are two files here, but an
    // area cannot hold both: the second one is reported as not backed up.
    if (path.IsEmpty() || it->first == name) return;
    // Both spellings must be on disk now. If the rely backup holds Note.txt and the disk has only
    // note.txt, the file was merely renamed in case and nothing is reported. m_Reported keeps a
    // path that arrives from several roots from being reported twice.
    CString probe = path + CString(name);
    bool first = false, second = false;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(probe, &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::u16string_view found(fd.cFileName);
            if (found == it->first) first = true;
            if (found == name) second = true;
        } while (FindNextFileW(h, &fd));
        FindClose(h);
    }
    if (!first || !second || !m_Reported.insert(probe.str()).second) return;
    QOR_TRACE(TRACE_ERROR, ERROR_ALREADY_EXISTS, u"'%s' differs from '%s%s' only in case", probe.GetString(),
              path.GetString(), it->first);
    Notify(NOTIFY_ERROR, qor_runtime_format(Text(STR_BAK_FILE_FAIL)), probe);
    NoteFailure(probe, ERROR_ALREADY_EXISTS);
}

void CQorBackup::AddListedNames(ChildSet& set, const CString& path, CXMLElement* elem) {
    for (CXMLElement* child : elem->m_arrChild) {
        if (!IsElementName(child, u"d")) continue;
        if (const WCHAR* n = AttrOf(child, u"n")) AddChild(set, path, n, std::nullopt);
    }
    // Every piece of the text that a bar follows: "|a.txt|b.txt|" names a.txt and b.txt.
    const std::u16string& text = elem->m_strData.str();
    size_t start = 0;
    for (size_t bar = text.find(u'|'); bar != std::u16string::npos; bar = text.find(u'|', start)) {
        // In "|a.txt|b.txt|" the bar at 0 yields an empty piece, which is skipped. The bar at 6
        // yields characters 1 to 5 and the bar at 12 yields characters 7 to 11.
        if (bar > start) AddChild(set, path, text.substr(start, bar - start), std::nullopt);
        start = bar + 1;
    }
}

void CQorBackup::AddWholeFolder(ChildSet& set, const CString& path) {
    CString pattern;
    pattern.Format(u"%s*.*", path.GetString());
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(pattern, &fd);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        // Links and mount points are not followed when a folder is taken whole. FilterChildren
        // repeats the test for names that come from the list or the rely backup.
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
        std::u16string name(fd.cFileName);
        if (name == u"." || name == u"..") continue;
        AddChild(set, path, name, std::nullopt);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
}

// The call with the empty path has to come first: it fills m_Roots and adds the drives. For every
// other folder each root is examined on its own, and the names it contributes are merged in the
// set.
void CQorBackup::AddSelected(ChildSet& set, const CString& path) {
    if (path.IsEmpty()) {
        for (CXMLElement* r : m_pListRoot->m_arrChild) {
            if (!IsElementName(r, u"r")) continue;
            CString p(AttrOf(r, u"p"));
            if (p.IsEmpty() || !PathSkipRootW(p.GetString())) continue;
            DWORD attr = GetFileAttributesW(p);
            if (attr == INVALID_FILE_ATTRIBUTES ||
                (attr & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)))
                continue;
            // A folder is compared as a folder path, so that C:\a never takes C:\ab\ for its own.
            if ((attr & FILE_ATTRIBUTE_DIRECTORY) && p[p.GetLength() - 1] != u'\\') p += u'\\';
            CString root = CQorFind::RootOf(p);
            // A lower-case drive letter is raised so that c:\a and C:\b share one top entry, "C:".
            if (root.GetLength() == 2 && root[1] == u':') root.SetAt(0, qor_upcase(root[0]));
            m_Roots.push_back({p, r});
            AddChild(set, path, root.str(), std::nullopt);
        }
        return;
    }
    for (const Root& root : m_Roots) {
        const std::u16string& r = root.path.str();
        const std::u16string& p = path.str();
        // The folder lies above this root, so only the next component towards it is taken. For
        // "C:\Users\" (9 characters) and the root "C:\Users\owner\" the next backslash is at 14,
        // which gives "owner". A file root such as C:\one.txt has no further backslash, so the
        // rest of it is the name.
        if (p.size() < r.size() && StartsWithNoCase(r, p)) {
            size_t end = r.find(u'\\', p.size());
            AddChild(set, path, r.substr(p.size(), end == std::u16string::npos ? end : end - p.size()),
                     std::nullopt);
            continue;
        }
        if (r.empty() || r.back() != u'\\' || !StartsWithNoCase(p, r)) continue;
        // Walk the selection from the root's element through the components below it.
        CXMLElement* elem = root.elem;
        bool complete = true;
        size_t pos = r.size();
        while (pos < p.size()) {
            size_t end = p.find(u'\\', pos);
            std::u16string comp = p.substr(pos, end - pos);
            pos = end + 1;
            CXMLElement* next = FindDirElement(elem, comp.c_str());
            if (!next) {
                complete = false;
                break;
            }
            elem = next;
        }
        // If the deepest element reached stands for a whole folder, everything below it is
        // selected, even where the list names no further components. If it lists single names,
        // they apply only when the path was followed to its end; otherwise this root adds nothing
        // here, and the folder may be present only through the rely backup.
        if (!IsWholeElement(elem)) {
            if (complete) AddListedNames(set, path, elem);
        } else {
            AddWholeFolder(set, path);
        }
    }
}

// The filters see every name, wherever it came from, so an exclusion that is new in this run also
// removes files the rely backup held. Names that have gone from the disk fall out here as well.
void CQorBackup::FilterChildren(ChildSet& set, const CString& path) {
    for (auto it = set.begin(); it != set.end();) {
        const std::u16string& name = it->first;
        CString full = ChildPath(path, name);
        DWORD attr = GetFileAttributesW(full);
        bool drop = attr == INVALID_FILE_ATTRIBUTES || (attr & FILE_ATTRIBUTE_REPARSE_POINT);
        if (!drop && (attr & FILE_ATTRIBUTE_DEVICE)) {
            // Pipes, sockets and devices hold no file data (and a pipe would block the read).
            QOR_TRACE(TRACE_WARN, 0, u"'%s' is not a file or folder, skipped", full.GetString());
            drop = true;
        }
        // These names are special only directly below a drive: C:\pagefile.sys is dropped,
        // C:\src\pagefile.sys is kept.
        if (!drop && IsDriveRoot(path) &&
            (qor_iequal(name, u"pagefile.sys") || qor_iequal(name, u"hiberfil.sys") ||
             qor_iequal(name, u"System Volume Information")))
            drop = true;
        if (!drop && (attr & FILE_ATTRIBUTE_DIRECTORY)) {
            // The temporary path ends in a backslash, so one is added for the comparison. Once the
            // folder has been met the path is emptied, which ends the comparison for all later
            // folders.
            if (!m_strTempPath.IsEmpty() && !path.IsEmpty() &&
                qor_iequal((full + u'\\').str(), m_strTempPath.str())) {
                drop = true;
                m_strTempPath.Empty();
            }
        } else if (!drop) {
            if (((m_dwExcludeFlag & EXCLUDE_SYSTEM) && (attr & FILE_ATTRIBUTE_SYSTEM)) ||
                ((m_dwExcludeFlag & EXCLUDE_HIDDEN) && (attr & FILE_ATTRIBUTE_HIDDEN)) ||
                ((m_dwExcludeFlag & EXCLUDE_TYPE) && !m_strExcludePattern.IsEmpty() &&
                 QorFindExtName(m_strExcludePattern, name.c_str())))
                drop = true;
        }
        it = drop ? set.erase(it) : std::next(it);
    }
}

// Writes the folder's own area first, then builds each subfolder and puts the place of its area
// into the folder's entry. A folder with nothing to back up returns TRUE with an empty cursor, so
// its entry keeps offset 0, and WriteFiles takes that as a folder without an area.
BOOL CQorBackup::BuildDir(CDirCursor& area, const CString& path) {
    area = CDirCursor{};
    area.path = path;

    // A folder that is one of the folders being built (a bind mount or link back up the tree) is not
    // entered again.
    FolderId id{};
    bool haveId = !path.IsEmpty() && FolderIdOf(path, id);
    if (haveId) {
        for (const FolderId& a : m_Ancestors) {
            if (a == id) {
                QOR_TRACE(TRACE_WARN, 0, u"Folder '%s' leads back to a folder above it, not followed",
                          path.GetString());
                Notify(NOTIFY_WARNING, qor_runtime_format(Text(STR_BAK_FILE_FAIL)), path);
                return TRUE;
            }
        }
    }

    ChildSet set;
    if (path.IsEmpty()) m_Roots.clear();
    // This must run before AddSelected, because the set keeps the first entry of a name. In the
    // other order unchanged files would lose their rely entry and be stored again.
    if (m_bRely && m_RelyDir.EnterPath(path)) {
        CString name;
        while (const DirEntry* e = m_RelyDir.Next(nullptr, &name)) {
            if (GetFileAttributesW(ChildPath(path, name.str())) == INVALID_FILE_ATTRIBUTES) continue;
            AddChild(set, path, name.str(), *e);
        }
    }
    AddSelected(set, path);
    FilterChildren(set, path);
    if (set.empty()) return TRUE;
    if (IsAborted()) return FALSE;
    if (!WriteArea(set, path, area)) return FALSE;

    // The identity stays on the list only while the subfolders are built. The loop below leaves by
    // break instead of return, so the matching pop also runs after a failure.
    if (haveId) m_Ancestors.push_back(id);
    HANDLE file = m_DirFile.GetHandle();
    BOOL ok = TRUE;
    for (DWORD i = 0; ok && i < area.count; ++i) {
        area.index = i;
        DirEntry entry;
        if (!CDirFile::LoadEntry(area, file, entry)) {
            ok = FALSE;
            break;
        }
        if (entry.attributes == ARC_ATTR_ABSENT) continue;
        if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) {
            CString name;
            CDirCursor child;
            if (!CDirFile::GetEntryName(area, file, entry, name) ||
                !BuildDir(child, ChildPath(path, name.str()) + (path.IsEmpty() ? u"" : u"\\"))) {
                ok = FALSE;
                break;
            }
            area.index = i;
            if (!CDirFile::LoadEntry(area, file, entry)) {
                ok = FALSE;
                break;
            }
            // For a folder these fields describe its area: where it starts, how many bytes it
            // takes and how many entries it has.
            entry.offset = child.offset;
            entry.size = child.size;
            entry.stored = child.count;
            if (!CDirFile::SaveEntry(area, file, entry)) ok = FALSE;
        } else if (entry.dataVolume == ARC_DATA_HERE) {
            ++m_nFileCount;
            m_nWholeTotal += entry.size;
        }
    }
    if (haveId) m_Ancestors.pop_back();
    area.index = 0;
    return ok;
}

// An area is a row of fixed-size entries followed by their names, each in UTF-16 with a
// terminator. For "a.txt" and "b" the names take 12 + 4 bytes: the first starts right behind the
// two entries, the second 12 bytes later.
BOOL CQorBackup::WriteArea(const ChildSet& set, const CString& path, CDirCursor& area) {
    HANDLE file = m_DirFile.GetHandle();
    LARGE_INTEGER zero{}, end{};
    // Loading and saving entries moves the file pointer, so the end is sought anew for each area.
    if (!SetFilePointerEx(file, zero, &end, FILE_END)) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Seek end failed");
        return FALSE;
    }
    UINT64 count = set.size();
    UINT64 size = count * DIRENTRY_SIZE;
    for (const auto& child : set) size += (child.first.size() + 1) * 2;
    // Offsets and sizes are kept in 32 bits, so the sum is checked in 64 bits before any of the
    // casts below.
    if ((UINT64)end.QuadPart + size >= 0xFFFFFFFFull) {
        SetLastError(ERR_DIR_TOO_MANY);
        QOR_TRACE(TRACE_ERROR, ERR_DIR_TOO_MANY, u"Directory data of '%s' passes 4 GiB", path.GetString());
        return FALSE;
    }

    std::vector<BYTE> data((size_t)size);
    BYTE* names = data.data() + count * DIRENTRY_SIZE;
    DWORD nameOffset = (DWORD)(count * DIRENTRY_SIZE);
    size_t i = 0;
    const int relyVolume = m_BakFile.GetBakHdr().relyVolume;
    for (const auto& [name, rely] : set) {
        DirEntry e{};
        WIN32_FILE_ATTRIBUTE_DATA fa{};
        // A file can vanish after FilterChildren has passed it. The count and the name offsets are
        // fixed by now, so its slot stays and is marked absent.
        if (!GetFileAttributesExW(ChildPath(path, name), GetFileExInfoStandard, &fa)) {
            e.attributes = ARC_ATTR_ABSENT;
        } else {
            UINT64 fileSize = ((UINT64)fa.nFileSizeHigh << 32) | fa.nFileSizeLow;
            bool isDir = (fa.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            // A file counts as unchanged when type, size and last write time all equal the rely
            // entry; its contents are not compared. An older write time is a change just as a
            // newer one is.
            if (rely && rely->attributes != ARC_ATTR_ABSENT && rely->size == fileSize &&
                ((rely->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == isDir &&
                CompareFileTime(&rely->lastWriteTime, &fa.ftLastWriteTime) == 0) {
                e = *rely;
                // Data stored in the rely backup itself is now found under that backup's number,
                // while an entry that already points further back keeps its number. Relying on 1,
                // an entry with data there gets 1, and one that refers to 0 stays at 0.
                if (e.dataVolume == ARC_DATA_HERE) e.dataVolume = relyVolume;
            } else {
                e.dataVolume = ARC_DATA_HERE;
                e.attributes = fa.dwFileAttributes & ARC_ATTR_MASK;
                e.creationTime = fa.ftCreationTime;
                e.lastWriteTime = fa.ftLastWriteTime;
                e.size = isDir ? 0 : fileSize;
            }
            // A folder's area is always built anew by BuildDir. The values copied from the rely
            // entry describe a place in the other directory and must not survive.
            if (isDir) {
                e.crc = 0;
                e.offset = e.size = e.stored = 0;
            }
        }
        e.nameOffset = nameOffset;
        e.nameLength = (WORD)(name.size() * 2);
        memcpy(data.data() + i * DIRENTRY_SIZE, &e, DIRENTRY_SIZE);
        memcpy(names, name.data(), name.size() * 2);
        names += (name.size() + 1) * 2; // the terminator is already 0
        nameOffset += (DWORD)((name.size() + 1) * 2);
        ++i;
    }
    DWORD written = 0;
    if (!WriteFile(file, data.data(), (DWORD)size, &written, nullptr) || written != size) {
        // A short write can leave no error code, and a full disk is then reported as the cause.
        if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_DISK_FULL);
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Write area of '%s' failed", path.GetString());
        return FALSE;
    }
    area.offset = (DWORD)end.QuadPart;
    area.size = (DWORD)size;
    area.count = (DWORD)count;
    area.index = 0;
    return TRUE;
}

// Entries are loaded into the shared m_Entry, and each call for a subfolder overwrites it. That is
// why the folder branch goes straight on to the next entry and never saves m_Entry after the call.
BOOL CQorBackup::WriteFiles(const CDirCursor& top) {
    HANDLE file = m_DirFile.GetHandle();
    UINT64 fileSize = m_DirFile.GetFileSize();
    CDirCursor area = top;
    for (DWORD i = 0; i < area.count; ++i) {
        if (IsAborted()) return FALSE;
        area.index = i;
        if (!CDirFile::LoadEntry(area, file, m_Entry)) return FALSE;
        if (m_Entry.attributes == ARC_ATTR_ABSENT) continue;
        CString name;
        if (!CDirFile::GetEntryName(area, file, m_Entry, name)) return FALSE;
        if (m_Entry.attributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (m_Entry.offset == 0) continue;
            CDirCursor child;
            CString childPath = ChildPath(area.path, name.str()) + (area.path.IsEmpty() ? u"" : u"\\");
            if (!CDirFile::EnterChild(area, m_Entry, fileSize, childPath, child) || !WriteFiles(child))
                return FALSE;
            continue;
        }
        CString full = area.path + name;
        m_nItemDone = 0;
        Notify(NOTIFY_STATUS, u"%s%s", area.path, name);
        if (!m_BakFile.AppendFile(full, m_Entry)) {
            // An abort also makes AppendFile fail, so it is tested first and is not reported as a
            // file that could not be read.
            if (IsAborted()) return FALSE;
            // A broken archive ends the backup; a file that cannot be read is only left out.
            if (m_BakFile.WriteFailed()) {
                QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF,
                          u"Backup file '%s%s' failed: the archive cannot be written.", area.path, name);
                Notify(NOTIFY_ERROR, qor_runtime_format(Text(STR_BAK_FILE_FAIL)), full);
                return FALSE;
            }
            // The cause is taken before tracing and notifying, which may change the last error.
            const DWORD cause = GetLastError();
            QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Backup file '%s%s' failed.", area.path, name);
            Notify(NOTIFY_ERROR, qor_runtime_format(Text(STR_BAK_FILE_FAIL)), full);
            NoteFailure(full, cause);
            // The unread part is counted as done so that the total can still be reached. If 1,000
            // of 6,000 bytes were handled, 5,000 are added, and the sum is capped at the total.
            if (m_Entry.size > m_nItemDone) {
                UINT64 rest = m_Entry.size - m_nItemDone;
                m_nWholeDone = m_nWholeDone + rest > m_nWholeTotal ? m_nWholeTotal : m_nWholeDone + rest;
            }
            // The entry cannot be removed from its area, so it is marked absent and its data
            // fields are cleared. The save below stores this mark, or for a file that succeeded
            // the entry as AppendFile left it.
            m_Entry.attributes = ARC_ATTR_ABSENT;
            m_Entry.offset = m_Entry.size = m_Entry.stored = 0;
        }
        if (!CDirFile::SaveEntry(area, file, m_Entry)) return FALSE;
    }
    return TRUE;
}
