/*
 * Lists the recorders and stores the drive letter of the chosen one in the application object.
 * Each activation refills the list, and the waiting dialog runs first while the device count is
 * zero. A row carries its device index, which OnWizardNext passes to QorSelectRecorder.
 */
#include "SelCdRwPage.h"
#include "BuilderApp.h"
#include "BuilderStrings.h"
#include "BuilderWizard.h"
#include "QorOptical.h"
#include "SelCdDlg.h"
#include "WaitingDlg.h"
#include <QHeaderView>

namespace {
DlgTemplate Layout() {
    using K = CtrlTemplate::Kind;
    DlgTemplate t;
    t.id = 102;
    t.size = QSize(466, 225);
    t.controls = {{1053, K::Static, QRect(13, 5, 430, 20), u"", 0, false}};
    return t;
}
} // namespace

CSelCdRwPage::CSelCdRwPage()
    : CBuilderPage(Layout(), builder::STR_CREATE_CD_TITLE, builder::STR_SELCDRW_SUBTITLE, PSWIZB_BACK | PSWIZB_NEXT) {}

BOOL CSelCdRwPage::OnInitDialog() {
    SetDlgItemText(1053, BuilderString(builder::STR_SEL_CDRW_TITLE));
    m_list = new CFlatList(this);
    m_list->PreSubclassWindow();
    add_control(1000, m_list);
    CRect r = ClientRect();
    // Leaves 13 on the left, 30 above and 20 on the right and below. A client width of 466 gives
    // 433; std::max turns a negative result into 0 on a very small page.
    m_list->setGeometry(13, 30, std::max(0, r.Width() - 13 - 20), std::max(0, r.Height() - 30 - 20));
    m_list->setRootIsDecorated(false);
    m_list->setColumnCount(2);
    m_list->setHeaderLabels({QString::fromUtf16(BuilderString(builder::STR_NAME)), QString::fromUtf16(BuilderString(builder::STR_DETAIL))});
    m_list->setColumnWidth(0, 200);
    m_list->setColumnWidth(1, 310);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->show();
    return TRUE;
}

BOOL CSelCdRwPage::OnSetActive() {
    EnsureBuilt();
    Fill();
    return CBuilderPage::OnSetActive();
}

void CSelCdRwPage::Fill() {
    m_list->clear();
    if (QorGetDeviceCount() == 0) {
        CWaitingDlg wait(0, Wizard());
        wait.DoModal();
    }
    // Counted again, because the dialog above may have changed the number.
    const UINT count = QorGetDeviceCount();
    for (UINT i = 0; i < count; i++) {
        CString name, description;
        if (!QorGetDiscName(i, name, description)) continue;
        auto* row = new QTreeWidgetItem(m_list);
        row->setText(0, QString::fromUtf16(name.GetString()));
        row->setText(1, QString::fromUtf16(description.GetString()));
        // A device without a name gets no row, so row numbers and device indexes can differ: if
        // device 0 is skipped, the first row carries 1.
        row->setData(0, Qt::UserRole, int(i));
    }
    // Selecting the first row lets OnEnableNext succeed without a click.
    if (m_list->topLevelItemCount() > 0) m_list->setCurrentItem(m_list->topLevelItem(0));
}

BOOL CSelCdRwPage::OnEnableNext() {
    QTreeWidgetItem* row = m_list ? m_list->currentItem() : nullptr;
    return row && row->isSelected() && row->data(0, Qt::UserRole).toInt() >= 0;
}

LRESULT CSelCdRwPage::OnWizardNext() {
    QTreeWidgetItem* row = m_list ? m_list->currentItem() : nullptr;
    if (!row) return -1;
    WCHAR letter = 0;
    if (!QorSelectRecorder(UINT(row->data(0, Qt::UserRole).toInt()), letter)) return -1;
    // A question mark means that the letter is not known, so the user is asked. Cancelling stays
    // on the page and leaves the stored letter as it was.
    if (letter == u'?') {
        CSelCdDlg dlg(Wizard());
        if (dlg.DoModal() != IDOK) return -1;
        letter = dlg.m_cLetter;
    }
    theApp.m_cRecorderLetter = letter;
    return 0;
}
