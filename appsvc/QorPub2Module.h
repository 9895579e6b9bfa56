// The library's module state, fixed while it loads, and its text table.
#pragma once
#include <qorwin.h>

// The update server used when Settings.ini names none.
#define QOR_DEFAULT_UPDATE_SERVER u"update.dovrane.invalid"

// Set once at load, read-only afterwards.
HMODULE Pub2Module();
BOOL Pub2IsWinpe();              // the recovery console
const CString& Pub2HostFolder(); // the host program's folder, ending in a backslash ("c:\" when unknown)
const CString& Pub2HostName();   // the host program's file name (empty when unknown)

// "Settings.ini" in the host folder.
CString Pub2SettingsFile();

// Fills the host folder and name from a program path (the load's own step, kept apart for its tests).
void Pub2SplitHostPath(const WCHAR* path, CString& folder, CString& name);

enum QORPUB2_STRING {
    STR_CD,
    STR_DVD,
    STR_NO_CD_PRESENT,
    STR_NO_BLANK_CD,
    STR_BLANK_CD,
    STR_NON_WRITABLE_CD,
    STR_OPEN_EXCLUSIVE_FAILED,
    STR_EMPTY,
    STR_WRITABLE,
    STR_BLANK,
    STR_NON_BLANK,
    STR_CDRW_NAME,
    STR_WAIT_FOR_REFRESH,
    STR_MODIFY_MBR_FAILED,
    STR_FAIL_OPEN_DISC,
    STR_BAKLOC_SAME_SYSDRV,
    STR_NEW_TASK,
    STR_GRUB_BOOT_FIRST_HD,
    STR_GRUB_START,
    STR_GRUB_RESTART_PC,
    STR_GRUB_SHUTDOWN_PC,
    STR_TASK_MANUALLY_DESCR,
    STR_TASK_ONETIME_DESCR,
    STR_TASK_PERIOD_DESCR,
    STR_TASK_DAILY_DESCR1,
    STR_TASK_DAILY_DESCR2,
    STR_TASK_DAILY_DESCR3,
    STR_TASK_WEKKLY_DESCR,
    STR_TASK_MONTHLY_DESCR1,
    STR_TASK_MONTHLY_DESCR2,
    STR_JANUARY,
    STR_FEBRUARY,
    STR_MARCH,
    STR_APRIL,
    STR_MAY,
    STR_JUNE,
    STR_JULY,
    STR_AUGUST,
    STR_SEPTEMBER,
    STR_OCTOBER,
    STR_NOVEMBER,
    STR_DECEMBER,
    STR_AM,
    STR_PM,
    STR_MID_NIGHT,
    STR_NOON,
    STR_NOT_MBR_DISK,
    STR_FILE_NOT_EXIST,
    STR_FIRST,
    STR_SECOND,
    STR_THIRD,
    STR_FOURTH,
    STR_LAST,
    STR_SUNDAY,
    STR_MONDAY,
    STR_TUESDAY,
    STR_WEDNESDAY,
    STR_THURSDAY,
    STR_FRIDAY,
    STR_SATURDAY,
    STR_HOURS,
    STR_MINUTES,
    STR_SECONDS,
    STR_TIME_REMAINING,
    QORPUB2_STRING_COUNT
};
static_assert(QORPUB2_STRING_COUNT == 64);

struct QORSTR;
// The table ("QorPub2.dll"): 64 texts and the ending entry.
extern QORSTR qorpub2_str_table[];
// Text i of the table ("Invalid Index" at 64 or more). A text with a format is a run-time format.
const WCHAR* Pub2String(int index);
