// Requests whose work grows with an account's files or runs a package manager,
// with the real agent: while they run, ping and another account's listing are
// answered at once, and they still answer as they always have.
#include "agent/AgentTest.h"
#include "hosting/HostTest.h"
#include "support/Files.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>
#include <vector>

using namespace kovo::test;

namespace {

// What a home of many files holds: this many empty files in one folder.
constexpr int kManyFiles = 300000;
// How much longer than alone ping, a listing or a change of another user
// may take while the long request runs.
constexpr qint64 kAnsweredMs = 500;
// A listing starts two programs (runuser and the agent's helper), whose
// start the deletion's own disk work (a checkpoint for the dropped database,
// 300,000 unlinks) slows on a busy machine.
constexpr qint64 kAnsweredBesideDeletionMs = 1500;
// quota.enable's package install takes this long.
constexpr int kInstallSeconds = 20;

// The first lines of the quota stand-ins' state: /home on ext4, quotas off.
QString quotaState(const QTemporaryDir& dir)
{
    putFile(dir.filePath("findmnt"), "/home ext4\n");
    return dir.path();
}

// A change of another user, which waits for the user database's lock as
// useradd and usermod of other requests do: an expiry far ahead, or none.
// Its time in ms, or -1 when it failed.
qint64 changeUser(const QString& user, bool expire)
{
    QElapsedTimer t;
    t.start();
    return must("usermod", {"--expiredate", expire ? "2099-01-01" : "", user}) ? t.elapsed() : -1;
}

// What the home takes on the disk, in blocks, as hosting.usage counts it.
QByteArray duBytes(const QString& path)
{
    QByteArray out;
    runProgram("du", {"-s", "-B1", path}, &out);
    return out.split('\t').value(0);
}

} // namespace

class TestHostingLong : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void othersAnsweredMeanwhile_data();
    void othersAnsweredMeanwhile();
    void hostWideWorkBounded();
    void waitingLimitOfDeletedAccount();

private:
    // One attempt of othersAnsweredMeanwhile; *missed tells, when not the
    // last attempt, that only the time margin failed.
    void answeredBeside(const QString& work, qint64 answeredMs, bool last, bool* missed);
};

void TestHostingLong::initTestCase()
{
    requireWebServices();
    sweepLeftovers();
}

void TestHostingLong::othersAnsweredMeanwhile_data()
{
    QTest::addColumn<QString>("work");
    QTest::addColumn<qint64>("answeredMs");
    QTest::newRow("deletion of an account of many files") << "delete" << kAnsweredBesideDeletionMs;
    QTest::newRow("disk usage over a home of many files") << "usage" << kAnsweredMs;
    QTest::newRow("quota enabling with a slow package install") << "quota" << kAnsweredMs;
}

void TestHostingLong::othersAnsweredMeanwhile()
{
    QFETCH(QString, work);
    QFETCH(qint64, answeredMs);
    untilWithinMargin([&](bool last, bool* missed) { answeredBeside(work, answeredMs, last, missed); });
}

