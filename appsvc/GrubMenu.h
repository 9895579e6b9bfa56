// The boot loader's menu file "menu.lst" at the root of the recovery drive.
#pragma once
#include <qorwin.h>

// The menu of a recovery console on the computer's own disks: the active partition (entry index of the
// partition table, 0 to 3) first, then the console, Windows through its own loader, restart and power
// off; 10 seconds.
BOOL WriteDiskMenu(const WCHAR* path, UINT activeIndex);
// The menu of a recovery console on its own bootable medium: the console, restart and power off;
// 30 seconds.
BOOL WriteMediaMenu(const WCHAR* path);
// Writes the text's bytes as the file (read-only, hidden and system).
BOOL CreateMenulstFile(const char* text, const WCHAR* path);

// The largest menu text, in bytes with its terminating zero; a longer menu is not written.
#define QOR_MENU_MAX 2048
