/*
 * Declares the request handlers for the firewall, fail2ban, package updates and reboot. Each takes
 * the request's JSON arguments and returns a JSON reply, failures included, so every one can be
 * dispatched the same way.
 */
#pragma once

#include <QJsonObject>

namespace kovo::security {

QJsonObject firewallStatus(const QJsonObject& args);
QJsonObject firewallEnable(const QJsonObject& args);
QJsonObject firewallDisable(const QJsonObject& args);
QJsonObject firewallAllow(const QJsonObject& args);
QJsonObject firewallDelete(const QJsonObject& args);

QJsonObject fail2banStatus(const QJsonObject& args);
QJsonObject fail2banEnable(const QJsonObject& args);
QJsonObject fail2banUnban(const QJsonObject& args);

QJsonObject updatesStatus(const QJsonObject& args);
QJsonObject updatesRefresh(const QJsonObject& args);
QJsonObject updatesInstall(const QJsonObject& args);
QJsonObject updatesAutomatic(const QJsonObject& args);
QJsonObject reboot(const QJsonObject& args);

} // namespace kovo::security
