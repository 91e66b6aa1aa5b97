#include "common/WritablePlaces.h"

#include "common/System.h"

#include <QFile>
#include <QSettings>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovo::system {

namespace {

// The mount a place lies on: the deepest mount point on its way, the one
// mounted last where several are mounted at one point.
struct Mount {
    QString point;
    bool nosuid = false;
};

bool lookUp(const QString& place, Mount* found)
{
    QFile info(QStringLiteral("/proc/self/mountinfo"));
    if (!info.open(QIODevice::ReadOnly))
        return false;
    bool any = false;
    for (const QByteArray& line : info.readAll().split('\n')) {
        // id parent major:minor root point options ...
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 6)
            continue;
        const QString point = QFile::decodeName(mountField(fields.at(4)));
        const bool on = place == point || point == QLatin1String("/")
                        || place.startsWith(point + QLatin1Char('/'));
        if (!on || (any && point.size() < found->point.size()))
            continue;
        *found = Mount{point, fields.at(5).split(',').contains("nosuid")};
        any = true;
    }
    return any;
}

QString reason()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

QStringList writablePlaces(const QSettings& settings)
{
    const QString key = QStringLiteral("agent/writable_places");
    if (settings.contains(key))
        return listSetting(settings, key);
    QStringList table;
    for (const char* place : kWritablePlaces)
        table << QLatin1String(place);
    return table;
}

QStringList setIdPlaces(const QStringList& places)
{
    QStringList found;
    for (const QString& place : places) {
        Mount mount;
        if (!place.startsWith(QLatin1Char('/')) || !lookUp(place, &mount))
            continue;
        struct stat st {};
        const bool there = mount.point == place || ::lstat(QFile::encodeName(place).constData(), &st) == 0;
        if (there && !mount.nosuid)
            found << place;
    }
    return found;
}

QStringList makeNosuid(const QStringList& places)
{
    QStringList failed;
    mount_attr nosuid{};
    nosuid.attr_set = MOUNT_ATTR_NOSUID;
    for (const QString& place : setIdPlaces(places)) {
        const QByteArray path = QFile::encodeName(place);
        Mount mount;
        lookUp(place, &mount);
        bool done = false;
        if (mount.point == place) {
            done = ::mount_setattr(AT_FDCWD, path.constData(), AT_RECURSIVE | AT_SYMLINK_NOFOLLOW, &nosuid,
                                   sizeof nosuid)
                   == 0;
        } else {
            // The copy is nosuid before it is put in place: there is no
            // moment in which the place is another mount without it.
            const int tree = ::open_tree(AT_FDCWD, path.constData(),
                                         OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_SYMLINK_NOFOLLOW);
            done = tree >= 0
                   && ::mount_setattr(tree, "", AT_EMPTY_PATH | AT_RECURSIVE, &nosuid, sizeof nosuid) == 0
                   && ::move_mount(tree, "", AT_FDCWD, path.constData(), MOVE_MOUNT_F_EMPTY_PATH) == 0;
            const int error = errno;
            if (tree >= 0)
                ::close(tree);
            errno = error;
        }
        if (!done)
            failed << place + QStringLiteral(": ") + reason();
        else if (!setIdPlaces({place}).isEmpty())
            failed << place + QStringLiteral(": still not nosuid");
    }
    return failed;
}

} // namespace kovo::system
