/*
 * Builds the agent's JSON replies, each carrying a boolean ok.
 */
#include "agent/Reply.h"

namespace kovo::reply {

QJsonObject ok()
{
    return QJsonObject{{QStringLiteral("ok"), true}};
}

QJsonObject ok(const QString& key, const QJsonValue& value)
{
    return QJsonObject{{QStringLiteral("ok"), true}, {key, value}};
}

QJsonObject fail(const QString& message)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), message}};
}

QJsonObject fromErrors(const QStringList& errors)
{
    QStringList failed = errors;
    // Null and empty texts both go: {"", "x", "y"} yields the error "x; y".
    failed.removeAll(QString());
    return failed.isEmpty() ? ok() : fail(failed.join(QStringLiteral("; ")));
}

} // namespace kovo::reply
