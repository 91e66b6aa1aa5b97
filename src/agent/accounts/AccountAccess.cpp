#include "agent/accounts/AccountAccess.h"

#include "agent/database/AccountSql.h"
#include "agent/Commands.h"
#include "agent/database/RoleShutOut.h"

#include "agent/accounts/UserProcesses.h"
#include "agent/users/UnixUsers.h"

#include <QCoreApplication>
#include <QStringList>

namespace kovo::hosting {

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

QStringList giveBack(const QString& user, bool roleLogin, const Parking* parking, bool locked,
                     const LoginState* before)
{
    // A step that failed may have changed nothing: what failed to be given
    // back counts only when it is not as it was.
    QStringList kept;
    bool canLogin = false;
    // The role is let in again when it has LOGIN and pg_hba.conf no line
    // against it (taking out lines that are not there is no failure).
    if (roleLogin)
        if (const QString error = letRoleIn(user);
            !error.isEmpty()
            && !(roleCanLogin(user, &canLogin).isEmpty() && canLogin && admitInHba(user).isEmpty()))
            kept << QStringLiteral("its database role stayed shut out (%1)").arg(error);
    if (parking)
        if (const QString error = unparkSite(user, *parking); !error.isEmpty())
            kept << QStringLiteral("its site and pools were not wholly put back (%1)").arg(error);
    LoginState now;
    if (locked && !before)
        kept << QStringLiteral("its login may have stayed locked (how it was before could not be read)");
    else if (locked)
        if (const QString error = restoreLogin(user, *before);
            !error.isEmpty()
            && !(findLoginState(user, &now) && now.locked == before->locked && now.expireDay == before->expireDay))
            kept << QStringLiteral("its login stayed locked (%1)").arg(error);
    return kept;
}

namespace {

// Ends every process of the uid; `whose` names it in the error.
QString endAllOf(uid_t uid, gid_t gid, const QString& whose)
{
    const int left = endProcessesOf(uid, gid, QCoreApplication::applicationFilePath(), kEndMs);
    if (left < 0)
        return QStringLiteral("cannot read /proc, so the processes of %1 could not be ended").arg(whose);
    return left ? QStringLiteral("%1 processes of %2 could not be ended").arg(left).arg(whose) : QString();
}

} // namespace

QString endProcesses(const QString& user)
{
    UnixUser entry;
    if (!findUser(user, &entry))
        return QStringLiteral("cannot look up the user %1").arg(user);
    return endAllOf(entry.uid, entry.gid, user);
}

QString endProcessesOfIds(uid_t uid, gid_t gid)
{
    return endAllOf(uid, gid, QStringLiteral("uid %1").arg(uid));
}

} // namespace kovo::hosting
