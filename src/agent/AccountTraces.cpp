#include "agent/AccountTraces.h"

#include "agent/Commands.h"
#include "common/Log.h"
#include "common/Process.h"
#include "common/System.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QSet>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <iterator>
#include <linux/keyctl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>

namespace kovo::hosting {

namespace {

// File systems of this host's own disks and memory; anything else (network,
// FUSE, the kernel's views) is never walked.
const char* const kLocalTypes[] = {"ext2", "ext3", "ext4", "xfs",  "btrfs", "f2fs",    "jfs",
                                   "reiserfs", "zfs", "tmpfs", "ramfs", "devtmpfs", "overlay",
                                   "vfat", "exfat", "ntfs3"};

// The keys' register of users that hold any.
const char kKeyUsers[] = "/proc/key-users";
// A session keyring, as the helper tells it (type and description).
const QByteArray kSessionKeyring = "keyring _ses:";
// The kernel drops invalidated keys a moment later.
constexpr int kKeysGoneMs = 3000;
constexpr int kKeysPauseMs = 20;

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

QStringList localFileSystems()
{
    QFile info(QStringLiteral("/proc/self/mountinfo"));
    QStringList points;
    if (!info.open(QIODevice::ReadOnly))
        return points;
    QSet<QByteArray> seen;
    for (const QByteArray& line : info.readAll().split('\n')) {
        // id parent major:minor root point options [optional...] - type source super
        const QList<QByteArray> fields = line.split(' ');
        const qsizetype dash = fields.indexOf("-");
        if (dash < 6 || dash + 1 >= fields.size())
            continue;
        const QByteArray type = fields.at(dash + 1);
        const bool local = std::any_of(std::begin(kLocalTypes), std::end(kLocalTypes),
                                       [&](const char* known) { return type == known; });
        const bool readOnly = fields.at(5).split(',').contains("ro");
        // A file system bound at several places is walked once.
        const QByteArray key = fields.at(2) + ' ' + fields.at(3);
        if (!local || readOnly || seen.contains(key))
            continue;
        seen.insert(key);
        points << QFile::decodeName(system::mountField(fields.at(4)));
    }
    return points;
}

namespace {

// Opens a path found by a walk without following a link anywhere on it: a
// name that another account swapped for a link meanwhile is refused, and
// what is changed is the very object that was looked at.
int openFound(const QByteArray& path, int flags)
{
    open_how how{};
    how.flags = quint64(flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return int(::syscall(SYS_openat2, AT_FDCWD, path.constData(), &how, sizeof how));
}

// find over every local file system, its paths from -print0; a name gone
// before find reached it is no failure.
QString walk(const QStringList& predicates, int limitMs, QList<QByteArray>* found)
{
    const QStringList points = localFileSystems();
    if (points.isEmpty())
        return QStringLiteral("cannot read the host's file systems");
    process::Options options;
    options.finishMs = limitMs;
    options.cLocale = true;
    const process::Result result = process::run(
        QStringLiteral("find"),
        points + QStringList{QStringLiteral("-xdev"), QStringLiteral("-ignore_readdir_race")} + predicates, options);
    if (result.timedOut)
        return QStringLiteral("the search of the file systems took too long");
    if (found)
        *found = result.output.split('\0');
    bool onlyVanished = result.exitedWith(1);
    for (const QByteArray& line : result.error.split('\n'))
        onlyVanished = onlyVanished && (line.isEmpty() || line.endsWith("No such file or directory"));
    return onlyVanished ? QString() : process::failure(QStringLiteral("find"), result);
}

} // namespace

QString removeTraces(uid_t uid, int limitMs)
{
    // Folders go after what they hold (-delete walks depth first); one that
    // is not empty then holds another's files and is named instead.
    QList<QByteArray> kept;
    const QString uidText = QString::number(uid);
    QStringList errors{walk({QStringLiteral("-uid"), uidText, QStringLiteral("("), QStringLiteral("-type"),
                             QStringLiteral("d"), QStringLiteral("!"), QStringLiteral("-empty"),
                             QStringLiteral("-print0"), QStringLiteral("-o"), QStringLiteral("-delete"),
                             QStringLiteral(")")},
                            limitMs, &kept)};
    int notGiven = 0;
    for (const QByteArray& path : std::as_const(kept)) {
        if (path.isEmpty())
            continue;
        const int fd = openFound(path, O_RDONLY | O_DIRECTORY);
        struct stat st {};
        // Given to root whole: no set-gid of the uid's group stays on it.
        const bool given = fd >= 0 && ::fstat(fd, &st) == 0
                           && (st.st_uid != uid
                               || (::fchown(fd, 0, 0) == 0 && ::fchmod(fd, st.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID)) == 0));
        if (fd >= 0)
            ::close(fd);
        notGiven += given || (fd < 0 && errno == ENOENT) ? 0 : 1;
    }
    if (notGiven)
        errors << QStringLiteral("%1 folders of the account holding others' files could not be given to root")
                      .arg(notGiven);
    errors.removeAll(QString());
    return errors.join(QStringLiteral("; "));
}

QString takeSetIds(uid_t uid, gid_t gid, int limitMs)
{
    QList<QByteArray> found;
    QStringList errors{walk({QStringLiteral("-type"), QStringLiteral("f"), QStringLiteral("-perm"), QStringLiteral("/6000"),
                             QStringLiteral("("), QStringLiteral("-uid"), QString::number(uid), QStringLiteral("-o"),
                             QStringLiteral("-gid"), QString::number(gid), QStringLiteral(")"),
                             QStringLiteral("-print0")},
                            limitMs, &found)};
    int left = 0;
    for (const QByteArray& path : std::as_const(found)) {
        if (path.isEmpty())
            continue;
        const int fd = openFound(path, O_RDONLY);
        struct stat st {};
        bool done = fd < 0 && errno == ENOENT;
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            // Set-gid to another group stays with a program the uid does not own.
            const mode_t off = st.st_uid == uid ? mode_t(S_ISUID | S_ISGID) : st.st_gid == gid ? mode_t(S_ISGID) : 0;
            done = ::fchmod(fd, st.st_mode & 07777 & ~off) == 0;
        }
        if (fd >= 0)
            ::close(fd);
        left += done ? 0 : 1;
    }
    if (left)
        errors << QStringLiteral("%1 set-uid or set-gid programs of the account kept their bits").arg(left);
    errors.removeAll(QString());
    return errors.join(QStringLiteral("; "));
}

namespace {

bool holdsKeys(uid_t uid)
{
    QFile users{QString::fromLatin1(kKeyUsers)};
    if (!users.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : users.readAll().split('\n'))
        if (line.trimmed().startsWith(QByteArray::number(uid) + ':'))
            return true;
    return false;
}

// The keys of the uid that it may view, "type description" each on
// standard output: read as the uid, since root may view none of them.
void printHeldKeys(uid_t uid)
{
    QFile keys(QStringLiteral("/proc/keys"));
    if (!keys.open(QIODevice::ReadOnly))
        return;
    // serial flags usage expiry perm uid gid type description
    for (const QByteArray& line : keys.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 8 && fields.at(5).toUInt() == uid)
            std::printf("%s %s\n", fields.at(7).constData(), fields.at(8).constData());
    }
    std::fflush(stdout);
}

int helperFailed(const char* what)
{
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
    return 1;
}

} // namespace

