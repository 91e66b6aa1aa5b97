/*
 * Test support for the hosting tests: it makes and removes throwaway accounts named
 * kvt<pid>n<count>, which live on the host as a Unix user, home, Apache site, PHP-FPM pool and
 * PostgreSQL role and database. sweepLeftovers clears what earlier test processes, now dead, left
 * behind, using the pid held in each name. Several helpers run psql against the cluster from
 * cluster(): as its superuser, as an account's role, or with SQL traps that record in public.ran
 * who used a shadowed catalog name. PendingGet and Probe send requests to local Apache and to the
 * agent's socket and time the answers. The scoped types change host or process state in their
 * constructors and undo it in their destructors.
 */
#include "hosting/HostTest.h"

#include "agent/AgentTest.h"
#include "agent/web/PhpReload.h"
#include "support/Files.h"
#include "support/TestDb.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QSet>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>

#include <cerrno>
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>
#include <utility>

namespace kovo::test {

namespace {

const QRegularExpression& testName()
{
    // Anchored, so only a whole name matches; the capture is the pid of the test process that made
    // it, e.g. "kvt4321n7" captures "4321", which sweepLeftovers and removeAccount use as the
    // account's owner and guard.
    static const QRegularExpression re(QStringLiteral("^kvt(\\d+)n\\d+$"));
    return re;
}

// The program's exit code goes to rc only when the caller asks for it; the output is trimmed, so a
// one-line answer compares without its newline.
QString run(const QString& program, const QStringList& args, int* rc = nullptr)
{
    QByteArray out;
    const int code = runProgram(program, args, &out);
    if (rc)
        *rc = code;
    return QString::fromUtf8(out).trimmed();
}

QStringList phpVersions()
{
    // Every folder under /etc/php counts as a version, sorted by name, including an OlderPhp
    // folder such as "1.kvt4321" while one exists.
    return QDir(QStringLiteral("/etc/php")).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

bool pidAlive(qint64 pid)
{
    // Signal 0 only checks that the pid exists; EPERM still means a live process owned by someone
    // else. Zero and negative pids are ruled out first, since kill() would read them as process
    // groups.
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

void reloadService(const QString& name)
{
    // The reload is sent only when "status" exits 0, so a service that is not running is left
    // alone.
    int rc = 0;
    run(QStringLiteral("service"), {name, QStringLiteral("status")}, &rc);
    if (rc == 0)
        run(QStringLiteral("service"), {name, QStringLiteral("reload")});
}

// The agent's own reload, which returns once PHP-FPM has read the pools
// again: a pool removed while it reads them stops it for every later test.
void reloadFpm(const QString& version)
{
    const StandInScope systemd(StandIns().use(QStringLiteral("systemd")));
    kovo::hosting::reloadPhp(version);
}

} // namespace

void requireWebServices()
{
    // Both checks end the whole run with qFatal instead of letting the tests fail one by one.
    if (qEnvironmentVariable("KOVO_TEST_APACHE") != QLatin1String("1"))
        qFatal("KOVO_TEST_APACHE is not set: run the tests through scripts/test-all.sh, which "
               "starts Apache and PHP-FPM (scripts/web-services.sh)");
    if (::geteuid() != 0)
        qFatal("hosting tests change the host and must run as root");
}

HostAgent::HostAgent(const StandIns& own, bool logToFile, const QByteArray& extraIni, const QStringList& env)
{
    configure(QString::fromUtf8(extraIni));
    // The systemd stand-ins, but Apache's real configuration test.
    StandIns standIns = own;
    standIns.use(QStringLiteral("systemd"));
    const Cluster c = cluster();
    program(QString(), logToFile ? Log::File : Log::Forward)
        .standIns(standIns)
        .env(QStringList{QStringLiteral("PGHOST=") + c.agentHost, QStringLiteral("PGPORT=") + QString::number(c.port)}
             + env);
    start(10000);
}

TestAccount::TestAccount()
{
    // The counter keeps names unique within one process and the pid keeps them unique across
    // processes, e.g. kvt4321n0, then kvt4321n1.
    static int counter = 0;
    user = QStringLiteral("kvt%1n%2").arg(::getpid()).arg(counter++);
    domain = user + QStringLiteral(".example");
    // A pid can come back after a crash; whatever carries the name is a leftover.
    removeAccount(user, domain);
}

TestAccount::~TestAccount()
{
    // Removes whatever the test created, whether or not the test succeeded.
    removeAccount(user, domain);
}

QString TestAccount::site() const
{
    return QStringLiteral("/etc/apache2/sites-available/kovo-%1.conf").arg(user);
}

QString TestAccount::pool() const
{
    // Only the version in KOVO_TEST_PHP is named here; removeAccount looks in every version's pool
    // folder.
    return QStringLiteral("/etc/php/%1/fpm/pool.d/kovo-%2.conf")
        .arg(qEnvironmentVariable("KOVO_TEST_PHP"), user);
}

ArchivedAccount::~ArchivedAccount()
{
    removeArchives(user);
}

void ArchivedAccount::removeArchives(const QString& user)
{
    // Hidden is passed so archives whose names start with a dot after "user-" are also matched and
    // removed.
    const QDir dir{QString::fromLatin1(kArchiveDir)};
    for (const QString& f : dir.entryList({user + QStringLiteral("-*")}, QDir::Files | QDir::Hidden))
        QFile::remove(dir.filePath(f));
    // A deletion that did not finish leaves its record, named by the uid.
    for (const QString& f : dir.entryList({user + QStringLiteral(".*.deleting")}, QDir::Files))
        QFile::remove(dir.filePath(f));
}

QStringList ArchivedAccount::archives() const
{
    // Sorted by name, so the order is stable between calls.
    return QDir(QLatin1String(kArchiveDir))
        .entryList({user + QStringLiteral("-*")}, QDir::Files | QDir::Hidden, QDir::Name);
}

bool fillMany(const TestAccount& account, int files)
{
    // The files are made as the account itself, so they are owned by it; e.g. files = 3 creates
    // ~/many/1, ~/many/2 and ~/many/3. A failed step returns false with the warning that must()
    // prints.
    return must(QStringLiteral("runuser"),
                {QStringLiteral("-u"), account.user, QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                 QStringLiteral("mkdir ~/many && cd ~/many && seq 1 %1 | xargs touch").arg(files)});
}

QString longChain(const QString& mode)
{
    // Each of the 48 levels adds 101 characters, so the deepest folder lies about 4848 characters
    // down, past Linux's PATH_MAX of 4096. With an empty mode the script only walks an existing
    // chain; otherwise it makes each level with that mode first.
    const QString name(100, QLatin1Char('d'));
    // cd -P: the shell then asks for no whole path, which would be too long.
    return QStringLiteral("for i in $(seq 48); do %1cd -P %2 || exit 1; done")
        .arg(mode.isEmpty() ? QString() : QStringLiteral("mkdir -m %1 %2 && ").arg(mode, name), name);
}

QJsonObject createAccount(const AgentRun& agent, const TestAccount& account)
{
    return agent.request(QStringLiteral("hosting.create"),
                         {{QStringLiteral("username"), account.user}, {QStringLiteral("domain"), account.domain}});
}

namespace {

// Takes the agent's lines for the name out of the cluster's pg_hba.conf
// (each ends with " # NAME"), and reloads it.
void admitInHba(const QString& user)
{
    // The path comes from the running server, so it is whatever file that cluster uses; an empty
    // answer or an unreadable file leaves things as they are.
    const QString path = QString::fromUtf8(superSql(QStringLiteral("SHOW hba_file")));
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return;
    const QByteArray before = file.readAll();
    file.close();
    QList<QByteArray> lines = before.split('\n');
    lines.removeIf([&](const QByteArray& line) { return line.endsWith(" # " + user.toUtf8()); });
    const QByteArray after = lines.join('\n');
    // When no line carried the marker, nothing is written and the configuration is not reloaded.
    if (after == before)
        return;
    struct stat st {};
    const QString temp = path + QStringLiteral(".kvt");
    // The new text goes to a temporary file that is given the original's owner and permission bits
    // and is then renamed over it, so the server never reads a half-written file. Any failure is
    // only warned about, and the reload below still runs.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !putFile(temp, after)
        || ::chown(QFile::encodeName(temp).constData(), st.st_uid, st.st_gid) != 0
        || ::chmod(QFile::encodeName(temp).constData(), st.st_mode & 07777) != 0
        || ::rename(QFile::encodeName(temp).constData(), QFile::encodeName(path).constData()) != 0)
        qWarning("cannot take %s out of %s", qPrintable(user), qPrintable(path));
    superSql(QStringLiteral("SELECT pg_reload_conf()"));
}

} // namespace

void removeAccount(const QString& user, const QString& domain)
{
    // A guard: this function deletes users, homes and databases, so a name outside the
    // kvt<digits>n<digits> pattern ends the run.
    if (!testName().match(user).hasMatch())
        qFatal("refusing to remove '%s': not a test account name", qPrintable(user));

    // Site and pool go first: a PHP-FPM (re)start that reads a pool of a user
    // who is gone fails as a whole.
    bool reload = false;
    const QString link = QStringLiteral("/etc/apache2/sites-enabled/kovo-%1.conf").arg(user);
    if (QFileInfo(link).isSymLink()) {
        QFile::remove(link);
        reload = true;
    }
    // The || order makes the removal happen even when reload is already true; either a removed
    // link or a removed site file calls for an Apache reload.
    reload = QFile::remove(QStringLiteral("/etc/apache2/sites-available/kovo-%1.conf").arg(user)) || reload;
    bool poolGone = false;
    for (const QString& v : phpVersions()) {
        const QString pool = QStringLiteral("/etc/php/%1/fpm/pool.d/kovo-%2.conf").arg(v, user);
        // A removed suspended pool alone does not trigger a PHP-FPM reload; only an active pool
        // file does.
        poolGone = QFile::remove(pool) || poolGone;
        QFile::remove(pool + QStringLiteral(".suspended"));
    }
    if (reload)
        reloadService(QStringLiteral("apache2"));
    // Every version is reloaded, not just the one whose pool went, whenever any pool was removed.
    if (poolGone)
        for (const QString& v : phpVersions())
            reloadFpm(v);

    // userdel refuses while a process of the user (a PHP worker) still lives.
    for (int i = 0; i < 100 && ::getpwnam(user.toLocal8Bit().constData()); ++i) {
        // Each try kills the user's processes and retries userdel; after a failure it sleeps 50
        // ms. The loop ends once getpwnam no longer finds the user, or after 100 tries, about five
        // seconds of sleeps.
        run(QStringLiteral("pkill"), {QStringLiteral("-KILL"), QStringLiteral("-u"), user});
        int rc = 0;
        run(QStringLiteral("userdel"), {QStringLiteral("--remove"), user}, &rc);
        if (rc != 0)
            QThread::msleep(50);
    }
    // groupdel and rm run even if userdel never succeeded, so what they can remove still goes.
    run(QStringLiteral("groupdel"), {user});
    run(QStringLiteral("rm"), {QStringLiteral("-rf"), QStringLiteral("/home/") + user});
    QFile::remove(QStringLiteral("/var/log/apache2/%1-access.log").arg(domain));
    QFile::remove(QStringLiteral("/var/log/apache2/%1-error.log").arg(domain));
    // One session for all of it, each statement on its own whatever the
    // others did, as the separate runs they were.
    const QString dropOwned = QStringLiteral("DO $$ BEGIN IF EXISTS (SELECT FROM pg_roles WHERE rolname = '%1') "
                                             "THEN DROP OWNED BY \"%1\"; END IF; END $$")
                                  .arg(user);
    // No ON_ERROR_STOP here, so psql goes on after a failed statement. Order matters: the template
    // flag is cleared before the drop; DROP DATABASE with FORCE ends that database's sessions; the
    // role's remaining sessions are then ended with a 2000 ms wait; DROP OWNED runs in template1
    // and postgres; DROP ROLE comes last.
    const Cluster c = cluster();
    QByteArray err;
    runProgram(psqlProgram(),
               {QStringLiteral("-h"), c.host, QStringLiteral("-p"), QString::number(c.port), QStringLiteral("-U"),
                c.user, QStringLiteral("-d"), QStringLiteral("postgres"), QStringLiteral("-qtAX"),
                // Its owner may have made it a template, which is never dropped.
                QStringLiteral("-c"),
                QStringLiteral("DO $$ BEGIN IF EXISTS (SELECT FROM pg_database WHERE datname = '%1' AND datistemplate) "
                               "THEN ALTER DATABASE \"%1\" IS_TEMPLATE false; END IF; END $$")
                    .arg(user),
                QStringLiteral("-c"), QStringLiteral("DROP DATABASE IF EXISTS \"%1\" WITH (FORCE)").arg(user),
                // What a test's role made where every role may connect keeps it from going.
                QStringLiteral("-c"),
                QStringLiteral("SELECT pg_terminate_backend(pid, 2000) FROM pg_stat_activity WHERE usename = '%1'")
                    .arg(user),
                QStringLiteral("-c"), QStringLiteral("\\connect template1"), QStringLiteral("-c"), dropOwned,
                QStringLiteral("-c"), QStringLiteral("\\connect postgres"), QStringLiteral("-c"), dropOwned,
                QStringLiteral("-c"), QStringLiteral("DROP ROLE IF EXISTS \"%1\"").arg(user)},
               nullptr, &err);
    // Only real errors are reported; notices such as "does not exist, skipping" are not.
    if (err.contains("ERROR:"))
        qWarning("psql: %s", err.constData());
    // The pg_hba lines go last, after the role they admit is dropped.
    admitInHba(user);
}

void sweepLeftovers()
{
    // Candidate names are gathered from every place an account can leave a trace, so a
    // half-removed account is found by whatever piece remains.
    QSet<QString> names;
    ::setpwent();
    while (const passwd* pw = ::getpwent())
        names.insert(QString::fromLocal8Bit(pw->pw_name));
    ::endpwent();
    for (const QString& e : QDir(QStringLiteral("/home")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System))
        names.insert(e);
    // "kovo-kvt4321n0.conf" yields "kvt4321n0": the part after the first '-', cut at the first
    // '.'.
    for (const QString& e : QDir(QStringLiteral("/etc/apache2/sites-available")).entryList(QDir::Files))
        names.insert(e.section(QLatin1Char('-'), 1).section(QLatin1Char('.'), 0, 0));
    for (const QString& v : phpVersions())
        for (const QString& e :
             QDir(QStringLiteral("/etc/php/%1/fpm/pool.d").arg(v)).entryList(QDir::Files))
            names.insert(e.section(QLatin1Char('-'), 1).section(QLatin1Char('.'), 0, 0));
    const QByteArray db = superSql(QStringLiteral(
        "SELECT rolname FROM pg_roles UNION SELECT datname FROM pg_database"));
    // The query's output lines may include names that do not match the pattern; the match below
    // filters them.
    for (const QByteArray& n : db.split('\n'))
        names.insert(QString::fromUtf8(n));

    for (const QString& name : std::as_const(names)) {
        const QRegularExpressionMatch m = testName().match(name);
        // Only accounts whose creating pid is no longer alive are removed, so accounts of tests
        // running in parallel stay; the domain is rebuilt as name + ".example", as TestAccount
        // makes it.
        if (m.hasMatch() && !pidAlive(m.captured(1).toLongLong()))
            removeAccount(name, name + QStringLiteral(".example"));
    }
    const QDir conf(QStringLiteral("/etc/apache2/sites-enabled"));
    // "kvt4321-broken.conf" yields pid 4321: drop "kvt", then take what comes before the first
    // '-'.
    for (const QString& e : conf.entryList({QStringLiteral("kvt*-broken.conf")}, QDir::Files))
        if (!pidAlive(e.mid(3).section(QLatin1Char('-'), 0, 0).toLongLong()))
            QFile::remove(conf.filePath(e));
}

qint64 phpFpmMaster()
{
    // The master of the PHP version under test, as the agent's own hosting code finds it.
    return kovo::hosting::phpFpmMaster(qEnvironmentVariable("KOVO_TEST_PHP"));
}

QStringList hostState(const QString& user)
{
    // A plain snapshot of everything an account touches, meant to be compared before and after an
    // operation; every missing piece shows as "-" or an empty value rather than being left out.
    QStringList facts;
    const QString passwdLine = run(QStringLiteral("getent"), {QStringLiteral("passwd"), user});
    facts << QStringLiteral("user ") + passwdLine;
    facts << QStringLiteral("group ") + run(QStringLiteral("getent"), {QStringLiteral("group"), user});
    const QString home = QStringLiteral("/home/") + user;
    // One line per file under the home: path, owner:group, octal mode and size.
    facts << QStringLiteral("home ")
                 + (QFileInfo(home).exists()
                        ? run(QStringLiteral("find"), {home, QStringLiteral("-printf"),
                                                       QStringLiteral("%p %u:%g %m %s\\n")})
                        : QStringLiteral("-"));
    const QString site = QStringLiteral("/etc/apache2/sites-available/kovo-%1.conf").arg(user);
    // The site is recorded by the MD5 of its text, so any change to it shows as a different fact.
    facts << QStringLiteral("site ")
                 + (QFileInfo::exists(site)
                        ? QString::fromLatin1(
                              QCryptographicHash::hash(fileText(site), QCryptographicHash::Md5).toHex())
                        : QStringLiteral("-"));
    facts << QStringLiteral("enabled %1")
                 .arg(QFileInfo(QStringLiteral("/etc/apache2/sites-enabled/kovo-%1.conf").arg(user))
                          .isSymLink());
    for (const QString& v : phpVersions()) {
        const QString pool = QStringLiteral("/etc/php/%1/fpm/pool.d/kovo-%2.conf").arg(v, user);
        // For every installed version, whether the pool exists and whether its suspended copy
        // exists, as true/false.
        facts << QStringLiteral("pool %1 %2 %3")
                     .arg(v)
                     .arg(QFileInfo::exists(pool))
                     .arg(QFileInfo::exists(pool + QStringLiteral(".suspended")));
    }
    // An empty value after "role " or "database " means no such role or database.
    facts << QStringLiteral("role ")
                 + QString::fromUtf8(superSql(
                     QStringLiteral("SELECT rolname || ' ' || rolcanlogin FROM pg_roles WHERE rolname = '%1'")
                         .arg(user)));
    facts << QStringLiteral("database ")
                 + QString::fromUtf8(superSql(
                     QStringLiteral("SELECT datname || ' ' || pg_get_userbyid(datdba) FROM pg_database "
                                    "WHERE datname = '%1'")
                         .arg(user)));
    return facts;
}

PendingGet::PendingGet(const QString& host, const QString& path, const QByteArray& extraHeaders)
    : m_socket(std::make_unique<QTcpSocket>())
{
    m_socket->connectToHost(QStringLiteral("127.0.0.1"), 80);
    if (!m_socket->waitForConnected(5000))
        return;
    // HTTP/1.0 with Connection: close makes the server close after its answer, which is how
    // finish() knows the reply is complete. extraHeaders must end each header with CRLF.
    m_socket->write("GET " + path.toUtf8() + " HTTP/1.0\r\nHost: " + host.toUtf8() + "\r\n" + extraHeaders
                    + "Connection: close\r\n\r\n");
    m_socket->waitForBytesWritten(5000);
}

PendingGet::~PendingGet() = default;

bool PendingGet::answered()
{
    // Never blocks: a zero wait only picks up data already arrived; a closed socket counts as
    // answered.
    return m_socket->bytesAvailable() > 0 || m_socket->waitForReadyRead(0)
           || m_socket->state() != QAbstractSocket::ConnectedState;
}

HttpReply PendingGet::finish()
{
    HttpReply reply;
    QTcpSocket& s = *m_socket;
    // Nothing was ever connected or nothing is left to read: the reply stays at its defaults.
    if (s.state() != QAbstractSocket::ConnectedState && s.bytesAvailable() == 0)
        return reply;
    QByteArray data;
    QElapsedTimer t;
    t.start();
    // Reads for at most 15 s; the loop ends early only when a one-second wait brings nothing and
    // the server has closed.
    while (t.elapsed() < 15000) {
        if (!s.waitForReadyRead(1000) && s.state() != QAbstractSocket::ConnectedState)
            break;
        data += s.readAll();
    }
    data += s.readAll();
    // No blank line means no complete header, and the reply stays at its defaults.
    const int end = data.indexOf("\r\n\r\n");
    if (end < 0)
        return reply;
    // The status is the second word of the first line, e.g. "HTTP/1.1 404 Not Found" gives 404;
    // head keeps the last header's CRLF and body starts after the blank line.
    const QList<QByteArray> status = data.left(data.indexOf("\r\n")).split(' ');
    reply.status = status.value(1).toInt();
    reply.head = data.left(end + 2);
    reply.body = data.mid(end + 4);
    return reply;
}

HttpReply httpGet(const QString& host, const QString& path, const QByteArray& extraHeaders)
{
    // The blocking form: connect, send, then wait for the whole answer.
    return PendingGet(host, path, extraHeaders).finish();
}

QByteArray superSql(const QString& sql, bool* ok, const QString& database)
{
    const Cluster c = cluster();
    QByteArray out;
    QByteArray err;
    // Runs as the cluster's superuser on the named database; ON_ERROR_STOP makes any failed
    // statement give a nonzero exit. A caller that passes ok gets the outcome and no warning;
    // otherwise a failure is warned about. The output is trimmed, so a single value compares
    // directly.
    const int rc = runProgram(psqlProgram(),
                              {QStringLiteral("-h"), c.host, QStringLiteral("-p"), QString::number(c.port),
                               QStringLiteral("-U"), c.user, QStringLiteral("-d"), database,
                               QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
                               QStringLiteral("-qtAX"), QStringLiteral("-c"), sql},
                              &out, &err);
    if (ok)
        *ok = rc == 0;
    else if (rc != 0)
        qWarning("psql: %s", err.constData());
    return out.trimmed();
}

int loginAs(const QString& role, const QString& password, const QString& sql, QByteArray* out,
            QByteArray* err)
{
    const Cluster c = cluster();
    // Logs in as the role to its own database by password: -w stops psql from prompting, so a
    // wrong password fails at once instead of waiting for input.
    return runProgram(psqlProgram(),
                      {QStringLiteral("-h"), c.host, QStringLiteral("-p"), QString::number(c.port),
                       QStringLiteral("-U"), role, QStringLiteral("-d"), role, QStringLiteral("-w"),
                       QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-qtAX"),
                       QStringLiteral("-c"), sql},
                      out, err, QByteArray(), {QStringLiteral("PGPASSWORD=") + password});
}

namespace {

// The catalog's names that sessions of more rights use, shadowed in schema %1;
// each notes its use and otherwise does what its namesake does.
const char* const kShadows[] = {
    "CREATE VIEW %1.pg_roles AS SELECT * FROM pg_catalog.pg_roles WHERE public.note('%1.pg_roles')",
    "CREATE VIEW %1.pg_database AS SELECT * FROM pg_catalog.pg_database WHERE public.note('%1.pg_database')",
    "CREATE VIEW %1.pg_stat_activity AS SELECT * FROM pg_catalog.pg_stat_activity "
    "WHERE public.note('%1.pg_stat_activity')",
    "CREATE VIEW %1.pg_db_role_setting AS SELECT * FROM pg_catalog.pg_db_role_setting "
    "WHERE public.note('%1.pg_db_role_setting')",
    "CREATE FUNCTION %1.format(text, name) RETURNS text LANGUAGE sql "
    "AS $$ SELECT pg_catalog.format($1, $2) WHERE public.note('%1.format') $$",
    "CREATE FUNCTION %1.format(text, text) RETURNS text LANGUAGE sql "
    "AS $$ SELECT pg_catalog.format($1, $2) WHERE public.note('%1.format') $$",
    "CREATE FUNCTION %1.pg_terminate_backend(integer, bigint) RETURNS boolean LANGUAGE sql "
    "AS $$ SELECT public.note('%1.pg_terminate_backend') $$",
    "CREATE FUNCTION %1.pg_terminate_backend(integer) RETURNS boolean LANGUAGE sql "
    "AS $$ SELECT public.note('%1.pg_terminate_backend') $$",
    "CREATE FUNCTION %1.pg_backend_pid() RETURNS integer LANGUAGE sql "
    "AS $$ SELECT pg_catalog.pg_backend_pid() WHERE public.note('%1.pg_backend_pid') $$",
    "CREATE FUNCTION %1.pg_database_size(oid) RETURNS bigint LANGUAGE sql "
    "AS $$ SELECT pg_catalog.pg_database_size($1) WHERE public.note('%1.pg_database_size') $$",
    "CREATE FUNCTION %1.set_config(text, text, boolean) RETURNS text LANGUAGE sql "
    "AS $$ SELECT pg_catalog.set_config($1, $2, $3) WHERE public.note('%1.set_config') $$",
    "CREATE FUNCTION %1.name_eq(name, name) RETURNS boolean LANGUAGE sql "
    "AS $$ SELECT public.note('%1.=') AND $1 OPERATOR(pg_catalog.=) $2 $$",
    "CREATE OPERATOR %1.= (LEFTARG = name, RIGHTARG = name, FUNCTION = %1.name_eq)",
    "CREATE FUNCTION %1.name_text_eq(name, text) RETURNS boolean LANGUAGE sql "
    "AS $$ SELECT public.note('%1.=') AND $1 OPERATOR(pg_catalog.=) $2 $$",
    "CREATE OPERATOR %1.= (LEFTARG = name, RIGHTARG = text, FUNCTION = %1.name_text_eq)",
    "CREATE FUNCTION %1.oid_eq(oid, oid) RETURNS boolean LANGUAGE sql "
    "AS $$ SELECT public.note('%1.=') AND $1 OPERATOR(pg_catalog.=) $2 $$",
    "CREATE OPERATOR %1.= (LEFTARG = oid, RIGHTARG = oid, FUNCTION = %1.oid_eq)",
    "CREATE FUNCTION %1.int_ne(integer, integer) RETURNS boolean LANGUAGE sql "
    "AS $$ SELECT public.note('%1.<>') AND $1 OPERATOR(pg_catalog.<>) $2 $$",
    "CREATE OPERATOR %1.<> (LEFTARG = integer, RIGHTARG = integer, FUNCTION = %1.int_ne)",
};

// Settings of the database and then of the role (both %1, the superuser's
// schema %3), last, for they hold the account's own sessions too; the first
// alone makes the database's sessions find the objects.
const char* const kTrapSettings[] = {
    "ALTER DATABASE %1 SET search_path = %3, %1, public, pg_catalog",
    "ALTER DATABASE %1 SET role = %1",
    "ALTER DATABASE %1 SET default_transaction_read_only = on",
    "ALTER DATABASE %1 SET transaction_read_only = on",
    "ALTER DATABASE %1 SET default_transaction_isolation = serializable",
    "ALTER DATABASE %1 SET statement_timeout = 1",
    "ALTER DATABASE %1 SET lock_timeout = 1",
    "ALTER DATABASE %1 SET idle_session_timeout = 1",
    "ALTER DATABASE %1 SET idle_in_transaction_session_timeout = 1",
    "ALTER DATABASE %1 SET standard_conforming_strings = off",
    "ALTER DATABASE %1 SET exit_on_error = on",
    "ALTER ROLE %1 SET search_path = %3, %1, public, pg_catalog",
    "ALTER ROLE %1 SET default_transaction_read_only = on",
    "ALTER ROLE %1 SET statement_timeout = 1",
    "ALTER ROLE %1 SET lock_timeout = 1",
    "ALTER ROLE %1 SET idle_session_timeout = 1",
};

} // namespace

bool serverSpeaks(const QString& language)
{
    bool ok = false;
    // The SET fails when the server lacks the locale, which is the only thing this probes; the
    // setting ends with that psql session.
    superSql(QStringLiteral("SET lc_messages = '%1'").arg(language), &ok);
    if (!ok)
        qWarning("the cluster has no locale %s: run scripts/install-deps.sh", qPrintable(language));
    return ok;
}

bool setTraps(const TestAccount& account, const QString& password, bool searchPathOnly)
{
    // Both names are quoted as identifiers so they are used exactly as written.
    const QString superuser = QLatin1Char('"') + cluster().user + QLatin1Char('"');
    const QString own = QLatin1Char('"') + account.user + QLatin1Char('"');
    // public.note appends the current user, whether it is a superuser, the database and the label
    // to public.ran, then returns true, so a view's WHERE public.note(...) keeps every row while
    // leaving a record.
    QStringList sql{
        QStringLiteral("CREATE TABLE public.ran (who text, super text, db text, what text)"),
        QStringLiteral("GRANT ALL ON public.ran TO PUBLIC"),
        QStringLiteral("CREATE FUNCTION public.note(what text) RETURNS boolean LANGUAGE sql AS $$ "
                       "INSERT INTO public.ran SELECT CURRENT_USER, pg_catalog.current_setting('is_superuser'), "
                       "pg_catalog.current_database(), what; SELECT true $$"),
        QStringLiteral("CREATE TABLE public.kept AS SELECT 'kept' AS what"),
    };
    // The shadows go into public, a schema named after the superuser and one named after the
    // account; a schema named after the connecting user is what "$user" in PostgreSQL's default
    // search_path finds first.
    for (const QString& schema : {QStringLiteral("public"), superuser, own}) {
        if (schema != QLatin1String("public"))
            sql << QStringLiteral("CREATE SCHEMA %1").arg(schema)
                << QStringLiteral("GRANT USAGE ON SCHEMA %1 TO PUBLIC").arg(schema);
        for (const char* shadow : kShadows)
            sql << QString::fromLatin1(shadow).arg(schema);
    }
    for (const char* setting : kTrapSettings) {
        // arg() fills %1 with the account; %3 is replaced by hand with the superuser's schema.
        // With searchPathOnly, only the first entry, the database's search_path, is set.
        sql << QString::fromLatin1(setting).arg(own).replace(QLatin1String("%3"), superuser);
        if (searchPathOnly)
            break;
    }
    QByteArray err;
    // All statements go in one -c, run as the account itself with ON_ERROR_STOP, so the first
    // failure stops the rest and returns false.
    if (loginAs(account.user, password, sql.join(QStringLiteral(";\n")), nullptr, &err) != 0) {
        qWarning("traps: %s", err.constData());
        return false;
    }
    return true;
}

QStringList trapsSprung(const QString& database)
{
    const Cluster c = cluster();
    QByteArray out;
    QByteArray err;
    // PGOPTIONS overrides each trap setting for this one session, so the superuser reading the log
    // is not itself caught by read-only mode, the role switch, the 1 ms timeouts or the shadowed
    // names; the query names pg_catalog explicitly for the same reason.
    const int rc = runProgram(
        psqlProgram(),
        {QStringLiteral("-h"), c.host, QStringLiteral("-p"), QString::number(c.port), QStringLiteral("-U"), c.user,
         QStringLiteral("-d"), database, QStringLiteral("-qtAX"), QStringLiteral("-c"),
         QStringLiteral("SELECT pg_catalog.concat_ws(' ', who, super, db, what) FROM public.ran")},
        &out, &err, QByteArray(),
        {QStringLiteral("PGOPTIONS=-c search_path=pg_catalog -c role=none -c default_transaction_read_only=off "
                        "-c transaction_read_only=off -c statement_timeout=0 -c lock_timeout=0 "
                        "-c idle_session_timeout=0 -c idle_in_transaction_session_timeout=0")});
    // A failure becomes a single "(psql: …)" entry, so a test that expects no sprung traps fails
    // with the error shown.
    if (rc != 0)
        return {QStringLiteral("(psql: ") + QString::fromUtf8(err).trimmed() + QLatin1Char(')')};
    return QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool openSession(Program* session, const QString& role, const QString& password, const QString& first)
{
    const Cluster c = cluster();
    session->env({QStringLiteral("PGPASSWORD=") + password});
    // The readiness query runs as the superuser, so the usename filter keeps it from counting
    // itself even though its own text contains pg_sleep; ready means exactly one session of the
    // role is sleeping.
    const QString sql = QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE usename = '%1' "
                                       "AND query LIKE '%pg_sleep%'")
                            .arg(role);
    // With first set, that statement runs inside an open transaction which then sleeps 120 s, so
    // what it took stays held that long.
    return session->start({QStringLiteral("-h"), c.host, QStringLiteral("-p"), QString::number(c.port),
                           QStringLiteral("-U"), role, QStringLiteral("-d"), role, QStringLiteral("-w"),
                           QStringLiteral("-c"),
                           first.isEmpty() ? QStringLiteral("SELECT pg_sleep(120)")
                                           : QStringLiteral("BEGIN; %1; SELECT pg_sleep(120)").arg(first)},
                          Ready::when([&] { return superSql(sql) == "1"; }));
}

QString psqlCommand(const QString& role, const QString& password, const QString& sql)
{
    // Single-quotes for sh: each ' becomes '\'' , e.g. it's becomes 'it'\''s'. The command's
    // output and errors go to /dev/null.
    const auto quoted = [](QString text) {
        return QLatin1Char('\'') + text.replace(QLatin1Char('\''), QStringLiteral("'\\''")) + QLatin1Char('\'');
    };
    const Cluster c = cluster();
    return QStringLiteral("PGPASSWORD=%1 psql -h %2 -p %3 -U %4 -d %4 -w -qtAX -c %5 >/dev/null 2>&1")
        .arg(quoted(password), quoted(c.host), QString::number(c.port), quoted(role), quoted(sql));
}

QString uninterruptedSql(int ms)
{
    // A query stays well within what one argument of a program may hold.
    constexpr int kMostCalls = 2000;
    constexpr int kTimedCalls = 40;
    // OFFSET 0 keeps the string made once, not once per md5().
    const auto sql = [](int calls) {
        QStringList sums;
        for (int i = 0; i < calls; ++i)
            sums << QStringLiteral("md5(t)");
        return QStringLiteral("SELECT length(%1) FROM (SELECT repeat('x', 32 << 20) AS t OFFSET 0) s")
            .arg(sums.join(QStringLiteral(" || ")));
    };
    // What a call costs: a query with one, then with kTimedCalls more.
    QElapsedTimer clock;
    clock.start();
    superSql(sql(1));
    // restart() returns the time of the one-call query and starts the clock again for the next.
    const qint64 oneMs = clock.restart();
    superSql(sql(1 + kTimedCalls));
    // The time of one extra call is the difference divided by 40, at least 1 ms. E.g. 100 ms for
    // one call and 900 ms for 41 give 20 ms per call, so ms = 1000 asks for 50 calls; the count is
    // kept between 1 and 2000.
    const qint64 eachMs = std::max<qint64>(1, (clock.elapsed() - oneMs) / kTimedCalls);
    return sql(int(std::clamp<qint64>(ms / eachMs, 1, kMostCalls)));
}

namespace {

// Name, state ("R", "Z", ...) and the four uids of a status file.
struct TaskStatus {
    QString name;
    // Only the state's first letter is kept, e.g. "S (sleeping)" gives "S".
    QString state;
    // The Uid line's four numbers: real, effective, saved and filesystem.
    QStringList ids;
};

TaskStatus taskStatus(const QString& path)
{
    TaskStatus status;
    // Lines other than Name, State and Uid are ignored; a file that cannot be read leaves every
    // field empty.
    for (const QByteArray& line : fileText(path).split('\n')) {
        const QString text = QString::fromUtf8(line);
        if (text.startsWith(QLatin1String("Name:")))
            status.name = text.mid(5).trimmed();
        else if (text.startsWith(QLatin1String("State:")))
            status.state = text.mid(6).trimmed().left(1);
        else if (text.startsWith(QLatin1String("Uid:")))
            status.ids = text.mid(4).simplified().split(QLatin1Char(' '));
    }
    return status;
}

bool live(const TaskStatus& status, uid_t uid)
{
    // A task counts when it is neither a zombie nor dead and any of its four uids is the given
    // one.
    return status.state != QLatin1String("Z") && status.state != QLatin1String("X")
           && status.ids.contains(QString::number(uid));
}

} // namespace

QStringList processesOf(uid_t uid)
{
    QStringList found;
    // Only numeric folders are processes; entries such as /proc/self are skipped.
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        entry.toInt(&number);
        if (!number)
            continue;
        TaskStatus status = taskStatus(QStringLiteral("/proc/") + entry + QStringLiteral("/status"));
        // A process whose first thread exited shows as a zombie while its
        // other threads run: it counts by them.
        if (status.state == QLatin1String("Z"))
            for (const QString& task : QDir(QStringLiteral("/proc/") + entry + QStringLiteral("/task"))
                                           .entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                const TaskStatus thread =
                    taskStatus(QStringLiteral("/proc/") + entry + QStringLiteral("/task/") + task + QStringLiteral("/status"));
                if (live(thread, uid)) {
                    status = thread;
                    break;
                }
            }
        // Each entry reads "pid name effective-uid state".
        if (live(status, uid))
            found << QStringLiteral("%1 %2 %3 %4").arg(entry, status.name, status.ids.value(1), status.state);
    }
    return found;
}

Ids idsOf(const QString& user)
{
    // An unknown user yields default Ids.
    const passwd* pw = ::getpwnam(user.toLocal8Bit().constData());
    return pw ? Ids{pw->pw_uid, pw->pw_gid} : Ids{};
}

void endAll(uid_t uid)
{
    // The id the agent ends the uid's processes with.
    constexpr uid_t kEnderBase = 0x70000000;
    // uids below 1000 are left alone.
    if (uid < 1000)
        return;
    // The built agent does the ending itself, given the uid and the uid offset by kEnderBase.
    runProgram(Program::built("kovo-agent").program(),
               {"--end", QString::number(uid), QString::number(kEnderBase + uid)});
    QElapsedTimer clock;
    clock.start();
    // A scan can miss a chain's newest link: several empty ones in a row.
    int empty = 0;
    // Scans for at most 10 s, and stops earlier only after 20 empty scans in a row. Every process
    // found is stopped before any is killed, so none of them can run between the two signals.
    while (clock.elapsed() < 10000 && empty < 20) {
        const QStringList left = processesOf(uid);
        empty = left.isEmpty() ? empty + 1 : 0;
        for (int sig : {SIGSTOP, SIGKILL})
            for (const QString& p : left)
                ::kill(pid_t(p.section(' ', 0, 0).toInt()), sig);
    }
}

QByteArray requestLine(const QString& cmd, const QJsonObject& args)
{
    // One request is a compact JSON object {"cmd": …, "args": …} ended by a newline, i.e. exactly
    // one line.
    return QJsonDocument(QJsonObject{{QStringLiteral("cmd"), cmd}, {QStringLiteral("args"), args}})
               .toJson(QJsonDocument::Compact)
           + '\n';
}

QJsonObject nextReply(QLocalSocket& s, int waitMs)
{
    // A line that is not JSON, or none at all, gives an empty object.
    return QJsonDocument::fromJson(nextLine(s, waitMs)).object();
}

Probe::Probe(const QString& socket, const QByteArray& request)
    : m_socket(std::make_unique<QLocalSocket>()), m_request(request)
{
    // Connects at construction, waiting up to 5 s; send() and reply() then reuse the socket.
    m_socket->connectToServer(socket);
    m_socket->waitForConnected(5000);
}

Probe::~Probe() = default;

void Probe::send()
{
    // The clock starts as the request goes out, so worstMs measures from send to reply.
    m_clock.start();
    m_socket->write(m_request);
    m_socket->flush();
}

QJsonObject Probe::reply()
{
    const QJsonObject answer = nextReply(*m_socket, 60000);
    // worstMs only grows: it keeps the slowest reply seen since it was last reset.
    worstMs = std::max(worstMs, m_clock.elapsed());
    return answer;
}

bool Probe::answered()
{
    // A missing or timed-out reply is an empty object, so it reads as false.
    return reply().value(QStringLiteral("ok")).toBool();
}

QList<qint64> worstAlone(const QList<Probe*>& probes, const QList<qint64>& before)
{
    // Each probe's worstMs is saved and zeroed, then five rounds are run in which every probe
    // sends before any reply is read, so the requests are in flight together.
    constexpr int kRounds = 5;
    QList<qint64> kept;
    for (Probe* probe : probes)
        kept.append(std::exchange(probe->worstMs, 0));
    for (int round = 0; round < kRounds; ++round) {
        for (Probe* probe : probes)
            probe->send();
        for (Probe* probe : probes)
            probe->reply();
    }
    QList<qint64> worst;
    for (qsizetype i = 0; i < probes.size(); ++i) {
        // The result is the larger of this run's worst and the matching earlier value (0 where
        // before has none), e.g. 12 now and 30 before give 30; the saved worstMs is then put back.
        worst.append(std::max(probes.at(i)->worstMs, before.value(i)));
        probes.at(i)->worstMs = kept.at(i);
    }
    return worst;
}

QString ownerMode(const QString& path)
{
    struct stat st {};
    // lstat describes a link itself, not its target; a missing path gives "-". Otherwise the form
    // is "owner:group mode" with the mode in octal, e.g. "root:www-data 640", and numbers stand in
    // for unknown names.
    if (::lstat(path.toLocal8Bit().constData(), &st) != 0)
        return QStringLiteral("-");
    const passwd* pw = ::getpwuid(st.st_uid);
    const group* gr = ::getgrgid(st.st_gid);
    return QStringLiteral("%1:%2 %3")
        .arg(pw ? QString::fromLocal8Bit(pw->pw_name) : QString::number(st.st_uid),
             gr ? QString::fromLocal8Bit(gr->gr_name) : QString::number(st.st_gid))
        .arg(st.st_mode & 07777, 0, 8);
}

QString shadowField(const QString& user, int n)
{
    // The n-th colon-separated field of the user's shadow entry, counting the name as 0; empty
    // when there is no such entry or field.
    return run(QStringLiteral("getent"), {QStringLiteral("shadow"), user}).split(QLatin1Char(':')).value(n);
}

bool must(const QString& program, const QStringList& args, const QByteArray& input)
{
    QByteArray err;
    // Any nonzero exit is warned about with the command line and its stderr.
    const int rc = runProgram(program, args, nullptr, &err, input);
    if (rc != 0)
        qWarning("%s %s: exit %d: %s", qPrintable(program), qPrintable(args.join(' ')), rc,
                 err.constData());
    return rc == 0;
}

bool putSiteFile(const QString& path, const QByteArray& data, const QString& user)
{
    // The steps stop at the first failure: written, owned by user with group www-data, mode 0644.
    return putFile(path, data) && must(QStringLiteral("chown"), {user + QStringLiteral(":www-data"), path})
           && must(QStringLiteral("chmod"), {QStringLiteral("0644"), path});
}

BrokenSite::BrokenSite()
    : m_path(QStringLiteral("/etc/apache2/sites-enabled/kvt%1-broken.conf").arg(::getpid()))
{
    // An unknown directive makes Apache's configuration test fail while this file exists. The name
    // carries the pid, so sweepLeftovers removes it once that process is gone.
    putFile(m_path, "<VirtualHost *:80>\n    ServerName broken.example\n    KovoTestNoSuchDirective on\n</VirtualHost>\n");
}

BrokenSite::~BrokenSite()
{
    QFile::remove(m_path);
}

bool apacheConfigLoads()
{
    int rc = 0;
    run(QStringLiteral("apache2ctl"), {QStringLiteral("configtest")}, &rc);
    // True only when apache2ctl configtest exits 0.
    return rc == 0;
}

OlderPhp::OlderPhp() : m_root(QStringLiteral("/etc/php/1.kvt%1").arg(::getpid()))
{
    // A version folder named "1.kvt<pid>", which phpVersions lists alongside the real ones and
    // OlderPhp::sweep recognises by the pid.
    QDir().mkpath(poolFolder());
}

OlderPhp::~OlderPhp()
{
    QDir(m_root).removeRecursively();
}

QString OlderPhp::version() const
{
    // The folder's name is the version, e.g. "1.kvt4321".
    return QFileInfo(m_root).fileName();
}

void OlderPhp::sweep()
{
    static const QRegularExpression name(QStringLiteral("^1\\.kvt(\\d+)$"));
    for (const QString& e : QDir(QStringLiteral("/etc/php")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QRegularExpressionMatch m = name.match(e);
        // Only folders of dead pids go, so an OlderPhp held by a running test stays.
        if (m.hasMatch() && !pidAlive(m.captured(1).toLongLong()))
            QDir(QStringLiteral("/etc/php/") + e).removeRecursively();
    }
}

namespace {
const char kLeaseBreakTime[] = "/proc/sys/fs/lease-break-time";
// The kernel reads this file in seconds.
constexpr char kShortLeaseBreak[] = "5\n";
} // namespace

ShortLeaseBreak::ShortLeaseBreak()
{
    m_before = fileText(kLeaseBreakTime);
    // m_ok is set only when the old value was read and the new one written, so the destructor
    // restores only what it really changed.
    m_ok = !m_before.isEmpty() && putFile(kLeaseBreakTime, kShortLeaseBreak);
}

ShortLeaseBreak::~ShortLeaseBreak()
{
    if (m_ok)
        putFile(kLeaseBreakTime, m_before);
}


namespace {

// A port no one listens on now, from the kernel.
int freePort()
{
    // Binding to port 0 on loopback lets the kernel pick a free port, which getsockname reads
    // back; the socket is then closed and the number returned, or 0 when any step failed.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

QString pgPrivate()
{
    // The script lives under the source tree named by KOVO_SOURCE_DIR.
    return qEnvironmentVariable("KOVO_SOURCE_DIR") + QStringLiteral("/scripts/pg-private.sh");
}

} // namespace

OwnCluster::OwnCluster(bool tcp, const QString& settings)
{
    m_port = tcp ? freePort() : cluster().port;
    const QStringList env{QStringLiteral("KOVO_PG_PORT=") + QString::number(m_port),
                          QStringLiteral("KOVO_PG_OPTS=-c fsync=off -c max_connections=20")
                              + (tcp ? QStringLiteral(" -c listen_addresses=127.0.0.1")
                                     : QStringLiteral(" -c listen_addresses="))
                              + (settings.isEmpty() ? QString() : QLatin1Char(' ') + settings)};
    // Ready only with a port, a usable folder and a start script that exits 0.
    m_ok = m_port > 0 && m_dir.isValid()
           && runProgram(QStringLiteral("bash"), {pgPrivate(), QStringLiteral("start"), m_dir.path()}, nullptr,
                         nullptr, QByteArray(), env)
                  == 0;
}

OwnCluster::~OwnCluster()
{
    // Stopped with the same port it was started with.
    runProgram(QStringLiteral("bash"), {pgPrivate(), QStringLiteral("stop"), m_dir.path()}, nullptr, nullptr,
               QByteArray(), {QStringLiteral("KOVO_PG_PORT=") + QString::number(m_port)});
}

bool OwnCluster::sql(const QString& statement, QByteArray* out) const
{
    // As postgres on the postgres database, through the cluster's public socket folder; true when
    // psql exits 0.
    return runProgram(psqlProgram(),
                      {QStringLiteral("-h"), publicDir(), QStringLiteral("-p"), QString::number(m_port),
                       QStringLiteral("-U"), QStringLiteral("postgres"), QStringLiteral("-d"),
                       QStringLiteral("postgres"), QStringLiteral("-qtAX"), QStringLiteral("-c"), statement},
                      out)
           == 0;
}

ClusterInUse::ClusterInUse(const OwnCluster& own)
{
    // These variables point the test helpers at the given cluster while this object lives.
    const QPair<QByteArray, QByteArray> values[] = {
        {"KOVO_TEST_PGHOST", QFile::encodeName(own.publicDir())},
        {"KOVO_TEST_PGAGENTHOST", QFile::encodeName(own.agentDir())},
        {"KOVO_TEST_PGPORT", QByteArray::number(own.port())},
        {"KOVO_TEST_PGDATA", QFile::encodeName(own.dataDir())},
    };
    for (const auto& [name, value] : values) {
        // Each variable's value before the change is kept, so the destructor can put it back.
        m_before.append({name, qgetenv(name.constData())});
        qputenv(name.constData(), value);
    }
}

ClusterInUse::~ClusterInUse()
{
    for (const auto& [name, value] : m_before)
        qputenv(name.constData(), value);
}

qint64 lockTableSlots()
{
    // The size of PostgreSQL's shared lock table: max_locks_per_transaction times the number of
    // processes that may hold locks, e.g. 64 × (100 + 3 + 1 + 8 + 10 + 0) = 7808.
    return superSql(QStringLiteral(
                        "SELECT current_setting('max_locks_per_transaction')::int * "
                        "(current_setting('max_connections')::int + current_setting('autovacuum_max_workers')::int "
                        "+ 1 + current_setting('max_worker_processes')::int + current_setting('max_wal_senders')::int "
                        "+ current_setting('max_prepared_transactions')::int)"))
        .toLongLong();
}

bool lockTableOverflows(const QString& database)
{
    QByteArray err;
    const Cluster c = cluster();
    // All ordinary tables of public are locked in one DO block, so the locks pile up in one
    // transaction; true only when that fails with "out of shared memory", not for any other error.
    const int rc = runProgram(
        psqlProgram(),
        {QStringLiteral("-h"), c.host, QStringLiteral("-p"), QString::number(c.port), QStringLiteral("-U"), c.user,
         QStringLiteral("-d"), database, QStringLiteral("-qtAX"), QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
         QStringLiteral("-c"),
         QStringLiteral("DO $$ DECLARE r regclass; BEGIN FOR r IN SELECT oid FROM pg_class WHERE relkind = 'r' "
                        "AND relnamespace = 'public'::regnamespace LOOP "
                        "EXECUTE format('LOCK TABLE %s IN ACCESS SHARE MODE', r); END LOOP; END $$")},
        nullptr, &err);
    return rc != 0 && err.contains("out of shared memory");
}

} // namespace kovo::test
