// Account usage: disk use through the agent (off the main thread), database
// sizes through SQL, the limit alerts, and read-only databases for accounts
// over their database limit.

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

struct Account {
    QString username;
    QString domain;
    qint64 diskLimitMb = 0;
    qint64 dbLimitMb = 0;
    bool readOnly = false;    // as PostgreSQL has it now
    bool recorded = false;    // db_readonly as stored
    QVariant dbBytes;         // NULL when there is no database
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
        "  a.db_readonly, "
        "  (SELECT pg_database_size(d.oid) FROM pg_database d WHERE d.datname = a.username) "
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
        a.dbBytes = q.value(6);
        list.append(a);
    }
    return list;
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
    if (m_measuring)
        return;
    m_measuring = true;
    const QString socket = m_agentSocket;
    QThreadPool::globalInstance()->start([this, socket] {
        const QJsonObject reply = callAgent(socket, QStringLiteral("hosting.usage"), QJsonObject(),
                                            kUsageMs);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this, reply] {
                // Still measuring while the reply is applied: a notification's
                // webhook wait in there must not start another measurement.
                if (reply.value(QStringLiteral("ok")).toBool())
                    applyUsage(reply.value(QStringLiteral("usage")).toObject());
                else
                    qCWarning(lcCollect, "collect: account disk use: %s",
                              qUtf8Printable(reply.value(QStringLiteral("error")).toString()));
                m_measuring = false;
            },
            Qt::QueuedConnection);
    });
}

void Health::applyUsage(const QJsonObject& usage)
{
    for (const Account& a : accounts()) {
        const bool present = usage.contains(a.username);
        const qint64 diskBytes = usage.value(a.username).toInteger();

        QSqlQuery q;
        q.prepare(QStringLiteral(
            "UPDATE kovo.accounts SET disk_used_bytes = CASE WHEN ? THEN ? ELSE disk_used_bytes END, "
            "disk_checked_at = CASE WHEN ? THEN now() ELSE disk_checked_at END, "
            "db_used_bytes = ? WHERE username = ?"));
        q.addBindValue(present);
        q.addBindValue(diskBytes);
        q.addBindValue(present);
        q.addBindValue(a.dbBytes.isNull() ? QVariant(QMetaType::fromType<qint64>())
                                          : QVariant(a.dbBytes.toLongLong()));
        q.addBindValue(a.username);
        db::exec(q);

        if (present) {
            const double usedMb = double(diskBytes) / kMb;
            check(QStringLiteral("quota"), a.username, a.diskLimitMb > 0 && usedMb > a.diskLimitMb,
                  QStringLiteral("%1 uses %2 MB of its %3 MB disk limit")
                      .arg(a.domain)
                      .arg(std::llround(usedMb))
                      .arg(a.diskLimitMb),
                  1);
        }

        const double dbMb = double(a.dbBytes.toLongLong()) / kMb;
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
        if (!m_enforceDbLimit || over == a.readOnly)
            continue;
        const QJsonObject reply = callAgent(
            m_agentSocket, QStringLiteral("hosting.dbReadOnly"),
            QJsonObject{{QStringLiteral("username"), a.username}, {QStringLiteral("readOnly"), over}},
            kReadOnlyMs);
        if (!reply.value(QStringLiteral("ok")).toBool()) {
            qCWarning(lcCollect, "collect: database %s: %s", qUtf8Printable(a.username),
                      qUtf8Printable(reply.value(QStringLiteral("error")).toString()));
            continue;
        }
        recordReadOnly(a.username, over);
        qCInfo(lcCollect, "collect: database %s is now %s", qUtf8Printable(a.username),
               over ? "read-only (over its limit)" : "writable again");
    }
}

} // namespace kovo
