// The Google client's consent address, settings and network waits; no call
// here reaches the database.

#include "FakeGoogle.h"

#include "analytics/Google.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "support/Files.h"
#include "support/StallWatch.h"

namespace google = kovo::analytics::google;
using kovo::test::Answer;
using kovo::test::FakeGoogle;

namespace {

const QString kSecret = "GOCSPX-test-secret";

// A client whose token endpoint is `token`.
google::Client clientFor(const QString& token)
{
    google::Client c;
    c.id = "123-test.apps.googleusercontent.com";
    c.secret = kSecret;
    c.redirectUri = "http://127.0.0.1:8095/oauth/google/callback";
    c.endpoints.token = token;
    return c;
}

} // namespace

class TestGoogleClient : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void fromSettings_data();
    void fromSettings();
    void consentAddress_data();
    void consentAddress();
    void waits_data();
    void waits();
    void timersRunWhileACallWaits();

private:
    kovo::test::TestCa m_ca;
};

void TestGoogleClient::initTestCase()
{
    // The test CA is trusted once for the process, so the TLS row can reach the fake over HTTPS.
    QVERIFY(m_ca.ok());
    m_ca.trust();
}

void TestGoogleClient::fromSettings_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QStringList>("expected"); // id, secret, redirect, token, revoke, sites, query
    QTest::addColumn<bool>("configured");

    const QString callback = "/oauth/google/callback";
    const QStringList google{"https://oauth2.googleapis.com/token",
                             "https://oauth2.googleapis.com/revoke",
                             "https://www.googleapis.com/webmasters/v3/sites",
                             "https://www.googleapis.com/webmasters/v3/sites"};
    const QString local = "http://127.0.0.1:8095" + callback;

    // With nothing set, id and secret are empty, the redirect falls back to the local callback and
    // all four endpoints are Google's, so the client is not configured.
    QTest::newRow("nothing set") << QByteArray() << (QStringList{"", "", local} + google) << false;
    // Quoted values are trimmed of spaces and of the escaped tab.
    QTest::newRow("trimmed")
        << QByteArray("[google]\nclient_id=\"  abc.apps \"\nclient_secret=\"\\tshh \"\n")
        << (QStringList{"abc.apps", "shh", local} + google) << true;
    // A whitespace-only id trims to empty, which leaves the client unconfigured even with a
    // secret.
    QTest::newRow("spaces only")
        << QByteArray("[google]\nclient_id=\"   \"\nclient_secret=shh\n")
        << (QStringList{"", "shh", local} + google) << false;
    // public_url is used unchanged: its trailing slash plus the callback's leading one gives a
    // double slash.
    QTest::newRow("public address as it stands")
        << QByteArray("[google]\nclient_id=a\nclient_secret=b\n[web]\npublic_url=https://panel.example/\n")
        << (QStringList{"a", "b", "https://panel.example/" + callback} + google) << true;
    // Each endpoint overrides Google's separately, the quoted revoke address is trimmed, and
    // endpoints alone do not make a client configured.
    QTest::newRow("own endpoints")
        << QByteArray("[google]\ntoken_url=http://127.0.0.1:1/t\nrevoke_url=\" http://127.0.0.1:1/r \"\n"
                      "sites_url=http://127.0.0.1:1/s\nquery_url=http://127.0.0.1:1/q\n")
        << QStringList{"", "", local, "http://127.0.0.1:1/t", "http://127.0.0.1:1/r",
                       "http://127.0.0.1:1/s", "http://127.0.0.1:1/q"}
        << false;
    // An empty or blank endpoint value falls back to Google's.
    QTest::newRow("empty endpoint keeps Google's")
        << QByteArray("[google]\ntoken_url=\nsites_url=\" \"\n")
        << (QStringList{"", "", local} + google) << false;
}

void TestGoogleClient::fromSettings()
{
    QFETCH(QByteArray, ini);
    QFETCH(QStringList, expected);
    QFETCH(bool, configured);
    QTemporaryDir dir;
    const QString path = dir.filePath("kovodesk.ini");
    QVERIFY(kovo::test::putFile(path, ini));
    // clientFrom reads every value from the ini file through QSettings.
    const google::Client c = google::clientFrom(QSettings(path, QSettings::IniFormat));
    const QStringList got{c.id,
                          c.secret,
                          c.redirectUri,
                          c.endpoints.token,
                          c.endpoints.revoke,
                          c.endpoints.sites,
                          c.endpoints.query};
    QCOMPARE(got, expected);
    QCOMPARE(c.configured(), configured);
}

