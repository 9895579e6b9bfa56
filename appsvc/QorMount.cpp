// Snapshot mounts through the Qormount driver (QorMount.h).
#include "QorMount.h"
#include "QorDebug.h"
#include "QorPub2Module.h"
#include "QorServ.h"
#include "QorSys.h"
#include <cstring>
#include <string>

namespace {

// Given as the trace code after a failed system call, where this module has no error code of its
// own to report.
constexpr DWORD kLastError = 0xFFFFFFFF;

// The record's path as far as its terminator (the whole field when there is none).
std::u16string PathOf(const _MOUNT_INFORMATION* m) {
    // The bound is tested before the character is read. The copy has a terminator of its own,
    // which the traces' "%s" needs.
    DWORD n = 0;
    while (n < QOR_MOUNT_PATH_CHARS && m->path[n]) ++n;
    return std::u16string(m->path, n);
}

// The letter as a printable character.
WCHAR Shown(WCHAR c) {
    // A record that was never filled has letter 0, which would cut the trace line short; it is
    // shown as '?'.
    return c >= 0x20 ? c : u'?';
}

CString DriveName(WCHAR letter) {
    // Gives "X:" without a backslash, the form DefineDosDeviceW requires.
    WCHAR s[3] = {letter, u':', 0};
    return CString(s);
}

CString VolumeName(WCHAR letter) {
    // Gives "\\.\X:", which opens the volume itself; with a backslash at the end it would name the
    // root directory.
    return CString(u"\\\\.\\") + DriveName(letter);
}

// The direct way: inside the recovery console, and on Windows 2000 and XP.
bool DirectWay() {
    // Where this is false, the public mount, unmount and status calls go through the service's
    // control object and do not open the driver in this process.
    return Pub2IsWinpe() || QorOsIs2000() || QorOsIsXP();
}

// Failure is null, not INVALID_HANDLE_VALUE, so callers test with "!h"; the last error is then
// ERR_MOUNT_DRIVER_OPEN, set after the trace so that tracing cannot replace it. The caller closes
// the handle.
HANDLE OpenDriver() {
    HANDLE h = CreateFileW(QOR_MOUNT_DEVICE, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        QOR_TRACE(TRACE_ERROR, ERR_MOUNT_DRIVER_OPEN, u"Open device '%s' failed.", QOR_MOUNT_DEVICE);
        SetLastError(ERR_MOUNT_DRIVER_OPEN);
        return nullptr;
    }
    return h;
}

// Tells whether a driver of exactly the expected version answers. An older or newer one counts as
// a failure, which makes QorStartDriver install the shipped file over it.
BOOL CheckDriver() {
    HANDLE h = OpenDriver();
    if (!h) return FALSE;
    DWORD in = 0, version = 0, got = 0;
    if (!DeviceIoControl(h, IOCTL_QOR_GET_VERSION, &in, sizeof in, &version, sizeof version, &got, nullptr)) {
        QOR_TRACE(TRACE_ERROR, kLastError, u"Get driver version failed");
        // A failed query goes on to the comparison with version 0, so it is reported as a wrong
        // version too.
        version = 0;
    }
    CloseHandle(h);
    if (version == QOR_MOUNT_DRIVER_VERSION) return TRUE;
    QOR_TRACE(TRACE_ERROR, ERR_MOUNT_DRIVER_VERSION, u"Driver version incorrect, %d!=%d", (int)version,
              (int)QOR_MOUNT_DRIVER_VERSION);
    SetLastError(ERR_MOUNT_DRIVER_VERSION);
    return FALSE;
}

// Returns TRUE only when the service was seen stopped. A service that does not exist gives FALSE
// as well, so a caller cannot tell "not installed" from "still running".
BOOL StopDriver() {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm) {
        QOR_TRACE(TRACE_ERROR, kLastError, u"Open sc manager failed.");
        return FALSE;
    }
    SC_HANDLE svc = OpenServiceW(scm, QOR_MOUNT_SERVICE, SERVICE_ALL_ACCESS);
    if (!svc) {
        QOR_TRACE(TRACE_ERROR, kLastError, u"Open service '%s' failed.", QOR_MOUNT_SERVICE);
        CloseServiceHandle(scm);
        return FALSE;
    }
    SERVICE_STATUS st{};
    bool read = QueryServiceStatus(svc, &st) != FALSE;
    if (!read) QOR_TRACE(TRACE_ERROR, kLastError, u"Query status of service '%s' failed.", QOR_MOUNT_SERVICE);
    if (read && st.dwCurrentState != SERVICE_STOPPED) {
        SERVICE_STATUS stop{};
        // The result is not looked at, since the states polled below decide. There are up to five
        // queries 200 ms apart, so a driver that will not unload costs about a second.
        ControlService(svc, SERVICE_CONTROL_STOP, &stop);
        for (int i = 0; i < 5; ++i) {
            if (!QueryServiceStatus(svc, &st)) {
                QOR_TRACE(TRACE_ERROR, kLastError, u"Query status of service '%s' failed. i=%d", QOR_MOUNT_SERVICE,
                          i);
                read = false;
                break;
            }
            if (st.dwCurrentState == SERVICE_STOPPED) break;
            Sleep(200);
        }
    }
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    QOR_TRACE(TRACE_INFO, 0, u"Status of service '%s' is: %u", QOR_MOUNT_SERVICE, (unsigned)st.dwCurrentState);
    return read && st.dwCurrentState == SERVICE_STOPPED;
}

