// SCSI requests on a recorder's volume \\.\X: (our 64-bit layout: the request carries a data pointer).
#pragma once
#include "ioctl.h"
#include <cstddef>

#define IOCTL_SCSI_PASS_THROUGH_DIRECT                                                                       \
    CTL_CODE(FILE_DEVICE_CONTROLLER, 0x0405, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_SCSI_GET_ADDRESS CTL_CODE(FILE_DEVICE_CONTROLLER, 0x0406, METHOD_BUFFERED, FILE_ANY_ACCESS)

struct SCSI_ADDRESS {
    DWORD Length;
    UCHAR PortNumber; // the bus
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
};
static_assert(sizeof(SCSI_ADDRESS) == 8);

struct SCSI_PASS_THROUGH_DIRECT {
    USHORT Length;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR CdbLength;
    UCHAR SenseInfoLength;
    UCHAR DataIn;
    DWORD DataTransferLength;
    DWORD TimeOutValue;
    PVOID DataBuffer;
    DWORD SenseInfoOffset; // from the start of the request
    UCHAR Cdb[16];
};
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == 56);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer) == 24);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb) == 36);

// The request with its 24 sense bytes: 80 bytes.
struct SCSI_PASS_THROUGH_DIRECT_WITH_SENSE {
    SCSI_PASS_THROUGH_DIRECT sptd;
    UCHAR sense[24];
};
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT_WITH_SENSE) == 80);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT_WITH_SENSE, sense) == 56);
