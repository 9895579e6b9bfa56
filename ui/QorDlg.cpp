/*
 * Builds and runs modal dialogs from control templates held in code. The base constructor makes a
 * plain Qt widget for each template entry, and the OnInitDialog overrides swap some of them for
 * skinned ones under the same id. Button clicks become WM_COMMAND and pass through OnMessage to
 * OnCommand, then to OnOK or OnCancel if nobody handled them. DoModal runs OnInitDialog once
 * before the event loop, and an override has to call its base first, since that is what fills m_ok
 * and m_cancel. The free functions create the dialogs on the GUI thread and hand the result back
 * to the calling thread.
 */
#include "QorDlg.h"
#include "QorError.h"
#include "QorPub.h"
#include "testhook.h"
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCloseEvent>
#include <QCheckBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QThread>
#include <QWindow>

#ifndef QOR_WEB_ADDRESS
// Used only when the build does not define an address of its own.
#define QOR_WEB_ADDRESS "https://www.example.org/"
#endif

namespace {
using K = CtrlTemplate;
// A static inside a function is built on first use, so templates can be registered from other
// static initialisers whatever their order.
std::map<UINT, DlgTemplate>& programTemplates() {
    static std::map<UINT, DlgTemplate> t;
    return t;
}
const std::map<UINT, DlgTemplate>& libraryTemplates() {
    static const std::map<UINT, DlgTemplate> t = [] {
        std::map<UINT, DlgTemplate> m;
        // Each template gives the id, the size, whether there is a system menu, and the controls.
        // A control gives its id, kind, rectangle, text, style and whether it starts hidden. Retry
        // starts hidden and is shown only for message type 4.
        m[IDD_MSGBOX] = {IDD_MSGBOX,
                         QSize(360, 160),
                         false,
                         {{2, K::Button, QRect(270, 120, 75, 14), u"Cancel", WS_TABSTOP, false},
                          {1, K::DefButton, QRect(190, 120, 75, 14), u"OK", WS_TABSTOP, false},
                          {4, K::Button, QRect(110, 120, 75, 14), u"Retry", WS_TABSTOP, true},
                          {3110, K::Icon, QRect(24, 45, 32, 32), u"", 0, false},
                          {3111, K::Static, QRect(70, 45, 270, 60), u"", 0, false}}};
        m[IDD_ABOUT] = {IDD_ABOUT,
                        QSize(360, 200),
                        true,
                        {{3060, K::Icon, QRect(24, 45, 32, 32), u"", 0, false},
                         {1010, K::Static, QRect(70, 42, 270, 16), u"", 0, false},
                         {1008, K::Static, QRect(70, 60, 270, 16), u"", 0, false},
                         {1021, K::Static, QRect(70, 80, 50, 16), u"Build:", 0, false},
                         {1004, K::ReadOnlyEdit, QRect(124, 78, 216, 18), u"", 0, false},
                         {1003, K::Static, QRect(70, 102, 270, 16), u"", 0, false},
                         {1, K::DefButton, QRect(190, 160, 75, 14), u"OK", WS_TABSTOP, false},
                         {2, K::Button, QRect(270, 160, 75, 14), u"Cancel", WS_TABSTOP, false}}};
        // Unlike IDD_ABOUT it has no Cancel and no label 1021, so CAboutDlg puts the label and the
        // number together into 1004.
        m[IDD_ABOUT2] = {IDD_ABOUT2,
                         QSize(360, 200),
                         true,
                         {{3060, K::Icon, QRect(24, 45, 32, 32), u"", 0, false},
                          {1010, K::Static, QRect(70, 42, 270, 16), u"", 0, false},
                          {1008, K::Static, QRect(70, 60, 270, 16), u"", 0, false},
                          {1004, K::ReadOnlyEdit, QRect(70, 78, 270, 18), u"", 0, false},
                          {1003, K::Static, QRect(70, 102, 270, 16), u"", 0, false},
                          {1, K::DefButton, QRect(270, 160, 75, 14), u"OK", WS_TABSTOP, false}}};
        m[IDD_GETNAME] = {IDD_GETNAME,
                          QSize(360, 170),
                          true,
                          {{1, K::DefButton, QRect(190, 130, 75, 14), u"OK", WS_TABSTOP, false},
                           {2, K::Button, QRect(270, 130, 75, 14), u"Cancel", WS_TABSTOP, false},
                           {1026, K::Edit, QRect(110, 80, 230, 21), u"", WS_TABSTOP, false},
                           {1027, K::Static, QRect(64, 82, 44, 16), u"Name:", 0, false},
                           {3061, K::Icon, QRect(24, 45, 32, 32), u"", 0, false},
                           {1028, K::Static, QRect(64, 45, 270, 16), u"", 0, false}}};
        m[IDD_PROMPT] = {IDD_PROMPT,
                         QSize(380, 260),
                         true,
                         {{1, K::DefButton, QRect(210, 220, 75, 14), u"OK", WS_TABSTOP, false},
                          {2, K::Button, QRect(290, 220, 75, 14), u"Cancel", WS_TABSTOP, false},
                          {1029, K::ListBox, QRect(20, 80, 340, 120), u"", WS_TABSTOP, false},
                          {1030, K::Static, QRect(20, 40, 340, 36), u"", 0, false}}};
        // The recovery console's drive choice: the combo and check boxes are skinned in place.
        m[110] = {110,
                  QSize(360, 240),
                  true,
                  {{1, K::DefButton, QRect(190, 200, 75, 14), u"OK", WS_TABSTOP, false},
                   {1031, K::Static, QRect(20, 36, 320, 62), u"", 0, false},
                   {1032, K::Static, QRect(30, 146, 150, 21), u"", WS_TABSTOP, false},
                   {1033, K::Static, QRect(30, 124, 300, 16), u"", 0, false},
                   {1034, K::Button, QRect(196, 148, 120, 16), u"Auto", WS_TABSTOP | BS_AUTOCHECKBOX, false},
                   {3004, K::GroupBox, QRect(16, 102, 328, 80), u"", 0, false},
                   {3003, K::Button, QRect(20, 102, 120, 16), u"Activate", WS_TABSTOP | BS_AUTOCHECKBOX, true},
                   {2, K::Button, QRect(270, 200, 75, 14), u"Cancel", WS_TABSTOP, false}}};
        // The progress of a long operation on a worker thread.
        m[111] = {111,
                  QSize(360, 160),
                  false,
                  {{1036, K::Static, QRect(20, 66, 320, 18), u"", 0, false},
                   {1037, K::Static, QRect(20, 90, 320, 16), u"", 0, false},
                   {2, K::DefButton, QRect(270, 120, 75, 14), u"Cancel", WS_TABSTOP, false},
                   {1038, K::Static, QRect(20, 42, 320, 18), u"", 0, false}}};
        return m;
    }();
    return t;
}
} // namespace

