// Holds one process of its own user stopped, as any process of an account
// may hold its own helpers: waits until a process of its user named NAME
// runs, traces every thread of it and keeps them in a ptrace stop, which no
// SIGCONT ends, until this program ends (the kernel then lets them go on).
#include <dirent.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

namespace {

// How long to wait between two looks at /proc for the process.
constexpr int kLookEveryUs = 2000;

std::string commandName(const std::string& pid)
{
    std::ifstream comm("/proc/" + pid + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The numeric entries of a /proc folder.
std::set<pid_t> numbers(const std::string& folder)
{
    std::set<pid_t> found;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return found;
    while (const dirent* e = ::readdir(dir)) {
        const pid_t n = pid_t(std::atoi(e->d_name));
        if (n > 0)
            found.insert(n);
    }
    ::closedir(dir);
    return found;
}

// A process of this user named `name` other than this one; 0 while there
// is none.
pid_t find(const std::string& name)
{
    for (pid_t pid : numbers("/proc")) {
        const std::string folder = "/proc/" + std::to_string(pid);
        struct stat st {};
        if (pid != ::getpid() && ::stat(folder.c_str(), &st) == 0 && st.st_uid == ::getuid()
            && commandName(std::to_string(pid)) == name)
            return pid;
    }
    return 0;
}

// Traces and stops the thread; false when it could not (it ended, or is
// not ours to trace).
bool stopThread(pid_t tid)
{
    if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0
        || ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0)
        return false;
    int status = 0;
    return ::waitpid(tid, &status, __WALL) == tid && WIFSTOPPED(status);
}

// Every thread of the process stopped, also one started while the others
// were being stopped.
bool stopProcess(pid_t pid, std::set<pid_t>* threads)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (;;) {
        bool more = false;
        for (pid_t tid : numbers(tasks)) {
            if (threads->count(tid))
                continue;
            if (!stopThread(tid))
                return false;
            threads->insert(tid);
            more = true;
        }
        if (!more)
            return !threads->empty();
    }
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s NAME\n", argv[0]);
        return 2;
    }
    const std::string name = argv[1];
    pid_t pid = 0;
    std::set<pid_t> threads;
    for (;;) {
        pid = find(name);
        if (pid > 0 && stopProcess(pid, &threads))
            break;
        // Gone before it was caught, or caught in part: let go of what was.
        for (pid_t tid : threads)
            ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
        threads.clear();
        ::usleep(kLookEveryUs);
    }
    for (;;)
        ::pause();
}
