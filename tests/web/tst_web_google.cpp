// The Google connect flow through the real kovo-web, with a fake Google on
// 127.0.0.1: the status, one-time states, the callback's outcomes, their
// audit rows and the kovo_sync notification of a completed connection.
#include "PanelTest.h"

#include "analytics/google/FakeGoogle.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QUrlQuery>

#include <memory>

using kovo::test::HttpAnswer;
using kovo::test::Panel;

namespace {

// The fake Google on 127.0.0.1 as the panel sees it.
class PanelGoogle {
public:
    // The [google] section: a client and the fake's addresses.
    QString configLines() const
    {
        // Every address comes from the fake's endpoints, so the panel's token, revoke, sites and
        // query calls all land on 127.0.0.1. The fixed client id and secret are what make status()
        // report configured; startNotConfigured's panel has neither and reports false.
        const kovo::analytics::google::Endpoints e = m_fake.endpoints();
        return QString("[google]\nclient_id=123-test.apps.googleusercontent.com\n"
                       "client_secret=GOCSPX-test+secret\ntoken_url=%1\nrevoke_url=%2\n"
                       "sites_url=%3\nquery_url=%4\n")
            .arg(e.token, e.revoke, e.sites, e.query);
    }
    // The token endpoint refuses every code with Google's invalid_grant.
    void refuseCodes(const QString& description)
    {
        // Replaces any earlier /token route. The description given here is the message the
        // callback shows and audits, as callbackFails expects with "Malformed auth code.".
        m_fake.route("/token", kovo::test::oauthError(400, "invalid_grant", description));
    }
    // It grants every code (an account of this e-mail, no properties).
    void grantCodes(const QString& email)
    {
        // The id token's payload carries only the e-mail, spliced into a JSON string. connected()
        // reads the same address back from /api/google once the exchange has succeeded.
        m_fake.route("/token",
                     kovo::test::json({{"access_token", "ya29.access"},
                                       {"refresh_token", "1//0refresh"},
                                       {"expires_in", 3599},
                                       {"token_type", "Bearer"},
                                       {"id_token", kovo::test::idToken(R"({"email":")"
                                                                        + email.toUtf8() + "\"}")}}));
        // An empty site list, so a completed connection finds no properties to import.
        m_fake.route("/webmasters/v3/sites", kovo::test::siteList({}));
    }
    // The codes sent to the token endpoint so far, in order.
    QStringList codesExchanged() const
    {
        // Reads the recorded /token requests rather than counting answers, so a callback that
        // stops before the exchange adds nothing. callbackFails compares the list's size with its
        // exchanges column, and stateUsedOnce compares the exact codes.
        QStringList codes;
        for (const kovo::test::HttpRequest& r : m_fake.requests("/token"))
            codes.append(kovo::test::formFields(r.body).value("code"));
        return codes;
    }
    // init calls this, so one test's routes never answer the next test and its requests are never
    // counted there.
    void clear() { m_fake.clear(); } // answers and requests

private:
    kovo::test::FakeGoogle m_fake;
};

const char kPassword[] = "correct horse battery";
// One message for every state the panel will not take: missing, empty, unknown, already used,
// expired, or forgotten on restart. None of these cases can be told apart from outside.
const QString kExpired = "This sign-in link expired or was already used. Please try again.";

// The callback's page for a target, as the browser gets it.
QByteArray page(const QString& target)
{
    // The target is HTML-escaped here exactly as the panel must escape it, so comparing whole
    // bodies also checks the escaping. The refresh has a zero delay.
    return "<!doctype html><meta charset=utf-8><meta http-equiv=refresh content=\"0;url="
        + target.toHtmlEscaped().toUtf8()
        + "\"><title>Kovodesk</title><p>Returning to Kovodesk\xE2\x80\xA6";
}

