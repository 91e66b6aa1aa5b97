#pragma once

#include "agent/web/SiteParking.h"
#include "agent/users/UnixUsers.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

// The hosting requests: accounts made, suspended and resumed, their SSH
// keys, database password and read-only state, and their disk usage. Their
// deletion: end/Deletion.h.
namespace kovo::hosting {

QJsonObject create(const QJsonObject& args);
QJsonObject suspend(const QJsonObject& args);
QJsonObject resume(const QJsonObject& args);
QJsonObject usage(const QJsonObject& args);
QJsonObject getKeys(const QJsonObject& args);
QJsonObject setKeys(const QJsonObject& args);
QJsonObject resetDbPassword(const QJsonObject& args);
QJsonObject dbReadOnly(const QJsonObject& args);

} // namespace kovo::hosting
