// The mail client: its dialogue with a scripted server (plain, STARTTLS,
// implicit TLS, wrong certificates, refusals and silence at each step), the
// exact message bytes, and one real server (aiosmtpd) that takes the mail.

#include "NotifyServers.h"
#include "support/Files.h"
#include "support/Program.h"

#include "common/Notify.h"
#include "common/Smtp.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

using kovo::notify::Config;
using kovo::notify::Smtp;
using kovo::test::ScriptedSmtp;
using kovo::test::SmtpScript;
using kovo::test::TlsFiles;

// Drives the mail client against scripted servers and one real server, and checks what it sends
// byte for byte. dialogue runs each scripted server, then fills the placeholders {hello}, {auth},
// {message} and {port} before it compares the returned error and the recorded transcript. message
// fixes the time zone with TimeZone and fills the Date and Message-ID slots through withDateAndId.
// realServer sends through the full notify path to the aiosmtpd process that initTestCase starts,
// then reads the mail and envelope files that process stores. initTestCase trusts the test CA
// before any TLS row runs, and tlsFor picks which of its certificates a scripted server presents;
// the macro here lets SmtpScript serve as a data column.
Q_DECLARE_METATYPE(SmtpScript)

namespace {

// Long enough for a TLS handshake on this machine, short enough to wait out
// the silent servers.
constexpr int kWaitMs = 3000;

// One address serves as the mail sender in mailConfig, as the sign-in name and as the aiosmtpd
// account, so realServer expects it both as from and as login.
const QByteArray kUser = "alerts@box.example";
// Holds a non-ASCII letter and a space, so the hand-made kAuth line fixes how both must be
// encoded.
const QString kPassword = QStringLiteral("päss word");
// AUTH PLAIN of the user and password above, worked out by hand.
const QByteArray kAuth = "AUTH PLAIN AGFsZXJ0c0Bib3guZXhhbXBsZQBww6RzcyB3b3Jk";

// The test expects EHLO to name this machine's host name, not the configured host box1.
QByteArray hello()
{
    return "EHLO " + QSysInfo::machineHostName().toUtf8();
}

// Points the client at the local test server with two recipients, so every plain transcript has
// two RCPT lines; rows that sign in set smtpUser and smtpPassword themselves.
Config mailConfig(const QString& security, quint16 port)
{
    Config c;
    c.host = "box1";
    c.smtpHost = "localhost";
    c.smtpPort = port;
    c.smtpSecurity = security;
    c.mailFrom = "alerts@box.example";
    c.mailTo = QStringList{"a@x.example", "b@x.example"};
    return c;
}

// Base64 in lines of 76, as a mail body.
QByteArray bodyLines(const QByteArray& text)
{
    // For example, 120 base64 characters become a line of 76 and a line of 44, each ended by CRLF;
    // empty text gives an empty result because the loop never runs.
    const QByteArray b = text.toBase64();
    QByteArray lines;
    for (int i = 0; i < b.size(); i += 76)
        lines += b.mid(i, 76) + "\r\n";
    return lines;
}

// Checks the Date and Message-ID lines of `message`, whose offset must be
// `offset`, and puts them into `expected` in place of {date} and {id}.
QByteArray withDateAndId(QByteArray expected, const QByteArray& message, const QByteArray& offset)
{
    // Group 1 is the date and time and group 2 the offset; group 0 also takes the CRLF on both
    // sides, so the replacement below drops 8 leading characters ("\r\nDate: ") and 10 in all.
    static const QRegularExpression date("\r\nDate: ([A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
                                         "\\d\\d:\\d\\d:\\d\\d) ([+-]\\d{4})\r\n");
    // Accepts only a lowercase version-4 UUID before the @ sign; the domain after it stays in the
    // expected text and is checked by the caller's comparison.
    static const QRegularExpression id(
        "\r\nMessage-ID: <([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})@");
    const QString text = QString::fromUtf8(message);
    const QRegularExpressionMatch d = date.match(text);
    const QRegularExpressionMatch i = id.match(text);
    // On any mismatch the {date} and {id} placeholders stay in, so the caller's comparison fails
    // and prints both messages.
    if (!d.hasMatch() || !i.hasMatch() || d.captured(2).toUtf8() != offset)
        return expected;
    // The C locale parses English day and month names whatever the process locale is.
    const QDateTime sent = QLocale::c().toDateTime(d.captured(1), "ddd, dd MMM yyyy HH:mm:ss");
    // Both times are local times in the zone the caller set, and a gap of more than two minutes
    // counts as a wrong date.
    if (qAbs(sent.secsTo(QDateTime::currentDateTime())) > 120)
        return expected;
    // Keeps only the text between "Date: " and the closing CRLF, offset included.
    expected.replace("{date}", d.captured(0).mid(8, d.captured(0).size() - 10).toUtf8());
    expected.replace("{id}", i.captured(1).toUtf8());
    return expected;
}

// The local time zone of this process for a while.
class TimeZone {
public:
    // Records whether TZ was set as well as its value, because restoring an empty value is not the
    // same as unsetting it; the destructor puts back exactly that state.
    explicit TimeZone(const QByteArray& tz)
        : m_old(qgetenv("TZ")), m_wasSet(qEnvironmentVariableIsSet("TZ"))
    {
        qputenv("TZ", tz);
    }
    ~TimeZone()
    {
        if (m_wasSet)
            qputenv("TZ", m_old);
        else
            qunsetenv("TZ");
    }

private:
    const QByteArray m_old;
    const bool m_wasSet;
};

} // namespace

