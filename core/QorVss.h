// Shadow-copy client: runs the outside program qorvss, which makes and holds a shadow copy of one drive.
#pragma once
#include <qorwin.h>

// Makes a shadow copy of the drive: TRUE with its device path in result, FALSE with an error token
// ("VSS_...") or the program's own error text. A shadow copy still held is released first. One start at
// a time per machine: the answer of qorvss is read under a named mutex, so that two processes never read
// each other's answer.
QORAPI BOOL QorStartVss(WCHAR letter, CString& result);
// Releases the held shadow copy and ends the program (terminated after 30 s); always TRUE.
QORAPI BOOL QorStopVss();
