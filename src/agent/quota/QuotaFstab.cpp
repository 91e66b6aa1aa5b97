/*
 * Adds journaled user quota options to the /etc/fstab lines of one mount point, and puts a saved
 * copy back on request. Every write goes through replaceFile with fstab's present mode and owner.
 * addToFstab writes the dated backup before it touches fstab, so a caller whose later steps fail
 * can pass that path to restoreFstab.
 */
#include "agent/quota/QuotaFstab.h"

#include "agent/HostFile.h"

#include <QDateTime>
#include <QFile>
#include <QStringList>

namespace kovo::quota {

namespace {

const QString kFstab = QStringLiteral("/etc/fstab");
const QString kBackupPrefix = QStringLiteral("/etc/fstab.kovo-");
const QString kOptions = QStringLiteral("usrjquota=aquota.user,jqfmt=vfsv1");

// Field indexes of an fstab line: device, mount point, type, options.
constexpr int kTargetField = 1;
constexpr int kOptionsField = 3;

// fstab's own mode and owner, for the new file and for its backup.
FileOwner fstabOwner()
{
    // When fstab's owner cannot be read, a default FileOwner is used.
    return ownerOf(kFstab).value_or(FileOwner());
}

bool replaceFstab(const QByteArray& data)
{
    return replaceFile(kFstab, data, fstabOwner());
}

} // namespace

QString addToFstab(const QString& target, QString* backup)
{
    backup->clear();
    QFile in(kFstab);
    if (!in.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read /etc/fstab");
    const QByteArray old = in.readAll();
    in.close();

    // Empty pieces are kept, so the final newline survives.
    QStringList lines = QString::fromUtf8(old).split(QLatin1Char('\n'));
    bool matched = false;
    // Every line for the target is edited, not only the first; a line already holding usrjquota=
    // ends the call with nothing written and *backup left empty.
    for (QString& line : lines) {
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')))
            continue;
        QStringList fields = trimmed.simplified().split(QLatin1Char(' '));
        if (fields.size() <= kOptionsField || fields.at(kTargetField) != target)
            continue;
        if (fields.at(kOptionsField).contains(QLatin1String("usrjquota=")))
            return QString();
        fields[kOptionsField] += QLatin1Char(',') + kOptions;
        // The line is rebuilt from its fields joined by tabs, so "UUID=x / ext4 defaults 0 1"
        // becomes "UUID=x", "/", "ext4", "defaults,usrjquota=aquota.user,jqfmt=vfsv1", "0", "1"
        // separated by tabs.
        line = fields.join(QLatin1Char('\t'));
        matched = true;
    }
    if (!matched)
        return QStringLiteral("/etc/fstab has no line for %1; add quota options there by hand").arg(target);

    const QString path =
        kBackupPrefix + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // Whole and synced before fstab changes: the way back must not be lost.
    if (!replaceFile(path, old, fstabOwner()))
        return QStringLiteral("cannot back up /etc/fstab");
    *backup = path;

    // Joining by '\n' gives back every line break of the file that was read, the final one
    // included.
    if (!replaceFstab(lines.join(QLatin1Char('\n')).toUtf8()))
        return QStringLiteral("cannot write /etc/fstab");
    return QString();
}

bool restoreFstab(const QString& backup)
{
    QFile in(backup);
    // False when the backup cannot be opened or fstab cannot be replaced.
    return in.open(QIODevice::ReadOnly) && replaceFstab(in.readAll());
}

} // namespace kovo::quota
