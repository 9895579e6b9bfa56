// Snapshot mounts through the Qormount driver: the driver's record and control codes, and the exports
// that install and start the driver and mount, unmount and query a snapshot (directly, or through the
// service outside the recovery console on systems after XP).
#pragma once
#include <qorwin.h>
#include <cstddef>

#pragma pack(push, 1)
// The record exchanged with the driver in both directions, passed through the service unchanged.
struct _MOUNT_INFORMATION {
    WCHAR drive_letter; // the letter of the mounted volume
    DWORD error;        // set by the driver; 0 = success
    DWORD snap_seq;     // the snapshot: its first volume
    BYTE reserved1[8];  // the driver's: the partition's first sector (u64); this library leaves it alone
    DWORD signature;    // the storage's signature
    DWORD min_seq;      // volume range
    DWORD max_seq;
    BYTE reserved2[4];
    WCHAR path[1007]; // zero-terminated path of a volume of the storage
};
#pragma pack(pop)
static_assert(sizeof(_MOUNT_INFORMATION) == 2048);
static_assert(offsetof(_MOUNT_INFORMATION, drive_letter) == 0x00);
static_assert(offsetof(_MOUNT_INFORMATION, error) == 0x02);
static_assert(offsetof(_MOUNT_INFORMATION, snap_seq) == 0x06);
static_assert(offsetof(_MOUNT_INFORMATION, reserved1) == 0x0A);
static_assert(offsetof(_MOUNT_INFORMATION, signature) == 0x12);
static_assert(offsetof(_MOUNT_INFORMATION, min_seq) == 0x16);
static_assert(offsetof(_MOUNT_INFORMATION, max_seq) == 0x1A);
static_assert(offsetof(_MOUNT_INFORMATION, reserved2) == 0x1E);
static_assert(offsetof(_MOUNT_INFORMATION, path) == 0x22);

#define QOR_MOUNT_INFO_SIZE 2048u
#define QOR_MOUNT_PATH_CHARS 1007u

// Mount states of the status query.
#define QOR_MOUNT_STATE_NO_DRIVER 1    // the driver cannot be opened
#define QOR_MOUNT_STATE_QUERY_FAILED 2 // the status request failed
#define QOR_MOUNT_STATE_MOUNTED 3      // a snapshot is mounted (the record is filled)
#define QOR_MOUNT_STATE_BAD_PARAMS 4   // bad parameters
#define QOR_MOUNT_STATE_NONE 5         // nothing is mounted

// Control codes: device type 0x8000, functions 0x800 to 0x803, buffered, read access.
#define QOR_MOUNT_DEVICE_TYPE 0x8000
#define IOCTL_QOR_PART_OPEN 0x80006000u
#define IOCTL_QOR_PART_CLOSE 0x80006004u
#define IOCTL_QOR_PART_QUERY 0x80006008u
#define IOCTL_QOR_GET_VERSION 0x8000600Cu
static_assert(IOCTL_QOR_PART_OPEN == (DWORD)CTL_CODE(QOR_MOUNT_DEVICE_TYPE, 0x800, METHOD_BUFFERED, FILE_READ_ACCESS));
static_assert(IOCTL_QOR_GET_VERSION == (DWORD)CTL_CODE(QOR_MOUNT_DEVICE_TYPE, 0x803, METHOD_BUFFERED, FILE_READ_ACCESS));

#define QOR_MOUNT_DRIVER_VERSION 5000u
// A query that brings back at least this many bytes means a snapshot is mounted.
#define QOR_MOUNT_QUERY_MOUNTED_BYTES 36u

#define QOR_MOUNT_DEVICE u"\\\\.\\Qormount"
#define QOR_MOUNT_DEVICE_PREFIX u"\\Device\\Qormount\\Qormount"
#define QOR_MOUNT_SERVICE u"Qormount"
#define QOR_MOUNT_DRIVER_FILE u"Qormount.sys"
#define QOR_MOUNT_INSTALL_MUTEX u"TESSALY_DRIVE_LOAD_MUTEX"

// Last-error codes.
#define ERR_MOUNT_DRIVER_MISSING 0xE0000017u
#define ERR_MOUNT_DRIVER_VERSION 0xE0000019u
#define ERR_MOUNT_DRIVER_OPEN 0xE000001Au

// True when the record's path ends (a zero) inside the record.
inline bool QorMountPathEnds(const _MOUNT_INFORMATION& m) {
    for (DWORD i = 0; i < QOR_MOUNT_PATH_CHARS; ++i)
        if (m.path[i] == 0) return true;
    return false;
}

extern "C" {
QORAPI BOOL QorStartDriver();
QORAPI BOOL InternalMount(_MOUNT_INFORMATION* info, DWORD size, DWORD index);
QORAPI BOOL InternalUnmount(_MOUNT_INFORMATION* info, DWORD size);
QORAPI void InternalMountStatus(_MOUNT_INFORMATION* info, DWORD size, DWORD* state);
QORAPI BOOL QorMountDrive(_MOUNT_INFORMATION* info, DWORD size);
QORAPI BOOL QorUnmountDrive(WCHAR letter);
QORAPI WCHAR QorGetMountedDrive();
}
