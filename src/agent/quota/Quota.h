#pragma once

#include <QJsonObject>
#include <QString>

namespace kovo::quota {

QJsonObject status(const QJsonObject& args);
QJsonObject enable(const QJsonObject& args);
QJsonObject set(const QJsonObject& args);

// Sets the user's hard limit in MiB (soft: 90 %; 0 lifts it) on the mount of
// /home; an error text, empty on success.
QString setLimit(const QString& user, int mb);

// True when user quotas are on for the file system that holds /home.
bool enabled();

// The reply of hosting.usage while quotas are on: every panel account's used
// bytes from the quota report. The argument object is not read.
QJsonObject usage(const QJsonObject& args);

// The mount that holds /home ("/" when /home has no mount of its own).
struct Mount {
    QString target;
    QString fsType;
};
Mount homeMount();

} // namespace kovo::quota
