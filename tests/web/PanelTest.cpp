/*
 * Runs the kovo-web panel against a freshly migrated database on a free loopback port and talks to
 * it with raw HTTP. The constructor writes the configuration, and start launches the built program
 * with it. request builds each HTTP/1.1 message by hand and sends it on a fresh connection through
 * exchange. Other helpers add logins and accounts through kovo-admin and SQL, sign in for a
 * session token, and fence database notifications.
 */
#include "PanelTest.h"

#include "support/Files.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

namespace kovo::test {

quint16 freePort()
{
    QTcpServer probe;
    // Port 0 lets the system pick a free port. The probe closes on return, so the port is only
    // likely to be still free when the panel binds it.
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

Panel::Panel(const QString& tag, const QString& extraIni)
    : m_db(migratedDatabase(tag)), m_port(freePort())
{
    // Without a database no configuration is written and m_config stays empty.
    if (!m_db)
        return;
    // extraIni may go on with [web]'s keys; an [agent] section of its own
    // names the test's agent. Without one, a socket where none listens, never
    // the default one, where the machine may run an agent.
    QString ini = QStringLiteral("[web]\nport=%1\n").arg(m_port) + extraIni;
    // A plain substring test. For example, extraIni "session_minutes=5\n" becomes a [web] key, and
    // an [agent] section naming no-agent.sock in the database's temporary folder is added.
    if (!extraIni.contains(QLatin1String("[agent]")))
        ini += QStringLiteral("\n[agent]\nsocket=%1/no-agent.sock\n").arg(m_db->dir());
    m_config = m_db->writeConfig(ini);
}

Panel::~Panel() = default;

bool Panel::start(const QStringList& env)
{
    m_program = std::make_unique<Program>(Program::built(QStringLiteral("kovo-web")).program());
    // Standard error goes to kovo-web.log in the database folder, which log() reads back.
    m_program->config(m_config).env(env).errorToFile(m_db->dir() + QStringLiteral("/kovo-web.log"));
    return m_program->start({}, Ready::port(m_port));
}

void Panel::stop()
{
    if (m_program)
        m_program->stop();
}

QString Panel::log() const
{
    return QString::fromUtf8(fileText(m_db->dir() + QStringLiteral("/kovo-web.log")));
}

Finished Panel::admin(const QStringList& args, const QByteArray& input)
{
    Program program = Program::built(QStringLiteral("kovo-admin"));
    program.config(m_config);
    return program.run(args, input);
}

int Panel::addLogin(const QString& name, const QString& password, const QString& role)
{
    const Finished f = admin({QStringLiteral("--role"), role, QStringLiteral("add-user"), name},
                             password.toUtf8() + '\n');
    if (f.exitCode != 0)
        qWarning("add-user failed: %s", f.err.constData());
    // The id is read back by name whether or not add-user succeeded. With no row the result is an
    // empty string, and toInt of that gives 0.
    return sql(QStringLiteral("SELECT id FROM kovo.users WHERE username = '%1'").arg(name)).toInt();
}

void Panel::linkAccount(int userId, const QString& account, const QString& domain)
{
    // One statement creates a site and an account named after the domain and grants the user
    // access to that account. Each CTE passes its new id to the next.
    sql(QStringLiteral("WITH s AS (INSERT INTO kovo.sites (host, name) VALUES ('%2', '%2') "
                       "RETURNING id), a AS (INSERT INTO kovo.accounts (username, domain, site_id) "
                       "SELECT '%1', '%2', id FROM s RETURNING id) "
                       "INSERT INTO kovo.account_access (user_id, account_id) "
                       "SELECT %3, id FROM a RETURNING account_id")
            .arg(account, domain)
            .arg(userId));
}

HttpAnswer Panel::request(const QByteArray& method, const QString& path, const QByteArray& body,
                          const QString& token, const QList<QByteArray>& headerLines,
                          int timeoutMs, const QString& source)
{
    // The Host header always carries the panel's loopback address and port.
    QByteArray raw = method + ' ' + path.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1:"
        + QByteArray::number(m_port) + "\r\n";
    if (!token.isEmpty())
        raw += "Cookie: kovo_session=" + token.toLatin1() + "\r\n";
    for (const QByteArray& line : headerLines)
        raw += line + "\r\n";
    // Only POST gets a Content-Length, counting the body's bytes; any other method's body is sent
    // without one.
    if (method == "POST")
        raw += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    raw += "\r\n" + body;
    return exchange(m_port, raw, timeoutMs, source);
}

HttpAnswer Panel::get(const QString& path, const QString& token)
{
    return request("GET", path, QByteArray(), token, {});
}

qint64 Panel::worstGetMs(const QString& path, const QString& token, int status)
{
    constexpr int kRounds = 5;
    qint64 worst = 0;
    // Five sequential GETs, each on a fresh connection. Any answer with another status returns -1
    // at once; otherwise the slowest round in ms is returned, so rounds of 12, 40, 9, 15 and 11
    // give 40.
    for (int i = 0; i < kRounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        if (get(path, token).status != status)
            return -1;
        worst = qMax(worst, timer.elapsed());
    }
    return worst;
}

HttpAnswer Panel::post(const QString& path, const QByteArray& body, const QString& token,
                       int timeoutMs)
{
    // Every POST carries the X-KOVO: 1 header.
    return request("POST", path, body, token, {"X-KOVO: 1"}, timeoutMs);
}

QString Panel::signIn(const QString& name, const QString& password)
{
    const QByteArray body = QJsonDocument(QJsonObject{{"username", name}, {"password", password}})
                                .toJson(QJsonDocument::Compact);
    // A sign-in checks a slow password hash: on a loaded machine it may take
    // seconds. The limit only ends a panel that never answers.
    constexpr int kSignInMs = 60000;
    const HttpAnswer a = post(QStringLiteral("/api/login"), body, QString(), kSignInMs);
    // Any status other than 200 gives an empty token.
    return a.status == 200 ? cookieToken(a.header("set-cookie")) : QString();
}

QString Panel::sql(const QString& statement)
{
    return QString::fromUtf8(m_db->psql(statement)).trimmed();
}

void writeClockShift(const QString& file, qint64 seconds)
{
    if (!putFile(file, QByteArray::number(seconds)))
        qWarning("cannot write the clock shift");
}

QString cookieToken(const QByteArray& setCookie)
{
    // The token is the first attribute's value: "kovo_session=abc; Path=/; HttpOnly" gives "abc".
    // With no '=', indexOf gives -1 and the whole attribute is returned.
    const QByteArray first = setCookie.split(';').value(0);
    return QString::fromLatin1(first.mid(first.indexOf('=') + 1));
}

QJsonObject refusal(const QString& error)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
}

QByteArray compact(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

int notifiedBefore(Panel& panel, NotifyListener& listener, const QString& channel)
{
    const QString fence = QStringLiteral("fence");
    // PostgreSQL delivers notifications in commit order, so this fence, sent after the
    // notifications under test, arrives after them, and its index counts those that came first.
    panel.sql(QStringLiteral("NOTIFY %1, '%2'").arg(channel, fence));
    QSignalSpy& spy = listener.spy();
    const auto fenced = [&spy, &fence] {
        for (int i = 0; i < spy.size(); ++i)
            if (spy.at(i).value(2).toString() == fence)
                return i;
        return -1;
    };
    // A fence that never came is -1 below.
    (void)QTest::qWaitFor([&fenced] { return fenced() >= 0; }, 10000);
    const int before = fenced();
    // The spy is emptied, so later checks see only notifications that arrive after the fence.
    spy.clear();
    return before;
}

} // namespace kovo::test
