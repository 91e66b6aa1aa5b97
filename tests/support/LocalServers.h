#pragma once

// Servers on 127.0.0.1 that stand in for the outside services a program
// talks to: a thread that listens (plain or TLS), the HTTP requests they
// read, and a throw-away certificate authority for their TLS.

#include <QByteArray>
#include <QList>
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

} // namespace kovo::test
