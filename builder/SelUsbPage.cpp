/*
 * Lists the removable drives found in the disk model and stores the chosen letter in the
 * application object. A modal dialog reads the disks while g_bDisksParsed is unset; later
 * activations only rebuild the rows. A row carries its drive letter as a number, which
 * SelectedLetter reads back for both OnEnableNext and OnWizardNext.
 */
#include "SelUsbPage.h"
#include "BuilderApp.h"
#include "BuilderStrings.h"
#include "ParseDiskDlg.h"
#include "QorPub2.h"
#include "disk_list.h"
#include "partition.h"
#include <QHeaderView>

namespace {
using K = CtrlTemplate;
DlgTemplate Layout() {
    DlgTemplate t;
    t.id = 109;
    t.size = QSize(466, 225);
    t.controls = {{1077, K::Static, QRect(13, 8, 433, 18), u"", 0, false},
                  {1078, K::ListBox, QRect(13, 30, 433, 175), u"", 0, false}};
    return t;
}
} // namespace

CSelUsbPage::CSelUsbPage()
    : CBuilderPage(Layout(), builder::STR_CREATE_USB_TITLE, builder::STR_SELUSB_SUBTITLE, PSWIZB_BACK | PSWIZB_NEXT) {}

BOOL CSelUsbPage::OnInitDialog() {
    SetDlgItemText(1077, BuilderString(builder::STR_SEL_USB_TITLE));
    m_list = new CFlatList();
    SubclassDlgItem(1078, m_list);
    m_list->PreSubclassWindow();
    // Placed as on the recorder page: the client rectangle less 13, 30, 20 and 20.
    CRect r = ClientRect();
    m_list->setGeometry(r.left + 13, r.top + 30, r.Width() - 13 - 20, r.Height() - 30 - 20);
    m_list->setColumnCount(2);
    m_list->setHeaderLabels({QString::fromUtf16(BuilderString(builder::STR_NAME)),
                             QString::fromUtf16(BuilderString(builder::STR_DETAIL))});
    m_list->setColumnWidth(0, 200);
    m_list->setColumnWidth(1, 310);
    m_list->setRootIsDecorated(false);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    return TRUE;
}

BOOL CSelUsbPage::OnSetActive() {
    const BOOL r = CBuilderPage::OnSetActive();
    // Comes after the base class's activation because it fills m_list, which exists only once
    // OnInitDialog has run.
    FillList();
    return r;
}

void CSelUsbPage::FillList() {
    m_list->clear();
    if (!g_bDisksParsed) {
        qor_uninit_disk();
        CParseDiskDlg dlg(&g_threadGui, builder_str_table, 116, window());
        // The flag is set only after IDOK. A parse that ends otherwise leaves the list empty, and
        // the next activation tries again.
        if (dlg.DoModal() != IDOK) return;
        g_bDisksParsed = TRUE;
    }
    for (WCHAR c = u'C'; c <= u'Z'; ++c) {
        const WCHAR root[4] = {c, u':', u'\\', 0};
        if (GetDriveTypeW(root) != DRIVE_REMOVABLE) continue;
        BACKUP_PARTITION_INFO* part = qor_drive_letter_to_part(c);
        // A drive the disk model does not know gets no row, since its size could not be shown.
        if (!part) continue;
        // Either pointer may be null; the detail then shows just the size in brackets.
        const WCHAR* model = part->disk && part->disk->model ? part->disk->model : u"";
        auto* item = new QTreeWidgetItem(m_list);
        item->setText(0, QString::fromStdU16String(
                             qor::fmt::wformat(u"%s(%c:)", BuilderString(builder::STR_REMOVABLE_DRIVE_LETTER), c)));
        // The length is in sectors, so it is multiplied up to bytes before formatting.
        item->setText(1, QString::fromStdU16String(qor::fmt::wformat(
                             u"%s(%s)", model, QorFormatSize(part->length * SECTOR_SIZE).GetString())));
        item->setData(0, Qt::UserRole, int(c));
    }
    // Makes the first stick the current choice, so Next can be used at once. With no rows there is
    // no current item, and SelectedLetter returns 0.
    if (m_list->topLevelItemCount() > 0) m_list->setCurrentItem(m_list->topLevelItem(0));
}

WCHAR CSelUsbPage::SelectedLetter() const {
    QTreeWidgetItem* item = m_list ? m_list->currentItem() : nullptr;
    if (!item || !item->isSelected()) return 0;
    const int c = item->data(0, Qt::UserRole).toInt();
    // A row without a stored letter reads as 0, which lies outside A to Z and so counts as no
    // choice.
    return (c >= u'A' && c <= u'Z') ? WCHAR(c) : 0;
}

BOOL CSelUsbPage::OnEnableNext() {
    return SelectedLetter() != 0;
}

LRESULT CSelUsbPage::OnWizardNext() {
    // Stored even when it is 0, so no earlier letter is left behind when nothing is selected; -1
    // then keeps the page.
    theApp.m_cUsbLetter = SelectedLetter();
    return theApp.m_cUsbLetter ? 0 : -1;
}
