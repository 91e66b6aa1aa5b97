#include "common/System.h"

#include "common/Process.h"

#include <QDateTime>
#include <QJsonObject>
#include <QSettings>
#include <QStorageInfo>

namespace kovo::system {

namespace {

constexpr int kStatusMs = 5000;

// Pseudo and image file systems that say nothing about free space.
const char* const kSkip[] = {"tmpfs",    "devtmpfs", "squashfs",    "overlay",
                             "efivarfs", "ramfs",    "fuse.portal", "fuse.gvfsd-fuse"};

bool skippedType(const QByteArray& type)
{
    for (const char* t : kSkip)
        if (type == t)
            return true;
    return false;
}

// systemd prints "Sat 2024-01-13 10:15:02 UTC"; weekday and zone are ignored.
void addSince(QJsonObject& service, const QString& value)
{
    const QStringList parts = value.split(QLatin1Char(' '));
    const QString stamp = parts.value(1) + QLatin1Char(' ') + parts.value(2);
    const QDateTime at = QDateTime::fromString(stamp, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    if (at.isValid())
        service.insert(QStringLiteral("since"), at.toSecsSinceEpoch());
}

} // namespace

QStringList monitoredServices(const QSettings& settings)
{
    const QVariant value =
        settings.value(QStringLiteral("health/services"), QStringLiteral("apache2,postgresql"));
    const QStringList raw = value.typeId() == QMetaType::QStringList
                                ? value.toStringList()
                                : value.toString().split(QLatin1Char(','));
    QStringList units;
    for (const QString& item : raw) {
        const QString name = item.trimmed();
        if (!name.isEmpty())
            units.append(name);
    }
    return units;
}

QJsonArray disks()
{
    QJsonArray result;
    const QList<QStorageInfo> volumes = QStorageInfo::mountedVolumes();
    for (const QStorageInfo& v : volumes) {
        if (!v.isValid() || !v.isReady() || skippedType(v.fileSystemType()) || v.bytesTotal() <= 0)
            continue;
        const QString mount = v.rootPath();
        if (mount.startsWith(QLatin1String("/snap/")) || mount.startsWith(QLatin1String("/run/")))
            continue;
        result.append(QJsonObject{
            {QStringLiteral("mount"), mount},
            {QStringLiteral("device"), QString::fromLatin1(v.device())},
            {QStringLiteral("type"), QString::fromLatin1(v.fileSystemType())},
            {QStringLiteral("total"), v.bytesTotal()},
            {QStringLiteral("avail"), v.bytesAvailable()},
        });
    }
    return result;
}

QJsonArray serviceStatus(const QStringList& units)
{
    QJsonArray result;
    if (units.isEmpty())
        return result;

    QStringList args{QStringLiteral("show"), QStringLiteral("--no-pager"), QStringLiteral("-p"),
                     QStringLiteral("Id,LoadState,ActiveState,SubState,ActiveEnterTimestamp,"
                                    "MemoryCurrent")};
    args += units;
    process::Options options;
    options.finishMs = kStatusMs;
    options.cLocale = true; // untranslated dates
    // What a hanging systemctl printed before it was cut off still counts.
    const QByteArray out = process::run(QStringLiteral("systemctl"), args, options).output;

    // One block per requested unit, in order, separated by blank lines.
    QJsonObject current;
    qsizetype position = 0;
    auto endBlock = [&] {
        if (current.isEmpty())
            return;
        current.insert(QStringLiteral("name"), units.value(position));
        result.append(current);
        current = QJsonObject();
        ++position;
    };
    const QList<QByteArray> lines = out.split('\n');
    for (const QByteArray& raw : lines) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty()) {
            endBlock();
            continue;
        }
        const qsizetype eq = line.indexOf('=');
        const QByteArray key = eq < 0 ? QByteArray() : line.left(eq);
        const QString value = eq < 0 ? QString() : QString::fromUtf8(line.mid(eq + 1)).trimmed();
        if (key == "LoadState")
            current.insert(QStringLiteral("loaded"), value == QLatin1String("loaded"));
        else if (key == "ActiveState")
            current.insert(QStringLiteral("active"), value == QLatin1String("active"));
        else if (key == "SubState")
            current.insert(QStringLiteral("sub"), value);
        else if (key == "MemoryCurrent")
            current.insert(QStringLiteral("memory"), value.toLongLong());
        else if (key == "ActiveEnterTimestamp" && !value.isEmpty())
            addSince(current, value);
    }
    endBlock();
    return result;
}

} // namespace kovo::system
