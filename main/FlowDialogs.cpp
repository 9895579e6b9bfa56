// The dialogs the take-snapshot and restore flows show.
#include "TolvanMain.h"
#include "QorDebug.h"
#include "WorkProgDlg.h"

void CTolvanMainApp::RunWorkProgress(int mode) {
    CWorkProgDlg dlg(mode);
    dlg.DoModal();
}
