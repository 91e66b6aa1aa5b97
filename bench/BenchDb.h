#pragma once

#include <QString>
#include <QTemporaryDir>

namespace kovo::bench {

// A throw-away database on the private cluster named by KOVO_TEST_PGHOST,
// KOVO_TEST_PGPORT and KOVO_TEST_PGUSER (a superuser), as printed by
// scripts/pg-private.sh; migrated by the real kovo-admin and opened as Qt's
// default connection. Dropped on destruction unless kept.
class ScratchDatabase {
public:
    // `program` names the benchmark in messages and as application_name;
    // extraIni is appended to the configuration's [database] section. With
    // `existing`, that database (kept by an earlier run) is opened as it is
    // and kept.
    explicit ScratchDatabase(const QString& program, const QString& extraIni = QString(),
                             const QString& existing = QString());
    ~ScratchDatabase();
    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;

    // True when the database is migrated and open.
    bool ready() const { return m_ready; }
    QString name() const { return m_name; }
    QString config() const { return m_config; }
    void keep() { m_keep = true; }

    // Runs one statement in the cluster's postgres database.
    bool adminSql(const QString& sql) const;

private:
    QString m_program;
    QString m_name;
    QString m_config;
    QTemporaryDir m_dir;
    bool m_created = false;
    bool m_ready = false;
    bool m_keep = false;
};

// True when the cluster's environment is set.
bool haveCluster();

} // namespace kovo::bench
