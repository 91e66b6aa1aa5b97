#pragma once

// Most database tests also run programs (psql, kovo-admin): runProgram and
// Program come with this header.
#include "support/Program.h"

#include <QByteArray>
#include <QSignalSpy>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace kovo::test {

// The private test cluster made by scripts/pg-private.sh, read from the
// environment. Missing settings end the test program loudly: a database test
// must never pass by not running.
struct Cluster {
    QString host;
    // The socket folder only root and postgres reach, where the agent
    // connects; host when the cluster has none.
    QString agentHost;
    int port = 5432;
    QString user;
    QString dataDir;
    QString binDir;
};
Cluster cluster();
// The psql every test starts: the cluster's own binary when its directory is
// known (Debian's /usr/bin/psql is a Perl wrapper that costs a second start
// per call), else psql from PATH. Same arguments and environment either way.
QString psqlProgram();

// A fresh database for one test program (or case), dropped on destruction,
// with an INI configuration file that points the programs at it.
class TempDatabase {
public:
    explicit TempDatabase(const QString& tag);
    ~TempDatabase();
    TempDatabase(const TempDatabase&) = delete;
    TempDatabase& operator=(const TempDatabase&) = delete;

    QString name() const { return m_name; }
    // Path of an INI file with the [database] section (plus extra lines).
    QString writeConfig(const QString& extraIni = QString()) const;
    QString dir() const { return m_dir.path(); }

    // Runs SQL through psql as the cluster's superuser on this database;
    // returns psql's standard output, or fails the test.
    QByteArray psql(const QString& sql, bool* ok = nullptr) const;

private:
    QString m_name;
    QTemporaryDir m_dir;
};

// A fresh database brought to the current schema by the real
// `kovo-admin migrate`; null (after a warning) when that failed. Test
// programs that use it name kovo-admin among their PROGRAMS.
std::unique_ptr<TempDatabase> migratedDatabase(const QString& tag);
// The same for a database made by hand; false (after a warning) on failure.
bool migrate(const TempDatabase& db);

// A second session of a test database that listens on one channel; each
// notification lands in spy() (name, source, payload). The session has a
// connection name of its own, so several may live at once.
class NotifyListener {
public:
    NotifyListener(const QString& database, const QString& channel);
    ~NotifyListener();
    NotifyListener(const NotifyListener&) = delete;
    NotifyListener& operator=(const NotifyListener&) = delete;

    // Open and subscribed.
    bool listening() const;
    QSignalSpy& spy() { return *m_spy; }

private:
    QString m_connection;
    std::unique_ptr<QSignalSpy> m_spy;
};

// Collects log lines of this process while alive.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    QStringList lines() const;
    bool contains(const QString& text) const;
    void clear();
};

} // namespace kovo::test
