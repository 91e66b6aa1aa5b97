#pragma once

#include "agent/Backup.h"
#include "common/AgentProtocol.h"

#include <QHash>
#include <QJsonObject>
#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QSet>
#include <QStringList>

#include <functional>
#include <optional>

class QLocalSocket;
class QThread;

namespace kovo {

// Gives the socket file at path to the group; false when path is not a
// socket (a link is not followed) or the change fails.
bool socketToGroup(const QString& path, quint32 gid);

// The request server: one JSON line in, one JSON line out, for trusted local
// peers only. Requests that run programs as an account's user go to that
// account's lane, served in order on a thread of its own, so that an account
// which stops its own processes holds only its own requests. Host-wide
// requests whose work grows with the accounts' files or runs the package
// manager, with the others of the same concerns (quotas, firewall, fail2ban,
// updates), go to one worker lane of their own, so that they run one at a
// time in the order they came and hold nobody else. A lane holds a few
// waiting requests at most, and one whose client has gone before its turn is
// not run. An account's deletion runs its long parts (archive and dump, then
// its database, user and home) in the account's lane too, and the account's
// other requests are refused until it ends, also those waiting for the
// worker. Every other request is served one at a time on the event-loop
// thread. A connection's next line is read only once its previous request has
// been answered.
class Agent : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<QJsonObject(const QJsonObject&)>;

    Agent(quint32 allowedUid, const QStringList& services, const backup::Config& backups,
          QObject* parent = nullptr);
    ~Agent() override;

    // Replaces a stale socket file, listens (owner and group access only) and
    // hands the socket to the group when one is given; logs the outcome.
    bool listen(const QString& path, const QString& group);

private:
    // A request waiting in a lane, and where its reply goes.
    struct Queued {
        QPointer<QLocalSocket> socket;
        quint32 uid = 0;
        QString name;
        // Runs on the lane's thread.
        std::function<QJsonObject()> work;
        // When set, runs next on the event-loop thread with work's result and
        // gives the reply, or none when it has put the request's next step
        // first in its lane. Such a request has begun there already, so it
        // runs also when its client has gone.
        std::function<std::optional<QJsonObject>(const QJsonObject&)> then;
        // The account it names: refused at its turn when that account's
        // deletion has begun while it waited.
        QString account;
    };
    struct Lane {
        QQueue<Queued> waiting;
        QThread* running = nullptr;
    };
    // Whose requests a lane runs: one account's, or the host-wide ones.
    struct LaneKey {
        QString account;
        bool hostWide = false;
        bool operator==(const LaneKey& other) const
        {
            return hostWide == other.hostWide && account == other.account;
        }
        friend size_t qHash(const LaneKey& key, size_t seed = 0)
        {
            return qHashMulti(seed, key.account, key.hostWide);
        }
    };

    void onNewConnection();
    void readLines(QLocalSocket* socket, quint32 uid);
    void serve(QLocalSocket* socket, quint32 uid, const QByteArray& line);
    void enqueue(const LaneKey& key, const Queued& request);
    void beginDeletion(QLocalSocket* socket, quint32 uid, const QJsonObject& args);
    // Answers the requests waiting in the lane with `error`; the one
    // running goes on.
    void refuseWaiting(const LaneKey& key, const QString& error);
    void runNext(const LaneKey& key);
    // True, with a log line, for a request whose client has gone before its turn.
    static bool skipped(const Queued& request);
    void laneDone(const LaneKey& key, const Queued& request, const std::optional<QJsonObject>& reply);
    void answer(QLocalSocket* socket, quint32 uid, const QString& name, const QJsonObject& reply);

    // Connections whose request is in a lane: nothing more is read from them.
    // Declared before the server, whose sockets leave it as they are destroyed.
    QSet<QLocalSocket*> m_waiting;
    QHash<LaneKey, Lane> m_lanes;
    // Accounts whose deletion is under way: nothing else may act on them.
    QSet<QString> m_deleting;
    QLocalServer m_server;
    quint32 m_allowedUid;
    QStringList m_services;
    backup::Config m_backups;
    QHash<QString, Handler> m_commands;
};

} // namespace kovo
