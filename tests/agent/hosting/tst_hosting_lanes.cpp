// What one account holds (locks in its database, processes its site starts,
// a helper it stops, a home of many files) holds none of the agent's other
// requests, and nothing runs as a suspended account's user: with the real
// agent, Apache, PHP-FPM and PostgreSQL.
#include "agent/AgentTest.h"
#include "hosting/HostTest.h"
#include "support/Files.h"
#include "support/TestDb.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QLocalSocket>
#include <QSet>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>

using namespace kovo::test;

namespace {

// How much longer than with nothing held ping, another account's listing or
// a host-wide status may take meanwhile: what each takes alone is measured
// before and after (starting programs takes its time on a busy machine).
constexpr qint64 kAnsweredMs = 500;
// A deletion's own disk work (archive, dump, a checkpoint for the dropped
// database, unlinks) slows the start of a listing's programs on a busy
// machine; ping stays within kAnsweredMs.
constexpr qint64 kListingBesideDeletionMs = 1500;
// How long a lock is held while the others are timed; then it goes.
constexpr qint64 kLockHeldMs = 3000;
// A deletion's first step ends the request the account holds within this.
constexpr qint64 kDeletionBeginsMs = 5000;
// A home this full makes one walk of disk usage last a while.
constexpr int kManyFiles = 300000;
// Enough entries that listing them takes the helper a while.
constexpr int kHeldListingFiles = 30000;
// Rounds of the race between a suspension and the account's own write.
constexpr int kRaceRounds = 10;
// The write is sent this long after the suspension.
constexpr unsigned long kRaceGapMs = 4;

enum Hold { RoleLock, DatabaseLock, ShellLoops };

// How much longer than beside a quiet account's end, or alone, another
// account's suspension and a creation, sent together, may take while one
// account holds up its own end.
constexpr qint64 kChangedMs = 1000;
// Account changes are answered within this, or never.
constexpr int kChangeMs = 120000;
// The account's own shells that keep its database busy, each in a call
// that looks for no interrupt for longer than the shut-out waits for a
// session's end (2 s).
constexpr int kBusyLoops = 6;
constexpr int kBusyMs = 3000;

enum Attack { Stopper, BusySessions };

const QJsonObject kSuspended{{"ok", false}, {"error", "the account is suspended"}};

// A page that starts a shell loop of the account's user, out of PHP-FPM's
// reach, at every request.
const QByteArray kLoopPage =
    "<?php exec('setsid -f sh -c \"while :; do sleep 1; done\" >/dev/null 2>&1'); echo 'started';";

bool anyProcess(const QStringList& pgrepArgs)
{
    return runProgram("pgrep", pgrepArgs) == 0;
}

uid_t uidOf(const QString& user)
{
    const passwd* pw = ::getpwnam(user.toLatin1().constData());
    return pw ? pw->pw_uid : uid_t(-1);
}

// The account's helpers (the agent's program run as its user) that are stopped.
int stoppedHelpers(uid_t uid)
{
    int stopped = 0;
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        struct stat st {};
        if (::stat(QFile::encodeName("/proc/" + pid).constData(), &st) != 0 || st.st_uid != uid)
            continue;
        const QByteArray fields = fileText("/proc/" + pid + "/stat");
        const qsizetype end = fields.lastIndexOf(')');
        if (fields.contains("(kovo-agent)") && end > 0 && fields.mid(end + 2, 1) == "T")
            ++stopped;
    }
    return stopped;
}

// Process ids of the "du" programs now walking the path.
QSet<QString> walksOf(const QString& path)
{
    QSet<QString> walks;
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (fileText("/proc/" + pid + "/comm") == "du\n"
            && fileText("/proc/" + pid + "/cmdline").contains(path.toUtf8() + '\0'))
            walks.insert(pid);
    }
    return walks;
}

QJsonObject filesArgs(const QString& user, const QString& op, const QString& path)
{
    return {{"username", user}, {"op", op}, {"path", path}};
}

// The processes of the uid stopped by a signal.
QStringList stoppedOf(uid_t uid)
{
    QStringList stopped;
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        struct stat st {};
        if (::stat(QFile::encodeName("/proc/" + pid).constData(), &st) != 0 || st.st_uid != uid)
            continue;
        const QByteArray fields = fileText("/proc/" + pid + "/stat");
        const qsizetype end = fields.lastIndexOf(')');
        if (end > 0 && fields.mid(end + 2, 1) == "T")
            stopped << pid;
    }
    return stopped;
}

