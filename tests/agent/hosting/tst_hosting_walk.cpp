// The deletion's walk of the host's file systems, with the real agent, while
// another account moves its folders under it: each folder is read once a pass,
// however the folders are moved. In a mount namespace of this program's own,
// whose file system of moving folders only this program's agent walks.
#include "hosting/HostTest.h"
#include "support/Mounts.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace kovo::test;

namespace {

// Folders of the other account, and how far on in the walk's order each is
// moved once the walk has left it.
constexpr int kFolders = 2000;
constexpr int kGap = 20;
// Moves into a folder not yet entered that make the case: a walk that enters
// a folder again would enter some of them many times over.
constexpr int kTimelyMoves = 100;
// The walk goes over a file system at most this many times when folders
// moved while it was in them.
constexpr int kPasses = 3;
constexpr int kTries = 3;

// The folder's entries in the order the kernel gives them, as the walk reads
// them.
QList<QByteArray> entries(const QString& folder)
{
    QList<QByteArray> names;
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return names;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            names << QByteArray(entry->d_name);
    ::closedir(dir);
    return names;
}

// Watches every folder below root and, each time the walk leaves one, moves
// it into the folder kGap places further on in the walk's order, while the
// walk has not entered that one yet: what it held is then found there again.
class Mover {
public:
    explicit Mover(const QString& root) : m_root(QFile::encodeName(root))
    {
        // The walk takes the names it read from the end.
        const QList<QByteArray> read = entries(root);
        m_order = QList<QByteArray>(read.crbegin(), read.crend());
        m_entered.resize(m_order.size());
        m_moved.resize(m_order.size());
        m_opened.resize(m_order.size());
        m_reads.resize(m_order.size());
        m_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        for (qsizetype i = 0; i < m_order.size(); ++i) {
            const int wd = ::inotify_add_watch(m_fd, (m_root + '/' + m_order.at(i)).constData(),
                                               IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE | IN_ONLYDIR);
            if (wd < 0)
                return;
            m_index.insert(wd, int(i));
        }
        m_thread = std::thread([this] { loop(); });
    }
    ~Mover()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Mover(const Mover&) = delete;
    Mover& operator=(const Mover&) = delete;

    bool watching() const { return m_thread.joinable() && m_index.size() == m_order.size(); }
    int timelyMoves() const { return m_timely; }
    // How often the walk read each folder.
    QList<int> reads()
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        return m_reads;
    }

private:
    void loop()
    {
        alignas(inotify_event) char buffer[65536];
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                // Events of the entries in a watched folder come with their
                // names; only those of the folders themselves count here.
                const int i = m_index.value(event->wd, -1);
                if (i >= 0 && event->len == 0)
                    seen(i, event->mask);
            }
        }
    }

    void seen(int i, uint32_t mask)
    {
        // A folder is read (IN_ACCESS) after it was opened to be walked; it is
        // also opened without a read on the way back up and when it is found
        // again and passed over.
        if (mask & IN_OPEN) {
            m_opened[i] = true;
            m_entered[i] = true;
        }
        if ((mask & IN_ACCESS) && m_opened.at(i)) {
            m_opened[i] = false;
            const std::lock_guard<std::mutex> hold(m_lock);
            ++m_reads[i];
        }
        if (!(mask & IN_CLOSE_NOWRITE) || !m_entered.at(i) || m_moved.at(i))
            return;
        m_moved[i] = true;
        const int j = i + kGap;
        if (j >= m_order.size() || m_entered.at(j))
            return;
        const QByteArray from = m_root + '/' + m_order.at(i);
        const QByteArray to = m_root + '/' + m_order.at(j) + '/' + m_order.at(i);
        if (::rename(from.constData(), to.constData()) == 0 && !m_entered.at(j))
            ++m_timely;
    }

    QByteArray m_root;
    QList<QByteArray> m_order;
    QHash<int, int> m_index; // watch to folder
    QList<bool> m_entered;
    QList<bool> m_moved;
    QList<bool> m_opened; // and not read since
    QList<int> m_reads;
    std::mutex m_lock;
    int m_fd = -1;
    std::atomic<int> m_timely{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

uid_t uidOf(const QString& user)
{
    const passwd* pw = ::getpwnam(user.toLocal8Bit().constData());
    return pw ? pw->pw_uid : 0;
}

} // namespace

class TestHostingWalk : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void movedFoldersReadOnce();
};

void TestHostingWalk::initTestCase()
{
    requireWebServices();
    sweepLeftovers();
}

// Another account moves each folder the walk leaves into one it has not
// entered yet, so a walk that enters a folder again walks the chain of all
// those moved before it again, over and over. Each is read once a pass,
// and the deleted account's files among them still go.
void TestHostingWalk::movedFoldersReadOnce()
{
    HostAgent agent;
    QVERIFY(agent.running());
    TestAccount other;
    KOVO_VERIFY_OK(createAccount(agent, other));
    const uid_t otherUid = uidOf(other.user);
    QVERIFY(otherUid >= 1000);
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        ArchivedAccount a;
        KOVO_VERIFY_OK(createAccount(agent, a));
        const uid_t uid = uidOf(a.user);
        QVERIFY(uid >= 1000);
        QTemporaryDir place("/tmp/kvt-walk-XXXXXX");
        QVERIFY(mountTmpfs(place.path(), "mode=1777"));
        struct Unmount {
            QString path;
            ~Unmount() { unmount(path); }
        } unmountAfter{place.path()};
        for (int i = 0; i < kFolders; ++i) {
            const QByteArray folder = QFile::encodeName(place.path() + "/d" + QString::number(i));
            QVERIFY(::mkdir(folder.constData(), 0755) == 0 && ::chown(folder.constData(), otherUid, otherUid) == 0);
            // Every tenth holds a file of the account that is deleted.
            if (i % 10 == 0) {
                const QByteArray file = folder + "/kvt-note";
                const int fd = ::open(file.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                QVERIFY(fd >= 0 && ::fchown(fd, uid, uid) == 0 && ::close(fd) == 0);
            }
        }
        Mover mover(place.path());
        QVERIFY(mover.watching());

        const QJsonObject reply = agent.request("hosting.delete", {{"username", a.user}, {"confirm", a.user}});
        KOVO_VERIFY_OK(reply);
        QCOMPARE(reply.value("gone"), QJsonValue(true));
        const QList<int> reads = mover.reads();
        // Wherever a folder of the account's files went, they are gone.
        QByteArray out;
        QCOMPARE(runProgram("find", {place.path(), "-user", QString::number(uid)}, &out), 0);
        QVERIFY2(out.isEmpty(), out.left(2000).constData());
        if (mover.timelyMoves() < kTimelyMoves && attempt < kTries) {
            qWarning("only %d folders were moved before the walk came to them; again", mover.timelyMoves());
            continue;
        }
        QVERIFY2(mover.timelyMoves() >= kTimelyMoves, qPrintable(QString::number(mover.timelyMoves())));
        qint64 total = 0;
        int most = 0;
        for (int n : reads) {
            total += n;
            most = std::max(most, n);
        }
        QVERIFY2(most <= kPasses && total <= qint64(kPasses) * kFolders,
                 qPrintable(QString("a folder read %1 times, %2 reads in all for %3 folders")
                                .arg(most)
                                .arg(total)
                                .arg(kFolders)));
        return;
    }
}

int main(int argc, char** argv)
{
    enterPrivateMounts("tst_hosting_walk");
    QCoreApplication app(argc, argv);
    TestHostingWalk test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_hosting_walk.moc"
