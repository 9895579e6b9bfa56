// The backup folder "Dovrane Pavlin Backup Folder" and its settings file SnapCfg.ini, and the drives of
// the installed system and of the boot loader.
#pragma once
#include "QorNotify2.h"

#define QOR_BAK_FOLDER u"Dovrane Pavlin Backup Folder"

QORAPI WCHAR QorFindBackupDrive();
QORAPI BOOL QorCreateBakDir(WCHAR letter);
QORAPI BOOL QorRenameBakDir(WCHAR letter);
QORAPI unsigned long long QorGetBakFilesSize(WCHAR letter);
QORAPI unsigned long long QorGetBakMinFreeSize(WCHAR letter);
// Moves the image volumes and SnapCfg.ini to the other drive's backup folder (a folder already there is
// first moved aside under a dated name); the source is removed only once every copy is complete.
QORAPI BOOL QorChangeBakLocation(IQorNotify2* notify, WCHAR from, WCHAR to);
QORAPI BOOL QorLockSnap(WCHAR letter, UINT snapshot, BOOL lock);
QORAPI BOOL QorIsLockedSnap(WCHAR letter, UINT snapshot);
QORAPI BOOL QorGetSnapExpire(WCHAR letter, UINT& days);
QORAPI BOOL QorSetSnapExpire(WCHAR letter, UINT days, BOOL autoDelete);
QORAPI WCHAR QorGetSysDrive();
QORAPI BOOL QorHasWinSysDir(WCHAR letter);
QORAPI WCHAR QorFindSysDrive();
QORAPI WCHAR QorFindWinpeDrive();

// The letter QorGetSysDrive last returned (0 before).
WCHAR Pub2SysDriveLetter();