struct Timed {
    QJsonObject reply;
    qint64 ms = -1;
};

// Requests sent at once, each timed from its line written to its reply;
// ms stays -1 for one not answered within waitMs.
QList<Timed> together(const QString& socket, const QList<QByteArray>& lines, int waitMs)
{
    QElapsedTimer clock;
    clock.start();
    std::vector<std::unique_ptr<QLocalSocket>> sent;
    for (const QByteArray& line : lines)
        sent.push_back(sendLines(socket, line));
    QList<Timed> timed(lines.size());
    const auto pending = [&] {
        return std::any_of(timed.begin(), timed.end(), [](const Timed& t) { return t.ms < 0; });
    };
    while (pending() && clock.elapsed() < waitMs) {
        for (qsizetype i = 0; i < timed.size(); ++i) {
            if (timed[i].ms >= 0 || !sent[size_t(i)])
                continue;
            timed[i].reply = nextReply(*sent[size_t(i)], 5);
            if (!timed[i].reply.isEmpty())
                timed[i].ms = clock.elapsed();
        }
    }
    return timed;
}

// Another account's suspension and a new account's creation, sent together.
QList<Timed> othersChange(const AgentRun& agent, const TestAccount& suspended, const TestAccount& made)
{
    return together(agent.socket(),
                    {requestLine("hosting.suspend", {{"username", suspended.user}}),
                     requestLine("hosting.create", {{"username", made.user}, {"domain", made.domain}})},
                    kChangeMs);
}

} // namespace

class TestHostingLanes : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void othersServedWhileAccountHolds_data();
    void othersServedWhileAccountHolds();
    void deletionEndsTheHeldRequest();
    void othersChangeWhileAccountEnds_data();
    void othersChangeWhileAccountEnds();
    void usageWalkApartAndShared();
    void nothingRunsAfterSuspension();

private:
    // One attempt of the timed cases above; *missed tells, when not the
    // last attempt, that only the time margin failed.
    void servedWhileHeld(const QString& cmd, int hold, bool last, bool* missed);
    void changedWhileEnding(const QString& cmd, int attack, bool last, bool* missed);
    void walkedBeside(bool last, bool* missed);
};


void TestHostingLanes::initTestCase()
{
    requireWebServices();
    sweepLeftovers();
}

void TestHostingLanes::othersServedWhileAccountHolds_data()
{
    QTest::addColumn<QString>("cmd");
    QTest::addColumn<int>("hold");
    QTest::newRow("password reset, the role's lock held") << "hosting.resetDbPassword" << int(RoleLock);
    QTest::newRow("suspension, the role's lock held") << "hosting.suspend" << int(RoleLock);
    QTest::newRow("read-only switch, the database's lock held") << "hosting.dbReadOnly" << int(DatabaseLock);
    QTest::newRow("suspension, the site starting shell loops") << "hosting.suspend" << int(ShellLoops);
    QTest::newRow("deletion, the site starting shell loops") << "hosting.delete" << int(ShellLoops);
}

void TestHostingLanes::othersServedWhileAccountHolds()
{
    QFETCH(QString, cmd);
    QFETCH(int, hold);
    untilWithinMargin([&](bool last, bool* missed) { servedWhileHeld(cmd, hold, last, missed); });
}

