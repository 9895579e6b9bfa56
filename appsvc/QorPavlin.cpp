// The backup folder: finding, creating, renaming, measuring and moving it; SnapCfg.ini; the system's and
// the boot loader's drives.
#include "QorPavlin.h"
#include "QorCfg.h"
#include "QorFileSet.h"
#include "QorPub.h"
#include "QorPub2.h"
#include "QorPub2Module.h"
#include <atomic>

namespace {

// Zero until QorGetSysDrive succeeds, the one place that stores it. While it is zero, not_system
// accepts every letter and QorChangeBakLocation skips its system drive check, so QorGetSysDrive
// has to run before either can exclude anything.
std::atomic<WCHAR> g_sysDrive{0};

constexpr const WCHAR* kVolumes = u"vxbackup*.vyx";

bool is_letter(WCHAR c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

WCHAR upper(WCHAR c) {
    return c >= u'a' && c <= u'z' ? (WCHAR)(c - 32) : c;
}

CString folder_of(WCHAR letter) {
    CString p;
    p.Format(u"%c:\\%s\\", letter, QOR_BAK_FOLDER);
    return p;
}

CString cfg_of(WCHAR letter) {
    CString p;
    p.Format(u"%c:\\%s\\%s", letter, QOR_BAK_FOLDER, u"SnapCfg.ini");
    return p;
}

bool backup_type(UINT type) {
    return type == DRIVE_REMOVABLE || type == DRIVE_FIXED;
}

bool not_system(WCHAR letter) {
    WCHAR s = g_sysDrive.load();
    return !s || upper(letter) != upper(s);
}

int has_volume_files(WCHAR letter, UINT type, void*) {
    if (!not_system(letter) || !backup_type(type)) return 0;
    WIN32_FIND_DATAW fd{};
    HANDLE f = FindFirstFileW(folder_of(letter) + kVolumes, &fd);
    if (f == INVALID_HANDLE_VALUE) return 0;
    bool file = false;
    do {
        // A directory whose name fits the pattern does not count; the search ends at the first
        // plain file.
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) file = true;
    } while (!file && FindNextFileW(f, &fd));
    FindClose(f);
    return file;
}

int has_folder(WCHAR letter, UINT type, void*) {
    return not_system(letter) && backup_type(type) && QorIsDir(folder_of(letter)) ? 1 : 0;
}

// The context points to the letter whose folder stays. The result is 0 for every drive because the
// renaming itself is the work, and QorCreateBakDir ignores what the walk returns.
int rename_other(WCHAR letter, UINT type, void* context) {
    WCHAR keep = *(const WCHAR*)context;
    if (upper(letter) != upper(keep) && backup_type(type)) QorRenameBakDir(letter);
    return 0;
}

// Deletes the volumes and SnapCfg.ini of a backup folder and the folder itself; a folder that still
// holds other files is moved aside.
void remove_folder(WCHAR letter) {
    CString dir = folder_of(letter);
    if (!QorIsDir(dir)) return;
    WIN32_FIND_DATAW fd{};
    HANDLE f = FindFirstFileW(dir + kVolumes, &fd);
    if (f != INVALID_HANDLE_VALUE) {
        do {
            if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) QorRemoveFile(dir + fd.cFileName);
        } while (FindNextFileW(f, &fd));
        FindClose(f);
    }
    QorRemoveFile(dir + u"SnapCfg.ini");
    // folder_of ends in a backslash, which the file names above need; the folder's own path is
    // used without it.
    CString path = dir.Left(dir.GetLength() - 1);
    // RemoveDirectoryW refuses a read-only folder, so the attributes are reset first.
    SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
    if (!RemoveDirectoryW(path)) QorRenameBakDir(letter);
}

template <class F> WCHAR walk(F f, void* context = nullptr) {
    return QorEnumDrive(f, context);
}

} // namespace

WCHAR Pub2SysDriveLetter() {
    return g_sysDrive.load();
}

// Two passes, so a drive with volumes wins over one with only the folder: if D: has an empty
// folder and E: has volumes, the answer is E:. Zero when neither pass finds a drive.
WCHAR QorFindBackupDrive() {
    WCHAR d = walk(has_volume_files);
    return d ? d : walk(has_folder);
}

