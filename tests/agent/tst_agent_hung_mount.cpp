// A mount whose server stopped answering (kvt-fuse-stall: takes every request
// and answers none, so a caller waits in the kernel where not even SIGKILL
// ends it), in a mount namespace of the test alone, and the real agent beside
// it: the runner, the disks and the services' status stay within their time.
#include "AgentTest.h"
#include "common/AgentClient.h"
#include "common/Process.h"
#include "support/AgentRun.h"
#include "support/Files.h"
#include "support/Mounts.h"
#include "support/Program.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTest>

#include <memory>

using namespace kovo;

namespace {

// What a caller of the health page waits for system.disks and for
// services.status (kovo-web's own limits).
constexpr int kDisksWaitMs = 2000;
constexpr int kServicesWaitMs = 6000;
// How long the restart is held, far beyond every wait measured meanwhile.
constexpr int kSlowRestartSeconds = 8;

// The mount points of this namespace, read without asking any mount.
QStringList mountPoints()
{
    QFile file("/proc/self/mountinfo");
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList points;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        if (f.size() > 4)
            points.append(QString::fromUtf8(f.at(4)));
    }
    return points;
}

qint64 timed(const std::function<void()>& what)
{
    QElapsedTimer t;
    t.start();
    what();
    return t.elapsed();
}

} // namespace

class TestAgentHungMount : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void runnerLetsGoOfAStuckChild();
    void disksBesideAHungMount();
    void statusBesideASlowRestart();

private:
    QTemporaryDir m_dir;
    QString m_hung;
    std::unique_ptr<test::Program> m_stall;
    test::AgentRun m_agent;
};

void TestAgentHungMount::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_hung = m_dir.filePath("hung");
    QVERIFY(QDir().mkpath(m_hung));
    m_stall = std::make_unique<test::Program>(test::Program::built("kvt-fuse-stall").program());
    QVERIFY(m_stall->start({m_hung}, test::Ready::when([this] { return mountPoints().contains(m_hung); })));

    m_agent.configure("[health]\nservices=\"apache2, postgresql\"\n");
    test::Program& p = m_agent.program();
    p.standIns(test::StandIns().use("systemd").use("apache").log(m_agent.callLog()).slow(m_agent.path("slow")).dry());
    QVERIFY2(m_agent.start(), qPrintable(m_agent.log()));
}

// The held callers end with the mount's connection.
void TestAgentHungMount::cleanupTestCase()
{
    if (m_stall)
        m_stall->stop();
    m_agent.stop();
    test::unmount(m_hung);
}

// statfs on the mount never returns and SIGKILL does not end the child:
// the runner still returns soon after its limit and says it left the child.
void TestAgentHungMount::runnerLetsGoOfAStuckChild()
{
    constexpr int kLimitMs = 300;
    process::Options options;
    options.finishMs = kLimitMs;
    const qint64 alone = timed([&] { process::run("stat", {"--file-system", "--", "/"}, options); });
    process::Result stuck;
    const qint64 took = timed([&] { stuck = process::run("stat", {"--file-system", "--", m_hung}, options); });
    qInfo("stat of the hung mount with a limit of %d ms: returned after %lld ms (alone %lld ms)", kLimitMs, took,
          alone);
    QVERIFY(stuck.started);
    QVERIFY(stuck.timedOut);
    QVERIFY(stuck.abandoned);
    QVERIFY(stuck.pid > 0);
    QVERIFY2(took < kLimitMs + process::kKillGraceMs + alone + 1000,
             qPrintable(QString("took %1 ms, alone %2 ms").arg(took).arg(alone)));
}

// system.disks answers within the health page's wait, twice (the second
// time without asking the hung mount again), lists the mounts that answer
// and not the hung one; the agent's other lanes never noticed.
void TestAgentHungMount::disksBesideAHungMount()
{
    for (int round = 0; round < 2; ++round) {
        QJsonObject disks;
        const qint64 took = timed([&] { disks = callAgent(m_agent.socket(), "system.disks", {}, kDisksWaitMs); });
        qInfo("system.disks beside a hung mount: %lld ms", took);
        QVERIFY2(disks.value("ok").toBool(), qPrintable(QJsonDocument(disks).toJson()));
        QVERIFY2(took < kDisksWaitMs, qPrintable(QString::number(took)));
        QStringList listed;
        for (const QJsonValue& d : disks.value("disks").toArray())
            listed.append(d.toObject().value("mount").toString());
        QVERIFY(!listed.contains(m_hung));
        const QJsonObject status = callAgent(m_agent.socket(), "services.status", {}, kServicesWaitMs);
        QVERIFY2(status.value("ok").toBool(), qPrintable(QJsonDocument(status).toJson()));
    }
}

// A restart that takes long holds neither the disks nor the services' status.
void TestAgentHungMount::statusBesideASlowRestart()
{
    const qint64 alone = timed([&] {
        QVERIFY(callAgent(m_agent.socket(), "services.status", {}, kServicesWaitMs).value("ok").toBool());
    });
    const QString restart = "systemctl --no-ask-password restart postgresql";
    QVERIFY(test::putFile(m_agent.path("slow"), (restart + "\n" + QString::number(kSlowRestartSeconds) + "\n").toUtf8()));
    const auto cleanup = qScopeGuard([this] { QFile::remove(m_agent.path("slow")); });
    const std::unique_ptr<QLocalSocket> restarting = test::sendLines(
        m_agent.socket(), R"({"cmd":"services.restart","args":{"name":"postgresql"}})" "\n");
    QVERIFY(restarting);
    // The restart is under way once the stand-in was called.
    QElapsedTimer waited;
    waited.start();
    while (!m_agent.calls().contains(restart) && waited.elapsed() < 5000)
        QTest::qWait(20);
    QVERIFY(m_agent.calls().contains(restart));

    QJsonObject status;
    const qint64 took = timed([&] { status = callAgent(m_agent.socket(), "services.status", {}, kServicesWaitMs); });
    qInfo("services.status beside a slow restart: %lld ms (alone %lld ms)", took, alone);
    QVERIFY2(status.value("ok").toBool(), qPrintable(QJsonDocument(status).toJson()));
    QVERIFY2(took < alone + 1000, qPrintable(QString("took %1 ms, alone %2 ms").arg(took).arg(alone)));
    const QJsonObject disks = callAgent(m_agent.socket(), "system.disks", {}, kDisksWaitMs);
    QVERIFY2(disks.value("ok").toBool(), qPrintable(QJsonDocument(disks).toJson()));
    // The restart itself still finishes.
    const QJsonObject restarted =
        QJsonDocument::fromJson(test::nextLine(*restarting, (kSlowRestartSeconds + 10) * 1000)).object();
    QCOMPARE(restarted.value("ok").toBool(), true);
}

int main(int argc, char** argv)
{
    test::enterPrivateMounts(argv[0]);
    QCoreApplication app(argc, argv);
    TestAgentHungMount test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_agent_hung_mount.moc"
