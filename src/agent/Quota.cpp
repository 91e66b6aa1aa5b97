#include "agent/Quota.h"
#include "agent/Pending.h"

namespace kovo::quota {

// Placeholders until disk quotas are built.
QJsonObject status(const QJsonObject&) { return notAvailableYet(); }
QJsonObject enable(const QJsonObject&) { return notAvailableYet(); }
QJsonObject set(const QJsonObject&) { return notAvailableYet(); }

} // namespace kovo::quota