void TestHostingLanes::servedWhileHeld(const QString& cmd, int hold, bool last, bool* missed)
{
    HostAgent agent(StandIns(), true);
    QVERIFY(agent.running());
    ArchivedAccount a;
    ArchivedAccount b;
    const QJsonObject created = createAccount(agent, a);
    KOVO_VERIFY_OK(created);
    KOVO_VERIFY_OK(createAccount(agent, b));

    Program session(psqlProgram());
    Program visitor("sh");
    if (hold == RoleLock) {
        QVERIFY(openSession(&session, a.user, created.value("dbPassword").toString(),
                            QString("ALTER ROLE %1 PASSWORD 'x'").arg(a.user)));
    } else if (hold == DatabaseLock) {
        QVERIFY(openSession(&session, a.user, created.value("dbPassword").toString(),
                            QString("ALTER DATABASE %1 SET work_mem = '8MB'").arg(a.user)));
    } else {
        const QString page = a.home() + "/public_html/loop.php";
        QVERIFY(putFile(page, kLoopPage));
        QVERIFY(must("chown", {a.user + ":www-data", page}));
        QTRY_COMPARE_WITH_TIMEOUT(httpGet(a.domain, "/loop.php").body, QByteArray("started"), 10000);
        const QString loop = QString("while :; do curl -s -o /dev/null -H 'Host: %1' http://127.0.0.1/loop.php; "
                                     "sleep 0.05; done")
                                 .arg(a.domain);
        QVERIFY(visitor.start({"-c", loop}, Ready::when([&] {
                                  return anyProcess({"-u", a.user, "-f", "sleep 1"});
                              })));
    }

    QJsonObject args{{"username", a.user}};
    if (cmd == "hosting.delete")
        args.insert("confirm", a.user);
    if (cmd == "hosting.dbReadOnly")
        args.insert("readOnly", true);
    Probe ping(agent.socket(), requestLine("ping"));
    Probe listing(agent.socket(), requestLine("files", filesArgs(b.user, "list", ".")));
    QList<qint64> aloneMs = worstAlone({&ping, &listing});

    QElapsedTimer whole;
    whole.start();
    const std::unique_ptr<QLocalSocket> held = sendLines(agent.socket(), requestLine(cmd, args));
    QVERIFY(held);
    int rounds = 0;
    const qint64 holdMs = hold == ShellLoops ? 300000 : kLockHeldMs;
    while (!held->canReadLine() && whole.elapsed() < holdMs) {
        ping.send();
        listing.send();
        QVERIFY(ping.answered());
        QVERIFY(listing.answered());
        ++rounds;
        held->waitForReadyRead(50);
    }
    // The account lets go: its session, and the transaction with it, ends.
    superSql(QString("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '%1'").arg(a.user));
    session.stop();
    visitor.stop();
    const QJsonObject reply = nextReply(*held, 120000);
    aloneMs = worstAlone({&ping, &listing}, aloneMs);
    qInfo("%s: answered after %lld ms; meanwhile %d rounds, ping at worst %lld ms (%lld alone), listing at "
          "worst %lld ms (%lld alone)",
          qPrintable(cmd), whole.elapsed(), rounds, ping.worstMs, aloneMs.at(0), listing.worstMs, aloneMs.at(1));
    QVERIFY2(!reply.isEmpty(), "the request was never answered");
    QVERIFY2(rounds >= 1, "nothing was timed while the request ran");
    if (cmd == "hosting.suspend" || cmd == "hosting.delete")
        KOVO_VERIFY_OK(reply);
    const qint64 listingMs = cmd == "hosting.delete" ? kListingBesideDeletionMs : kAnsweredMs;
    *missed = !last
        && (ping.worstMs >= aloneMs.at(0) + kAnsweredMs || listing.worstMs >= aloneMs.at(1) + listingMs);
    if (*missed)
        return;
    QVERIFY2(ping.worstMs < aloneMs.at(0) + kAnsweredMs, qPrintable(QString::number(ping.worstMs)));
    QVERIFY2(listing.worstMs < aloneMs.at(1) + listingMs, qPrintable(QString::number(listing.worstMs)));
}

// The account stops the helper of its own listing over and over; a deletion
// does not wait behind it: its first step ends the listing at once, and the
// deletion goes through.
void TestHostingLanes::deletionEndsTheHeldRequest()
{
    HostAgent agent(StandIns(), true);
    QVERIFY(agent.running());
    ArchivedAccount a;
    KOVO_VERIFY_OK(createAccount(agent, a));
    QVERIFY(fillMany(a, kHeldListingFiles));
    const uid_t uid = uidOf(a.user);

    Program stopper("runuser");
    QVERIFY(stopper.start({"-u", a.user, "--", "sh", "-c",
                           "while :; do pkill -STOP -u " + a.user + " -x kovo-agent; done"},
                          Ready::when([] { return true; })));
    std::unique_ptr<QLocalSocket> listing;
    for (int attempt = 0; attempt < 5 && stoppedHelpers(uid) == 0; ++attempt) {
        listing = sendLines(agent.socket(), requestLine("files", filesArgs(a.user, "list", "many")));
        QVERIFY(listing);
        static_cast<void>(
            QTest::qWaitFor([&] { return stoppedHelpers(uid) > 0 || listing->canReadLine(); }, 10000));
    }
    QVERIFY2(stoppedHelpers(uid) > 0, "the listing's helper was never caught stopped");

    QElapsedTimer t;
    t.start();
    const std::unique_ptr<QLocalSocket> deletion =
        sendLines(agent.socket(), requestLine("hosting.delete", {{"username", a.user}, {"confirm", a.user}}));
    QVERIFY(deletion);
    const QJsonObject ended = nextReply(*listing, 60000);
    qInfo("the held listing ended %lld ms after the deletion came", t.elapsed());
    QVERIFY2(!ended.isEmpty(), "the held listing was never answered");
    QVERIFY2(t.elapsed() < kDeletionBeginsMs, qPrintable(QString::number(t.elapsed())));
    KOVO_VERIFY_OK(nextReply(*deletion, 240000));
    QVERIFY(!QFileInfo::exists(a.home()));
}

