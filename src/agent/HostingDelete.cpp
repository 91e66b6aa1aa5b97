#include "agent/Hosting.h"
#include "agent/Pending.h"

namespace kovo::hosting {

// Placeholder until account deletion is built.
QJsonObject remove(const QJsonObject&) { return notAvailableYet(); }

} // namespace kovo::hosting
