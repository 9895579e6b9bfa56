// The backup job: one snapshot of the selected partitions of the disk list into image volume files.
//
// The engine runs one job (backup, restore or validation) per process at a time; the request, the disk
// list and every piece of job state are module-wide while the job runs and are cleared when it ends. The
// end of a job is posted to the channel's owner window as WM_WORK_FINISHED.
#pragma once
#include "QorDisk.h"
#include "QorGui.h"
#include <qorwin.h>

#include <atomic>

// Kind of a new snapshot.
enum BACKUP_TYPE : int {
    BACKUP_TYPE_BASELINE = 1,     // every used sector
    BACKUP_TYPE_INCREMENTAL = 2,  // changes against the newest loaded snapshot that holds the partition
    BACKUP_TYPE_DIFFERENTIAL = 3, // changes against the newest loaded baseline that holds the partition
};

// Posted to owner_wnd when a job of this engine ends. wParam: FirstVolume after a successful backup,
// -1 after a failed or stopped one, 0 after a restore or validation; lParam 0.
#define WM_WORK_FINISHED (WM_USER + 1002)
static_assert(WM_WORK_FINISHED == 0x7EA);

// The request, owned by the caller and read through its pointer until WM_WORK_FINISHED.
struct _BACKUP_SETTING_ {
    CString Path;     // backup folder, ending in a backslash
    CString Basename; // base name of the volume files ("vxbackup")
    int bValidImage;  // the folder's snapshots are loaded in the image storage for this job
    BACKUP_TYPE BackType;
    int CompressLevel; // 0, 1 or 2
    CString Comment;   // the first 512 characters are stored
    int OverWrite;     // volumes numbered from 0, files of those names replaced
    INT64 MaxFileSize; // largest size of one volume file in bytes
    int bWinpe;        // inside the recovery console: no shadow copy
    int FirstVolume;   // output: the new snapshot's first volume, written at the start of the job
};
using BACKUP_SETTING = _BACKUP_SETTING_;

// Keeps the channel record, the shared message buffer (QOR_MSG_BUFFER_CHARS) and the reported flag for
// every later report of the library, and sets *reported to 0. Call it before any job.
extern "C" QORAPI void libqorbak_set_thread_gui(THREAD_GUI_DATA* gui, WCHAR* buffer, int* reported);

// Starts the backup on a worker thread (libqorpub_start_thread). FALSE at once for a NULL argument, or
// (reported) when the thread cannot be started; TRUE when it runs. The end arrives as WM_WORK_FINISHED.
extern "C" QORAPI BOOL QorStartBackup(_BACKUP_SETTING_* setting, _DISK_INFOMATION* disks);
// The same job on the calling thread. With a token, the read threads of the job impersonate it before
// they touch a disk (the caller keeps and closes it). FALSE for a NULL setting or list, else TRUE after
// the job whatever its outcome (the outcome is the message and FirstVolume).
extern "C" QORAPI BOOL QorBackupThread(_BACKUP_SETTING_* setting, _DISK_INFOMATION* disks, HANDLE token);

// ---- Inside the library ----

// The Settings.ini [Adjustment] keys, read before each backup.
struct BACKUP_ADJUSTMENT {
    BOOL BackupInDebug = FALSE;        // verify every unit before writing it
    BOOL BackupBySingleThread = FALSE; // read, compress and write on the backup thread alone
    BOOL SpeedImageRead = TRUE;        // read the parent snapshot ahead on a thread of its own
    BOOL GetRunListBeforeVss = FALSE;  // build the run lists before the shadow copy is taken
};
// Reads them from g_strAppPath's Settings.ini (bounds 0 to 1).
BACKUP_ADJUSTMENT qor_bak_read_adjustment();
// The settings of the running job.
const BACKUP_ADJUSTMENT& qor_bak_adjustment();
// The running job's request, disk list and token (NULL when no job runs / no token).
_BACKUP_SETTING_* qor_bak_setting();
_DISK_INFOMATION* qor_bak_disks();
HANDLE qor_bak_token();

// The channel kept by libqorbak_set_thread_gui.
THREAD_GUI_DATA* qor_bak_gui();
WCHAR* qor_bak_msg_buffer();
int* qor_bak_reported();

// error_count and stop_request are read and written by every thread of a job: always through these.
inline DWORD qor_bak_errors(THREAD_GUI_DATA* gui) {
    return gui ? std::atomic_ref<DWORD>(gui->error_count).load(std::memory_order_acquire) : 0;
}
inline void qor_bak_add_error(THREAD_GUI_DATA* gui) {
    if (gui) std::atomic_ref<DWORD>(gui->error_count).fetch_add(1, std::memory_order_acq_rel);
}
inline BOOL qor_bak_stop_requested(THREAD_GUI_DATA* gui) {
    return gui ? libqorpub_is_stop_requested(gui) : FALSE;
}
// Neither an error nor a stop: the job goes on.
inline bool qor_bak_going(THREAD_GUI_DATA* gui) {
    return qor_bak_errors(gui) == 0 && !qor_bak_stop_requested(gui);
}

// An engine error of the library: "%s(%d)-%s." (source unit, line, function) and the text into the
// message buffer, shown once per run by the reported-flag rule. Nothing without a channel.
template <class... A>
void qor_bak_error(const WCHAR* source, int line, const WCHAR* function, qor::fmt::WFormat<A...> format,
                   const A&... a) {
    libqorpub_report_engine_error(qor_bak_gui(), qor_bak_msg_buffer(), qor_bak_reported(), source, line,
                                  function, format, a...);
}
// A warning of the library: formatted the same way, shown every time (DLG_WARNING, OK).
void qor_bak_warning_v(const WCHAR* source, int line, const WCHAR* function, const WCHAR* format,
                       const qor::fmt::Arg* args, size_t count);
template <class... A>
void qor_bak_warning(const WCHAR* source, int line, const WCHAR* function, qor::fmt::WFormat<A...> format,
                     const A&... a) {
    const qor::fmt::Arg args[sizeof...(A) + 1] = {qor::fmt::make_arg(a)..., qor::fmt::Arg()};
    qor_bak_warning_v(source, line, function, format.str, args, sizeof...(A));
}
