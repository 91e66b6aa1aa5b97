#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

// The reply objects of agent requests: "ok" true with the request's fields,
// or "ok" false with "error".
namespace kovo::reply {

QJsonObject ok();
QJsonObject ok(const QString& key, const QJsonValue& value);
QJsonObject fail(const QString& message);

// ok() when every text is empty, else fail() with the others joined by "; ".
QJsonObject fromErrors(const QStringList& errors);

} // namespace kovo::reply
