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

// useradd and friends fail while another program holds the password files'
// lock; other tests may be changing users at the same moment.
bool runShadowTool(const QString& program, const QStringList& args)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        QByteArray err;
        const int rc = runProgram(program, args, nullptr, &err);
        if (rc == 0)
            return true;
        if (!err.contains("lock") && !err.contains("try again"))
            return false;
        QThread::msleep(250);
    }
    return false;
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
