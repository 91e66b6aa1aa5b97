// Account usage: disk use through the agent and database sizes through SQL
// (both off the main thread: either takes as long as an account's files or
// relations make it), the limit alerts, and read-only databases for accounts
// over their database limit (asked of the agent without waiting).

#include "collect/Health.h"

#include "common/AgentClient.h"
#include "common/Db.h"
#include "common/Log.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QSqlQuery>
#include <QThreadPool>
#include <QVariant>

#include <cmath>

namespace kovo {

namespace {

constexpr int kUsageMs = 600000;
constexpr int kReadOnlyMs = 15000;
constexpr double kMb = 1048576;
// One database's size may take this long; past it the stored one stays.
constexpr char kSizeTimeout[] = "SET statement_timeout = '60s'";
constexpr char kSizeConnection[] = "kovo-collect-usage";

struct Account {
    QString username;
    QString domain;
    qint64 diskLimitMb = 0;
    qint64 dbLimitMb = 0;
    bool readOnly = false;    // as PostgreSQL has it now
    bool recorded = false;    // db_readonly as stored
};

QList<Account> accounts()
{
    QList<Account> list;
    QSqlQuery q;
    q.prepare(QStringLiteral(
        "SELECT a.username, a.domain, coalesce(a.disk_limit_mb, 0), coalesce(a.db_limit_mb, 0), "
        "  EXISTS (SELECT 1 FROM pg_db_role_setting s JOIN pg_database d ON d.oid = s.setdatabase "
        "          WHERE d.datname = a.username AND s.setrole = 0 "
        "            AND 'default_transaction_read_only=on' = ANY (s.setconfig)), "
        "  a.db_readonly "
        "FROM kovo.accounts a"));
    if (!db::exec(q))
        return list;
    while (q.next()) {
        Account a;
        a.username = q.value(0).toString();
        a.domain = q.value(1).toString();
        a.diskLimitMb = q.value(2).toLongLong();
        a.dbLimitMb = q.value(3).toLongLong();
        a.readOnly = q.value(4).toBool();
        a.recorded = q.value(5).toBool();
        list.append(a);
    }
    return list;
}

// Each account's database size, one at a time and each bounded, on the
// connection of db::database().
void readSizes(DatabaseSizes& sizes)
{
    QSqlQuery q(db::database());
    if (!db::execText(QLatin1String(kSizeTimeout))
        || !q.exec(QStringLiteral("SELECT a.username, d.oid FROM kovo.accounts a "
                                  "LEFT JOIN pg_database d ON d.datname = a.username")))
        return;
    QSqlQuery size(db::database());
    size.prepare(QStringLiteral("SELECT pg_database_size(?::oid)"));
    while (q.next()) {
        if (q.value(1).isNull()) {
            sizes.insert(q.value(0).toString(), QVariant());
            continue;
        }
        size.addBindValue(q.value(1).toLongLong());
        if (db::exec(size) && size.next())
            sizes.insert(q.value(0).toString(), size.value(0).toLongLong());
    }
}

// The sizes on a connection of the calling thread's own, made for them and
// gone after: NULL for an account without a database, none for one that
// could not be measured.
DatabaseSizes measureDatabases()
{
    DatabaseSizes sizes;
    db::onOwnConnection(QLatin1String(kSizeConnection), [&sizes] { readSizes(sizes); });
    return sizes;
}

void recordReadOnly(const QString& username, bool readOnly)
{
    QSqlQuery q;
    q.prepare(QStringLiteral("UPDATE kovo.accounts SET db_readonly = ? WHERE username = ?"));
    q.addBindValue(readOnly);
    q.addBindValue(username);
    db::exec(q);
}

} // namespace

void Health::measureAccounts()
{
    // Asked during a round, which may have passed the changed home already:
    // one more round follows it.
    if (m_measuring) {
        m_measureAgain = true;
        return;
    }
    m_measuring = true;
    m_measureAgain = false;
    const QString socket = m_agentSocket;
    QThreadPool::globalInstance()->start([this, socket] {
        const QJsonObject reply = callAgent(socket, QStringLiteral("hosting.usage"), QJsonObject(),
                                            kUsageMs);
        const bool ok = reply.value(QStringLiteral("ok")).toBool();
        const DatabaseSizes sizes = ok ? measureDatabases() : DatabaseSizes();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this, reply, ok, sizes] {
                // Still measuring while the reply is applied: nothing in there
                // may start another measurement.
                if (ok)
                    applyUsage(reply.value(QStringLiteral("usage")).toObject(), sizes);
                else
                    qCWarning(lcCollect, "collect: account disk use: %s",
                              qUtf8Printable(reply.value(QStringLiteral("error")).toString()));
                m_measuring = false;
                if (m_measureAgain)
                    measureAccounts();
            },
            Qt::QueuedConnection);
    });
}

