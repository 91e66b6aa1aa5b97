#pragma once

// Local stand-ins for the receivers of notifications: a webhook receiver and
// an SMTP server that runs a scripted dialogue, each on a thread of its own
// (the mail client blocks its thread while it waits), and a throw-away
// certificate authority for their TLS.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QString>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <memory>

class QSslSocket;
class QTcpServer;

namespace kovo::test {

// A certificate and its key as files; empty: plain connections.
struct TlsFiles {
    QString cert;
    QString key;
};

// Made with openssl in a temporary folder: a CA and server certificates.
class TestCa {
public:
    TestCa();
    bool ok() const
    {
        return m_ok;
    }
    TlsFiles local() const;      // localhost and 127.0.0.1, signed by the CA
    TlsFiles wrongName() const;  // wrong.example, signed by the CA
    TlsFiles selfSigned() const; // localhost, signed by itself
    // Adds the CA to the default TLS settings of this process, which every
    // client made afterwards starts from.
    void trust() const;

private:
    bool issue(const QString& name, const QString& altNames, bool bySelf);
    QString path(const QString& file) const
    {
        return m_dir.filePath(file);
    }
    QTemporaryDir m_dir;
    bool m_ok = false;
};

// Listens on 127.0.0.1 on its own thread; `serve` gets each connection there,
// its TLS certificate and key already set (encryption not started).
class ServerThread {
public:
    ServerThread(const TlsFiles& tls, std::function<void(QSslSocket*)> serve);
    ~ServerThread();
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;
    quint16 port() const
    {
        return m_port;
    }

private:
    QThread m_thread;
    std::unique_ptr<QObject> m_context; // lives on m_thread: calls run there
    QTcpServer* m_server = nullptr;
    quint16 m_port = 0;
};

struct HttpRequest {
    QByteArray method;
    QByteArray target;
    QList<QPair<QByteArray, QByteArray>> headers; // as sent
    QByteArray body;
    // The value of a header by case-insensitive name; empty when absent.
    QByteArray header(const QByteArray& name) const;
    bool has(const QByteArray& name) const;
};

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
    void serve(QSslSocket* socket);
    const bool m_tls;
    mutable QMutex m_mutex;
    int m_status = 200;
    QList<HttpRequest> m_requests;
    ServerThread m_thread; // last: stops before the state it uses goes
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
