#pragma once

#include "support/AgentRun.h"
#include "support/Margin.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

#include <sys/types.h>

class QLocalSocket;
class QTcpSocket;

// Helpers for tests that make hosting accounts on this host with the real
// agent, Apache, PHP-FPM and the private PostgreSQL cluster.
namespace kovo::test {

// Ends the test program unless scripts/web-services.sh has started Apache.
void requireWebServices();

// The real kovo-agent as the hosting tests run it, started at once: as root,
// with a test's own stand-ins and then the systemd ones (not the apache2ctl
// one: the configuration test is Apache's own) first on its search path, and
// psql pointed at the private cluster. With logToFile its standard error goes
// to log(), otherwise to the test's output. extraIni follows the [agent]
// section of its configuration file; env adds to its environment.
class HostAgent : public AgentRun {
public:
    explicit HostAgent(const StandIns& standIns = StandIns(), bool logToFile = false,
                       const QByteArray& extraIni = QByteArray(), const QStringList& env = QStringList());
};

// A test account's names, free on this host when made, and everything of
// that name removed again on destruction, whatever the test left behind.
class TestAccount {
public:
    TestAccount();
    ~TestAccount();
    TestAccount(const TestAccount&) = delete;
    TestAccount& operator=(const TestAccount&) = delete;

    QString user;
    QString domain;
    QString home() const { return QStringLiteral("/home/") + user; }
    QString site() const;
    QString pool() const;
};

// The kernel's time to break a lease (fs.lease-break-time, 45 s as Debian
// has it) made short while it lives, and put back: a case whose lease is
// waited out takes that long, and the agent reads it from the kernel.
class ShortLeaseBreak {
public:
    ShortLeaseBreak();
    ~ShortLeaseBreak();
    ShortLeaseBreak(const ShortLeaseBreak&) = delete;
    ShortLeaseBreak& operator=(const ShortLeaseBreak&) = delete;
    bool ok() const { return m_ok; }

private:
    QByteArray m_before;
    bool m_ok = false;
};

// Where the agent archives a deleted account.
constexpr char kArchiveDir[] = "/var/backups/kovodesk";

// A test account whose archives go with it, also when the test fails.
struct ArchivedAccount : TestAccount {
    ~ArchivedAccount();
    static void removeArchives(const QString& user);
    // The names of its archive files, sorted.
    QStringList archives() const;
};

// Makes the folder "many" in the account's home with that many empty files,
// as the account's user.
bool fillMany(const TestAccount& account, int files);

// A shell command that goes down 48 folders of 100-character names from
// where it stands (4,848 characters with their slashes, longer than
// PATH_MAX), making each with the mode first unless mode is empty.
QString longChain(const QString& mode = QString());

// hosting.create of the account with its domain and no key.
QJsonObject createAccount(const AgentRun& agent, const TestAccount& account);

// Fails the test with the agent's error text unless the reply is ok.
#define KOVO_VERIFY_OK(reply)                                                                       \
    do {                                                                                            \
        const QJsonObject kovoReply_ = (reply);                                                     \
        QVERIFY2(kovoReply_.value(QLatin1String("ok")).toBool(),                                    \
                 qPrintable(kovoReply_.value(QLatin1String("error")).toString()));                  \
    } while (false)

// Removes every trace of an account name: processes, user, group, home,
// site, pools, logs, role and database. Only for names of TestAccount.
void removeAccount(const QString& user, const QString& domain);

// Removes what killed test programs left behind (names with a dead pid).
void sweepLeftovers();

// The running master of PHP-FPM of the tests' version, by its pid file; 0
// when none runs.
qint64 phpFpmMaster();

// The host's state as far as an account name goes, one fact per line, so
// that "exactly as before" is a comparison of two lists.
QStringList hostState(const QString& user);

struct HttpReply {
    int status = 0;
    QByteArray head; // status line and header lines, each ended by CR LF
    QByteArray body;
};
// GET over plain HTTP on 127.0.0.1:80 with the given Host header.
HttpReply httpGet(const QString& host, const QString& path = QStringLiteral("/"),
                  const QByteArray& extraHeaders = QByteArray());

// The same GET sent at once, its answer read by finish(): a request that
// Apache serves while the test does something else.
class PendingGet {
public:
    PendingGet(const QString& host, const QString& path, const QByteArray& extraHeaders = QByteArray());
    ~PendingGet();
    PendingGet(const PendingGet&) = delete;
    PendingGet& operator=(const PendingGet&) = delete;