// The program's own templates are searched first, so registering an id that the library also has
// replaces the library's dialog. The pointer stays valid when other templates are added, because
// map entries do not move. Null means the id is unknown.
const DlgTemplate* QorFindTemplate(UINT id) {
    auto p = programTemplates().find(id);
    if (p != programTemplates().end()) return &p->second;
    auto l = libraryTemplates().find(id);
    return l == libraryTemplates().end() ? nullptr : &l->second;
}
void QorUiRegisterTemplate(const DlgTemplate& t) {
    programTemplates()[t.id] = t;
}

QWidget* QorCreateCtrl(const CtrlTemplate& c, QWidget* parent, bool styledButtons) {
    QWidget* w = nullptr;
    QString text = QString::fromUtf16(c.text ? c.text : u"");
    switch (c.kind) {
    case K::Button:
    case K::DefButton:
        // Real radio buttons and check boxes are made only on request. Otherwise even an entry
        // with BS_AUTOCHECKBOX becomes a push button, which holds the place until it is swapped.
        // The mask strips bits such as WS_TABSTOP before the type is compared.
        if (styledButtons && (c.style & BS_TYPEMASK) == BS_AUTORADIOBUTTON) {
            auto* r = new QRadioButton(text, parent);
            r->setAutoExclusive(true);
            w = r;
        } else if (styledButtons && (c.style & BS_TYPEMASK) == BS_AUTOCHECKBOX) {
            w = new QCheckBox(text, parent);
        } else {
            auto* b = new QPushButton(text, parent);
            // In a QDialog push buttons are auto-default and would take Enter while focused. With
            // this off the key reaches the dialog's keyPressEvent.
            b->setAutoDefault(false);
            w = b;
        }
        break;
    case K::Static:
    case K::Icon: {
        auto* l = new QLabel(text, parent);
        l->setWordWrap(c.kind == K::Static);
        l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        w = l;
        break;
    }
    case K::Edit:
    case K::ReadOnlyEdit: {
        auto* e = new QLineEdit(text, parent);
        e->setReadOnly(c.kind == K::ReadOnlyEdit);
        w = e;
        break;
    }
    case K::ListBox:
        w = new QListWidget(parent);
        break;
    case K::GroupBox:
        w = new QGroupBox(text, parent);
        break;
    }
    w->setGeometry(c.rect);
    QorSetStyle(w, c.style | (c.kind == K::DefButton ? BS_DEFPUSHBUTTON : 0));
    // A widget hidden explicitly stays hidden when its parent is shown, so Retry does not appear
    // along with the dialog.
    w->setVisible(!c.hidden);
    // The control id of an icon is also the id of its picture. The cast holds because the Icon
    // kind was created as a QLabel above.
    if (c.kind == K::Icon) static_cast<QLabel*>(w)->setPixmap(QorUiLoadIcon(UINT(c.id)).pixmap(32, 32));
    return w;
}

