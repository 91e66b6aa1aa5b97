/*
 * Hands out fresh user ids in the 1000–60000 range and removes an account's subordinate id ranges.
 * takeAccountId chooses a number above both the one recorded in a mark file and the highest id any
 * user or group already holds. It skips ids taken by either, then writes the chosen id back to the
 * mark file so the next call starts above it. A per-process mutex plus an flock on a sibling
 * ".lock" file keep concurrent callers from picking the same id. dropSubordinateIds collects the
 * account's ranges from /etc/subuid and /etc/subgid and passes them to usermod.
 */
#include "agent/AccountIds.h"

#include "agent/Commands.h"
#include "agent/HostFile.h"
#include "agent/UnixUsers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <vector>

namespace kovo::hosting {

namespace {

// login.defs' range for users and groups that people use.
constexpr uid_t kFirstId = 1000;
constexpr uid_t kLastId = 60000;

// The highest id of the range in the user and the group databases.
uid_t highestInUse()
{
    uid_t highest = 0;
    for (const UnixUser& user : allUsers())
        if (user.uid >= kFirstId && user.uid <= kLastId && user.uid > highest)
            highest = user.uid;
    // The walk's position is the process's own.
    static QMutex walking;
    const QMutexLocker lock(&walking);
    ::setgrent();
    while (const group* gr = ::getgrent())
        if (gr->gr_gid >= kFirstId && gr->gr_gid <= kLastId && gr->gr_gid > highest)
            highest = gr->gr_gid;
    ::endgrent();
    return highest;
}

bool groupExists(gid_t gid)
{
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(16384);
    // getgrgid_r answers ERANGE while the entry does not fit, so the buffer doubles until it does;
    // any other error leaves found null and the gid counts as free.
    while (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    return found != nullptr;
}

} // namespace

QString takeAccountId(uid_t* id, const QString& markFile)
{
    static QMutex taking;
    const QMutexLocker lock(&taking);
    QDir().mkpath(QFileInfo(markFile).path());
    // Another agent (a test's, beside the host's) shares the file: one at a time.
    const QByteArray lockPath = QFile::encodeName(markFile + QStringLiteral(".lock"));
    const int lockFd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0 || ::flock(lockFd, LOCK_EX) != 0) {
        if (lockFd >= 0)
            ::close(lockFd);
        return QStringLiteral("cannot lock ") + markFile;
    }
    QFile file(markFile);
    uid_t mark = 0;
    // A missing or unreadable mark counts as 0, leaving the choice to the ids in use.
    if (file.open(QIODevice::ReadOnly))
        mark = uid_t(file.readAll().trimmed().toULong());
    file.close();

    // One above the largest of the mark, the highest id in use and 999: with no mark and nothing
    // in range used the first id is 1000, while a mark of 1005 with 1010 in use gives 1011.
    uid_t next = std::max({mark, highestInUse(), kFirstId - 1}) + 1;
    UnixUser taken;
    // An id held by a user or by a group is passed over; running past 60000 means none is left.
    while (next <= kLastId && (findUserById(next, &taken) || groupExists(next)))
        ++next;
    QString error;
    if (next > kLastId)
        error = QStringLiteral("no free user id is left");
    else if (!replaceFile(markFile, QByteArray::number(next) + '\n',
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        error = QStringLiteral("cannot write ") + markFile;
    else
        *id = next;
    ::close(lockFd);
    return error;
}

namespace {

// The ranges of the subordinate ids file given to the user (by name or by
// uid), as usermod takes them: "first-last" each.
QStringList rangesOf(const QString& file, const UnixUser& user)
{
    QFile ids(file);
    QStringList ranges;
    if (!ids.open(QIODevice::ReadOnly))
        return ranges;
    for (const QByteArray& line : ids.readAll().split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split(':');
        if (fields.size() != 3)
            continue;
        const QString owner = QString::fromLocal8Bit(fields.at(0));
        bool firstOk = false;
        bool countOk = false;
        const qulonglong first = fields.at(1).toULongLong(&firstOk);
        const qulonglong count = fields.at(2).toULongLong(&countOk);
        if ((owner == user.name || owner == QString::number(user.uid)) && firstOk && countOk && count > 0)
            ranges << QStringLiteral("%1-%2").arg(first).arg(first + count - 1);
    }
    return ranges;
}

} // namespace

QString dropSubordinateIds(const UnixUser& account)
{
    QStringList args;
    for (const QString& range : rangesOf(QStringLiteral("/etc/subuid"), account))
        args << QStringLiteral("--del-subuids") << range;
    for (const QString& range : rangesOf(QStringLiteral("/etc/subgid"), account))
        args << QStringLiteral("--del-subgids") << range;
    // With no ranges usermod is not run and the result is empty.
    if (args.isEmpty())
        return QString();
    return run(QStringLiteral("usermod"), args << account.name);
}

} // namespace kovo::hosting
