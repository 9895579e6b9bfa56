// The restore flow of the recovery console: find the backup folder, check the newest snapshot's chain,
// let the user pick a snapshot and restore it onto the system partition.
#include "TolvanMain.h"
#include "QorDebug.h"
#include "QorDlg.h"
#include "QorPavlin.h"
#include "QorPub.h"
#include "QorPub2.h"
#include "QorSnapSel.h"
#include "QorWpeDlg.h"
#include "TolvanStrings.h"
#include "image_init.h"
#include "image_misc.h"
#include <set>

namespace {

// Drives a restore from finding a backup to starting the progress dialog. A drive counts as a
// source only when its image loads, the newest snapshot has a whole chain and a destination
// partition matches; other drives are remembered in m_refusedDrives and passed over.
// TryRestoreSource sets m_strBackupFolder, which the volume checks, the chain loads and the
// restore settings then read, so it must succeed before a snapshot is chosen. The chosen snapshot
// goes through the same chain and destination checks again before g_restoreSetting is handed on.
constexpr const WCHAR* kBaseName = u"vxbackup";
// Results of the drive and snapshot dialogs, compared with their return values in RunRestoreFlow.
constexpr UINT kTryAgain = 1118;
constexpr UINT kTakeSnapshot = 1100;

// The drive's bit in m_refusedDrives: A is 1, and c or C is 1 << 2 = 4. Anything but a letter
// gives 0, so the 0 that stands for no drive never counts as refused.
DWORD DriveBit(WCHAR letter) {
    if (letter >= u'a' && letter <= u'z') letter = WCHAR(letter - 32);
    return letter >= u'A' && letter <= u'Z' ? 1u << (letter - u'A') : 0;
}

// Shows the reason and returns FALSE, so that CheckChain can report and fail in one statement.
BOOL ChainFails(const WCHAR* why) {
    CString text;
    text.Format(u"imgpart all snap files exist: %s", why);
    QorMsgBox(text, 0);
    return FALSE;
}

// The first backup-capable partition of an image disk.
BACKUP_PARTITION_INFO* FirstBackupPart(_DISK_INFOMATION* disk) {
    for (BACKUP_PARTITION_INFO* p = disk ? qor_disk_next_partition(disk, nullptr) : nullptr; p;
         p = qor_disk_next_partition(disk, p))
        if (qor_partition_is_backup(p)) return p;
    return nullptr;
}

// The image partition of a snapshot that a restore here can take: the only partition of its only disk
// (NULL when it has none). FALSE, the message shown, when the image holds more than one.
bool OneImagePart(SNAP_DATA* snap, BACKUP_PARTITION_INFO*& part) {
    part = nullptr;
    _DISK_INFOMATION* disks = libqorimg_get_image_disks_list(snap);
    if (QorGetDiskCountInImage(disks) > 1) {
        QorMsgBox(u"More than one disk in image.", 0);
        return false;
    }
    // No disks at all is not an error here: the count is skipped and part stays null.
    if (disks && QorGetPartCountInDisk(disks) > 1) {
        QorMsgBox(u"More than one partition in image.", 0);
        return false;
    }
    part = FirstBackupPart(disks);
    return true;
}

// A snapshot loaded from its main volume with this inner sequence and time.
SNAP_DATA* CompleteSnap(_STORAGE_DATA_* storage, DWORD innerSeq, INT64 time) {
    // Incomplete snapshots are passed over even when sequence and time match, which leaves
    // CheckChain to load the parent's volume.
    for (DWORD i = 0; storage && i < storage->snap_count; ++i) {
        SNAP_DATA* s = storage->snap_vector[i];
        if (s && s->complete && s->inner_seq == innerSeq && s->time == time) return s;
    }
    return nullptr;
}

CString VolumePath(const CString& folder, DWORD volume) {
    CString path;
    path.Format(u"%s%s%d%s", folder.GetString(), kBaseName, int(volume), u".vyx");
    return path;
}

} // namespace

void CTolvanMainApp::RunRestoreFlow() {
    if (!ParseDisks()) return;
    // Each round ends with a source, another try or the end of the flow. Taking a snapshot from
    // here does not come back to the restore.
    while (!FindRestoreSource()) {
        UINT r = RunSelDriveDlg(2);
        if (r == kTryAgain) {
            RetryRefusedDrives();
            continue;
        }
        if (r == IDOK) RunSnapshotFlow(TRUE);
        return;
    }

    SNAP_DATA* chosen = nullptr;
    BOOL hotKey = FALSE;
    UINT r = RunSnapList(chosen, hotKey);
    if (r == kTakeSnapshot) {
        RunSnapshotFlow(TRUE);
    } else if (r == IDOK && chosen) {
        // The restore starts only after a second confirmation; any other answer ends the flow.
        if (QorMsgBox(TolvanString(tolvan::STR_RESTORE_CONFIRM), 3) == IDOK) RunRestore(chosen);
    } else if (r == IDCANCEL && hotKey) {
        m_nSysDisk = QorFindSysDisk(m_pDiskList);
        if (m_nSysDisk < 0)
            QorMsgBox(u"Not found the system disk", 0);
        else
            QorInactivateWinpe(m_nSysDisk, FALSE);
    }
}

