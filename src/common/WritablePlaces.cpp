/*
 * Finds the folders that accounts can write and makes every mount under them nosuid.
 * writablePlaces and writableSearch read the known places and the search roots from the settings.
 * findWritable walks each local mount without nosuid below the roots, by descriptor, with
 * walkFolder gathering the writable folders into a shared Walk. keepNosuid joins the known and
 * found places under one mutex and passes them to makeNosuid, which changes each place that
 * setIdPlaces reports. It then asks setIdPlaces again, so its result lists the places still
 * lacking nosuid. lookUp scans mountLines() anew on each call.
 */
#include "common/WritablePlaces.h"

#include "common/MountInfo.h"
#include "common/System.h"

#include <QFile>
#include <QMutex>
#include <QSet>
#include <QSettings>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovo::system {

namespace {

// The mount a place lies on: the deepest mount point on its way, the one
// mounted last where several are mounted at one point.
struct MountOf {
    QString point;
    bool nosuid = false;
};

// A point covers the place when the two are equal, when the point is "/", or when the place starts
// with the point and a slash, so "/home2" is not on "/home". An equally long later line replaces
// the earlier one, because only a shorter point is skipped. For example, "/home/a" with points "/"
// and "/home" gives "/home".
bool lookUp(const QString& place, MountOf* found)
{
    bool any = false;
    for (const MountLine& line : mountLines()) {
        const QString point = QFile::decodeName(line.point);
        const bool on = place == point || point == QLatin1String("/")
                        || place.startsWith(point + QLatin1Char('/'));
        if (!on || (any && point.size() < found->point.size()))
            continue;
        *found = MountOf{point, line.has("nosuid")};
        any = true;
    }
    return any;
}

// The ids that accounts and people get; 65534 is nobody.
constexpr unsigned kFirstUserId = 1000;
constexpr unsigned kNobody = 65534;

// Ids below 1000 and nobody do not count, so a folder of root with its owner write bit is not an
// account's.
bool userId(unsigned id)
{
    return id >= kFirstUserId && id < kNobody;
}

// For example, mode 0775 with group 1001 counts as writable, while the same mode with group 0 does
// not.
bool writableByAccount(const struct stat& st)
{
    return (st.st_mode & S_IWOTH) || (userId(st.st_uid) && (st.st_mode & S_IWUSR))
           || (userId(st.st_gid) && (st.st_mode & S_IWGRP));
}

// mounts holds every mount point, so a walk stops at mounts nested in it. known holds the places
// to skip, and found collects results in walk order.
struct Walk {
    QSet<QString> mounts;
    QSet<QString> known;
    QStringList found;
};

// Walks the folder (open at fd, which it closes) of one mount.
void walkFolder(int fd, const QString& path, Walk* walk)
{
    // On success the DIR owns fd and closedir closes it; on failure fd must be closed by hand.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        // DT_UNKNOWN is kept so that fstatat decides, since some file systems do not fill d_type.
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)
            continue;
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        // At the root no prefix is added, so the child is "/name", not "//name".
        const QString child = (path == QLatin1String("/") ? QString() : path) + QLatin1Char('/') + QFile::decodeName(name);
        // Another mount is walked as its own; a known place is kept already.
        if (walk->mounts.contains(child) || walk->known.contains(child))
            continue;
        struct stat st {};
        // A link to a folder is skipped, not followed.
        if (::fstatat(::dirfd(dir), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            continue;
        if (writableByAccount(st)) {
            walk->found << child;
            continue;
        }
        // O_NOFOLLOW makes the open fail if the entry became a link after fstatat; a folder that
        // cannot be opened leaves its subtree unwalked.
        const int sub = ::openat(::dirfd(dir), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0)
            walkFolder(sub, child, walk);
    }
    ::closedir(dir);
}

QString reason()
{
    // Reads errno at the time of the call, so it must follow the failing step directly.
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

QStringList writablePlaces(const QSettings& settings)
{
    // Once the key is present, even with an empty value, the built-in table is not used.
    const QString key = QStringLiteral("agent/writable_places");
    if (settings.contains(key))
        return listSetting(settings, key);
    QStringList table;
    for (const char* place : kWritablePlaces)
        table << QLatin1String(place);
    return table;
}

QStringList writableSearch(const QSettings& settings)
{
    const QString key = QStringLiteral("agent/writable_search");
    return settings.contains(key) ? listSetting(settings, key) : QStringList{QStringLiteral("/")};
}

QStringList findWritable(const QStringList& roots, const QStringList& known)
{
    // With no roots nothing is searched, not even the known places.
    if (roots.isEmpty())
        return QStringList();
    Walk walk;
    walk.known = QSet<QString>(known.begin(), known.end());
    QStringList searched;
    for (const MountLine& line : mountLines()) {
        const QString point = QFile::decodeName(line.point);
        walk.mounts.insert(point);
        // For example, root "/srv" covers "/srv/data" but not "/srvx".
        const bool below = std::any_of(roots.begin(), roots.end(), [&](const QString& root) {
            return point == root || root == QLatin1String("/") || point.startsWith(root + QLatin1Char('/'));
        });
        // A nosuid mount already meets the rule, and only local types are walked.
        if (localType(line.type) && below && !line.has("nosuid"))
            searched << point;
    }
    // Roots inside a mount: walked from there.
    for (const QString& root : roots)
        if (!walk.mounts.contains(root) && root.startsWith(QLatin1Char('/')))
            searched << root;
    searched.removeDuplicates();
    for (const QString& point : std::as_const(searched)) {
        if (walk.known.contains(point))
            continue;
        MountOf mount;
        // A root below a nosuid mount is covered already.
        if (lookUp(point, &mount) && mount.nosuid)
            continue;
        struct stat st {};
        const int fd = ::open(QFile::encodeName(point).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        // A writable start folder is reported without being descended into, except for "/", which
        // is always walked.
        if (::fstat(fd, &st) == 0 && writableByAccount(st) && point != QLatin1String("/")) {
            walk.found << point;
            ::close(fd);
            continue;
        }
        walkFolder(fd, point, &walk);
    }
    // One folder can be reached both from a mount and from a root inside it.
    walk.found.removeDuplicates();
    return walk.found;
}

QStringList keepNosuid(const Places& places, QStringList* failed)
{
    // The mutex is static, so at most one find-and-remount run goes on in the process.
    static QMutex one;
    const QMutexLocker lock(&one);
    QStringList all = places.known + findWritable(places.roots, places.known);
    all.removeDuplicates();
    *failed = makeNosuid(all);
    // The mount table is read again here, so the result shows what makeNosuid left undone.
    return setIdPlaces(all);
}

QStringList setIdPlaces(const QStringList& places)
{
    QStringList found;
    for (const QString& place : places) {
        MountOf mount;
        if (!place.startsWith(QLatin1Char('/')) || !lookUp(place, &mount))
            continue;
        struct stat st {};
        // A mount point is there by the table alone; any other place needs lstat, which does not
        // follow a final link.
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
    // Only the nosuid flag is set; no other mount flag is cleared.
    nosuid.attr_set = MOUNT_ATTR_NOSUID;
    for (const QString& place : setIdPlaces(places)) {
        const QByteArray path = QFile::encodeName(place);
        MountOf mount;
        lookUp(place, &mount);
        bool done = false;
        // AT_RECURSIVE also changes every mount below the point.
        if (mount.point == place) {
            done = ::mount_setattr(AT_FDCWD, path.constData(), AT_RECURSIVE | AT_SYMLINK_NOFOLLOW, &nosuid,
                                   sizeof nosuid)
                   == 0;
        } else {
            // The copy is nosuid before it is put in place: there is no
            // moment in which the place is another mount without it.
            const int tree = ::open_tree(AT_FDCWD, path.constData(),
                                         OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_SYMLINK_NOFOLLOW);
            // The chain stops at the first failing step, and errno is kept across close so that
            // reason() names that step.
            done = tree >= 0
                   && ::mount_setattr(tree, "", AT_EMPTY_PATH | AT_RECURSIVE, &nosuid, sizeof nosuid) == 0
                   && ::move_mount(tree, "", AT_FDCWD, path.constData(), MOVE_MOUNT_F_EMPTY_PATH) == 0;
            const int error = errno;
            if (tree >= 0)
                ::close(tree);
            errno = error;
        }
        // Success is checked by reading the table again.
        if (!done)
            failed << place + QStringLiteral(": ") + reason();
        else if (!setIdPlaces({place}).isEmpty())
            failed << place + QStringLiteral(": still not nosuid");
    }
    return failed;
}

} // namespace kovo::system