void TestHostingLong::answeredBeside(const QString& work, qint64 answeredMs, bool last, bool* missed)
{
    // The quota tools' stand-ins: the install takes long, then the module is missing.
    QTemporaryDir quota;
    const QString slow = quota.filePath("slow");
    const QString fail = quota.filePath("fail");
    QVERIFY(putFile(slow, QString("apt-get install -yq quota linux-modules-extra-%1\n%2\n")
                              .arg(QSysInfo::kernelVersion())
                              .arg(kInstallSeconds)
                              .toUtf8()));
    QVERIFY(putFile(fail, "modprobe quota_v2\nmodprobe: FATAL: Module quota_v2 not found\n"));
    const StandIns standIns = work == "quota" ? StandIns()
                                                    .use("quota")
                                                    .quotaState(quotaState(quota))
                                                    .log(quota.filePath("log"))
                                                    .slow(slow)
                                                    .fail(fail)
                                              : StandIns();
    HostAgent agent(standIns, true);
    QVERIFY(agent.running());
    ArchivedAccount a;
    ArchivedAccount b;
    KOVO_VERIFY_OK(createAccount(agent, a));
    KOVO_VERIFY_OK(createAccount(agent, b));
    if (work != "quota") {
        QElapsedTimer made;
        made.start();
        QVERIFY(fillMany(a, kManyFiles));
        qInfo("%d files made in %lld ms", kManyFiles, made.elapsed());
    }

    QJsonObject request;
    if (work == "delete")
        request = {{"cmd", "hosting.delete"}, {"args", QJsonObject{{"username", a.user}, {"confirm", a.user}}}};
    else if (work == "usage")
        request = {{"cmd", "hosting.usage"}};
    else
        request = {{"cmd", "quota.enable"}};
    Probe ping(agent.socket(), requestLine("ping"));
    Probe listing(agent.socket(), requestLine("files", {{"username", b.user}, {"op", "list"}, {"path", "."}}));
    QList<qint64> aloneMs = worstAlone({&ping, &listing});
    qint64 changeAloneMs = std::max(changeUser(b.user, true), changeUser(b.user, false));

    QElapsedTimer whole;
    whole.start();
    const std::unique_ptr<QLocalSocket> long_ =
        sendLines(agent.socket(), QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    QVERIFY(long_);
    // Beside a deletion, also a change of another user.
    qint64 changeWorstMs = 0;
    int rounds = 0;
    while (!long_->canReadLine() && whole.elapsed() < 600000) {
        // Both at once, so that neither waits for the other.
        ping.send();
        listing.send();
        QVERIFY(ping.answered());
        QVERIFY(listing.answered());
        if (work == "delete") {
            const qint64 ms = changeUser(b.user, rounds % 2 == 0);
            QVERIFY(ms >= 0);
            changeWorstMs = std::max(changeWorstMs, ms);
        }
        if (!long_->canReadLine())
            ++rounds;
        long_->waitForReadyRead(50);
    }
    const QJsonObject reply = nextReply(*long_, 0);
    aloneMs = worstAlone({&ping, &listing}, aloneMs);
    changeAloneMs = std::max({changeAloneMs, changeUser(b.user, true), changeUser(b.user, false)});
    qInfo("%s: %lld ms; meanwhile %d rounds, ping at worst %lld ms (%lld alone), listing at worst %lld ms "
          "(%lld alone), usermod at worst %lld ms (%lld alone)",
          qPrintable(request.value("cmd").toString()), whole.elapsed(), rounds, ping.worstMs, aloneMs.at(0),
          listing.worstMs, aloneMs.at(1), changeWorstMs, changeAloneMs);
    // The probes ran while the long request did.
    QVERIFY2(rounds >= 3, qPrintable(QString::number(rounds)));

    if (work == "delete") {
        KOVO_VERIFY_OK(reply);
        QCOMPARE(reply.keys(), (QStringList{"archive", "dump", "gone", "ok"}));
        const QString archive = reply.value("archive").toString();
        QCOMPARE(a.archives(), (QStringList{QFileInfo(reply.value("dump").toString()).fileName(),
                                            QFileInfo(archive).fileName()}));
        QByteArray members;
        QCOMPARE(runProgram("tar", {"-tzf", archive}, &members), 0);
        QCOMPARE(members.count("/many/"), qsizetype(kManyFiles + 1));
        TestAccount never;
        QCOMPARE(hostState(a.user), hostState(never.user));
        QVERIFY(!QFileInfo::exists(a.home()));
    } else if (work == "usage") {
        KOVO_VERIFY_OK(reply);
        QCOMPARE(reply.keys(), (QStringList{"ok", "usage"}));
        const QJsonObject usage = reply.value("usage").toObject();
        QCOMPARE(QByteArray::number(qint64(usage.value(a.user).toDouble())), duBytes(a.home()));
        QCOMPARE(QByteArray::number(qint64(usage.value(b.user).toDouble())), duBytes(b.home()));
    } else {
        QCOMPARE(reply, (QJsonObject{{"ok", false},
                                     {"error", "modprobe failed: modprobe: FATAL: Module quota_v2 not found"}}));
        QVERIFY2(whole.elapsed() >= kInstallSeconds * 1000, qPrintable(QString::number(whole.elapsed())));
    }
    *missed = !last
        && (ping.worstMs >= aloneMs.at(0) + kAnsweredMs || listing.worstMs >= aloneMs.at(1) + answeredMs
            || changeWorstMs >= changeAloneMs + kAnsweredMs);
    if (*missed)
        return;
    QVERIFY2(ping.worstMs < aloneMs.at(0) + kAnsweredMs, qPrintable(QString::number(ping.worstMs)));
    QVERIFY2(listing.worstMs < aloneMs.at(1) + answeredMs, qPrintable(QString::number(listing.worstMs)));
    QVERIFY2(changeWorstMs < changeAloneMs + kAnsweredMs, qPrintable(QString::number(changeWorstMs)));
}

// Host-wide requests run one at a time in the order they came, a few wait
// at most (one more is refused at once), one whose client has gone is not
// run, and ping is answered meanwhile.
void TestHostingLong::hostWideWorkBounded()
{
    QTemporaryDir quota;
    const QString slow = quota.filePath("slow");
    QVERIFY(putFile(slow, QString("apt-get install -yq quota linux-modules-extra-%1\n%2\n")
                              .arg(QSysInfo::kernelVersion())
                              .arg(kInstallSeconds)
                              .toUtf8()));
    QVERIFY(putFile(quota.filePath("fail"), "modprobe quota_v2\nmodprobe: FATAL: Module quota_v2 not found\n"));
    HostAgent agent(StandIns()
                        .use("quota")
                        .quotaState(quotaState(quota))
                        .log(quota.filePath("log"))
                        .slow(slow)
                        .fail(quota.filePath("fail")),
                    true);
    QVERIFY(agent.running());

    const std::unique_ptr<QLocalSocket> enabling = sendLines(agent.socket(), requestLine("quota.enable"));
    QVERIFY(enabling);
    QTRY_VERIFY_WITH_TIMEOUT(fileText(quota.filePath("log")).contains("apt-get install"), 10000);

    // One gone before its turn, then enough to fill the queue.
    std::unique_ptr<QLocalSocket> gone = sendLines(agent.socket(), requestLine("quota.status"));
    QVERIFY(gone);
    QCOMPARE(agent.request("ping").value("ok"), QJsonValue(true)); // read before it goes
    gone->abort();
    std::vector<std::unique_ptr<QLocalSocket>> waiting;
    for (int i = 0; i < 8; ++i) {
        waiting.push_back(sendLines(agent.socket(), requestLine("quota.status")));
        QVERIFY(waiting.back());
    }
    QCOMPARE(agent.request("ping").value("ok"), QJsonValue(true));

    // One answered over the bound is sent again while quota.enable still
    // runs: one kept waiting in the queue is slow until it ends, a machine
    // that stalled once is not.
    constexpr qint64 kAtOnceMs = 2000;
    constexpr int kAttempts = 3;
    qint64 overMs = 0;
    for (int attempt = 0; attempt < kAttempts && (attempt == 0 || (overMs >= kAtOnceMs && !enabling->canReadLine()));
         ++attempt) {
        QElapsedTimer t;
        t.start();
        const std::unique_ptr<QLocalSocket> over = sendLines(agent.socket(), requestLine("firewall.status"));
        QVERIFY(over);
        QCOMPARE(nextReply(*over, 5000), (QJsonObject{{"ok", false}, {"error", "too many requests are waiting"}}));
        overMs = t.elapsed();
        qInfo("host-wide request over the bound answered after %lld ms", overMs);
    }
    QVERIFY(overMs < kAtOnceMs);
    QVERIFY(!enabling->canReadLine());

    // quota.enable answers first; then the waiting ones, which see what it left.
    QCOMPARE(nextReply(*enabling, 60000).value("error").toString(),
             QString("modprobe failed: modprobe: FATAL: Module quota_v2 not found"));
    const QJsonObject status{{"ok", true},   {"mount", "/home"},     {"fsType", "ext4"},
                             {"supported", true}, {"enabled", false}};
    for (const auto& s : waiting)
        QCOMPARE(nextReply(*s, 30000), status);
    QCOMPARE(agent.log().count("went before quota.status ran"), 1);
    QCOMPARE(agent.log().count("ran quota.status"), 8);
}

// A limit that waited for the worker while its account's deletion began is
// refused at its turn, as it would have been when it came, and the deletion
// clears the limit as always. A slow look at the quotas holds the worker.
void TestHostingLong::waitingLimitOfDeletedAccount()
{
    QTemporaryDir quota;
    putFile(quota.filePath("on"), "");
    QVERIFY(putFile(quota.filePath("slow"), "dpkg-query -W -f=${Status} quota\n5\n"));
    HostAgent agent(StandIns()
                        .use("quota")
                        .quotaState(quotaState(quota))
                        .log(quota.filePath("log"))
                        .slow(quota.filePath("slow")),
                    true);
    QVERIFY(agent.running());
    ArchivedAccount a;
    KOVO_VERIFY_OK(createAccount(agent, a));
    // 256 MiB that gzip cannot shrink: the archive outlasts the quota status.
    for (int i = 0; i < 8; ++i)
        QVERIFY(must("sh", {"-c", QString("head -c 33554432 /dev/urandom >%1/public_html/data%2.bin")
                                      .arg(a.home())
                                      .arg(i)}));

    const std::unique_ptr<QLocalSocket> status = sendLines(agent.socket(), requestLine("quota.status"));
    QVERIFY(status);
    QTRY_VERIFY_WITH_TIMEOUT(fileText(quota.filePath("log")).contains("dpkg-query -W -f=${Status} quota"), 10000);
    const std::unique_ptr<QLocalSocket> limit =
        sendLines(agent.socket(), requestLine("quota.set", {{"username", a.user}, {"mb", 100}}));
    QVERIFY(limit);
    QCOMPARE(agent.request("ping").value("ok"), QJsonValue(true)); // read before the deletion
    const std::unique_ptr<QLocalSocket> deletion =
        sendLines(agent.socket(), requestLine("hosting.delete", {{"username", a.user}, {"confirm", a.user}}));
    QVERIFY(deletion);

    KOVO_VERIFY_OK(nextReply(*status, 30000));
    QCOMPARE(nextReply(*limit, 30000), (QJsonObject{{"ok", false}, {"error", "the account is being deleted"}}));
    QVERIFY(!deletion->canReadLine());
    KOVO_VERIFY_OK(nextReply(*deletion, 240000));
    QCOMPARE(fileLines(quota.filePath("log")).filter(QRegularExpression("^setquota ")),
             QStringList{QString("setquota -u %1 0 0 0 0 /home").arg(a.user)});
}

QTEST_GUILESS_MAIN(TestHostingLong)
#include "tst_hosting_long.moc"
