#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

class QLocalSocket;

namespace kovo::test {

// A name no real user or group has: "kvt" and digits, a valid account name.
QString uniqueName();

bool isRoot();

// Unix users and groups made for one test and removed when it ends, also
// when it fails half-way.
class HostAccounts {
public:
    HostAccounts() = default;
    ~HostAccounts();
    HostAccounts(const HostAccounts&) = delete;
    HostAccounts& operator=(const HostAccounts&) = delete;

    // The new group's name, empty on failure.
    QString addGroup();
    // useradd without a home folder, with the extra arguments (such as -c or
    // -g); the new user's name, empty on failure.
    QString addUser(const QStringList& useraddArgs = QStringList());

private:
    QStringList m_users;
    QStringList m_groups;
};

// A connection to the agent's socket that has sent its lines and reads
// replies when asked; null when it could not connect.
std::unique_ptr<QLocalSocket> sendLines(const QString& socket, const QByteArray& lines);

// The next reply line within ms, empty when none came.
QByteArray nextLine(QLocalSocket& s, int ms);

} // namespace kovo::test
