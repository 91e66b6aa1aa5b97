#pragma once

#include "hosting/HostTest.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <sys/types.h>

// Support of the file-manager tests: the real agent, two real accounts and
// the agent's fixed transfer folder in a mount namespace of the test alone.
namespace kovo::test {

// The agent's transfer folder. It exists only in the test's mount namespace.
inline const QString kTransfer = QStringLiteral("/var/lib/kovodesk/transfer");
constexpr qint64 kMaxTransfer = 268435456;

// First thing in main (before any thread): a mount namespace of the program's
// own whose /var/lib is an overlay over a private tmpfs, with the transfer
// folder made there (on a tmpfs of its own) and given to nobody:nogroup, who
// stands in for kovo-web's user. Ends the program when a step fails.
void privateTransferFolder(const char* program);

// The owner that a handed-over download must get.
uid_t transferUid();
gid_t transferGid();

// The names in the transfer folder, sorted.
QStringList transferEntries();
// An upload as kovo-web leaves it: owned by the folder's owner, mode 0600.
bool putUpload(const QString& name, const QByteArray& data);
// The same with size bytes that take no room (a sparse file).
bool putSparseUpload(const QString& name, qint64 size);

// size bytes holding every byte value, in an order that a shifted or cut
// copy does not match.
QByteArray binary(int size);

// Every entry below a folder, links not followed: path, type, owner, mode,
// size and for small regular files a hash of the content.
QStringList tree(const QString& folder);

// The agent and the accounts of one test program, removed on destruction.
class FilesHost {
public:
    FilesHost();
    FilesHost(const FilesHost&) = delete;
    FilesHost& operator=(const FilesHost&) = delete;

    // Makes the two accounts and the outside folder; the failure, or empty.
    QString start();

    // The files request for the account, with extra members (to, content, ...).
    QJsonObject files(const QString& op, const QString& path,
                      const QJsonObject& extra = QJsonObject()) const;
    QJsonObject request(const QJsonObject& args) const;

    // A shell script run by the account's user in its home, with the
    // arguments as $2, $3, ...; true on exit 0.
    bool asAccount(const QByteArray& script, const QStringList& args = QStringList()) const;

    QString user() const { return m_account.user; }
    QString domain() const { return m_account.domain; }
    QString neighbour() const { return m_neighbour.user; }
    QString neighbourDomain() const { return m_neighbour.domain; }
    QString agentSocket() const { return m_agent->socket(); }
    qint64 agentPid() const { return m_agent->pid(); }
    QString home() const { return m_account.home(); }
    QString inHome(const QString& rel) const { return home() + QLatin1Char('/') + rel; }
    QString neighbourHome() const { return m_neighbour.home(); }
    // A folder of root's outside every home (mode 0711: entered but not
    // listed), holding "secret" (root's alone) and "public" (readable by all).
    QString outside() const { return m_outside.path(); }
    static QByteArray secret() { return "root's secret\n"; }
    // What no request of the account may change: the outside folder and the
    // neighbour account.
    QStringList outsideState() const;

private:
    std::unique_ptr<HostAgent> m_agent;
    TestAccount m_account;
    TestAccount m_neighbour;
    QTemporaryDir m_outside;
};

} // namespace kovo::test
