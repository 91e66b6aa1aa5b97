#pragma once

// Local stand-ins for the receivers of notifications: a webhook receiver and
// an SMTP server that runs a scripted dialogue, each on a thread of its own
// (the mail client blocks its thread while it waits); their TLS comes from
// the test CA of support/LocalServers.h.

#include "support/LocalServers.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>

#include <atomic>

namespace kovo::test {

// Records every request; answers with the status set last (200 at first), or
// never when that status is 0.
class WebhookReceiver {
public:
    explicit WebhookReceiver(const TlsFiles& tls = TlsFiles());
    void answerWith(int status);
    // http(s)://HOST:port followed by `rest`.
    QString url(const QString& host, const QString& rest) const;
    QList<HttpRequest> requests() const;
    void clear();

private:
    std::atomic<int> m_status{200};
    HttpServer m_server; // last: stops before the state it uses goes
};

// The dialogue of one SMTP server. Replies are looked up by the client's whole
// line, else by its first word in capitals ("." for the end of the message),
// else taken from the usual answers; an empty reply says nothing. A "220"
// to STARTTLS starts TLS.
struct SmtpScript {
    bool implicitTls = false;
    QByteArray greeting = "220 kovo-test ready\r\n";
    QHash<QByteArray, QByteArray> replies;
};

class ScriptedSmtp {
public:
    ScriptedSmtp(const SmtpScript& script, const TlsFiles& tls = TlsFiles());
    quint16 port() const
    {
        return m_thread.port();
    }
    // The client's lines without CR LF, "<tls>" where a handshake completed
    // and the message (without the final dot line) as one entry; read once
    // the client has gone (or after 10 s).
    QList<QByteArray> transcript() const;
    int connections() const;

private:
    void serve(QSslSocket* socket);
    QByteArray replyTo(const QByteArray& line, const QByteArray& verb) const;
    void record(const QByteArray& entry);
    const SmtpScript m_script;
    mutable QMutex m_mutex;
    QList<QByteArray> m_transcript;
    int m_connections = 0;
    bool m_closed = false;
    ServerThread m_thread; // last, as above
};

} // namespace kovo::test
