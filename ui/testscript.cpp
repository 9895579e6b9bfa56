// The answer file of whole-program runs (QORUI_SCRIPT), over the test hook.
#include "QorWnd.h"
#include "testhook.h"
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QMutex>
#include <QPointer>
#include <QTextEdit>
#include <QTextStream>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>
#include <unistd.h>
#include <memory>

namespace qorui::testhook {
namespace {

// One parsed step. For "end" the id holds the dialog result instead of a control id, and line
// keeps the trimmed source text for the "failed:" entry in the log.
struct Step {
    QString verb;
    int id = 0;
    QString arg;
    QString line;
};
struct Answer {
    enum Match { Template, Title, Any } match = Any;
    UINT templateId = 0;
    QString title;
    std::vector<Step> steps;
    // Set by take under g_scriptLock, so an answer serves one window and a later window of the
    // same template moves on to the next match.
    bool used = false;
};
struct Script {
    QString logPath;
    int waitMs = 30000;
    std::vector<Answer> answers;
};

QMutex g_scriptLock;
// Shared ownership lets a handler or Runner keep the script it started with when LoadScript puts
// another one in place.
std::shared_ptr<Script> g_current;

// Opens and closes the file for each line, so what was logged is already handed to the system if
// the program ends abruptly later. No log path, or a file that does not open, means the line is
// dropped.
void writeLog(const Script& s, const QString& line) {
    if (s.logPath.isEmpty()) return;
    QFile f(s.logPath);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append)) return;
    f.write(line.toUtf8() + '\n');
}

// Line breaks become the two visible characters \r or \n, which keeps the log at one line per
// window.
QString oneLine(QString t) {
    return t.replace(QLatin1Char('\r'), QLatin1String("\\r")).replace(QLatin1Char('\n'), QLatin1String("\\n"));
}

// Searches nested children too, by the object name "id" plus the number (id 5 looks for "id5"),
// and accepts a widget when QorCtrlId confirms the number. Null when there is none.
QWidget* control(QDialog* w, int id) {
    for (QWidget* c : w->findChildren<QWidget*>(QStringLiteral("id%1").arg(id)))
        if (QorCtrlId(c) == id) return c;
    return nullptr;
}

// Gives wait and copy their text. Lists and trees yield the current item's text, empty when
// nothing is current; a widget of another kind also yields an empty text, so a wait on it runs
// into its deadline.
QString controlText(QWidget* w) {
    if (auto* a = qobject_cast<QAbstractButton*>(w)) return a->text();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    if (auto* r = qobject_cast<QTextEdit*>(w)) return r->toPlainText();
    if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText();
    if (auto* l = qobject_cast<QListWidget*>(w)) return l->currentItem() ? l->currentItem()->text() : QString();
    if (auto* t = qobject_cast<QTreeWidget*>(w)) return t->currentItem() ? t->currentItem()->text(0) : QString();
    return {};
}

// Sends press and release straight to the widget, so its slots have run by the time this returns.
// A control of 80 by 24 is hit at (40, 12).
void click(QWidget* w) {
    QPoint at(w->width() / 2, w->height() / 2);
    QPoint global = w->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w, &release);
}

// An item by its index (negative: from the end, -1 the last) or by its text (a report list: the first
// column's).
bool pick(QWidget* w, const QString& item) {
    bool isIndex = false;
    int index = item.toInt(&isIndex);
    // Turns a negative index into a position and checks the range: with 5 items, -1 becomes 4,
    // while -6 becomes -1 and is refused. A text that was not found also arrives as -1, but
    // isIndex is false then, so it is not taken for the last item.
    auto at = [&](int count) {
        if (isIndex && index < 0) index += count;
        return index >= 0 && index < count;
    };
    if (auto* c = qobject_cast<QComboBox*>(w)) {
        if (!isIndex) index = c->findText(item);
        if (!at(c->count())) return false;
        c->setCurrentIndex(index);
        // setCurrentIndex does not emit activated, which Qt keeps for choices by the user, so it
        // is emitted here for slots that listen to it.
        emit c->activated(index);
        return true;
    }
    if (auto* l = qobject_cast<QListWidget*>(w)) {
        if (!isIndex) {
            auto found = l->findItems(item, Qt::MatchExactly);
            index = found.isEmpty() ? -1 : l->row(found.first());
        }
        if (!at(l->count())) return false;
        l->setCurrentRow(index);
        return true;
    }
    if (auto* t = qobject_cast<QTreeWidget*>(w)) {
        if (!isIndex) {
            auto found = t->findItems(item, Qt::MatchExactly, 0);
            index = found.isEmpty() ? -1 : t->indexOfTopLevelItem(found.first());
        }
        if (!at(t->topLevelItemCount())) return false;
        t->setCurrentItem(t->topLevelItem(index));
        return true;
    }
    return false;
}

