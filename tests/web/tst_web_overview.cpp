// GET /api/overview through the real kovo-web: with the agent stopped, with
// the real kovo-agent answering, with and without stored host samples; and
// the pages that ask the agent (the overview, the health page) while it
// does not answer, which hold nobody else.
#include "PanelTest.h"

#include "support/AgentRun.h"
#include "support/FakeAgent.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using kovo::test::HttpAnswer;
using kovo::test::Panel;

namespace {

// How much longer than alone a request may take while a page waits for the
// agent; one over it is timed again, up to kAttempts times.
constexpr qint64 kAtOnceMs = 500;
constexpr int kAttempts = 3;

const char kPassword[] = "correct horse battery";

kovo::test::AgentAnswer neverAnswers(const kovo::test::AgentRequest&)
{
    kovo::test::AgentAnswer a;
    a.silent = true;
    return a;
}

} // namespace

class TestWebOverview : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void agentStoppedNoSamples();
    void newestSample();
    void agentAnswering();
    void agentSilent();
    void othersServedWhileTheAgentIsSilent_data();
    void othersServedWhileTheAgentIsSilent();

private:
    QJsonObject overview();
    QTemporaryDir m_dir;
    QString m_socket;
    std::unique_ptr<Panel> m_panel;
    QString m_token;
};

void TestWebOverview::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_socket = m_dir.filePath("agent.sock");
    m_panel = std::make_unique<Panel>("overview", "[agent]\nsocket=" + m_socket + "\n");
    QVERIFY(m_panel->ok());
    m_panel->addLogin("boss", kPassword);
    QVERIFY(m_panel->start());
    m_token = m_panel->signIn("boss", kPassword);
    QVERIFY(!m_token.isEmpty());
    m_panel->sql("INSERT INTO kovo.alerts (kind, subject, message, opened_at) VALUES "
                 "('disk', '/', 'disk / is 95% full', to_timestamp(1700000000)), "
                 "('memory', 'RAM', 'memory was low', to_timestamp(1690000000))");
    m_panel->sql("UPDATE kovo.alerts SET closed_at = now() WHERE kind = 'memory'");
}

QJsonObject TestWebOverview::overview()
{
    const HttpAnswer a = m_panel->get("/api/overview", m_token);
    if (a.status != 200)
        qWarning("overview answered %d", a.status);
    return a.json();
}

void TestWebOverview::agentStoppedNoSamples()
{
    const QJsonObject o = overview();
    QCOMPARE(o, (QJsonObject{
                    {"user", QJsonObject{{"name", "boss"}, {"role", "maintainer"}}},
                    {"version", "0.1"},
                    {"agent", QJsonObject{{"ok", false}, {"error", "agent not reachable"}}},
                    {"alerts", QJsonArray{QJsonObject{{"kind", "disk"},
                                                      {"subject", "/"},
                                                      {"message", "disk / is 95% full"},
                                                      {"since", 1700000000}}}},
                    {"sample", QJsonValue()},
                }));
}

// The used space is what the collector measured (size less free blocks,
// the blocks kept back for root apart); a sample stored before it measured
// that counts them as used.
void TestWebOverview::newestSample()
{
    const struct {
        const char* used;
        double shown;
    } cases[] = {{"20000000000", 20000000000.0}, {"NULL", 100000000000.0}};
    for (const auto& c : cases) {
        m_panel->sql(QStringLiteral(
                         "INSERT INTO kovo.host_samples (at, load1, load5, load15, mem_total_kb, "
                         "mem_avail_kb, disk_total_bytes, disk_avail_bytes, cpu_pct, "
                         "disk_used_bytes) VALUES "
                         "(to_timestamp(1700000100), 0.5, 0.25, 0.125, 8000000, 6000000, "
                         "500000000000, 400000000000, 3, %1), "
                         "(to_timestamp(1700000000), 9, 9, 9, 1, 1, 1, 1, 99, 1)")
                         .arg(QLatin1String(c.used)));
        QCOMPARE(overview().value("sample").toObject(),
                 (QJsonObject{{"at", 1700000100},
                              {"load", QJsonArray{0.5, 0.25, 0.125}},
                              {"memTotalKb", 8000000},
                              {"memAvailKb", 6000000},
                              {"diskTotal", 500000000000.0},
                              {"diskAvail", 400000000000.0},
                              {"diskUsed", c.shown}}));
        m_panel->sql("DELETE FROM kovo.host_samples");
    }
}

