#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace kovo::files {

// The "files" request: runs program (this agent) as the account's user.
QJsonObject command(const QJsonObject& args, const QString& program);

// The --files helper mode; the result is the process's exit code.
int helper(const QStringList& args);

} // namespace kovo::files
