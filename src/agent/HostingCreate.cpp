#include "agent/Hosting.h"
#include "agent/Pending.h"

namespace kovo::hosting {

// Placeholder until account creation is built.
QJsonObject create(const QJsonObject&) { return notAvailableYet(); }

} // namespace kovo::hosting
