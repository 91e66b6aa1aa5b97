#include "agent/Files.h"
#include "agent/Pending.h"

namespace kovo::files {

// Placeholder until the file manager is built.
QJsonObject command(const QJsonObject&, const QString&) { return notAvailableYet(); }

} // namespace kovo::files
