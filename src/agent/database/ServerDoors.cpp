#include "agent/database/ServerDoors.h"

#include "agent/Commands.h"
#include "agent/database/ServerClient.h"
#include "agent/database/PendingLogins.h"
#include "agent/database/ProcSockets.h"
#include "common/Log.h"
#include "common/Process.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>

#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovo::hosting::doors {

namespace {

// What marks the agent's own firewall lines.
const QString kMark = QStringLiteral("kovo-agent: server doors");
// How long iptables may wait for its lock and run.
constexpr int kFirewallMs = 10000;
constexpr char kFirewallWait[] = "5";
// Lines of a port a run that ended early may have left, at most.
constexpr int kMaxLeftLines = 16;
// /proc/net/unix: a socket that accepts connections, unconnected.
const QByteArray kListening = "00010000";
const QByteArray kUnconnected = "01";
// /proc/net/tcp: TCP_LISTEN.
const QByteArray kTcpListen = "0A";

struct Door {
    int fd = -1;
    mode_t mode = 0;
};

struct Listeners {
    uid_t owner = 0;
    QStringList sockets;
    QList<int> ports;
};

// Process-wide: each holder counts, the first shuts and the last opens.
QMutex g_mutex;
int g_holders = 0;
std::vector<Door> g_doors;
std::vector<QStringList> g_lines;

// The server's listening sockets but the agent's, from the postmaster's own
// descriptors: no connection needed.
QString listenersOf(const QString& ownSocket, Listeners* listeners)
{
    QString error;
    const pid_t postmaster = postmasterOf(ownSocket, &error);
    if (!error.isEmpty())
        return error;
    struct stat process {};
    if (::stat(QFile::encodeName(QStringLiteral("/proc/%1").arg(postmaster)).constData(), &process) != 0)
        return QStringLiteral("the server's process %1 is gone").arg(postmaster);
    listeners->owner = process.st_uid;
    const QSet<QByteArray> held = socketInodes(postmaster);
    // Num RefCount Protocol Flags Type St Inode Path
    for (const QList<QByteArray>& row : netTable(QStringLiteral("/proc/%1/net/unix").arg(postmaster)))
        if (row.size() >= 8 && row.at(3) == kListening && row.at(5) == kUnconnected && held.contains(row.at(6))
            && row.at(7).startsWith('/') && QString::fromUtf8(row.at(7)) != ownSocket)
            listeners->sockets << QString::fromUtf8(row.at(7));
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    for (const QString& table : {QStringLiteral("tcp"), QStringLiteral("tcp6")})
        for (const QList<QByteArray>& row : netTable(QStringLiteral("/proc/%1/net/%2").arg(postmaster).arg(table))) {
            if (row.size() < 10 || row.at(3) != kTcpListen || !held.contains(row.at(9)))
                continue;
            bool ok = false;
            const QByteArray& local = row.at(1);
            const int port = local.mid(local.lastIndexOf(':') + 1).toInt(&ok, 16);
            if (ok && port > 0 && !listeners->ports.contains(port))
                listeners->ports << port;
        }
    return QString();
}

// The firewall lines that shut a port: from this host every new connection
// whose socket is not the server's user's, from elsewhere every one.
std::vector<QStringList> linesFor(int port, uid_t owner)
{
    const QStringList head{QStringLiteral("-p"), QStringLiteral("tcp"), QStringLiteral("--dport"),
                           QString::number(port), QStringLiteral("--syn")};
    const QStringList tail{QStringLiteral("-m"), QStringLiteral("comment"), QStringLiteral("--comment"), kMark,
                           QStringLiteral("-j"), QStringLiteral("REJECT"), QStringLiteral("--reject-with"),
                           QStringLiteral("tcp-reset")};
    std::vector<QStringList> lines;
    for (const QString& program : {QStringLiteral("iptables"), QStringLiteral("ip6tables")}) {
        lines.push_back(QStringList{program, QStringLiteral("OUTPUT")} + head
                        + QStringList{QStringLiteral("-m"), QStringLiteral("owner"), QStringLiteral("!"),
                                      QStringLiteral("--uid-owner"), QString::number(owner)}
                        + tail);
        lines.push_back(QStringList{program, QStringLiteral("INPUT")} + head
                        + QStringList{QStringLiteral("!"), QStringLiteral("-i"), QStringLiteral("lo")} + tail);
    }
    return lines;
}

// Adds (-I CHAIN 1) or removes (-D CHAIN) one line.
QString firewall(const QStringList& line, bool add)
{
    QStringList arguments{QStringLiteral("-w"), QLatin1String(kFirewallWait)};
    arguments << (add ? QStringLiteral("-I") : QStringLiteral("-D")) << line.at(1);
    if (add)
        arguments << QStringLiteral("1");
    arguments << line.mid(2);
    return run(line.at(0), arguments, QByteArray(), nullptr, QString(), kFirewallMs);
}

QString shutSocket(const QString& path, uid_t owner)
{
    Door door;
    door.fd = ::open(QFile::encodeName(path).constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (door.fd < 0 || ::fstat(door.fd, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != owner) {
        if (door.fd >= 0)
            ::close(door.fd);
        return QStringLiteral("%1 is not the server's socket").arg(path);
    }
    door.mode = st.st_mode & 07777;
    const QByteArray byFd = "/proc/self/fd/" + QByteArray::number(door.fd);
    if (::chmod(byFd.constData(), 0) != 0) {
        ::close(door.fd);
        return QStringLiteral("cannot shut %1").arg(path);
    }
    g_doors.push_back(door);
    return QString();
}

void openAll()
{
    for (const Door& door : g_doors) {
        struct stat st {};
        // Left as it is when someone gave it other bits meanwhile.
        if (::fstat(door.fd, &st) == 0 && (st.st_mode & 07777) == 0) {
            const QByteArray byFd = "/proc/self/fd/" + QByteArray::number(door.fd);
            if (::chmod(byFd.constData(), door.mode) != 0)
                qCWarning(lcAgent, "agent: a socket of the database server stays shut");
        }
        ::close(door.fd);
    }
    g_doors.clear();
    for (const QStringList& line : g_lines)
        if (const QString error = firewall(line, false); !error.isEmpty())
            qCWarning(lcAgent, "agent: a firewall line of the database server's port stays: %s",
                      qUtf8Printable(error));
    g_lines.clear();
}

} // namespace

Shut::Shut(const QString& ownSocket)
{
    QMutexLocker lock(&g_mutex);
    if (g_holders++ > 0)
        return;
    Listeners listeners;
    m_error = listenersOf(ownSocket, &listeners);
    QStringList errors;
    if (!m_error.isEmpty())
        errors << m_error;
    for (const QString& path : std::as_const(listeners.sockets))
        if (const QString error = shutSocket(path, listeners.owner); !error.isEmpty())
            errors << error;
    for (int port : std::as_const(listeners.ports))
        for (const QStringList& line : linesFor(port, listeners.owner)) {
            if (const QString error = firewall(line, true); !error.isEmpty())
                errors << error;
            else
                g_lines.push_back(line);
        }
    m_error = errors.join(QStringLiteral("; "));
}

Shut::~Shut()
{
    QMutexLocker lock(&g_mutex);
    if (--g_holders == 0)
        openAll();
}

QString openLeftovers(const QString& ownSocket)
{
    // Before any request, so no holder to count; and without the lock, which
    // a psql turned away here would take again to shut the doors.
    Listeners listeners;
    // No server running: none of its doors is there to be shut.
    if (!listenersOf(ownSocket, &listeners).isEmpty())
        return QString();
    QString error;
    QStringList errors;
    QByteArray permissions;
    for (const QString& path : std::as_const(listeners.sockets)) {
        const int fd = ::open(QFile::encodeName(path).constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == listeners.owner
            && (st.st_mode & 07777) == 0) {
            if (permissions.isEmpty())
                error = psql("SHOW unix_socket_permissions;\n", &permissions);
            bool ok = false;
            const uint mode = permissions.trimmed().toUInt(&ok, 8);
            const QByteArray byFd = "/proc/self/fd/" + QByteArray::number(fd);
            if (!error.isEmpty() || !ok || ::chmod(byFd.constData(), mode & 0777) != 0)
                errors << QStringLiteral("%1 stays shut%2").arg(path, error.isEmpty() ? QString() : QStringLiteral(": ") + error);
        }
        if (fd >= 0)
            ::close(fd);
    }
    // Removed until there is none: an absent line is no failure.
    for (int port : std::as_const(listeners.ports))
        for (const QStringList& line : linesFor(port, listeners.owner))
            for (int i = 0; i < kMaxLeftLines && firewall(line, false).isEmpty(); ++i) {
            }
    return errors.join(QStringLiteral("; "));
}

} // namespace kovo::hosting::doors
