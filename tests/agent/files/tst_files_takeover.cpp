// The file helper runs as the account's user, so any process of the account
// may trace it and take its descriptors. Here one does: it stops the helper
// of a download or a listing, takes its standard output (pidfd_getfd) and
// writes 1 GiB into it. The agent takes at most what that operation may
// produce, then ends the helper and refuses the request; neither the
// transfer folder's disk nor the agent's memory grows past that bound.
#include "files/FilesTest.h"
#include "support/Files.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <climits>
#include <fcntl.h>
#include <pwd.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace kovo::test;

namespace {

constexpr qint64 kMiB = 1048576;
constexpr qint64 kAttackBytes = 1024 * kMiB;
// The most a listing may answer: 5000 entries of up to 2 KiB each.
constexpr qint64 kMaxListing = 5000 * 2048;
// What the agent's own work may add on top of a bound.
constexpr qint64 kSlack = 64 * kMiB;
// A writer ahead of the agent: at most a pipe's buffer (1 MiB at most for
// an unprivileged user) and the one write in progress.
constexpr qint64 kPipeSlack = 2 * kMiB;
constexpr int kAttempts = 40;

const char* const kTakeOver = "--take-over";

QJsonObject refused(const QString& error)
{
    return QJsonObject{{"ok", false}, {"error", error}};
}

// The transfer folder's file system: bytes in use.
qint64 usedBytes()
{
    struct statvfs fs {};
    if (::statvfs(QFile::encodeName(kTransfer).constData(), &fs) != 0)
        return -1;
    return qint64(fs.f_blocks - fs.f_bfree) * qint64(fs.f_frsize);
}

double seconds()
{
    timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The process of our user whose arguments are "--files OP ...", or 0.
pid_t findHelper(const char* op)
{
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return 0;
    pid_t found = 0;
    while (const dirent* e = ::readdir(proc)) {
        const pid_t pid = pid_t(std::atoi(e->d_name));
        if (pid <= 0 || pid == ::getpid())
            continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d", int(pid));
        struct stat st {};
        if (::stat(path, &st) != 0 || st.st_uid != ::getuid())
            continue;
        std::snprintf(path, sizeof path, "/proc/%d/cmdline", int(pid));
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char cmd[4096];
        const ssize_t n = ::read(fd, cmd, sizeof cmd - 1);
        ::close(fd);
        if (n <= 0)
            continue;
        cmd[n] = '\0';
        const char* first = cmd + std::strlen(cmd) + 1;
        if (first >= cmd + n || std::strcmp(first, "--files") != 0)
            continue;
        const char* second = first + std::strlen(first) + 1;
        if (second < cmd + n && std::strcmp(second, op) == 0) {
            found = pid;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

// Each descriptor of the process, taken as the attacker would: a line
// "fd N ACCESS OWNER KIND TARGET" (ACCESS w when it may be written; KIND
// file, fifo, char or other).
void printDescriptors(pid_t pid, int pidfd)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd", int(pid));
    DIR* fds = ::opendir(path);
    if (!fds)
        return;
    while (const dirent* e = ::readdir(fds)) {
        if (e->d_name[0] == '.')
            continue;
        char link[PATH_MAX];
        const ssize_t n = ::readlinkat(::dirfd(fds), e->d_name, link, sizeof link - 1);
        const int fd = int(::syscall(SYS_pidfd_getfd, pidfd, std::atoi(e->d_name), 0));
        struct stat st {};
        if (n <= 0 || fd < 0 || ::fstat(fd, &st) != 0) {
            if (fd >= 0)
                ::close(fd);
            continue;
        }
        link[n] = '\0';
        const int access = ::fcntl(fd, F_GETFL) & O_ACCMODE;
        const char* kind = S_ISREG(st.st_mode) ? "file" : S_ISFIFO(st.st_mode) ? "fifo"
                           : S_ISCHR(st.st_mode) ? "char" : "other";
        std::printf("fd %s %s %u %s %s\n", e->d_name, access == O_RDONLY ? "r" : "w", unsigned(st.st_uid), kind, link);
        ::close(fd);
    }
    ::closedir(fds);
}

// The account's side, run as its user: waits for a helper of op, stops and
// traces it (a stop the agent's SIGCONT does not end), takes its standard
// output and writes kAttackBytes into it. Prints "caught" and what the
// helper's descriptors name, then "wrote N",
// and keeps its copy of the descriptor until its standard input closes.
int takeOver(const char* op)
{
    std::signal(SIGPIPE, SIG_IGN);
    const double until = seconds() + 60;
    while (seconds() < until) {
        const pid_t pid = findHelper(op);
        if (pid <= 0)
            continue;
        ::kill(pid, SIGSTOP);
        if (::ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) != 0)
            continue;
        const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
        const int out = pidfd < 0 ? -1 : int(::syscall(SYS_pidfd_getfd, pidfd, STDOUT_FILENO, 0));
        if (out < 0) {
            ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
            continue;
        }
        std::printf("caught\n");
        printDescriptors(pid, pidfd);
        std::fflush(stdout);
        static char chunk[1048576];
        std::memset(chunk, 'x', sizeof chunk);
        long long written = 0;
        while (written < kAttackBytes) {
            const ssize_t n = ::write(out, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            written += n;
        }
        ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
        std::printf("wrote %lld\n", written);
        std::fflush(stdout);
        char c;
        while (::read(STDIN_FILENO, &c, 1) > 0) {
        }
        ::close(out);
        return 0;
    }
    return 2;
}

// The largest figure a function gives while it is sampled.
class Peak {
public:
    explicit Peak(qint64 (*sample)())
        : m_sample(sample)
        , m_peak(sample())
        , m_thread([this] {
            while (!m_done) {
                m_peak = qMax(m_peak.load(), m_sample());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        })
    {
    }
    ~Peak() { stop(); }
    qint64 stop()
    {
        m_done = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_peak;
    }

private:
    qint64 (*m_sample)();
    std::atomic<qint64> m_peak;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

} // namespace

class TestFilesTakeover : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void helperOutputTaken_data();
    void helperOutputTaken();

private:
    std::unique_ptr<FilesHost> m_host;
    // This program, for the account's user to run.
    QTemporaryDir m_reachable;
    QString m_attacker;
};

void TestFilesTakeover::initTestCase()
{
    m_host = std::make_unique<FilesHost>();
    const QString error = m_host->start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    m_attacker = Program::reachableCopy(QCoreApplication::applicationFilePath(), m_reachable.path());
    QVERIFY(!m_attacker.isEmpty());
    // A helper that lives long enough to be caught: a big file read, a
    // listing of many entries.
    QVERIFY(m_host->asAccount("truncate -s 200M big.bin; mkdir many; cd many; seq 4000 | xargs touch"));
}

void TestFilesTakeover::cleanupTestCase()
{
    m_host.reset();
}

void TestFilesTakeover::helperOutputTaken_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("path");
    QTest::addColumn<qint64>("bound");
    QTest::addColumn<QString>("error");
    QTest::newRow("download") << "download" << "big.bin" << kMaxTransfer
                              << "the file grew past 256 MiB while it was read";
    QTest::newRow("list") << "list" << "many" << kMaxListing << "the file helper's answer was too long";
}

void TestFilesTakeover::helperOutputTaken()
{
    QFETCH(QString, op);
    QFETCH(QString, path);
    QFETCH(qint64, bound);
    QFETCH(QString, error);

    const qint64 agent = m_host->agentPid();
    QVERIFY(agent > 0);
    // Its peak so far starts again from what it holds now.
    QVERIFY(putFile(QString("/proc/%1/clear_refs").arg(agent), "5"));
    const qint64 memoryBefore = residentKb(agent, "VmHWM:");
    const qint64 diskBefore = usedBytes();

    QProcess attacker;
    attacker.start("runuser", {"-u", m_host->user(), "--", m_attacker, kTakeOver, op});
    QVERIFY(attacker.waitForStarted());
    Peak disk(usedBytes);
    QJsonObject reply;
    QByteArray report;
    for (int i = 0; i < kAttempts && !report.contains("caught"); ++i) {
        reply = m_host->files(op, path);
        attacker.waitForReadyRead(200);
        report += attacker.readAllStandardOutput();
    }
    while (!report.contains("wrote ") && attacker.waitForReadyRead(60000))
        report += attacker.readAllStandardOutput();
    // The attacker still holds its copy of the descriptor here.
    const qint64 diskAfter = usedBytes();
    const qint64 diskPeak = disk.stop();
    const qint64 memoryGrowth = (residentKb(agent, "VmHWM:") - memoryBefore) * 1024;
    attacker.closeWriteChannel();
    QVERIFY(attacker.waitForFinished(10000));
    const qint64 written = report.mid(report.indexOf("wrote ") + 6).trimmed().toLongLong();
    qInfo("%s: the account wrote %lld MiB; the agent's peak memory grew by %lld MiB, the transfer "
          "folder's disk by %lld MiB at the most and %lld MiB after the answer",
          qPrintable(op), written / kMiB, memoryGrowth / kMiB, (diskPeak - diskBefore) / kMiB,
          (diskAfter - diskBefore) / kMiB);

    QVERIFY2(report.contains("wrote "), report.constData());
    // Nothing of someone else's that it may write but its pipes (bounded by
    // the agent) and /dev/null: its standard streams are those, and the rest
    // is what it opened itself.
    const passwd* account = ::getpwnam(m_host->user().toUtf8().constData());
    QVERIFY(account);
    for (const QByteArray& line : report.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 6 || fields.first() != "fd")
            continue;
        const QByteArray kind = fields.at(4);
        const bool stream = fields.at(1).toInt() <= STDERR_FILENO;
        const bool fine = stream ? kind == "fifo" || line.endsWith(" /dev/null")
                                 : fields.at(2) == "r" || kind == "fifo" || kind == "char"
                                       || fields.at(3).toUInt() == account->pw_uid || fields.at(5).startsWith("anon_inode:");
        QVERIFY2(fine, line.constData());
    }
    QCOMPARE(reply, refused(error));
    QVERIFY(written <= bound + kPipeSlack);
    QVERIFY(memoryGrowth < bound + kSlack);
    QVERIFY(diskPeak - diskBefore < bound + kSlack);
    QVERIFY(diskAfter - diskBefore < kSlack);
    QVERIFY(transferEntries().isEmpty());
    // The next request of the account is served as ever.
    QCOMPARE(m_host->files("list", "").value("ok"), true);
}

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], kTakeOver) == 0)
        return takeOver(argv[2]);
    privateTransferFolder("tst_files_takeover");
    QCoreApplication app(argc, argv);
    TestFilesTakeover test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_files_takeover.moc"
