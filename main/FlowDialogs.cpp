// The dialogs the take-snapshot and restore flows show.
#include "TolvanMain.h"
#include "QorDebug.h"
#include "disk_list.h"

// Until the disk-parse dialog is part of the program the scan runs here, without a window.
BOOL CTolvanMainApp::ParseDisks() {
    qor_uninit_disk();
    if (qor_init_disk() != 0) return FALSE;
    m_pDiskList = libqordisk_get_disk_list();
    return m_pDiskList != nullptr;
}

UINT CTolvanMainApp::RunSnapList(SNAP_DATA*& chosen, BOOL& hotKey) {
    chosen = nullptr;
    hotKey = FALSE;
    QOR_TRACE(TRACE_WARN, 0, u"Snapshot list not available");
    return IDCANCEL;
}

BOOL CTolvanMainApp::RunSnapOptions(CString& name, int& type) {
    name.Empty();
    type = 0;
    QOR_TRACE(TRACE_WARN, 0, u"Snapshot options not available");
    return FALSE;
}

void CTolvanMainApp::RunWorkProgress(int mode) {
    QOR_TRACE(TRACE_WARN, 0, u"Progress window (mode %d) not available", mode);
}