WCHAR CTolvanMainApp::NextBackupDrive() const {
    WCHAR found = QorFindBackupDrive();
    // Also returns at once when the library finds no drive, because the bit of 0 is 0. The walk
    // below is needed only when the library's choice has been refused.
    if (!(DriveBit(found) & m_refusedDrives)) return found;
    // The library's order, without the refused drives: volume files first, then an empty folder.
    struct Walk {
        DWORD refused;
        bool volumes;
    };
    // The lambda captures nothing; the refused mask and the kind of pass reach it through context.
    // It returns 1 for a drive that will do and 0 for one that will not.
    auto probe = [](WCHAR letter, UINT type, void* context) -> int {
        const Walk& w = *static_cast<const Walk*>(context);
        if ((DriveBit(letter) & w.refused) || (type != DRIVE_REMOVABLE && type != DRIVE_FIXED)) return 0;
        CString folder;
        folder.Format(u"%c:\\%s\\", letter, QOR_BAK_FOLDER);
        if (!w.volumes) return QorIsDir(folder) ? 1 : 0;
        WIN32_FIND_DATAW fd{};
        HANDLE f = FindFirstFileW(folder + u"vxbackup*.vyx", &fd);
        if (f == INVALID_HANDLE_VALUE) return 0;
        bool file = false;
        // A directory whose name fits the pattern does not count as a volume. The loop stops at
        // the first real file, and the handle is closed either way.
        do {
            if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) file = true;
        } while (!file && FindNextFileW(f, &fd));
        FindClose(f);
        return file ? 1 : 0;
    };
    Walk withVolumes{m_refusedDrives, true}, withFolder{m_refusedDrives, false};
    WCHAR d = QorEnumDrive(probe, &withVolumes);
    return d ? d : QorEnumDrive(probe, &withFolder);
}

void CTolvanMainApp::RetryRefusedDrives() {
    // The refusals are forgotten only when no other drive is left. If C was refused and D has
    // since appeared, D is tried first and C stays refused; with nothing new, C gets another
    // chance, since its files may have been supplied.
    if (!NextBackupDrive()) m_refusedDrives = 0;
}

BOOL CTolvanMainApp::FindRestoreSource() {
    // Ends because each failed drive gets its bit set and NextBackupDrive does not offer it again.
    for (WCHAR drive; (drive = NextBackupDrive()) != 0;) {
        if (TryRestoreSource(drive)) return TRUE;
        // Kept as it is (the user may still supply its files); the search goes on to other drives.
        QOR_TRACE(TRACE_WARN, 0, u"No snapshot to restore on %c:", drive);
        m_refusedDrives |= DriveBit(drive);
        // TryRestoreSource sets the folder before it knows whether the drive will do, so a failure
        // must clear it.
        m_strBackupFolder.Empty();
    }
    return FALSE;
}

BOOL CTolvanMainApp::TryRestoreSource(WCHAR drive) {
    // Set before the checks because CheckChain builds volume paths and loads parents from this
    // folder.
    m_strBackupFolder.Format(u"%c:\\%s\\", drive, g_szBackupFolderName);
    _STORAGE_DATA_* storage = QorLoadImage(m_strBackupFolder, kBaseName);
    if (!storage) return FALSE;
    SNAP_DATA* newest = storage->snap_vector[storage->snap_count - 1];
    BACKUP_PARTITION_INFO* part = nullptr;
    if (!OneImagePart(newest, part) || !CheckChain(part)) return FALSE;
    BACKUP_PARTITION_INFO* dest = QorGetSysPartForRestore(m_pDiskList, part);
    if (!dest) {
        QorMsgBox(u"Cannot find matched destination partition.", 0);
        return FALSE;
    }
    m_cSysDrive = WCHAR(BYTE(dest->on_image.letter));
    QOR_TRACE(TRACE_INFO, 0, u"Restore source %s, system drive %c:", m_strBackupFolder.GetString(), m_cSysDrive);
    return TRUE;
}

