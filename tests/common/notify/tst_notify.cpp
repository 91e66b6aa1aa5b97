// Notification settings, message texts and webhook delivery, against local
// receivers; the mail channel as far as send() decides about it.

#include "NotifyServers.h"
#include "support/Files.h"
#include "support/TestDb.h"

#include "common/Notify.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QLocale>
#include <QRegularExpression>
#include <QSettings>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

using kovo::notify::Config;
using kovo::notify::Message;
using kovo::test::HttpRequest;
using kovo::test::ScriptedSmtp;
using kovo::test::SmtpScript;
using kovo::test::WebhookReceiver;

namespace {

// The three kinds of message, as the collector and the panel make them.
Message messageFor(const QString& which, qint64 openSeconds = 3900)
{
    // Every name other than "test" gives the disk alert, and only "cleared" marks it as cleared.
    // The default of 3900 s is 1 h 5 min, the duration the cleared texts below expect.
    if (which == QLatin1String("test"))
        return {"test", "", "Test notification", false, 0};
    return {"disk", "/", "Disk / is 93% full", which == QLatin1String("cleared"), openSeconds};
}

// QJsonObject keeps its keys sorted, which is why the expected strings list "channel", "error" and
// "ok" in alphabetical order.
QString compact(const QJsonArray& a)
{
    return QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact));
}

QString compact(const QJsonObject& o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// Long enough for a TLS handshake on a busy machine, short enough to wait
// out a silent receiver.
constexpr int kWaitMs = 3000;

// Uses the C locale and a minute-resolution format with the time zone abbreviation, to match the
// "Time:" line in message bodies byte for byte.
QString minuteNow()
{
    return QLocale::c().toString(QDateTime::currentDateTime(), "yyyy-MM-dd HH:mm t");
}

} // namespace

// QTest pairs each _data slot with the slot of the same name and runs initTestCase before any of
// them.
class TestNotify : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void load_data();
    void load();
    void describe_data();
    void describe();
    void webhook_data();
    void webhook();
    void durations_data();
    void durations();
    void webhookFailures_data();
    void webhookFailures();
    void sendReportsEachChannel_data();
    void sendReportsEachChannel();
    void localRelayOnly_data();
    void localRelayOnly();

private:
    // One message sent to the plain receiver, which answers with `status`.
    struct Delivery {
        // This is what send() returns, one object per channel it tried.
        QJsonArray results;
        QList<HttpRequest> requests;
        QString minutes[2]; // local time before and after sending, as the body writes it
        qint64 from = 0;    // seconds since the epoch, before and after
        qint64 to = 0;
        // `expected` with {time} and {at} put in as `body` has them, when
        // they lie within the sending.
        QByteArray fill(QByteArray expected, const QByteArray& body) const;
    };
    // The default status is 200. Any other status holds only for this one send(), because
    // deliver() restores 200 afterwards.
    Delivery deliver(const Config& config, const Message& message, int status = 200);

    QTemporaryDir m_dir;
    kovo::test::TestCa m_ca;
    // A single plain HTTP receiver is shared by all rows; deliver() and sendReportsEachChannel
    // reset its requests or status around each use.
    std::unique_ptr<WebhookReceiver> m_plain;
};

void TestNotify::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(m_ca.ok());
    // The CA is trusted before any receiver is made, so the https rows of webhookFailures can
    // succeed when the certificate name matches.
    m_ca.trust();
    m_plain = std::make_unique<WebhookReceiver>();
}

