/*
 * Reads the backup settings, falling back to each Config default when a key is absent.
 */
#include "agent/Backup.h"

#include <QDir>
#include <QSettings>

#include <algorithm>

namespace kovo::backup {

Config load(const QSettings& settings)
{
    Config config;
    config.destination = QDir::cleanPath(
        settings.value(QStringLiteral("backup/destination"), config.destination).toString());
    // A missing, zero, negative or non-numeric keep_days becomes 1, since toInt gives 0 for text.
    config.keepDays =
        std::max(1, settings.value(QStringLiteral("backup/keep_days"), config.keepDays).toInt());
    return config;
}

} // namespace kovo::backup
