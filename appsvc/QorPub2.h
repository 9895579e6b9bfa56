// Application services: library start and system utilities.
#pragma once
#include <qorwin.h>

// A drive's file system as this library reports it.
enum PART_FILE_SYS {
    PART_FS_OTHER = 0,
    PART_FS_FAT = 1,
    PART_FS_FAT32 = 2,
    PART_FS_NTFS = 3,
};

// Called for each present drive C to Z with its letter and drive type; nonzero stops the walk.
using QorEnumDriveProc = int (*)(WCHAR letter, UINT driveType, void* context);

// Where updates are fetched from.
struct QORURL {
    CString Server;
    WORD Port = 0;
    CString Object;
};

QORAPI BOOL QorIsWinpe();
QORAPI BOOL QorExitWindows(BOOL reboot);
QORAPI CString QorFormatSize(unsigned long long bytes);
QORAPI CString QorFormatTime(const FILETIME& ft);
QORAPI CString QorFormatRemainTime(UINT seconds);
QORAPI FILETIME QorImgTimeToFileTime(DWORD packed);
QORAPI BOOL QorRunProgram(CString commandLine, DWORD waitMilliseconds, WORD showCommand);
QORAPI WCHAR QorEnumDrive(QorEnumDriveProc callback, void* context);
QORAPI PART_FILE_SYS QorGetFileSystem(WCHAR driveLetter);
QORAPI UINT QorGetClusterSize(WCHAR driveLetter);
QORAPI LONG QorGetPartDiskNumber(WCHAR driveLetter, __int64* startOffset);
QORAPI BOOL QorSetUpdateInterval(UINT days);
QORAPI UINT QorGetUpdateOption(QORURL& url);
QORAPI BOOL QorIsCheckedTime();