QString failedTarget(const QString& message)
{
    // Percent-encodes the whole message: "Malformed auth code." becomes
    // "Malformed%20auth%20code.", while letters, digits, dot and dash stay as they are.
    return "/#/search?google_error=" + QString::fromLatin1(QUrl::toPercentEncoding(message));
}

} // namespace

class TestWebGoogle : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void status();
    void startMakesOneTimeStates();
    void startNotConfigured();
    void callbackFails_data();
    void callbackFails();
    void stateUsedOnce();
    void stateForgottenOnRestart();
    void errorCarriedEscaped();
    void stateExpires();
    void connected();

private:
    // The state is read from the Location of the 303. Any other status gives an empty string,
    // which stateForgottenOnRestart and stateExpires check for.
    QString startState();
    // Sent without a session token; the audit rows these requests leave carry no user id, which
    // lastAudit shows as '-'.
    HttpAnswer callback(const QString& query);
    // The newest audit row: action|user id|its detail's error|address.
    QString lastAudit();
    std::unique_ptr<PanelGoogle> m_google;
    void shiftClock(int seconds);
    std::unique_ptr<Panel> m_panel;
    QTemporaryDir m_dir;
    QStringList m_env; // kovo-web's wall clock follows the test's shift
    // The boss's session, used for start and /api/google; the callback takes none.
    QString m_token;
    // The boss's user id, matched against the audit rows of started connections.
    int m_boss = 0;
};

void TestWebGoogle::initTestCase()
{
    // The fake is made before the panel because configLines reads its endpoints. public_url is
    // what the status's redirectUri is built on.
    m_google = std::make_unique<PanelGoogle>();
    m_panel = std::make_unique<Panel>(
        "google", "public_url=https://panel.example\n" + m_google->configLines());
    QVERIFY(m_panel->ok());
    m_boss = m_panel->addLogin("boss", kPassword);
    // Writes a zero shift before the first start, so the shift file exists when kovo-web first
    // reads it.
    shiftClock(0);
    // Kept in a member so that stateForgottenOnRestart's second start follows the same shift file.
    m_env = QStringList{"LD_PRELOAD=" KVT_CLOCKSHIFT,
                        "KOVO_CLOCK_SHIFT_FILE=" + m_dir.filePath("shift")};
    QVERIFY(m_panel->start(m_env));
    m_token = m_panel->signIn("boss", kPassword);
    QVERIFY(!m_token.isEmpty());
}

void TestWebGoogle::shiftClock(int seconds)
{
    // Acts on the running kovo-web: stateExpires moves the clock 599 or 601 seconds ahead and back
    // to 0 without a restart.
    kovo::test::writeClockShift(m_dir.filePath("shift"), seconds);
}

void TestWebGoogle::init()
{
    m_google->clear();
    // Sessions and logins stay, so m_token remains valid. The audit log is emptied so that
    // lastAudit sees only the current test's rows.
    m_panel->sql("DELETE FROM kovo.engine_accounts; DELETE FROM kovo.search_properties; "
                 "DELETE FROM kovo.sites; DELETE FROM kovo.audit_log");
}

QString TestWebGoogle::startState()
{
    const HttpAnswer a = m_panel->get("/oauth/google/start", m_token);
    if (a.status != 303)
        return QString();
    return QUrlQuery(QUrl(QString::fromUtf8(a.header("location")))).queryItemValue("state");
}

HttpAnswer TestWebGoogle::callback(const QString& query)
{
    return m_panel->get("/oauth/google/callback?" + query);
}

QString TestWebGoogle::lastAudit()
{
    // concat_ws skips NULLs, so each field is coalesced to '-' to keep all four fields in place.
    // Ordering by id descending takes the newest row.
    return m_panel->sql("SELECT concat_ws('|', action, coalesce(user_id::text, '-'), "
                        "coalesce(detail->>'error', '-'), coalesce(host(ip), '-')) "
                        "FROM kovo.audit_log ORDER BY id DESC LIMIT 1");
}

