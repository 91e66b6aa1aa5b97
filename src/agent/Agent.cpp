#include "agent/Agent.h"

#include "agent/Files.h"
#include "agent/Hosting.h"
#include "agent/Quota.h"
#include "agent/Reply.h"
#include "agent/Security.h"
#include "agent/UnixUsers.h"
#include "common/Log.h"
#include "common/Process.h"
#include "common/System.h"
#include "common/Version.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QSysInfo>
#include <QThread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <utility>

namespace kovo {

namespace {

constexpr int kConfigTestMs = 15000;
constexpr int kRestartMs = 30000;
constexpr qsizetype kRestartErrorChars = 300;
constexpr qsizetype kLoggedNameChars = 64;
// Requests of one account that may wait in its lane besides the one running.
constexpr qsizetype kMaxWaitingPerAccount = 8;
// Host-wide requests that may wait for the worker besides the one running.
constexpr qsizetype kMaxWaitingHostWide = 8;

// Runs in steps: see Agent::beginDeletion.
const QString kDeletion = QStringLiteral("hosting.delete");
const QString kBeingDeleted = QStringLiteral("the account is being deleted");
const QString kSuspension = QStringLiteral("hosting.suspend");
const QString kSuspended = QStringLiteral("the account is suspended");

// The user id of the process at the other end, -1 when unknown.
long peerUid(const QLocalSocket* socket)
{
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0)
        return -1;
    return long(cred.uid);
}

QJsonObject ping(const QJsonObject&)
{
    return reply::ok(QStringLiteral("version"), QLatin1String(kVersion));
}

QJsonObject systemInfo(const QJsonObject&)
{
    qint64 uptime = 0;
    QFile file(QStringLiteral("/proc/uptime"));
    if (file.open(QIODevice::ReadOnly))
        uptime = qint64(file.readAll().split(' ').value(0).toDouble());
    return QJsonObject{
        {QStringLiteral("ok"), true},
        {QStringLiteral("hostname"), QSysInfo::machineHostName()},
        {QStringLiteral("os"), QSysInfo::prettyProductName()},
        {QStringLiteral("kernel"), QSysInfo::kernelVersion()},
        {QStringLiteral("cpus"), QThread::idealThreadCount()},
        {QStringLiteral("uptimeSeconds"), uptime},
    };
}

QJsonObject restartService(const QStringList& watched, const QJsonObject& args)
{
    const QString unit = args.value(QLatin1String("name")).toString();
    if (!watched.contains(unit))
        return reply::fail(QStringLiteral("that service is not on the [health] services list"));
    const bool apache = unit == QLatin1String("apache2") || unit == QLatin1String("httpd");
    const bool own = unit.startsWith(QLatin1String("kovo-"));

    if (apache) {
        process::Options options;
        options.finishMs = kConfigTestMs;
        const process::Result test =
            process::run(QStringLiteral("apache2ctl"), {QStringLiteral("configtest")}, options);
        if (!test.succeeded()) {
            const QString why = QString::fromUtf8(test.error).trimmed().right(kRestartErrorChars);
            return reply::fail(
                QStringLiteral("Apache's configuration has an error, so it was not restarted: ") +
                why);
        }
    }

    // Apache and our own services restart a second later, after this reply
    // has gone out: restarting them may end the relaying panel or the agent.
    const bool queued = apache || own;
    process::Options options;
    options.finishMs = kRestartMs;
    const process::Result restart =
        queued ? process::run(QStringLiteral("systemd-run"),
                              {QStringLiteral("--no-ask-password"), QStringLiteral("--quiet"),
                               QStringLiteral("--collect"), QStringLiteral("--on-active=1"),
                               QStringLiteral("--timer-property=AccuracySec=100ms"),
                               QStringLiteral("systemctl"), QStringLiteral("restart"), unit},
                              options)
               : process::run(QStringLiteral("systemctl"),
                              {QStringLiteral("--no-ask-password"), QStringLiteral("restart"), unit},
                              options);
    // A program that never started has not been slow; it failed.
    if (restart.timedOut)
        return reply::fail(QStringLiteral("restart is taking longer than 30 seconds; check the service"));
    if (!restart.succeeded()) {
        QString detail = QString::fromUtf8(restart.error).trimmed();
        if (detail.isEmpty())
            detail = QStringLiteral("systemctl failed");
        return reply::fail(detail.left(kRestartErrorChars));
    }
    return reply::ok(QStringLiteral("queued"), queued);
}

QJsonObject securityStatus(const QJsonObject&)
{
    return QJsonObject{
        {QStringLiteral("ok"), true},
        {QStringLiteral("firewall"), security::firewallStatus(QJsonObject())},
        {QStringLiteral("fail2ban"), security::fail2banStatus(QJsonObject())},
    };
}

// The requests that run programs as the account named by "username": the file
// manager, the keys file and a restore unpacked by the account's user. The
// account can stop or slow those programs, so they wait in its own lane, never
// in front of anybody else's requests.
bool actsAsAccount(const QString& name)
{
    static const QStringList names{QStringLiteral("files"), QStringLiteral("hosting.getKeys"),
                                   QStringLiteral("hosting.setKeys"), QStringLiteral("backup.restore")};
    return names.contains(name);
}

// Host-wide requests that may run long: du walks every home, and some run the
// package manager or wait for its lock. Each concern's other requests come
// along (quota.set and quota.status after quota.enable's edit of /etc/fstab,
// firewall.status after firewall.enable's install, a reboot after an
// install), so that one request sees what those before it did.
bool hostWide(const QString& name)
{
    static const QStringList names{
        QStringLiteral("hosting.usage"),   QStringLiteral("quota.status"),
        QStringLiteral("quota.enable"),    QStringLiteral("quota.set"),
        QStringLiteral("firewall.status"), QStringLiteral("firewall.enable"),
        QStringLiteral("firewall.disable"), QStringLiteral("firewall.allow"),
        QStringLiteral("firewall.delete"), QStringLiteral("fail2ban.status"),
        QStringLiteral("fail2ban.enable"), QStringLiteral("fail2ban.unban"),
        QStringLiteral("updates.status"),  QStringLiteral("updates.refresh"),
        QStringLiteral("updates.install"), QStringLiteral("updates.automatic"),
        QStringLiteral("system.reboot"),   QStringLiteral("security.status")};
    return names.contains(name);
}

// The peer may have gone while a lane ran its request.
void send(QLocalSocket* socket, const QJsonObject& reply)
{
    if (socket && socket->state() == QLocalSocket::ConnectedState)
        socket->write(QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n');
}

} // namespace

bool socketToGroup(const QString& path, quint32 gid)
{
    // Never through a link: whoever replaced the socket by one would have
    // the group given to the link's target.
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    return ::lstat(name.constData(), &st) == 0 && S_ISSOCK(st.st_mode)
           && ::lchown(name.constData(), uid_t(-1), gid_t(gid)) == 0;
}

Agent::Agent(quint32 allowedUid, const QStringList& services, const backup::Config& backups,
             QObject* parent)
    : QObject(parent), m_allowedUid(allowedUid), m_services(services), m_backups(backups)
{
    // Asked here, on the event-loop thread: the lanes' threads (the keys
    // requests ask too) then only read the copy Qt keeps.
    const QString program = QCoreApplication::applicationFilePath();
    m_commands = {
        {QStringLiteral("ping"), ping},
        {QStringLiteral("system.info"), systemInfo},
        {QStringLiteral("system.disks"),
         [](const QJsonObject&) { return reply::ok(QStringLiteral("disks"), system::disks()); }},
        {QStringLiteral("services.status"),
         [this](const QJsonObject&) {
             return reply::ok(QStringLiteral("services"), system::serviceStatus(m_services));
         }},
        {QStringLiteral("services.restart"),
         [this](const QJsonObject& args) { return restartService(m_services, args); }},
        {QStringLiteral("hosting.create"), hosting::create},
        {QStringLiteral("hosting.suspend"), hosting::suspend},
        {QStringLiteral("hosting.resume"), hosting::resume},
        {QStringLiteral("hosting.usage"), hosting::usage},
        {QStringLiteral("hosting.getKeys"), hosting::getKeys},
        {QStringLiteral("quota.status"), quota::status},
        {QStringLiteral("quota.enable"), quota::enable},
        {QStringLiteral("quota.set"), quota::set},
        {QStringLiteral("firewall.status"), security::firewallStatus},
        {QStringLiteral("firewall.enable"), security::firewallEnable},
        {QStringLiteral("firewall.disable"), security::firewallDisable},
        {QStringLiteral("firewall.allow"), security::firewallAllow},
        {QStringLiteral("firewall.delete"), security::firewallDelete},
        {QStringLiteral("fail2ban.status"), security::fail2banStatus},
        {QStringLiteral("fail2ban.enable"), security::fail2banEnable},
        {QStringLiteral("fail2ban.unban"), security::fail2banUnban},
        {QStringLiteral("updates.status"), security::updatesStatus},
        {QStringLiteral("updates.refresh"), security::updatesRefresh},
        {QStringLiteral("updates.install"), security::updatesInstall},
        {QStringLiteral("updates.automatic"), security::updatesAutomatic},
        {QStringLiteral("system.reboot"), security::reboot},
        {QStringLiteral("security.status"), securityStatus},
        {QStringLiteral("backup.status"),
         [this](const QJsonObject&) { return backup::status(m_backups); }},
        {QStringLiteral("backup.start"), [](const QJsonObject&) { return backup::start(); }},
        {QStringLiteral("backup.restore"),
         [this](const QJsonObject& args) { return backup::restore(m_backups, args); }},
        {QStringLiteral("files"),
         [program](const QJsonObject& args) { return files::command(args, program); }},
        {QStringLiteral("hosting.setKeys"), hosting::setKeys},
        {QStringLiteral("hosting.resetDbPassword"), hosting::resetDbPassword},
        {QStringLiteral("hosting.dbReadOnly"), hosting::dbReadOnly},
    };
    connect(&m_server, &QLocalServer::newConnection, this, &Agent::onNewConnection);
}

Agent::~Agent()
{
    // A lane's handler may use the members; it ends within its time limits.
    for (const Lane& lane : std::as_const(m_lanes)) {
        if (lane.running) {
            lane.running->wait();
            delete lane.running;
        }
    }
}

bool Agent::listen(const QString& path, const QString& group)
{
    QLocalServer::removeServer(path);
    m_server.setSocketOptions(QLocalServer::UserAccessOption | QLocalServer::GroupAccessOption);
    if (!m_server.listen(path)) {
        qCCritical(lcAgent, "agent: cannot listen on %s: %s", qUtf8Printable(path),
                   qUtf8Printable(m_server.errorString()));
        return false;
    }
    if (!group.isEmpty()) {
        gid_t gid = 0;
        if (!findGroup(group, &gid) || !socketToGroup(path, gid)) {
            qCCritical(lcAgent, "agent: cannot give %s to group %s", qUtf8Printable(path),
                       qUtf8Printable(group));
            return false;
        }
    }
    qCInfo(lcAgent, "agent: listening on %s", qUtf8Printable(path));
    return true;
}

void Agent::onNewConnection()
{
    while (QLocalSocket* socket = m_server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        const long uid = peerUid(socket);
        if (uid != 0 && uid != long(m_allowedUid) && uid != long(::getuid())) {
            qCWarning(lcAgent, "agent: refused connection from uid %ld", uid);
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QObject::destroyed, this, [this, socket] { m_waiting.remove(socket); });
        connect(socket, &QLocalSocket::readyRead, this,
                [this, socket, uid] { readLines(socket, quint32(uid)); });
    }
}

void Agent::readLines(QLocalSocket* socket, quint32 uid)
{
    while (!m_waiting.contains(socket) && socket->canReadLine())
        serve(socket, uid, socket->readLine(kMaxLine));
    if (!socket->canReadLine() && socket->bytesAvailable() > kMaxLine)
        socket->abort();
}

void Agent::serve(QLocalSocket* socket, quint32 uid, const QByteArray& line)
{
    const QJsonObject request = QJsonDocument::fromJson(line).object();
    const QString name = request.value(QLatin1String("cmd")).toString();
    const auto handler = m_commands.constFind(name);
    if (handler == m_commands.constEnd() && name != kDeletion) {
        qCWarning(lcAgent, "agent: uid %u sent unknown command '%s'", uid,
                  qUtf8Printable(name.left(kLoggedNameChars)));
        send(socket, reply::fail(QStringLiteral("unknown command")));
        return;
    }
    const QJsonObject args = request.value(QLatin1String("args")).toObject();
    const QString account = args.value(QLatin1String("username")).toString();
    if (m_deleting.contains(account)) {
        answer(socket, uid, name, reply::fail(kBeingDeleted));
        return;
    }
    if (name == kDeletion) {
        beginDeletion(socket, uid, args);
        return;
    }
    if (const bool host = hostWide(name); host || actsAsAccount(name)) {
        const LaneKey key = host ? LaneKey{QString(), true} : LaneKey{account};
        enqueue(key, Queued{socket, uid, name, [handler = *handler, args] { return handler(args); }, {}, account});
        return;
    }
    const QJsonObject reply = (*handler)(args);
    // The account's requests waiting in its lane would run as a user now
    // shut out; the suspension goes ahead of them.
    if (name == kSuspension && reply.value(QLatin1String("ok")) == QJsonValue(true))
        refuseWaiting(LaneKey{account}, kSuspended);
    answer(socket, uid, name, reply);
}

void Agent::enqueue(const LaneKey& key, const Queued& request)
{
    Lane& lane = m_lanes[key];
    lane.waiting.removeIf(skipped);
    if (lane.waiting.size() >= (key.hostWide ? kMaxWaitingHostWide : kMaxWaitingPerAccount)) {
        answer(request.socket, request.uid, request.name,
               reply::fail(key.hostWide ? QStringLiteral("too many requests are waiting")
                                        : QStringLiteral("too many requests for this account are waiting")));
        return;
    }
    lane.waiting.enqueue(request);
    m_waiting.insert(request.socket);
    runNext(key);
}

// The account is shut out here; its archive and dump, which may take long,
// are made in its lane; what it shares with other accounts is removed back
// here; then its database, user and home, whose removal grows with its
// files, go in its lane again.
void Agent::beginDeletion(QLocalSocket* socket, quint32 uid, const QJsonObject& args)
{
    const auto removal = std::make_shared<hosting::Removal>();
    if (const std::optional<QJsonObject> refusal = hosting::beginRemoval(args, removal.get())) {
        answer(socket, uid, kDeletion, *refusal);
        return;
    }
    const QString account = removal->user;
    const LaneKey key{account};
    m_deleting.insert(account);
    // The account's waiting requests would find it gone: they are refused
    // now, and the deletion goes next.
    refuseWaiting(key, kBeingDeleted);
    const Queued userStep{socket, uid, kDeletion, [removal] { return hosting::removeUser(*removal); },
                          [this, removal](const QJsonObject& reply) -> std::optional<QJsonObject> {
                              m_deleting.remove(removal->user);
                              return reply;
                          }, {}};
    enqueue(key, Queued{socket, uid, kDeletion, [removal] { return hosting::saveAccount(*removal); },
                        [this, key, removal, userStep](const QJsonObject& saved) -> std::optional<QJsonObject> {
                            if (std::optional<QJsonObject> reply = hosting::removeShared(removal.get(), saved)) {
                                m_deleting.remove(removal->user);
                                return reply;
                            }
                            m_lanes[key].waiting.prepend(userStep);
                            return std::nullopt;
                        }, {}});
}

void Agent::refuseWaiting(const LaneKey& key, const QString& error)
{
    const auto lane = m_lanes.find(key);
    if (lane == m_lanes.end())
        return;
    const QQueue<Queued> refused = std::exchange(lane->waiting, QQueue<Queued>());
    for (const Queued& request : refused) {
        answer(request.socket, request.uid, request.name, reply::fail(error));
        if (QLocalSocket* waiting = request.socket) {
            m_waiting.remove(waiting);
            readLines(waiting, request.uid);
        }
    }
}

bool Agent::skipped(const Queued& request)
{
    if (request.then || (request.socket && request.socket->state() == QLocalSocket::ConnectedState))
        return false;
    qCInfo(lcAgent, "agent: uid %u went before %s ran", request.uid, qUtf8Printable(request.name));
    return true;
}

void Agent::runNext(const LaneKey& key)
{
    Lane& lane = m_lanes[key];
    if (lane.running)
        return;
    lane.waiting.removeIf(skipped);
    if (lane.waiting.isEmpty()) {
        m_lanes.remove(key);
        return;
    }
    const Queued request = lane.waiting.dequeue();
    if (!request.then && m_deleting.contains(request.account)) {
        laneDone(key, request, reply::fail(kBeingDeleted));
        return;
    }
    // Only the work runs on the thread; the sockets stay on this one.
    const auto result = std::make_shared<QJsonObject>();
    QThread* thread = QThread::create([work = request.work, result] { *result = work(); });
    lane.running = thread;
    connect(thread, &QThread::finished, this, [this, key, request, result, thread] {
        thread->wait();
        delete thread;
        m_lanes[key].running = nullptr;
        laneDone(key, request, request.then ? request.then(*result) : std::optional<QJsonObject>(*result));
    });
    thread->start();
}

void Agent::laneDone(const LaneKey& key, const Queued& request, const std::optional<QJsonObject>& reply)
{
    if (reply)
        answer(request.socket, request.uid, request.name, *reply);
    runNext(key);
    // A request with a further step keeps its connection waiting.
    if (!reply)
        return;
    if (QLocalSocket* socket = request.socket) {
        m_waiting.remove(socket);
        readLines(socket, request.uid);
    }
}

void Agent::answer(QLocalSocket* socket, quint32 uid, const QString& name, const QJsonObject& reply)
{
    const bool ok = reply.value(QLatin1String("ok")) == QJsonValue(true);
    qCInfo(lcAgent, "agent: uid %u ran %s -> %s", uid, qUtf8Printable(name), ok ? "ok" : "failed");
    send(socket, reply);
}

} // namespace kovo
