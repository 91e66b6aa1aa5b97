#include "agent/accounts/UserProcesses.h"

#include "agent/accounts/AccountIds.h"
#include "agent/accounts/FuseConnections.h"
#include "common/Log.h"
#include "common/Process.h"

#include <QElapsedTimer>
#include <QThread>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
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

// Whether the line of the status text (after "\nUid:" or "\nGid:") has
// the id among its four.
bool idsHold(const char* text, const char* line, unsigned long wanted)
{
    const char* ids = std::strstr(text, line);
    if (!ids)
        return false;
    char* at = const_cast<char*>(ids + std::strlen(line));
    for (int i = 0; i < 4; ++i) {
        char* end = nullptr;
        const unsigned long id = std::strtoul(at, &end, 10);
        if (end == at)
            return false;
        if (id == wanted)
            return true;
        at = end;
    }
    return false;
}

// Whether a status text shows a live task (not a zombie) with the uid among
// its four, or the gid (kNoGid: none) among its four.
bool liveWith(const char* text, uid_t uid, gid_t gid)
{
    const char* state = std::strstr(text, "\nState:");
    if (state) {
        state += 7;
        while (*state == ' ' || *state == '\t')
            ++state;
        if (*state == 'Z' || *state == 'X')
            return false;
    }
    return idsHold(text, "\nUid:", uid) || (gid != kNoGid && idsHold(text, "\nGid:", gid));
}

// The status file at the path below /proc, into text; false when it is gone.
bool readStatus(int procFd, const char* path, char (&text)[4096])
{
    const int fd = ::openat(procFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    return true;
}

// Whether the zombie's state is only its first thread's: whether any other
// thread of its group still runs with the uid.
bool threadLives(int procFd, const char* pid, uid_t uid, gid_t gid)
{
    char path[320];
    std::snprintf(path, sizeof path, "%s/task", pid);
    const int taskFd = ::openat(procFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (taskFd < 0)
        return false;
    DIR* dir = ::fdopendir(taskFd);
    if (!dir) {
        ::close(taskFd);
        return false;
    }
    bool lives = false;
    while (const dirent* entry = ::readdir(dir)) {
        char text[4096];
        std::snprintf(path, sizeof path, "%s/task/%s/status", pid, entry->d_name);
        if (entry->d_name[0] != '.' && readStatus(procFd, path, text) && liveWith(text, uid, gid)) {
            lives = true;
            break;
        }
    }
    ::closedir(dir);
    return lives;
}

// Whether the process has a live thread with the uid among its four: its
// first thread, or, once that has exited (the process then shows as a
// zombie), any other.
bool ownedBy(int procFd, const char* pid, uid_t uid, gid_t gid)
{
    char path[64];
    std::snprintf(path, sizeof path, "%s/status", pid);
    char text[4096];
    if (!readStatus(procFd, path, text))
        return false;
    if (liveWith(text, uid, gid))
        return true;
    const char* state = std::strstr(text, "\nState:");
    if (!state)
        return false;
    state += 7;
    while (*state == ' ' || *state == '\t')
        ++state;
    return *state == 'Z' && threadLives(procFd, pid, uid, gid);
}

// One kill by the --end helper: a few milliseconds; no process of the
// account can stop it, only the host's load slow it.
void killAsEnder(const QString& agent, uid_t uid, uid_t ender)
{
    process::Options options;
    options.finishMs = kPassMs;
    const process::Result result = process::run(
        agent, {QStringLiteral("--end"), QString::number(uid), QString::number(ender)}, options);
    if (!result.exitedWith(0))
        qCWarning(lcAgent, "agent: the end of the processes of uid %u: %s", static_cast<unsigned>(uid),
                  qUtf8Printable(process::failure(QStringLiteral("kovo-agent --end"), result)));
}

// SIGKILL from root to one process of the uid, through a descriptor taken
// before its uid is read again, so a pid given anew meanwhile is never hit.
void killOne(int procFd, pid_t pid, uid_t uid, gid_t gid)
{
    const int pidFd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (pidFd < 0)
        return;
    const QByteArray name = QByteArray::number(pid);
    if (ownedBy(procFd, name.constData(), uid, gid))
        ::syscall(SYS_pidfd_send_signal, pidFd, SIGKILL, nullptr, 0);
    ::close(pidFd);
}

} // namespace

QList<pid_t> processesOf(uid_t uid, gid_t gid)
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
            if (pid > 0 && *end == '\0' && ownedBy(procFd, entry->d_name, uid, gid))
                found.append(pid_t(pid));
        }
        ::closedir(dir);
    }
    ::close(procFd);
    return found;
}

