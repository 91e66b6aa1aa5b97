#include "agent/Backup.h"
#include "agent/Pending.h"

namespace kovo::backup {

// Placeholders until backup status, start and restore are built.
QJsonObject status(const Config&) { return notAvailableYet(); }
QJsonObject start() { return notAvailableYet(); }
QJsonObject restore(const Config&, const QJsonObject&) { return notAvailableYet(); }

} // namespace kovo::backup
