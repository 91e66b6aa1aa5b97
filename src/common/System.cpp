#include "common/System.h"

#include "common/MountInfo.h"

#include "common/Log.h"
#include "common/Process.h"

#include <QDateTime>
#include <QJsonObject>
#include <QSettings>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>

#include <algorithm>

namespace kovo::system {

namespace {

constexpr int kStatusMs = 5000;
// What one mount may take to tell its size, and all of them together.
constexpr int kStatfsMs = 500;
constexpr int kDisksMs = 1200;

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

struct Mount {
    QString point;
    QByteArray device;
    QByteArray type;
    QByteArray fileSystem; // major:minor
    bool wholeFileSystem = true; // not a bind mount of a folder in it
};

// The mounts this process sees, read without asking any of them; a mount
// point mounted over again is listed once, as what is on top.
QList<Mount> mounts()
{
    QList<Mount> found;
    for (const MountLine& line : mountLines()) {
        Mount m{QString::fromUtf8(line.point), line.source, line.type, line.fileSystem, line.root == "/"};
        found.removeIf([&m](const Mount& before) { return before.point == m.point; });
        found.append(m);
    }
    return found;
}

// Where the kernel's own file systems live.
bool pseudoPlace(const QString& point)
{
    for (const char* place : {"/dev", "/proc", "/sys", "/var/run", "/var/lock"}) {
        const QLatin1String p(place);
        if (point == p || point.startsWith(p + QLatin1Char('/')))
            return true;
    }
    return false;
}

// The children left behind on a mount that stopped answering, by mount
// point: the mount is not asked again while one of them still hangs there,
// so it holds one process, not one for every look.
QMutex& stuckLock()
{
    static QMutex mutex;
    return mutex;
}

QHash<QString, qint64>& stuckOn()
{
    static QHash<QString, qint64> children;
    return children;
}

// Alive and not a zombie (its pid stays taken until reaped, so it names no
// other process).
bool stillStuck(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close >= 0 && text.mid(close + 2, 1) != "Z";
}

// A file system's size, what is used of it (its blocks less the free ones)
// and what is left for users (the free blocks less those kept back for root).
struct Space {
    qint64 total = 0;
    qint64 used = 0;
    qint64 avail = 0;
};

// statfs of the mount, in a child killed after ms: a network file system
// whose server went away holds the child, never the caller.
bool measure(const QString& point, int ms, Space* space)
{
    {
        const QMutexLocker locker(&stuckLock());
        const auto stuck = stuckOn().constFind(point);
        if (stuck != stuckOn().constEnd()) {
            if (stillStuck(*stuck))
                return false;
            stuckOn().remove(point);
        }
    }
    process::Options options;
    options.finishMs = ms;
    options.cLocale = true;
    const process::Result r = process::run(
        QStringLiteral("stat"),
        {QStringLiteral("--file-system"), QStringLiteral("--format=%b %f %a %S"), QStringLiteral("--"),
         point},
        options);
    if (r.abandoned) {
        const QMutexLocker locker(&stuckLock());
        stuckOn().insert(point, r.pid);
    }
    if (r.timedOut)
        qCWarning(lcSystem, "system: %s did not answer within %d ms", qUtf8Printable(point), ms);
    if (!r.succeeded())
        return false;
    const QList<QByteArray> f = r.output.trimmed().split(' ');
    bool ok[4] = {false, false, false, false};
    const qint64 blocks = f.value(0).toLongLong(&ok[0]);
    const qint64 free = f.value(1).toLongLong(&ok[1]);
    const qint64 avail = f.value(2).toLongLong(&ok[2]);
    const qint64 size = f.value(3).toLongLong(&ok[3]);
    if (f.size() != 4 || !ok[0] || !ok[1] || !ok[2] || !ok[3])
        return false;
    space->total = blocks * size;
    space->used = (blocks - free) * size;
    space->avail = avail * size;
    return true;
}

} // namespace

QByteArray mountField(const QByteArray& field)
{
    QByteArray out;
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field.at(i) == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int code = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out.append(char(code));
                i += 3;
                continue;
            }
        }
        out.append(field.at(i));
    }
    return out;
}

QStringList listSetting(const QSettings& settings, const QString& key, const QString& unset)
{
    const QVariant value = settings.value(key, unset);
    const QStringList raw = value.typeId() == QMetaType::QStringList
                                ? value.toStringList()
                                : value.toString().split(QLatin1Char(','));
    QStringList items;
    for (const QString& item : raw) {
        const QString name = item.trimmed();
        if (!name.isEmpty())
            items.append(name);
    }
    return items;
}

QStringList monitoredServices(const QSettings& settings)
{
    return listSetting(settings, QStringLiteral("health/services"), QStringLiteral("apache2,postgresql"));
}

QJsonArray disks()
{
    QJsonArray result;
    QElapsedTimer spent;
    spent.start();
    const QList<Mount> all = mounts();
    for (const Mount& m : all) {
        if (skippedType(m.type) || m.point.startsWith(QLatin1String("/snap/"))
            || m.point.startsWith(QLatin1String("/run/")) || pseudoPlace(m.point))
            continue;
        // A folder bound onto itself (the places accounts write, made
        // nosuid) is its file system's disk again, shown where it is mounted whole.
        const bool shownWhole = std::any_of(all.begin(), all.end(), [&m](const Mount& other) {
            return other.wholeFileSystem && other.fileSystem == m.fileSystem && !pseudoPlace(other.point);
        });
        if (!m.wholeFileSystem && shownWhole)
            continue;
        const qint64 left = kDisksMs - spent.elapsed();
        if (left <= 0) {
            qCWarning(lcSystem, "system: disks after %s not measured: out of time", qUtf8Printable(m.point));
            break;
        }
        Space space;
        if (!measure(m.point, int(qMin<qint64>(left, kStatfsMs)), &space) || space.total <= 0)
            continue;
        result.append(QJsonObject{
            {QStringLiteral("mount"), m.point},
            {QStringLiteral("device"), QString::fromUtf8(m.device)},
            {QStringLiteral("type"), QString::fromUtf8(m.type)},
            {QStringLiteral("total"), space.total},
            {QStringLiteral("used"), space.used},
            {QStringLiteral("avail"), space.avail},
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
