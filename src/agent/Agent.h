#pragma once

#include "agent/Backup.h"
#include "common/AgentProtocol.h"

#include <QHash>
#include <QJsonObject>
#include <QLocalServer>
#include <QObject>
#include <QStringList>

#include <functional>

class QLocalSocket;

namespace kovo {

// Gives the socket file at path to the group; false when path is not a
// socket (a link is not followed) or the change fails.
bool socketToGroup(const QString& path, quint32 gid);

// The request server: one JSON line in, one JSON line out, for trusted local
// peers only, served one request at a time on the event-loop thread.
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
    void onNewConnection();
    void readLines(QLocalSocket* socket, quint32 uid);
    QJsonObject dispatch(const QByteArray& line, quint32 uid);

    QLocalServer m_server;
    quint32 m_allowedUid;
    QStringList m_services;
    backup::Config m_backups;
    QHash<QString, Handler> m_commands;
};

} // namespace kovo
