#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

// What the installer learns about this computer and the bundle beside it.
namespace kovo::installer {

// os-release text as a map: KEY=value per line, quotes around a value
// removed, a later key replacing an earlier one.
QMap<QString, QString> osRelease(const QByteArray& text);

// ID, or a word of ID_LIKE, is "ubuntu" or "debian".
bool debianFamily(const QMap<QString, QString>& osRelease);

// Why a system outside the Debian family cannot take the server side; empty
// for one inside it.
QString unsupportedReason(const QMap<QString, QString>& osRelease);

// This computer (its /etc/os-release) can take the server side; otherwise
// the reason goes to `reason` when given.
bool localSupported(QString* reason = nullptr);

// The newest kovodesk-*.tar.gz in the folder payload inside the program's
// folder, else in dist beside it; empty when neither has one.
QString findBundle();
// The same, next to a given program folder.
QString findBundleNear(const QString& programDir);

} // namespace kovo::installer