QString removeKernelObjects(uid_t uid, gid_t gid, const QString& agent)
{
    QStringList errors{removeIpc(uid)};
    // A private namespace: the mount of the queues is the helper's alone.
    QByteArray held;
    errors << run(QStringLiteral("unshare"),
                  {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                   QStringLiteral("--"), agent, QStringLiteral("--kernel"), QString::number(uid),
                   QString::number(gid)},
                  QByteArray(), &held);
    // What is left is held by a keyring of someone else's, which the account
    // can use none of and which goes with its holder: a session root started
    // for it (its runuser, till that ends), or another user's keyring that a
    // key was linked into.
    qsizetype keys = 0;
    qsizetype sessions = 0;
    for (const QByteArray& line : held.split('\n')) {
        keys += line.isEmpty() ? 0 : 1;
        sessions += line.startsWith(kSessionKeyring) ? 1 : 0;
    }
    QStringList holders;
    if (sessions)
        holders << QStringLiteral("%1 in sessions root started for it").arg(sessions);
    if (keys > sessions)
        holders << (sessions ? QStringLiteral("%1 linked into those or into other users' keyrings")
                             : QStringLiteral("%1 linked into other users' keyrings"))
                       .arg(keys - sessions);
    if (!holders.isEmpty())
        qCWarning(lcAgent, "agent: keys of uid %u are still held: %s", static_cast<unsigned>(uid),
                  qUtf8Printable(holders.join(QStringLiteral("; "))));
    errors.removeAll(QString());
    return errors.join(QStringLiteral("; "));
}

int kernelHelper(const QStringList& args)
{
    bool uidOk = false;
    bool gidOk = false;
    const uid_t uid = args.value(0).toUInt(&uidOk);
    const gid_t gid = args.value(1).toUInt(&gidOk);
    if (args.size() != 2 || !uidOk || !gidOk || uid == 0 || gid == 0) {
        std::fprintf(stderr, "usage: --kernel UID GID\n");
        return 1;
    }
    // The namespace is this helper's own: covering its /tmp with the queues
    // hides nothing from anyone else.
    const char* const queues = "/tmp";
    if (::mount("kovo-mqueue", queues, "mqueue", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return helperFailed("cannot mount the message queues");
    const int dirFd = ::open(queues, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = dirFd >= 0 ? ::fdopendir(dirFd) : nullptr;
    if (!dir)
        return helperFailed("cannot read the message queues");
    int left = 0;
    while (const dirent* entry = ::readdir(dir)) {
        struct stat st {};
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid
            && ::unlinkat(dirFd, entry->d_name, 0) != 0)
            ++left;
    }
    ::closedir(dir);
    if (left) {
        std::fprintf(stderr, "%d message queues of the account could not be removed\n", left);
        return 1;
    }
    // Only the uid itself may clear and drop its keyrings.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
        return helperFailed("cannot take the account's ids");
    // Both looked up before either goes: looking up one makes the other
    // again when it is missing.
    const long rings[] = {::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, long(KEY_SPEC_USER_KEYRING), 0L),
                          ::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, long(KEY_SPEC_USER_SESSION_KEYRING), 0L)};
    for (const long id : rings)
        if (id > 0 && ::syscall(SYS_keyctl, KEYCTL_CLEAR, id) != 0)
            return helperFailed("cannot clear the account's keyrings");
    for (const long id : rings)
        if (id > 0 && ::syscall(SYS_keyctl, KEYCTL_INVALIDATE, id) != 0)
            return helperFailed("cannot drop the account's keyrings");
    QElapsedTimer clock;
    clock.start();
    while (holdsKeys(uid) && clock.elapsed() < kKeysGoneMs)
        QThread::msleep(kKeysPauseMs);
    if (holdsKeys(uid))
        printHeldKeys(uid);
    return 0;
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
