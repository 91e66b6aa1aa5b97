#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace kovo::test {

// The private test cluster made by scripts/pg-private.sh, read from the
// environment. Missing settings end the test program loudly: a database test
// must never pass by not running.
struct Cluster {
    QString host;
    int port = 5432;
    QString user;
    QString dataDir;
    QString binDir;
};
Cluster cluster();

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

// Runs a program and returns its exit code (-1 when it could not start);
// output and error text go to the given pointers.
int runProgram(const QString& program, const QStringList& args, QByteArray* out = nullptr,
               QByteArray* err = nullptr, const QByteArray& input = QByteArray(),
               const QStringList& extraEnv = QStringList(), int timeoutMs = 120000);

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
