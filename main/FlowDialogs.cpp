// The dialogs the take-snapshot and restore flows show.
#include "TolvanMain.h"
#include "QorDebug.h"

void CTolvanMainApp::RunWorkProgress(int mode) {
    QOR_TRACE(TRACE_WARN, 0, u"Progress window (mode %d) not available", mode);
}