    // True once any of the answer has come (or the connection ended).
    bool answered();
    HttpReply finish();

private:
    std::unique_ptr<QTcpSocket> m_socket;
};

// SQL as the cluster's superuser on the database postgres, or another one:
// psql -qtAX output.
QByteArray superSql(const QString& sql, bool* ok = nullptr,
                    const QString& database = QStringLiteral("postgres"));

// psql as a role with its password on the database of the same name; the
// exit code, with output and errors.
int loginAs(const QString& role, const QString& password, const QString& sql,
            QByteArray* out = nullptr, QByteArray* err = nullptr);

// A language of the server's messages other than English, which tests set
// for their own sessions and databases only; scripts/install-deps.sh makes
// its locale.
inline const QString kOtherLanguage = QStringLiteral("de_DE.UTF-8");

// True when the cluster's sessions can take that language; a warning says
// what is missing otherwise.
bool serverSpeaks(const QString& language);

// Makes the account's database, as the account itself, a trap for every
// session of more rights that enters it: in public and in schemas named like
// the superuser and the role, views, functions and operators named like the
// catalog's that each note their use in its table public.ran; then the
// database's and the role's settings: a search path that finds them first,
// and unless searchPathOnly, read-only transactions, time-outs of a
// millisecond, another role. False (after a warning) when the account was
// refused any of it.
bool setTraps(const TestAccount& account, const QString& password, bool searchPathOnly = false);

// What of the traps ran, a line "role superuser database what" each, read
// as the superuser with settings of its own and names in full.
QStringList trapsSprung(const QString& database);

// Starts a psql session of the role on its database that stays open (in
// pg_sleep) until it is ended; true once PostgreSQL shows it. With `first`,
// the session runs those statements in a transaction it leaves open, holding
// their locks.
bool openSession(Program* session, const QString& role, const QString& password,
                 const QString& first = QString());

// A shell command that connects as the role with its password to its
// database, as loginAs does, and runs the SQL; its output goes nowhere.
QString psqlCommand(const QString& role, const QString& password, const QString& sql);

// A query that keeps its backend busy for about ms on this machine now
// without looking for an interrupt (md5 over a string of tens of megabytes,
// again and again in one expression), so that the backend does not end
// before it is over.
QString uninterruptedSql(int ms);

// A user's uid and gid.
struct Ids {
    uid_t uid = 0;
    gid_t gid = 0;
};
// Those of the user; zero when there is none.
Ids idsOf(const QString& user);

// Ends whatever the test left of the uid: first by the agent's own --end
// helper, whose one kill no fork chain outruns, then each process stopped
// first and killed.
void endAll(uid_t uid);
// endAll on destruction, whatever the test left running.
struct EndsAll {
    uid_t uid;
    ~EndsAll() { endAll(uid); }
};

// The processes with a live thread that has the uid as its real,
// effective, saved or file-system uid (one whose first thread exited
// counts by another): "pid name euid state" each.
QStringList processesOf(uid_t uid);

// A request line of the agent's protocol.
QByteArray requestLine(const QString& cmd, const QJsonObject& args = QJsonObject());

// The next reply within waitMs; {} when none came.
QJsonObject nextReply(QLocalSocket& s, int waitMs);

// One connection that keeps asking the same request, timing each round trip
// from the line written to the reply read.
class Probe {
public:
    Probe(const QString& socket, const QByteArray& request);
    ~Probe();
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    void send();
    // False when no reply came or it was not ok.
    bool answered();
    // The reply, whatever it says; {} when none came.
    QJsonObject reply();

