/*
 * Runs the two local notification receivers used by the notify tests. WebhookReceiver wraps an
 * HttpServer whose handler reads the status set by answerWith at each request, so a new status
 * applies from the next request on, and 0 leaves the request unanswered. ScriptedSmtp has its
 * ServerThread call serve for every accepted socket; the socket's signal handlers reply line by
 * line through replyTo and append to a transcript guarded by m_mutex. The test thread reads that
 * transcript through transcript(), which waits for a disconnect, and reads the connection count
 * through connections().
 */
#include "NotifyServers.h"

#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QSslSocket>

#include <memory>

namespace kovo::test {
namespace {

// What a well-behaved server answers, by verb.
const QHash<QByteArray, QByteArray> kUsualReplies = {
    {"EHLO", "250-kovo-test\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n"},
    {"STARTTLS", "220 go ahead\r\n"},
    {"AUTH", "235 signed in\r\n"},
    {"MAIL", "250 sender ok\r\n"},
    {"RCPT", "250 recipient ok\r\n"},
    {"DATA", "354 end with a dot\r\n"},
    {".", "250 queued\r\n"},
    {"QUIT", "221 bye\r\n"},
};

} // namespace

WebhookReceiver::WebhookReceiver(const TlsFiles& tls)
    : m_server(tls, [this](const HttpRequest&) {
          // This runs on the server's thread for each request, so m_status is atomic; a status of
          // 0 marks the answer silent, and the client then sees no reply at all.
          ServerAnswer a;
          a.status = m_status;
          a.silent = a.status == 0;
          a.body = "ok";
          return a;
      })
{
}

void WebhookReceiver::answerWith(int status)
{
    m_status = status;
}

QString WebhookReceiver::url(const QString& host, const QString& rest) const
{
    return m_server.url(host, rest);
}

QList<HttpRequest> WebhookReceiver::requests() const
{
    return m_server.requests();
}

void WebhookReceiver::clear()
{
    m_server.clearRequests();
}

ScriptedSmtp::ScriptedSmtp(const SmtpScript& script, const TlsFiles& tls)
    : m_script(script), m_thread(tls, [this](QSslSocket* s) { serve(s); })
{
}

QList<QByteArray> ScriptedSmtp::transcript() const
{
    // The dialogue runs on the server thread, so this polls. m_closed is shared by all
    // connections, so it returns once any connection has disconnected, or after 10 s.
    const QDeadlineTimer deadline(10000);
    for (;;) {
        {
            QMutexLocker lock(&m_mutex);
            if (m_closed || deadline.hasExpired())
                return m_transcript;
        }
        // Sleeps outside the lock so that record() on the server thread can take the mutex
        // meanwhile.
        QThread::msleep(10);
    }
}

int ScriptedSmtp::connections() const
{
    QMutexLocker lock(&m_mutex);
    return m_connections;
}

void ScriptedSmtp::record(const QByteArray& entry)
{
    QMutexLocker lock(&m_mutex);
    m_transcript.append(entry);
}

QByteArray ScriptedSmtp::replyTo(const QByteArray& line, const QByteArray& verb) const
{
    // Lookup order is the whole line, then the verb, then the usual replies. For example, a script
    // entry {"MAIL", "550 …"} answers "MAIL FROM:<a@x>" with 550, because no entry matches the
    // whole line; a script value that is empty makes the reply empty.
    if (m_script.replies.contains(line))
        return m_script.replies.value(line);
    if (m_script.replies.contains(verb))
        return m_script.replies.value(verb);
    return kUsualReplies.value(verb, "500 unknown command\r\n");
}

void ScriptedSmtp::serve(QSslSocket* socket)
{
    {
        QMutexLocker lock(&m_mutex);
        ++m_connections;
    }
    struct Dialogue {
        bool inData = false;
        QByteArray message;
    };
    // Shared so that the per-connection state outlives serve() and stays the same object across
    // calls of the readyRead handler.
    auto d = std::make_shared<Dialogue>();
    QObject::connect(socket, &QSslSocket::encrypted, socket, [this] { record("<tls>"); });
    QObject::connect(socket, &QIODevice::readyRead, socket, [this, socket, d] {
        while (socket->canReadLine()) {
            const QByteArray raw = socket->readLine();
            // Inside DATA, every line but a lone dot line belongs to the message and is kept raw,
            // with its CR LF.
            if (d->inData && raw != ".\r\n") {
                d->message += raw;
                continue;
            }
            QByteArray line = raw;
            // A dot line that ends DATA is looked up as verb "."; line stays ".\r\n", so a
            // whole-line entry would need that exact text.
            QByteArray verb = ".";
            if (d->inData) {
                record(d->message);
                d->inData = false;
            } else {
                // canReadLine guarantees a trailing newline; this drops either CR LF or a bare LF.
                line.chop(line.endsWith("\r\n") ? 2 : 1);
                record(line);
                // For example, "mail FROM:<x>" gives the verb "MAIL".
                verb = line.split(' ').value(0).toUpper();
            }
            const QByteArray reply = replyTo(line, verb);
            // An empty reply sends nothing and also skips the STARTTLS and DATA switches below.
            if (reply.isEmpty())
                continue;
            socket->write(reply);
            // The reply is flushed before the handshake starts, so the 220 to STARTTLS still goes
            // out in plain text.
            socket->flush();
            if (verb == "STARTTLS" && reply.startsWith("220"))
                socket->startServerEncryption();
            // Only a 354 answer enters message mode; any other reply to DATA leaves the dialogue
            // in command mode.
            if (verb == "DATA" && reply.startsWith("354"))
                d->inData = true;
        }
    });
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, [this, socket] {
        {
            QMutexLocker lock(&m_mutex);
            // This flag releases transcript() waiters.
            m_closed = true;
        }
        socket->deleteLater();
    });
    // With implicit TLS the handshake starts before the greeting is written, so the greeting is
    // sent inside TLS.
    if (m_script.implicitTls)
        socket->startServerEncryption();
    if (!m_script.greeting.isEmpty())
        socket->write(m_script.greeting);
}

} // namespace kovo::test
