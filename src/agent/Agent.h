#pragma once

#include "agent/backup/Backup.h"
#include "agent/Requests.h"
#include "common/AgentProtocol.h"
#include "common/WritablePlaces.h"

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
// peers only. The event loop only reads, dispatches and answers; every
// request that runs a program or SQL runs in a lane (see Requests.h), in the
// order it came, on a thread of the lane's own, so that what an account holds
// (its stopped processes, its locks) holds only its own lane. A lane holds a
// few waiting requests at most, and one whose client has gone before its
// turn is not run. A suspension or deletion shuts the account out the moment
// it arrives: the account's waiting requests that run as its user are
// refused, its running one is ended with its processes, and its later
// requests are refused until a resume (a deletion refuses them all until it
// ends). A deletion's later steps (archive and dump, then what it shares
// with other accounts, then its database, user and home) run in the
// account's lane once its running request has ended. A connection's next
// line is read only once its previous request has been answered.
class Agent : public QObject {
    Q_OBJECT
public:
    // places: those accounts can write, whose set-id state system.info tells.
    Agent(quint32 allowedUid, const QStringList& services, const backup::Config& backups,
          const system::Places& places, QObject* parent = nullptr);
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
        // first in its lane. Such a request (a deletion's step, a suspension
        // or resumption, which have changed what the account may run) runs
        // also when its client has gone.
        std::function<std::optional<QJsonObject>(const QJsonObject&)> then;
        // The account it names: refused at its turn when that account's
        // deletion has begun while it waited.
        QString account;
        // Runs as the account's user: see requests::Request.
        bool asUser = false;
    };
    struct Lane {
        QQueue<Queued> waiting;
        QThread* running = nullptr;
        // Clients that take the running request's reply (the usage walk).
        QList<Queued> joined;
    };
    // Whose requests a lane runs: one account's (its own or its state lane),
    // or one host-wide concern's.
    struct LaneKey {
        QString account;
        requests::Place place = requests::Place::Account;
        bool operator==(const LaneKey& other) const
        {
            return place == other.place && account == other.account;
        }
        friend size_t qHash(const LaneKey& key, size_t seed = 0)
        {
            return qHashMulti(seed, key.account, int(key.place));
        }
        bool perAccount() const
        {
            return place == requests::Place::Account || place == requests::Place::AccountState;
        }
    };

    void onNewConnection();
    void readLines(QLocalSocket* socket, quint32 uid);
    void serve(QLocalSocket* socket, quint32 uid, const QByteArray& line);
    // False, with the refusal answered, when the lane has no room.
    bool enqueue(const LaneKey& key, const Queued& request);
    // Joins the usage walk under way; false when none is.
    bool joinRunning(const LaneKey& key, const Queued& request);
    void beginSuspension(const LaneKey& key, const Queued& request);
    void beginDeletion(QLocalSocket* socket, quint32 uid, const QJsonObject& args);
    // Answers the requests waiting in the lane with `error` (only those that
    // run as the account's user when asUserOnly); the one running goes on.
    void refuseWaiting(const LaneKey& key, const QString& error, bool asUserOnly = false);
    // The account's gate as it was before a suspension or deletion that was
    // refused.
    static void reopen(const QString& account, const QString& before);
    void runNext(const LaneKey& key);
    // True, with a log line, for a request whose client has gone before its turn.
    static bool skipped(const Queued& request);
    void laneDone(const LaneKey& key, const Queued& request, const std::optional<QJsonObject>& reply);
    // Lets the connection send its next request.
    void release(const Queued& request);
    void answer(QLocalSocket* socket, quint32 uid, const QString& name, const QJsonObject& reply);

    // Connections whose request is in a lane: nothing more is read from them.
    // Declared before the server, whose sockets leave it as they are destroyed.
    QSet<QLocalSocket*> m_waiting;
    QHash<LaneKey, Lane> m_lanes;
    // Accounts whose deletion is under way: nothing else may act on them.
    QSet<QString> m_deleting;
    QLocalServer m_server;
    quint32 m_allowedUid;
    QHash<QString, requests::Request> m_requests;
};

} // namespace kovo
