/*
 * Gives a Qt widget a window handle and turns messages, posts and text access on it into calls on
 * the widget and its controls. AttachWindow creates a sink object on the widget's thread; a post
 * becomes an event for that sink, whose task runs once the event loop gets to it, and messages
 * pass through handle to the virtual OnMessage. Controls are looked up by number on each access,
 * so no pointers to them are kept. DetachWindow has to end the handle before it lets the sink go.
 * Message boxes run on the GUI thread, whichever thread asks.
 */
#include "CWnd.h"
#include "QorBtn.h"
#include "QorDisplay.h"
#include "testhook.h"
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTextEdit>
#include <QThread>
#include <QVBoxLayout>

namespace {
// A task posted to a window, run when its event loop reaches it.
class TaskEvent : public QEvent {
public:
    static QEvent::Type kind() {
        static const int t = QEvent::registerEventType();
        return QEvent::Type(t);
    }
    explicit TaskEvent(std::function<void()> task) : QEvent(kind()), m_task(std::move(task)) {}
    void run() { m_task(); }

private:
    std::function<void()> m_task;
};

// Lives on the thread that called AttachWindow, so Qt runs its tasks there whichever thread posted
// them.
class TaskSink : public QObject {
public:
    bool event(QEvent* e) override {
        if (e->type() != TaskEvent::kind()) return QObject::event(e);
        // A count, not a flag: a task can open a modal box whose event loop delivers the next task
        // to this same sink, giving 2. While it is above 0 the sink must live, as the decrement
        // after run() still writes to it.
        m_running++;
        static_cast<TaskEvent*>(e)->run();
        m_running--;
        return true;
    }
    // The window closed: the sink goes now, or once the task that closed it has returned.
    void release() {
        if (m_running)
            deleteLater();
        else
            delete this;
    }

private:
    int m_running = 0;
};

QString qs(const std::u16string& s) {
    return QString::fromStdU16String(s);
}
} // namespace

CWnd::CWnd() = default;

CWnd::~CWnd() {
    DetachWindow();
}

// The widget and sink are set before attach() makes the handle, since another thread may post as
// soon as the handle exists. A later call gives the same handle and ignores its widget.
HWND CWnd::AttachWindow(QWidget* widget) {
    if (hwnd()) return hwnd();
    m_widget = widget;
    m_sink = new TaskSink;
    return attach();
}

void CWnd::DetachWindow() {
    // No post starts once detach() has returned, so the sink can go. Tasks still queued find the window
    // closed and do nothing.
    detach();
    if (m_sink) static_cast<TaskSink*>(m_sink)->release();
    m_sink = nullptr;
}

// postEvent may be called from any thread and takes over the event. True means queued, not run;
// with no sink the task is dropped and the answer is false.
bool CWnd::post(std::function<void()> task) {
    if (!m_sink) return false;
    QCoreApplication::postEvent(m_sink, new TaskEvent(std::move(task)));
    return true;
}

LRESULT CWnd::handle(UINT msg, WPARAM wParam, LPARAM lParam) {
    return OnMessage(msg, wParam, lParam);
}

LRESULT CWnd::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    return default_handle(msg, wParam, lParam);
}

// Searches all descendants for the name, for 1100 "id1100", and then wants the control number to
// agree as well. Null when the widget has gone or nothing fits.
QWidget* CWnd::ControlWidget(int id) const {
    if (!m_widget) return nullptr;
    if (id == 0) return m_widget;
    for (QWidget* w : m_widget->findChildren<QWidget*>(QStringLiteral("id%1").arg(id)))
        if (QorCtrlId(w) == id) return w;
    return nullptr;
}

LRESULT CWnd::control_message(int id, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Only the button messages from BM_GETCHECK to BM_CLICK go to the library's own buttons; the
    // rest, and other kinds of control, take the base class's way.
    if (id != 0 && msg >= BM_GETCHECK && msg <= BM_CLICK)
        if (auto* b = dynamic_cast<CQorButtonBase*>(ControlWidget(id))) return b->SendMessage(msg, wParam, lParam);
    return qor::WindowReceiver::control_message(id, msg, wParam, lParam);
}