// Replaces the service entry instead of reusing it: stop, delete, create, start. This way the
// entry always names the driver file in the current host folder.
BOOL InstallDriver() {
    // The result is ignored, because on a first installation there is nothing to stop.
    StopDriver();
    const CString file = Pub2HostFolder() + QOR_MOUNT_DRIVER_FILE;
    // Checked before the old entry is deleted, so a missing file does not also cost the existing
    // registration. A directory of that name is refused too.
    const DWORD attrs = GetFileAttributesW(file);
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        QOR_TRACE(TRACE_ERROR, ERR_MOUNT_DRIVER_MISSING, u"Driver '%s' not found.", (const WCHAR*)file);
        SetLastError(ERR_MOUNT_DRIVER_MISSING);
        return FALSE;
    }
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm) {
        QOR_TRACE(TRACE_ERROR, kLastError, u"Open sc manager failed.");
        return FALSE;
    }
    if (SC_HANDLE old = OpenServiceW(scm, QOR_MOUNT_SERVICE, SERVICE_ALL_ACCESS)) {
        const BOOL deleted = DeleteService(old);
        QOR_TRACE(TRACE_INFO, 0, u"Delete service '%s' is: %d", QOR_MOUNT_SERVICE, (int)deleted);
        // DeleteService only marks the entry; it goes away once the last handle is closed and the
        // driver has stopped. Without this close and the pause, CreateServiceW could fail because
        // the name is still marked for deletion.
        CloseServiceHandle(old);
        Sleep(500);
    }
    SC_HANDLE svc = CreateServiceW(scm, QOR_MOUNT_SERVICE, QOR_MOUNT_SERVICE, SERVICE_ALL_ACCESS,
                                   SERVICE_KERNEL_DRIVER, SERVICE_SYSTEM_START, SERVICE_ERROR_NORMAL, file, nullptr,
                                   nullptr, nullptr, nullptr, nullptr);
    if (!svc) {
        QOR_TRACE(TRACE_ERROR, kLastError, u"Create service '%s' failed, Path=%s", QOR_MOUNT_SERVICE,
                  (const WCHAR*)file);
        CloseServiceHandle(scm);
        return FALSE;
    }
    // The entry is a system-start driver, which Windows loads at boot; starting it here makes it
    // usable without a restart.
    const BOOL started = StartServiceW(svc, 0, nullptr);
    // Taken at once, because the trace and the closing of the handles may change the last error
    // before the caller reads it.
    const DWORD err = GetLastError();
    QOR_TRACE(TRACE_INFO, 0, u"Start service '%s' is: %d", QOR_MOUNT_SERVICE, (int)started);
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    SetLastError(err);
    return started;
}

// Creates the install marker again: null when that fails; *existed tells whether it was there already.
HANDLE GetInstallMutex(bool* existed) {
    // The mutex is never owned; its existence is the signal. CreateMutexW returns a handle in both
    // cases, and only the last error, read before any other call, tells them apart. The name lives
    // until its last handle is closed, so a process that dies leaves no marker behind.
    HANDLE h = CreateMutexW(nullptr, FALSE, QOR_MOUNT_INSTALL_MUTEX);
    *existed = h && GetLastError() == ERROR_ALREADY_EXISTS;
    return h;
}

