// The boot loader in the master boot record: the carried image, the checks of a disk's first sectors,
// installation and removal.
#pragma once
#include <qorwin.h>

#define QOR_GRLDR_SIZE 9216 // 18 sectors
#define QOR_GRLDR_SECTORS 18

// The loader as built from media/grubfiles/grldr_mbr.asm (read only: each installation patches a copy).
extern const BYTE g_grldrImage[QOR_GRLDR_SIZE];

// 1 when sector 0 of the disk carries the system's own loader.
QORAPI BOOL QorIsGrubMbrInstall(LONG disk);
// Gives the disk back its boot record from before the loader; letter: the drive holding
// "grubfiles\grubmbr.bak". 1 also when there is no loader to remove.
QORAPI BOOL QorUninstallGrubMbr(LONG disk, WCHAR letter);

// Writes the loader over the disk's first 18 sectors, the old ones saved in backupFile (first install).
BOOL InstallGrubMbr(LONG disk, const WCHAR* backupFile);

// Internal steps.
BOOL IsMyGrldrMbr(const BYTE* sector);
// The carried image, patched for installation, into image (QOR_GRLDR_SIZE bytes).
void PrepareLoaderImage(BYTE* image);
// What the first 18 sectors hold: 1 a table passing FullTableProbe, 2 one passing SimpleTableCheck,
// 3 a FAT12/16 boot sector, 4 FAT32, 5 NTFS, 6 ext2, 0 none of them.
int ClassifyBootSector(const BYTE* sectors);
// The number of used entries of a sound table (0: unsound or empty).
int SimpleTableCheck(const BYTE* sector);
// 0 when the entries' CHS and LBA fields agree with one disk geometry; else the failed step (> 0).
int FullTableProbe(const BYTE* sector);
BOOL SaveOldMbr(const BYTE* sectors, const WCHAR* path);
BOOL ReadBakMbrFile(WCHAR letter, BYTE* buffer);