// QTest runs the slots in the order declared; if initTestCase fails, no row runs, so realServer
// can count on the aiosmtpd port and the trusted CA.
class TestSmtp : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void dialogue_data();
    void dialogue();
    void message_data();
    void message();
    void realServer_data();
    void realServer();

private:
    TlsFiles tlsFor(const QString& cert) const;

    // Supplies every TLS certificate; after trust the local one is expected to verify, while the
    // wrong-name and self-signed ones fail with the texts given in dialogue_data.
    kovo::test::TestCa m_ca;
    // Shared with the aiosmtpd script, which writes the port file here; realServer reads
    // message.eml and envelope.json from the same place.
    QTemporaryDir m_mailDir;
    // Debian's interpreter: the package python3-aiosmtpd installs for it.
    kovo::test::Program m_aiosmtpd{QStringLiteral("/usr/bin/python3")};
    // Zero until initTestCase reads the port file, and a zero left after that read fails the check
    // there.
    quint16 m_aiosmtpdPort = 0;
};

void TestSmtp::initTestCase()
{
    QVERIFY(m_ca.ok());
    // Must come before any TLS connection so that certificates from this CA verify.
    m_ca.trust();
    QVERIFY(m_mailDir.isValid());

    // KOVO_SOURCE_DIR must be set; without it the path is relative to the working directory and
    // the start below fails.
    const QString script =
        qEnvironmentVariable("KOVO_SOURCE_DIR") + "/tests/common/notify/aiosmtpd_server.py";
    const TlsFiles local = m_ca.local();
    const QString portFile = m_mailDir.filePath("port");
    m_aiosmtpd.forwardOutput();
    // The server counts as ready once its port file exists, with up to 30 seconds allowed; it is
    // given the mail directory, the local certificate and key, and the account to sign in with.
    QVERIFY2(m_aiosmtpd.start({script, m_mailDir.path(), local.cert, local.key,
                               QString::fromUtf8(kUser), kPassword},
                              kovo::test::Ready::when([&] { return QFile::exists(portFile); }),
                              30000),
             "aiosmtpd did not start (is python3-aiosmtpd installed?)");
    // toUShort yields 0 for text that is unreadable or out of range, which the next check catches.
    m_aiosmtpdPort = kovo::test::fileText(portFile).toUShort();
    QVERIFY(m_aiosmtpdPort != 0);
}

void TestSmtp::cleanupTestCase()
{
    m_aiosmtpd.stop();
}

// Maps the cert column to server files; "none" and "gone" get an empty TlsFiles, used by plain
// rows and by the row whose server is removed before connecting.
TlsFiles TestSmtp::tlsFor(const QString& cert) const
{
    if (cert == "local")
        return m_ca.local();
    if (cert == "wrong")
        return m_ca.wrongName();
    if (cert == "self")
        return m_ca.selfSigned();
    return TlsFiles();
}

