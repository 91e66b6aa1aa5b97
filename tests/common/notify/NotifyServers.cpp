#include "NotifyServers.h"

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

// A new P-256 key, unencrypted (EC keys are quick to make).
const QStringList kNewKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

bool openssl(const QString& dir, const QStringList& args)
{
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

} // namespace

TestCa::TestCa()
{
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
    QMetaObject::invokeMethod(
        m_context.get(), [this] { delete m_server; }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

QByteArray HttpRequest::header(const QByteArray& name) const
{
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

WebhookReceiver::WebhookReceiver(const TlsFiles& tls)
    : m_tls(!tls.cert.isEmpty()), m_thread(tls, [this](QSslSocket* s) { serve(s); })
{
}

void WebhookReceiver::answerWith(int status)
{
    QMutexLocker lock(&m_mutex);
    m_status = status;
}

QString WebhookReceiver::url(const QString& host, const QString& rest) const
{
    return QStringLiteral("%1://%2:%3%4")
        .arg(m_tls ? QStringLiteral("https") : QStringLiteral("http"), host)
        .arg(m_thread.port())
        .arg(rest);
}

QList<HttpRequest> WebhookReceiver::requests() const
{
    QMutexLocker lock(&m_mutex);
    return m_requests;
}

void WebhookReceiver::clear()
{
    QMutexLocker lock(&m_mutex);
    m_requests.clear();
}

void WebhookReceiver::serve(QSslSocket* socket)
{
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(socket, &QIODevice::readyRead, socket, [this, socket, buffer] {
        *buffer += socket->readAll();
        const int end = buffer->indexOf("\r\n\r\n");
        if (end < 0)
            return;
        HttpRequest request;
        const QList<QByteArray> lines = buffer->left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines[i].indexOf(':');
            request.headers.append({lines[i].left(colon), lines[i].mid(colon + 1).trimmed()});
        }
        const int length = request.header("Content-Length").toInt();
        if (buffer->size() < end + 4 + length)
            return;
        request.body = buffer->mid(end + 4, length);
        buffer->clear();
        int status;
        {
            QMutexLocker lock(&m_mutex);
            m_requests.append(request);
            status = m_status;
        }
        if (status == 0)
            return;
        socket->write("HTTP/1.1 " + QByteArray::number(status)
                      + " Test\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        socket->disconnectFromHost();
    });
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    if (m_tls)
        socket->startServerEncryption();
}

ScriptedSmtp::ScriptedSmtp(const SmtpScript& script, const TlsFiles& tls)
    : m_script(script), m_thread(tls, [this](QSslSocket* s) { serve(s); })
{
}

QList<QByteArray> ScriptedSmtp::transcript() const
{
    const QDeadlineTimer deadline(10000);
    for (;;) {
        {
            QMutexLocker lock(&m_mutex);
            if (m_closed || deadline.hasExpired())
                return m_transcript;
        }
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
    auto d = std::make_shared<Dialogue>();
    QObject::connect(socket, &QSslSocket::encrypted, socket, [this] { record("<tls>"); });
    QObject::connect(socket, &QIODevice::readyRead, socket, [this, socket, d] {
        while (socket->canReadLine()) {
            const QByteArray raw = socket->readLine();
            if (d->inData && raw != ".\r\n") {
                d->message += raw;
                continue;
            }
            QByteArray line = raw;
            QByteArray verb = ".";
            if (d->inData) {
                record(d->message);
                d->inData = false;
            } else {
                line.chop(line.endsWith("\r\n") ? 2 : 1);
                record(line);
                verb = line.split(' ').value(0).toUpper();
            }
            const QByteArray reply = replyTo(line, verb);
            if (reply.isEmpty())
                continue;
            socket->write(reply);
            socket->flush();
            if (verb == "STARTTLS" && reply.startsWith("220"))
                socket->startServerEncryption();
            if (verb == "DATA" && reply.startsWith("354"))
                d->inData = true;
        }
    });
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, [this, socket] {
        {
            QMutexLocker lock(&m_mutex);
            m_closed = true;
        }
        socket->deleteLater();
    });
    if (m_script.implicitTls)
        socket->startServerEncryption();
    if (!m_script.greeting.isEmpty())
        socket->write(m_script.greeting);
}

} // namespace kovo::test