CQorBaseDlg::CQorBaseDlg(UINT templateId, QWidget* parent) : QDialog(parent), m_template(templateId) {
    AttachWindow(this);
    setAutoFillBackground(false);
    setFont(QorGuiFont());
    const DlgTemplate* t = QorFindTemplate(templateId);
    // An unknown id leaves a dialog without controls; GetDlgItem then returns null for the
    // template's ids.
    if (!t) return;
    resize(t->size);
    for (const CtrlTemplate& c : t->controls) add_control(c.id, QorCreateCtrl(c, this, false));
}

CQorBaseDlg::~CQorBaseDlg() {
    DetachWindow();
}

void CQorBaseDlg::add_control(int id, QWidget* w) {
    qor::WindowReceiver::add_control(id);
    // An id is listed once, in order of creation, so ControlTexts keeps its order when a control
    // is replaced.
    if (!m_items.count(id)) m_order.push_back(id);
    m_items[id] = w;
    QorSetCtrlId(w, id);
    // The id is captured rather than the widget, and the click takes the same WM_COMMAND route as
    // any other command.
    if (auto* b = qobject_cast<QPushButton*>(w))
        connect(b, &QPushButton::clicked, this,
                [this, id] { OnMessage(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); });
}

QWidget* CQorBaseDlg::GetDlgItem(int id) const {
    auto it = m_items.find(id);
    return it == m_items.end() ? nullptr : it->second;
}

// Null matches none of the casts, so setting the text of an unknown id does nothing.
void QorSetCtrlText(QWidget* w, const QString& text) {
    if (auto* a = qobject_cast<QAbstractButton*>(w))
        a->setText(text);
    else if (auto* l = qobject_cast<QLabel*>(w))
        l->setText(text);
    else if (auto* e = qobject_cast<QLineEdit*>(w))
        e->setText(text);
    else if (auto* g = qobject_cast<QGroupBox*>(w))
        g->setTitle(text);
}

// Kinds without a single text, such as the list box, and null give an empty string.
QString QorCtrlText(const QWidget* w) {
    if (auto* a = qobject_cast<const QAbstractButton*>(w)) return a->text();
    if (auto* l = qobject_cast<const QLabel*>(w)) return l->text();
    if (auto* e = qobject_cast<const QLineEdit*>(w)) return e->text();
    if (auto* g = qobject_cast<const QGroupBox*>(w)) return g->title();
    return {};
}

// Moves place, style, text and font to the replacement. The parent is set first, as the geometry
// is relative to it. The replacement keeps its own button type bits on top of the plain control's
// style. A group box does not take over the text.
void QorTakeCtrlPlace(QWidget* plain, QWidget* skinned, QWidget* parent) {
    skinned->setParent(parent);
    skinned->setGeometry(plain->geometry());
    QorSetStyle(skinned, QorStyle(plain) | (QorStyle(skinned) & BS_TYPEMASK));
    if (!qobject_cast<QGroupBox*>(skinned)) QorSetCtrlText(skinned, QorCtrlText(plain));
    skinned->setFont(plain->font());
}

void CQorBaseDlg::SetDlgItemText(int id, const QString& text) {
    QorSetCtrlText(GetDlgItem(id), text);
}

QString CQorBaseDlg::GetDlgItemText(int id) const {
    return QorCtrlText(GetDlgItem(id));
}

QStringList CQorBaseDlg::ControlTexts() const {
    QStringList out;
    for (int id : m_order) out << GetDlgItemText(id);
    return out;
}

