#include "agent/Hosting.h"
#include "agent/Pending.h"

namespace kovo::hosting {

// Placeholders until keys, database password, read-only database and usage are built.
QJsonObject usage(const QJsonObject&) { return notAvailableYet(); }
QJsonObject getKeys(const QJsonObject&) { return notAvailableYet(); }
QJsonObject setKeys(const QJsonObject&) { return notAvailableYet(); }
QJsonObject resetDbPassword(const QJsonObject&) { return notAvailableYet(); }
QJsonObject dbReadOnly(const QJsonObject&) { return notAvailableYet(); }

} // namespace kovo::hosting