// Follows the partition from snapshot to parent until one is self-contained. A baseline at the
// start passes at once. A parent not yet in the storage is loaded from its first volume.
BOOL CTolvanMainApp::CheckChain(BACKUP_PARTITION_INFO* part) {
    SNAP_DATA* snap = libqorimg_get_part_snap(part);
    if (!snap) return ChainFails(u"!= QOR_PART_PRIVATE_IMAGE || !part_data || !part_data->psnap");
    if (!part->on_image.part_signature || !snap->complete)
        return ChainFails(u"signature=0 or bMetaInfo=false");
    if (snap->kind == BACKUP_TYPE_BASELINE) return TRUE;

    _STORAGE_DATA_* storage = snap->pstorage ? snap->pstorage : libqorimg_get_storage_data();
    // The signature stays the same for the whole walk and finds this partition again in each
    // parent's image.
    const DWORD signature = part->on_image.part_signature;
    // Guards against a chain that leads back to a snapshot already seen, which would otherwise
    // loop forever.
    std::set<SNAP_DATA*> visited{snap};
    for (;;) {
        if (part->on_image.self_contained) return TRUE;
        const DWORD seq = part->on_image.parent_seq;
        // Read as a signed 32-bit value and then widened, to compare with the 64-bit snapshot
        // time: 0xFFFFFFFF becomes -1.
        const INT64 time = INT64(LONG(part->on_image.parent_time));
        SNAP_DATA* parent = CompleteSnap(storage, seq, time);
        if (!parent) {
            // Loaded once by its first volume; a load that brings no such parent ends the check.
            const DWORD first = part->on_image.parent_first_vol;
            // Missing files are asked for first, so that the second prompt is about files that are
            // there but cannot be read.
            if (!CheckMissingFiles(first, first) || !CheckUnreadableFiles(first, first)) return FALSE;
            libqorimg_load_specified_range_snaps(storage, m_strBackupFolder, kBaseName, LONG(first), LONG(first));
            parent = CompleteSnap(storage, seq, time);
        }
        if (!parent || !visited.insert(parent).second) return ChainFails(u"!temp");
        part = libqorimg_get_part_from_signature(libqorimg_get_image_disks_list(parent), signature);
        if (!part) return ChainFails(u"!temp");
    }
}

BOOL CTolvanMainApp::CheckMissingFiles(DWORD first, DWORD last) {
    for (;;) {
        std::vector<CString> missing;
        // The 64-bit counter lets the loop end even when last is 0xFFFFFFFF, where a DWORD would
        // wrap to 0. The list is rebuilt each round, so files supplied during the prompt drop out
        // of it.
        for (UINT64 n = first; n <= last; ++n) {
            CString path = VolumePath(m_strBackupFolder, DWORD(n));
            if (!QorIsFile(path)) missing.push_back(path);
        }
        if (missing.empty()) return TRUE;
        CString text(TolvanFormat(tolvan::STR_FILE_NOTEXIST, m_strBackupFolder.GetString()));
        if (!QorPromptDlg(text, missing)) return FALSE;
    }
}

BOOL CTolvanMainApp::CheckUnreadableFiles(DWORD first, DWORD last) {
    for (;;) {
        std::vector<CString> unreadable;
        for (UINT64 n = first; n <= last; ++n) {
            CString path = VolumePath(m_strBackupFolder, DWORD(n));
            alignas(8) VYX_IMAGE_HEADER header;
            // Only the result counts; the header's contents are not used.
            if (libqorimg_get_image_header(path, &header) < 0) unreadable.push_back(path);
        }
        if (unreadable.empty()) return TRUE;
        if (!QorPromptDlg(TolvanString(tolvan::STR_FILE_CANNOTREAD), unreadable)) return FALSE;
    }
}

void CTolvanMainApp::RunRestore(SNAP_DATA* snap) {
    _RESTORE_SETTING_& s = g_restoreSetting;
    // The settings are global, so values from an earlier restore are cleared first.
    s = _RESTORE_SETTING_{};
    s.image_path = m_strBackupFolder;
    s.image_basename = kBaseName;
    s.psnap = snap;
    s.by_sector = 1;
    s.in_winpe = 1;
    BACKUP_PARTITION_INFO* part = nullptr;
    if (!OneImagePart(snap, part)) return;
    s.image_part = part;
    // The search checked only the newest snapshot's chain, and the user may have picked another
    // one.
    if (!CheckChain(part)) return;
    s.dest_part = QorGetSysPartForRestore(m_pDiskList, part);
    if (!s.dest_part) {
        QorMsgBox(u"Cannot find matched destination partition.", 0);
        return;
    }
    // Reached only with a checked chain and a destination, and returns when the modal dialog
    // closes.
    RunWorkProgress(1);
}
