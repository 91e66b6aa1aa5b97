#include "common/Smtp.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QLocale>
#include <QSysInfo>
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
        bool up;
        if (m_c.smtpSecurity == QLatin1String("ssl")) {
            m_sock.connectToHostEncrypted(m_c.smtpHost, port);
            up = m_sock.waitForEncrypted(m_waitMs);
        } else {
            m_sock.connectToHost(m_c.smtpHost, port);
            up = m_sock.waitForConnected(m_waitMs);
        }
        if (up)
            return QString();
        return QStringLiteral("cannot connect to %1:%2: %3")
            .arg(m_c.smtpHost)
            .arg(m_c.smtpPort)
            .arg(m_sock.errorString());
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
