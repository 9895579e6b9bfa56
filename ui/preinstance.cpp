// Finding a titled top-level window of any QorUI process of this machine. Each process registers a
// local socket in the state folder (a file named by its process id holding the socket's name); a
// request names a title, and the owner raises its window with that exact title and answers "1", else "0".
// Files of processes that have ended are ignored and removed.
#include "QorUI.h"
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QWidget>
#include <signal.h>
#include <unistd.h>

namespace {
QPointer<QLocalServer> g_server;

QString stateFolder() {
    QByteArray machine = qgetenv("TOLVAN_MACHINE");
    QString dir = machine.isEmpty() ? QDir::tempPath() + QStringLiteral("/tolvan-%1").arg(getuid())
                                    : QFileInfo(QString::fromLocal8Bit(machine)).absolutePath();
    dir += QStringLiteral("/ui-windows");
    QDir().mkpath(dir);
    return dir;
}

// Raises the top-level window of this process with exactly this title.
bool raiseLocal(const QString& title) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible() || w->windowTitle() != title) continue;
        if (w->isMinimized()) w->showNormal();
        w->raise();
        w->activateWindow();
        return true;
    }
    return false;
}
} // namespace

void QorUiStartWindowFinder() {
    if (g_server) return;
    auto* server = new QLocalServer(qApp);
    QString name = QStringLiteral("tolvan-ui-%1-%2").arg(getuid()).arg(getpid());
    QLocalServer::removeServer(name);
    if (!server->listen(name)) {
        delete server;
        return;
    }
    g_server = server;
    QObject::connect(server, &QLocalServer::newConnection, server, [server] {
        while (QLocalSocket* s = server->nextPendingConnection()) {
            QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
            QObject::connect(s, &QLocalSocket::readyRead, s, [s] {
                if (!s->canReadLine()) return;
                QString title = QString::fromUtf8(s->readLine()).chopped(1);
                s->write(raiseLocal(title) ? "1" : "0");
                s->flush();
            });
        }
    });
    QFile f(stateFolder() + QStringLiteral("/%1").arg(getpid()));
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(server->fullServerName().toUtf8());
}

void QorUiStopWindowFinder() {
    if (!g_server) return;
    QFile::remove(stateFolder() + QStringLiteral("/%1").arg(getpid()));
    delete g_server.data();
}

BOOL QorShowPreInstanceWnd(LPCWSTR title) {
    if (!title) return FALSE;
    QString t = QString::fromUtf16(title);
    if (t.contains(QLatin1Char('\n'))) return FALSE;
    if (qApp && raiseLocal(t)) return TRUE;
    QDir dir(stateFolder());
    for (const QString& entry : dir.entryList(QDir::Files)) {
        bool ok = false;
        pid_t pid = pid_t(entry.toLong(&ok));
        if (!ok || pid == getpid()) continue;
        if (kill(pid, 0) != 0 && errno == ESRCH) {
            dir.remove(entry);
            continue;
        }
        QFile f(dir.filePath(entry));
        if (!f.open(QIODevice::ReadOnly)) continue;
        QString server = QString::fromUtf8(f.readAll());
        QLocalSocket s;
        s.connectToServer(server);
        if (!s.waitForConnected(2000)) continue;
        s.write(t.toUtf8() + '\n');
        s.flush();
        while (s.bytesAvailable() < 1 && s.waitForReadyRead(5000)) {
        }
        if (s.read(1) == "1") return TRUE;
    }
    return FALSE;
}