// Runs an answer's steps on the window, one per turn of the event loop; dies with the window.
class Runner : public QObject {
public:
    // The window becomes the QObject parent and so owns the runner; its destruction also cancels
    // timers that have this runner as context.
    Runner(QDialog* w, std::shared_ptr<Script> s, std::vector<Step> steps)
        : QObject(w), m_window(w), m_script(std::move(s)), m_steps(std::move(steps)) {}
    // Works through the steps from m_at in one go; a click and an unmet wait return to the event
    // loop and come back here through a timer.
    void next() {
        while (m_at < m_steps.size()) {
            const Step& s = m_steps[m_at];
            QWidget* c = s.id ? control(m_window, s.id) : nullptr;
            // The number of an "end" step is a result such as 1, so a missing control with that id
            // is no failure there.
            if (s.id && !c && s.verb != QLatin1String("end")) return fail(s);
            if (s.verb == QLatin1String("wait")) {
                if (!controlText(c).contains(s.arg)) {
                    // The deadline starts at the first look that fails and is kept across polls;
                    // otherwise each poll would renew it and the wait would never time out.
                    if (!m_waiting) {
                        m_waiting = true;
                        m_deadline = QDeadlineTimer(m_script->waitMs);
                    }
                    if (m_deadline.hasExpired()) return fail(s);
                    // m_at stays where it is, so the next call looks the control up again and
                    // repeats the same step 50 ms later.
                    QTimer::singleShot(50, this, [this] { next(); });
                    return;
                }
                // Cleared so that a later wait step gets a full deadline of its own.
                m_waiting = false;
            } else if (s.verb == QLatin1String("click")) {
                if (!c->isEnabled()) return fail(s);
                // Advanced before the click, because the runner may no longer exist afterwards. A
                // click that opens another modal window returns after that window's loop ends, and
                // the following step waits until then.
                m_at++;
                QPointer<Runner> self(this);
                click(c); // may end the window and this runner with it
                if (self) QTimer::singleShot(0, this, [this] { next(); });
                return;
            } else if (s.verb == QLatin1String("type")) {
                // Replaces the whole text rather than adding to it. A combo box has to be
                // editable, else the step fails.
                if (auto* e = qobject_cast<QLineEdit*>(c))
                    e->setText(s.arg);
                else if (auto* cb = qobject_cast<QComboBox*>(c); cb && cb->isEditable())
                    cb->setEditText(s.arg);
                else if (auto* r = qobject_cast<QTextEdit*>(c))
                    r->setPlainText(s.arg);
                else
                    return fail(s);
            } else if (s.verb == QLatin1String("pick")) {
                if (!pick(c, s.arg)) return fail(s);
            } else if (s.verb == QLatin1String("copy")) {
                QFile f(s.arg);
                if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(controlText(c).toUtf8()) < 0)
                    return fail(s);
            } else if (s.verb == QLatin1String("save")) {
                if (!m_window->grab().save(s.arg, "PNG")) return fail(s);
            } else if (s.verb == QLatin1String("end")) {
                // Moved past the last step before the window ends, so a further call of next would
                // find nothing to do.
                m_at = m_steps.size();
                m_window->done(s.id);
                return;
            }
            m_at++;
        }
    }

private:
    // Logs the step before done, then ends the window with Cancel, so a failed answer cannot leave
    // the program waiting in the modal loop.
    void fail(const Step& s) {
        writeLog(*m_script, QStringLiteral("failed: ") + s.line);
        m_at = m_steps.size();
        m_window->done(IDCANCEL);
    }
    QDialog* m_window;
    std::shared_ptr<Script> m_script;
    std::vector<Step> m_steps;
    size_t m_at = 0;
    bool m_waiting = false;
    QDeadlineTimer m_deadline;
};

