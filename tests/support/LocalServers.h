#pragma once

// Servers on 127.0.0.1 that stand in for the outside services a program
// talks to: a thread that listens (plain or TLS), an HTTP server that records
// what it is sent and answers as told, and a throw-away certificate
// authority for their TLS.

#include <QByteArray>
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

// Takes one whole request (head and a Content-Length body) from the front of
// the bytes received so far; false while it is incomplete.
bool takeHttpRequest(QByteArray* received, HttpRequest* request);

// What the HTTP server sends back for one request.
struct ServerAnswer {
    int status = 200;
    QByteArray contentType; // empty: no header
    QByteArray body;
    bool silent = false; // never answers; the connection stays open
    int delayMs = 0; // before anything is sent
    int trickleMs = 0; // > 0: the body goes out a byte at a time, this far apart
};

// Records every request and answers each, on its own thread, with what
// `answer` (called on that thread) gives; one request per connection, closed
// after the answer.
class HttpServer {
public:
    using Handler = std::function<ServerAnswer(const HttpRequest&)>;
    HttpServer(const TlsFiles& tls, Handler answer);
    // http(s)://HOST:port followed by `rest`.
    QString url(const QString& host, const QString& rest) const;
    QList<HttpRequest> requests() const;
    void clearRequests();
    // When each piece of the answers left (QDeadlineTimer::current().deadline()),
    // in order, cleared with the requests: a test whose verdict needs the
    // pace of a trickle checks it kept it.
    QList<qint64> sentAt() const;

private:
    void serve(QSslSocket* socket);
    const bool m_tls;
    const Handler m_answer;
    mutable QMutex m_mutex;
    QList<HttpRequest> m_requests;
    QList<qint64> m_sentAt;
    ServerThread m_thread; // last: stops before the state it uses goes
};

} // namespace kovo::test
