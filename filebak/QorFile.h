// The file-backup library QorFile: work objects that back up, restore and validate files, the
// descriptions of the backups in a folder, the no-compress lists, and browsing inside a backup.
//
// Every export returns BOOL or a pointer and leaves a Windows or own error code (QorError.h) in the
// thread's last error; every failure inside a work is traced and reported to the caller's sink.
#pragma once
#include "ArcFormat.h"
#include "ArcOwner.h"
#include "FindData.h"
#include <qorwin.h>

// Message codes of IQorNotify::Message: below 0x100 a box type whose answer is returned.
#ifndef QOR_MSGBOX_TYPE_DEFINED
#define QOR_MSGBOX_TYPE_DEFINED
enum MSGBOX_TYPE {
    MSGBOX_ERROR = 0,
    MSGBOX_WARNING = 1,
    MSGBOX_INFO = 2,
    MSGBOX_CONFIRM = 3,
    MSGBOX_RETRY = 4, // answers: Retry (4), Ignore (5), Cancel (2)
    MSGBOX_SYSERROR = 5,
};
#endif
// NOTIFY_ERROR 0x100, NOTIFY_WARNING 0x101, NOTIFY_INFO 0x102, NOTIFY_STATUS 0x103 (ArcOwner.h).

// The caller's sink. The caller owns it and keeps it alive until Finished has returned; every call comes
// from the work thread.
class IQorNotify {
public:
    // A message; for codes below 0x100 the answer (4 Retry, 2 Cancel, anything else Ignore).
    virtual int Message(UINT code, const WCHAR* text) = 0;
    // position = (percent of the current item << 16) | percent of the whole work; seconds left.
    virtual int Progress(int position, int seconds) = 0;
    // The work has ended; nonzero = success. The work object may be destroyed from here.
    virtual void Finished(int result) = 0;

protected:
    ~IQorNotify() = default;
};

// A work object made by QorCreateWork.
class IQorWork {
public:
    // Checks the request on the caller's thread and starts the work thread (ERR_RUNNING while it runs).
    virtual BOOL Start(void* request, IQorNotify* sink) = 0;
    // Asks the work to end (it ends with result 0); does not wait.
    virtual BOOL Stop() = 0;
    virtual BOOL IsRunning() = 0;
    virtual ~IQorWork() = default;
    virtual BOOL BeforeWork(void* request) = 0;
    virtual int DoWork() = 0;
    virtual int AfterWork(int result) = 0;
};

// How a work ended, beside the result that Finished gets (nonzero for both of the first two): readable with
// QorGetWorkOutcome from Finished on, until the work is started again or destroyed.
#define FILEWORK_SUCCEEDED 0 // every item done
#define FILEWORK_COMPLETED_WITH_ERRORS                                                                       \
    1                          // the work ran to its end, but items failed (their error lines
                               // were sent) and were left out
#define FILEWORK_FAILED (-1)   // an error ended the work
#define FILEWORK_CANCELED (-2) // Stop ended it

struct FILEWORK_OUTCOME {
    int result = FILEWORK_FAILED; // FILEWORK_*
    DWORD failedItems = 0;        // files and folders that failed while the work went on
    DWORD error = 0;              // the cause: of the first failed item, else of the failure that ended it
    CString item;                 // the path of the first failed item (empty when none failed)
};

// QorCreateWork types.
#define WORK_BACKUP 0
#define WORK_RESTORE 1
#define WORK_VALIDATE 2

// ExcludeFlag bits.
#define EXCLUDE_SYSTEM 0x1u
#define EXCLUDE_HIDDEN 0x2u
#define EXCLUDE_TYPE 0x4u

