#pragma once

#include "support/Program.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace kovo::test {

// The real kovo-agent as a child of the test, in a temporary folder of its
// own (reachable by every user) with its configuration file, socket and log:
// configure(), set up program() (stand-ins, environment, user), start().
class AgentRun {
public:
    AgentRun();
    ~AgentRun();
    AgentRun(const AgentRun&) = delete;
    AgentRun& operator=(const AgentRun&) = delete;

    QString path(const QString& name) const { return m_dir.filePath(name); }
    QString ini() const { return path(QStringLiteral("agent.ini")); }
    QString socket() const { return m_socket; }
    // Where stand-ins log their calls and find a call to fail, for the test
    // to hand to StandIns::log and StandIns::fail.
    QString callLog() const { return path(QStringLiteral("calls.log")); }
    QString failFile() const { return path(QStringLiteral("fail")); }
    // The empty socket folder the agent's PostgreSQL programs are given
    // unless the test names a cluster: none is reached there.
    QString noCluster() const { return path(QStringLiteral("no-cluster")); }

    // Writes the configuration file (readable by every user): the socket
    // (socketPath, or agent.sock in the folder), no places to make nosuid
    // unless extraIni names its own writable_places, then extraIni, which
    // may carry more [agent] keys and other sections.
    QString configure(const QString& extraIni = QString(), const QString& socketPath = QString());
    // The program start() runs, set up afresh: this build's kovo-agent (or
    // `executable`) with "-c INI", its standard error into log() or passed
    // on to the test's output. PGHOST is noCluster() unless env() sets it.
    // This build's runs from a copy in a folder only the test's user may
    // enter, which is also its working folder, as from a checkout in root's
    // home: its helpers and children start all the same.
    enum class Log { File, Forward };
    Program& program(const QString& executable = QString(), Log log = Log::File);
    // Starts it; true once it listens (its log says so; when the log is
    // passed on, its socket answers), false as soon as it ends. The deadline
    // is a safety net that a working start never reaches: before listening
    // the agent visits every account and the database, which may take long
    // on a busy machine.
    bool start(int timeoutMs = 120000);
    void stop();
    bool running() const;
    // Its process id; 0 when it is not running.
    qint64 pid() const;

    // One request line; the reply, or {} when none came.
    QJsonObject request(const QString& cmd, const QJsonObject& args = QJsonObject()) const;
    // Its log (empty when passed on to the test's output).
    QString log() const;
    QStringList logLines() const;
    // The lines of callLog().
    QStringList calls() const;

private:
    QTemporaryDir m_dir;
    QString m_socket;
    std::unique_ptr<Program> m_proc;
    bool m_logToFile = true;
};

} // namespace kovo::test
