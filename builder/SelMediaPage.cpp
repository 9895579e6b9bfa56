/*
 * Offers the media types as radio buttons and, on Next, fits the wizard's later pages to the
 * checked one. A button's position in kButtons is the media type itself, so the buttons, labels
 * and notes must keep the same order.
 */
#include "SelMediaPage.h"
#include "BuilderApp.h"
#include "BuilderStrings.h"
#include "BuilderWizard.h"
#include <QAbstractButton>

namespace {
const int kButtons[3] = {1023, 1024, 1025};

DlgTemplate Layout() {
    using K = CtrlTemplate::Kind;
    DlgTemplate t;
    t.id = 107;
    t.size = QSize(466, 225);
    t.controls = {
        {1050, K::Static, QRect(20, 5, 430, 20), u"", 0, false},
        {1023, K::Button, QRect(20, 35, 200, 20), u"", BS_AUTORADIOBUTTON, false},
        {1051, K::Static, QRect(40, 57, 410, 34), u"", 0, false},
        {1024, K::Button, QRect(20, 95, 200, 20), u"", BS_AUTORADIOBUTTON, false},
        {1052, K::Static, QRect(40, 117, 410, 34), u"", 0, false},
        {1025, K::Button, QRect(20, 155, 200, 20), u"", BS_AUTORADIOBUTTON, false},
        {1053, K::Static, QRect(40, 177, 410, 34), u"", 0, false},
    };
    return t;
}
} // namespace

CSelMediaPage::CSelMediaPage()
    : CBuilderPage(Layout(), builder::STR_BUILDER_TITLE, builder::STR_SELMEDIA_SUBTITLE, PSWIZB_BACK | PSWIZB_NEXT) {}

BOOL CSelMediaPage::OnInitDialog() {
    SetDlgItemText(1050, BuilderString(builder::STR_CHOOSE_TYPE));
    const int labels[3] = {builder::STR_CD_TYPE, builder::STR_ISO_TYPE, builder::STR_USB_TYPE};
    const int notes[3] = {builder::STR_CD_NOTE, builder::STR_ISO_NOTE, builder::STR_USB_NOTE};
    for (int i = 0; i < 3; i++) {
        SetDlgItemText(kButtons[i], BuilderString(labels[i]));
        // The note ids run in step with the buttons: i = 2 gives 1053, the text under button 1025.
        SetDlgItemText(1051 + i, BuilderString(notes[i]));
    }
    if (auto* b = qobject_cast<QAbstractButton*>(GetDlgItem(kButtons[0]))) b->setChecked(true);
    return TRUE;
}

int CSelMediaPage::CheckedType() const {
    for (int i = 0; i < 3; i++)
        if (auto* b = qobject_cast<QAbstractButton*>(GetDlgItem(kButtons[i])); b && b->isChecked()) return i;
    return -1;
}

LRESULT CSelMediaPage::OnWizardNext() {
    int type = CheckedType();
    if (type < 0) return -1;
    // An unchanged type skips the rebuild, so the later pages stay as they are.
    if (type != theApp.m_nMediaType) {
        // Removing page 2 moves the following ones down, so the loop removes the same index each
        // time: five pages take three removals, and pages 0 and 1 remain.
        CBuilderWizard* wiz = Wizard();
        if (!wiz) return -1;
        while (wiz->GetPageCount() > 2) wiz->RemovePage(wiz->GetPage(2));
        // Called once the old pages are out, since ~CReviewPage reads the media type to decide
        // whether to free the disc plan.
        wiz->ChangeMediaType(type);
    }
    return 0;
}