// The request of a backup (WORK_BACKUP); read only while Start runs.
struct _FILE_BACKUP_SETTING_ {
    const WCHAR* Path;        // folder of the archive; must exist
    const WCHAR* Basename;    // base name of the volume files
    const WCHAR* ListFile;    // selection list file (root element "QorFile")
    DWORD ExcludeFlag;        // EXCLUDE_*
    const WCHAR* ExcludeType; // extensions separated by "." (tmp.bak)
    UINT64 MaxFileSize;       // volume size; below 1,024 taken as 1,024
    BYTE OverWrite;           // not read
    BYTE BackType;            // FILEBAK_BASELINE, FILEBAK_INCREMENTAL, FILEBAK_DIFFERENTIAL
    BYTE CompressLevel;       // 0 none, 1 normal, 2 high; above 2 taken as 1
    const WCHAR* Comment;     // at most ARC_MAX_COMMENT_CHARS (30,720) characters
};
using FILE_BACKUP_SETTING = _FILE_BACKUP_SETTING_;

// Overwrite modes of a restore.
#define OVERWRITE_ALWAYS 0
#define OVERWRITE_OLDER 1
#define OVERWRITE_NEVER 2

// The request of a restore or validation (WORK_RESTORE, WORK_VALIDATE); read only while Start runs.
struct _FILE_RESTORE_SETTING_ {
    const WCHAR* Path;     // folder of the backup; must exist
    const WCHAR* Basename; // file name of the backup's main volume, with ".vyx"
    const WCHAR* ListFile; // restore only: selection list file
    BYTE OverWrite;        // restore only: OVERWRITE_*
    const WCHAR* DestPath; // restore only: destination folder; empty: the backed-up paths
};
using FILE_RESTORE_SETTING = _FILE_RESTORE_SETTING_;

// One backup, or one of its volume files.
struct BAKFILE_INFO {
    CString folder;     // QorGetFileBakInfo only
    CString baseName;   // QorGetFileBakInfo only
    CString volumeFile; // base name, volume number, ".vyx"
    WORD kind = 2;
    WORD verMajor = 0;
    WORD verMinor = 0;
    UINT64 backupTime = 0; // FILETIME, local time
    BYTE backupType = 0;
    BYTE compressLevel = 0;
    int volume = -1;
    int firstVolume = -1; // -1 when the described file is not the main volume
    int mainVolume = -1;
    CString comment;
};

// tagQORFINDDATA: one entry found inside a backup (FindData.h).

// A find handle: a private copy of one backup's directory.
using HQORFIND = void*;

// Work objects.
QORAPI IQorWork* QorCreateWork(DWORD type);
QORAPI BOOL QorDestroyWork(IQorWork* work);
// How a work that has ended went. FALSE: ERROR_INVALID_PARAMETER for NULL or a work that has not run,
// ERR_RUNNING while it runs.
QORAPI BOOL QorGetWorkOutcome(IQorWork* work, FILEWORK_OUTCOME* outcome);

// Backups in a folder.
QORAPI BOOL QorGetOverWriteFiles(const WCHAR* folder, const WCHAR* baseName, CAtlArray<CString>& files);
QORAPI BOOL QorGetAllBakInfo(const WCHAR* folder, const WCHAR* baseName, CAtlArray<BAKFILE_INFO*>& infos);
QORAPI BOOL QorFreeAllBakInfo(CAtlArray<BAKFILE_INFO*>& infos);
QORAPI BOOL QorGetFileBakInfo(const WCHAR* path, BAKFILE_INFO& info);

// Browsing a backup (by the path of its main volume).
QORAPI HQORFIND QorFindOpen(const WCHAR* path);
QORAPI BOOL QorFindFirst(HQORFIND find, const WCHAR* folder, tagQORFINDDATA* data);
QORAPI BOOL QorFindNext(HQORFIND find, tagQORFINDDATA* data);
QORAPI BOOL QorFindClose(HQORFIND find);

// The no-compress lists (Settings.ini section ComprFileType).
QORAPI CString QorGetComprFileType(UINT index, BOOL builtIn);
QORAPI BOOL QorSetComprFileType(UINT index, const WCHAR* list);
