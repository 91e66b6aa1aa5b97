/*
 * Keeps, under one mutex, the shut-out users with their refusal reasons and a per-user count of
 * program starts under way. beginStart reads the reason and counts a start in the same locked
 * step; endStart drops the count and wakes every waiter; settle waits on that condition until the
 * user has no counted start or its deadline passes.
 */
#include "agent/users/AccountGate.h"

#include "agent/users/Accounts.h"
#include "agent/users/UnixUsers.h"

#include "common/Process.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QWaitCondition>

namespace kovo::gate {

namespace {

constexpr qint64 kSecondsPerDay = 86400;
// A start takes at most the runner's start limit; a little more for the
// steps around it.
constexpr int kSettleMs = process::kStartMs + 1000;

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

// Starts under way as each user, and the wake of their end.
QHash<QString, int>& starting()
{
    static QHash<QString, int> counts;
    return counts;
}

QWaitCondition& started()
{
    static QWaitCondition condition;
    return condition;
}

} // namespace

QString refusal(const QString& user)
{
    const QMutexLocker locker(&lock());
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

QString beginStart(const QString& user)
{
    const QMutexLocker locker(&lock());
    const QString why = shutOut().value(user);
    if (why.isEmpty())
        ++starting()[user];
    return why;
}

void endStart(const QString& user)
{
    const QMutexLocker locker(&lock());
    const auto count = starting().find(user);
    // The entry goes once its count reaches zero, so settle only needs to test presence; an
    // endStart with no matching beginStart changes nothing.
    if (count != starting().end() && --*count <= 0)
        starting().erase(count);
    started().wakeAll();
}

void settle(const QString& user)
{
    QMutexLocker locker(&lock());
    // One deadline for the whole wait: wakes for other users do not extend it, and settle returns
    // after kSettleMs even if a start is still counted.
    const QDeadlineTimer deadline(kSettleMs);
    // wait releases the lock while blocked, so beginStart and endStart can run meanwhile.
    while (starting().contains(user))
        if (!started().wait(&lock(), deadline))
            break;
}

void shutLockedAccounts()
{
    // Days since the epoch, the unit of shadow's expiry day; a negative expireDay is skipped, and
    // one equal to today counts as expired.
    const qint64 today = QDateTime::currentSecsSinceEpoch() / kSecondsPerDay;
    for (const UnixUser& account : hosting::allAccounts()) {
        LoginState state;
        if (findLoginState(account.name, &state) && state.locked && state.expireDay >= 0
            && state.expireDay <= today)
            shut(account.name, QStringLiteral("the account is suspended"));
    }
}

} // namespace kovo::gate
