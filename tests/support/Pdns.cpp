/*
 * Sets up a private pdns_server backed by a test database. loadPdnsSchema loads the package's
 * PostgreSQL schema into a schema named pdns. PdnsServer::start writes a config into its own
 * temporary folder that points the generic PostgreSQL back end at that database, with search_path
 * set to pdns, and then launches the server on a free loopback port. Readiness is a TCP connection
 * to that port. Standard error goes to pdns.log, which log() reads back, and dig() queries the
 * same port.
 */
#include "support/Pdns.h"

#include "support/Files.h"

#include <QDate>
#include <QHostAddress>
#include <QTcpServer>
#include <QUdpSocket>

namespace kovo::test {

namespace {

constexpr char kSchemaFile[] = "/usr/share/pdns-backend-pgsql/schema/schema.pgsql.sql";

// A port free for both TCP and UDP on 127.0.0.1 at the time of the call.
quint16 freeDnsPort()
{
    // Gets a free TCP port by listening on port 0, then tries to bind UDP to the same number while
    // the TCP listener still holds it. Gives up after 20 tries and returns 0.
    for (int attempt = 0; attempt < 20; ++attempt) {
        QTcpServer tcp;
        if (!tcp.listen(QHostAddress::LocalHost, 0))
            continue;
        QUdpSocket udp;
        if (udp.bind(QHostAddress::LocalHost, tcp.serverPort()))
            return tcp.serverPort();
    }
    return 0;
}

} // namespace

qint64 todaysFirstSerial()
{
    // The yyyyMMdd date read as a number, times 100, ends in two zero digits that leave room for
    // the day's change counter.
    return QDate::currentDate().toString(QStringLiteral("yyyyMMdd")).toLongLong() * 100;
}

bool loadPdnsSchema(const TempDatabase& db)
{
    const QByteArray schema = fileText(QString::fromLatin1(kSchemaFile));
    // An empty read is treated as a missing schema file.
    if (schema.isEmpty()) {
        qWarning("%s is missing: install pdns-backend-pgsql (scripts/deps.txt)", kSchemaFile);
        return false;
    }
    bool ok = false;
    // SET search_path makes the schema file's unqualified CREATE statements land in pdns rather
    // than the default schema. It goes in the same psql call as the file, so the setting is in
    // force when the file's statements run.
    db.psql(QStringLiteral("CREATE SCHEMA pdns; SET search_path = pdns;\n")
                + QString::fromUtf8(schema),
            &ok);
    if (!ok)
        qWarning("loading %s into %s failed", kSchemaFile, qPrintable(db.name()));
    return ok;
}

PdnsServer::~PdnsServer()
{
    if (m_program)
        m_program->stop();
}

bool PdnsServer::start(const TempDatabase& db)
{
    // Picked before the config is written, because the config, the readiness check and dig() all
    // use this same port.
    m_port = freeDnsPort();
    const Cluster c = cluster();
    // All cache TTLs are zero, so a record changed in the database is answered at once. With
    // daemon and guardian off, the server stays in the foreground as the Program's own child, so
    // stopping the Program stops it. The control socket goes in the temporary folder.
    const QString conf = QStringLiteral(
        "launch=gpgsql\n"
        "gpgsql-host=%1\n"
        "gpgsql-port=%2\n"
        "gpgsql-dbname=%3\n"
        "gpgsql-user=%4\n"
        "gpgsql-extra-connection-parameters=options='-c search_path=pdns'\n"
        "local-address=127.0.0.1\n"
        "local-port=%5\n"
        "socket-dir=%6\n"
        "guardian=no\n"
        "daemon=no\n"
        "disable-syslog=yes\n"
        "security-poll-suffix=\n"
        "api=no\n"
        "webserver=no\n"
        "cache-ttl=0\n"
        "query-cache-ttl=0\n"
        "negquery-cache-ttl=0\n"
        "zone-cache-refresh-interval=0\n"
        "loglevel=5\n")
        .arg(c.host)
        .arg(c.port)
        .arg(db.name(), c.user)
        .arg(m_port)
        .arg(m_dir.path());
    if (!putFile(m_dir.filePath(QStringLiteral("pdns.conf")), conf.toUtf8()))
        return false;
    // A second start replaces the Program, and the destructor of the old one stops the earlier
    // server.
    m_program = std::make_unique<Program>(QStringLiteral("pdns_server"));
    m_program->errorToFile(m_dir.filePath(QStringLiteral("pdns.log")));
    // Waits up to 30 seconds for the DNS port to accept a TCP connection.
    return m_program->start({QStringLiteral("--config-dir=") + m_dir.path()},
                            Ready::port(m_port), 30000);
}

QString PdnsServer::log() const
{
    return QString::fromUtf8(fileText(m_dir.filePath(QStringLiteral("pdns.log"))));
}

QStringList PdnsServer::dig(const QString& name, const QString& type) const
{
    QByteArray out;
    QByteArray err;
    // +short prints only the answer data, one record per line. +norecurse restricts the answer to
    // what this server holds itself.
    const int rc = runProgram(QStringLiteral("dig"),
                              {QStringLiteral("@127.0.0.1"), QStringLiteral("-p"),
                               QString::number(m_port), QStringLiteral("+short"),
                               QStringLiteral("+norecurse"), QStringLiteral("+time=5"),
                               QStringLiteral("+tries=2"), name, type},
                              &out, &err);
    // rc is -1 when dig did not start, timed out or crashed; otherwise it is dig's own nonzero
    // exit code.
    if (rc != 0) {
        qWarning("dig %s %s failed: %s%s", qPrintable(name), qPrintable(type), out.constData(),
                 err.constData());
        return QStringList();
    }
    QStringList lines = QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Sorted, so tests can compare record sets whatever order the answer had.
    lines.sort();
    return lines;
}

} // namespace kovo::test
