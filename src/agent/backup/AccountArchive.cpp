#include "agent/backup/AccountArchive.h"

#include "agent/database/AccountSql.h"
#include "agent/Commands.h"
#include "agent/database/ServerClient.h"
#include "common/OpenNoLinks.h"
#include "common/Process.h"

#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kovo::hosting {

namespace {

// tar: some files changed while they were read; some could not be read.
constexpr int kTarFilesChanged = 1;
constexpr int kTarFilesFailed = 2;
// tar's message about a file it could not read, "tar: NAME: Cannot open:
// ...", and its closing line after such messages.
const QByteArray kTarPrefix = "tar: ";
const QByteArray kTarCannot = ": Cannot ";
const QByteArray kTarClosing = "tar: Exiting with failure status due to previous errors";
// Its warnings, which alone end in kTarFilesChanged.
const char* const kTarWarnings[] = {": file changed as we read it", ": File removed before we read it",
                                    ": socket ignored"};
constexpr qsizetype kDetailChars = 400;

// tar opens a file without waiting (O_NONBLOCK): one under another's lease
// fails at once, and the open starts the break of that lease, which the
// kernel ends at the latest after its break time.
const QByteArray kLeased = "Cannot open: Resource temporarily unavailable";
const QString kLeaseBreakTime = QStringLiteral("/proc/sys/fs/lease-break-time");
// The kernel's own when its setting cannot be read, in seconds.
constexpr int kDefaultLeaseBreakS = 45;
// Past the break time, for a file whose break is seen late.
constexpr int kLeaseSlackMs = 5000;
// How many files under a lease are waited for at once.
constexpr size_t kLeaseGroup = 32;

// Archives are written under this name beside their own and renamed once
// whole, so that a failure never leaves a part that looks like one.
QString partialName(const QString& file)
{
    return file + QStringLiteral(".partial");
}

// The writer's error, after which the partial file goes; else the file is
// put under its name.
QString settle(const QString& file, const QString& error)
{
    const QString partial = partialName(file);
    if (error.isEmpty() && QFile::rename(partial, file))
        return QString();
    QFile::remove(partial);
    return error.isEmpty() ? QStringLiteral("cannot rename ") + partial : error;
}

process::Result runTar(const QString& user, const QString& archive, const QStringList& options, int limitMs)
{
    // Holes stay holes: a huge file that takes no disk costs no time to read
    // and no room in the archive.
    process::Options bounded;
    bounded.finishMs = limitMs;
    bounded.cLocale = true;
    return process::run(QStringLiteral("tar"),
                        QStringList{QStringLiteral("--sparse"), QStringLiteral("--one-file-system"),
                                    QStringLiteral("--quoting-style=literal"),
                                    QStringLiteral("-czf"), partialName(archive)}
                            + options + QStringList{QStringLiteral("-C"), QStringLiteral("/home"), user},
                        bounded);
}

// The inodes on the device that hold a lease now.
QSet<quint64> leasedInodes(dev_t device)
{
    QFile file(QStringLiteral("/proc/locks"));
    QSet<quint64> inodes;
    if (!file.open(QIODevice::ReadOnly))
        return inodes;
    // "1: LEASE  BREAKING  READ 1234 fe:00:5678 0 EOF"; a waiter's line has
    // "->" after the number.
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || fields.at(1) != "LEASE")
            continue;
        const QList<QByteArray> id = fields.at(5).split(':');
        bool ok[3] = {};
        if (id.size() == 3 && id.at(0).toUInt(&ok[0], 16) == major(device)
            && id.at(1).toUInt(&ok[1], 16) == minor(device)) {
            const quint64 inode = id.at(2).toULongLong(&ok[2]);
            if (ok[0] && ok[1] && ok[2])
                inodes.insert(inode);
        }
    }
    return inodes;
}

int leaseBreakMs()
{
    QFile file(kLeaseBreakTime);
    bool ok = false;
    const int seconds = file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt(&ok) : 0;
    return (ok && seconds >= 0 ? seconds : kDefaultLeaseBreakS) * 1000;
}

// Descriptors that keep files open for reading while they are archived: no
// one can take a write lease on a file that someone else has open.
class Holds {
public:
    Holds() = default;
    Holds(const Holds&) = delete;
    Holds& operator=(const Holds&) = delete;
    ~Holds()
    {
        for (const int fd : std::as_const(m_fds))
            ::close(fd);
    }
    void add(int fd) { m_fds.append(fd); }

private:
    QList<int> m_fds;
};

