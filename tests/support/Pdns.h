#pragma once

// The real PowerDNS for the DNS tests: its PostgreSQL schema from Debian's
// pdns-backend-pgsql, loaded as schema pdns, and a private pdns_server that
// serves it on a loopback port, asked with dig.

#include "support/Program.h"
#include "support/TestDb.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace kovo::test {

// Today's first zone serial, YYYYMMDD00 in local time.
qint64 todaysFirstSerial();

// Creates schema pdns in the database from the package's schema file; false
// (after a warning) when that failed.
bool loadPdnsSchema(const TempDatabase& db);

// A pdns_server of its own (generic PostgreSQL back end reading schema pdns
// of the database, caches off), in the foreground on 127.0.0.1; stopped on
// destruction. Never the system's service.
class PdnsServer {
public:
    PdnsServer() = default;
    ~PdnsServer();
    PdnsServer(const PdnsServer&) = delete;
    PdnsServer& operator=(const PdnsServer&) = delete;

    bool start(const TempDatabase& db);
    quint16 port() const { return m_port; }
    QString log() const;

    // dig's short answer lines for a name and type; empty after a warning
    // when dig failed.
    QStringList dig(const QString& name, const QString& type) const;

private:
    QTemporaryDir m_dir;
    quint16 m_port = 0;
    std::unique_ptr<Program> m_program;
};

} // namespace kovo::test