void TestNotify::load_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QVariant>("expected");

    // Converts the C strings so that every row matches the column types. The expected value is
    // whatever QVariant the row passes in.
    const auto row = [](const char* name, const char* ini, const char* field, const QVariant& v) {
        QTest::newRow(name) << QByteArray(ini) << QString(field) << v;
    };
    // Rows with an empty ini show the defaults: the machine's own name, format ntfy, security ssl
    // and port 465.
    row("host: machine name", "", "host", QSysInfo::machineHostName());
    row("host: set", "[notify]\nhost_name=box1\n", "host", "box1");
    row("panel: none", "", "panelUrl", "");
    row("panel: empty key", "[web]\npublic_url=\n", "panelUrl", "");
    row("panel: appended", "[web]\npublic_url=https://panel.example\n", "panelUrl",
        "https://panel.example/#/health");
    // A trailing slash is not trimmed, which gives "//#/health".
    row("panel: slash kept", "[web]\npublic_url=https://panel.example/\n", "panelUrl",
        "https://panel.example//#/health");
    row("webhook: none", "", "webhookUrl", "");
    row("format: ntfy", "", "webhookFormat", "ntfy");
    row("format: as written", "[notify]\nwebhook_format=Slack\n", "webhookFormat", "Slack");
    row("smtp host: none", "", "smtpHost", "");
    row("security: ssl", "", "smtpSecurity", "ssl");
    row("port: ssl", "", "smtpPort", 465);
    row("port: starttls", "[notify]\nsmtp_security=starttls\n", "smtpPort", 587);
    row("port: none", "[notify]\nsmtp_security=none\n", "smtpPort", 25);
    // Security is compared case-sensitively: "SSL" is not treated as ssl and gets port 25, like
    // none.
    row("port: other case", "[notify]\nsmtp_security=SSL\n", "smtpPort", 25);
    row("port: set", "[notify]\nsmtp_security=starttls\nsmtp_port=2525\n", "smtpPort", 2525);
    row("user", "[notify]\nsmtp_user=alerts@box.example\n", "smtpUser", "alerts@box.example");
    row("password", "[notify]\nsmtp_password=\"p w\"\n", "smtpPassword", "p w");
    row("from: none", "", "mailFrom", "");
    // With no mail_from, the sender falls back to smtp_user.
    row("from: the user", "[notify]\nsmtp_user=alerts@box.example\n", "mailFrom",
        "alerts@box.example");
    row("from: set", "[notify]\nsmtp_user=u\nmail_from=alerts@box.example\n", "mailFrom",
        "alerts@box.example");
    row("to: none", "", "mailTo", QStringList());
    row("to: empty", "[notify]\nmail_to=\n", "mailTo", QStringList());
    // QSettings reads an unquoted value that contains commas as a string list. The quoted row
    // below arrives as one string instead, so both paths must yield the same trimmed list without
    // empty entries.
    row("to: list", "[notify]\nmail_to=a@x.example, b@x.example\n", "mailTo",
        QStringList{"a@x.example", "b@x.example"});
    row("to: list with gaps", "[notify]\nmail_to=a@x.example,, b@x.example,\n", "mailTo",
        QStringList{"a@x.example", "b@x.example"});
    row("to: quoted text", "[notify]\nmail_to=\" a@x.example , ,b@x.example ,,\"\n", "mailTo",
        QStringList{"a@x.example", "b@x.example"});
    row("to: one", "[notify]\nmail_to=a@x.example\n", "mailTo", QStringList{"a@x.example"});
}

void TestNotify::load()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, field);
    QFETCH(QVariant, expected);
    const QString path = m_dir.filePath(QStringLiteral("notify.ini"));
    QVERIFY(kovo::test::putFile(path, ini));
    // Each row rewrites the same file before it is loaded.
    const Config c = kovo::notify::load(QSettings(path, QSettings::IniFormat));
    const QVariantMap fields{
        {"host", c.host},
        {"panelUrl", c.panelUrl},
        {"webhookUrl", c.webhookUrl},
        {"webhookFormat", c.webhookFormat},
        {"smtpHost", c.smtpHost},
        {"smtpPort", c.smtpPort},
        {"smtpSecurity", c.smtpSecurity},
        {"smtpUser", c.smtpUser},
        {"smtpPassword", c.smtpPassword},
        {"mailFrom", c.mailFrom},
        {"mailTo", c.mailTo},
    };
    // Guards against a misspelt field column, which would otherwise compare an invalid QVariant
    // with the expected value.
    QVERIFY(fields.contains(field));
    QCOMPARE(fields.value(field), expected);
}

