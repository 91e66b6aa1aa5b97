#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// Hosting accounts on the host: the process runner every agent source uses,
// the account helpers, and the request handlers of the hosting source.
namespace kovo::hosting {

// Start of the comment field of every Unix user that is a hosting account.
inline const QString kMarker = QStringLiteral("Kovodesk account");
// Apache's available sites; an account's site is kSites + "kovo-" + user + ".conf".
inline const QString kSites = QStringLiteral("/etc/apache2/sites-available/");
// Where deleted accounts leave their archives.
inline const QString kArchive = QStringLiteral("/var/backups/kovodesk");

constexpr int kStartMs = 5000;
constexpr int kFinishMs = 600000;

// Runs a program (never through a shell) with the input on its standard
// input; captures standard output into *output and/or writes it to
// outputFile. Returns an error text naming the program, empty on success.
// finishMs exists so the time limit can be exercised quickly.
QString run(const QString& program, const QStringList& arguments,
            const QByteArray& input = QByteArray(), QByteArray* output = nullptr,
            const QString& outputFile = QString(), int finishMs = kFinishMs);

// run() of "runuser -u user -- command...".
QString asUser(const QString& user, const QStringList& command,
               const QByteArray& input = QByteArray(), QByteArray* output = nullptr);

// Runs a script in psql as the postgres user, stopping at the first error.
// Values reach the script only as "\set" variables, statements are built with
// format() and %I/%L, and only validated names and generated passwords are set.
// What the script prints goes to *output when given.
QString psql(const QByteArray& script, QByteArray* output = nullptr);

// run() of "chown owner paths..." (options such as -R go among the paths).
QString chown(const QString& owner, const QStringList& paths);

// Writes in place (truncating), then sets the permissions.
bool writeFile(const QString& path, const QByteArray& data, QFileDevice::Permissions permissions);

// 24 characters of base64url from 18 random bytes.
QString randomPassword();

bool validUsername(const QString& user);
bool validKey(const QString& line);
// Trimmed, lower case, one leading "www." dropped; empty when not a domain.
QString normalDomain(QString domain);

// True when the Unix user exists and its comment field begins with kMarker.
bool isOurs(const QString& user);
// Sets *user to args.username; empty result when it names a hosting account.
QString checkExisting(const QJsonObject& args, QString* user);
// The domain from the account's comment field, empty when there is none.
QString domainOf(const QString& user);

QString poolPath(const QString& version, const QString& user);
QString pool(const QString& user);
// The newest PHP version that has an FPM pool folder below root.
QString phpVersion(const QString& root = QStringLiteral("/etc/php"));
QString vhost(const QString& user, const QString& domain, bool php, bool suspended);

// Tests Apache's configuration, reloads Apache, then PHP-FPM of that version.
QString reloadWeb(const QString& phpVersion);

QJsonObject fail(const QString& message);

// Request handlers.
QJsonObject create(const QJsonObject& args);
QJsonObject remove(const QJsonObject& args);
QJsonObject suspend(const QJsonObject& args);
QJsonObject resume(const QJsonObject& args);
QJsonObject usage(const QJsonObject& args);
QJsonObject getKeys(const QJsonObject& args);
QJsonObject setKeys(const QJsonObject& args);
QJsonObject resetDbPassword(const QJsonObject& args);
QJsonObject dbReadOnly(const QJsonObject& args);

} // namespace kovo::hosting
