#pragma once
#include <QByteArray>
#include <QString>

#include <sys/types.h>

// Names of an account's site swapped by the account over and over, for the
// tests of one account's site against another's files.
namespace kovo::test {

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