// Each row gives the client settings, the scripted server's behaviour, the error send must return
// (empty on success) and the lines the server must receive; "<tls>" marks where the transcript
// records a handshake.
void TestSmtp::dialogue_data()
{
    QTest::addColumn<QString>("security");
    QTest::addColumn<bool>("signIn");
    QTest::addColumn<QString>("cert"); // the server's: local, wrong, self, none; gone: no server
    QTest::addColumn<SmtpScript>("script");
    QTest::addColumn<QString>("error");                // {port}: the server's
    QTest::addColumn<QList<QByteArray>>("transcript"); // {hello}, {auth}, {message}

    // replies maps the start of a client line to the server's raw answer; an empty answer leaves
    // the server silent, as the silent rows show.
    const auto script = [](QHash<QByteArray, QByteArray> replies, bool implicitTls = false,
                           QByteArray greeting = "220 kovo-test ready\r\n") {
        SmtpScript s;
        s.implicitTls = implicitTls;
        s.greeting = greeting;
        s.replies = replies;
        return s;
    };
    // Changes only the greeting and leaves every command with the default answers.
    const auto greeting = [&](const QByteArray& g) { return script({}, false, g); };
    // After DATA the whole message is one transcript entry, matched as {message}, and QUIT follows
    // it.
    const QList<QByteArray> mail{"MAIL FROM:<alerts@box.example>",
                                 "RCPT TO:<a@x.example>",
                                 "RCPT TO:<b@x.example>",
                                 "DATA",
                                 "{message}",
                                 "QUIT"};
    const QList<QByteArray> plain = QList<QByteArray>{"{hello}"} + mail;
    // The test expects a second EHLO after the handshake, with AUTH only after it.
    const QList<QByteArray> tlsSignedIn =
        QList<QByteArray>{"{hello}", "STARTTLS", "<tls>", "{hello}", "{auth}"};
    // Expected whether the server sends nothing at all or stops partway through a line.
    const QString silent = "mail server stopped answering";
    const QString tooLong = "mail server reply too long";

    QTest::newRow("plain, no sign-in") << "none" << false << "none" << script({}) << "" << plain;
    QTest::newRow("starttls, sign-in")
        << "starttls" << true << "local" << script({}) << "" << tlsSignedIn + mail;
    QTest::newRow("implicit tls, sign-in, no STARTTLS")
        << "ssl" << true << "local" << script({}, true) << ""
        << QList<QByteArray>{"<tls>", "{hello}", "{auth}"} + mail;
    // Lines with a dash after the code continue the reply, and only the line with a space ends it,
    // so both multi-line answers must be read whole.
    QTest::newRow("multi-line replies")
        << "none" << false << "none"
        << script({{"EHLO", "250-kovo-test\r\n250-8BITMIME\r\n250 SIZE 1000\r\n"}}, false,
                  "220-one\r\n220-two\r\n220 three\r\n")
        << "" << plain;
    // A bare code with nothing after it still counts as a complete reply.
    QTest::newRow("reply of three characters")
        << "none" << false << "none" << greeting("220\r\n") << "" << plain;
    // The error stays empty: a refused QUIT comes after the mail was already accepted.
    QTest::newRow("goodbye refused")
        << "none" << false << "none" << script({{"QUIT", "500 what\r\n"}}) << "" << plain;

    QTest::newRow("greeting refused") << "none" << false << "none" << greeting("554 no service\r\n")
                                      << "554 no service" << QList<QByteArray>();
    // The greeting is judged by the code of its last line, 421 here, not by the 220 before it.
    QTest::newRow("greeting refused on its last line")
        << "none" << false << "none" << greeting("220-hello\r\n421 busy\r\n") << "421 busy"
        << QList<QByteArray>();
    QTest::newRow("EHLO refused") << "none" << false << "none"
                                  << script({{"EHLO", "250-fine\r\n501 bad name\r\n"}})
                                  << "501 bad name" << QList<QByteArray>{"{hello}"};
    QTest::newRow("STARTTLS refused")
        << "starttls" << true << "local"
        << script({{"STARTTLS", "454 4.7.0 TLS not available\r\n"}})
        << "454 4.7.0 TLS not available" << QList<QByteArray>{"{hello}", "STARTTLS"};
    // Sign-in refusals carry the "sign-in refused: " prefix; silence after AUTH gets it as well.
    QTest::newRow("sign-in refused")
        << "starttls" << true << "local" << script({{"AUTH", "535 5.7.8 bad credentials\r\n"}})
        << "sign-in refused: 535 5.7.8 bad credentials" << tlsSignedIn;
    // plain.mid(0, 2) is EHLO and MAIL: the transcript ends at the refused command, with no QUIT.
    QTest::newRow("sender refused")
        << "none" << false << "none" << script({{"MAIL", "550 sender refused\r\n"}})
        << "550 sender refused" << plain.mid(0, 2);
    QTest::newRow("second recipient refused")
        << "none" << false << "none"
        << script({{"RCPT TO:<b@x.example>", "550 5.1.1 no such user\r\n"}})
        << "550 5.1.1 no such user" << plain.mid(0, 4);
    QTest::newRow("DATA refused") << "none" << false << "none"
                                  << script({{"DATA", "554 no data today\r\n"}})
                                  << "554 no data today" << plain.mid(0, 5);
    // The "." key answers the end of the message data; plain.mid(0, 6) runs through the message
    // entry and leaves out QUIT.
    QTest::newRow("message refused")
        << "none" << false << "none" << script({{".", "552 too big\r\n"}}) << "552 too big"
        << plain.mid(0, 6);

    QTest::newRow("silent greeting")
        << "none" << false << "none" << greeting("") << silent << QList<QByteArray>();
    QTest::newRow("silent after EHLO") << "none" << false << "none" << script({{"EHLO", ""}})
                                       << silent << QList<QByteArray>{"{hello}"};
    QTest::newRow("silent after STARTTLS")
        << "starttls" << false << "local" << script({{"STARTTLS", ""}}) << silent
        << QList<QByteArray>{"{hello}", "STARTTLS"};
    QTest::newRow("silent after AUTH")
        << "ssl" << true << "local" << script({{"AUTH", ""}}, true) << "sign-in refused: " + silent
        << QList<QByteArray>{"<tls>", "{hello}", "{auth}"};
    QTest::newRow("silent after the message")
        << "none" << false << "none" << script({{".", ""}}) << silent << plain.mid(0, 6);
    // Half a line counts as silence, not as a reply.
    QTest::newRow("half a reply, then silence")
        << "none" << false << "none" << greeting("220-one\r\n220 tw") << silent
        << QList<QByteArray>();

    // A reply that does not start with a code comes back as the error text without its CRLF.
    QTest::newRow("not a number") << "none" << false << "none" << greeting("abc\r\n") << "abc"
                                  << QList<QByteArray>();
    QTest::newRow("two characters")
        << "none" << false << "none" << greeting("22\r\n") << "22" << QList<QByteArray>();
    // Refusals are cut to 300 characters: "554 " is 4 and 296 x's make up the rest.
    QTest::newRow("long refusal cut to 300")
        << "none" << false << "none" << greeting("554 " + QByteArray(400, 'x') + "\r\n")
        << "554 " + QString(296, 'x') << QList<QByteArray>();
    // 70000 bytes with no line end must be rejected as too long rather than waited out.
    QTest::newRow("endless line") << "none" << false << "none" << greeting(QByteArray(70000, 'x'))
                                  << tooLong << QList<QByteArray>();
    // 1200 lines of 66 bytes, 79200 in all, and none of them ends the reply.
    QTest::newRow("endless reply")
        << "none" << false << "none"
        << greeting(QByteArray("220-" + QByteArray(60, 'x') + "\r\n").repeated(1200)) << tooLong
        << QList<QByteArray>();

    // Plain bytes after the 220 to STARTTLS must stop the upgrade rather than be taken as part of
    // the encrypted session.
    QTest::newRow("STARTTLS answer with bytes behind it")
        << "starttls" << true << "local"
        << script({{"STARTTLS", "220 go ahead\r\n250 AUTH PLAIN\r\n"}})
        << "STARTTLS failed: data arrived before the TLS handshake"
        << QList<QByteArray>{"{hello}", "STARTTLS"};
    // With implicit TLS a certificate error is a connect failure; with STARTTLS, in the rows
    // below, it is "STARTTLS failed".
    QTest::newRow("implicit tls, wrong name")
        << "ssl" << true << "wrong" << script({}, true)
        << "cannot connect to localhost:{port}: The host name did not match any of the valid hosts "
           "for this certificate"
        << QList<QByteArray>();
    QTest::newRow("implicit tls, self-signed")
        << "ssl" << true << "self" << script({}, true)
        << "cannot connect to localhost:{port}: The certificate is self-signed, and untrusted"
        << QList<QByteArray>();
    QTest::newRow("starttls, wrong name") << "starttls" << true << "wrong" << script({})
                                          << "STARTTLS failed: The host name did not match any of "
                                             "the valid hosts for this certificate"
                                          << QList<QByteArray>{"{hello}", "STARTTLS"};
    QTest::newRow("starttls, self-signed")
        << "starttls" << true << "self" << script({})
        << "STARTTLS failed: The certificate is self-signed, and untrusted"
        << QList<QByteArray>{"{hello}", "STARTTLS"};
    // "gone" makes dialogue delete the server after reading its port, so the connection is refused
    // and no transcript is checked.
    QTest::newRow("nobody listens")
        << "ssl" << true << "gone" << script({})
        << "cannot connect to localhost:{port}: Connection refused" << QList<QByteArray>();
}

