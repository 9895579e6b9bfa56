// The exports of QorFile: work objects, the backups of a folder, the no-compress lists, and the library
// start.
#include "QorFile.h"
#include "BakFile.h"
#include "QorBackup.h"
#include "QorCfg.h"
#include "QorDebug.h"
#include "QorError.h"
#include "QorFileStrings.h"
#include "QorFind.h"
#include "QorLang.h"
#include "QorRestore.h"
#include <algorithm>
#include <new>

namespace {

// Runs while the library loads: the privileges of a backup program (refused ones are no obstacle), the
// mapping granularity of the directory files and the translated texts.
__attribute__((constructor)) void QorFileAttach() {
    // Only the two privilege calls stand inside this save and restore, so a refused privilege
    // leaves no code behind in the last error of the thread that loads the library.
    DWORD e = GetLastError();
    QorEnablePrivilege(u"SeBackupPrivilege", TRUE);
    QorEnablePrivilege(u"SeRestorePrivilege", TRUE);
    SetLastError(e);
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    // Windows accepts the file offset of a mapped view only at multiples of the allocation
    // granularity (commonly 65,536 bytes, not the page size), so the value has to be known before
    // the first directory file is mapped.
    CDirFile::SetGranularity(info.dwAllocationGranularity);
    QorInitializeLang(QorFileStringTable(), u"QorFile.dll");
}

__attribute__((destructor)) void QorFileDetach() {
    QorUninitializeLang(QorFileStringTable());
}

// Fills an item from an opened main volume.
void FillInfo(CVolFile& vol, BAKFILE_INFO& info) {
    // The volume must still be open, since the header and the comment are read from it here; it is
    // closed on return. folder and baseName are left as they were, because only QorGetFileBakInfo
    // fills them.
    const VolHdr& v = vol.GetVolHdr();
    info.volumeFile.Format(u"%s%d%s", vol.GetBaseName(), vol.GetMainVolume(), ARC_EXTENSION);
    info.kind = 2;
    info.verMajor = v.versionMajor;
    info.verMinor = v.versionMinor;
    info.backupTime = v.backupTime;
    info.backupType = v.backupType;
    info.compressLevel = v.compressLevel;
    info.volume = vol.GetMainVolume();
    info.firstVolume = vol.GetFirstVolume();
    info.mainVolume = vol.GetMainVolume();
    CString comment;
    // A comment that cannot be read is no failure: info.comment keeps its value, and the caller's
    // last error is put back after both the read and the close.
    DWORD e = GetLastError();
    if (vol.GetComment(comment)) info.comment = comment;
    vol.CloseVolume();
    SetLastError(e);
}

} // namespace

// The caller owns the object and gives it back through QorDestroyWork. Restore and validation
// share one class, which is told by the type which of the two it is to do.
IQorWork* QorCreateWork(DWORD type) {
    CQorWork* work = nullptr;
    switch (type) {
    case WORK_BACKUP:
        work = new (std::nothrow) CQorBackup;
        break;
    case WORK_RESTORE:
    case WORK_VALIDATE:
        work = new (std::nothrow) CQorRestore((int)type);
        break;
    default:
        QOR_TRACE(TRACE_ERROR, ERROR_INVALID_PARAMETER, u"Invalid Type=%d", (int)type);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!work) {
        QOR_TRACE(TRACE_ERROR, ERROR_OUTOFMEMORY, u"Out of memory");
        SetLastError(ERROR_OUTOFMEMORY);
        return nullptr;
    }
    QOR_TRACE(TRACE_INFO, 0, u"Create Type=%d Workobj=0x%p", (int)type, (const void*)work);
    return work;
}

// A running work is refused, not waited for. Stop only asks for the end, so a caller that wants to
// delete early calls Stop, waits for Finished and then comes here.
BOOL QorDestroyWork(IQorWork* work) {
    if (!work) return TRUE;
    if (work->IsRunning()) {
        QOR_TRACE(TRACE_WARN, ERR_RUNNING, u"Workobj=0x%p is running", (const void*)work);
        SetLastError(ERR_RUNNING);
        return FALSE;
    }
    QOR_TRACE(TRACE_INFO, 0, u"Delete Workobj=0x%p", (const void*)work);
    delete work;
    return TRUE;
}

BOOL QorGetWorkOutcome(IQorWork* work, FILEWORK_OUTCOME* outcome) {
    // The cast gives null both for a null pointer and for an IQorWork that is not one of the
    // library's own, so the single test below covers both.
    auto* w = dynamic_cast<CQorWork*>(work);
    if (!w || !outcome) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return w->GetOutcome(*outcome);
}