// Puts a skinned widget in the place of the plain one under the same id. On success the dialog
// becomes its parent and the plain widget is deleted, so a pointer from an earlier GetDlgItem must
// not be used again. If the id is unknown or skinned is null, it returns FALSE and changes
// nothing.
BOOL CQorBaseDlg::SubclassDlgItem(int id, QWidget* skinned) {
    QWidget* plain = GetDlgItem(id);
    if (!plain || !skinned) return FALSE;
    QorTakeCtrlPlace(plain, skinned, this);
    // Getting a new parent hid the replacement, so the plain control's state is applied again: a
    // hidden Retry stays hidden.
    skinned->setVisible(plain->isVisibleTo(this) || !plain->isHidden());
    // Done while the plain widget still exists, so that the replacement takes over its place in
    // the stacking order.
    skinned->stackUnder(plain);
    m_items[id] = skinned;
    QorSetCtrlId(skinned, id);
    delete plain;
    // The plain button's click connection goes away with it, so an ordinary Qt button needs a new
    // one. A CQorButtonBase is left out.
    if (auto* b = qobject_cast<QAbstractButton*>(skinned))
        if (!dynamic_cast<CQorButtonBase*>(b))
            connect(b, &QAbstractButton::clicked, this,
                    [this, id] { OnMessage(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); });
    return TRUE;
}

void CQorBaseDlg::SetTitle(UINT id, LPCWSTR text) {
    QWidget* w = GetDlgItem(int(id));
    if (!w) return;
    if (parentWidget()) w->setFont(parentWidget()->font());
    SetDlgItemText(int(id), QString::fromUtf16(text ? text : u""));
}

BOOL CQorBaseDlg::OnInitDialog() {
    return TRUE;
}
// FALSE means not handled, and lets OnMessage go on to OnOK or OnCancel; an override returns TRUE
// to stop that.
BOOL CQorBaseDlg::OnCommand(int, int) {
    return FALSE;
}

LRESULT CQorBaseDlg::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg != WM_COMMAND) return CWnd::OnMessage(msg, wParam, lParam);
    int id = LOWORD(wParam), code = HIWORD(wParam);
    if (OnCommand(id, code)) return 0;
    if (id == IDOK)
        OnOK();
    else if (id == IDCANCEL)
        OnCancel();
    return 0;
}

// Enter and Escape call OnOK and OnCancel directly, without WM_COMMAND or OnCommand. A disabled OK
// button therefore does not stop Enter, and an OnOK override has to check its input itself.
void CQorBaseDlg::keyPressEvent(QKeyEvent* e) {
    switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        OnOK();
        return;
    case Qt::Key_Escape:
        OnCancel();
        return;
    default:
        QDialog::keyPressEvent(e);
    }
}

void CQorBaseDlg::closeEvent(QCloseEvent* e) {
    // A close from the window system is SC_CLOSE: refused while it is greyed.
    e->ignore();
    // The event was ignored so that Qt does not close the window on its own; the dialog ends
    // through OnCancel, as it does for Escape.
    if (CloseAllowed()) OnCancel();
}

void CQorBaseDlg::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QorFillRect(&p, CRect(0, 0, width(), height()), 0xFFFFFF);
}

INT_PTR CQorBaseDlg::DoModal() {
    // Set up here and not in the constructor, where the overrides of derived classes could not run
    // yet. The flag keeps a second DoModal from swapping the controls again.
    if (!m_built) {
        m_built = true;
        OnInitDialog();
    }
    // Filled in after OnInitDialog, so the hook sees the final title and control texts.
    qorui::testhook::Modal m{this, m_template, windowTitle(), ControlTexts(), 0};
    QString text;
    if (auto* l = qobject_cast<QLabel*>(GetDlgItem(3111))) text = l->text();
    if (auto* box = dynamic_cast<CMsgBoxDlg*>(this)) m.type = box->Type();
    qorui::testhook::EnterModal(m, text);
    QMetaObject::Connection idle;
    // aboutToBlock comes when the event loop has nothing left to do and is about to wait, which
    // makes it the idle moment for updating controls.
    if (auto* d = QAbstractEventDispatcher::instance())
        idle = connect(d, &QAbstractEventDispatcher::aboutToBlock, this, [this] { OnUpdateCmdUI(); });
    // Input also ends a batch: the update runs once the input has been handled.
    struct InputWatch : QObject {
        CQorBaseDlg* dlg;
        explicit InputWatch(CQorBaseDlg* d) : dlg(d) {}
        bool eventFilter(QObject*, QEvent* e) override {
            switch (e->type()) {
            case QEvent::KeyPress:
            case QEvent::KeyRelease:
            case QEvent::MouseButtonRelease:
                // The filter sees the key before its target does, so the update is queued to run
                // after the edit box has taken the character. With dlg as the context, the call is
                // dropped if the dialog is gone by then.
                QMetaObject::invokeMethod(
                    dlg, [d = dlg] { d->OnUpdateCmdUI(); }, Qt::QueuedConnection);
                break;
            default:
                break;
            }
            // False passes the event on; the filter only watches.
            return false;
        }
    } watch(this);
    // Installed on the application, it sees input for child controls too. It lives on the stack
    // and is taken out again after exec().
    qApp->installEventFilter(&watch);
    // Sets the first state before anything is shown: in CGetNameDlg, OK starts disabled when the
    // name is empty.
    OnUpdateCmdUI();
    int r = exec();
    qApp->removeEventFilter(&watch);
    // The dialog can outlive this call, and a second DoModal would otherwise add another
    // connection to the first.
    disconnect(idle);
    return r;
}

