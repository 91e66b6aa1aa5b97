// GET /api/overview through the real kovo-web: with the agent stopped, with
// the real kovo-agent answering, with and without stored host samples.
#include "PanelTest.h"

#include "support/AgentRun.h"
#include "support/FakeAgent.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using kovo::test::HttpAnswer;
using kovo::test::Panel;

namespace {

const char kPassword[] = "correct horse battery";

} // namespace

class TestWebOverview : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void agentStoppedNoSamples();
    void newestSample();
    void agentAnswering();
    void agentSilent();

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

void TestWebOverview::newestSample()
{
    m_panel->sql("INSERT INTO kovo.host_samples (at, load1, load5, load15, mem_total_kb, "
                 "mem_avail_kb, disk_total_bytes, disk_avail_bytes, cpu_pct) VALUES "
                 "(to_timestamp(1700000100), 0.5, 0.25, 0.125, 8000000, 6000000, "
                 "500000000000, 400000000000, 3), "
                 "(to_timestamp(1700000000), 9, 9, 9, 1, 1, 1, 1, 99)");
    QCOMPARE(overview().value("sample").toObject(),
             (QJsonObject{{"at", 1700000100},
                          {"load", QJsonArray{0.5, 0.25, 0.125}},
                          {"memTotalKb", 8000000},
                          {"memAvailKb", 6000000},
                          {"diskTotal", 500000000000.0},
                          {"diskAvail", 400000000000.0}}));
    m_panel->sql("DELETE FROM kovo.host_samples");
}

// The agent's reply is carried whole.
void TestWebOverview::agentAnswering()
{
    kovo::test::AgentRun agent;
    agent.configure(QString(), m_socket);
    QVERIFY2(agent.start(), qPrintable(agent.log()));

    const QJsonObject reply = overview().value("agent").toObject();
    QCOMPARE(reply.value("ok"), QJsonValue(true));
    QCOMPARE(reply.keys(), (QStringList{"cpus", "hostname", "kernel", "ok", "os", "uptimeSeconds"}));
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
    agent.setHandler([](const kovo::test::AgentRequest&) {
        kovo::test::AgentAnswer a;
        a.silent = true;
        return a;
    });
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

QTEST_GUILESS_MAIN(TestWebOverview)
#include "tst_web_overview.moc"