void TestNotify::describe_data()
{
    QTest::addColumn<QString>("webhookUrl");
    QTest::addColumn<QString>("smtpHost");
    QTest::addColumn<QStringList>("mailTo");
    QTest::addColumn<QString>("expected");

    const QStringList two{"a@x.example", "b@x.example"};
    // Mail is described only when it has both a server and recipients. The webhook is described by
    // the format and the URL's host alone: the user, password, port, path and query of the "host
    // only" row are left out.
    QTest::newRow("nothing") << ""
                             << "" << QStringList() << "{}";
    QTest::newRow("webhook") << "https://ntfy.sh/kovo-alerts"
                             << "" << QStringList() << "{\"webhook\":\"ntfy · ntfy.sh\"}";
    QTest::newRow("webhook: host only")
        << "https://kovo:pw@hooks.example:8443/services/T0/B0/secret?k=1"
        << "" << QStringList() << "{\"webhook\":\"ntfy · hooks.example\"}";
    QTest::newRow("mail") << ""
                          << "mail.example" << two
                          << "{\"email\":\"to a@x.example, b@x.example via mail.example:587\"}";
    QTest::newRow("mail: no recipients") << ""
                                         << "mail.example" << QStringList() << "{}";
    QTest::newRow("mail: no server") << ""
                                     << "" << two << "{}";
    // With both channels set, "email" comes before "webhook" because of the sorted keys.
    QTest::newRow("both") << "http://127.0.0.1:9/x"
                          << "localhost" << QStringList{"a@x.example"}
                          << "{\"email\":\"to a@x.example via localhost:587\","
                             "\"webhook\":\"ntfy · 127.0.0.1\"}";
}

void TestNotify::describe()
{
    QFETCH(QString, webhookUrl);
    QFETCH(QString, smtpHost);
    QFETCH(QStringList, mailTo);
    QFETCH(QString, expected);
    Config c;
    c.webhookUrl = webhookUrl;
    c.webhookFormat = "ntfy";
    c.smtpHost = smtpHost;
    c.smtpPort = 587;
    c.mailTo = mailTo;
    QCOMPARE(compact(kovo::notify::describe(c)), expected);
}

TestNotify::Delivery TestNotify::deliver(const Config& config, const Message& message, int status)
{
    // Clearing first means the request count seen afterwards covers only this send.
    m_plain->clear();
    m_plain->answerWith(status);
    Delivery d;
    // Both the minute text and the epoch seconds are taken on each side of send(), so that a
    // minute boundary or a slow send still leaves a window the body's values must fall within.
    d.minutes[0] = minuteNow();
    d.from = QDateTime::currentSecsSinceEpoch();
    d.results = kovo::notify::send(config, message);
    d.to = QDateTime::currentSecsSinceEpoch();
    d.minutes[1] = minuteNow();
    d.requests = m_plain->requests();
    m_plain->answerWith(200);
    return d;
}

QByteArray TestNotify::Delivery::fill(QByteArray expected, const QByteArray& body) const
{
    // An "at" value from the body replaces {at} only when it lies between from and to. Otherwise
    // the placeholder stays and the comparison fails.
    const QRegularExpressionMatch at =
        QRegularExpression("\"at\":(\\d+)").match(QString::fromUtf8(body));
    if (at.hasMatch() && at.captured(1).toLongLong() >= from && at.captured(1).toLongLong() <= to)
        expected.replace("{at}", at.captured(1).toUtf8());
    // Tries the minute from before and the minute from after sending. For example, if sending
    // starts at 12:59:59 and the body says 13:00, minutes[1] matches.
    for (const QString& minute : minutes) {
        const QByteArray filled = QByteArray(expected).replace("{time}", minute.toUtf8());
        if (filled == body)
            return filled;
    }
    // When neither minute matches, the later one is filled in, so a failing comparison shows a
    // complete expected text.
    return expected.replace("{time}", minutes[1].toUtf8());
}