void TestWebGoogle::status()
{
    // Beta is inserted before Alpha, yet the expected list has Alpha first: properties come back
    // ordered by site name, each as [name, property].
    m_panel->sql("INSERT INTO kovo.sites (host, name) VALUES ('b.example', 'Beta'), "
                 "('a.example', 'Alpha'); INSERT INTO kovo.search_properties "
                 "SELECT id, 'google', 'sc-domain:' || host FROM kovo.sites");
    const QJsonArray properties{QJsonArray{"Alpha", "sc-domain:a.example"},
                                QJsonArray{"Beta", "sc-domain:b.example"}};
    QJsonObject expected{{"configured", true},
                         {"redirectUri", "https://panel.example/oauth/google/callback"},
                         {"connected", false},
                         {"properties", properties}};
    HttpAnswer a = m_panel->get("/api/google", m_token);
    QCOMPARE(a.status, 200);
    QCOMPARE(a.json(), expected);

    // Connected, never synced.
    m_panel->sql("INSERT INTO kovo.engine_accounts (engine, account_email, refresh_token) "
                 "VALUES ('google', 'owner@example.com', 'r')");
    // Once an account row exists, the answer gains email, a null lastSync and an empty lastResult
    // while the account has never synced.
    expected.insert("connected", true);
    expected.insert("email", "owner@example.com");
    expected.insert("lastSync", QJsonValue());
    expected.insert("lastResult", "");
    QCOMPARE(m_panel->get("/api/google", m_token).json(), expected);

    m_panel->sql("UPDATE kovo.engine_accounts SET last_sync_at = to_timestamp(1700000000), "
                 "last_result = 'imported 3 days'");
    // lastSync is in seconds since the epoch, the same number that was passed to to_timestamp.
    expected.insert("lastSync", 1700000000);
    expected.insert("lastResult", "imported 3 days");
    QCOMPARE(m_panel->get("/api/google", m_token).json(), expected);
}

void TestWebGoogle::startMakesOneTimeStates()
{
    const HttpAnswer a = m_panel->get("/oauth/google/start", m_token);
    QCOMPARE(a.status, 303);
    const QUrl to(QString::fromUtf8(a.header("location")));
    // RemoveQuery drops the query, so only Google's authorization address is compared.
    QCOMPARE(to.toString(QUrl::RemoveQuery), QString("https://accounts.google.com/o/oauth2/v2/auth"));
    const QString first = QUrlQuery(to).queryItemValue("state");
    const QString second = startState();
    // Two starts give two different 43-character states, and both are kept.
    QCOMPARE(first.size(), 43);
    QCOMPARE(second.size(), 43);
    QVERIFY(first != second);
    // One audit row per start, carrying the boss's id with neither a detail nor an address, unlike
    // the callback's rows.
    QCOMPARE(m_panel->sql("SELECT count(*) FROM kovo.audit_log WHERE action = "
                          "'google_connect_started' AND user_id = "
                          + QString::number(m_boss) + " AND detail IS NULL AND ip IS NULL"),
             QString("2"));

    // Each completes once.
    for (const QString& state : {second, first}) {
        // The newer state is used first and the older one still works, so a new start does not
        // replace earlier states.
        QCOMPARE(callback("state=" + state + "&error=access_denied").body,
                 page(failedTarget("Google sign-in was cancelled (access_denied).")));
    }
}

void TestWebGoogle::startNotConfigured()
{
    // A panel with no [google] section, started without the clock shift.
    Panel bare("google_bare");
    QVERIFY(bare.ok());
    bare.addLogin("boss", kPassword);
    QVERIFY(bare.start());
    const HttpAnswer a = bare.get("/oauth/google/start", bare.signIn("boss", kPassword));
    // The refusal is plain text rather than a redirect, and it leaves no google audit row.
    QCOMPARE(a.status, 400);
    QCOMPARE(a.header("content-type"), QByteArray("text/plain; charset=utf-8"));
    QCOMPARE(a.body,
             QByteArray("Add client_id and client_secret under [google] in the config file first."));
    QCOMPARE(bare.sql("SELECT count(*) FROM kovo.audit_log WHERE action LIKE 'google%'"),
             QString("0"));
    QCOMPARE(bare.get("/api/google", bare.signIn("boss", kPassword)).json().value("configured"),
             QJsonValue(false));
}

