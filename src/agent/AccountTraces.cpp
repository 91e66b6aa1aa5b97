#include "agent/AccountTraces.h"

#include "agent/Commands.h"
#include "common/Process.h"
#include "common/System.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>

namespace kovo::hosting {

namespace {

// The places where any account may leave files, and the spools that keep
// what runs or arrives for a user.
const char* const kShared[] = {"/tmp", "/var/tmp", "/dev/shm", "/dev/mqueue",
                               "/var/spool/cron", "/var/mail"};

// The System V objects of one kind whose owner or creator is the uid.
QList<int> ipcIds(const QString& kind, uid_t uid)
{
    QFile file(QStringLiteral("/proc/sysvipc/") + kind);
    QList<int> ids;
    if (!file.open(QIODevice::ReadOnly))
        return ids;
    const QList<QByteArray> lines = file.readAll().split('\n');
    if (lines.isEmpty())
        return ids;
    const QList<QByteArray> head = lines.first().simplified().split(' ');
    const qsizetype idColumn = head.indexOf(kind == QLatin1String("shm") ? "shmid"
                                            : kind == QLatin1String("msg") ? "msqid" : "semid");
    const qsizetype uidColumn = head.indexOf("uid");
    const qsizetype cuidColumn = head.indexOf("cuid");
    if (idColumn < 0 || uidColumn < 0 || cuidColumn < 0)
        return ids;
    for (const QByteArray& line : lines.mid(1)) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() <= std::max({idColumn, uidColumn, cuidColumn}))
            continue;
        if (fields.at(uidColumn).toUInt() == uid || fields.at(cuidColumn).toUInt() == uid)
            ids.append(fields.at(idColumn).toInt());
    }
    return ids;
}

QString removeIpc(uid_t uid)
{
    int failed = 0;
    for (int id : ipcIds(QStringLiteral("shm"), uid))
        failed += ::shmctl(id, IPC_RMID, nullptr) != 0;
    for (int id : ipcIds(QStringLiteral("msg"), uid))
        failed += ::msgctl(id, IPC_RMID, nullptr) != 0;
    for (int id : ipcIds(QStringLiteral("sem"), uid))
        failed += ::semctl(id, 0, IPC_RMID) != 0;
    return failed ? QStringLiteral("%1 System V IPC objects could not be removed").arg(failed) : QString();
}

} // namespace

QString unmountBelow(const QString& folder)
{
    QFile info(QStringLiteral("/proc/self/mountinfo"));
    if (!info.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read /proc/self/mountinfo");
    const QByteArray root = QFile::encodeName(folder);
    QList<QByteArray> points;
    for (const QByteArray& line : info.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5)
            continue;
        const QByteArray point = system::mountField(fields.at(4));
        if (point == root || point.startsWith(root + '/'))
            points.append(point);
    }
    // Deepest first: a mount inside another goes before it.
    std::sort(points.begin(), points.end(),
              [](const QByteArray& a, const QByteArray& b) { return a.size() > b.size(); });
    QStringList failed;
    for (const QByteArray& point : points)
        if (::umount2(point.constData(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0 && errno != EINVAL)
            failed << QFile::decodeName(point);
    return failed.isEmpty() ? QString() : QStringLiteral("cannot unmount ") + failed.join(QStringLiteral(", "));
}

QString removeTraces(uid_t uid, int limitMs)
{
    QStringList places;
    for (const char* place : kShared) {
        struct stat st {};
        // Only real folders: a spool that is a link (/var/spool/mail) is
        // reached through its target.
        if (::lstat(place, &st) == 0 && S_ISDIR(st.st_mode))
            places << QLatin1String(place);
    }
    QStringList errors;
    if (!places.isEmpty()) {
        // find follows no link, stays on each place's file system, and
        // removes a folder after what it holds. Others' files come and go
        // meanwhile: a name gone before find reached it is no failure.
        process::Options options;
        options.finishMs = limitMs;
        const process::Result found = process::run(
            QStringLiteral("find"),
            places + QStringList{QStringLiteral("-ignore_readdir_race"), QStringLiteral("-xdev"), QStringLiteral("-uid"),
                                 QString::number(uid), QStringLiteral("-delete")},
            options);
        bool onlyVanished = found.exitedWith(1);
        for (const QByteArray& line : found.error.split('\n'))
            onlyVanished = onlyVanished && (line.isEmpty() || line.endsWith("No such file or directory"));
        if (!onlyVanished)
            errors << process::failure(QStringLiteral("find"), found);
    }
    errors << removeIpc(uid);
    errors.removeAll(QString());
    return errors.join(QStringLiteral("; "));
}

QString removeHome(const QString& home, uid_t uid, int limitMs)
{
    struct stat st {};
    const QByteArray path = QFile::encodeName(home);
    // Only a folder of the user's own; nothing when it is gone already.
    if (!home.startsWith(QLatin1Char('/')) || ::lstat(path.constData(), &st) != 0)
        return QString();
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid)
        return QStringLiteral("%1 is not the account's folder; it was left").arg(home);
    const QString error = run(QStringLiteral("find"), {home, QStringLiteral("-xdev"), QStringLiteral("-delete")},
                              QByteArray(), nullptr, QString(), limitMs);
    if (!error.isEmpty())
        return QStringLiteral("the home was not wholly removed (a later deletion goes on with it): ") + error;
    return QString();
}

} // namespace kovo::hosting
