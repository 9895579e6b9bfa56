// What the archive classes need of the work object that owns them: the abort flag, progress, messages to
// the caller's sink and the retry question. CQorWork implements it; the find functions use the archive
// classes without an owner (no messages, no retry question, never aborted).
//
// The message codes of IQorNotify and the indices of QorFile's language table are defined here once;
// the work objects and the library start use these definitions.
#pragma once
#include <qorwin.h>

// IQorNotify::Message codes: below 0x100 a message box type whose answer is returned.
#define NOTIFY_ERROR 0x100
#define NOTIFY_WARNING 0x101
#define NOTIFY_INFO 0x102
#define NOTIFY_STATUS 0x103

// QorFile's language table, in table order (34 entries, module "QorFile.dll").
enum QORFILE_STRING {
    STR_RESTORE,
    STR_VALIDATE,
    STR_CREATE_VSS_DONE,
    STR_CREATE_VSS_FAILED,
    STR_ERRORREASON,
    STR_USER_ABORT,
    STR_DIR_DATA,
    STR_RES_START,
    STR_RES_STOP,
    STR_RES_DIR_FAIL,
    STR_RES_FILE_FAIL,
    STR_RES_CREATE_DIR,
    STR_RES_GET_INFO,
    STR_RES_GET_DIRDATA,
    STR_RES_TOTAL_FILE,
    STR_BAK_START,
    STR_BAK_STOP,
    STR_BAK_FILE_FAIL,
    STR_BAK_CREATE_DIR,
    STR_BAK_CREATE_DIR_FAIL,
    STR_BAK_WRITE_COMMENT,
    STR_BAK_WRITE_COMMENT_FAIL,
    STR_BAK_TOTAL_FILE,
    STR_BAK_WRITE_DIRDATA,
    STR_BAK_WRITE_DIRDATA_FAIL,
    STR_BAK_WRITE_HDR,
    STR_BAK_WRITE_HDR_FAIL,
    STR_BAK_GET_RELY_INFO_FAIL,
    STR_BAK_NOT_FOUND_RELY,
    STR_BAK_GET_RELY_DIRDATA_FAIL,
    STR_ACCESS_DIRDATA_FAIL,
    STR_OPEN_VOL_FAIL,
    STR_OPEN_FILE_FAIL,
    STR_NEW_FILE_FAIL,
    STR_QORFILE_COUNT
};

class IQorArcOwner {
public:
    // The work's abort flag (set by Stop); the transfer loops end without a trace once it is set.
    virtual BOOL IsAborted() = 0;
    // After every chunk of data the archive moves.
    virtual void AddProgress(UINT64 bytes) = 0;
    // A finished text to the sink's Message (nothing without a sink). A NOTIFY_ERROR of an aborted work
    // reads "User aborted the operation" instead.
    virtual int NotifyText(UINT code, const WCHAR* text) = 0;
    // Text of QorFile's language table ("Invalid Index" past its end).
    virtual const WCHAR* GetText(int index) = 0;
    // The retry question with the thread's last error: the table's format text index applied to arg and
    // the error text. TRUE: try again. Cancel stops the work. The last error is kept.
    virtual BOOL NotifyRetry(int textIndex, const WCHAR* arg) = 0;

protected:
    ~IQorArcOwner() = default;
};
