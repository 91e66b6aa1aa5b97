/*
 * Provides local test servers and the certificates they use. TestCa runs the openssl command to
 * make a CA and three server certificates in a temporary folder. ServerThread runs a Listener on
 * its own thread; the Listener wraps each connection in a QSslSocket with the certificate
 * preloaded. HttpServer gives each connection to serve(), which buffers bytes, cuts out a request
 * with takeHttpRequest(), records it, asks the handler and writes the answer through send().
 * Handler and socket code run on the server thread while the test reads requests() and sentAt(),
 * so both lists sit behind m_mutex.
 */
#include "support/LocalServers.h"

#include "support/Files.h"
#include "support/Program.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QMutexLocker>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>

#include <memory>

namespace kovo::test {
namespace {

// A new P-256 key, unencrypted (EC keys are quick to make).
const QStringList kNewKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

bool openssl(const QString& dir, const QStringList& args)
{
    // A non-zero exit is logged with openssl's standard error and counts as failure.
    const Finished done = Program(QStringLiteral("openssl")).workingDirectory(dir).run(args);
    if (done.exitCode == 0)
        return true;
    qWarning("openssl %s: %s", qPrintable(args.join(QLatin1Char(' '))), done.err.constData());
    return false;
}

class Listener : public QTcpServer {
public:
    Listener(const TlsFiles& tls, std::function<void(QSslSocket*)> serve)
        : m_serve(std::move(serve))
    {
        // An empty cert path, or files that cannot be opened, leave m_cert null and connections
        // plain; the key is read as EC PEM, matching kNewKey.
        if (tls.cert.isEmpty())
            return;
        QFile cert(tls.cert);
        QFile key(tls.key);
        if (cert.open(QIODevice::ReadOnly) && key.open(QIODevice::ReadOnly)) {
            m_cert = QSslCertificate(&cert, QSsl::Pem);
            m_key = QSslKey(&key, QSsl::Ec, QSsl::Pem);
        }
    }

protected:
    void incomingConnection(qintptr fd) override
    {
        // Parented to the listener, so sockets still open are deleted with it.
        auto* socket = new QSslSocket(this);
        socket->setSocketDescriptor(fd);
        if (!m_cert.isNull()) {
            socket->setLocalCertificate(m_cert);
            socket->setPrivateKey(m_key);
        }
        m_serve(socket);
    }

private:
    std::function<void(QSslSocket*)> m_serve;
    QSslCertificate m_cert;
    QSslKey m_key;
};

QByteArray head(const ServerAnswer& a)
{
    QByteArray h = "HTTP/1.1 " + QByteArray::number(a.status) + " Test\r\n";
    if (!a.contentType.isEmpty())
        h += "Content-Type: " + a.contentType + "\r\n";
    // Status 404 with body "nope" gives "HTTP/1.1 404 Test\r\nContent-Length: 4\r\nConnection:
    // close\r\n\r\nnope".
    return h + "Content-Length: " + QByteArray::number(a.body.size())
        + "\r\nConnection: close\r\n\r\n";
}

// Sends the answer from the socket's thread, then closes; `sent` is told
// after each piece.
void send(QSslSocket* socket, const ServerAnswer& a, const std::function<void()>& sent)
{
    // Untrickled: one write and one sent() call; disconnectFromHost() closes after the pending
    // bytes are written.
    if (a.trickleMs <= 0) {
        socket->write(head(a) + a.body);
        socket->disconnectFromHost();
        sent();
        return;
    }
    // Trickled, the head counts as one piece. For body "abc" at 20 ms the head goes at 0, the
    // bytes at about 20, 40 and 60 ms, and the connection closes at 80, giving four sentAt
    // entries. The counter is shared because the lambda is copied.
    socket->write(head(a));
    socket->flush();
    sent();
    auto* timer = new QTimer(socket);
    auto done = std::make_shared<qsizetype>(0);
    QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, done, a, sent] {
        if (*done >= a.body.size()) {
            timer->stop();
            socket->disconnectFromHost();
            return;
        }
        socket->write(a.body.mid((*done)++, 1));
        socket->flush();
        sent();
    });
    timer->start(a.trickleMs);
}

} // namespace

TestCa::TestCa()
{
    // The chain stops at the first failing step and leaves m_ok false; every certificate is valid
    // for two days.
    m_ok = m_dir.isValid()
        && openssl(m_dir.path(),
                   QStringList{"req", "-x509"} + kNewKey
                       + QStringList{"-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj",
                                     "/CN=Kovodesk test CA", "-addext",
                                     "basicConstraints=critical,CA:TRUE", "-addext",
                                     "keyUsage=critical,keyCertSign,cRLSign"})
        && issue("local", "DNS:localhost,IP:127.0.0.1", false)
        && issue("wrong", "DNS:wrong.example", false) && issue("self", "DNS:localhost", true);
}