void TestHostingLanes::othersChangeWhileAccountEnds_data()
{
    QTest::addColumn<QString>("cmd");
    QTest::addColumn<int>("attack");
    QTest::newRow("suspension, the account stopping its processes' end") << "hosting.suspend" << int(Stopper);
    QTest::newRow("deletion, the account stopping its processes' end") << "hosting.delete" << int(Stopper);
    QTest::newRow("suspension, busy sessions of the account") << "hosting.suspend" << int(BusySessions);
}

namespace {

// Sends the account's suspension or deletion and, once its site is being parked,
// another account's suspension and a creation; their times, and the
// account's reply in *reply.
QList<Timed> othersBeside(const AgentRun& agent, const QString& cmd, const TestAccount& ending,
                          const TestAccount& suspended, const TestAccount& made, QJsonObject* reply)
{
    QJsonObject args{{"username", ending.user}};
    if (cmd == "hosting.delete")
        args.insert("confirm", ending.user);
    QElapsedTimer whole;
    whole.start();
    const std::unique_ptr<QLocalSocket> held = sendLines(agent.socket(), requestLine(cmd, args));
    if (!held)
        return {};
    // Once its parked site is written, what comes in the account's end is
    // its reload and what the account can hold up.
    if (!QTest::qWaitFor([&] { return fileText(ending.site()).contains("R=503") || held->bytesAvailable() > 0; },
                         kChangeMs)
        || held->bytesAvailable() > 0) {
        qWarning("the account's end was over before the others were sent");
        return {};
    }
    const qint64 parkedMs = whole.elapsed();
    const QList<Timed> others = othersChange(agent, suspended, made);
    const bool stoppedSeen = !stoppedOf(uidOf(ending.user)).isEmpty();
    qInfo("%s: site parked after %lld ms; suspension %lld ms, creation %lld ms meanwhile (a stopped process of "
          "the account seen: %d)",
          qPrintable(cmd), parkedMs, others.at(0).ms, others.at(1).ms, int(stoppedSeen));
    for (const Timed& t : others)
        if (t.ms < 0)
            return others;
    *reply = nextReply(*held, kChangeMs);
    qInfo("%s: answered after %lld ms", qPrintable(cmd), whole.elapsed());
    return others;
}

} // namespace

// Whatever an account runs against its own suspension or deletion (threads
// that stop every other process of its user, the one that ends them
// included; its shells keeping its database busy), another account's
// suspension and a creation sent meanwhile take what they take beside a
// quiet account's same request, or alone, and the account's end goes
// through: nothing of it runs after.
void TestHostingLanes::othersChangeWhileAccountEnds()
{
    QFETCH(QString, cmd);
    QFETCH(int, attack);
    untilWithinMargin([&](bool last, bool* missed) { changedWhileEnding(cmd, attack, last, missed); });
}

