/*
 * Defines one logging category per component, each named "kovo." plus the component. init()
 * replaces Qt's default message pattern so that only the message text is printed.
 */
#include "common/Log.h"

Q_LOGGING_CATEGORY(lcConfig, "kovo.config")
Q_LOGGING_CATEGORY(lcDb, "kovo.db")
Q_LOGGING_CATEGORY(lcAgent, "kovo.agent")
Q_LOGGING_CATEGORY(lcBackup, "kovo.backup")
Q_LOGGING_CATEGORY(lcGeoIp, "kovo.geoip")
Q_LOGGING_CATEGORY(lcAdmin, "kovo.admin")
Q_LOGGING_CATEGORY(lcNotify, "kovo.notify")
Q_LOGGING_CATEGORY(lcWeb, "kovo.web")
Q_LOGGING_CATEGORY(lcCollect, "kovo.collect")
Q_LOGGING_CATEGORY(lcSystem, "kovo.system")

namespace kovo::log {

void init()
{
    qSetMessagePattern(QStringLiteral("%{message}"));
}

} // namespace kovo::log
