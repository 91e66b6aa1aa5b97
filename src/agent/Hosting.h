#pragma once

#include <QJsonObject>

// The hosting requests: accounts made, suspended, resumed and deleted, their
// SSH keys, database password and read-only state, and their disk usage.
namespace kovo::hosting {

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
