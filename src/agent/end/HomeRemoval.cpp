#include "agent/end/HomeRemoval.h"

#include "agent/Commands.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>

#include <sys/stat.h>

namespace kovo::hosting {

QString removeHome(const QString& home, uid_t uid, int limitMs, bool* timedOut)
{
    struct stat st {};
    const QByteArray path = QFile::encodeName(home);
    // Only a folder of the user's own; nothing when it is gone already.
    if (!home.startsWith(QLatin1Char('/')) || ::lstat(path.constData(), &st) != 0)
        return QString();
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid)
        return QStringLiteral("%1 is not the account's folder; it was left").arg(home);
    // Another account may rename its own files in a folder of the home that
    // everyone may write: a name gone meanwhile is no failure.
    QElapsedTimer clock;
    clock.start();
    const QString error = run(QStringLiteral("find"),
                              {home, QStringLiteral("-xdev"), QStringLiteral("-ignore_readdir_race"),
                               QStringLiteral("-delete")},
                              QByteArray(), nullptr, QString(), limitMs);
    if (timedOut)
        *timedOut = !error.isEmpty() && clock.elapsed() >= limitMs;
    // A name another renamed away fails find all the same: what counts is
    // whether the home went.
    if (!error.isEmpty() && ::lstat(path.constData(), &st) != 0)
        return QString();
    if (!error.isEmpty())
        return QStringLiteral("the home was not wholly removed (a later deletion goes on with it): ") + error;
    return QString();
}

} // namespace kovo::hosting
