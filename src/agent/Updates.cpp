#include "agent/Security.h"
#include "agent/Pending.h"

namespace kovo::security {

// Placeholders until package updates and reboot are built.
QJsonObject updatesStatus(const QJsonObject&) { return notAvailableYet(); }
QJsonObject updatesRefresh(const QJsonObject&) { return notAvailableYet(); }
QJsonObject updatesInstall(const QJsonObject&) { return notAvailableYet(); }
QJsonObject updatesAutomatic(const QJsonObject&) { return notAvailableYet(); }
QJsonObject reboot(const QJsonObject&) { return notAvailableYet(); }

} // namespace kovo::security