void TestSmtp::dialogue()
{
    QFETCH(QString, security);
    QFETCH(bool, signIn);
    QFETCH(QString, cert);
    QFETCH(SmtpScript, script);
    QFETCH(QString, error);
    QFETCH(QList<QByteArray>, transcript);

    // Created first so its port is known even in the row that removes it.
    auto server = std::make_unique<ScriptedSmtp>(script, tlsFor(cert));
    const quint16 port = server->port();
    Config c = mailConfig(security, port);
    if (signIn) {
        c.smtpUser = QString::fromUtf8(kUser);
        c.smtpPassword = kPassword;
    }
    if (cert == "gone")
        server.reset();
    QString got;
    {
        // The client lives in its own scope and is gone before the transcript is read.
        Smtp smtp(c, kWaitMs);
        got = smtp.send("[box1] Test notification", "This is a test.");
    }
    // {port} takes the port read before any reset, so the "gone" row still gets the right number.
    QCOMPARE(got, QString(error).replace("{port}", QString::number(port)));
    if (!server)
        return;
    QList<QByteArray> said = server->transcript();
    // The message entry starts with its From header and holds a date and id that change on every
    // run, so it becomes the placeholder; message checks its bytes.
    for (QByteArray& line : said)
        if (line.startsWith("From: Kovodesk <"))
            line = "{message}";
    for (QByteArray& line : transcript)
        line = line == "{hello}" ? hello() : line == "{auth}" ? kAuth : line;
    QCOMPARE(said, transcript);
}

