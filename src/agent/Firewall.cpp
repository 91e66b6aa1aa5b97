/*
 * Each of the five firewall requests ignores its arguments and returns the shared reply from
 * notAvailableYet, the same reply the fail2ban requests give.
 */
#include "agent/Security.h"
#include "agent/Pending.h"

namespace kovo::security {

// Placeholders until the firewall requests are built.
QJsonObject firewallStatus(const QJsonObject&) { return notAvailableYet(); }
QJsonObject firewallEnable(const QJsonObject&) { return notAvailableYet(); }
QJsonObject firewallDisable(const QJsonObject&) { return notAvailableYet(); }
QJsonObject firewallAllow(const QJsonObject&) { return notAvailableYet(); }
QJsonObject firewallDelete(const QJsonObject&) { return notAvailableYet(); }

} // namespace kovo::security
