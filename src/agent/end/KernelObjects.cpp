#include "agent/end/KernelObjects.h"

#include "agent/Commands.h"
#include "agent/accounts/UserProcesses.h"
#include "common/Log.h"
#include "common/MountInfo.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/keyctl.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kovo::hosting {

namespace {

// The keys' register of users that hold any.
const char kKeyUsers[] = "/proc/key-users";
// A session keyring, as the helper tells it (type and description).
const QByteArray kSessionKeyring = "keyring _ses:";
// The kernel drops invalidated keys a moment later.
constexpr int kKeysGoneMs = 3000;
constexpr int kKeysPauseMs = 20;
// The helper: a few milliseconds, and kKeysGoneMs for the keys; its key
// step has the uid as its real uid, which the kernel lets the uid's
// processes signal, so it runs only once none is left and starts again
// after another end when something stopped it meanwhile.
constexpr int kHelperMs = kKeysGoneMs + 7000;
constexpr int kHelperTries = 3;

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
    const QList<system::MountLine> lines = system::mountLines();
    if (lines.isEmpty())
        return QStringLiteral("cannot read /proc/self/mountinfo");
    const QByteArray root = QFile::encodeName(folder);
    QList<QByteArray> points;
    for (const system::MountLine& line : lines)
        if (line.point == root || line.point.startsWith(root + '/'))
            points.append(line.point);
    // Deepest first: a mount inside another goes before it.
    std::sort(points.begin(), points.end(),
              [](const QByteArray& a, const QByteArray& b) { return a.size() > b.size(); });
    QStringList failed;
    for (const QByteArray& point : points)
        if (::umount2(point.constData(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0 && errno != EINVAL)
            failed << QFile::decodeName(point);
    return failed.isEmpty() ? QString() : QStringLiteral("cannot unmount ") + failed.join(QStringLiteral(", "));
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
    QString helper;
    for (int i = 0; i < kHelperTries; ++i) {
        held.clear();
        if (const int left = endProcessesOf(uid, gid, agent, kEndMs); left != 0) {
            helper = QStringLiteral("the keys were left: processes of the uid still ran");
            continue;
        }
        helper = run(QStringLiteral("unshare"),
                     {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                      QStringLiteral("--"), agent, QStringLiteral("--kernel"), QString::number(uid),
                      QString::number(gid)},
                     QByteArray(), &held, QString(), kHelperMs);
        if (helper.isEmpty())
            break;
    }
    errors << helper;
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

} // namespace kovo::hosting