// Each row fixes a time zone and its expected offset, the MAIL and RCPT lines that must follow
// EHLO, and the whole message with {date} and {id} slots.
void TestSmtp::message_data()
{
    QTest::addColumn<QByteArray>("tz");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QStringList>("to");
    QTest::addColumn<QList<QByteArray>>("envelope"); // MAIL and RCPT lines
    QTest::addColumn<QByteArray>("offset");
    QTest::addColumn<QByteArray>("message"); // {date}, {id}

    // Headers that follow Message-ID in every row, ending with the blank line before the body.
    const QByteArray fixed = "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                             "Content-Transfer-Encoding: base64\r\n\r\n";
    // Kathmandu's +0545 offset has a non-zero minutes part, and the body's 100 base64 characters
    // break after 76, leaving 24 on the second line.
    QTest::newRow("body of 100 base64 characters")
        << QByteArray("Asia/Kathmandu") << "[box1] Disk /var is 97% full"
        << "Disk /var is 97% full on box1.\n\nTime: 2024-05-01 12:00 UTC\nServer health: -"
        << "alerts@box.example" << QStringList{"a@x.example", "b@x.example"}
        << QList<QByteArray>{"MAIL FROM:<alerts@box.example>", "RCPT TO:<a@x.example>",
                             "RCPT TO:<b@x.example>"}
        << QByteArray("+0545")
        << "From: Kovodesk <alerts@box.example>\r\nTo: a@x.example, b@x.example\r\n"
           "Subject: =?UTF-8?B?W2JveDFdIERpc2sgL3ZhciBpcyA5NyUgZnVsbA==?=\r\nDate: {date}\r\n"
           "Message-ID: <{id}@box.example>\r\n"
               + fixed
               + "RGlzayAvdmFyIGlzIDk3JSBmdWxsIG9uIGJveDEuCgpUaW1lOiAyMDI0LTA1LTAxIDEyOjAwIFVU\r\n"
                 "QwpTZXJ2ZXIgaGVhbHRoOiAt\r\n";
    // A negative offset with half an hour; the non-ASCII sender stays raw in MAIL FROM, From and
    // Message-ID, while the subject is encoded.
    QTest::newRow("not ASCII, offset behind UTC")
        << QByteArray("Pacific/Marquesas") << "[bøx] Cleared: Speicher über 90 %"
        << "Zurück zur Norm: ü€\n"
        << "alerts@bøx.example" << QStringList{"ops@x.example"}
        << QList<QByteArray>{"MAIL FROM:<alerts@bøx.example>", "RCPT TO:<ops@x.example>"}
        << QByteArray("-0930")
        << "From: Kovodesk <alerts@bøx.example>\r\nTo: ops@x.example\r\n"
           "Subject: =?UTF-8?B?W2LDuHhdIENsZWFyZWQ6IFNwZWljaGVyIMO8YmVyIDkwICU=?=\r\nDate: "
           "{date}\r\n"
           "Message-ID: <{id}@bøx.example>\r\n"
               + fixed + "WnVyw7xjayB6dXIgTm9ybTogw7zigqwK\r\n";
    // An empty sender gives "MAIL FROM:<>" and nothing after the @ of Message-ID; empty text
    // leaves no body lines after the headers.
    QTest::newRow("no sender, no text")
        << QByteArray("UTC") << "x"
        << ""
        << "" << QStringList{"ops@x.example"}
        << QList<QByteArray>{"MAIL FROM:<>", "RCPT TO:<ops@x.example>"} << QByteArray("+0000")
        << "From: Kovodesk <>\r\nTo: ops@x.example\r\nSubject: =?UTF-8?B?eA==?=\r\nDate: {date}\r\n"
           "Message-ID: <{id}@>\r\n"
               + fixed;
    QTest::newRow("sender with two at signs")
        << QByteArray("UTC") << "x"
        << "x"
        << "a@b@c.example" << QStringList{"ops@x.example"}
        << QList<QByteArray>{"MAIL FROM:<a@b@c.example>", "RCPT TO:<ops@x.example>"}
        << QByteArray("+0000")
        << "From: Kovodesk <a@b@c.example>\r\nTo: ops@x.example\r\nSubject: =?UTF-8?B?eA==?=\r\n"
           "Date: {date}\r\nMessage-ID: <{id}@b@c.example>\r\n"
               + fixed + "eA==\r\n";
    // Each CR and LF becomes a space, so CRLF turns into two spaces and the text stays inside one
    // header line or command.
    QTest::newRow("line breaks stay out of headers and commands")
        << QByteArray("UTC") << "x"
        << "x"
        << "alerts@box.example\r\nBcc: x@evil.example"
        << QStringList{"a@x.example\nRCPT TO:<y@evil.example>"}
        << QList<QByteArray>{"MAIL FROM:<alerts@box.example  Bcc: x@evil.example>",
                             "RCPT TO:<a@x.example RCPT TO:<y@evil.example>>"}
        << QByteArray("+0000")
        << "From: Kovodesk <alerts@box.example  Bcc: x@evil.example>\r\n"
           "To: a@x.example RCPT TO:<y@evil.example>\r\nSubject: =?UTF-8?B?eA==?=\r\n"
           "Date: {date}\r\nMessage-ID: <{id}@box.example  Bcc: x@evil.example>\r\n"
               + fixed + "eA==\r\n";
}