    qint64 worstMs = 0;

private:
    std::unique_ptr<QLocalSocket> m_socket;
    QByteArray m_request;
    QElapsedTimer m_clock;
};

// What requests take with nothing held: the worst round trip of each probe,
// asked together a few times, or the worst of those and `before`. What the
// probes measured before is kept. Bounds of "answered meanwhile" add to this,
// since starting programs takes its time on a busy machine.
QList<qint64> worstAlone(const QList<Probe*>& probes, const QList<qint64>& before = {});

// "user:group mode" of a path (mode in octal, no leading zero); "-" when missing.
QString ownerMode(const QString& path);

// Field n (0-based) of the user's /etc/shadow line.
QString shadowField(const QString& user, int n);

// Runs a program and fails loudly on a non-zero exit (test set-up steps).
bool must(const QString& program, const QStringList& args, const QByteArray& input = QByteArray());

// Writes a file of a site: the user's, group www-data (as the set-gid web
// folder makes it), mode 0644.
bool putSiteFile(const QString& path, const QByteArray& data, const QString& user);

// Makes Apache's configuration test fail while alive: an enabled site of
// another name that Apache cannot load.
class BrokenSite {
public:
    BrokenSite();
    ~BrokenSite();
    BrokenSite(const BrokenSite&) = delete;
    BrokenSite& operator=(const BrokenSite&) = delete;

private:
    QString m_path;
};

// True when Apache's configuration test passes.
bool apacheConfigLoads();

// An older PHP version beside the machine's, with a pool folder: a name no
// PHP has ("1.kvt" and the test's pid), removed again with what it holds.
class OlderPhp {
public:
    OlderPhp();
    ~OlderPhp();
    OlderPhp(const OlderPhp&) = delete;
    OlderPhp& operator=(const OlderPhp&) = delete;

    QString version() const;
    QString poolFolder() const { return m_root + QStringLiteral("/fpm/pool.d"); }

    // Those of killed test programs.
    static void sweep();

private:
    QString m_root;
};

// A cluster of the test's own (scripts/pg-private.sh) with few connection
// slots, so that filling them or its lock table turns away no other test's
// sessions; stopped and removed on destruction. With a TCP port of its own
// on 127.0.0.1 when asked, and any further server settings ("-c name=value").
class OwnCluster {
public:
    explicit OwnCluster(bool tcp, const QString& settings = QString());
    ~OwnCluster();
    OwnCluster(const OwnCluster&) = delete;
    OwnCluster& operator=(const OwnCluster&) = delete;

    bool ok() const { return m_ok; }
    int port() const { return m_port; }
    QString publicDir() const { return m_dir.path() + QStringLiteral("/run"); }
    QString publicSocket() const { return publicDir() + QStringLiteral("/.s.PGSQL.") + QString::number(m_port); }
    QString agentDir() const { return m_dir.path() + QStringLiteral("/agent"); }
    QString dataDir() const { return m_dir.path() + QStringLiteral("/data"); }
    // psql -qtAX as the superuser through the public socket; false when
    // turned away.
    bool sql(const QString& statement, QByteArray* out = nullptr) const;

private:
    QTemporaryDir m_dir{QStringLiteral("/tmp/kvt-cluster-XXXXXX")};
    int m_port = 0;
    bool m_ok = false;
};

// While it lives, the test's cluster (cluster(): superSql, loginAs, the
// HostAgents made meanwhile, the accounts' clean-up) is the one given.
class ClusterInUse {
public:
    explicit ClusterInUse(const OwnCluster& own);
    ~ClusterInUse();
    ClusterInUse(const ClusterInUse&) = delete;
    ClusterInUse& operator=(const ClusterInUse&) = delete;

private:
    QList<QPair<QByteArray, QByteArray>> m_before;
};

// Server settings of an OwnCluster whose lock table a few thousand tables
// overflow: a case of more tables than it holds makes that many, not tens
// of thousands.
inline const QString kSmallLockTable = QStringLiteral("-c max_locks_per_transaction=16");

// The slots of the cluster's shared lock table as its settings size it:
// max_locks_per_transaction for each backend of every kind and each
// prepared transaction (the server's spare memory holds some more).
qint64 lockTableSlots();

// True when one transaction of the superuser cannot lock every table of the
// database's schema public at once: the server ran out of its lock table.
bool lockTableOverflows(const QString& database);

} // namespace kovo::test