void TestWebGoogle::callbackFails_data()
{
    QTest::addColumn<QString>("query"); // STATE stands for a fresh valid state
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("exchanges"); // requests the token server got

    // Without a usable state, the callback stops before any token exchange.
    QTest::newRow("no state") << "code=4/0Ab" << kExpired << 0;
    QTest::newRow("empty state") << "state=&code=4/0Ab" << kExpired << 0;
    QTest::newRow("unknown state") << "state=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA&code=4/0Ab"
                                   << kExpired << 0;
    // Google's error wins over the code sent beside it, so nothing is exchanged.
    QTest::newRow("error from Google") << "state=STATE&error=access_denied&code=4/0Ab"
                                       << "Google sign-in was cancelled (access_denied)." << 0;
    QTest::newRow("code refused") << "state=STATE&code=4/0Ab" << "Malformed auth code." << 1;
    // A valid state without a code still reaches the token endpoint once, and the fake's refusal
    // becomes the message.
    QTest::newRow("no code") << "state=STATE" << "Malformed auth code." << 1;
}

void TestWebGoogle::callbackFails()
{
    QFETCH(QString, query);
    QFETCH(QString, message);
    QFETCH(int, exchanges);
    // Routed before startState, so the rows with a valid state meet a refusing token endpoint.
    m_google->refuseCodes("Malformed auth code.");
    if (query.contains("STATE"))
        query.replace("STATE", startState());

    const HttpAnswer a = callback(query);
    // Failures still answer 200 with the HTML page, which sends the browser back with google_error
    // set.
    QCOMPARE(a.status, 200);
    QCOMPARE(a.header("content-type"), QByteArray("text/html; charset=utf-8"));
    QCOMPARE(a.body, page(failedTarget(message)));
    QCOMPARE(m_google->codesExchanged().size(), exchanges);
    // The row has no user id, the message as its error, and the loopback address the test connects
    // from.
    QCOMPARE(lastAudit(), "google_connect_failed|-|" + message + "|127.0.0.1");
    // The detail's keys, joined with commas: error is the only key stored.
    QCOMPARE(m_panel->sql("SELECT string_agg(k, ',') FROM (SELECT jsonb_object_keys(detail) k "
                          "FROM kovo.audit_log ORDER BY id DESC LIMIT 1) keys"),
             QString("error"));
    QCOMPARE(m_panel->sql("SELECT count(*) FROM kovo.engine_accounts"), QString("0"));
}

// Used up by its first callback, whatever came of it.
void TestWebGoogle::stateUsedOnce()
{
    m_google->refuseCodes("Malformed auth code.");
    const QString state = startState();
    QCOMPARE(callback("state=" + state + "&code=4/0Ab").body,
             page(failedTarget("Malformed auth code.")));
    // The failed first callback used up the state, so the second is refused before another
    // exchange; only one code ever reached the fake.
    QCOMPARE(callback("state=" + state + "&code=4/0Ab").body, page(failedTarget(kExpired)));
    QCOMPARE(m_google->codesExchanged(), QStringList{"4/0Ab"});
}

// States live in memory only: a restart forgets them.
void TestWebGoogle::stateForgottenOnRestart()
{
    const QString state = startState();
    QVERIFY(!state.isEmpty());
    // Restarted with the same environment and an unshifted clock, so the restart alone accounts
    // for the refusal.
    m_panel->stop();
    QVERIFY(m_panel->start(m_env));
    QCOMPARE(callback("state=" + state + "&error=access_denied").body,
             page(failedTarget(kExpired)));
}

