#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// An account's site and pools taken out of service (suspension, and the
// start of a deletion) and put back (resumption, a refused deletion): the
// site answers 503 and the pool of every installed PHP version waits out of
// PHP-FPM's sight, so no version starts a worker as the account.
namespace kovo::hosting {

struct Parking {
    // The site before, nothing when there was none.
    std::optional<QByteArray> site;
    // The versions whose pool was moved.
    QStringList versions;
};

// Each of these holds webConfigLock() while it runs, and only its own files
// and reloads run under it.

// Writes the suspended site, parks every live pool, and reloads Apache and
// each PHP-FPM that lost a pool. A pool that cannot be moved or a reload
// that fails puts everything back as it was (reloaded again): never half
// done, or the error says what could not be put back. The error text,
// empty on success.
QString parkSite(const QString& user, Parking* parking);

// Reloads the PHP-FPM of each version but php (the newest, which
// reloadWeb reloads): the failures of those that run, empty when none.
QString reloadOlderPhp(const QString& php, const QStringList& versions);

// Puts back what parkSite changed, and reloads: what could not be put back
// or reloaded, empty when all was.
QString unparkSite(const QString& user, const Parking& parking);

// Brings every parked pool back and writes the live site, then reloads; a
// reload that fails leaves the account parked as it was, or the error says
// what could not be parked again.
QString resumeSite(const QString& user);

} // namespace kovo::hosting
