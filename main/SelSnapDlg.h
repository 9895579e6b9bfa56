// The snapshot list of the restore flow.
#pragma once
#include "QorBtn.h"
#include "QorDlg.h"
#include "QorFlat.h"

#define IDD_SEL_SNAP 127
#define IDC_SELSNAP_TAKE 1100

struct SNAP_DATA;
struct _STORAGE_DATA_;
class QShortcut;

class CSelSnapDlg : public CQorDialog {
    Q_OBJECT
public:
    explicit CSelSnapDlg(QWidget* parent = nullptr);
    ~CSelSnapDlg() override;
    BOOL OnInitDialog() override;
    // Results: IDOK (m_pSnap set), IDCANCEL, 1100 (take a snapshot), 2 with m_bHotKey (Ctrl+Alt+U).
    void OnOK() override;
    BOOL OnCommand(int id, int code) override;
    void OnUpdateCmdUI() override;
    void done(int result) override;
    void OnHotKey(int id);

    // Lists the storage's snapshots from its first baseline on; nothing for NULL.
    void FillList(_STORAGE_DATA_* storage);

    CFlatList* m_list = nullptr;
    CQorBtn* m_take = nullptr;
    SNAP_DATA* m_pSnap = nullptr;
    BOOL m_bHotKey = FALSE;

private:
    QShortcut* m_hotKey = nullptr;
};