// What Google sends back is carried percent-encoded in the address and
// escaped in the page; the audit row keeps the first 300 characters.
void TestWebGoogle::errorCarriedEscaped()
{
    const QString hostile = "\"><script>alert('x')</script>&amp;<é ü>";
    const QString message = "Google sign-in was cancelled (" + hostile + ").";
    // The error is put into the query percent-encoded, as a browser would carry it.
    HttpAnswer a = callback("state=" + startState() + "&error="
                            + QString::fromLatin1(QUrl::toPercentEncoding(hostile)));
    QCOMPARE(a.body, page(failedTarget(message)));
    QVERIFY(!a.body.contains("<script>"));
    // Takes the refresh target from the page, between url= and the closing quote, and decodes its
    // google_error back to the full message.
    const QString target = QString::fromUtf8(a.body).section("url=", 1).section('"', 0, 0);
    QCOMPARE(QUrl::fromPercentEncoding(target.section("google_error=", 1).toLatin1()), message);

    // 400 characters make a 431-character message: the page carries all of it, while the audit row
    // keeps its first 300.
    const QString longError = QString("e").repeated(400);
    const QString longMessage = "Google sign-in was cancelled (" + longError + ").";
    a = callback("state=" + startState() + "&error=" + longError);
    QCOMPARE(a.body, page(failedTarget(longMessage)));
    QCOMPARE(m_panel->sql("SELECT detail->>'error' FROM kovo.audit_log ORDER BY id DESC LIMIT 1"),
             longMessage.left(300));
}

// Ten minutes to come back; an expired state is gone once tried, and the
// next start clears out the expired ones.
void TestWebGoogle::stateExpires()
{
    const QString late = startState();
    const QString inTime = startState();
    // 599 seconds after the start is within the limit; 601 is past it.
    shiftClock(599);
    QCOMPARE(callback("state=" + inTime + "&error=access_denied").body,
             page(failedTarget("Google sign-in was cancelled (access_denied).")));
    shiftClock(601);
    QCOMPARE(callback("state=" + late + "&error=access_denied").body,
             page(failedTarget(kExpired)));
    // Back at the start's time, the late state is still refused, because trying it while expired
    // removed it.
    shiftClock(0);
    QCOMPARE(callback("state=" + late + "&error=access_denied").body,
             page(failedTarget(kExpired)));

    const QString purged = startState();
    shiftClock(601);
    // This start, made 601 seconds on, clears purged out, so purged is refused even back at shift
    // 0.
    QVERIFY(!startState().isEmpty());
    shiftClock(0);
    QCOMPARE(callback("state=" + purged + "&error=access_denied").body,
             page(failedTarget(kExpired)));
}

void TestWebGoogle::connected()
{
    // Listening starts before the callback, so the notification cannot be missed.
    kovo::test::NotifyListener listener(m_panel->db().name(), "kovo_sync");
    QVERIFY(listener.listening());
    const QSignalSpy& sync = listener.spy();

    m_google->grantCodes("owner@example.com");
    const HttpAnswer a = callback("state=" + startState() + "&code=4/0Ab");
    // Success sends the browser to the search page without google_error.
    QCOMPARE(a.body, page("/#/search"));
    QCOMPARE(lastAudit(), QString("google_connected|-|-|127.0.0.1"));
    QCOMPARE(m_google->codesExchanged(), QStringList{"4/0Ab"});
    // The notification may come after the answer, so it is awaited for up to 10 s.
    QTRY_VERIFY_WITH_TIMEOUT(!sync.isEmpty(), 10000);
    QCOMPARE(sync.first().at(0).toString(), QString("kovo_sync"));
    QCOMPARE(m_panel->get("/api/google", m_token).json().value("email").toString(),
             QString("owner@example.com"));
}

QTEST_GUILESS_MAIN(TestWebGoogle)
#include "tst_web_google.moc"
