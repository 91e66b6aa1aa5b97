#pragma once

// Support of the firewall, fail2ban and update tests: a private mount
// namespace over the folders those requests write, and a kovo-agent child
// whose PATH starts with the stand-ins of tests/support/standins/security.

#include "support/AgentRun.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>


namespace kovo::test {

// The folders the security requests write, each an empty temporary folder
// bind-mounted in a mount namespace of this process alone. /etc, /var/log,
// /var/lib/apt and /run are overlays over a private tmpfs there, so missing
// folders can be made and the reboot files written without the machine's own
// files ever changing. Made in main, before any thread exists (the mount
// namespace cannot be left by a threaded process); the program stops when a
// step fails.
class PrivateHost {
public:
    PrivateHost();
    PrivateHost(const PrivateHost&) = delete;
    PrivateHost& operator=(const PrivateHost&) = delete;

    // Empties the guarded folders and removes the reboot files.
    static void reset();
    static const QStringList& guardedFolders();
    // Makes a guarded folder read-only (a bind mount remounted) or writable again.
    static bool setReadOnly(const QString& folder, bool readOnly);
};

// A file of tests/agent/security/fixtures.
QByteArray securityFixture(const QString& name);
unsigned modeOf(const QString& path);

// The agent (an AgentRun) with the security stand-ins. Its PATH is a folder
// of links to the stand-ins, then /usr/bin and /bin: the real tools of /usr/sbin
// (sshd, ufw) are out of its reach unless linked in.
class SecurityAgent {
public:
    SecurityAgent();
    SecurityAgent(const SecurityAgent&) = delete;
    SecurityAgent& operator=(const SecurityAgent&) = delete;

    // realUfw: the machine's ufw instead of the stand-in, and the agent in a
    // network namespace of its own (unshare --net), so the filter it
    // switches on is that namespace's alone.
    bool start(bool realUfw = false);
    void stop();
    QJsonObject request(const QString& cmd, const QJsonObject& args = QJsonObject());

    // The files the stand-ins answer from ($KOVO_SEC_STATE).
    QString statePath(const QString& name) const;
    void setState(const QString& name, const QByteArray& text);
    void setFixture(const QString& name, const QString& fixture);
    void removeState(const QString& name);
    // The stand-in's call to fail, with its standard error.
    void failCall(const QString& call, const QByteArray& stderrText);
    // Takes the tool off the agent's PATH (as if not installed) or puts it back.
    void setToolPresent(const QString& tool, bool present);

    QStringList calls() const;
    // No calls, no failing call, no state, every stand-in on the PATH.
    void reset();
    QString log() const;
    // The running agent's process (its network namespace, with the real ufw).
    qint64 pid() const;

private:
    AgentRun m_agent;
};

} // namespace kovo::test
