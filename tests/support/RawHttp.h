#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <memory>

class QTcpSocket;

namespace kovo::test {

// An HTTP answer as it came off the wire.
struct HttpAnswer {
    bool closed = false;  // the server closed the connection
    QByteArray raw;       // every byte received
    int status = 0;       // 0 when no status line arrived
    QByteArray statusLine;
    QList<QPair<QByteArray, QByteArray>> headerLines; // in order, names as sent
    QByteArray body;

    // The value of a header (name without regard to case); empty if absent.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
    QJsonObject json() const;
};

// Splits received bytes into status line, headers and body.
HttpAnswer parseAnswer(const QByteArray& raw, bool closed);

// A client connection that writes exactly the bytes it is given, for
// malformed and partial requests. Waits run the event loop, so a server in
// the test's own thread keeps serving.
class RawHttp {
public:
    // source: the local address to connect from (another loopback address
    // for a second client on this machine); the system's choice when empty.
    explicit RawHttp(quint16 port, const QString& host = QStringLiteral("127.0.0.1"),
                     const QString& source = QString());
    ~RawHttp();
    RawHttp(const RawHttp&) = delete;
    RawHttp& operator=(const RawHttp&) = delete;

    bool connected() const;
    void send(const QByteArray& bytes);
    // Bytes received so far, waiting up to timeoutMs for at least `atLeast`.
    QByteArray receivedAfter(int timeoutMs, qsizetype atLeast = 1);
    // Everything until the server closes (or timeoutMs passes).
    HttpAnswer answer(int timeoutMs = 10000);
    // Whether the server still keeps the connection open after waitMs.
    bool stillOpenAfter(int waitMs);
    void close();

private:
    std::unique_ptr<QTcpSocket> m_socket;
    QByteArray m_received;
};

// A client that sends its request and never reads, with a small receive
// window so that the server's unsent output piles up soon: a plain socket,
// since a Qt socket would take in whatever arrives while the test's loop
// runs.
class SilentClient {
public:
    SilentClient(quint16 port, const QByteArray& request);
    ~SilentClient();
    SilentClient(const SilentClient&) = delete;
    SilentClient& operator=(const SilentClient&) = delete;

    bool ok() const { return m_fd >= 0; }
    // The server has closed or reset the connection, read or not.
    bool closedByServer() const;
    // Reads at most `bytes` of what has arrived, without waiting: the count
    // read, -1 once the connection is closed or reset.
    qint64 take(qint64 bytes);
    void close();

private:
    int m_fd = -1;
};

// One whole request on a fresh connection (from `source`, as for RawHttp).
HttpAnswer exchange(quint16 port, const QByteArray& request, int timeoutMs = 10000,
                    const QString& source = QString());

// A request whose body, too large to hold, is made on the way: `size` bytes
// in blocks of 1 MiB, each starting with its number and filled with `fill`,
// sent after `head` as fast as the server takes them. Blocks its thread (the
// server must run elsewhere: another program or thread).
struct Generated {
    HttpAnswer answer; // everything until the server closed
    QByteArray digest; // BLAKE2b-256 of the body, in hex
};
Generated sendGenerated(quint16 port, const QByteArray& head, qint64 size, char fill);

} // namespace kovo::test
