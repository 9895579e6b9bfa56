// The sink of the library's long operations (copying, verifying and measuring the recovery console's
// files): QorFile's IQorNotify with a cancel query.
#pragma once
#include "QorFile.h"

class IQorNotify2 : public IQorNotify {
public:
    // Nonzero once the user has confirmed cancelling; polled between blocks and files.
    virtual BOOL IsCancelled() = 0;

protected:
    ~IQorNotify2() = default;
};

// A listed file of a set, or the files of the recovery console, on a drive match their sources (CRC-32 of
// both); the percentage runs once from 0 to 100 over all bytes read.
QORAPI BOOL QorVerifyFiles(IQorNotify2* notify, WCHAR letter, BOOL checkConsole, CAtlArray<CString>& files);
