#pragma once

#include <QJsonObject>

namespace kovo {

// Answer of a request whose handler is not built yet.
inline QJsonObject notAvailableYet()
{
    return QJsonObject{{QStringLiteral("ok"), false},
                       {QStringLiteral("error"), QStringLiteral("not available yet")}};
}

} // namespace kovo
