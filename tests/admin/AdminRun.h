#pragma once

#include "support/TestDb.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTest>

namespace kovo::test {

inline QString adminProgram()
{
    return QStringLiteral(KOVO_ADMIN_PROGRAM);
}

// kovo-admin with "-c config" in front of the arguments.
inline int runAdmin(const QString& config, QStringList args, QByteArray* out = nullptr,
                    QByteArray* err = nullptr, const QByteArray& input = QByteArray(),
                    const QStringList& extraEnv = QStringList())
{
    args.prepend(config);
    args.prepend(QStringLiteral("-c"));
    return runProgram(adminProgram(), args, out, err, input, extraEnv);
}

// Brings a fresh test database to the current schema.
inline bool migrateDatabase(const TempDatabase& db)
{
    QByteArray out;
    QByteArray err;
    const int rc = runAdmin(db.writeConfig(), {QStringLiteral("migrate")}, &out, &err);
    if (rc != 0 || !out.endsWith("schema at version 11 (11 applied)\n")) {
        qWarning("migrate failed (%d): %s%s", rc, out.constData(), err.constData());
        return false;
    }
    return true;
}

} // namespace kovo::test
