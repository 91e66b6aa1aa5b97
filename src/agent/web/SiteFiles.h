#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QMutex>
#include <QString>
#include <QStringList>

// An account's Apache site and PHP-FPM pool: where they live, their texts and
// modes, the one place each is written, and the reload that makes them live.
namespace kovo::hosting {

// Apache's available site of the account.
QString sitePath(const QString& user);
QString poolPath(const QString& version, const QString& user);
// Where a suspended account's pool waits, out of PHP-FPM's sight.
QString parkedPoolPath(const QString& version, const QString& user);

QString pool(const QString& user);
QString vhost(const QString& user, const QString& domain, bool php, bool suspended);

// The PHP versions that have an FPM pool folder below root, oldest first,
// and the newest of them.
QStringList phpVersions(const QString& root = QStringLiteral("/etc/php"));
QString phpVersion(const QString& root = QStringLiteral("/etc/php"));

// Replaces the file whole (HostFile.h), owned by this process's user, with
// the permissions.
bool writeFile(const QString& path, const QByteArray& data, QFileDevice::Permissions permissions);

// The site (the given text), the pool, and the start page in the web folder,
// each with mode 0644.
bool writeSite(const QString& user, const QByteArray& text);
bool writePool(const QString& version, const QString& user);
bool writeStartPage(const QString& webFolder, const QString& domain);

// Tests Apache's configuration, reloads Apache, then PHP-FPM of that version
// (reloadPhp: until it has started again). Called with webConfigLock() held.
// *tested, when given, tells whether Apache's configuration test passed, so
// that a service may have taken the files.
QString reloadWeb(const QString& phpVersion, bool* tested = nullptr);

// Held while Apache's sites, PHP-FPM's pools and their reloads change, and
// only then: every account's changes wait for it, so it is never held across
// SQL, the end of an account's processes or anything else an account can
// stop or slow (PHP-FPM's start at a reload ends the workers itself, with
// SIGKILL a second after SIGTERM, and is waited for a bounded time). A reload sees one account's change whole, and a site put
// back after a failed reload is never another account's.
QMutex& webConfigLock();

} // namespace kovo::hosting