int CWnd::set_progress_pos(int id, int pos) {
    auto* bar = dynamic_cast<CProgressBar*>(ControlWidget(id));
    return bar ? bar->SetPos(pos) : 0;
}

int CWnd::progress_pos(int id) {
    auto* bar = dynamic_cast<CProgressBar*>(ControlWidget(id));
    return bar ? bar->GetPos() : 0;
}

// False when the control is missing or of a kind without text here. A combo box that is not
// editable is refused, though text() does read its current entry.
bool CWnd::set_text(int id, const std::u16string& t) {
    QWidget* w = ControlWidget(id);
    if (!w) return false;
    if (id == 0)
        w->setWindowTitle(qs(t));
    else if (auto* a = qobject_cast<QAbstractButton*>(w))
        a->setText(qs(t));
    else if (auto* l = qobject_cast<QLabel*>(w))
        l->setText(qs(t));
    else if (auto* e = qobject_cast<QLineEdit*>(w))
        e->setText(qs(t));
    else if (auto* r = qobject_cast<QTextEdit*>(w))
        r->setPlainText(qs(t));
    else if (auto* c = qobject_cast<QComboBox*>(w); c && c->isEditable())
        c->setEditText(qs(t));
    else
        return false;
    return true;
}

std::u16string CWnd::text(int id) {
    QWidget* w = ControlWidget(id);
    QString t;
    if (!w)
        return {};
    else if (id == 0)
        t = w->windowTitle();
    else if (auto* a = qobject_cast<QAbstractButton*>(w))
        t = a->text();
    else if (auto* l = qobject_cast<QLabel*>(w))
        t = l->text();
    else if (auto* e = qobject_cast<QLineEdit*>(w))
        t = e->text();
    else if (auto* r = qobject_cast<QTextEdit*>(w))
        t = r->toPlainText();
    else if (auto* c = qobject_cast<QComboBox*>(w))
        t = c->currentText();
    return t.toStdU16String();
}

void CWnd::append_text(int id, const std::u16string& t) {
    // The cursor goes to the end first, which also drops a selection: insertPlainText would
    // otherwise write at the cursor or over the selected text.
    if (auto* r = qobject_cast<QTextEdit*>(ControlWidget(id))) {
        r->moveCursor(QTextCursor::End);
        r->insertPlainText(qs(t));
        return;
    }
    qor::WindowReceiver::append_text(id, t);
}

int CWnd::message_box(const std::u16string& t, const std::u16string& caption, UINT type) {
    return QorShowMessageBoxW(m_widget, t, caption, type);
}

// ---- MessageBoxW boxes ----

