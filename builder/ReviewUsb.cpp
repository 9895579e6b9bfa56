/*
 * Works out a stick's figures and decides whether the build may start. UsbReviewSummary has to run
 * first: it stores the recovery size in the application object and fills the list of missing
 * files, and UsbReviewCheck judges by both.
 */
#include "ReviewUsb.h"
#include "BuilderApp.h"
#include "BuilderStrings.h"
#include "QorDlg.h"
#include "QorPub2.h"
#include "QorWinpe.h"
#include "partition.h"

CString UsbReviewSummary(CString& missing) {
    const WCHAR letter = theApp.m_cUsbLetter;
    BACKUP_PARTITION_INFO* part = qor_drive_letter_to_part(letter);
    if (!part) QorMsgBox(u"ppart is null!", MSGBOX_ERROR);
    missing.Empty();
    theApp.m_u64RecoverySize = QorWpeFilesExist(missing, 2, QorGetClusterSize(letter));
    // A letter without a partition counts as no free space, so the summary can still be written;
    // UsbReviewCheck refuses it later.
    const UINT64 free = part ? part->on_image.free_sectors * SECTOR_SIZE : 0;
    CString text;
    text.Format(u"%s\n\n%20s  %s(%c:)\n%20s  %s\n%20s  %s\n", BuilderString(builder::STR_USB_REVIEW_TITLE),
                BuilderString(builder::STR_USB_TARGET_MEDIA), BuilderString(builder::STR_REMOVABLE_DRIVE_LETTER),
                letter, BuilderString(builder::STR_USB_SPACE_REQUIRED),
                QorFormatSize(theApp.m_u64RecoverySize).GetString(), BuilderString(builder::STR_USB_FREE_SPACE),
                QorFormatSize(free).GetString());
    return text;
}

BOOL UsbReviewCheck(const CString& missing) {
    const WCHAR letter = theApp.m_cUsbLetter;
    if (!missing.IsEmpty()) {
        QorMsgBox(BuilderFormat(builder::STR_FILE_NOT_EXIST, missing.GetString()).c_str(), MSGBOX_ERROR);
        return FALSE;
    }
    BACKUP_PARTITION_INFO* part = qor_drive_letter_to_part(letter);
    if (!part) {
        QorMsgBox(u"ppart is null!", MSGBOX_ERROR);
        return FALSE;
    }
    // The file system first: the disk model counts every sector of a file system it does not know as
    // used, so such a stick would be reported as full.
    if (QorGetFileSystem(letter) == PART_FS_OTHER) {
        QorMsgBox(BuilderString(builder::STR_USB_NOTSUP_FS), MSGBOX_INFO);
        return FALSE;
    }
    // The division drops a partly filled last sector, and >= makes up for it. A size of ten
    // sectors and a few bytes gives 10, so 10 free sectors are refused and 11 pass.
    if (theApp.m_u64RecoverySize / SECTOR_SIZE >= part->on_image.free_sectors) {
        QorMsgBox(BuilderFormat(builder::STR_NOT_ENOUGH_DRIVE_SPACE2, letter).c_str(), MSGBOX_INFO);
        return FALSE;
    }
    return TRUE;
}