void TestNotify::webhook_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("which");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("panelUrl");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QStringList>("headers"); // the ntfy headers, "Name: value"
    QTest::addColumn<QByteArray>("payload");

    const QString panel = "https://panel.example/#/health";
    const QByteArray text = "text/plain; charset=utf-8";
    const QByteArray json = "application/json";
    QTest::newRow("ntfy test")
        << "ntfy"
        << "test"
        << "box1"
        << "" << text
        << QStringList{"Title: [box1] Test notification", "Priority: default", "Tags: bell"}
        << QByteArray("This is a test from Kovodesk on box1. Notifications reach you here.\n\n"
                      "Time: {time}");
    QTest::newRow("ntfy open") << "ntfy"
                               << "open"
                               << "box1" << panel << text
                               << QStringList{"Title: [box1] Disk / is 93% full", "Priority: high",
                                              "Tags: warning", "Click: " + panel}
                               << QByteArray("Disk / is 93% full on box1.\n\nTime: {time}\n"
                                             "Server health: https://panel.example/#/health");
    QTest::newRow("ntfy cleared")
        << "ntfy"
        << "cleared"
        << "bøx"
        << "" << text
        << QStringList{"Title: [bøx] Cleared: Disk / is 93% full", "Priority: default",
                       "Tags: white_check_mark"}
        << QByteArray("Back to normal after 1 h 5 min. The alert was: Disk / is 93% full.\n\n"
                      "Time: {time}");
    // CR and LF become spaces in headers ("box\r\n1" gives "box  1", with two spaces), while the
    // body keeps them unchanged.
    QTest::newRow("ntfy: line breaks kept out of headers")
        << "ntfy"
        << "open"
        << "box\r\n1"
        << "https://panel.example/\n#/health" << text
        << QStringList{"Title: [box  1] Disk / is 93% full", "Priority: high", "Tags: warning",
                       "Click: https://panel.example/ #/health"}
        << QByteArray("Disk / is 93% full on box\r\n1.\n\nTime: {time}\n"
                      "Server health: https://panel.example/\n#/health");
    // Slack text is bolded with single asterisks and has no panel line because panelUrl is empty;
    // newlines appear escaped as JSON.
    QTest::newRow("slack open")
        << "slack"
        << "open"
        << "box1"
        << "" << json << QStringList()
        << QByteArray("{\"text\":\"*[box1] Disk / is 93% full*\\nDisk / is 93% full on box1.\\n\\n"
                      "Time: {time}\"}");
    // Discord uses a "content" key and double asterisks, and includes the "Server health" line
    // when a panel URL is set.
    QTest::newRow("discord cleared")
        << "discord"
        << "cleared"
        << "box1" << panel << json << QStringList()
        << QByteArray(
               "{\"content\":\"**[box1] Cleared: Disk / is 93% full**\\nBack to normal after "
               "1 h 5 min. The alert was: Disk / is 93% full.\\n\\nTime: {time}\\n"
               "Server health: https://panel.example/#/health\"}");
    // The generic JSON for a test message has an empty subject and url, and its status is "open".
    QTest::newRow("generic test")
        << "json"
        << "test"
        << "box1"
        << "" << json << QStringList()
        << QByteArray(
               "{\"at\":{at},\"host\":\"box1\",\"kind\":\"test\",\"message\":\"This is a test "
               "from Kovodesk on box1. Notifications reach you here.\\n\\nTime: {time}\","
               "\"status\":\"open\",\"subject\":\"\",\"title\":\"[box1] Test notification\","
               "\"url\":\"\"}");
    // The format is matched case-sensitively, so "Slack" falls through to the generic JSON.
    QTest::newRow("generic: Slack is not slack")
        << "Slack"
        << "cleared"
        << "box1" << panel << json << QStringList()
        << QByteArray(
               "{\"at\":{at},\"host\":\"box1\",\"kind\":\"disk\",\"message\":\"Back to normal "
               "after 1 h 5 min. The alert was: Disk / is 93% full.\\n\\nTime: {time}\\n"
               "Server health: https://panel.example/#/health\",\"status\":\"cleared\","
               "\"subject\":\"/\",\"title\":\"[box1] Cleared: Disk / is 93% full\","
               "\"url\":\"https://panel.example/#/health\"}");
}

void TestNotify::webhook()
{
    QFETCH(QString, format);
    QFETCH(QString, which);
    QFETCH(QString, host);
    QFETCH(QString, panelUrl);
    QFETCH(QByteArray, contentType);
    QFETCH(QStringList, headers);
    QFETCH(QByteArray, payload);
    Config c;
    c.host = host;
    c.panelUrl = panelUrl;
    c.webhookFormat = format;
    // The path and query must reach the receiver as written.
    c.webhookUrl = m_plain->url("127.0.0.1", "/kovo/alerts?x=1");
    const Delivery d = deliver(c, messageFor(which));
    QCOMPARE(compact(d.results), QStringLiteral("[{\"channel\":\"webhook\",\"ok\":true}]"));
    QCOMPARE(d.requests.size(), 1);
    const HttpRequest& r = d.requests.first();
    QCOMPARE(r.body, d.fill(payload, r.body));
    QCOMPARE(r.method, QByteArray("POST"));
    QCOMPARE(r.target, QByteArray("/kovo/alerts?x=1"));
    QCOMPARE(r.header("Content-Type"), contentType);
    QStringList got;
    // Only the four ntfy headers are gathered, in a fixed order, so an absent Click header simply
    // does not appear; the JSON rows expect none of them.
    for (const char* name : {"Title", "Priority", "Tags", "Click"})
        if (r.has(name))
            got << QString::fromLatin1(name) + ": " + QString::fromUtf8(r.header(name));
    QCOMPARE(got, headers);
}

