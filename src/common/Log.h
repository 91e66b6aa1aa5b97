#pragma once

#include <QLoggingCategory>

// One logging category per component, so that a component can be made
// quieter or louder with QT_LOGGING_RULES (for example
// "kovo.agent.info=false") without touching the others. The message texts
// carry their own prefixes ("agent: ", "sql: "), as they always have.
Q_DECLARE_LOGGING_CATEGORY(lcConfig)
Q_DECLARE_LOGGING_CATEGORY(lcDb)
Q_DECLARE_LOGGING_CATEGORY(lcAgent)
Q_DECLARE_LOGGING_CATEGORY(lcBackup)
Q_DECLARE_LOGGING_CATEGORY(lcGeoIp)
Q_DECLARE_LOGGING_CATEGORY(lcAdmin)
Q_DECLARE_LOGGING_CATEGORY(lcNotify)
Q_DECLARE_LOGGING_CATEGORY(lcWeb)
Q_DECLARE_LOGGING_CATEGORY(lcCollect)
Q_DECLARE_LOGGING_CATEGORY(lcSystem)

namespace kovo::log {

// Called first thing in main: lines carry only the message, without the
// category's name in front (Qt's default pattern adds it), because readers
// such as the fail2ban filter match the journal line from its start.
// QT_MESSAGE_PATTERN still takes precedence when set.
void init();

} // namespace kovo::log