// Renames on the same drive by appending the local date and time down to milliseconds;
// 14:07:09.042 gives the ending "-140709042". A missing folder counts as success, which
// QorChangeBakLocation relies on when the target has none yet.
BOOL QorRenameBakDir(WCHAR letter) {
    CString path;
    path.Format(u"%c:\\%s", letter, QOR_BAK_FOLDER);
    if (!QorIsDir(path)) return TRUE;
    SYSTEMTIME st{};
    GetLocalTime(&st);
    CString to;
    to.Format(u"%s %04d%02d%02d-%02d%02d%02d%03d", (const WCHAR*)path, (int)st.wYear, (int)st.wMonth,
              (int)st.wDay, (int)st.wHour, (int)st.wMinute, (int)st.wSecond, (int)st.wMilliseconds);
    SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
    return MoveFileW(path, to);
}

// Folders on the other drives are moved aside first, while one already on this drive keeps its
// place and contents. A failed rename does not show in the result, which is that of QorCreateDir
// alone.
BOOL QorCreateBakDir(WCHAR letter) {
    walk(rename_other, &letter);
    return QorCreateDir(folder_of(letter), FILE_ATTRIBUTE_NORMAL);
}

unsigned long long QorGetBakFilesSize(WCHAR letter) {
    if (!is_letter(letter)) return 0;
    CString p;
    p.Format(u"%c:\\%s\\%s*%s", letter, QOR_BAK_FOLDER, u"vxbackup", u".vyx");
    return SumFileSizes(p, 0);
}

// Half of the drive's used space: 100 GB in total with 40 GB free gives 30 GB. Zero also stands
// for a failed query.
unsigned long long QorGetBakMinFreeSize(WCHAR letter) {
    WCHAR root[4] = {letter, u':', u'\\', 0};
    ULARGE_INTEGER total{}, freeBytes{};
    if (!GetDiskFreeSpaceExW(root, nullptr, &total, &freeBytes)) return 0;
    return (total.QuadPart - freeBytes.QuadPart) / 2;
}

// Moves by copying first and deleting afterwards, so the source stays complete until all copies
// have succeeded. When the volumes add up to 0 bytes, nothing is copied and the source folder is
// removed directly.
BOOL QorChangeBakLocation(IQorNotify2* notify, WCHAR from, WCHAR to) {
    if (!notify || !is_letter(from) || !is_letter(to)) return FALSE;
    // A move onto the same drive has nothing to do (and must not remove the folder it would copy onto).
    if (upper(from) == upper(to)) return TRUE;
    // From here on, every return must go through LongOpEnd; the checks above return before the
    // operation has begun.
    LongOpBegin(notify, 0);
    WCHAR sys = g_sysDrive.load();
    if (sys && upper(to) == upper(sys)) {
        NotifyMessage(MSGBOX_ERROR, qor_runtime_format(Pub2String(STR_BAKLOC_SAME_SYSDRV)), sys);
        LongOpEnd();
        return FALSE;
    }
    CString src = folder_of(from), dst = folder_of(to);
    BOOL ok = TRUE;
    UINT64 total = SumFileSizes(src + kVolumes, 0);
    if (total) {
        // A settings file that exists must arrive, even when it cannot be measured.
        UINT64 cfgSize = 0;
        bool hasCfg = QorIsFile(src + u"SnapCfg.ini");
        if (hasCfg && !QorGetFileSize(src + u"SnapCfg.ini", cfgSize, 0)) cfgSize = 0;
        LongOpSetTotal(total + cfgSize);
        // A folder already on the target keeps its volumes: it is moved aside, never overwritten.
        if (!QorRenameBakDir(to)) {
            NotifyMessage(MSGBOX_SYSERROR, u"Failed to create directory %s.", (const WCHAR*)dst);
            LongOpEnd();
            return FALSE;
        }
        ok = CopyFilesByPattern(kVolumes, dst, src);
        if (ok && hasCfg) ok = CopyOneFile(src + u"SnapCfg.ini", dst + u"SnapCfg.ini");
    }
    // From E: to F:, success removes the folder on E: and failure removes the partial copy on F:.
    // The latter spares the target's earlier volumes only because their folder was renamed before
    // copying; that is why a failed rename returns without reaching this line.
    remove_folder(ok ? from : to);
    LongOpEnd();
    return ok;
}

