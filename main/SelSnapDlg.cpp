// The snapshot list: the backup folder's snapshots from the first baseline on.
#include "SelSnapDlg.h"
#include "QorDebug.h"
#include "QorPub2.h"
#include "QorSnapSel.h"
#include "TolvanMain.h"
#include "TolvanStrings.h"
#include <QShortcut>

namespace {

using K = CtrlTemplate;

// The same value as IDCANCEL, so the dialog's result alone does not tell the hot key from Cancel;
// m_bHotKey does.
constexpr int kHotKeyId = 2;
// A zero-based index, so the image list needs at least nine images before FillList uses it.
constexpr int kSnapImage = 8;

UINT UseTemplate() {
    if (!QorFindTemplate(IDD_SEL_SNAP))
        QorUiRegisterTemplate({IDD_SEL_SNAP,
                               QSize(440, 320),
                               true,
                               {{1119, K::Static, QRect(20, 40, 400, 18), u"", 0, false},
                                {1013, K::Static, QRect(20, 70, 400, 190), u"", WS_TABSTOP, false},
                                {IDC_SELSNAP_TAKE, K::Button, QRect(20, 280, 100, 14), u"", WS_TABSTOP, false},
                                {1, K::DefButton, QRect(226, 280, 104, 14), u"OK", WS_TABSTOP, false},
                                {2, K::Button, QRect(340, 280, 80, 14), u"Cancel", WS_TABSTOP, false}}});
    return IDD_SEL_SNAP;
}

QString str(int index) {
    return QString::fromUtf16(TolvanString(index));
}

} // namespace

CSelSnapDlg::CSelSnapDlg(QWidget* parent) : CQorDialog(UseTemplate(), parent, TRUE) {}

// Covers a dialog destroyed without passing through done(), which otherwise has deleted the
// shortcut and left NULL here.
CSelSnapDlg::~CSelSnapDlg() {
    delete m_hotKey;
}

BOOL CSelSnapDlg::OnInitDialog() {
    CQorDialog::OnInitDialog();
    setWindowTitle(QString::fromUtf16(g_szProductTitle));
    SetDlgItemText(1119, str(tolvan::STR_SEL_TIME_POINT));
    if (m_ok) m_ok->setText(str(tolvan::STR_RESTORE_SYS));

    m_list = new CFlatList();
    SubclassDlgItem(1013, m_list);
    m_list->PreSubclassWindow();
    CRect client;
    GetClientPos(client);
    client.DeflateRect(10, 10);
    // Replaces the rectangle from the template. The list starts 40 below the inset area's top and
    // is 42 shorter, so it ends 2 above the inset bottom.
    m_list->setGeometry(client.left, client.top + 40, client.Width(), client.Height() - 42);
    CSize image = theApp.m_imageList.GetImageSize();
    m_list->setIconSize(QSize(image.cx, image.cy));
    m_list->setColumnCount(2);
    m_list->setHeaderLabels({str(tolvan::STR_SNAPSHOT), str(tolvan::STR_DATETIME)});
    m_list->setColumnWidth(0, 220);
    m_list->setColumnWidth(1, 160);
    m_list->setRootIsDecorated(false);

    // The rows keep pointers into this storage, and RunSnapList hands one of them on, so the
    // storage has to outlive the dialog.
    FillList(QorLoadImage(theApp.m_strBackupFolder.GetString(), u"vxbackup"));
    m_take = new CQorBtn();
    SubclassDlgItem(IDC_SELSNAP_TAKE, m_take);
    m_take->PreSubclassWindow();
    m_take->setText(str(tolvan::STR_TRAY_CREATESNAP));

    // The console's quiet disable: Ctrl+Alt+U while the list is open.
    m_hotKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_U), this);
    m_hotKey->setContext(Qt::WindowShortcut);
    // The shortcut carries no id of its own, so the lambda supplies the one that OnHotKey checks
    // for.
    connect(m_hotKey, &QShortcut::activated, this, [this] { OnHotKey(kHotKeyId); });
    return TRUE;
}

