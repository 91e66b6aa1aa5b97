#include "agent/database/PendingLogins.h"

#include "agent/Commands.h"
#include "agent/database/ProcSockets.h"
#include "agent/database/ServerClient.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <functional>
#include <vector>

#include <csignal>
#include <ctime>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kovo::hosting {

namespace {

// libpq's socket folder when PGHOST names none (Debian's build).
const QString kDefaultSocketDir = QStringLiteral("/var/run/postgresql");
constexpr int kDefaultPort = 5432;
// The pause between two looks at whether they ended.
constexpr int kPauseUs = 10000;
// The pause between two looks at whether connections of before the reload
// logged in meanwhile.
constexpr int kGracePauseUs = 50000;

struct Child {
    pid_t pid = 0;
    int pidfd = -1;
};

int pidfdOpen(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool pidfdSignal(int pidfd, int signal)
{
    return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
}

bool exited(int pidfd)
{
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// The parent and the start time (ticks since boot) of /proc/PID/stat; the
// name before them, in parentheses, may hold anything.
bool readStat(pid_t pid, pid_t* parent, qint64* start)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray stat = file.readAll();
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return false;
    // After the name: state(3) ppid(4) ... starttime(22).
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    if (fields.size() < 20)
        return false;
    bool okParent = false;
    bool okStart = false;
    *parent = fields.at(1).toInt(&okParent);
    *start = fields.at(19).toLongLong(&okStart);
    return okParent && okStart;
}

QByteArray commandLine(pid_t pid)
{
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The postmaster's children started no later than `ticks`, each held by a
// descriptor: whatever their pid becomes later, a signal reaches them. All
// of /proc is read (the postmaster's list of children may miss one while
// another exits).
std::vector<Child> childrenUpTo(pid_t postmaster, qint64 ticks)
{
    std::vector<Child> children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        const pid_t pid = entry.toInt();
        pid_t parent = 0;
        qint64 start = 0;
        if (pid <= 0 || !readStat(pid, &parent, &start) || parent != postmaster || start > ticks)
            continue;
        const int pidfd = pidfdOpen(pid);
        if (pidfd < 0)
            continue;
        // Read again after the descriptor was taken: the same process.
        if (readStat(pid, &parent, &start) && parent == postmaster && start <= ticks && !exited(pidfd))
            children.push_back({pid, pidfd});
        else
            ::close(pidfd);
    }
    return children;
}

QSet<pid_t> listedSessions(QString* error)
{
    QByteArray out;
    *error = psql("SELECT pid FROM pg_catalog.pg_stat_activity;\n", &out);
    QSet<pid_t> pids;
    for (const QByteArray& line : out.split('\n'))
        if (const pid_t pid = line.trimmed().toInt(); pid > 0)
            pids.insert(pid);
    return pids;
}

// The socket inodes the server accepted on `path`: an accepted socket bears
// the name of the one it came through.
QSet<QByteArray> acceptedOn(pid_t postmaster, const QString& path)
{
    QSet<QByteArray> inodes;
    const QByteArray name = path.toUtf8();
    // Num RefCount Protocol Flags Type St Inode Path
    for (const QList<QByteArray>& row : netTable(QStringLiteral("/proc/%1/net/unix").arg(postmaster)))
        if (row.size() >= 8 && row.at(7) == name)
            inodes.insert(row.at(6));
    return inodes;
}

// Whether the process holds a socket, and none of them came through the
// agent's own socket.
bool clientOfOthers(pid_t pid, const QSet<QByteArray>& own)
{
    const QSet<QByteArray> held = socketInodes(pid);
    return !held.isEmpty() && !held.intersects(own);
}

// Ends the children that hold a client's connection (not through the
// agent's socket) and that `waiting` picks, and waits until they are gone.
QString endChildren(pid_t postmaster, const std::vector<Child>& children, const QString& ownSocket, int limitMs,
                    QString error, const std::function<bool(pid_t)>& waiting)
{
    const QSet<QByteArray> own = acceptedOn(postmaster, ownSocket);
    std::vector<int> ending;
    for (const Child& child : children) {
        if (error.isEmpty() && waiting(child.pid) && clientOfOthers(child.pid, own)
            && pidfdSignal(child.pidfd, SIGTERM))
            ending.push_back(child.pidfd);
        else
            ::close(child.pidfd);
    }
    QElapsedTimer clock;
    clock.start();
    std::vector<int> left = ending;
    while (error.isEmpty() && !left.empty()) {
        left.erase(std::remove_if(left.begin(), left.end(), exited), left.end());
        if (left.empty())
            break;
        if (clock.elapsed() > limitMs) {
            error = QStringLiteral("%1 connections that had not logged in did not end").arg(left.size());
            break;
        }
        ::usleep(kPauseUs);
    }
    for (int pidfd : ending)
        ::close(pidfd);
    return error;
}

} // namespace

qint64 bootTicksNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const qint64 hz = ::sysconf(_SC_CLK_TCK);
    const qint64 nsPerTick = 1000000000LL / hz;
    return now.tv_sec * hz + (now.tv_nsec + nsPerTick - 1) / nsPerTick;
}