void TestHostingLanes::changedWhileEnding(const QString& cmd, int attack, bool last, bool* missed)
{
    HostAgent agent(StandIns(), true);
    QVERIFY(agent.running());
    ArchivedAccount a;
    ArchivedAccount quiet;
    TestAccount b;
    TestAccount made[3];
    const QJsonObject created = createAccount(agent, a);
    KOVO_VERIFY_OK(created);
    KOVO_VERIFY_OK(createAccount(agent, quiet));
    KOVO_VERIFY_OK(createAccount(agent, b));
    const uid_t uid = uidOf(a.user);
    const QJsonObject bArgs{{"username", b.user}};

    Program stopper(agent.path("kvt-stop-helper"));
    std::vector<std::unique_ptr<Program>> loops;
    if (attack == Stopper) {
        QVERIFY(QFile::exists(stopper.program())
                || QFile::copy(Program::built("kvt-stop-helper").program(), stopper.program()));
        stopper.runAs(uid, ::getpwnam(qPrintable(a.user))->pw_gid);
        QVERIFY(stopper.start({}, Ready::when([] { return true; })));
    } else {
        const QString psql = psqlCommand(a.user, created.value("dbPassword").toString(),
                                         uninterruptedSql(kBusyMs));
        const QString busy = QString("SELECT count(*) FROM pg_stat_activity WHERE usename = '%1' "
                                     "AND state = 'active' AND query LIKE '%md5%'")
                                 .arg(a.user);
        for (int i = 0; i < kBusyLoops; ++i) {
            loops.push_back(std::make_unique<Program>("runuser"));
            QVERIFY(loops.back()->start({"-u", a.user, "--", "sh", "-c", "while :; do " + psql + "; done"},
                                        Ready::when([] { return true; })));
        }
        QVERIFY(QTest::qWaitFor([&] { return superSql(busy).toInt() == kBusyLoops; }, 60000));
    }

    // The others beside the same request of an account that holds nothing,
    // with the account's processes and sessions taking their share of the
    // machine.
    QJsonObject quietReply;
    const QList<Timed> beside = othersBeside(agent, cmd, quiet, b, made[0], &quietReply);
    QCOMPARE(beside.size(), 2);
    for (const Timed& t : beside)
        KOVO_VERIFY_OK(t.reply);
    KOVO_VERIFY_OK(quietReply);
    KOVO_VERIFY_OK(agent.request("hosting.resume", bArgs));

    QJsonObject reply;
    const QList<Timed> meanwhile = othersBeside(agent, cmd, a, b, made[1], &reply);
    QCOMPARE(meanwhile.size(), 2);
    for (const Timed& t : meanwhile) {
        QVERIFY2(t.ms >= 0, "another account's change was never answered");
        KOVO_VERIFY_OK(t.reply);
    }
    QVERIFY2(!reply.isEmpty(), "the account's end was never answered");
    for (const std::unique_ptr<Program>& loop : loops)
        loop->stop();

    KOVO_VERIFY_OK(agent.request("hosting.resume", bArgs));
    const QList<Timed> alone = othersChange(agent, b, made[2]);
    for (const Timed& t : alone)
        KOVO_VERIFY_OK(t.reply);
    qInfo("beside a quiet account: suspension %lld ms, creation %lld ms; alone %lld and %lld ms", beside.at(0).ms,
          beside.at(1).ms, alone.at(0).ms, alone.at(1).ms);
    KOVO_VERIFY_OK(reply);
    QCOMPARE(processesOf(uid), QStringList());
    // Gone from /proc already; this process learns of it from its event loop.
    QTRY_VERIFY_WITH_TIMEOUT(!stopper.running(), 10000);
    if (cmd == "hosting.delete")
        QVERIFY(reply.value("gone").toBool());
    else
        QCOMPARE(superSql(QString("SELECT rolcanlogin FROM pg_roles WHERE rolname = '%1'").arg(a.user)),
                 QByteArray("f"));
    const auto quietMs = [&](qsizetype i) { return std::max(beside.at(i).ms, alone.at(i).ms); };
    for (qsizetype i = 0; i < meanwhile.size() && !last; ++i)
        *missed = *missed || meanwhile.at(i).ms >= quietMs(i) + kChangedMs;
    if (*missed)
        return;
    for (qsizetype i = 0; i < meanwhile.size(); ++i)
        QVERIFY2(meanwhile.at(i).ms < quietMs(i) + kChangedMs,
                 qPrintable(QString("%1 ms, %2 without the account's hold").arg(meanwhile.at(i).ms).arg(quietMs(i))));
}

// A walk of disk usage holds nobody: the quota and security status are
// answered meanwhile, and a second usage request takes the walk under way.
void TestHostingLanes::usageWalkApartAndShared()
{
    untilWithinMargin([&](bool last, bool* missed) { walkedBeside(last, missed); });
}

