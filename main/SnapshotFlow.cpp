// The take-snapshot flow: one snapshot of the system partition into the backup folder.
#include "TolvanMain.h"
#include "QorDebug.h"
#include "QorDlg.h"
#include "QorPub2.h"
#include "QorSnapSel.h"
#include "TolvanStrings.h"

namespace {
// Checks that the backup folder's drive and the system partition can be used, fills
// g_backupSetting and opens the progress window on it, leaving early on a failed check or a
// cancelled dialog.
constexpr const WCHAR* kBaseName = u"vxbackup";
constexpr INT64 kMaxVolumeBytes = 0xFFFFFFFFll;
} // namespace

void CTolvanMainApp::RunSnapshotFlow(BOOL disksParsed) {
    WCHAR drive = m_strBackupFolder.IsEmpty() ? 0 : m_strBackupFolder[0];
    // An empty folder path gives drive 0, which ends in PART_FS_OTHER and is refused below like an
    // unsupported file system.
    PART_FILE_SYS fs = drive ? QorGetFileSystem(drive) : PART_FS_OTHER;
    if (fs != PART_FS_FAT && fs != PART_FS_FAT32 && fs != PART_FS_NTFS) {
        QorMsgBox(u"GetPartFilesystem failed", 0);
        return;
    }
    if (!disksParsed && !ParseDisks()) return;
    if (!QorSelectPartByLetter(m_pDiskList, m_cSysDrive)) {
        QorMsgBox(u"QorSelectPartByLetter failed", 0);
        return;
    }

    _BACKUP_SETTING_& s = g_backupSetting;
    s.Path = m_strBackupFolder;
    s.Basename = kBaseName;
    s.OverWrite = 0;
    s.bWinpe = m_bWinpe ? 1 : 0;
    s.CompressLevel = 1;
    s.MaxFileSize = kMaxVolumeBytes;
    s.BackType = BACKUP_TYPE_BASELINE;
    // BackType goes in as baseline and is tested again after the call; only another value leads to
    // the options dialog, where the user's type replaces it.
    s.bValidImage = QorGetNextBakType(s.Path, s.Basename, s.BackType) ? 1 : 0;
    if (s.BackType == BACKUP_TYPE_BASELINE) {
        s.Comment = TolvanString(tolvan::STR_BASELINE_SNAP);
    } else {
        CString name;
        int type = 0;
        if (!RunSnapOptions(name, type)) return;
        s.BackType = BACKUP_TYPE(type);
        s.Comment = name.Trim();
    }
    QOR_TRACE(TRACE_INFO, 0, u"Snapshot of %c: into %s, type %d, valid image %d", m_cSysDrive,
              s.Path.GetString(), int(s.BackType), s.bValidImage);
    RunWorkProgress(0);
}
