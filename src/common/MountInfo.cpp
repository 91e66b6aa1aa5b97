/*
 * Parses /proc/self/mountinfo into MountLine records, splitting each line on single spaces. It
 * also decides whether a file system type belongs to the fixed kLocalTypes list.
 */
#include "common/MountInfo.h"

#include "common/System.h"

#include <QFile>

#include <algorithm>
#include <iterator>

namespace kovo::system {

QList<MountLine> mountLines()
{
    QFile info(QStringLiteral("/proc/self/mountinfo"));
    if (!info.open(QIODevice::ReadOnly))
        return {};
    QList<MountLine> lines;
    for (const QByteArray& line : info.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        const qsizetype dash = fields.indexOf("-");
        // The six fixed fields must come before the lone "-" and a type must follow it, so blank
        // lines are skipped, including the empty one after the final newline; a missing source
        // gives empty bytes.
        if (dash < 6 || dash + 1 >= fields.size())
            continue;
        lines.append(MountLine{fields.at(2), mountField(fields.at(3)), mountField(fields.at(4)),
                               fields.at(5).split(','), fields.at(dash + 1),
                               dash + 2 < fields.size() ? fields.at(dash + 2) : QByteArray()});
    }
    return lines;
}

bool localType(const QByteArray& type)
{
    // Only exact matches count: "fuse.sshfs" or "nfs4" are not local.
    return std::any_of(std::begin(kLocalTypes), std::end(kLocalTypes), [&](const char* t) { return type == t; });
}

} // namespace kovo::system
