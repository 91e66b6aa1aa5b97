#include "agent/users/AccountGate.h"
#include "agent/database/AccountSql.h"
#include "agent/users/Accounts.h"
#include "agent/backup/Backup.h"
#include "agent/Commands.h"
#include "agent/database/ServerClient.h"
#include "agent/database/PendingLogins.h"
#include "agent/Reply.h"
#include "common/Process.h"

#include <QFileInfo>

namespace kovo::backup {

namespace {

// A restore may stream a large file; the reader of the file only has to
// follow its consumer.
constexpr int kConsumerMs = 3600000;
constexpr int kReaderMs = 5000;
constexpr qsizetype kErrorChars = 500;
// What the account's tar or pg_restore may write (their messages), each of
// standard output and standard error: the account can take them over.
constexpr qint64 kConsumerOutput = 4194304;

// "errors ignored on restore": pg_restore went through with some statements
// failing; the result is kept, with its messages as warnings.
const QString kIgnored = QStringLiteral("errors ignored on restore");

const QString kNotSwapped =
    QStringLiteral("restored, but swapping it in failed, so the current database was left as it is: ");

// Tries of the swap; with both databases shut, only a session that had
// passed the door before finds its way between two tries.
constexpr int kSwapTries = 3;

// Ends every session on the two databases of the swap, each waited for up
// to 2 s, so that none is left when the renames look.
const QByteArray kEndSessions =
    "SELECT pg_catalog.count(pg_catalog.pg_terminate_backend(pid, 2000)) FROM pg_catalog.pg_stat_activity "
    "WHERE datname OPERATOR(pg_catalog.=) ANY (ARRAY[:'u', :'tmp']);\n";

// The read-only switch (hosting.dbReadOnly) is a setting of the current
// database, which a restore gives a fresh one: the restored database gets
// its value in the swap's transaction, before any session enters it.
const QByteArray kKeepReadOnly =
    "SELECT pg_catalog.format('ALTER DATABASE %I SET default_transaction_read_only = %L', :'tmp', "
    "pg_catalog.substr(c, pg_catalog.strpos(c, '=') OPERATOR(pg_catalog.+) 1)) "
    "FROM pg_catalog.pg_db_role_setting s JOIN pg_catalog.pg_database d ON d.oid OPERATOR(pg_catalog.=) s.setdatabase "
    "CROSS JOIN LATERAL pg_catalog.unnest(s.setconfig) c WHERE d.datname OPERATOR(pg_catalog.=) :'u' "
    "AND s.setrole OPERATOR(pg_catalog.=) 0 "
    "AND pg_catalog.split_part(c, '=', 1) OPERATOR(pg_catalog.=) 'default_transaction_read_only' \\gexec\n";

// The names every database script sets first: the account's database, the
// one the restore goes into, and the name the current one carries for a
// moment during the swap.
QByteArray databaseNames(const QString& user)
{
    return hosting::sqlSet("u", user) + hosting::sqlSet("tmp", user + QStringLiteral("__restore"))
           + hosting::sqlSet("old", user + QStringLiteral("__old"));
}

// Puts the restored database in the current one's place, whole or not at
// all: both take no connection for the step, every session on either ends,
// and the two renames commit together. A session that came in before the
// flag held fails them, and the step is tried again.
// The rename to the old name fails while that name is taken, so the swap
// cannot drop a database that holds live data. The current database's
// flag is read first, to be given back when the swap does not go through.
// The failure's text for the reply, empty once done.
QString swapIn(const QString& user)
{
    const QByteArray names = databaseNames(user);
    QByteArray allowed;
    QString error = hosting::psql(names + "SELECT datallowconn FROM pg_catalog.pg_database "
                                          "WHERE datname OPERATOR(pg_catalog.=) :'u';\n",
                                  &allowed);
    if (error.isEmpty() && allowed.trimmed() != "t" && allowed.trimmed() != "f")
        error = QStringLiteral("the database %1 does not exist").arg(user);
    if (!error.isEmpty()) {
        hosting::psql(names + hosting::sqlExec("DROP DATABASE IF EXISTS %I WITH (FORCE)", {"tmp"}));
        return kNotSwapped + error;
    }
    // The sessions end first: a transaction of the owner's that changed its
    // database would hold back the flag's change.
    for (int attempt = 0; attempt < kSwapTries; ++attempt) {
        error = hosting::accountPsql(
            names + kEndSessions + hosting::sqlExec("ALTER DATABASE %I ALLOW_CONNECTIONS false", {"u"})
            + hosting::sqlExec("ALTER DATABASE %I ALLOW_CONNECTIONS false", {"tmp"}) + kEndSessions + "BEGIN;\n"
            + kKeepReadOnly + hosting::sqlExec("ALTER DATABASE %I RENAME TO %I", {"u", "old"})
            + hosting::sqlExec("ALTER DATABASE %I RENAME TO %I", {"tmp", "u"}) + "COMMIT;\n");
        if (error.isEmpty()) {
            // The old database takes no connection: nothing holds its drop.
            error = hosting::accountPsql(names + hosting::sqlExec("ALTER DATABASE %I ALLOW_CONNECTIONS true", {"u"})
                                         + hosting::sqlExec("ALTER DATABASE %I IS_TEMPLATE false", {"old"})
                                         + hosting::sqlExec("DROP DATABASE %I WITH (FORCE)", {"old"}));
            return error.isEmpty() ? error
                                   : QStringLiteral("restored and swapped in, but the database before it "
                                                    "could not be dropped: ")
                                         + error;
        }
    }
    // Nothing was renamed: the current database takes connections as
    // before, and the restored one goes. The sessions end first, so that
    // none holds back the flag's return.
    hosting::accountPsql(names + kEndSessions
                         + hosting::sqlExec(allowed.trimmed() == "t" ? "ALTER DATABASE %I ALLOW_CONNECTIONS true"
                                                                     : "ALTER DATABASE %I ALLOW_CONNECTIONS false",
                                            {"u"})
                         + hosting::sqlExec("DROP DATABASE IF EXISTS %I WITH (FORCE)", {"tmp"}));
    return kNotSwapped + error;
}

QJsonObject restoreFiles(const QString& accounts, const QString& backup, const QString& user)
{
    const QString archive = QStringLiteral("%1/%2-home.tar.gz").arg(accounts, user);
    if (!QFileInfo(archive).isFile())
        return reply::fail(QStringLiteral("that backup has no files for ") + user);
    const QString target = QStringLiteral("/home/%1/restored-%2").arg(user, backup);
    const QFileInfo existing(target);
    if (existing.exists() || existing.isSymLink())
        return reply::fail(QStringLiteral("restored-%1 exists already in the home folder").arg(backup));
    // Made and filled by the account's user: everything belongs to it and
    // counts toward its disk quota.
    QString error = hosting::asUser(user, {QStringLiteral("mkdir"), target});
    if (!error.isEmpty())
        return reply::fail(error);
    // Each step that runs as the user asks first: a suspension or deletion
    // may have come since the last one.
    if (error = gate::refusal(user); !error.isEmpty())
        return reply::fail(error);
    error = pipe(archive, user,
                 {QStringLiteral("tar"), QStringLiteral("-xzf"), QStringLiteral("-"), QStringLiteral("-C"), target,
                  QStringLiteral("--strip-components=1"), QStringLiteral("--no-same-owner")});
    if (!error.isEmpty())
        return reply::fail(QStringLiteral("unpacking stopped (over the disk limit?): ") + error);
    return reply::ok(QStringLiteral("restoredTo"), target);
}

QJsonObject restoreDatabase(const QString& accounts, const QString& user)
{
    const QString dump = QStringLiteral("%1/%2-db.dump").arg(accounts, user);
    if (!QFileInfo(dump).isFile())
        return reply::fail(QStringLiteral("that backup has no database for ") + user);
    const QByteArray names = databaseNames(user);

    // A database under the old name is what a swap stopped half-way left;
    // it may be the only copy of the live data, so it is never dropped here.
    QByteArray count;
    QString error = hosting::psql(
        names + "SELECT pg_catalog.count(*) FROM pg_catalog.pg_database WHERE datname OPERATOR(pg_catalog.=) :'old';\n",
        &count);
    if (!error.isEmpty())
        return reply::fail(error);
    if (count.trimmed() != "0")
        return reply::fail(QStringLiteral("the database %1__old is left from a restore that stopped "
                                          "half-way and may hold the current data, so nothing was restored")
                               .arg(user));

    error = hosting::psql(names + hosting::sqlExec("DROP DATABASE IF EXISTS %I WITH (FORCE)", {"tmp"})
                          + hosting::createClosedDatabase("tmp", "u"));
    if (!error.isEmpty())
        return reply::fail(error);

    // The dump is the account's own work, so it runs with the account's
    // rights only: pg_restore as its Unix user logs in as its role, and no
    // function, constraint or trigger in the dump can act as postgres. Under
    // postgres with --role it could: the session's superuser is one RESET
    // ROLE away. Everything made belongs to the account; the dump's owners
    // and grants, which could name other roles, are left out. Its session
    // sets what the restore relies on, whatever the role's settings say.
    if (const QString shut = gate::refusal(user); !shut.isEmpty()) {
        hosting::psql(names + hosting::sqlExec("DROP DATABASE IF EXISTS %I WITH (FORCE)", {"tmp"}));
        return reply::fail(shut);
    }
    // Through the server's socket that accounts reach: the agent's own is
    // closed to them.
    QString socketDir;
    if (const QString none = hosting::accountSocketDir(&socketDir); !none.isEmpty()) {
        hosting::psql(names + hosting::sqlExec("DROP DATABASE IF EXISTS %I WITH (FORCE)", {"tmp"}));
        return reply::fail(none);
    }
    const QString restored =
        pipe(dump, user, {QStringLiteral("env"), QStringLiteral("PGHOST=") + socketDir,
                          QStringLiteral("PGOPTIONS=") + hosting::sessionOptions(hosting::Session::Account),
                          QStringLiteral("pg_restore"),
                    QStringLiteral("--no-owner"), QStringLiteral("--no-privileges"), QStringLiteral("-U"),
                    user, QStringLiteral("-d"), user + QStringLiteral("__restore")});
    if (!restored.isEmpty() && !restored.contains(kIgnored)) {
        hosting::psql(names + hosting::sqlExec("DROP DATABASE IF EXISTS %I WITH (FORCE)", {"tmp"}));
        return reply::fail(
            QStringLiteral("the restore failed, so the current database was left as it is: ") + restored);
    }

    const QString swapped = swapIn(user);
    if (!swapped.isEmpty())
        return reply::fail(swapped);

    QJsonObject result = reply::ok();
    if (!restored.isEmpty())
        result.insert(QStringLiteral("warnings"), restored);
    return result;
}

} // namespace

QString pipe(const QString& file, const QString& user, const QStringList& command)
{
    // The consumer runs as the account, which may stop it; it starts only
    // while the account is let in, asked in one step with its start.
    const QStringList consumer = QStringList{QStringLiteral("-u"), user, QStringLiteral("--")} + command;
    if (const QString shut = gate::beginStart(user); !shut.isEmpty())
        return shut;
    const process::Piped piped =
        process::pipe({QStringLiteral("cat"), {file}, kReaderMs},
                      {QStringLiteral("runuser"), consumer, kConsumerMs, kConsumerOutput, kConsumerOutput, true,
                       [user] { gate::endStart(user); }});
    if (piped.writer.timedOut || piped.reader.timedOut)
        return QStringLiteral("took too long");
    if (!piped.writer.started)
        return QStringLiteral("cannot read the backup file");
    if (piped.reader.overflowed)
        return process::failure(QStringLiteral("runuser"), piped.reader);
    // The consumer first: when it stops early, "cat" dies of the broken pipe,
    // and that would hide the consumer's own reason.
    if (!piped.reader.succeeded()) {
        const QString error = QString::fromUtf8(piped.reader.error).trimmed();
        return error.isEmpty() ? process::failure(QStringLiteral("runuser"), piped.reader)
                               : error.right(kErrorChars);
    }
    if (!piped.writer.succeeded())
        return QStringLiteral("cannot read the backup file");
    return QString();
}

QJsonObject restore(const Config& config, const QJsonObject& args)
{
    QString user;
    const QString check = hosting::checkExisting(args, &user);
    if (!check.isEmpty())
        return reply::fail(check);
    // Only a stamp: nothing else, a slash least of all, reaches the paths.
    const QString backup = args.value(QLatin1String("backup")).toString();
    if (!kName.match(backup).hasMatch())
        return reply::fail(QStringLiteral("no such backup"));
    const QString what = args.value(QLatin1String("what")).toString();
    const QString accounts = QStringLiteral("%1/%2/accounts").arg(config.destination, backup);
    if (what == QLatin1String("files"))
        return restoreFiles(accounts, backup, user);
    if (what == QLatin1String("database"))
        return restoreDatabase(accounts, user);
    return reply::fail(QStringLiteral("what: files or database"));
}

} // namespace kovo::backup