void TestNotify::durations_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("lasted");
    // Under two minutes the text reads "1 min"; whole minutes are then rounded down. From one hour
    // on, hours and minutes are shown, and from one day on, days and hours, with the minutes
    // dropped and "days" kept even for 1.
    QTest::newRow("0 s") << qint64(0) << "1 min";
    QTest::newRow("59 s") << qint64(59) << "1 min";
    QTest::newRow("119 s") << qint64(119) << "1 min";
    QTest::newRow("120 s") << qint64(120) << "2 min";
    QTest::newRow("3599 s") << qint64(3599) << "59 min";
    QTest::newRow("1 h") << qint64(3600) << "1 h 0 min";
    QTest::newRow("1 h 1 min") << qint64(3660) << "1 h 1 min";
    QTest::newRow("just under a day") << qint64(86399) << "23 h 59 min";
    QTest::newRow("1 day") << qint64(86400) << "1 days 0 h";
    QTest::newRow("25 h") << qint64(90000) << "1 days 1 h";
    QTest::newRow("2 days 7 h 59 min") << qint64(2 * 86400 + 7 * 3600 + 3599) << "2 days 7 h";
}

void TestNotify::durations()
{
    QFETCH(qint64, seconds);
    QFETCH(QString, lasted);
    Config c;
    c.host = "box1";
    c.webhookFormat = "ntfy";
    c.webhookUrl = m_plain->url("127.0.0.1", "/t");
    // The cleared message carries the row's duration in place of the default 3900 s.
    const Delivery d = deliver(c, messageFor("cleared", seconds));
    QCOMPARE(d.requests.size(), 1);
    const QByteArray body = d.requests.first().body;
    QCOMPARE(body, d.fill("Back to normal after " + lasted.toUtf8()
                              + ". The alert was: Disk / is 93% full.\n\nTime: {time}",
                          body));
}

void TestNotify::webhookFailures_data()
{
    // plain is a receiver without TLS, local has a certificate from the test CA, wrong has one for
    // another name, and self is self-signed.
    QTest::addColumn<QString>("receiver"); // plain, local, wrong, self; gone: none; bare: no scheme
    QTest::addColumn<int>("status");       // 0: never answers
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("error"); // empty: delivered

    QTest::newRow("404") << "plain" << 404 << "127.0.0.1"
                         << "127.0.0.1: HTTP 404";
    QTest::newRow("500") << "plain" << 500 << "127.0.0.1"
                         << "127.0.0.1: HTTP 500";
    QTest::newRow("silence") << "plain" << 0 << "127.0.0.1"
                             << "127.0.0.1: timed out";
    QTest::newRow("nobody listens") << "gone" << 200 << "127.0.0.1"
                                    << "127.0.0.1: connection refused";
    QTest::newRow("no scheme") << "bare" << 200 << "127.0.0.1"
                               << "(no host): unsupported URL scheme";
    QTest::newRow("https") << "local" << 200 << "localhost"
                           << "";
    QTest::newRow("https 403") << "local" << 403 << "localhost"
                               << "localhost: HTTP 403";
    QTest::newRow("https: wrong name") << "wrong" << 200 << "localhost"
                                       << "localhost: TLS handshake failed: The host name did not "
                                          "match any of the valid hosts for "
                                          "this certificate";
    QTest::newRow("https: self-signed")
        << "self" << 200 << "localhost"
        << "localhost: TLS handshake failed: The certificate is self-signed, and untrusted";
}