// A path descriptor for the path looked up from the folder `at` with these
// resolve flags; its last part is never a link either.
int openPath(int at, const QByteArray& path, quint64 resolve)
{
    return system::openNoLinks(at, path.constData(), O_PATH, resolve);
}

// The home's files under a lease when tar tried them, found by their inodes,
// each opened for reading with a wait, several at once: an open that waits
// keeps the file open all along, so no lease is taken again meanwhile, and
// the kernel ends the wait once the lease's break time is over. Each group
// starts only while its whole wait fits in limitMs. The names held,
// relative to /home.
QStringList holdLeased(const QString& user, int limitMs, Holds* holds)
{
    QElapsedTimer clock;
    clock.start();
    const QString home = QStringLiteral("/home/") + user;
    const QByteArray homePath = QFile::encodeName(home);
    // /home is root's and may be a mount of its own (a bind mount of itself,
    // made nosuid): entered on the way to the home, never below it.
    const int homeFd = openPath(AT_FDCWD, homePath, 0);
    const auto closeHome = qScopeGuard([homeFd] {
        if (homeFd >= 0)
            ::close(homeFd);
    });
    struct stat homeStatus {};
    if (homeFd < 0 || ::fstat(homeFd, &homeStatus) != 0 || !S_ISDIR(homeStatus.st_mode))
        return {};
    const QSet<quint64> inodes = leasedInodes(homeStatus.st_dev);
    if (inodes.isEmpty())
        return {};
    QStringList predicates;
    for (const quint64 inode : inodes)
        predicates << (predicates.isEmpty() ? QStringList() : QStringList{QStringLiteral("-o")})
                   << QStringLiteral("-inum") << QString::number(inode);
    process::Options options;
    options.finishMs = limitMs;
    const process::Result found = process::run(
        QStringLiteral("find"),
        QStringList{home, QStringLiteral("-xdev"), QStringLiteral("-type"), QStringLiteral("f"),
                    QStringLiteral("(")}
            + predicates + QStringList{QStringLiteral(")"), QStringLiteral("-print0")},
        options);

    // Only what is still the regular file of a lease, by its descriptor.
    struct Found {
        QString name;
        int path = -1;
        int read = -1;
    };
    std::vector<Found> files;
    // Each name find gave is looked up again from the home's descriptor:
    // nothing above it reached, no other file system entered (a mount of the
    // account's could keep a look at it waiting).
    const QByteArray prefix = homePath + '/';
    for (const QByteArray& path : found.output.split('\0')) {
        const int fd = path.startsWith(prefix)
                           ? openPath(homeFd, path.mid(prefix.size()), RESOLVE_BENEATH | RESOLVE_NO_XDEV)
                           : -1;
        struct stat status {};
        if (fd >= 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_dev == homeStatus.st_dev
            && inodes.contains(status.st_ino))
            files.push_back({QFile::decodeName(path).mid(int(qstrlen("/home/"))), fd});
        else if (fd >= 0)
            ::close(fd);
    }
    const qint64 wait = qint64(leaseBreakMs()) + kLeaseSlackMs;
    QStringList held;
    for (size_t first = 0; first < files.size() && clock.elapsed() + wait <= limitMs; first += kLeaseGroup) {
        std::vector<std::thread> opens;
        for (size_t i = first; i < std::min(files.size(), first + kLeaseGroup); ++i)
            opens.emplace_back([file = &files[i]] {
                const QByteArray self = "/proc/self/fd/" + QByteArray::number(file->path);
                file->read = ::open(self.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
            });
        for (std::thread& open : opens)
            open.join();
    }
    for (const Found& file : files) {
        ::close(file.path);
        if (file.read >= 0) {
            holds->add(file.read);
            held << file.name;
        }
    }
    return held;
}

// Whether every file tar could not read is not the account's (another's,
// or gone): another account may swap its own files and links in a folder of
// the home that everyone may write, and what it does there is no failure of
// the account's archive. Each named file is looked at by descriptor, no
// link followed; a line of any other kind is a failure.
bool onlyOthersFailed(const QString& user, const QByteArray& errors)
{
    // tar names files relative to /home, which may be a mount of its own:
    // each is looked up below the home's descriptor.
    const int homeFd = openPath(AT_FDCWD, QFile::encodeName(QStringLiteral("/home/") + user), 0);
    const auto closeHome = qScopeGuard([homeFd] {
        if (homeFd >= 0)
            ::close(homeFd);
    });
    struct stat home {};
    if (homeFd < 0 || ::fstat(homeFd, &home) != 0)
        return false;
    const QByteArray prefix = QFile::encodeName(user) + '/';
    bool any = false;
    for (const QByteArray& line : errors.split('\n')) {
        if (line.isEmpty() || line == kTarClosing
            || std::any_of(std::begin(kTarWarnings), std::end(kTarWarnings),
                           [&](const char* warning) { return line.endsWith(warning); }))
            continue;
        const qsizetype cannot = line.lastIndexOf(kTarCannot);
        if (!line.startsWith(kTarPrefix) || cannot <= kTarPrefix.size())
            return false;
        const QByteArray name = line.mid(kTarPrefix.size(), cannot - kTarPrefix.size());
        if (!name.startsWith(prefix))
            return false;
        const int fd = openPath(homeFd, name.mid(prefix.size()), RESOLVE_BENEATH | RESOLVE_NO_XDEV);
        struct stat st {};
        const bool accounts = fd >= 0 && ::fstat(fd, &st) == 0 && st.st_uid == home.st_uid;
        if (fd >= 0)
            ::close(fd);
        if (accounts)
            return false;
        any = true;
    }
    return any;
}

} // namespace