bool TestCa::issue(const QString& name, const QString& altNames, bool bySelf)
{
    const QString ext = path(name + ".ext");
    if (!putFile(ext, "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName="
                          + altNames.toLatin1() + "\n"))
        return false;
    const QString cn = "/CN=" + altNames.section(',', 0, 0).mid(4); // after "DNS:"
    if (!openssl(m_dir.path(), QStringList{"req"} + kNewKey
                                   + QStringList{"-keyout", name + ".key", "-out", name + ".csr",
                                                 "-subj", cn}))
        return false;
    QStringList sign{"x509", "-req", "-in", name + ".csr", "-out", name + ".crt", "-days", "2",
                     "-extfile", ext};
    // A self-signed certificate is signed with its own key; otherwise the CA signs it, and
    // -CAcreateserial makes the serial file on first use.
    if (bySelf)
        sign += QStringList{"-key", name + ".key"};
    else
        sign += QStringList{"-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial"};
    return openssl(m_dir.path(), sign);
}

TlsFiles TestCa::local() const
{
    return {path("local.crt"), path("local.key")};
}

TlsFiles TestCa::wrongName() const
{
    return {path("wrong.crt"), path("wrong.key")};
}

TlsFiles TestCa::selfSigned() const
{
    return {path("self.crt"), path("self.key")};
}

void TestCa::trust() const
{
    // Changes the process-wide default, which only configurations made later start from.
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.addCaCertificates(path("ca.crt"));
    QSslConfiguration::setDefaultConfiguration(conf);
}

ServerThread::ServerThread(const TlsFiles& tls, std::function<void(QSslSocket*)> serve)
{
    m_context = std::make_unique<QObject>();
    m_context->moveToThread(&m_thread);
    m_thread.start();
    QMetaObject::invokeMethod(
        m_context.get(),
        [&] {
            m_server = new Listener(tls, std::move(serve));
            m_server->listen(QHostAddress::LocalHost);
            m_port = m_server->serverPort();
        },
        Qt::BlockingQueuedConnection);
}

ServerThread::~ServerThread()
{
    // The listener, with its sockets, is deleted on its own thread before that thread stops.
    QMetaObject::invokeMethod(
        m_context.get(), [this] { delete m_server; }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

QByteArray HttpRequest::header(const QByteArray& name) const
{
    // The first header with that name wins.
    for (const auto& [n, v] : headers)
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    return QByteArray();
}

bool HttpRequest::has(const QByteArray& name) const
{
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

bool takeHttpRequest(QByteArray* received, HttpRequest* request)
{
    const int end = received->indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    HttpRequest r;
    // Lines are split on '\n'; trimming removes the '\r' left at each line's end.
    const QList<QByteArray> lines = received->left(end).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    r.method = first.value(0);
    r.target = first.value(1);
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        r.headers.append({lines[i].left(colon), lines[i].mid(colon + 1).trimmed()});
    }
    // A missing Content-Length means no body. With the blank line at 40 and a length of 5, 49
    // bytes are needed; bytes after the request stay in received.
    const int length = r.header("Content-Length").toInt();
    if (received->size() < end + 4 + length)
        return false;
    r.body = received->mid(end + 4, length);
    received->remove(0, end + 4 + length);
    *request = r;
    return true;
}

HttpServer::HttpServer(const TlsFiles& tls, Handler answer)
    : m_tls(!tls.cert.isEmpty()), m_answer(std::move(answer)),
      m_thread(tls, [this](QSslSocket* s) { serve(s); })
{
}

QString HttpServer::url(const QString& host, const QString& rest) const
{
    return QStringLiteral("%1://%2:%3%4")
        .arg(m_tls ? QStringLiteral("https") : QStringLiteral("http"), host)
        .arg(m_thread.port())
        .arg(rest);
}

QList<HttpRequest> HttpServer::requests() const
{
    QMutexLocker lock(&m_mutex);
    return m_requests;
}

void HttpServer::clearRequests()
{
    QMutexLocker lock(&m_mutex);
    m_requests.clear();
    m_sentAt.clear();
}

QList<qint64> HttpServer::sentAt() const
{
    QMutexLocker lock(&m_mutex);
    return m_sentAt;
}

void HttpServer::serve(QSslSocket* socket)
{
    // One buffer per connection, kept across readyRead calls; each call takes at most one request.
    auto received = std::make_shared<QByteArray>();
    QObject::connect(socket, &QIODevice::readyRead, socket, [this, socket, received] {
        *received += socket->readAll();
        HttpRequest request;
        if (!takeHttpRequest(received.get(), &request))
            return;
        {
            QMutexLocker lock(&m_mutex);
            m_requests.append(request);
        }
        const ServerAnswer a = m_answer(request);
        // A silent answer sends nothing and leaves the connection open.
        if (a.silent)
            return;
        // The timer is bound to the socket, so the answer is dropped if the socket goes first.
        QTimer::singleShot(a.delayMs, socket, [this, socket, a] {
            send(socket, a, [this] {
                QMutexLocker lock(&m_mutex);
                m_sentAt.append(QDeadlineTimer::current().deadline());
            });
        });
    });
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    // Encryption starts only after readyRead is connected, so no decrypted bytes are missed.
    if (m_tls)
        socket->startServerEncryption();
}

} // namespace kovo::test
