#pragma once

#include "web/DnsSettings.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

class QSqlQuery;

namespace kovo::dns {

// The zones and records of the PowerDNS tables (schema pdns) in the panel's
// database. Every text result is an error message; empty means success.
// Everything runs on the default connection, each change in one transaction.

// Whether the PowerDNS tables exist.
bool available();

// Every zone: {name, records, account}, by name.
QJsonArray zones();

// One zone with its records and the editable types; {} when there is none.
QJsonObject zone(const QString& name);

// Makes a zone with its SOA and NS records, and with withDefaults the A and
// AAAA records of the zone and its "www" name. A zone made for a hosting
// account is marked with the account's name, so that it goes with it.
QString createZone(const Config& settings, const QString& name, bool withDefaults,
                   const QString& account = QString());

// Adds (id 0) or replaces one record of a zone and raises the zone's serial.
QString saveRecord(const QString& zone, qint64 id, const QString& name, const QString& type,
                   const QString& content, int ttl);

// Removes one record of a zone (never its SOA) and raises the zone's serial.
QString deleteRecord(const QString& zone, qint64 id);

// Removes a zone with all its records.
QString deleteZone(const QString& name);

// Removes, with q's connection (inside the caller's transaction), the zone
// made for the account of that name and domain; a zone made apart from the
// account stays. False when the statement failed.
bool deleteAccountZone(QSqlQuery& q, const QString& account, const QString& domain);

} // namespace kovo::dns
