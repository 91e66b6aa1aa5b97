/*
 * Reads disk quota state for the filesystem that holds /home by parsing the text output of
 * findmnt, quotaon and repquota. enabled and usage each call homeMount afresh to name the mount,
 * and usage turns repquota's numeric report into bytes for each account.
 */
#include "agent/Quota.h"

#include "agent/Hosting.h"

#include <QJsonValue>
#include <QStringList>

#include <pwd.h>

namespace kovo::quota {

using hosting::fail;

namespace {

QStringList fields(const QString& line)
{
    // simplified collapses runs of whitespace, so the columns split cleanly on single spaces.
    return line.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

} // namespace

Mount homeMount()
{
    QByteArray out;
    kovo::hosting::run(QStringLiteral("findmnt"),
                       {QStringLiteral("-n"), QStringLiteral("-o"), QStringLiteral("TARGET,FSTYPE"),
                        QStringLiteral("-T"), QStringLiteral("/home")},
                       QByteArray(), &out);
    const QStringList f = fields(QString::fromUtf8(out));
    // value() gives empty strings when findmnt printed nothing.
    return Mount{f.value(0), f.value(1)};
}

bool enabled()
{
    QByteArray out;
    kovo::hosting::run(QStringLiteral("quotaon"),
                       {QStringLiteral("-p"), QStringLiteral("-u"), homeMount().target},
                       QByteArray(), &out);
    // Judged only by this phrase; a failed run leaves out empty and reads as off.
    return out.contains("is on");
}

QJsonObject usage(const QJsonObject& /*args*/)
{
    QByteArray out;
    const QString err = kovo::hosting::run(
        QStringLiteral("repquota"), {QStringLiteral("-u"), QStringLiteral("-n"), homeMount().target},
        QByteArray(), &out);
    if (!err.isEmpty())
        return fail(err);
    QJsonObject used;
    for (const QString& line : QString::fromUtf8(out).split(QLatin1Char('\n'))) {
        const QStringList f = fields(line);
        // With -n, repquota names users as #uid; headers and short lines are skipped.
        if (f.size() < 3 || !f.first().startsWith(QLatin1Char('#')))
            continue;
        bool ok = false;
        uint uid = f.first().mid(1).toUInt(&ok);
        if (!ok)
            uid = 0;
        const passwd* pw = ::getpwuid(uid);
        if (!pw || !QString::fromLocal8Bit(pw->pw_gecos).startsWith(QLatin1String("Kovodesk account")))
            continue;
        // The third column is space used in 1K blocks: a row "#1001 -- 2048 ..." gives 2097152
        // bytes.
        used.insert(QString::fromLocal8Bit(pw->pw_name), QJsonValue(f.at(2).toLongLong() * 1024));
    }
    return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("usage"), used}};
}

} // namespace kovo::quota
