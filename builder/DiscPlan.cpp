/*
 * Spreads the image files over discs in list order and prints the result as text. The plan is
 * built inside the application object, whose capacity, recovery size and file list must be set
 * first. A disc enters the array and the count as soon as it is made, so a failure at any point
 * can drop the whole plan with FreeDiscPlan.
 */
#include "DiscPlan.h"
#include "BuilderApp.h"
#include "BuilderStrings.h"
#include "QorDlg.h"
#include "QorPub.h"
#include <new>

namespace {
constexpr UINT64 k4GiB = 1ull << 32;
} // namespace

BOOL BuildDiscPlan(CBuilderApp& app) {
    app.FreeDiscPlan();
    const size_t files = app.m_arrImageFiles.GetCount();
    // The worst case is the recovery disc plus one disc per file, hence the extra slot.
    app.m_ppDiscData = new (std::nothrow) CD_DISC_DATA*[files + 1]();
    if (!app.m_ppDiscData) {
        QorMsgBox(u"Allocating array_disc_data memory failed!", 0);
        return FALSE;
    }
    CD_DISC_DATA* disc = new (std::nothrow) CD_DISC_DATA;
    if (!disc) {
        QorMsgBox(u"Allocating CD_DISC_DATA memory failed!", 0);
        app.FreeDiscPlan();
        return FALSE;
    }
    disc->bootable = TRUE;
    app.m_ppDiscData[0] = disc;
    app.m_nDiscCount = 1;

    const UINT64 capacity = app.m_u64DiscCapacity;
    const UINT64 usable = capacity > kDiscFsReserve ? capacity - kDiscFsReserve : 0;
    UINT64 used = app.m_u64RecoverySize;
    for (size_t i = 0; i < files; i++) {
        const CString& path = app.m_arrImageFiles[i];
        UINT64 size = 0;
        if (!QorGetFileSize(path.GetString(), size, 1)) {
            QorMsgBox(0, u"%s doesn't exist", path.GetString());
            app.FreeDiscPlan();
            return FALSE;
        }
        size = RoundToDiscSector(size);
        // Tested against an empty disc, so a file that opens a new disc below is known to fit it.
        // A file of 5,000 bytes counts as 6,144 here.
        if (size > usable) {
            QorMsgBox(u"File size > Cd size", 0);
            app.FreeDiscPlan();
            return FALSE;
        }
        // With a 4,700,000,000-byte disc and 300,000,000 bytes of recovery files, a
        // 4,000,000,000-byte file would fit, but the sum of 4,300,000,000 passes 4,294,967,296, so
        // the file opens disc 2.
        const bool below4G = app.m_nDiscCount == 1 && capacity >= k4GiB && used + size >= k4GiB;
        if (below4G || used + size > usable) {
            disc = new (std::nothrow) CD_DISC_DATA;
            if (!disc) {
                QorMsgBox(u"Allocating CD_DISC_DATA memory failed!", 0);
                app.FreeDiscPlan();
                return FALSE;
            }
            app.m_ppDiscData[app.m_nDiscCount++] = disc;
            used = size;
        } else {
            used += size;
        }
        disc->files.Add(path);
    }
    return TRUE;
}

CString DiscSummary(const CBuilderApp& app) {
    CString text;
    text.Format(u"%s\n\n", BuilderString(builder::STR_DISC_REVIEW_TITLE));
    for (int i = 0; i < app.m_nDiscCount; i++) {
        const CD_DISC_DATA* disc = app.m_ppDiscData[i];
        text += CString(BuilderFormat(builder::STR_DISC_NUM, i + 1).c_str());
        if (disc->bootable) text.AppendFormat(u"\t\t%s\n", BuilderString(builder::STR_RECOVERY_DATA));
        for (const CString& f : disc->files) text.AppendFormat(u"\t\t%s\n", f.GetString());
        text += u"\n";
    }
    return text;
}