void TestGoogleClient::consentAddress_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("redirect");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("expected");

    const QString auth = "https://accounts.google.com/o/oauth2/v2/auth?";
    // Spaces in the scope are encoded as %20, while ':' and '/' of the scope addresses stay as
    // they are.
    const QString scope =
        "scope=openid%20email%20https://www.googleapis.com/auth/webmasters.readonly";
    QTest::newRow("usual")
        << "123-abc.apps.googleusercontent.com" << "https://panel.example/oauth/google/callback"
        << "Q2xYc1Zr-_9w"
        << auth + "client_id=123-abc.apps.googleusercontent.com"
                  "&redirect_uri=https://panel.example/oauth/google/callback&response_type=code&"
               + scope + "&access_type=offline&prompt=consent&state=Q2xYc1Zr-_9w";
    // Each value is encoded so it cannot end its parameter or the query. In the id, space becomes
    // %20 and '&' becomes %26. In the redirect, '=' and '#' are encoded but '?' is kept. In the
    // state, '+', '=' and '%' are encoded, '/' and '?' are kept, and é becomes UTF-8 %C3%A9.
    QTest::newRow("characters that would change the query")
        << "a b&c" << "http://127.0.0.1:8095/oauth/google/callback?x=1#y"
        << QString::fromUtf8("s+t=u%v/w?é")
        << auth + "client_id=a%20b%26c"
                  "&redirect_uri=http://127.0.0.1:8095/oauth/google/callback?x%3D1%23y"
                  "&response_type=code&"
               + scope + "&access_type=offline&prompt=consent&state=s%2Bt%3Du%25v/w?%C3%A9";
    // Empty values still produce every parameter, in the same fixed order.
    QTest::newRow("unconfigured client")
        << "" << "" << ""
        << auth + "client_id=&redirect_uri=&response_type=code&" + scope
               + "&access_type=offline&prompt=consent&state=";
}

void TestGoogleClient::consentAddress()
{
    QFETCH(QString, id);
    QFETCH(QString, redirect);
    QFETCH(QString, state);
    QFETCH(QString, expected);
    google::Client c;
    c.id = id;
    c.secret = kSecret;
    c.redirectUri = redirect;
    QCOMPARE(google::authUrl(c, state), expected);
}

// Every wait ends in the Google error of the answer, or in the network's
// own; a call here stops at the code exchange, before any storage.
void TestGoogleClient::waits_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("token"); // token endpoint; empty: the fake's
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<int>("idleMs");
    QTest::addColumn<QString>("expected"); // "~text": contains text
    QTest::addColumn<int>("requests");

    const Answer refused = kovo::test::oauthError(400, "invalid_grant", "Malformed auth code.");
    Answer slow = refused;
    slow.trickleMs = 40; // the whole body takes far longer than the idle limit
    Answer silent;
    silent.silent = true;
    Answer late = refused;
    // The answer starts 1500 ms late, well beyond the 300 ms idle limit used in these rows.
    late.delayMs = 1500;

    QTest::newRow("Google's description") << false << "" << refused << 300
                                          << "Malformed auth code." << 1;
    QTest::newRow("Google's message")
        << false << "" << kovo::test::apiError(500, "Internal error encountered.") << 300
        << "Internal error encountered." << 1;
    // Without a message or description, the error falls back to a generic text containing server
    // replied.
    QTest::newRow("error object without a message")
        << false << "" << kovo::test::json({{"error", QJsonObject{{"code", 500}}}}, 500) << 300
        << "~server replied" << 1;
    QTest::newRow("error code alone")
        << false << "" << kovo::test::json({{"error", "invalid_request"}}, 400) << 300
        << "~server replied" << 1;
    QTest::newRow("over TLS with the test CA") << true << "" << refused << 300
                                               << "Malformed auth code." << 1;
    QTest::newRow("slow but moving") << false << "" << slow << 300 << "Malformed auth code." << 1;
    // The request did arrive, so one is recorded, and the error names the host and the idle limit
    // in seconds.
    QTest::newRow("no data for the idle limit")
        << false << "" << silent << 300 << "127.0.0.1 sent no data for 0.3 seconds" << 1;
    QTest::newRow("answer after the idle limit")
        << false << "" << late << 300 << "127.0.0.1 sent no data for 0.3 seconds" << 1;
    // The row relies on nothing listening on port 1; the connection is refused and the fake
    // records no request.
    QTest::newRow("nobody listening")
        << false << "http://127.0.0.1:1/token" << refused << 300 << "~refused" << 0;
    // Plain HTTP to a host other than this machine is refused before any connection, and the error
    // names the scheme and host.
    QTest::newRow("plain HTTP beyond this machine")
        << false << "http://192.0.2.7/token" << refused << 300
        << "http://192.0.2.7 is not an HTTPS address" << 0;
    QTest::newRow("a local file")
        << false << "file:///etc/hostname" << refused << 300
        << "file:// is not an HTTPS address" << 0;
}