void Health::applyUsage(const QJsonObject& usage, const DatabaseSizes& sizes)
{
    for (const Account& a : accounts()) {
        const bool present = usage.contains(a.username);
        const qint64 diskBytes = usage.value(a.username).toInteger();
        // Not measured this time: the stored size stays.
        const bool measured = sizes.contains(a.username);
        const QVariant dbBytes = sizes.value(a.username);

        QSqlQuery q;
        q.prepare(QStringLiteral(
            "UPDATE kovo.accounts SET disk_used_bytes = CASE WHEN ? THEN ? ELSE disk_used_bytes END, "
            "disk_checked_at = CASE WHEN ? THEN now() ELSE disk_checked_at END, "
            "db_used_bytes = CASE WHEN ? THEN ? ELSE db_used_bytes END WHERE username = ? "
            "RETURNING db_used_bytes"));
        q.addBindValue(present);
        q.addBindValue(diskBytes);
        q.addBindValue(present);
        q.addBindValue(measured);
        q.addBindValue(dbBytes.isNull() ? QVariant(QMetaType::fromType<qint64>())
                                        : QVariant(dbBytes.toLongLong()));
        q.addBindValue(a.username);
        if (!db::exec(q) || !q.next())
            continue;
        const qint64 dbUsed = q.value(0).toLongLong();

        if (present) {
            const double usedMb = double(diskBytes) / kMb;
            check(QStringLiteral("quota"), a.username, a.diskLimitMb > 0 && usedMb > a.diskLimitMb,
                  QStringLiteral("%1 uses %2 MB of its %3 MB disk limit")
                      .arg(a.domain)
                      .arg(std::llround(usedMb))
                      .arg(a.diskLimitMb),
                  1);
        }

        const double dbMb = double(dbUsed) / kMb;
        const bool over = a.dbLimitMb > 0 && dbMb > a.dbLimitMb;
        check(QStringLiteral("dbquota"), a.username, over,
              QStringLiteral("%1's database is %2 MB, over its %3 MB limit; it is read-only until "
                             "it shrinks or the limit is raised")
                  .arg(a.domain)
                  .arg(std::llround(dbMb))
                  .arg(a.dbLimitMb),
              1);

        if ((over != a.readOnly || !m_enforceDbLimit) && a.recorded != a.readOnly)
            recordReadOnly(a.username, a.readOnly);
        if (!m_enforceDbLimit || over == a.readOnly || m_switching.contains(a.username))
            continue;
        // The agent may wait on the account's own locks: the main loop goes
        // on meanwhile, and the account is not asked again until it answers.
        const QString username = a.username;
        m_switching.insert(username);
        callAgentLater(
            m_agentSocket, QStringLiteral("hosting.dbReadOnly"),
            QJsonObject{{QStringLiteral("username"), username}, {QStringLiteral("readOnly"), over}},
            kReadOnlyMs, &m_context, [this, username, over](const QJsonObject& reply) {
                m_switching.remove(username);
                if (!reply.value(QStringLiteral("ok")).toBool()) {
                    qCWarning(lcCollect, "collect: database %s: %s", qUtf8Printable(username),
                              qUtf8Printable(reply.value(QStringLiteral("error")).toString()));
                    return;
                }
                recordReadOnly(username, over);
                qCInfo(lcCollect, "collect: database %s is now %s", qUtf8Printable(username),
                       over ? "read-only (over its limit)" : "writable again");
            });
    }
}

} // namespace kovo
