#include "AgentTest.h"

#include "support/Program.h"

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QRandomGenerator>
#include <QThread>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace kovo::test {

namespace {

// How long the password files' lock may stay taken by others: every test
// program on a busy machine may be adding and removing users at once.
constexpr qint64 kShadowLockMs = 120000;
constexpr unsigned long kShadowRetryMs = 100;

// useradd and friends fail at once while another program holds the password
// files' lock: asked again until it is free or the deadline passed.
bool runShadowTool(const QString& program, const QStringList& args)
{
    QElapsedTimer t;
    t.start();
    for (;;) {
        QByteArray err;
        if (runProgram(program, args, nullptr, &err) == 0)
            return true;
        if ((!err.contains("lock") && !err.contains("try again")) || t.elapsed() > kShadowLockMs) {
            qWarning("%s: %s", qPrintable(program), err.constData());
            return false;
        }
        QThread::msleep(kShadowRetryMs);
    }
}

} // namespace

QString uniqueName()
{
    for (;;) {
        const QString name =
            QString("kvt%1").arg(QRandomGenerator::global()->bounded(10000000, 99999999));
        const QByteArray raw = name.toLatin1();
        if (!::getpwnam(raw.constData()) && !::getgrnam(raw.constData()))
            return name;
    }
}

bool isRoot()
{
    return ::geteuid() == 0;
}

HostAccounts::~HostAccounts()
{
    for (const QString& u : m_users)
        runShadowTool("userdel", {u});
    for (const QString& g : m_groups)
        if (::getgrnam(g.toLatin1().constData()))
            runShadowTool("groupdel", {g});
}

QString HostAccounts::addGroup()
{
    const QString name = uniqueName();
    if (!runShadowTool("groupadd", {name}))
        return QString();
    m_groups.append(name);
    return name;
}

QString HostAccounts::addUser(const QStringList& useraddArgs)
{
    const QString name = uniqueName();
    // The user's own group (made by default) goes with userdel.
    if (!runShadowTool("useradd", QStringList{"-M", "-s", "/usr/sbin/nologin"} + useraddArgs +
                                      QStringList{name}))
        return QString();
    m_users.append(name);
    return name;
}

std::unique_ptr<QLocalSocket> sendLines(const QString& socket, const QByteArray& lines)
{
    auto s = std::make_unique<QLocalSocket>();
    s->connectToServer(socket);
    if (!s->waitForConnected(5000))
        return nullptr;
    s->write(lines);
    while (s->bytesToWrite() > 0 && s->waitForBytesWritten(5000)) {
    }
    return s;
}

QByteArray nextLine(QLocalSocket& s, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!s.canReadLine() && t.elapsed() < ms && s.state() == QLocalSocket::ConnectedState)
        s.waitForReadyRead(50);
    return s.canReadLine() ? s.readLine() : QByteArray();
}

} // namespace kovo::test
