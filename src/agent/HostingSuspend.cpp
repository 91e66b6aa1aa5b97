#include "agent/Hosting.h"
#include "agent/Pending.h"

namespace kovo::hosting {

// Placeholders until suspend and resume are built.
QJsonObject suspend(const QJsonObject&) { return notAvailableYet(); }
QJsonObject resume(const QJsonObject&) { return notAvailableYet(); }

} // namespace kovo::hosting
