/*
 * Finds the file system that holds /home, then reads its user quota state and per-account usage by
 * running findmnt, quotaon and repquota through hosting::runParsed and splitting their output into
 * fields. homeMount is the shared first step: enabled and usage each call it for the target they
 * pass on, so findmnt runs afresh every time.
 */
#include "agent/quota/Quota.h"

#include "agent/users/Accounts.h"
#include "agent/Commands.h"
#include "agent/Reply.h"
#include "agent/users/UnixUsers.h"

#include <QJsonValue>
#include <QStringList>

namespace kovo::quota {

namespace {

// Collapsing runs of spaces and tabs first keeps the column indexes the same whatever padding the
// tool prints.
QStringList fields(const QString& line)
{
    return line.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

} // namespace

Mount homeMount()
{
    QByteArray out;
    hosting::runParsed(QStringLiteral("findmnt"),
                       {QStringLiteral("-n"), QStringLiteral("-o"), QStringLiteral("TARGET,FSTYPE,FSROOT,MAJ:MIN"),
                        QStringLiteral("-T"), QStringLiteral("/home")},
                       &out);
    // One line for /home: target, type, the folder of its file system mounted there (FSROOT) and
    // the device number; when findmnt prints nothing, both Mount fields end up empty.
    const QStringList f = fields(QString::fromUtf8(out));
    // /home as a bind mount of itself (made nosuid) is a folder of another
    // mount's file system: the quotas are that mount's.
    if (f.size() >= 4 && f.at(2) != QLatin1String("/")) {
        // In the whole raw table, the line with FSROOT "/" and the same MAJ:MIN is the file
        // system's own mount; with no such line, /home's own line is used.
        QByteArray all;
        hosting::runParsed(QStringLiteral("findmnt"),
                           {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("-o"),
                            QStringLiteral("TARGET,FSTYPE,FSROOT,MAJ:MIN")},
                           &all);
        for (const QString& line : QString::fromUtf8(all).split(QLatin1Char('\n'))) {
            const QStringList m = fields(line);
            if (m.size() >= 4 && m.at(2) == QLatin1String("/") && m.at(3) == f.at(3))
                return Mount{m.at(0), m.at(1)};
        }
    }
    return Mount{f.value(0), f.value(1)};
}

bool enabled()
{
    QByteArray out;
    hosting::runParsed(QStringLiteral("quotaon"),
                       {QStringLiteral("-p"), QStringLiteral("-u"), homeMount().target}, &out);
    // Any runParsed error is ignored: empty output lacks "is on" and so reads as off.
    return out.contains("is on");
}

QJsonObject usage(const QJsonObject& /*args*/)
{
    QByteArray out;
    const QString err = hosting::runParsed(
        QStringLiteral("repquota"), {QStringLiteral("-u"), QStringLiteral("-n"), homeMount().target},
        &out);
    if (!err.isEmpty())
        return reply::fail(err);
    QJsonObject used;
    for (const QString& line : QString::fromUtf8(out).split(QLatin1Char('\n'))) {
        const QStringList f = fields(line);
        // With -n, repquota names users as "#uid"; every other line is a header or blank, and the
        // third field holds the used blocks.
        if (f.size() < 3 || !f.first().startsWith(QLatin1Char('#')))
            continue;
        bool ok = false;
        uint uid = f.first().mid(1).toUInt(&ok);
        // An unreadable uid is looked up as 0 and kept only if that entry is an account.
        if (!ok)
            uid = 0;
        UnixUser entry;
        if (!findUserById(uid_t(uid), &entry) || !hosting::isAccount(entry))
            continue;
        // The blocks are taken as KiB: 2048 becomes 2097152 bytes.
        used.insert(entry.name, QJsonValue(f.at(2).toLongLong() * 1024));
    }
    return reply::ok(QStringLiteral("usage"), used);
}

} // namespace kovo::quota
