#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// The file manager: every operation runs as the account's user, in this
// program's helper mode, inside the account's home.
namespace kovo::files {

// The largest upload taken and the largest download streamed (256 MiB).
constexpr qint64 kMaxTransfer = 268435456;
// The most entries a listing shows, and the largest file the editor opens.
constexpr qsizetype kMaxEntries = 5000;
constexpr qint64 kMaxText = 2097152;

// The "files" request: runs program (this agent) as the account's user.
QJsonObject command(const QJsonObject& args, const QString& program);

// The --files helper mode; the result is the process's exit code.
int helper(const QStringList& args);

} // namespace kovo::files