BOOL BadParams(const _MOUNT_INFORMATION* info, DWORD size) {
    // Traces the pointer's value without following it, so it may be null. Returning FALSE lets
    // callers end with "return BadParams(...)".
    QOR_TRACE(TRACE_ERROR, ERROR_INVALID_PARAMETER, u"Invalid params, pMntInfo=0x%p, Size=%d", (const void*)info,
              (int)size);
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

void RemoveDrive(WCHAR letter) {
    // Without a target this removes the letter's current definition. It may change the last error,
    // so callers set theirs afterwards.
    DefineDosDeviceW(DDD_REMOVE_DEFINITION, DriveName(letter), nullptr);
}

// The service's control object; null (traced) while the client is not connected.
ICtrl* ServiceCtrl() {
    ICtrl* c = QorServCtrl();
    if (!c) QOR_TRACE(TRACE_ERROR, 0, u"Com service not init");
    return c;
}

// A call through the service: TRUE when it succeeded; else its HRESULT is the last error.
BOOL Served(HRESULT hr) {
    if (SUCCEEDED(hr)) return TRUE;
    // The caller then finds an HRESULT in the last error, not a plain Windows error code as on the
    // direct way.
    SetLastError((DWORD)hr);
    return FALSE;
}

} // namespace

// Makes sure the right driver runs, installing it if needed, with one process installing at a
// time. Each of up to three passes first checks the driver; if that fails, the process either
// creates the marker and installs, or finds the marker taken and waits for it to go. Success is
// reported only from a check, not from the installation alone.
BOOL QorStartDriver() {
    HANDLE marker = nullptr;
    BOOL ok = FALSE;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (CheckDriver()) {
            QOR_TRACE(TRACE_INFO, 0, u"Start driver successful");
            ok = TRUE;
            break;
        }
        // Our own handle from an earlier pass must go first. It would keep the name alive,
        // GetInstallMutex would report it as existing, and this process would wait for itself.
        if (marker) CloseHandle(marker);
        bool existed = false;
        marker = GetInstallMutex(&existed);
        if (!marker) {
            QOR_TRACE(TRACE_ERROR, kLastError, u"Create mutex failed");
            break;
        }
        if (!existed) {
            if (!InstallDriver()) break;
            // The marker stays held through the next check, so others keep waiting until the new
            // driver has been tried.
            continue;
        }
        // Another process installs: wait for its marker to go.
        bool gone = false;
        // Up to 20 pauses of 200 ms, 4 seconds in all, with a new look after each but the last.
        for (int wait = 1; wait <= 20 && !gone; ++wait) {
            Sleep(200);
            if (wait == 20) break;
            // Our handle also keeps the name alive, so it has to be closed before creating the
            // marker again can show whether the other process is done.
            CloseHandle(marker);
            marker = GetInstallMutex(&existed);
            if (!marker) {
                QOR_TRACE(TRACE_ERROR, kLastError, u"Create mutex failed");
                break;
            }
            gone = !existed;
        }
        if (!gone) break;
    }
    if (!ok) {
        // Saved around the trace, so the caller gets the reason from the step that failed.
        const DWORD err = GetLastError();
        QOR_TRACE(TRACE_ERROR, 0, u"Start driver failed");
        SetLastError(err);
    }
    if (marker) {
        const DWORD err = GetLastError();
        CloseHandle(marker);
        SetLastError(err);
    }
    return ok;
}

