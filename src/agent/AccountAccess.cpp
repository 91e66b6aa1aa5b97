#include "agent/AccountAccess.h"

#include "agent/Commands.h"

#include "agent/UserProcesses.h"
#include "agent/UnixUsers.h"

#include <QStringList>

namespace kovo::hosting {

namespace {

// Processes being torn down by the kernel (a FUSE request, a core dump)
// may take a moment after SIGKILL.
constexpr int kEndMs = 10000;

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

QString endProcesses(const QString& user)
{
    UnixUser entry;
    if (!findUser(user, &entry))
        return QString();
    const int left = endProcessesOf(entry.uid, entry.gid, kEndMs);
    return left ? QStringLiteral("%1 processes of %2 could not be ended").arg(left).arg(user) : QString();
}

} // namespace kovo::hosting
