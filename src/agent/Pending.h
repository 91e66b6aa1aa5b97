#pragma once

#include "agent/Reply.h"

#include <QJsonObject>

namespace kovo {

// Answer of a request whose handler is not built yet.
inline QJsonObject notAvailableYet()
{
    return reply::fail(QStringLiteral("not available yet"));
}

} // namespace kovo