CQorDialog::CQorDialog(UINT templateId, QWidget* parent, BOOL band)
    : CQorBaseDlg(templateId, parent), m_band(band) {
    // Without a system frame, the caption, the border and moving the window are handled by this
    // class.
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    QImage strip = QorUiLoadBitmap(3023);
    // The close button exists only if its bitmap loads and Create succeeds. Otherwise m_close
    // stays null, which is why its other uses test it.
    if (!strip.isNull()) {
        m_close = new CBmpBtn();
        if (m_close->Create(3023, CRect(0, 0, 0, 0), this, IDC_CLOSE_BTN)) {
            add_control(IDC_CLOSE_BTN, m_close);
        } else {
            delete m_close;
            m_close = nullptr;
        }
    }
    const DlgTemplate* t = QorFindTemplate(templateId);
    if (t && t->sysMenu) {
        m_sysMenu = new QMenu(this);
        QAction* close = m_sysMenu->addAction(QStringLiteral("Close"));
        close->setData(SC_CLOSE);
        // The flag is tested as well as the menu entry being greyed, so a trigger cannot get past
        // DisableClose.
        connect(close, &QAction::triggered, this, [this] {
            if (!m_closeDisabled) OnCancel();
        });
    }
    // Sets the mask and places the close button for the size the base constructor chose. The null
    // event tells resizeEvent to skip the base handler.
    resizeEvent(nullptr);
}

QMenu* CQorDialog::SystemMenu() {
    return m_sysMenu;
}

// Swaps OK and Cancel for skinned buttons. Either pointer stays null if the template lacks the
// button, as m_cancel does for IDD_ABOUT2, so derived classes test them before use.
BOOL CQorDialog::OnInitDialog() {
    CQorBaseDlg::OnInitDialog();
    if (GetDlgItem(IDOK)) {
        m_ok = new CQorBtn();
        SubclassDlgItem(IDOK, m_ok);
        m_ok->PreSubclassWindow();
        // Comes after the swap, which copied the template's text onto the new button.
        m_ok->setText(QString::fromUtf16(QorUiString(STR_OK)));
    }
    if (GetDlgItem(IDCANCEL)) {
        m_cancel = new CQorBtn();
        SubclassDlgItem(IDCANCEL, m_cancel);
        m_cancel->PreSubclassWindow();
        m_cancel->setText(QString::fromUtf16(QorUiString(STR_CANCEL)));
    }
    return TRUE;
}

// The close button goes straight to OnCancel, so OnCommand overrides do not see its id.
LRESULT CQorDialog::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_COMMAND && LOWORD(wParam) == IDC_CLOSE_BTN) {
        OnCancel();
        return 0;
    }
    return CQorBaseDlg::OnMessage(msg, wParam, lParam);
}

// The area left for content inside the frame. With the band, a 360 x 160 dialog gives (9, 32) to
// (350, 109); without it the bottom is 149.
void CQorDialog::GetClientPos(CRect& r) const {
    r = CRect(9, 32, width() - 10, height() - (m_band ? 51 : 11));
}

// Keeps the flag, the menu entry and the button in step. The entry is found by its SC_CLOSE data,
// so others in the menu are left as they are.
void CQorDialog::DisableClose(BOOL disable) {
    m_closeDisabled = disable;
    if (m_sysMenu)
        for (QAction* a : m_sysMenu->actions())
            if (a->data().toUInt() == SC_CLOSE) a->setEnabled(!disable);
    if (m_close) m_close->setEnabled(!disable);
}

