#include "common/Smtp.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QHostInfo>
#include <QLocale>
#include <QSysInfo>
#include <QTimer>
#include <QUuid>

#include <cstdlib>

namespace kovo::notify {
namespace {

// The dialogue's limits besides the wait (Smtp::m_waitMs).
constexpr int kQuotedChars = 300;     // of a refusal line, in the error text
constexpr int kMaxReplyBytes = 65536; // one reply with its continuation lines
constexpr int kBodyLineChars = 76;    // per line of the base64 body

QByteArray utf8Line(const QString& text)
{
    return oneLine(text).toUtf8();
}

// The server's addresses, its name looked up off this thread and waited for
// at most waitMs: the socket's own wait looks a name up on the calling
// thread, bounded only by the resolver's settings. Empty with *error set
// when there are none in time.
QList<QHostAddress> lookUp(const QString& host, int waitMs, QString* error)
{
    QHostAddress literal;
    if (literal.setAddress(host))
        return {literal};
    QEventLoop loop;
    QHostInfo found;
    bool answered = false;
    const int id = QHostInfo::lookupHost(host, &loop, [&](const QHostInfo& info) {
        found = info;
        answered = true;
        loop.quit();
    });
    QTimer::singleShot(waitMs, &loop, &QEventLoop::quit);
    if (!answered)
        loop.exec();
    if (!answered) {
        QHostInfo::abortHostLookup(id);
        *error = QStringLiteral("its name was not found within %1 s").arg(waitMs / 1000.0);
        return {};
    }
    if (found.error() != QHostInfo::NoError || found.addresses().isEmpty()) {
        *error = found.errorString();
        return {};
    }
    return found.addresses();
}

} // namespace

Smtp::Smtp(const Config& config, int waitMs) : m_c(config), m_waitMs(waitMs)
{
    // Bounds what a server can make us buffer; expect() refuses a reply that
    // fills it.
    m_sock.setReadBufferSize(kMaxReplyBytes);
}

QString Smtp::send(const QString& subject, const QString& text)
{
    for (Step step = Step::Connect; step != Step::Done; step = next(step)) {
        const QString error = run(step, subject, text);
        if (!error.isEmpty())
            return error;
    }
    return QString();
}

bool Smtp::applies(Step step) const
{
    switch (step) {
    case Step::StartTls:
    case Step::Handshake:
    case Step::HelloAgain:
        return m_c.smtpSecurity == QLatin1String("starttls");
    case Step::SignIn:
        return !m_c.smtpUser.isEmpty();
    default:
        return true;
    }
}

Smtp::Step Smtp::next(Step step) const
{
    do
        step = static_cast<Step>(static_cast<int>(step) + 1);
    while (step != Step::Done && !applies(step));
    return step;
}

QString Smtp::run(Step step, const QString& subject, const QString& text)
{
    switch (step) {
    case Step::Connect: {
        const auto port = static_cast<quint16>(m_c.smtpPort);
        const QDeadlineTimer deadline(m_waitMs);
        QString why;
        const QList<QHostAddress> addresses = lookUp(m_c.smtpHost, m_waitMs, &why);
        // Each address in turn while time is left; the certificate is
        // checked against the server's name.
        for (const QHostAddress& address : addresses) {
            const int left = int(deadline.remainingTime());
            if (left <= 0)
                break;
            bool up;
            if (m_c.smtpSecurity == QLatin1String("ssl")) {
                m_sock.connectToHostEncrypted(address.toString(), port, m_c.smtpHost);
                up = m_sock.waitForEncrypted(left);
            } else {
                m_sock.setPeerVerifyName(m_c.smtpHost);
                m_sock.connectToHost(address, port);
                up = m_sock.waitForConnected(left);
            }
            if (up)
                return QString();
            why = m_sock.errorString();
            m_sock.abort();
        }
        return QStringLiteral("cannot connect to %1:%2: %3").arg(m_c.smtpHost).arg(m_c.smtpPort).arg(why);
    }
    case Step::Greeting:
        return expect(220) ? QString() : m_error;
    case Step::Hello:
    case Step::HelloAgain:
        return ehlo() ? QString() : m_error;
    case Step::StartTls:
        return command("STARTTLS", 220) ? QString() : m_error;
    case Step::Handshake:
        // Bytes sent after the go-ahead were never encrypted: reading them
        // later as the server's answers would let anyone on the path speak
        // for it.
        if (m_sock.bytesAvailable() > 0)
            return QStringLiteral("STARTTLS failed: data arrived before the TLS handshake");
        m_sock.startClientEncryption();
        if (m_sock.waitForEncrypted(m_waitMs))
            return QString();
        return QStringLiteral("STARTTLS failed: ") + m_sock.errorString();
    case Step::SignIn: {
        const QByteArray plain =
            QByteArray(1, '\0') + m_c.smtpUser.toUtf8() + '\0' + m_c.smtpPassword.toUtf8();
        if (command("AUTH PLAIN " + plain.toBase64(), 235))
            return QString();
        return QStringLiteral("sign-in refused: ") + m_error;
    }
    case Step::Sender:
        return command("MAIL FROM:<" + utf8Line(m_c.mailFrom) + '>', 250) ? QString() : m_error;
    case Step::Recipients:
        for (const QString& to : m_c.mailTo)
            if (!command("RCPT TO:<" + utf8Line(to) + '>', 250))
                return m_error;
        return QString();
    case Step::Data:
        return command("DATA", 354) ? QString() : m_error;
    case Step::Message:
        // Base64 lines never start with a dot: nothing to stuff.
        return command(message(subject, text) + '.', 250) ? QString() : m_error;
    case Step::Quit:
        command("QUIT", 221); // the mail is accepted; the goodbye does not matter
        return QString();
    case Step::Done:
        break;
    }
    return QString();
}

bool Smtp::command(const QByteArray& line, int code)
{
    m_sock.write(line + "\r\n");
    return expect(code);
}

bool Smtp::ehlo()
{
    return command("EHLO " + utf8Line(QSysInfo::machineHostName()), 250);
}

bool Smtp::expect(int code)
{
    // The whole reply within one wait, so that a server that trickles bytes
    // cannot hold the caller's thread for longer.
    const QDeadlineTimer deadline(m_waitMs);
    qint64 taken = 0;
    for (;;) {
        while (!m_sock.canReadLine()) {
            if (taken + m_sock.bytesAvailable() >= kMaxReplyBytes) {
                m_error = QStringLiteral("mail server reply too long");
                return false;
            }
            if (!m_sock.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
                m_error = QStringLiteral("mail server stopped answering");
                return false;
            }
        }
        const QByteArray raw = m_sock.readLine();
        taken += raw.size();
        const QByteArray line = raw.trimmed();
        if (line.size() >= 4 && line.at(3) == '-')
            continue;
        if (line.left(3).toInt() == code)
            return true;
        m_error = QString::fromUtf8(line).left(kQuotedChars);
        return false;
    }
}

QByteArray Smtp::message(const QString& subject, const QString& text) const
{
    const QDateTime now = QDateTime::currentDateTime();
    const int at = m_c.mailFrom.indexOf(QLatin1Char('@'));
    const QString domain = at < 0 ? QString() : m_c.mailFrom.mid(at + 1);
    QByteArray m =
        "From: Kovodesk <" + utf8Line(m_c.mailFrom)
        + ">\r\nTo: " + utf8Line(m_c.mailTo.join(QStringLiteral(", "))) + "\r\nSubject: =?UTF-8?B?"
        + subject.toUtf8().toBase64() + "?=\r\nDate: "
        + QLocale::c().toString(now, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss ")).toUtf8()
        + offset(now) + "\r\nMessage-ID: <" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces)
        + '@' + utf8Line(domain)
        + ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Content-Transfer-Encoding: base64\r\n\r\n";
    const QByteArray encoded = text.toUtf8().toBase64();
    for (int i = 0; i < encoded.size(); i += kBodyLineChars)
        m += encoded.mid(i, kBodyLineChars) + "\r\n";
    return m;
}

QByteArray Smtp::offset(const QDateTime& at)
{
    const int seconds = at.offsetFromUtc();
    const int a = std::abs(seconds);
    return QStringLiteral("%1%2%3")
        .arg(seconds < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        .arg(a / 3600, 2, 10, QLatin1Char('0'))
        .arg((a / 60) % 60, 2, 10, QLatin1Char('0'))
        .toLatin1();
}

} // namespace kovo::notify