BOOL QorGetOverWriteFiles(const WCHAR* folder, const WCHAR* baseName, CAtlArray<CString>& files) {
    CString dir(folder), base(baseName);
    // The length is tested first because an empty string has no last character to look at.
    if (!dir.IsEmpty() && dir[dir.GetLength() - 1] != u'\\') dir += u'\\';
    CQorFind::ScanVolumes(dir, base, [&](const CString& name, const CString& file) {
        // Every volume file counts here, not just main volumes. The names are added behind what
        // the array already holds.
        if (CQorFind::VolumeSuffix(name, base) >= 0) files.Add(file);
        return true;
    });
    if (files.IsEmpty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

BOOL QorFreeAllBakInfo(CAtlArray<BAKFILE_INFO*>& infos) {
    for (BAKFILE_INFO* info : infos) delete info;
    infos.RemoveAll();
    return TRUE;
}

// The array owns its items: those of an earlier call are deleted first, even when this call then
// fails. It must therefore be empty or hold items made with new.
BOOL QorGetAllBakInfo(const WCHAR* folder, const WCHAR* baseName, CAtlArray<BAKFILE_INFO*>& infos) {
    QorFreeAllBakInfo(infos);
    // The test for the last character below has no check for an empty string, so it relies on a
    // root having been found here.
    if (!CQorFind::SkipRoot(folder)) return FALSE;
    CString dir(folder), base(baseName);
    if (dir[dir.GetLength() - 1] != u'\\') dir += u'\\';
    CVolFile vol(nullptr);
    CQorFind::ScanVolumes(dir, base, [&](const CString& name, const CString&) {
        BOOL header = TRUE;
        // Only a main volume brings back header as TRUE, so a backup of several volumes gives one
        // item. Files that do not open or report another base name are passed over without an
        // error.
        if (vol.OpenArchive(dir, name, header) < 0 || !header ||
            !qor_iequal(vol.GetBaseName().str(), base.str()))
            return true;
        auto* info = new (std::nothrow) BAKFILE_INFO;
        if (!info) {
            QOR_TRACE(TRACE_ERROR, ERROR_OUTOFMEMORY, u"Out of memory");
            return false;
        }
        FillInfo(vol, *info);
        infos.Add(info);
        return true;
    });
    vol.Reset();
    // A folder listing need not follow the numbers (docs10 can come before docs2), so the items
    // are put in order by main volume number.
    std::stable_sort(infos.begin(), infos.end(), [](const BAKFILE_INFO* a, const BAKFILE_INFO* b) {
        return a->mainVolume < b->mainVolume;
    });
    if (infos.IsEmpty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    // Files passed over during the scan may have left an error code, which would be misleading
    // after a success.
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL QorGetFileBakInfo(const WCHAR* path, BAKFILE_INFO& info) {
    CString folder, name;
    if (!CQorFind::ParsePath(path, folder, name)) return FALSE;
    CVolFile vol(nullptr);
    BOOL header = TRUE;
    int number = vol.OpenArchive(folder, name, header);
    if (number < 0) return FALSE;
    info.folder = folder;
    info.baseName = vol.GetBaseName();
    if (header) {
        FillInfo(vol, info);
        vol.Reset();
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }

    // A middle volume: described by the main volume of the same backup (same base name and time).
    const VolHdr own = vol.GetVolHdr();
    const CString base = vol.GetBaseName();
    bool found = false;
    CVolFile other(nullptr);
    CQorFind::ScanVolumes(folder, base, [&](const CString& candidate, const CString&) {
        BOOL h = TRUE;
        // Backups of one folder can share a base name, so the time has to match as well: with
        // docs0 and docs1 from one run and docs2 from the next, docs0 must find docs1 and not
        // docs2.
        if (other.OpenArchive(folder, candidate, h) < 0 || !h ||
            !qor_iequal(other.GetBaseName().str(), base.str()) ||
            other.GetVolHdr().backupTime != own.backupTime)
            return true;
        FillInfo(other, info);
        found = true;
        return false;
    });
    other.Reset();
    vol.Reset();
    // Without the main volume, the volume's own header is the only source left; mainVolume and the
    // comment then stay as the caller passed them.
    if (!found) {
        info.verMajor = own.versionMajor;
        info.verMinor = own.versionMinor;
        info.backupTime = own.backupTime;
        info.backupType = own.backupType;
        info.compressLevel = own.compressLevel;
    }
    // FillInfo has described the main volume, so the fields of the file itself are set afterwards.
    // For docs0 of a backup that ends in docs1 this gives volume 0 and docs0.vyx, while mainVolume
    // stays 1.
    info.kind = 2;
    info.volume = number;
    info.volumeFile.Format(u"%s%d%s", base, number, ARC_EXTENSION);
    info.firstVolume = -1;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

CString QorGetComprFileType(UINT index, BOOL builtIn) {
    return CBakFile::GetComprFileType(index, builtIn);
}

BOOL QorSetComprFileType(UINT index, const WCHAR* list) {
    CQorCfg cfg(CBakFile::SettingsPath());
    CString key;
    key.Format(u"FileType%u", index);
    cfg.SetStringValue(u"ComprFileType", key, list);
    return TRUE;
}