void CQorDialog::resizeEvent(QResizeEvent* e) {
    if (e) CQorBaseDlg::resizeEvent(e);
    // Rounded corners: a 6 x 6 ellipse at each.
    QRegion region(0, 0, width(), height());
    // Pixels cut from both ends of the three outermost rows, top and bottom: two in the first row
    // and one in each of the next two.
    const int cut[3] = {2, 1, 1};
    for (int i = 0; i < 3; i++) {
        int c = cut[i];
        region -= QRegion(0, i, c, 1);
        region -= QRegion(width() - c, i, c, 1);
        region -= QRegion(0, height() - 1 - i, c, 1);
        region -= QRegion(width() - c, height() - 1 - i, c, 1);
    }
    setMask(region);
    // Fifty pixels from the right edge with a width of 42 leaves 8 pixels beside the button.
    if (m_close) m_close->setGeometry(width() - 50, 1, 42, 17);
}

void CQorDialog::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.save();
    CRect r(0, 0, width(), height());
    CRect c(r.left + 7, r.top + 30, r.right - 8, r.bottom - 8);
    DrawClientFrame(&p, m_band, c);
    QRegion clip(r.toQRect());
    // The client area is drawn first and then cut out of the clip, so the caption bar cannot paint
    // over it.
    clip -= QRegion(c.toQRect());
    p.setClipRegion(clip);
    DrawCaptionBar(&p, this, r);
    p.restore();
}

// Takes screen coordinates. The close button and the menu icon lie inside the caption's height, so
// they are tested before it; otherwise a press on the icon would start a move.
int CQorDialog::OnNcHitTest(QPoint global) const {
    if (m_close && m_close->isVisible() &&
        QRect(m_close->mapToGlobal(QPoint(0, 0)), m_close->size()).contains(global))
        return HTCLIENT;
    QRect w(mapToGlobal(QPoint(0, 0)), size());
    // A square of 16 x 16 pixels, from 7 to 22 in both directions from the window's corner.
    if (m_sysMenu && w.left() + 6 < global.x() && global.x() <= w.left() + 22 && w.top() + 6 < global.y() &&
        global.y() <= w.top() + 22)
        return HTSYSMENU;
    if (global.y() <= w.top() + 32) return HTCAPTION;
    return HTCLIENT;
}

void CQorDialog::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return CQorBaseDlg::mousePressEvent(e);
    QPoint g = e->globalPosition().toPoint();
    switch (OnNcHitTest(g)) {
    case HTSYSMENU:
        if (m_sysMenu) m_sysMenu->popup(g);
        return;
    case HTCAPTION:
        // The window system moves the dialog if it can. If it refuses, the dialog follows the
        // pointer itself in mouseMoveEvent.
        if (windowHandle() && windowHandle()->startSystemMove()) return;
        m_dragging = true;
        // The pointer's offset from the window's corner, kept constant while dragging: grabbed at
        // (110, 60) with the window at (100, 50), it stays (10, 10).
        m_dragFrom = g - pos();
        return;
    default:
        CQorBaseDlg::mousePressEvent(e);
    }
}

void CQorDialog::mouseMoveEvent(QMouseEvent* e) {
    if (m_dragging && (e->buttons() & Qt::LeftButton)) move(e->globalPosition().toPoint() - m_dragFrom);
    CQorBaseDlg::mouseMoveEvent(e);
}

void CQorDialog::mouseReleaseEvent(QMouseEvent* e) {
    m_dragging = false;
    CQorBaseDlg::mouseReleaseEvent(e);
}

CMsgBoxDlg::CMsgBoxDlg(UINT type, const WCHAR* text, QWidget* parent)
    : CQorDialog(IDD_MSGBOX, parent, TRUE), m_type(type), m_text(text) {}