void TestNotify::webhookFailures()
{
    QFETCH(QString, receiver);
    QFETCH(int, status);
    QFETCH(QString, host);
    QFETCH(QString, error);
    // Only local, wrong and self get TLS files; every other receiver runs plain HTTP.
    const kovo::test::TlsFiles tls = receiver == "local"   ? m_ca.local()
                                     : receiver == "wrong" ? m_ca.wrongName()
                                     : receiver == "self"  ? m_ca.selfSigned()
                                                           : kovo::test::TlsFiles();
    // A receiver of its own for each row, so that its TLS can vary and the "gone" row can destroy
    // it without touching m_plain.
    auto server = std::make_unique<WebhookReceiver>(tls);
    server->answerWith(status);
    Config c;
    c.host = "box1";
    c.webhookFormat = "slack";
    // The URL is the receiver's credential: no part of it but the host may
    // reach a log or a reply.
    c.webhookUrl = server->url(host, "/services/T0/B0/secret-token?key=secret-key");
    c.webhookUrl.replace("://", "://kovo:secret-pw@");
    // The URL is taken first and the server is then destroyed, so nothing listens on that port and
    // the connection is refused.
    if (receiver == "gone")
        server.reset();
    // Without a scheme the URL yields no host, hence the "(no host)" in the error.
    if (receiver == "bare")
        c.webhookUrl = "hooks.example/services/T0/B0/secret-token";

    kovo::test::LogCapture log;
    // kWaitMs bounds the wait, so the silence row ends after about 3 s with "timed out".
    const QJsonArray results = kovo::notify::send(c, messageFor("open"), kWaitMs);
    // The ok flag follows from whether an error is expected, and "error" is present only on
    // failure, matching the result shape of send().
    QJsonObject want{{"channel", "webhook"}, {"ok", error.isEmpty()}};
    if (!error.isEmpty())
        want.insert("error", error);
    QCOMPARE(compact(results), compact(QJsonArray{want}));
    if (error.isEmpty())
        QCOMPARE(log.lines(), QStringList());
    else
        QCOMPARE(log.lines(), QStringList{"notify: webhook failed: " + error});
    // Every log line is checked, successful rows included.
    for (const QString& line : log.lines())
        QVERIFY2(!line.contains("secret"), qPrintable(line));
}

void TestNotify::sendReportsEachChannel_data()
{
    QTest::addColumn<int>("webhookStatus");    // -1: no webhook
    QTest::addColumn<QString>("smtpHost");     // empty: no mail
    QTest::addColumn<QByteArray>("mailReply"); // the server's answer to MAIL FROM
    QTest::addColumn<QString>("results");
    QTest::addColumn<QStringList>("logged");

    // This is the message send() gives for a server it will not use without encryption.
    const QString relay = "smtp_security=none is only allowed for a relay on this machine";
    QTest::newRow("nothing configured") << -1 << "" << QByteArray() << "[]" << QStringList();
    QTest::newRow("webhook only") << 200 << "" << QByteArray()
                                  << "[{\"channel\":\"webhook\",\"ok\":true}]" << QStringList();
    QTest::newRow("mail only") << -1 << "localhost" << QByteArray()
                               << "[{\"channel\":\"email\",\"ok\":true}]" << QStringList();
    QTest::newRow("both delivered") << 200 << "127.0.0.1" << QByteArray()
                                    << "[{\"channel\":\"webhook\",\"ok\":true},"
                                       "{\"channel\":\"email\",\"ok\":true}]"
                                    << QStringList();
    // A failing webhook does not stop the mail, and the results keep the order webhook, then
    // email.
    QTest::newRow("webhook fails, mail still sent")
        << 500 << "localhost" << QByteArray()
        << "[{\"channel\":\"webhook\",\"error\":\"127.0.0.1: HTTP 500\",\"ok\":false},"
           "{\"channel\":\"email\",\"ok\":true}]"
        << QStringList{"notify: webhook failed: 127.0.0.1: HTTP 500"};
    // mail.example with security none is refused before any connection is made, giving the relay
    // error.
    QTest::newRow("both fail")
        << 502 << "mail.example" << QByteArray()
        << "[{\"channel\":\"webhook\",\"error\":\"127.0.0.1: HTTP 502\",\"ok\":false},"
           "{\"channel\":\"email\",\"error\":\""
               + relay + "\",\"ok\":false}]"
        << QStringList{"notify: webhook failed: 127.0.0.1: HTTP 502",
                       "notify: email failed: " + relay};
    // The scripted 550 comes back as the error text without its CR LF.
    QTest::newRow("mail refused")
        << 200 << "localhost" << QByteArray("550 5.7.1 relaying denied\r\n")
        << "[{\"channel\":\"webhook\",\"ok\":true},"
           "{\"channel\":\"email\",\"error\":\"550 5.7.1 relaying denied\",\"ok\":false}]"
        << QStringList{"notify: email failed: 550 5.7.1 relaying denied"};
}

