/*
 * Keeps a process-wide table from user name to the reason that user is refused, behind one mutex
 * so any thread may shut, open or query an account; shutLockedAccounts fills it from the accounts'
 * login states.
 */
#include "agent/AccountGate.h"

#include "agent/Accounts.h"
#include "agent/UnixUsers.h"

#include <QDateTime>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>

namespace kovo::gate {

namespace {

constexpr qint64 kSecondsPerDay = 86400;

QMutex& lock()
{
    static QMutex mutex;
    return mutex;
}

QHash<QString, QString>& shutOut()
{
    static QHash<QString, QString> reasons;
    return reasons;
}

} // namespace

QString refusal(const QString& user)
{
    const QMutexLocker locker(&lock());
    // An account that was never shut gives an empty string.
    return shutOut().value(user);
}

void shut(const QString& user, const QString& why)
{
    const QMutexLocker locker(&lock());
    shutOut().insert(user, why);
}

void open(const QString& user)
{
    const QMutexLocker locker(&lock());
    shutOut().remove(user);
}

void shutLockedAccounts()
{
    // Whole days since the epoch, the unit expireDay is compared in: 172800 seconds give day 2, so
    // an account with expireDay 2 is shut from that day on.
    const qint64 today = QDateTime::currentSecsSinceEpoch() / kSecondsPerDay;
    for (const UnixUser& account : hosting::allAccounts()) {
        LoginState state;
        if (findLoginState(account.name, &state) && state.locked && state.expireDay >= 0
            && state.expireDay <= today)
            shut(account.name, QStringLiteral("the account is suspended"));
    }
}

} // namespace kovo::gate
