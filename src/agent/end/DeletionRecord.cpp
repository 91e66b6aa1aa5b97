#include "agent/end/DeletionRecord.h"

#include <QFile>

namespace kovo::hosting {

// Beside the archives, named by user and uid (user names hold no dot).
QString recordPath(const Removal& removal)
{
    return QStringLiteral("%1/%2.%3.deleting").arg(kDeletedArchives, removal.user).arg(removal.uid);
}

// The archive, dump, kept home and kept database an earlier deletion of
// this uid made, from its record: a line each, empty for one that was not
// made (no home, no database, nothing kept). A record of only the first two
// is one of before kept names.
bool readRecord(Removal* removal)
{
    QFile record(recordPath(*removal));
    if (!record.open(QIODevice::ReadOnly))
        return false;
    const QStringList names = QString::fromUtf8(record.read(4096)).split(QLatin1Char('\n'));
    if ((names.size() != 3 && names.size() != 5) || !names.last().isEmpty())
        return false;
    removal->homeArchive = names.at(0);
    removal->dump = names.at(1);
    removal->keptHome = names.size() == 5 ? names.at(2) : QString();
    removal->keptDatabase = names.size() == 5 ? names.at(3) : QString();
    return true;
}

bool writeRecord(const Removal& removal)
{
    QFile record(recordPath(removal));
    if (!record.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    record.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QStringList names{removal.homeArchive, removal.dump, removal.keptHome, removal.keptDatabase, QString()};
    return record.write(names.join(QLatin1Char('\n')).toUtf8()) > 0 && record.flush();
}

} // namespace kovo::hosting
