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
    m_built = true;
    for (const CtrlTemplate& c : m_layout.controls) {
        QWidget* w = nullptr;
        QString text = QString::fromUtf16(c.text ? c.text : u"");
        switch (c.kind) {
        case K::Button:
        case K::DefButton:
            if ((c.style & BS_TYPEMASK) == BS_AUTORADIOBUTTON) {
                auto* r = new QRadioButton(text, this);
                r->setAutoExclusive(true);
                w = r;
            } else if ((c.style & BS_TYPEMASK) == BS_AUTOCHECKBOX) {
                w = new QCheckBox(text, this);
            } else {
                auto* b = new QPushButton(text, this);
                b->setAutoDefault(false);
                w = b;
            }
            break;
        case K::Static:
        case K::Icon: {
            auto* l = new QLabel(text, this);
            l->setWordWrap(true);
            l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            w = l;
            break;
        }
        case K::Edit:
        case K::ReadOnlyEdit: {
            auto* e = new QLineEdit(text, this);
            e->setReadOnly(c.kind == K::ReadOnlyEdit);
            w = e;
            break;
        }
        case K::ListBox:
            w = new QListWidget(this);
            break;
        case K::GroupBox:
            w = new QGroupBox(text, this);
            break;
        }
        w->setGeometry(c.rect);
        QorSetStyle(w, c.style);
        w->setVisible(!c.hidden);
        add_control(c.id, w);
    }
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
    QWidget* w = GetDlgItem(id);
    if (auto* a = qobject_cast<QAbstractButton*>(w))
        a->setText(text);
    else if (auto* l = qobject_cast<QLabel*>(w))
        l->setText(text);
    else if (auto* e = qobject_cast<QLineEdit*>(w))
        e->setText(text);
    else if (auto* g = qobject_cast<QGroupBox*>(w))
        g->setTitle(text);
}

QString CBuilderPage::GetDlgItemText(int id) const {
    QWidget* w = GetDlgItem(id);
    if (auto* a = qobject_cast<QAbstractButton*>(w)) return a->text();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title();
    return {};
}

QStringList CBuilderPage::ControlTexts() const {
    QStringList out;
    for (int id : m_order) out << GetDlgItemText(id);
    return out;
}

BOOL CBuilderPage::SubclassDlgItem(int id, QWidget* skinned) {
    QWidget* plain = GetDlgItem(id);
    if (!plain || !skinned) return FALSE;
    skinned->setParent(this);
    skinned->setGeometry(plain->geometry());
    QorSetStyle(skinned, QorStyle(plain) | (QorStyle(skinned) & BS_TYPEMASK));
    QString text = GetDlgItemText(id);
    if (auto* a = qobject_cast<QAbstractButton*>(skinned))
        a->setText(text);
    else if (auto* l = qobject_cast<QLabel*>(skinned))
        l->setText(text);
    else if (auto* e = qobject_cast<QLineEdit*>(skinned))
        e->setText(text);
    skinned->setFont(plain->font());
    skinned->setVisible(!plain->isHidden());
    m_items[id] = skinned;
    QorSetCtrlId(skinned, id);
    delete plain;
    if (auto* b = qobject_cast<QAbstractButton*>(skinned))
        if (!dynamic_cast<CQorButtonBase*>(b))
            connect(b, &QAbstractButton::clicked, this,
                    [this, id] { OnMessage(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); });
    return TRUE;
}