HomeArchive archiveHome(const QString& user, const QString& archive, const QStringList& options, int limitMs,
                        bool keepCutShort)
{
    QElapsedTimer clock;
    clock.start();
    process::Result result = runTar(user, archive, options, limitMs);
    HomeArchive archived;
    // Files another holds a lease on: tar is run again once their leases
    // broke, while they are held open, within what is left of the bound.
    if (!result.timedOut && result.error.contains(kLeased)) {
        Holds holds;
        archived.leased = holdLeased(user, int(std::max<qint64>(0, limitMs - clock.elapsed())), &holds);
        if (!archived.leased.isEmpty())
            result = runTar(user, archive, options, int(std::max<qint64>(1, limitMs - clock.elapsed())));
    }
    if (result.timedOut && keepCutShort) {
        archived.cutShort = true;
    } else if (result.exitedWith(kTarFilesChanged)
               || (result.exitedWith(kTarFilesFailed) && onlyOthersFailed(user, result.error))) {
        archived.changed = true;
        archived.detail = QString::fromUtf8(result.error).trimmed().right(kDetailChars);
    } else {
        archived.error = process::failure(QStringLiteral("tar"), result);
    }
    archived.error = settle(archive, archived.error);
    return archived;
}

QString dumpDatabase(const QString& database, const QString& file, int limitMs, int stallMs)
{
    // The database's settings are its owner's: every one pinned.
    QString pinned;
    QString error = pinnedSettings(&pinned);
    if (!error.isEmpty())
        return QStringLiteral("pg_dump: could not read the server's settings: ") + error;
    // pg_dump tells no SQLSTATE, so its messages and the server's are the
    // untranslated ones; it names everything it reads in full itself.
    process::Options options;
    options.outputFile = partialName(file);
    options.finishMs = limitMs;
    options.stallMs = stallMs;
    options.cLocale = true;
    options.environment = {QStringLiteral("PGOPTIONS=") + sessionOptions(Session::Superuser, pinned)
                           + QStringLiteral(" -c lc_messages=C")};
    // A table lock the account holds would keep pg_dump waiting for it.
    error = withConnectionsAllowed(database, [&] {
        return process::failure(
            QStringLiteral("runuser"),
            runServerClient({QStringLiteral("pg_dump"), QStringLiteral("--lock-wait-timeout=5s"), QStringLiteral("-Fc"),
                             database},
                            options));
    });
    // pg_dump bounds its LOCK TABLE statements with statement_timeout.
    return settle(file, error.contains(QLatin1String("statement timeout"))
                            ? QStringLiteral("pg_dump: a lock held in the database kept it from being read: ")
                                  + kDatabaseBusy
                            : error);
}

} // namespace kovo::hosting
