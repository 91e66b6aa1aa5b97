#pragma once

#include "support/TestDb.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

namespace kovo::test {

// A throw-away database migrated by the real kovo-admin and opened as Qt's
// default connection, for tests of the analytics engine.
class AnalyticsDb {
public:
    explicit AnalyticsDb(const QString& tag, const QString& extraIni = QString());
    ~AnalyticsDb();
    AnalyticsDb(const AnalyticsDb&) = delete;
    AnalyticsDb& operator=(const AnalyticsDb&) = delete;

    bool ready() const { return m_ready; }
    QString config() const { return m_config; }
    QString dir() const { return m_db.dir(); }
    const TempDatabase& database() const { return m_db; }

    // The rows of the last statement, columns joined by "|" and rows by line
    // feeds (like psql -qtAX); "<error>" after a logged failure.
    QString sql(const QString& statements) const;
    int addSite(const QString& host) const;
    // Writes a file into the database's temporary folder; gives its path.
    QString writeFile(const QString& name, const QByteArray& data) const;

    // Runs kovo-admin with this database's configuration.
    int admin(const QStringList& args, QByteArray* out = nullptr, QByteArray* err = nullptr,
              const QStringList& extraEnv = QStringList()) const;

private:
    TempDatabase m_db;
    QString m_config;
    bool m_ready = false;
};

QByteArray gzip(const QByteArray& plain);

} // namespace kovo::test