// Shapes the buttons by type. Types 0 to 2 show only OK, type 3 shows OK and Cancel, and type 4
// shows Retry, Ignore and Cancel. A type above 4 is treated as 2.
BOOL CMsgBoxDlg::OnInitDialog() {
    CQorDialog::OnInitDialog();
    if (m_type > 4) m_type = 2;
    if (m_type <= 2 && m_cancel && m_ok) {
        m_cancel->hide();
        // The lone OK takes Cancel's place at the right.
        m_ok->setGeometry(m_cancel->geometry());
    }
    if (m_type == 4) {
        if (QWidget* r = GetDlgItem(4)) r->show();
        SetDlgItemText(4, QString::fromUtf16(QorUiString(STR_RETRY)));
        if (m_ok) {
            m_ok->setText(QString::fromUtf16(QorUiString(STR_IGNORE)));
            // The OK button is filed under id 5 and becomes Ignore. From here GetDlgItem(IDOK)
            // finds nothing, while m_ok still points to the button.
            m_items.erase(IDOK);
            m_items[5] = m_ok;
            m_order.push_back(5);
            QorSetCtrlId(m_ok, 5);
        }
        // The title strings and the icons below have four entries, so type 4 shares those of type
        // 3.
        m_type = 3;
    }
    // Runs for all types, since the template has a Retry button in each case. The swap carries
    // over both the text set above and the hidden state.
    if (GetDlgItem(4)) {
        m_retry = new CQorBtn();
        SubclassDlgItem(4, m_retry);
        m_retry->PreSubclassWindow();
    }
    // Relies on the title strings following STR_ERROR in the same order as the icons: type 1 takes
    // the next string and the warning icon.
    setWindowTitle(QString::fromUtf16(QorUiString(STR_ERROR + int(m_type))));
    QStyle::StandardPixmap icons[4] = {QStyle::SP_MessageBoxCritical, QStyle::SP_MessageBoxWarning,
                                       QStyle::SP_MessageBoxInformation, QStyle::SP_MessageBoxQuestion};
    if (auto* l = qobject_cast<QLabel*>(GetDlgItem(3110)))
        l->setPixmap(style()->standardIcon(icons[m_type]).pixmap(32, 32));
    SetDlgItemText(3111, QString::fromUtf16(m_text ? m_text : u""));
    return TRUE;
}

// Retry and Ignore end the dialog with their own id as the result; OK and Cancel go on to the base
// class.
BOOL CMsgBoxDlg::OnCommand(int id, int) {
    if (id == 4 || id == 5) {
        done(id);
        return TRUE;
    }
    return FALSE;
}

namespace {
// Picks a parent: the active window, or else a visible top-level window that is neither a dialog
// nor a menu. Null if there is none.
QWidget* mainWindow() {
    if (QWidget* w = QApplication::activeWindow()) return w;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && !qobject_cast<QDialog*>(w) && !qobject_cast<QMenu*>(w)) return w;
    return nullptr;
}

// Runs f on the GUI thread, blocking the caller when it is another thread.
template <class F> auto onGuiThread(F f) -> decltype(f()) {
    // A direct call on the GUI thread is required, not just quicker: a blocking queued call to
    // one's own thread would deadlock.
    if (!qApp || QThread::currentThread() == qApp->thread()) return f();
    // Needs a result type that has a value, so callers with nothing to return give back an int.
    decltype(f()) r{};
    // Capturing by reference works because the caller waits here until f has finished.
    QMetaObject::invokeMethod(
        qApp, [&] { r = f(); }, Qt::BlockingQueuedConnection);
    return r;
}
} // namespace

UINT QorMsgBox(LPCWSTR text, UINT type, QWidget* parent) {
    // Read before anything else, as later calls could change the thread's last error. It also has
    // to be read on the calling thread, since the box may run on another one.
    DWORD err = GetLastError();
    std::u16string copy = text ? text : u"";
    // A system error is shown as a plain error with one more line, made of the error label and the
    // message for the saved code.
    if (type == MSGBOX_SYSERROR) {
        type = MSGBOX_ERROR;
        CString message = QorFormatMessage(LONG(err));
        copy += qor::fmt::wformat(u"\r\n%s: %s", QorUiString(STR_ERROR), message.GetString());
    }
    // Worked out on the calling thread; inside the lambda it would be true in either case. A box
    // asked for by a worker without a parent stays without one.
    bool gui = !qApp || QThread::currentThread() == qApp->thread();
    return onGuiThread([&]() -> UINT {
        CMsgBoxDlg box(type, copy.c_str(), parent ? parent : (gui ? mainWindow() : nullptr));
        return UINT(box.DoModal());
    });
}

// In this class m_items is the list of strings and hides the base's control map of the same name;
// controls are reached through GetDlgItem and SubclassDlgItem.
CPromptDlg::CPromptDlg(const WCHAR* text, const std::vector<CString>& items, QWidget* parent)
    : CQorDialog(IDD_PROMPT, parent, TRUE), m_text(text), m_items(items) {}

BOOL CPromptDlg::OnInitDialog() {
    CQorDialog::OnInitDialog();
    setWindowTitle(QString::fromUtf16(QorUiString(STR_WARN)));
    SetDlgItemText(1030, QString::fromUtf16(m_text ? m_text : u""));
    m_list = new CFlatListBox();
    SubclassDlgItem(1029, m_list);
    // Filled after the swap, which does not carry list entries over.
    for (const CString& s : m_items) m_list->AddString(s.GetString());
    return TRUE;
}