void CSelSnapDlg::FillList(_STORAGE_DATA_* storage) {
    m_list->clear();
    if (!storage || !storage->snap_vector || !storage->snap_count) return;
    // Skips everything before the first baseline, empty entries included. With the baseline at
    // index 2 of 5 entries, rows are made for 2, 3 and 4; without a baseline first reaches
    // snap_count and the list stays empty.
    DWORD first = 0;
    while (first < storage->snap_count &&
           !(storage->snap_vector[first] && storage->snap_vector[first]->kind == BACKUP_TYPE_BASELINE))
        first++;
    QIcon icon;
    if (theApp.m_imageList.GetImageCount() > kSnapImage)
        icon = QIcon(QPixmap::fromImage(theApp.m_imageList.image(kSnapImage)));
    for (DWORD i = first; i < storage->snap_count; i++) {
        SNAP_DATA* snap = storage->snap_vector[i];
        // An empty entry after the baseline ends the listing; the rows added so far stay usable.
        // The number shown is the index in the vector, not the row.
        if (!snap) {
            QorMsgBox(MSGBOX_ERROR, u"Snapshot%d: psnap=null", int(i));
            break;
        }
        auto* item = new QTreeWidgetItem(m_list);
        item->setText(0, QString::fromUtf16(snap->comment ? snap->comment : u""));
        item->setIcon(0, icon);
        item->setText(1, QString::fromUtf16(QorFormatTime(QorImgTimeToFileTime(DWORD(snap->time))).GetString()));
        // OnOK reads this pointer back, so a row needs no lookup by text or position.
        item->setData(0, Qt::UserRole, QVariant::fromValue(quintptr(snap)));
    }
    // Selecting the first row, the baseline, gives OK something to act on from the start.
    if (m_list->topLevelItemCount()) m_list->setCurrentItem(m_list->topLevelItem(0));
}

void CSelSnapDlg::OnUpdateCmdUI() {
    // A tree can have a current item that is not selected, so both are required. OnOK repeats the
    // test and does not rely on the button being disabled.
    if (m_ok && m_list) m_ok->setEnabled(m_list->currentItem() && m_list->currentItem()->isSelected());
}

void CSelSnapDlg::OnOK() {
    QTreeWidgetItem* item = m_list ? m_list->currentItem() : nullptr;
    if (!item || !item->isSelected()) return;
    m_pSnap = reinterpret_cast<SNAP_DATA*>(item->data(0, Qt::UserRole).value<quintptr>());
    if (!m_pSnap) return;
    done(IDOK);
}

BOOL CSelSnapDlg::OnCommand(int id, int code) {
    if (id == IDC_SELSNAP_TAKE && code == BN_CLICKED) {
        done(IDC_SELSNAP_TAKE);
        return TRUE;
    }
    return FALSE;
}

void CSelSnapDlg::OnHotKey(int id) {
    if (id != kHotKeyId) return;
    m_bHotKey = TRUE;
    done(kHotKeyId);
}

// The list's own ways to close, OnOK, OnCommand and OnHotKey, all end here.
void CSelSnapDlg::done(int result) {
    // The hot key belongs to the open list only.
    delete m_hotKey;
    // Cleared so that a second call or the destructor deletes NULL, which does nothing.
    m_hotKey = nullptr;
    CQorDialog::done(result);
}

UINT CTolvanMainApp::RunSnapList(SNAP_DATA*& chosen, BOOL& hotKey) {
    CSelSnapDlg dlg;
    UINT result = UINT(dlg.DoModal());
    // The dialog's pointer is passed on only for IDOK; for any other result the caller gets NULL,
    // whatever chosen held before.
    chosen = result == IDOK ? dlg.m_pSnap : nullptr;
    hotKey = dlg.m_bHotKey;
    return result;
}