int endProcessesOf(uid_t uid, gid_t gid, const QString& agent, int limitMs)
{
    if (uid < kFirstAccountUid)
        return 0;
    // A system group is never signalled as a whole either.
    if (gid < kFirstAccountUid)
        gid = kNoGid;
    QElapsedTimer clock;
    clock.start();
    uid_t ender = 0;
    const QString noEnder = enderIdOf(uid, &ender);
    if (!noEnder.isEmpty())
        qCWarning(lcAgent, "agent: processes of uid %u are ended by root alone: %s", static_cast<unsigned>(uid),
                  qUtf8Printable(noEnder));
    // Without /proc no end can be seen.
    const int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0)
        return -1;
    // The first kill goes out before anything is listed: a process the
    // listing cannot see is ended all the same.
    QList<pid_t> left;
    for (;;) {
        // A process that has the ender id would be ended with the account's
        // and could signal the ender: the id is used only while none has it.
        if (ender && processesOf(ender).isEmpty())
            killAsEnder(agent, uid, ender);
        else if (ender)
            qCWarning(lcAgent, "agent: the ender id %u of uid %u is in use", static_cast<unsigned>(ender),
                      static_cast<unsigned>(uid));
        for (pid_t pid : processesOf(uid, gid))
            killOne(procFd, pid, uid, gid);
        left = processesOf(uid, gid);
        if (left.isEmpty() || clock.elapsed() >= limitMs)
            break;
        // A process in a request of its own FUSE file system waits for an
        // answer that no kill brings: its connections are aborted.
        if (const QString error = abortFuseOf(uid); !error.isEmpty())
            qCWarning(lcAgent, "agent: %s", qUtf8Printable(error));
        // What was killed is being torn down; a moment before looking again.
        QThread::msleep(kPauseMs);
        left = processesOf(uid, gid);
        if (left.isEmpty())
            break;
    }
    ::close(procFd);
    return int(left.size());
}

namespace {

int enderFailed(const char* what)
{
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
    return 1;
}

// Whether the process may use any capability: with CAP_KILL, kill(-1)
// would reach every process of the host. (The inheritable set gives
// nothing to a process that runs no other program.)
bool holdsCapabilities()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return true;
    for (const __user_cap_data_struct& set : data)
        if (set.effective || set.permitted)
            return true;
    return false;
}

} // namespace

int enderHelper(const QStringList& args)
{
    bool uidOk = false;
    bool enderOk = false;
    const uid_t uid = args.value(0).toUInt(&uidOk);
    const uid_t ender = args.value(1).toUInt(&enderOk);
    uid_t checked = 0;
    if (args.size() != 2 || !uidOk || !enderOk || uid < kFirstAccountUid || !enderIdOf(uid, &checked).isEmpty()
        || checked != ender) {
        std::fprintf(stderr, "usage: --end UID ENDER (the ender id of that uid)\n");
        return 1;
    }
    // Every id but the effective uid the ender's own: no process of the
    // account has it, so none may signal, trace or renice this one. Leaving
    // root's ids drops every capability.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(ender, ender, ender) != 0
        || ::setresuid(ender, uid, ender) != 0)
        return enderFailed("cannot take the ender's ids");
    uid_t real = 0;
    uid_t effective = 0;
    uid_t saved = 0;
    if (::getresuid(&real, &effective, &saved) != 0 || real != ender || effective != uid || saved != ender) {
        std::fprintf(stderr, "the ender's ids were not taken\n");
        return 1;
    }
    if (holdsCapabilities()) {
        std::fprintf(stderr, "the ender kept capabilities\n");
        return 1;
    }
    // Every process whose real or saved uid is the account's or the
    // ender's, but this one.
    if (::kill(-1, SIGKILL) != 0 && errno != ESRCH)
        return enderFailed("cannot send the kill");
    return 0;
}

} // namespace kovo::hosting