BOOL QorPromptDlg(LPCWSTR text, const std::vector<CString>& items) {
    return onGuiThread([&]() -> BOOL {
        CPromptDlg dlg(text, items, mainWindow());
        return dlg.DoModal() == IDOK;
    });
}

CGetNameDlg::CGetNameDlg(const WCHAR* title, QWidget* parent)
    : CQorDialog(IDD_GETNAME, parent, TRUE), m_title(title) {}

BOOL CGetNameDlg::OnInitDialog() {
    CQorDialog::OnInitDialog();
    setWindowTitle(QString::fromUtf16(m_title ? m_title : u""));
    SetDlgItemText(1027, QString::fromUtf16(QorUiString(STR_STATIC_NAME)));
    SetDlgItemText(1028, QString::fromUtf16(QorUiString(STR_STATIC_ENTRY_NAME)));
    m_edit = new CFlatEdit();
    SubclassDlgItem(1026, m_edit);
    // Set before the text, so a longer starting name is cut to 260 characters.
    m_edit->setMaxLength(260);
    m_edit->setText(QString::fromUtf16(m_name.GetString()));
    return TRUE;
}

// Called by DoModal before showing, after input and when idle, so OK follows the text as it is
// typed. A name of spaces counts as empty.
void CGetNameDlg::OnUpdateCmdUI() {
    if (m_ok && m_edit) m_ok->setEnabled(!m_edit->text().trimmed().isEmpty());
}

void CGetNameDlg::OnOK() {
    QString t = m_edit ? m_edit->text().trimmed() : QString();
    // Needed although OK is greyed for an empty name, because Enter calls OnOK directly. The
    // dialog simply stays open.
    if (t.isEmpty()) return;
    // The name is stored trimmed, so one typed with spaces around it comes back without them. t
    // has to stay alive here, as utf16() points into it.
    m_name = CString(reinterpret_cast<const WCHAR*>(t.utf16()));
    done(IDOK);
}

// name is both input and output: it fills the edit box at the start and is overwritten only on OK.
// After a cancel it is unchanged and the result is FALSE.
BOOL QorGetNameDlg(LPCWSTR title, CString& name) {
    return onGuiThread([&]() -> BOOL {
        CGetNameDlg dlg(title, mainWindow());
        dlg.m_name = name;
        if (dlg.DoModal() != IDOK) return FALSE;
        name = dlg.m_name;
        return TRUE;
    });
}

QString QorAboutTitle() {
    return QStringLiteral("%1 %2").arg("Dovrane Pavlin Quenbry", "3.0");
}

CAboutDlg::CAboutDlg(UINT templateId, QWidget* parent) : CQorDialog(templateId, parent, TRUE) {}

BOOL CAboutDlg::OnInitDialog() {
    CQorDialog::OnInitDialog();
    QString title = QorAboutTitle();
    setWindowTitle(title);
    SetDlgItemText(1010, title);
    SetDlgItemText(1008, QString::fromUtf16(QorUiString(STR_COPYRIGHT)));
    QString build = QString::fromUtf16(QorEncryptBuildNum().GetString());
    // This template has no label of its own for the build number, so label and number share one
    // field.
    if (m_template == IDD_ABOUT2) {
        SetDlgItemText(1004,
                       QStringLiteral("%1 %2").arg(QString::fromUtf16(QorUiString(STR_BUILD_NUM)), build));
    } else {
        SetDlgItemText(1021, QString::fromUtf16(QorUiString(STR_BUILD_NUM)));
        SetDlgItemText(1004, build);
    }
    m_link = new CHyperLink();
    SubclassDlgItem(1003, m_link);
    std::u16string web = QString::fromUtf8(QOR_WEB_ADDRESS).toStdU16String();
    // Set after the swap, which copied the plain label's empty text onto the link.
    m_link->setText(QString::fromStdU16String(web));
    m_link->SetURL(web.c_str());
    m_link->PreSubclassWindow();
    return TRUE;
}

namespace {
void about(UINT id) {
    onGuiThread([&]() -> int {
        std::u16string title = QorAboutTitle().toStdU16String();
        // The title passed is the same one that OnInitDialog gives the window. A non-zero result
        // means no second box is opened.
        if (QorShowPreInstanceWnd(title.c_str())) return 0;
        CAboutDlg dlg(id, mainWindow());
        dlg.DoModal();
        return 0;
    });
}
} // namespace

void QorAbout() {
    about(IDD_ABOUT);
}
void QorAbout2() {
    about(IDD_ABOUT2);
}
