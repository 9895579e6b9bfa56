/*
 * Turns a page template into live controls kept by id, and turns their clicks into WM_COMMAND
 * messages. The controls are made by EnsureBuilt, at the latest on first activation, so id lookups
 * find nothing before that. A click goes straight through OnMessage to the virtual OnCommand,
 * where a derived page handles it; what it does not take falls to CWnd. Replacing a control keeps
 * its id, so lookups by id go on working.
 */
#include "BuilderPage.h"
#include "BuilderStrings.h"
#include "BuilderWizard.h"
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>

using K = CtrlTemplate::Kind;

CBuilderPage::CBuilderPage(const DlgTemplate& layout, int title, int subtitle, DWORD buttons)
    : CQorPage(layout.id), m_layout(layout) {
    AttachWindow(this);
    if (title >= 0) m_headerTitle = QString::fromUtf16(BuilderString(title));
    if (subtitle >= 0) m_headerSubTitle = QString::fromUtf16(BuilderString(subtitle));
    m_dwWizButtons = buttons;
}

CBuilderPage::~CBuilderPage() {
    DetachWindow();
}

CBuilderWizard* CBuilderPage::Wizard() const {
    return dynamic_cast<CBuilderWizard*>(Sheet());
}

void CBuilderPage::EnsureBuilt() {
    if (m_built) return;
    // Set before the work, so that a nested call from OnInitDialog returns at once instead of
    // building the controls twice.
    m_built = true;
    for (const CtrlTemplate& c : m_layout.controls) add_control(c.id, QorCreateCtrl(c, this, true));
    OnInitDialog();
}

BOOL CBuilderPage::OnSetActive() {
    EnsureBuilt();
    return CQorPage::OnSetActive();
}

BOOL CBuilderPage::OnCommand(int, int) {
    return FALSE;
}

LRESULT CBuilderPage::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_COMMAND && OnCommand(LOWORD(wParam), HIWORD(wParam))) return 0;
    return CWnd::OnMessage(msg, wParam, lParam);
}

void CBuilderPage::add_control(int id, QWidget* w) {
    qor::WindowReceiver::add_control(id);
    // An id added again keeps its first position, which is the order ControlTexts reports.
    if (!m_items.count(id)) m_order.push_back(id);
    m_items[id] = w;
    QorSetCtrlId(w, id);
    if (auto* b = qobject_cast<QAbstractButton*>(w))
        if (!dynamic_cast<CQorButtonBase*>(b))
            connect(b, &QAbstractButton::clicked, this,
                    [this, id] { OnMessage(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); });
}

QWidget* CBuilderPage::GetDlgItem(int id) const {
    auto it = m_items.find(id);
    return it == m_items.end() ? nullptr : it->second;
}

void CBuilderPage::SetDlgItemText(int id, const QString& text) {
    QorSetCtrlText(GetDlgItem(id), text);
}

QString CBuilderPage::GetDlgItemText(int id) const {
    return QorCtrlText(GetDlgItem(id));
}

QStringList CBuilderPage::ControlTexts() const {
    QStringList out;
    for (int id : m_order) out << GetDlgItemText(id);
    return out;
}

BOOL CBuilderPage::SubclassDlgItem(int id, QWidget* skinned) {
    QWidget* plain = GetDlgItem(id);
    if (!plain || !skinned) return FALSE;
    QorTakeCtrlPlace(plain, skinned, this);
    // isHidden tells whether the control itself was hidden; isVisible would be false for every
    // control while the page is not yet shown.
    skinned->setVisible(!plain->isHidden());
    m_items[id] = skinned;
    QorSetCtrlId(skinned, id);
    delete plain;
    // The old button's connection goes with it, so the new one needs its own.
    if (auto* b = qobject_cast<QAbstractButton*>(skinned))
        if (!dynamic_cast<CQorButtonBase*>(b))
            connect(b, &QAbstractButton::clicked, this,
                    [this, id] { OnMessage(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); });
    return TRUE;
}