namespace {
class SysMsgBox : public QDialog {
public:
    SysMsgBox(QWidget* owner, const QString& text, const QString& caption, UINT type) : QDialog(owner) {
        setWindowTitle(caption);
        if (type & (MB_TOPMOST | MB_SYSTEMMODAL)) setWindowFlag(Qt::WindowStaysOnTopHint);
        struct Btn {
            int id;
            const char* text;
        };
        std::vector<Btn> buttons;
        switch (type & MB_TYPEMASK) {
        case MB_OKCANCEL:
            buttons = {{IDOK, "OK"}, {IDCANCEL, "Cancel"}};
            break;
        case MB_ABORTRETRYIGNORE:
            buttons = {{IDABORT, "&Abort"}, {IDRETRY, "&Retry"}, {IDIGNORE, "&Ignore"}};
            break;
        case MB_YESNOCANCEL:
            buttons = {{IDYES, "&Yes"}, {IDNO, "&No"}, {IDCANCEL, "Cancel"}};
            break;
        case MB_YESNO:
            buttons = {{IDYES, "&Yes"}, {IDNO, "&No"}};
            break;
        case MB_RETRYCANCEL:
            buttons = {{IDRETRY, "&Retry"}, {IDCANCEL, "Cancel"}};
            break;
        // 6, the style that Windows calls MB_CANCELTRYCONTINUE.
        case MB_RETRYCANCEL + 1:
            buttons = {{IDCANCEL, "Cancel"}, {IDTRYAGAIN, "&Try Again"}, {IDCONTINUE, "&Continue"}};
            break;
        default:
            buttons = {{IDOK, "OK"}};
            break;
        }
        // Esc and the window's close give Cancel where there is one; a lone OK counts as Cancel too.
        for (const Btn& b : buttons)
            if (b.id == IDCANCEL) m_escape = IDCANCEL;
        // For Yes/No and Abort/Retry/Ignore m_escape stays 0, which makes reject() refuse to
        // close.
        if (buttons.size() == 1) m_escape = buttons[0].id;

        auto* icon = new QLabel(this);
        QStyle::StandardPixmap sp = QStyle::SP_CustomBase;
        switch (type & MB_ICONMASK) {
        case MB_ICONHAND:
            sp = QStyle::SP_MessageBoxCritical;
            break;
        case MB_ICONQUESTION:
            sp = QStyle::SP_MessageBoxQuestion;
            break;
        case MB_ICONEXCLAMATION:
            sp = QStyle::SP_MessageBoxWarning;
            break;
        case MB_ICONASTERISK:
            sp = QStyle::SP_MessageBoxInformation;
            break;
        default:
            break;
        }
        if (sp != QStyle::SP_CustomBase) icon->setPixmap(style()->standardIcon(sp).pixmap(32, 32));
        icon->setVisible(sp != QStyle::SP_CustomBase);
        QorSetCtrlId(icon, 20);
        m_text = new QLabel(text, this);
        m_text->setTextFormat(Qt::PlainText);
        m_text->setWordWrap(true);
        QorSetCtrlId(m_text, 0xFFFF);
        auto* top = new QHBoxLayout;
        top->addWidget(icon, 0, Qt::AlignTop);
        top->addWidget(m_text, 1);
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        // MB_DEFBUTTON2 is 0x100 and gives index 1. MB_DEFBUTTON4 gives 3, which a box of two
        // buttons lacks, so its first button is the default.
        size_t def = ((type & MB_DEFMASK) >> 8);
        if (def >= buttons.size()) def = 0;
        for (size_t i = 0; i < buttons.size(); i++) {
            auto* b = new QPushButton(QString::fromLatin1(buttons[i].text), this);
            QorSetCtrlId(b, buttons[i].id);
            // With auto-default on, the button that has the focus would take over as the default.
            b->setAutoDefault(false);
            b->setDefault(i == def);
            // Copied for the lambda, which outlives the local list of buttons.
            int id = buttons[i].id;
            connect(b, &QPushButton::clicked, this, [this, id] { done(id); });
            row->addWidget(b);
            m_texts << b->text();
            if (i == def) b->setFocus();
        }
        auto* all = new QVBoxLayout(this);
        all->addLayout(top);
        all->addLayout(row);
    }
    QStringList texts() const { return QStringList(m_text->text()) + m_texts; }

protected:
    void reject() override {
        if (m_escape) done(m_escape);
    }

private:
    QLabel* m_text;
    QStringList m_texts;
    int m_escape = 0;
};

// Runs f on the GUI thread, blocking the caller when it is another thread.
template <class F> int onGuiThread(F f) {
    // Needed for more than speed: a blocking queued call to the thread's own loop would deadlock.
    // From another thread f and r can be captured by reference because the caller waits here.
    if (QThread::currentThread() == qApp->thread()) return f();
    int r = 0;
    QMetaObject::invokeMethod(
        qApp, [&] { r = f(); }, Qt::BlockingQueuedConnection);
    return r;
}
} // namespace

int QorShowMessageBoxW(QWidget* owner, const std::u16string& text, const std::u16string& caption, UINT type) {
    if (!qApp) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    // If the owner is destroyed before the GUI thread gets to the box, this turns null and the box
    // opens without an owner.
    QPointer<QWidget> o(owner);
    return onGuiThread([&]() -> int {
        SysMsgBox box(o, qs(text), qs(caption), type);
        qorui::testhook::Modal m{&box, 0, box.windowTitle(), box.texts(), type};
        qorui::testhook::EnterModal(m, qs(text));
        return box.exec();
    });
}

// The handler of boxes without an owner, while the library runs.
void QorUiInstallBoxHandler(bool install) {
    if (!install) {
        qor::SetMessageBoxHandler({});
        return;
    }
    qor::SetMessageBoxHandler([](const std::u16string& text, const std::u16string& caption, UINT type) {
        return QorShowMessageBoxW(nullptr, text, caption, type);
    });
}