Handler take(const Modal& modal, const QString& text) {
    std::shared_ptr<Script> s;
    std::vector<Step> steps;
    bool found = false;
    {
        // Choosing an answer and marking it used happen under one lock, so two calls cannot take
        // the same one. The steps are copied out, and the log file is written after the lock is
        // released.
        QMutexLocker g(&g_scriptLock);
        s = g_current;
        if (!s) return {};
        for (Answer& a : s->answers) {
            if (a.used) continue;
            // File order decides: an "any" answer placed before a "template 100" answer takes a
            // window of template 100 first.
            if ((a.match == Answer::Template && a.templateId != modal.templateId) ||
                (a.match == Answer::Title && a.title != modal.title))
                continue;
            a.used = true;
            steps = a.steps;
            found = true;
            break;
        }
    }
    // The three strings go into a single arg call, which fills them in together; a "%1" inside a
    // title is therefore not mistaken for a placeholder.
    writeLog(*s, QStringLiteral("template=%1 type=%2 title=%3 text=%4%5")
                     .arg(modal.templateId)
                     .arg(modal.type)
                     .arg(oneLine(modal.title), oneLine(text), found ? QString() : QStringLiteral(" unexpected")));
    // An empty handler makes EnterModal log the window as unexpected and end it with Cancel.
    if (!found) return {};
    return [s, steps](const Modal& m) {
        // Not deleted here: the window passed as parent owns the runner, which may have to live on
        // across timer turns.
        auto* r = new Runner(m.window, s, steps);
        r->next();
    };
}

} // namespace

bool LoadScript(const QString& path, QString* error) {
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        return false;
    };
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return fail(path + QStringLiteral(": ") + f.errorString());
    // The file is parsed into a fresh script that is published at the very end, so a bad line
    // leaves the script in force unchanged.
    auto s = std::make_shared<Script>();
    QTextStream in(&f);
    in.setEncoding(QStringConverter::Utf8);
    int number = 0;
    while (!in.atEnd()) {
        QString line = in.readLine();
        number++;
        QString t = line.trimmed();
        if (t.isEmpty() || t.startsWith(QLatin1Char('#'))) continue;
        QString verb = t.section(QLatin1Char(' '), 0, 0);
        QString rest = t.section(QLatin1Char(' '), 1).trimmed();
        auto bad = [&] { return fail(QStringLiteral("%1:%2: %3").arg(path).arg(number).arg(line)); };
        if (verb == QLatin1String("log")) {
            if (rest.isEmpty()) return bad();
            s->logPath = rest;
            continue;
        }
        if (verb == QLatin1String("timeout")) {
            bool ok = false;
            // Seconds become milliseconds: "timeout 5" gives 5000. Text that is no number, zero
            // and negative values are refused.
            s->waitMs = rest.toInt(&ok) * 1000;
            if (!ok || s->waitMs <= 0) return bad();
            continue;
        }
        if (verb == QLatin1String("template") || verb == QLatin1String("title") || verb == QLatin1String("any")) {
            Answer a;
            if (verb == QLatin1String("template")) {
                bool ok = false;
                a.match = Answer::Template;
                a.templateId = rest.toUInt(&ok);
                if (!ok) return bad();
            } else if (verb == QLatin1String("title")) {
                a.match = Answer::Title;
                a.title = rest;
            } else if (!rest.isEmpty()) {
                return bad();
            }
            s->answers.push_back(a);
            continue;
        }
        static const QStringList steps = {"click", "type", "pick", "wait", "copy", "save", "end"};
        // A step belongs to the answer opened last, so one that comes before the first template,
        // title or any line is an error.
        if (!steps.contains(verb) || s->answers.empty()) return bad();
        Step st;
        st.verb = verb;
        st.line = t;
        if (verb == QLatin1String("save")) {
            st.arg = rest;
            if (st.arg.isEmpty()) return bad();
        } else {
            bool ok = false;
            // The first word is the number and the remainder stays whole: "type 1001 two words"
            // gives id 1001 and the text "two words". A type step may lack the text, which empties
            // the control.
            st.id = rest.section(QLatin1Char(' '), 0, 0).toInt(&ok);
            st.arg = rest.section(QLatin1Char(' '), 1);
            if (!ok || ((verb == QLatin1String("click") || verb == QLatin1String("end")) && !st.arg.isEmpty()))
                return bad();
            if ((verb == QLatin1String("pick") || verb == QLatin1String("wait") || verb == QLatin1String("copy")) &&
                st.arg.isEmpty())
                return bad();
        }
        s->answers.back().steps.push_back(st);
    }
    {
        QMutexLocker g(&g_scriptLock);
        g_current = s;
    }
    // Installed after g_current is set, so take finds a script as soon as EnterModal can call it.
    SetScriptSource(take);
    return true;
}

} // namespace qorui::testhook

// Reads the answer file of the environment when there is one; a bad file stops the program, so a run
// never goes on unanswered.
void QorUiLoadTestScript() {
    QByteArray path = qgetenv("QORUI_SCRIPT");
    if (path.isEmpty()) return;
    QString error;
    if (!qorui::testhook::LoadScript(QString::fromLocal8Bit(path), &error)) {
        fprintf(stderr, "QORUI_SCRIPT: %s\n", error.toLocal8Bit().constData());
        // _exit does not flush stdio buffers, so the message is pushed out first.
        fflush(stderr);
        _exit(2);
    }
}