void TestSmtp::message()
{
    QFETCH(QByteArray, tz);
    QFETCH(QString, subject);
    QFETCH(QString, text);
    QFETCH(QString, from);
    QFETCH(QStringList, to);
    QFETCH(QList<QByteArray>, envelope);
    QFETCH(QByteArray, offset);
    QFETCH(QByteArray, message);

    // Must outlive send, because the Date header is written in the zone set here.
    const TimeZone zone(tz);
    // No replies are set, since every row expects success.
    ScriptedSmtp server{SmtpScript()};
    Config c = mailConfig("none", server.port());
    c.mailFrom = from;
    c.mailTo = to;
    QString error;
    {
        Smtp smtp(c, kWaitMs);
        error = smtp.send(subject, text);
    }
    const QList<QByteArray> said = server.transcript();
    // The message is second to last, just before QUIT; value returns an empty array if the
    // transcript is shorter.
    const QByteArray sent = said.value(said.size() - 2);
    const QByteArray expected = withDateAndId(message, sent, offset);
    QCOMPARE(error, QString());
    // mid starting at 1 skips the EHLO line.
    QCOMPARE(said.mid(1, envelope.size()), envelope);
    QCOMPARE(sent, expected);
}

void TestSmtp::realServer_data()
{
    QTest::addColumn<QString>("security");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("error");

    QTest::newRow("starttls, signed in") << "starttls" << kPassword << "";
    QTest::newRow("wrong password")
        << "starttls"
        << "wrong"
        << "sign-in refused: 535 5.7.8 Authentication credentials invalid";
    // With security none the client still tries to sign in, and the real server refuses AUTH over
    // an unencrypted link.
    QTest::newRow("sign-in before STARTTLS")
        << "none" << kPassword << "sign-in refused: 530 Must issue a STARTTLS command first";
}

