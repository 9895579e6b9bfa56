// Installing and removing the recovery console on a drive, with its boot menu and the boot loader.
#pragma once
#include "QorNotify2.h"

// The disk kinds QorGetDiskType tells apart.
#define QOR_DISK_UNREADABLE (-1) // cannot be opened or read
#define QOR_DISK_NO_TABLE 0      // sector 0 does not end in 55 AA
#define QOR_DISK_DOS 1           // a DOS partition table
#define QOR_DISK_GPT 2           // an entry of type 0xEE
#define QOR_DISK_DYNAMIC 3       // an entry of type 0x42

// bootOnOwnDisk: the loader goes on the drive's own disk (a stick, another bootable medium); else on the
// disk of the system drive, and the system folder gets the marker file. Whatever a failed run wrote on
// the drive is removed again.
QORAPI BOOL QorInstallWinpe(IQorNotify2* notify, WCHAR letter, BOOL bootOnOwnDisk);
// Bytes the console's files take (each rounded up to clusterSize unless 0); flags bit 0: with the CD boot
// files, bit 1: with the boot menu's files. missing: the absent sources, one a line ending in CR LF.
QORAPI unsigned long long QorWpeFilesExist(CString& missing, UINT flags, UINT clusterSize);
// activeIndex (may be NULL): the partition-table entry marked active (the last one when several are).
QORAPI LONG QorGetDiskType(LONG disk, UINT* activeIndex);
// The names of the files that could not be deleted, one a line ending in CR LF; empty when all went.
QORAPI CString QorRemoveWinpeFiles(WCHAR letter);
// 1 when a file of the installation on the drive is missing (or the letter is none).
QORAPI BOOL QorIsNeedFixWinpe(WCHAR letter);

// Steps of the installer (internal).
BOOL WriteConsoleSetting();
BOOL WriteMarkerFile();
BOOL InstallConsoleFiles(WCHAR letter, BOOL bootOnOwnDisk);
