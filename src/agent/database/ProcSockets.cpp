/*
 * Reads a process's sockets from /proc without asking the process anything. socketInodes follows
 * each /proc/PID/fd link and keeps the N of each "socket:[N]" target. netTable splits a
 * /proc/PID/net table into rows of blank-separated fields, with the heading dropped.
 */
#include "agent/database/ProcSockets.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

namespace kovo::hosting {

QSet<QByteArray> socketInodes(pid_t pid)
{
    QSet<QByteArray> inodes;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString& fd : fds.entryList(QDir::Files | QDir::System)) {
        char target[64] = {};
        const ssize_t size = ::readlink(QFile::encodeName(fds.filePath(fd)).constData(), target, sizeof target - 1);
        // A failed readlink returns -1 and gives an empty link here, which the check below skips.
        const QByteArray link(target, size > 0 ? size : 0);
        if (link.startsWith("socket:[") && link.endsWith(']'))
            inodes.insert(link.mid(8, link.size() - 9));
    }
    return inodes;
}

QList<QList<QByteArray>> netTable(const QString& path)
{
    QList<QList<QByteArray>> rows;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return rows;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i)
        rows << lines.at(i).simplified().split(' ');
    return rows;
}

} // namespace kovo::hosting
