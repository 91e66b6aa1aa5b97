/*
 * Brings the database schema up to date from the SQL files bundled under ":/sql". It first creates
 * the kovo schema and its migrations table if needed, then runs, in name order, each file whose
 * leading number is above the version read at the start. Each file runs in its own transaction
 * together with the row recording it, and the first failure ends the run with exit code 1.
 */
#include "Commands.h"

#include "common/Db.h"
#include "common/Log.h"

#include <QDir>
#include <QFile>
#include <QSqlQuery>
#include <QVariant>

namespace kovo::admin {

namespace {

// The IF NOT EXISTS clauses let this run on every migrate.
const char kSetup[] =
    "CREATE SCHEMA IF NOT EXISTS kovo; "
    "CREATE TABLE IF NOT EXISTS kovo.schema_migrations ("
    "version integer PRIMARY KEY, "
    "name text NOT NULL, "
    "applied_at timestamptz NOT NULL DEFAULT now())";

// "004_rollups.sql" is version 4; a name that does not start with a number is 0.
int fileVersion(const QString& name)
{
    bool ok = false;
    // A name without an underscore is taken whole: "7.sql" fails to parse and gives 0.
    const int version = name.section(QLatin1Char('_'), 0, 0).toInt(&ok, 10);
    return ok ? version : 0;
}

} // namespace

int migrate(const Call&)
{
    QString error;
    if (!db::execScript(QString::fromLatin1(kSetup), &error)) {
        qCCritical(lcAdmin, "%s", qUtf8Printable(error));
        return 1;
    }

    // Read once: files that share a version number both run and the second
    // fails on the primary key, rather than being skipped silently.
    const int current = db::schemaVersion();
    const QStringList files = QDir(QStringLiteral(":/sql"))
                                  .entryList({QStringLiteral("*.sql")}, QDir::Files, QDir::Name);
    int applied = 0;
    for (const QString& name : files) {
        const int version = fileVersion(name);
        // With current at 3, "003_x.sql" is skipped and "004_rollups.sql" runs.
        if (current >= version)
            continue;

        QFile file(QStringLiteral(":/sql/") + name);
        db::Transaction transaction;
        if (!file.open(QIODevice::ReadOnly) || !transaction.begin()) {
            qCCritical(lcAdmin, "%s: cannot start", qUtf8Printable(name));
            return 1;
        }
        if (!db::execScript(QString::fromUtf8(file.readAll()), &error)) {
            qCCritical(lcAdmin, "%s: %s", qUtf8Printable(name), qUtf8Printable(error));
            return 1;
        }
        // The row is written through the transaction's own query, so it is committed together with
        // the script's transaction.
        QSqlQuery& record = transaction.query();
        record.prepare(QStringLiteral("INSERT INTO kovo.schema_migrations (version, name) VALUES (?, ?)"));
        record.addBindValue(version);
        record.addBindValue(name);
        if (!db::exec(record) || !transaction.commit())
            return 1;
        printLine(QStringLiteral("applied %1").arg(name));
        ++applied;
    }

    // The version is read again so that the report includes the rows just inserted.
    printLine(QStringLiteral("schema at version %1 (%2 applied)").arg(db::schemaVersion()).arg(applied));
    return 0;
}

} // namespace kovo::admin