BOOL InternalMount(_MOUNT_INFORMATION* info, DWORD size, DWORD index) {
    // The letter must be one the driver can serve, and the path must end inside the record.
    if (!info || size != QOR_MOUNT_INFO_SIZE || info->drive_letter < u'A' || info->drive_letter > u'Z' ||
        !QorMountPathEnds(*info))
        return BadParams(info, size);
    // Only 'A' to 'Z' get this far; a lower-case letter is refused here, while InternalUnmount
    // takes both.
    const WCHAR letter = info->drive_letter;
    const CString volume = VolumeName(letter);
    // A probe: if the volume opens, the letter is already in use and mounting over it would hide
    // what is there.
    HANDLE v = CreateFileW(volume, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (v != INVALID_HANDLE_VALUE) {
        CloseHandle(v);
        QOR_TRACE(TRACE_ERROR, ERROR_ALREADY_EXISTS, u"Volume '%s' already exist", (const WCHAR*)volume);
        SetLastError(ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    HANDLE h = OpenDriver();
    if (!h) {
        // Clears a definition of the letter that has no openable volume behind it. The error is
        // set again afterwards, as the removal may overwrite it.
        RemoveDrive(letter);
        SetLastError(ERR_MOUNT_DRIVER_OPEN);
        return FALSE;
    }
    DWORD got = 0;
    // The record is both input and output, so the driver's answer, including its error field,
    // replaces the caller's data.
    BOOL sent = DeviceIoControl(h, IOCTL_QOR_PART_OPEN, info, size, info, size, &got, nullptr);
    if (!sent || info->error != 0) {
        // The request can fail in two ways: the call itself, with the reason in the last error, or
        // the driver's work, with the reason in the record.
        const DWORD err = sent ? info->error : GetLastError();
        QOR_TRACE(TRACE_ERROR, err, u"IOCTL_QOR_PART_OPEN failed");
        CloseHandle(h);
        RemoveDrive(letter);
        SetLastError(err);
        return FALSE;
    }
    // The driver's device for this index; with index 1 the name is the prefix followed by "1". The
    // raw flag below makes Windows take it as a device path instead of converting it from a DOS
    // path.
    const CString target = qor_format(u"%s%u", QOR_MOUNT_DEVICE_PREFIX, (unsigned)index);
    if (!DefineDosDeviceW(DDD_RAW_TARGET_PATH, DriveName(letter), target)) {
        const DWORD err = GetLastError();
        QOR_TRACE(TRACE_ERROR, err, u"Add dos device failed");
        // Nothing may stay mounted in the driver without its letter.
        _MOUNT_INFORMATION close = *info;
        // Works on a copy, so the driver's answer to the close does not change the caller's
        // record.
        DeviceIoControl(h, IOCTL_QOR_PART_CLOSE, &close, sizeof close, &close, sizeof close, &got, nullptr);
        CloseHandle(h);
        SetLastError(err);
        return FALSE;
    }
    CloseHandle(h);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL InternalUnmount(_MOUNT_INFORMATION* info, DWORD size) {
    if (!info || size != QOR_MOUNT_INFO_SIZE ||
        !((info->drive_letter >= u'A' && info->drive_letter <= u'Z') ||
          (info->drive_letter >= u'a' && info->drive_letter <= u'z')))
        return BadParams(info, size);
    const WCHAR letter = info->drive_letter;
    const CString volume = VolumeName(letter);
    // Write access is asked for as well, which locking a volume requires.
    HANDLE v = CreateFileW(volume, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (v == INVALID_HANDLE_VALUE) {
        QOR_TRACE(TRACE_ERROR, kLastError, u"Open volume '%s' failed", (const WCHAR*)volume);
        return FALSE;
    }
    DWORD got = 0;
    // A failed lock means that files are still open there. It is only a warning, since a dismount
    // goes ahead without the lock and makes those handles invalid.
    const BOOL locked = DeviceIoControl(v, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr);
    if (!locked) QOR_TRACE(TRACE_WARN, kLastError, u"Lock volume '%s' failed", (const WCHAR*)volume);
    const BOOL dismounted = DeviceIoControl(v, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr);
    DWORD err = GetLastError();
    if (!dismounted) QOR_TRACE(TRACE_ERROR, kLastError, u"Dismount volume '%s' failed", (const WCHAR*)volume);
    if (locked && !DeviceIoControl(v, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr))
        QOR_TRACE(TRACE_WARN, kLastError, u"Unlock volume '%s' failed", (const WCHAR*)volume);
    CloseHandle(v);
    // Stops before the driver and the letter are touched, so a volume that is still mounted keeps
    // both.
    if (!dismounted) {
        SetLastError(err);
        return FALSE;
    }
    HANDLE h = OpenDriver();
    if (!h) return FALSE;
    const BOOL closed = DeviceIoControl(h, IOCTL_QOR_PART_CLOSE, info, size, info, size, &got, nullptr);
    err = closed ? ERROR_SUCCESS : GetLastError();
    if (!closed) QOR_TRACE(TRACE_ERROR, kLastError, u"IOCTL_QOR_PART_CLOSE failed");
    CloseHandle(h);
    // Done even when the driver refused the close, so no letter is left pointing at a dismounted
    // volume; the result still reports that refusal.
    if (!DefineDosDeviceW(DDD_REMOVE_DEFINITION, DriveName(letter), nullptr)) {
        QOR_TRACE(TRACE_ERROR, kLastError, u"Remove dos device failed");
        return FALSE;
    }
    SetLastError(err);
    return closed;
}

// Returns no value: the outcome is in *state, which is also set for bad parameters as long as the
// pointer is not null.
void InternalMountStatus(_MOUNT_INFORMATION* info, DWORD size, DWORD* state) {
    if (!info || size != QOR_MOUNT_INFO_SIZE || !state) {
        BadParams(info, size);
        if (state) *state = QOR_MOUNT_STATE_BAD_PARAMS;
        return;
    }
    HANDLE h = OpenDriver();
    if (!h) {
        *state = QOR_MOUNT_STATE_NO_DRIVER;
        return;
    }
    DWORD got = 0;
    // The driver takes no input here. Whether something is mounted is told by how many bytes it
    // returns, not by the record's content.
    if (!DeviceIoControl(h, IOCTL_QOR_PART_QUERY, nullptr, 0, info, size, &got, nullptr)) {
        QOR_TRACE(TRACE_ERROR, kLastError, u"IOCTL_QOR_PART_QUERY failed");
        *state = QOR_MOUNT_STATE_QUERY_FAILED;
    } else {
        *state = got >= QOR_MOUNT_QUERY_MOUNTED_BYTES ? QOR_MOUNT_STATE_MOUNTED : QOR_MOUNT_STATE_NONE;
    }
    CloseHandle(h);
}

BOOL QorMountDrive(_MOUNT_INFORMATION* info, DWORD size) {
    BOOL ok = FALSE;
    if (DirectWay())
        ok = InternalMount(info, size, 1);
    else if (ICtrl* c = ServiceCtrl())
        ok = Served(c->Mount(1, info, size, 0));
    // A call that went through may still carry the driver's error in the record, so both have to
    // be good.
    if (ok && info && info->error == 0) return TRUE;
    const DWORD err = GetLastError();
    if (info)
        QOR_TRACE(TRACE_ERROR, 0,
                  u"Mount drive %c: failed, error=%d, snap_seq=%d, signature=%d, min_seq=%d, max_seq=%d, path=%s",
                  Shown(info->drive_letter), (int)info->error, (int)info->snap_seq, (int)info->signature,
                  (int)info->min_seq, (int)info->max_seq, PathOf(info).c_str());
    SetLastError(err);
    return FALSE;
}

BOOL QorUnmountDrive(WCHAR letter) {
    _MOUNT_INFORMATION m;
    // Only the letter is filled in; the zeroed rest also keeps the trace below from showing stray
    // memory.
    memset(&m, 0, sizeof m);
    m.drive_letter = letter;
    BOOL ok = FALSE;
    if (DirectWay())
        ok = InternalUnmount(&m, QOR_MOUNT_INFO_SIZE);
    else if (ICtrl* c = ServiceCtrl())
        ok = Served(c->Unmount(&m, QOR_MOUNT_INFO_SIZE, 0));
    // InternalUnmount looks only at whether the close request went through; the driver's own error
    // is checked here.
    if (ok && m.error == 0) return TRUE;
    const DWORD err = GetLastError();
    QOR_TRACE(TRACE_ERROR, 0,
              u"Unmount drive %c: failed, drive_letter=%c, error=%d, snap_seq=%d, signature=%d, min_seq=%d, "
              u"max_seq=%d, path=%s",
              Shown(letter), Shown(m.drive_letter), (int)m.error, (int)m.snap_seq, (int)m.signature, (int)m.min_seq,
              (int)m.max_seq, PathOf(&m).c_str());
    SetLastError(err);
    return FALSE;
}

// Returns the letter of the mounted snapshot, or 0. Record and state start at zero, so a service
// that is not connected leaves no letter and also gives 0.
WCHAR QorGetMountedDrive() {
    _MOUNT_INFORMATION m;
    memset(&m, 0, sizeof m);
    DWORD state = 0;
    if (DirectWay())
        InternalMountStatus(&m, QOR_MOUNT_INFO_SIZE, &state);
    else if (ICtrl* c = ServiceCtrl())
        c->MountStatus(&m, QOR_MOUNT_INFO_SIZE, &state); // its result is not looked at: the state tells
    if (state == QOR_MOUNT_STATE_MOUNTED && m.drive_letter) return m.drive_letter;
    QOR_TRACE(TRACE_WARN, 0,
              u"MountStatus failed, State=%d, drive_letter=%c, error=%d, snap_seq=%d, signature=%d, min_seq=%d, "
              u"max_seq=%d, path=%s",
              (int)state, Shown(m.drive_letter), (int)m.error, (int)m.snap_seq, (int)m.signature, (int)m.min_seq,
              (int)m.max_seq, PathOf(&m).c_str());
    return 0;
}
