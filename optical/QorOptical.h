// Optical media: recorders and the state of their discs, ISO images, burning, blanking, the tray.
#pragma once
#include "QorNotify2.h"

// The sink of the tool runs: IQorNotify2 and the start of writing.
class ICdNotify : public IQorNotify2 {
public:
    // Called with 1 when cdrecord's last-chance countdown has ended and writing begins.
    virtual void SetWriting(BOOL writing) = 0;

protected:
    ~ICdNotify() = default;
};

struct CREATEISOPARAMS {
    int isoLevel; // ISO level minus 1
    int charset;  // 0..36 into the input character sets; anything else becomes 36 here
    BOOL bootable;
    BOOL joliet;
    BOOL jolietLong;
    BOOL udf;
    BOOL rockRidge;
    BOOL omitVersion;
    BOOL printSize;
    BOOL dvdVideo;
    const WCHAR* label;
    const WCHAR* output;
    CAtlArray<CString>* files; // graft points "dest=source" or plain sources; may be NULL
};

struct BURNISOPARAMS {
    BOOL burnfree;
    BOOL eject;
    BOOL fixate;
    BOOL pad;
    BOOL clone;
    BOOL swab;
    BOOL immed;
    BOOL varirec;
    BOOL overburn;
    BOOL forcespeed;
    BOOL ignsize;
    BOOL audiomaster;
    int speed;        // -1: not given
    int mode;         // write mode 0..5; other values: no mode switch
    int varirecValue;
    int fifoSize;     // MiB; 4: not given
    int gracetime;    // seconds
};
static_assert(sizeof(BURNISOPARAMS) == 17 * 4);

struct ERASEPARAMS {
    int gracetime;
    UINT mode; // 0 all, 1 unclose, 2 session, 3 fast; 4 or more becomes 3 here
    BOOL force;
    BOOL eject;
    BOOL dummy;
};
static_assert(sizeof(ERASEPARAMS) == 5 * 4);

// Recorders and disc state.
QORAPI BOOL QorProbeRecorder(IQorNotify2* notify);
QORAPI UINT QorGetDeviceCount();
QORAPI BOOL QorGetDiscName(UINT index, CString& name, CString& description);
QORAPI BOOL QorSelectRecorder(UINT index, WCHAR& driveLetter);
QORAPI BOOL QorGetRecorderInfo(IQorNotify2* notify);
QORAPI BOOL QorIsDiscReady();
QORAPI BOOL QorGetDiscInfo(UINT64& capacity, int& blank, int& erasable);
QORAPI void QorGetDiscText(WCHAR driveLetter, CString& name, CString& state);
QORAPI void QorStartStopUnit();

// Images, burning, blanking and the tray.
QORAPI BOOL QorCreateImage(CREATEISOPARAMS& params, ICdNotify* notify);
QORAPI BOOL QorBurnImage(BURNISOPARAMS& params, ICdNotify* notify, const WCHAR* imagePath);
QORAPI BOOL QorBurnImage2(ICdNotify* notify, const WCHAR* imagePath, WCHAR driveLetter);
QORAPI BOOL QorEraseDisc(ERASEPARAMS& params, ICdNotify* notify);
QORAPI BOOL QorEjectDisc();
QORAPI BOOL QorLoadDisc(BOOL wait);
QORAPI BOOL QorStopImage();

// Tests: the pause between the attempts of a disc-state query (500 ms).
extern "C" QORAPI void qor_test_optical_pause(UINT milliseconds);