void TestSmtp::realServer()
{
    QFETCH(QString, security);
    QFETCH(QString, password);
    QFETCH(QString, error);

    // UTC makes the offset +0000 and keeps the body time in line with the before and after strings
    // formatted here.
    const TimeZone utc("UTC");
    const QString mail = m_mailDir.filePath("message.eml");
    const QString envelope = m_mailDir.filePath("envelope.json");
    // A file left from an earlier row would make a failed send look delivered.
    QFile::remove(mail);
    QFile::remove(envelope);
    Config c = mailConfig(security, m_aiosmtpdPort);
    c.smtpUser = QString::fromUtf8(kUser);
    c.smtpPassword = password;
    const kovo::notify::Message test{"test", "", "Test notification", false, 0};
    // Taken on both sides of send, so the body still matches if the minute turns during sending.
    const QString before =
        QLocale::c().toString(QDateTime::currentDateTime(), "yyyy-MM-dd HH:mm t");
    const QJsonArray results = kovo::notify::send(c, test, kWaitMs);
    const QString after = QLocale::c().toString(QDateTime::currentDateTime(), "yyyy-MM-dd HH:mm t");
    QJsonObject want{{"channel", "email"}, {"ok", error.isEmpty()}};
    if (!error.isEmpty())
        want.insert("error", error);
    QCOMPARE(results, QJsonArray{want});
    if (!error.isEmpty()) {
        // A refused send must leave no stored mail.
        QVERIFY(!QFile::exists(mail));
        return;
    }

    const QByteArray got = kovo::test::fileText(mail);
    const QByteArray head =
        "From: Kovodesk <alerts@box.example>\r\nTo: a@x.example, b@x.example\r\n"
        "Subject: =?UTF-8?B?"
        + QByteArray("[box1] Test notification").toBase64()
        + "?=\r\nDate: {date}\r\nMessage-ID: <{id}@box.example>\r\nMIME-Version: 1.0\r\n"
          "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    const auto expected = [&](const QString& time) {
        return head
               + bodyLines("This is a test from Kovodesk on box1. Notifications reach you here.\n\n"
                           "Time: "
                           + time.toUtf8());
    };
    // Tries the time from before send first and compares with the later one only if that fails, so
    // a real failure reports against the later time.
    if (got != withDateAndId(expected(before), got, "+0000"))
        QCOMPARE(got, withDateAndId(expected(after), got, "+0000"));

    // The script records the envelope and whether TLS and sign-in were used; only the successful
    // STARTTLS row reaches this point.
    QCOMPARE(QJsonDocument::fromJson(kovo::test::fileText(envelope)).object(),
             QJsonObject({{"from", "alerts@box.example"},
                          {"to", QJsonArray{"a@x.example", "b@x.example"}},
                          {"tls", true},
                          {"login", "alerts@box.example"}}));
}

// Uses a QCoreApplication, which gives the sockets an event loop without a GUI.
QTEST_GUILESS_MAIN(TestSmtp)
#include "tst_smtp.moc"