void TestGoogleClient::waits()
{
    QFETCH(bool, tls);
    QFETCH(QString, token);
    QFETCH(Answer, answer);
    QFETCH(int, idleMs);
    QFETCH(QString, expected);
    QFETCH(int, requests);
    // Only the TLS row gives the fake the test CA's local certificate files.
    FakeGoogle fake(tls ? m_ca.local() : kovo::test::TlsFiles());
    // The idle limit runs on this thread, a trickle's pace on the server's:
    // a busy machine may stall either past the limit, and then the case runs
    // again until both kept pace.
    constexpr int kSlackMs = 100;
    QElapsedTimer tries;
    tries.start();
    QString result;
    for (;;) {
        // Clearing before each try keeps the request count and sentAt to the last attempt only.
        fake.clear();
        fake.route("/token", answer);
        const kovo::test::StallWatch watch;
        // Starting from just before the call, the first gap also counts the wait before the first
        // piece is sent.
        qint64 last = QDeadlineTimer::current().deadline();
        result = google::connect(clientFor(token.isEmpty() ? fake.endpoints().token : token), "4/0Ab",
                                 idleMs);
        qint64 widestGap = 0;
        // Only trickling answers are timed piece by piece; for the other rows widestGap stays 0.
        if (answer.trickleMs > 0) {
            for (const qint64 at : fake.sentAt()) {
                widestGap = qMax(widestGap, at - last);
                last = at;
            }
        }
        // With idleMs 300, kept needs test-thread stalls under 100 ms and every gap between pieces
        // under 200 ms. When timing was kept, a wrong result is a real failure.
        const bool kept = watch.widestMs() < kSlackMs && widestGap < idleMs - kSlackMs;
        const bool expectedResult = expected.startsWith('~')
                                        ? result.contains(expected.mid(1), Qt::CaseInsensitive)
                                        : result == expected;
        // The loop stops on a matching result, on kept timing, or after 120 s of tries, whichever
        // comes first.
        if (expectedResult || kept || tries.elapsed() >= 120000)
            break;
    }
    if (expected.startsWith('~'))
        QVERIFY2(result.contains(expected.mid(1), Qt::CaseInsensitive), qPrintable(result));
    else
        QCOMPARE(result, expected);
    // No error text may contain the client secret.
    QVERIFY(!result.contains(kSecret));
    QCOMPARE(fake.requests().size(), requests);
}

// A call waits in a nested event loop: timers fire meanwhile, and a second
// call started from one completes on its own, before the first.
void TestGoogleClient::timersRunWhileACallWaits()
{
    FakeGoogle fake;
    // The answer depends on the code sent: first is delayed 600 ms and any other code 50 ms.
    fake.route("/token", [](const kovo::test::HttpRequest& r) {
        const QString code = kovo::test::formFields(r.body).value("code");
        Answer a = kovo::test::oauthError(400, "invalid_grant", "answer to " + code);
        a.delayMs = code == "first" ? 600 : 50;
        return a;
    });
    const google::Client client = clientFor(fake.endpoints().token);

    int ticks = 0;
    QStringList finished;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        // On the third 20 ms tick, a second connect starts inside the first call's wait. Its 50 ms
        // answer arrives well before the first's 600 ms one.
        if (++ticks == 3)
            finished.append(google::connect(client, "second"));
    });
    timer.start(20);
    finished.append(google::connect(client, "first"));
    timer.stop();

    // More than three ticks show the timer kept firing after the nested call began.
    QVERIFY2(ticks > 3, qPrintable(QString::number(ticks)));
    // The second call returns first, while the first is still waiting, so its result is appended
    // first.
    QCOMPARE(finished, (QStringList{"answer to second", "answer to first"}));
}

QTEST_GUILESS_MAIN(TestGoogleClient)
#include "tst_google_client.moc"