// A lock is an entry under the snapshot's decimal number. Unlocking removes the entry, and
// QorIsLockedSnap reads a missing one as 0, not locked. The result is TRUE whatever becomes of the
// write.
BOOL QorLockSnap(WCHAR letter, UINT snapshot, BOOL lock) {
    CQorCfg cfg(cfg_of(letter));
    CString key;
    key.Format(u"%u", snapshot);
    if (lock)
        cfg.SetInt32Value(u"LockedSnap", key, 1, FALSE, TRUE);
    else
        cfg.RemoveKey(u"LockedSnap", key);
    return TRUE;
}

BOOL QorIsLockedSnap(WCHAR letter, UINT snapshot) {
    CQorCfg cfg(cfg_of(letter));
    CString key;
    key.Format(u"%u", snapshot);
    return cfg.GetInt32Value(u"LockedSnap", key, 0, FALSE, TRUE) != 0;
}

// The result is the automatic deletion setting, not success. Days outside 1 to 30 become 7: 30
// stays, 31 turns into 7, and so does a stored -1, which is huge once unsigned.
BOOL QorGetSnapExpire(WCHAR letter, UINT& days) {
    CQorCfg cfg(cfg_of(letter));
    days = (UINT)cfg.GetInt32Value(u"Settings", u"Expire", 7, FALSE, TRUE);
    if (days == 0 || days > 30) days = 7;
    // The key must be spelled exactly as in QorSetSnapExpire, or the stored setting is no longer
    // found.
    return (BOOL)cfg.GetInt32Value(u"Settings", u"AuotDel", 0, FALSE, TRUE);
}

// Stores the days as given; the range is applied on reading, so 45 is written but QorGetSnapExpire
// reports 7.
BOOL QorSetSnapExpire(WCHAR letter, UINT days, BOOL autoDelete) {
    CQorCfg cfg(cfg_of(letter));
    cfg.SetInt32Value(u"Settings", u"Expire", (int)days, FALSE, TRUE);
    cfg.SetInt32Value(u"Settings", u"AuotDel", autoDelete, FALSE, TRUE);
    return TRUE;
}

WCHAR QorGetSysDrive() {
    WCHAR buf[261] = {};
    UINT n = GetSystemDirectoryW(buf, 261);
    // Zero means the call failed, and a value of 261 or more is the size needed, with no path in
    // the buffer. In both cases the remembered letter stays as it was.
    if (n < 3 || n >= 261) return 0;
    WCHAR d = upper(buf[0]);
    g_sysDrive.store(d);
    return d;
}

BOOL QorHasWinSysDir(WCHAR letter) {
    CString a, b;
    a.Format(u"%c:\\%s", letter, u"windows\\system32\\");
    if (QorIsDir(a)) return TRUE;
    b.Format(u"%c:\\%s", letter, u"winnt\\system32\\");
    return QorIsDir(b);
}

namespace {

struct Probe {
    const WCHAR* rel;
    bool folder;
};

// The context is a Probe, whose flag decides whether the path must be a folder or a file. Drives
// that are not fixed never match.
int probe_fixed(WCHAR letter, UINT type, void* context) {
    const Probe* p = (const Probe*)context;
    if (type != DRIVE_FIXED) return 0;
    CString path;
    path.Format(u"%c:\\%s", letter, p->rel);
    return p->folder ? QorIsDir(path) : QorIsFile(path);
}

} // namespace

WCHAR QorFindSysDrive() {
    // The order is the priority, and each probe covers the drives before the next begins. If C:
    // has only windows\system32 and D: also holds msvxsdmf.srg in that folder, the answer is D:.
    Probe probes[] = {{u"windows\\system32\\msvxsdmf.srg", false},
                      {u"winnt\\system32\\msvxsdmf.srg", false},
                      {u"windows\\system32\\", true},
                      {u"winnt\\system32\\", true}};
    for (Probe& p : probes)
        if (WCHAR d = QorEnumDrive(probe_fixed, &p)) return d;
    return 0;
}

WCHAR QorFindWinpeDrive() {
    Probe p{u"vxgrldr", false};
    return QorEnumDrive(probe_fixed, &p);
}
