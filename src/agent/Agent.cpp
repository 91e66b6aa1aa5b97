#include "agent/Agent.h"

#include "agent/accounts/AccountAccess.h"
#include "agent/users/AccountGate.h"
#include "agent/users/Accounts.h"
#include "agent/accounts/Hosting.h"
#include "agent/end/Deletion.h"
#include "agent/Commands.h"
#include "agent/Reply.h"
#include "agent/users/UnixUsers.h"
#include "common/Log.h"

#include <QFile>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QThread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <utility>

namespace kovo {

namespace {

constexpr qsizetype kLoggedNameChars = 64;
// Requests of one account that may wait in one of its lanes besides the one
// running.
constexpr qsizetype kMaxWaitingPerAccount = 8;
// Requests that may wait in a host-wide lane besides the one running (or
// take the usage walk under way).
constexpr qsizetype kMaxWaitingHostWide = 8;

// Runs in steps: see Agent::beginDeletion.
const QString kDeletion = QStringLiteral("hosting.delete");
const QString kBeingDeleted = QStringLiteral("the account is being deleted");
const QString kSuspension = QStringLiteral("hosting.suspend");
const QString kResumption = QStringLiteral("hosting.resume");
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

bool succeeded(const QJsonObject& reply)
{
    return reply.value(QLatin1String("ok")) == QJsonValue(true);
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
             const system::Places& places, QObject* parent)
    : QObject(parent), m_allowedUid(allowedUid)
{
    m_requests = requests::table(services, backups, places, hosting::ownProgram());
    // A suspension made before this start is known from the locked login.
    gate::shutLockedAccounts();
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
    const auto known = m_requests.constFind(name);
    if (known == m_requests.constEnd() && name != kDeletion) {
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
    const requests::Request& what = *known;
    if (what.place == requests::Place::Loop) {
        answer(socket, uid, name, what.handler(args));
        return;
    }
    if (what.asUser) {
        if (const QString shut = gate::refusal(account); !shut.isEmpty()) {
            answer(socket, uid, name, reply::fail(shut));
            return;
        }
    }
    const LaneKey key{what.place == requests::Place::Account || what.place == requests::Place::AccountState
                          ? account
                          : QString(),
                      what.place};
    // Asked again at its turn: the account may have been shut out meanwhile.
    const auto work = [handler = what.handler, args, account, asUser = what.asUser] {
        if (asUser) {
            if (const QString shut = gate::refusal(account); !shut.isEmpty())
                return reply::fail(shut);
        }
        return handler(args);
    };
    Queued queued{socket, uid, name, work, {}, account, what.asUser};
    if (name == kSuspension) {
        beginSuspension(key, queued);
        return;
    }
    if (name == kResumption) {
        queued.then = [this, account](const QJsonObject& reply) -> std::optional<QJsonObject> {
            if (succeeded(reply) && !m_deleting.contains(account))
                gate::open(account);
            return reply;
        };
    }
    if (what.place == requests::Place::Usage && joinRunning(key, queued))
        return;
    enqueue(key, queued);
}

bool Agent::enqueue(const LaneKey& key, const Queued& request)
{
    Lane& lane = m_lanes[key];
    lane.waiting.removeIf(skipped);
    if (lane.waiting.size() >= (key.perAccount() ? kMaxWaitingPerAccount : kMaxWaitingHostWide)) {
        answer(request.socket, request.uid, request.name,
               reply::fail(key.perAccount() ? QStringLiteral("too many requests for this account are waiting")
                                            : QStringLiteral("too many requests are waiting")));
        return false;
    }
    lane.waiting.enqueue(request);
    m_waiting.insert(request.socket);
    runNext(key);
    return true;
}

bool Agent::joinRunning(const LaneKey& key, const Queued& request)
{
    const auto lane = m_lanes.find(key);
    if (lane == m_lanes.end() || !lane->running)
        return false;
    lane->joined.removeIf(skipped);
    if (lane->joined.size() >= kMaxWaitingHostWide)
        return false;
    lane->joined.append(request);
    m_waiting.insert(request.socket);
    return true;
}

// Shut out at once: whatever of the account's arrives from now on and would
// run as its user is refused, and so is what waits for its turn. The
// suspension runs in the account's state lane, apart from the request the
// account may hold in its own lane, which ends with its processes.
void Agent::beginSuspension(const LaneKey& key, const Queued& request)
{
    const QString account = request.account;
    const QString before = gate::refusal(account);
    gate::shut(account, kSuspended);
    refuseWaiting(LaneKey{account, requests::Place::Account}, kSuspended, true);
    Queued suspension = request;
    // What started as the user before the shut is running by the time the
    // suspension ends the user's processes.
    suspension.work = [work = request.work, account] {
        gate::settle(account);
        return work();
    };
    suspension.then = [this, account, before](const QJsonObject& reply) -> std::optional<QJsonObject> {
        // A deletion that came meanwhile keeps the account shut.
        if (!succeeded(reply) && !m_deleting.contains(account))
            reopen(account, before);
        return reply;
    };
    if (!enqueue(key, suspension))
        reopen(account, before);
}

void Agent::reopen(const QString& account, const QString& before)
{
    if (before.isEmpty())
        gate::open(account);
    else
        gate::shut(account, before);
}

// The account is shut out and its first step (hosting::beginRemoval: the
// lock, the end of what runs) goes in its state lane, so it never waits
// behind the request the account holds in its own lane; that request ends
// with its processes. The rest (hosting::finishRemoval), which may take
// long, goes first in the account's lane.
void Agent::beginDeletion(QLocalSocket* socket, quint32 uid, const QJsonObject& args)
{
    QString account;
    if (const QString error = hosting::checkExisting(args, &account); !error.isEmpty()) {
        answer(socket, uid, kDeletion, reply::fail(error));
        return;
    }
    const QString before = gate::refusal(account);
    m_deleting.insert(account);
    gate::shut(account, kBeingDeleted);
    // The account's waiting requests would find it gone: they are refused
    // now, and the deletion goes next.
    refuseWaiting(LaneKey{account, requests::Place::Account}, kBeingDeleted);
    const auto removal = std::make_shared<hosting::Removal>();
    // Set by the last step when the account stays after all (nothing was
    // deleted, or its user could not be removed yet).
    const auto kept = std::make_shared<bool>(false);
    const Queued rest{socket, uid, kDeletion,
                      [removal, kept] {
                          const QJsonObject reply = hosting::finishRemoval(removal.get());
                          *kept = hosting::isOurs(removal->user);
                          return reply;
                      },
                      [this, account, before, kept](const QJsonObject& reply) -> std::optional<QJsonObject> {
                          m_deleting.remove(account);
                          if (!*kept)
                              gate::open(account);
                          else if (!succeeded(reply) && reply.contains(QLatin1String("archive")))
                              gate::shut(account, kSuspended); // its login stays locked
                          else
                              reopen(account, before);
                          return reply;
                      },
                      account};
    const LaneKey lane{account, requests::Place::Account};
    // The request the account may hold in its lane ends with its
    // processes here, so the later steps do not wait for it. What started as
    // the user before the shut is running by then.
    const auto first = [args, removal, account] {
        gate::settle(account);
        return hosting::beginRemoval(args, removal.get()).value_or(QJsonObject());
    };
    const bool queued = enqueue(LaneKey{account, requests::Place::AccountState},
            Queued{socket, uid, kDeletion, first,
                   [this, account, before, lane, rest](const QJsonObject& refused) -> std::optional<QJsonObject> {
                       if (!refused.isEmpty()) {
                           m_deleting.remove(account);
                           reopen(account, before);
                           return refused;
                       }
                       m_lanes[lane].waiting.prepend(rest);
                       runNext(lane);
                       return std::nullopt;
                   },
                   account});
    if (!queued) {
        m_deleting.remove(account);
        reopen(account, before);
    }
}

void Agent::refuseWaiting(const LaneKey& key, const QString& error, bool asUserOnly)
{
    const auto lane = m_lanes.find(key);
    if (lane == m_lanes.end())
        return;
    QQueue<Queued> refused;
    QQueue<Queued> kept;
    for (const Queued& request : std::as_const(lane->waiting))
        (!asUserOnly || request.asUser ? refused : kept).enqueue(request);
    lane->waiting = kept;
    for (const Queued& request : std::as_const(refused)) {
        answer(request.socket, request.uid, request.name, reply::fail(error));
        release(request);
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
        Lane& done = m_lanes[key];
        done.running = nullptr;
        // Those who joined the request take its reply as it is.
        const QList<Queued> joined = std::exchange(done.joined, QList<Queued>());
        for (const Queued& other : joined) {
            answer(other.socket, other.uid, other.name, *result);
            release(other);
        }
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
    if (reply)
        release(request);
}

void Agent::release(const Queued& request)
{
    if (QLocalSocket* socket = request.socket) {
        m_waiting.remove(socket);
        readLines(socket, request.uid);
    }
}

void Agent::answer(QLocalSocket* socket, quint32 uid, const QString& name, const QJsonObject& reply)
{
    qCInfo(lcAgent, "agent: uid %u ran %s -> %s", uid, qUtf8Printable(name), succeeded(reply) ? "ok" : "failed");
    send(socket, reply);
}

} // namespace kovo
