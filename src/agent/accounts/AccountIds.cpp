#include "agent/accounts/AccountIds.h"

#include "agent/Commands.h"
#include "agent/HostFile.h"
#include "agent/users/UnixUsers.h"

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
    if (file.open(QIODevice::ReadOnly))
        mark = uid_t(file.readAll().trimmed().toULong());
    file.close();

    uid_t next = std::max({mark, highestInUse(), kFirstId - 1}) + 1;
    UnixUser taken;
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

struct SubordinateRange {
    QString owner; // a name or a uid
    qulonglong first = 0;
    qulonglong count = 0;
};

// The ranges of a subordinate ids file, as "owner:first:count" lines.
QList<SubordinateRange> subordinateRanges(const QString& file)
{
    QFile ids(file);
    QList<SubordinateRange> ranges;
    if (!ids.open(QIODevice::ReadOnly))
        return ranges;
    for (const QByteArray& line : ids.readAll().split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split(':');
        if (fields.size() != 3)
            continue;
        bool firstOk = false;
        bool countOk = false;
        const SubordinateRange range{QString::fromLocal8Bit(fields.at(0)), fields.at(1).toULongLong(&firstOk),
                                     fields.at(2).toULongLong(&countOk)};
        if (firstOk && countOk && range.count > 0)
            ranges << range;
    }
    return ranges;
}

// The ranges of the subordinate ids file given to the user (by name or by
// uid), as usermod takes them: "first-last" each.
QStringList rangesOf(const QString& file, const UnixUser& user)
{
    QStringList ranges;
    for (const SubordinateRange& range : subordinateRanges(file))
        if (range.owner == user.name || range.owner == QString::number(user.uid))
            ranges << QStringLiteral("%1-%2").arg(range.first).arg(range.first + range.count - 1);
    return ranges;
}

// Above login.defs' and systemd's ranges (users, dynamic service users,
// nobody, containers' ranges) and below 2^31, which some tools take for
// negative.
constexpr uid_t kEnderBase = 0x70000000;

} // namespace

QString dropSubordinateIds(const UnixUser& account)
{
    QStringList args;
    for (const QString& range : rangesOf(QStringLiteral("/etc/subuid"), account))
        args << QStringLiteral("--del-subuids") << range;
    for (const QString& range : rangesOf(QStringLiteral("/etc/subgid"), account))
        args << QStringLiteral("--del-subgids") << range;
    if (args.isEmpty())
        return QString();
    return run(QStringLiteral("usermod"), args << account.name);
}

QByteArray processLimits(int processes)
{
    // "-": soft and hard alike, so no process of the account raises it.
    return QByteArray::number(kFirstId) + ':' + QByteArray::number(kLastId) + "\t-\tnproc\t"
           + QByteArray::number(processes) + '\n';
}

QString enderIdOf(uid_t account, uid_t* ender)
{
    if (account < kFirstId || account > kLastId)
        return QStringLiteral("uid %1 is not an account's").arg(account);
    const uid_t id = kEnderBase + account;
    UnixUser user;
    if (findUserById(id, &user))
        return QStringLiteral("the user %1 has the id %2").arg(user.name).arg(id);
    if (groupExists(id))
        return QStringLiteral("a group has the id %1").arg(id);
    for (const char* file : {"/etc/subuid", "/etc/subgid"})
        for (const SubordinateRange& range : subordinateRanges(QString::fromLatin1(file)))
            if (id >= range.first && id - range.first < range.count)
                return QStringLiteral("%1 gives the id %2 to %3").arg(QString::fromLatin1(file)).arg(id).arg(range.owner);
    *ender = id;
    return QString();
}

} // namespace kovo::hosting
