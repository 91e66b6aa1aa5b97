#include "agent/AccountAccess.h"

#include "agent/Commands.h"

#include <QStringList>
#include <QThread>

namespace kovo::hosting {

namespace {

constexpr unsigned long kPollMs = 100;
constexpr unsigned long kGraceMs = 2000;
constexpr unsigned long kKillMs = 5000;

// pgrep and pkill exit non-zero when no process matched.
bool anyLeft(const QString& user)
{
    return run(QStringLiteral("pgrep"), {QStringLiteral("-u"), user}).isEmpty();
}

} // namespace

QString lockUser(const QString& user)
{
    return run(QStringLiteral("usermod"),
               {QStringLiteral("--lock"), QStringLiteral("--expiredate"), QStringLiteral("1"), user});
}

QString unlockUser(const QString& user)
{
    return run(QStringLiteral("usermod"),
               {QStringLiteral("--unlock"), QStringLiteral("--expiredate"), QString(), user});
}

QString restoreLogin(const QString& user, const LoginState& before)
{
    QStringList args;
    if (!before.locked)
        args << QStringLiteral("--unlock");
    // An empty date removes the expiry; a number is a day since 1970.
    args << QStringLiteral("--expiredate")
         << (before.expireDay < 0 ? QString() : QString::number(before.expireDay)) << user;
    return run(QStringLiteral("usermod"), args);
}

void endProcesses(const QString& user)
{
    if (!run(QStringLiteral("pkill"), {QStringLiteral("-u"), user}).isEmpty())
        return;
    for (unsigned long waited = 0; waited < kGraceMs; waited += kPollMs) {
        QThread::msleep(kPollMs);
        if (!anyLeft(user))
            return;
    }
    for (unsigned long waited = 0; waited < kKillMs; waited += kPollMs) {
        if (!run(QStringLiteral("pkill"), {QStringLiteral("-KILL"), QStringLiteral("-u"), user}).isEmpty())
            return;
        QThread::msleep(kPollMs);
    }
}

} // namespace kovo::hosting
