#include "agent/Security.h"
#include "agent/Pending.h"

namespace kovo::security {

// Placeholders until the fail2ban requests are built.
QJsonObject fail2banStatus(const QJsonObject&) { return notAvailableYet(); }
QJsonObject fail2banEnable(const QJsonObject&) { return notAvailableYet(); }
QJsonObject fail2banUnban(const QJsonObject&) { return notAvailableYet(); }

} // namespace kovo::security
