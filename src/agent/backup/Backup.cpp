/*
 * Reads the backup settings and supplies the helpers the backup run uses to size what it wrote and
 * to pick old folders for removal. expired parses each name kName accepts back into its start time
 * with kStampFormat and counts its age in calendar days against now.
 */
#include "agent/backup/Backup.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSettings>

#include <algorithm>

namespace kovo::backup {

const QRegularExpression kName(
    QRegularExpression::anchoredPattern(QStringLiteral("\\d{4}-\\d{2}-\\d{2}_\\d{6}")));

Config load(const QSettings& settings)
{
    Config config;
    config.destination = QDir::cleanPath(
        settings.value(QStringLiteral("backup/destination"), config.destination).toString());
    // A missing or non-numeric keep_days gives 0 from toInt, which becomes 1.
    config.keepDays =
        std::max(1, settings.value(QStringLiteral("backup/keep_days"), config.keepDays).toInt());
    return config;
}

qint64 sizeOf(const QString& path)
{
    const QFileInfo info(path);
    // A link counts as nothing, even one pointing to a large tree.
    if (info.isSymLink())
        return 0;
    if (info.isFile())
        return info.size();
    // A missing path yields no entries and sums to 0.
    qint64 total = 0;
    QDirIterator files(path, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        files.next();
        total += files.fileInfo().size();
    }
    return total;
}

QStringList expired(const QString& destination, int keepDays, const QString& keep,
                    const QDateTime& now)
{
    QStringList names;
    // Links are never followed: removing one as a folder would empty its target.
    const QFileInfoList folders = QDir(destination).entryInfoList(
        QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name);
    for (const QFileInfo& folder : folders) {
        const QString name = folder.fileName();
        if (name == keep)
            continue;
        if (kName.match(name).hasMatch()) {
            // A name that is no real time counts as made today.
            const QDateTime made = QDateTime::fromString(name, kStampFormat);
            // daysTo counts midnights: with keepDays 14, a backup 15 midnights old goes and one 14
            // old stays.
            if (made.isValid() && made.date().daysTo(now.date()) > keepDays)
                names.append(name);
        } else if (name.startsWith(QLatin1String(".partial-"))) {
            // A partial folder changed yesterday or earlier goes; one changed today stays.
            if (folder.lastModified().date().daysTo(now.date()) >= 1)
                names.append(name);
        }
    }
    return names;
}

} // namespace kovo::backup
