#include "agent/UserProcesses.h"

#include "common/Process.h"

#include <QElapsedTimer>
#include <QThread>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kovo::hosting {

namespace {

// Below this, a uid is the system's: never signalled as a whole.
constexpr uid_t kFirstAccountUid = 1000;
constexpr unsigned long kPauseMs = 5;
// One pass as the uid: a few milliseconds unless the account stops it.
constexpr int kPassMs = 1000;

// Whether /proc/<pid>/status shows a live process with the uid among its four.
bool ownedBy(int procFd, const char* pid, uid_t uid)
{
    char path[64];
    std::snprintf(path, sizeof path, "%s/status", pid);
    const int fd = ::openat(procFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[4096];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    const char* state = std::strstr(text, "\nState:");
    if (state) {
        state += 7;
        while (*state == ' ' || *state == '\t')
            ++state;
        if (*state == 'Z' || *state == 'X')
            return false;
    }
    const char* ids = std::strstr(text, "\nUid:");
    if (!ids)
        return false;
    char* at = const_cast<char*>(ids + 5);
    for (int i = 0; i < 4; ++i) {
        char* end = nullptr;
        const unsigned long id = std::strtoul(at, &end, 10);
        if (end == at)
            return false;
        if (id == uid)
            return true;
        at = end;
    }
    return false;
}

// SIGKILL to everything the uid may signal, sent by a program that has
// taken on the uid: kill(-1) reaches every process whose real or saved uid
// is the uid in one pass that no fork slips past. It holds no capability, so
// the account may kill or stop it: the runner ends it at its bound, and
// root's pass by pid and the next round follow.
void killAsUser(uid_t uid, gid_t gid)
{
    process::Options options;
    options.finishMs = kPassMs;
    process::run(QStringLiteral("setpriv"),
                 {QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(gid),
                  QStringLiteral("--clear-groups"), QStringLiteral("--"), QStringLiteral("kill"),
                  QStringLiteral("-KILL"), QStringLiteral("-1")},
                 options);
}

// SIGKILL from root to one process of the uid, through a descriptor taken
// before its uid is read again, so a pid given anew meanwhile is never hit.
void killOne(int procFd, pid_t pid, uid_t uid)
{
    const int pidFd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (pidFd < 0)
        return;
    const QByteArray name = QByteArray::number(pid);
    if (ownedBy(procFd, name.constData(), uid))
        ::syscall(SYS_pidfd_send_signal, pidFd, SIGKILL, nullptr, 0);
    ::close(pidFd);
}

} // namespace

QList<pid_t> processesOf(uid_t uid)
{
    QList<pid_t> found;
    const int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0)
        return found;
    DIR* dir = ::fdopendir(::dup(procFd));
    if (dir) {
        while (const dirent* entry = ::readdir(dir)) {
            char* end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            if (pid > 0 && *end == '\0' && ownedBy(procFd, entry->d_name, uid))
                found.append(pid_t(pid));
        }
        ::closedir(dir);
    }
    ::close(procFd);
    return found;
}

int endProcessesOf(uid_t uid, gid_t gid, int limitMs)
{
    if (uid < kFirstAccountUid)
        return 0;
    QElapsedTimer clock;
    clock.start();
    const int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QList<pid_t> left = processesOf(uid);
    while (!left.isEmpty()) {
        killAsUser(uid, gid);
        for (pid_t pid : processesOf(uid))
            killOne(procFd, pid, uid);
        left = processesOf(uid);
        if (left.isEmpty() || clock.elapsed() >= limitMs)
            break;
        // What was killed is being torn down; a moment before looking again.
        QThread::msleep(kPauseMs);
        left = processesOf(uid);
    }
    if (procFd >= 0)
        ::close(procFd);
    return int(left.size());
}

} // namespace kovo::hosting