void TestHostingLanes::walkedBeside(bool last, bool* missed)
{
    HostAgent agent(StandIns(), true);
    QVERIFY(agent.running());
    ArchivedAccount a;
    KOVO_VERIFY_OK(createAccount(agent, a));
    QVERIFY(fillMany(a, kManyFiles));

    Probe security(agent.socket(), requestLine("security.status"));
    Probe quota(agent.socket(), requestLine("quota.status"));
    QList<qint64> aloneMs = worstAlone({&security, &quota});

    QElapsedTimer whole;
    whole.start();
    const std::unique_ptr<QLocalSocket> first = sendLines(agent.socket(), requestLine("hosting.usage"));
    QVERIFY(first);
    QSet<QString> walks;
    QVERIFY(QTest::qWaitFor([&] { return !(walks = walksOf(a.home())).isEmpty(); }, 30000));
    const std::unique_ptr<QLocalSocket> second = sendLines(agent.socket(), requestLine("hosting.usage"));
    QVERIFY(second);
    int rounds = 0;
    while (!first->canReadLine() && whole.elapsed() < 300000) {
        security.send();
        quota.send();
        QVERIFY(!security.reply().isEmpty());
        QVERIFY(!quota.reply().isEmpty());
        walks.unite(walksOf(a.home()));
        ++rounds;
        first->waitForReadyRead(20);
    }
    const QJsonObject firstReply = nextReply(*first, 0);
    QJsonObject secondReply;
    QVERIFY(QTest::qWaitFor([&] {
        walks.unite(walksOf(a.home()));
        return !(secondReply = nextReply(*second, 10)).isEmpty();
    }, 300000));
    aloneMs = worstAlone({&security, &quota}, aloneMs);
    qInfo("usage walk %lld ms; meanwhile %d rounds, security at worst %lld ms (%lld alone), quota at worst "
          "%lld ms (%lld alone); %lld walks seen",
          whole.elapsed(), rounds, security.worstMs, aloneMs.at(0), quota.worstMs, aloneMs.at(1),
          qint64(walks.size()));
    QVERIFY2(rounds >= 1, "nothing was timed while the walk ran");
    KOVO_VERIFY_OK(firstReply);
    QVERIFY(firstReply.value("usage").toObject().value(a.user).toDouble() > 0);
    QCOMPARE(secondReply, firstReply);
    QCOMPARE(walks.size(), 1);
    *missed = !last && (security.worstMs >= aloneMs.at(0) + kAnsweredMs || quota.worstMs >= aloneMs.at(1) + kAnsweredMs);
    if (*missed)
        return;
    QVERIFY2(security.worstMs < aloneMs.at(0) + kAnsweredMs, qPrintable(QString::number(security.worstMs)));
    QVERIFY2(quota.worstMs < aloneMs.at(1) + kAnsweredMs, qPrintable(QString::number(quota.worstMs)));
}

// The account's write sent just after its suspension either ran before the
// suspension's reply or never: nothing changes after the reply, and the
// suspension is known again after the agent restarts.
void TestHostingLanes::nothingRunsAfterSuspension()
{
    auto agent = std::make_unique<HostAgent>(StandIns(), true);
    QVERIFY(agent->running());
    TestAccount a;
    KOVO_VERIFY_OK(createAccount(*agent, a));
    const QJsonObject account{{"username", a.user}};

    int refused = 0;
    for (int round = 0; round < kRaceRounds; ++round) {
        const QString name = QString("race%1").arg(round);
        const QString path = a.home() + "/" + name;
        const std::unique_ptr<QLocalSocket> suspension =
            sendLines(agent->socket(), requestLine("hosting.suspend", account));
        QVERIFY(suspension);
        QThread::msleep(kRaceGapMs);
        QJsonObject write = filesArgs(a.user, "write", name);
        write.insert("content", "written");
        const std::unique_ptr<QLocalSocket> writing = sendLines(agent->socket(), requestLine("files", write));
        QVERIFY(writing);

        KOVO_VERIFY_OK(nextReply(*suspension, 120000));
        const bool writtenBefore = QFileInfo::exists(path);
        const QJsonObject written = nextReply(*writing, 120000);
        QVERIFY(!written.isEmpty());
        QCOMPARE(QFileInfo::exists(path), writtenBefore);
        if (!written.value("ok").toBool()) {
            QCOMPARE(written, kSuspended);
            ++refused;
        }
        KOVO_VERIFY_OK(agent->request("hosting.resume", account));
    }
    qInfo("%d of %d writes refused as suspended", refused, kRaceRounds);

    KOVO_VERIFY_OK(agent->request("hosting.suspend", account));
    agent = std::make_unique<HostAgent>(StandIns(), true);
    QVERIFY(agent->running());
    QJsonObject write = filesArgs(a.user, "write", "after-restart");
    write.insert("content", "written");
    QCOMPARE(agent->request("files", write), kSuspended);
    QVERIFY(!QFileInfo::exists(a.home() + "/after-restart"));
    KOVO_VERIFY_OK(agent->request("hosting.resume", account));
    KOVO_VERIFY_OK(agent->request("files", write));
    QVERIFY(QFileInfo::exists(a.home() + "/after-restart"));
}

QTEST_GUILESS_MAIN(TestHostingLanes)
#include "tst_hosting_lanes.moc"
