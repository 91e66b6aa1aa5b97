#pragma once

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>

#include <sys/types.h>

// The sockets of a process as /proc shows them, read without asking the
// process anything.
namespace kovo::hosting {

// The inodes of the sockets the process holds ("socket:[N]" descriptors).
QSet<QByteArray> socketInodes(pid_t pid);

// The rows of a table of /proc/PID/net (unix, tcp, tcp6) below its heading,
// each split at its blanks; none when it cannot be read.
QList<QList<QByteArray>> netTable(const QString& path);

} // namespace kovo::hosting