// The agent's reply is carried whole.
void TestWebOverview::agentAnswering()
{
    kovo::test::AgentRun agent;
    agent.configure(QString(), m_socket);
    QVERIFY2(agent.start(), qPrintable(agent.log()));

    const QJsonObject reply = overview().value("agent").toObject();
    QCOMPARE(reply.value("ok"), QJsonValue(true));
    QCOMPARE(reply.keys(), (QStringList{"cpus", "hostname", "kernel", "ok", "os", "setIdPlaces", "uptimeSeconds"}));
    // The test's agent is given no places to keep nosuid.
    QCOMPARE(reply.value("setIdPlaces"), QJsonValue(QJsonArray()));
    QVERIFY(!reply.value("hostname").toString().isEmpty());
    QVERIFY(reply.value("cpus").toInt() > 0);

    agent.stop();
    QCOMPARE(overview().value("agent").toObject().value("error").toString(),
             QString("agent not reachable"));
}

// An agent that never answers holds the overview for the time-out only.
void TestWebOverview::agentSilent()
{
    kovo::test::FakeAgent agent(m_socket);
    QVERIFY(agent.listening());
    agent.setHandler(neverAnswers);
    const QJsonObject o = overview();
    QCOMPARE(o.value("agent").toObject(),
             (QJsonObject{{"ok", false}, {"error", "agent did not answer"}}));
    QCOMPARE(o.value("alerts").toArray().size(), 1);
    QCOMPARE(o.value("version").toString(), QString("0.1"));
    const QList<kovo::test::AgentRequest> sent = agent.requests();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().cmd, QString("system.info"));
    QCOMPARE(sent.first().args, QJsonObject());
}

void TestWebOverview::othersServedWhileTheAgentIsSilent_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("members"); // the agent's replies in the answer
    QTest::addColumn<QStringList>("asked");   // the requests the page sends
    QTest::newRow("overview") << "/api/overview" << QStringList{"agent"}
                              << QStringList{"system.info"};
    QTest::newRow("health") << "/api/health?range=24h"
                            << QStringList{"disks", "services", "system"}
                            << QStringList{"services.status", "system.disks", "system.info"};
}

// While a page waits for an agent that does not answer, the maintainer's
// other requests are answered at once; the page comes after the agent's
// time-out, with the failure in place of each reply.
void TestWebOverview::othersServedWhileTheAgentIsSilent()
{
    QFETCH(QString, path);
    QFETCH(QStringList, members);
    QFETCH(QStringList, asked);
    kovo::test::FakeAgent agent(m_socket);
    QVERIFY(agent.listening());
    agent.setHandler(neverAnswers);
    // "At once" is within a bound over its worst time alone on this machine.
    const qint64 aloneMs = m_panel->worstGetMs("/api/me", m_token);
    QVERIFY(aloneMs >= 0);
    kovo::test::RawHttp page(m_panel->port());
    page.send("GET " + path.toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: kovo_session="
              + m_token.toLatin1() + "\r\n\r\n");
    // kovo-web has sent its request and waits for the reply.
    QVERIFY(agent.waitFor(1));
    // One over the bound is timed again while the page still waits: a panel
    // kept waiting by the agent is slow every time, a machine that stalled
    // once is not.
    HttpAnswer me;
    qint64 ms = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        QElapsedTimer timer;
        timer.start();
        me = m_panel->get("/api/me", m_token);
        ms = timer.elapsed();
        qInfo("/api/me took %lld ms while %s waited for the agent (%lld ms alone)", ms, qPrintable(path),
              aloneMs);
        if (me.status != 200 || ms < aloneMs + kAtOnceMs || !page.receivedAfter(0).isEmpty())
            break;
    }
    QCOMPARE(me.status, 200);
    QCOMPARE(me.json().value("user").toObject().value("name").toString(), QString("boss"));
    QVERIFY2(ms < aloneMs + kAtOnceMs, qPrintable(QString::number(ms)));

    const HttpAnswer a = page.answer(30000);
    QCOMPARE(a.status, 200);
    const QJsonObject answer = a.json();
    for (const QString& member : members)
        QCOMPARE(answer.value(member).toObject(),
                 (QJsonObject{{"ok", false}, {"error", "agent did not answer"}}));
    QStringList sent;
    for (const kovo::test::AgentRequest& r : agent.requests())
        sent << r.cmd;
    sent.sort();
    QCOMPARE(sent, asked);
}

QTEST_GUILESS_MAIN(TestWebOverview)
#include "tst_web_overview.moc"
