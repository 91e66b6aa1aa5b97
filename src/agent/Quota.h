/*
 * Requests that report, turn on and set user disk quotas.
 */
#pragma once

#include <QJsonObject>

namespace kovo::quota {

QJsonObject status(const QJsonObject& args);
QJsonObject enable(const QJsonObject& args);
QJsonObject set(const QJsonObject& args);

} // namespace kovo::quota