pid_t postmasterOf(const QString& socket, QString* error)
{
    QFile file(socket + QStringLiteral(".lock"));
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString());
        return 0;
    }
    const pid_t pid = file.readLine().trimmed().toInt();
    if (pid <= 0)
        *error = QStringLiteral("%1 names no process").arg(file.fileName());
    return pid;
}

QString ownSocketPath()
{
    QString host = qEnvironmentVariable("PGHOST").section(QLatin1Char(','), 0, 0);
    if (host.isEmpty())
        host = kDefaultSocketDir;
    const QString port = qEnvironmentVariable("PGPORT").section(QLatin1Char(','), 0, 0);
    return host + QStringLiteral("/.s.PGSQL.") + (port.isEmpty() ? QString::number(kDefaultPort) : port);
}

QString accountSocketDir(QString* dir)
{
    QByteArray out;
    const QString error = psql("SELECT pg_catalog.current_setting('unix_socket_directories');\n", &out);
    if (!error.isEmpty())
        return error;
    const QString own = QFileInfo(QFileInfo(ownSocketPath()).path()).canonicalFilePath();
    *dir = QFileInfo(ownSocketPath()).path();
    for (const QString& entry : QString::fromUtf8(out.trimmed()).split(QLatin1Char(','))) {
        const QString folder = entry.trimmed();
        if (folder.startsWith(QLatin1Char('/')) && QFileInfo(folder).canonicalFilePath() != own) {
            *dir = folder;
            break;
        }
    }
    return QString();
}

QString endPendingLogins(qint64 ticks, const QString& ownSocket, int graceMs, int limitMs)
{
    QString error;
    const pid_t postmaster = postmasterOf(ownSocket, &error);
    if (!error.isEmpty())
        return error;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // Listed first, asked second: one that logged in between shows in
        // the server's list and is left to the sessions' own end.
        std::vector<Child> children = childrenUpTo(postmaster, ticks);
        const QSet<pid_t> sessions = listedSessions(&error);
        const auto pending = [&](pid_t pid) { return !sessions.contains(pid); };
        if (!error.isEmpty() || clock.elapsed() >= graceMs)
            return endChildren(postmaster, children, ownSocket, limitMs, error, pending);
        const QSet<QByteArray> own = acceptedOn(postmaster, ownSocket);
        bool any = false;
        for (const Child& child : children) {
            any = any || (pending(child.pid) && clientOfOthers(child.pid, own));
            ::close(child.pidfd);
        }
        if (!any)
            return QString();
        ::usleep(kGracePauseUs);
    }
}

QString endWaitingConnections(const QString& ownSocket, int limitMs)
{
    QString error;
    const pid_t postmaster = postmasterOf(ownSocket, &error);
    if (!error.isEmpty())
        return error;
    // Still with the postmaster's own command line: no start-up packet came
    // yet. The title a process sets once it has one ends with its step.
    const QByteArray own = commandLine(postmaster);
    std::vector<Child> children = childrenUpTo(postmaster, bootTicksNow());
    return endChildren(postmaster, children, ownSocket, limitMs, error, [&](pid_t pid) {
        const QByteArray line = commandLine(pid);
        return line == own || line.trimmed().endsWith(" authentication");
    });
}

} // namespace kovo::hosting
