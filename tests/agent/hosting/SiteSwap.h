#pragma once
#include <QByteArray>
#include <QString>

#include <sys/types.h>

// What the tests of one account's site against another's files share: the
// account's own files, and names swapped by the account over and over.
namespace kovo::test {

// Writes the file as the user's, group www-data, mode 0644 (as the set-gid
// site folder makes it).
bool putOwned(const QString& path, const QByteArray& data, const QString& user);

// Swaps two names of a folder over and over (RENAME_EXCHANGE), as the
// account, in a process of its own, until destroyed; counts its swaps.
class NameSwapper {
public:
    NameSwapper(const QString& user, const QString& folder, const QString& one, const QString& two);
    ~NameSwapper();
    NameSwapper(const NameSwapper&) = delete;
    NameSwapper& operator=(const NameSwapper&) = delete;

    bool running() const { return m_pid > 0 && m_count; }
    unsigned long swaps() const;

private:
    pid_t m_pid = -1;
    unsigned long* m_count = nullptr;
};

} // namespace kovo::test
