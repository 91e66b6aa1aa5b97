/*
 * Forks a child that takes on an account's user and group and endlessly swaps two names in a
 * folder, counting each success in a page shared with the parent. The destructor kills and reaps
 * the child, then unmaps the counter.
 */
#include "hosting/SiteSwap.h"

#include "hosting/HostTest.h"
#include "support/Files.h"

#include <QFile>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kovo::test {

NameSwapper::NameSwapper(const QString& user, const QString& folder, const QString& one, const QString& two)
{
    // MAP_SHARED keeps one counter for parent and child after fork.
    m_count = static_cast<unsigned long*>(
        ::mmap(nullptr, sizeof *m_count, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    const passwd* pw = ::getpwnam(user.toUtf8().constData());
    const int dir = ::open(QFile::encodeName(folder).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // No child starts here, and a null m_count makes running() false and swaps() 0.
    if (m_count == MAP_FAILED || !pw || dir < 0) {
        m_count = nullptr;
        if (dir >= 0)
            ::close(dir);
        return;
    }
    *m_count = 0;
    const QByteArray a = QFile::encodeName(one);
    const QByteArray b = QFile::encodeName(two);
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    m_pid = ::fork();
    if (m_pid == 0) {
        // Groups go before the user, since after setuid the child may no longer change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(1);
        for (;;)
            if (::renameat2(dir, a.constData(), dir, b.constData(), RENAME_EXCHANGE) == 0)
                __atomic_add_fetch(m_count, 1, __ATOMIC_RELAXED);
    }
    ::close(dir);
}

NameSwapper::~NameSwapper()
{
    // Reaping after SIGKILL leaves no zombie behind.
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    if (m_count)
        ::munmap(m_count, sizeof *m_count);
}

unsigned long NameSwapper::swaps() const
{
    return m_count ? __atomic_load_n(m_count, __ATOMIC_RELAXED) : 0;
}

} // namespace kovo::test
