#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

class QSettings;

// Backups: the run that kovo-backup.service starts (kovo-agent --backup) and
// the requests that list, start and restore them. Under the destination each
// finished backup is a folder named by its stamp, written first as
// ".partial-<stamp>":
//   panel.dump                    the panel database (pg_dump -Fc)
//   config.tar.gz                 the panel's settings, members relative to /
//   accounts/<user>-home.tar.gz   /home/<user> without <user>/tmp
//   accounts/<user>-db.dump       the account's database (pg_dump -Fc)
//   manifest.json                 name, created, seconds, accounts, panelBytes, errors
// Files are 0600 and belong to root, the destination is 0700.
namespace kovo::backup {

struct Config {
    QString destination = QStringLiteral("/var/backups/kovodesk/auto");
    int keepDays = 14;
};

// backup/destination (clean path) and backup/keep_days (at least 1).
Config load(const QSettings& settings);

// One complete backup; 0 when nothing went wrong, else 1.
int run(const Config& config);

// Request handlers.
QJsonObject status(const Config& config);
QJsonObject start();
QJsonObject restore(const Config& config, const QJsonObject& args);

// The stamp of a backup: the local time its run started. kName matches the
// names of backup folders (the whole text), and only those.
inline const QString kStampFormat = QStringLiteral("yyyy-MM-dd_HHmmss");
extern const QRegularExpression kName;

// A regular file's size, or the sum of the regular files below a folder
// (hidden ones too, links not followed); 0 when nothing is there.
qint64 sizeOf(const QString& path);

// The folders in the destination whose time is up at `now`, by name: a
// backup more than keepDays midnights old, a ".partial-" folder of a run that
// did not finish, last changed before today. `keep` never is.
QStringList expired(const QString& destination, int keepDays, const QString& keep,
                    const QDateTime& now);

// Streams the file, read by "cat" as root, into the command run as the
// account's user (never while the account is shut out); the error text,
// empty when both sides succeeded.
QString pipe(const QString& file, const QString& user, const QStringList& command);

} // namespace kovo::backup