void TestNotify::sendReportsEachChannel()
{
    QFETCH(int, webhookStatus);
    QFETCH(QString, smtpHost);
    QFETCH(QByteArray, mailReply);
    QFETCH(QString, results);
    QFETCH(QStringList, logged);
    SmtpScript script;
    // The script overrides MAIL only in the refusal row; everything else gets the usual replies.
    if (!mailReply.isEmpty())
        script.replies.insert("MAIL", mailReply);
    // The SMTP server is made for every row so that c.smtpPort is a listening port; rows without
    // mail leave smtpHost empty, so send() never uses it.
    ScriptedSmtp smtp(script);
    Config c;
    c.host = "box1";
    c.webhookFormat = "ntfy";
    if (webhookStatus >= 0) {
        m_plain->answerWith(webhookStatus);
        c.webhookUrl = m_plain->url("127.0.0.1", "/t");
    }
    c.smtpHost = smtpHost;
    c.smtpPort = smtp.port();
    c.smtpSecurity = "none";
    c.mailFrom = "alerts@box.example";
    c.mailTo = QStringList{"ops@x.example"};

    kovo::test::LogCapture log;
    QCOMPARE(compact(kovo::notify::send(c, messageFor("open"))), results);
    QCOMPARE(log.lines(), logged);
    // Restores the shared receiver for later tests, whatever status this row set.
    m_plain->answerWith(200);
}

void TestNotify::localRelayOnly_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("security");
    QTest::addColumn<bool>("allowed");

    QTest::newRow("localhost") << "localhost"
                               << "none" << true;
    QTest::newRow("127.0.0.1") << "127.0.0.1"
                               << "none" << true;
    QTest::newRow("unknown security counts as none") << "127.0.0.1"
                                                     << "tls" << true;
    QTest::newRow("empty security counts as none") << "localhost"
                                                   << "" << true;
    QTest::newRow("LOCALHOST") << "LOCALHOST"
                               << "none" << false;
    QTest::newRow("localhost.") << "localhost."
                                << "none" << false;
    QTest::newRow("127.0.0.2") << "127.0.0.2"
                               << "none" << false;
    QTest::newRow("::1") << "::1"
                         << "none" << false;
    QTest::newRow("remote") << "mail.example"
                            << "none" << false;
    QTest::newRow("remote, NONE") << "mail.example"
                                  << "NONE" << false;
    QTest::newRow("remote, Starttls") << "mail.example"
                                      << "Starttls" << false;
}

void TestNotify::localRelayOnly()
{
    QFETCH(QString, host);
    QFETCH(QString, security);
    QFETCH(bool, allowed);
    // Braces avoid the declaration being parsed as a function, which parentheses around
    // SmtpScript() would cause.
    ScriptedSmtp smtp{SmtpScript()};
    Config c;
    c.host = "box1";
    c.smtpHost = host;
    c.smtpPort = smtp.port();
    c.smtpSecurity = security;
    c.mailFrom = "alerts@box.example";
    c.mailTo = QStringList{"ops@x.example"};
    kovo::test::LogCapture log;
    const QJsonArray results = kovo::notify::send(c, messageFor("test"));
    if (allowed) {
        QCOMPARE(compact(results), QStringLiteral("[{\"channel\":\"email\",\"ok\":true}]"));
        // transcript() waits for the client to disconnect. The first line shows that EHLO uses the
        // machine's own name, not c.host.
        QCOMPARE(smtp.transcript().value(0), "EHLO " + QSysInfo::machineHostName().toUtf8());
    } else {
        QCOMPARE(compact(results),
                 QStringLiteral("[{\"channel\":\"email\",\"error\":\"smtp_security=none is only "
                                "allowed for a relay on this machine\",\"ok\":false}]"));
        // Zero connections shows the refusal happens before any connection attempt.
        QCOMPARE(smtp.connections(), 0);
    }
}

// Runs the tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestNotify)
#include "tst_notify.moc"
