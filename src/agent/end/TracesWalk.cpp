#include "agent/end/TracesWalk.h"

#include "agent/end/KeptHome.h"
#include "common/Log.h"
#include "common/MountInfo.h"
#include "common/OpenNoLinks.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <utility>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovo::hosting {

QStringList localFileSystems()
{
    QStringList points;
    QSet<QByteArray> seen;
    for (const system::MountLine& line : system::mountLines()) {
        // A file system bound at several places is walked once.
        const QByteArray key = line.fileSystem + ' ' + line.root;
        if (!system::localType(line.type) || line.has("ro") || seen.contains(key))
            continue;
        seen.insert(key);
        points << QFile::decodeName(line.point);
    }
    return points;
}

namespace {

// One step of a walk: a name in a folder opened before, never a path, so no
// length limit applies. No link is followed and no mount is entered: a
// FUSE or network file system below is never asked anything.
int openHere(int dirFd, const char* name, int flags)
{
    // openat2 takes no other flag beside O_PATH.
    const int extra = flags & O_PATH ? 0 : O_NONBLOCK | O_NOCTTY;
    return system::openNoLinks(dirFd, name, flags | extra, RESOLVE_NO_XDEV);
}

// The root of a walk, a path of root's own (a mount point, a home in
// /home), opened without following a link.
int openRoot(const QByteArray& path)
{
    return system::openNoLinks(AT_FDCWD, path.constData(), O_RDONLY | O_DIRECTORY | O_NONBLOCK, 0);
}

// What the name stands for now, looked at through a descriptor of its own.
bool statHere(int dirFd, const char* name, struct stat* st)
{
    const int fd = openHere(dirFd, name, O_PATH);
    if (fd < 0)
        return false;
    const bool ok = ::fstat(fd, st) == 0;
    ::close(fd);
    return ok;
}

// Errors that say the name went or changed meanwhile (another account
// renames its own files as it likes), or that it is another file system.
bool changedMeanwhile(int error)
{
    return error == ENOENT || error == ENOTDIR || error == ELOOP || error == EXDEV || error == EISDIR
           || error == ENOTEMPTY || error == EEXIST;
}

// A walk of one file system from its root that removes what the uid owns
// and gives a folder of the uid that still holds another's files to root.
// Only one folder is open at a time: the way back up is "..", checked
// against the folder that was left; a folder that another account moved
// meanwhile is reached again from the root by its names, each checked, and
// what moved away is walked in the next pass. Each folder is entered once a
// pass, wherever another account moves it meanwhile, so the work stays in
// proportion to the folders there are.
class Sweep {
public:
    // kept: the folder of kept homes (device and inode), never entered.
    Sweep(uid_t uid, const struct stat& kept) : m_uid(uid), m_kept(kept) {}

    // Walks the folder at the path; false when it could not be opened.
    bool walk(const QByteArray& root);
    // The uid's files and folders that could not go.
    int failed() const { return m_failed; }
    // A folder moved while it was walked: what it held may have been missed.
    bool lost() const { return m_lost; }

private:
    struct Level {
        QByteArray name; // in the folder above
        dev_t dev = 0;
        ino_t ino = 0;
        uid_t owner = 0;
        mode_t mode = 0;
        QList<QByteArray> folders; // still to walk
    };

    bool mine(uid_t owner) const { return owner == m_uid; }
    // False when the folder was entered before in this pass.
    bool enter(const struct stat& st)
    {
        const std::pair<quint64, quint64> key{quint64(st.st_dev), quint64(st.st_ino)};
        if (m_entered.contains(key))
            return false;
        m_entered.insert(key);
        return true;
    }
    void read(int fd, Level* level);
    void removeEntry(int dirFd, const char* name);
    void leave(int fd, int parentFd, const Level& level);
    int reachAgain();

    uid_t m_uid;
    struct stat m_kept {};
    QByteArray m_root;
    QSet<std::pair<quint64, quint64>> m_entered; // device and inode
    QList<Level> m_path;
    int m_failed = 0;
    bool m_lost = false;
};

// Reads the whole folder: what is not a folder is dealt with at once, the
// folders are kept for later, since the folder is closed on the way down.
void Sweep::read(int fd, Level* level)
{
    alignas(dirent64) char buffer[32768];
    for (;;) {
        const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
        if (n <= 0) {
            // A folder of the uid that cannot be read is its failure.
            if (n < 0 && errno != EINTR && mine(level->owner))
                ++m_failed;
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                continue;
            if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN)
                level->folders.append(QByteArray(name));
            else
                removeEntry(fd, name);
        }
    }
}

// A file, link, FIFO, socket or device of the uid goes; a name that changed
// meanwhile into what is not the uid's is not its failure.
void Sweep::removeEntry(int dirFd, const char* name)
{
    struct stat st {};
    if (!statHere(dirFd, name, &st) || S_ISDIR(st.st_mode) || !mine(st.st_uid))
        return;
    if (::unlinkat(dirFd, name, 0) == 0 || errno == ENOENT)
        return;
    if (statHere(dirFd, name, &st) && !S_ISDIR(st.st_mode) && mine(st.st_uid))
        ++m_failed;
}

// Leaves a walked folder: the uid's goes when empty, and is given to root
// whole when another's files are still in it, so nothing of the uid is left
// over them.
void Sweep::leave(int fd, int parentFd, const Level& level)
{
    if (!mine(level.owner))
        return;
    if (::unlinkat(parentFd, level.name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT)
        return;
    const int error = errno;
    if ((error == ENOTEMPTY || error == EEXIST)
        && ::fchown(fd, 0, 0) == 0 && ::fchmod(fd, level.mode & 07777 & ~mode_t(S_ISUID | S_ISGID)) == 0)
        return;
    // Under another name now, or not a folder of the uid any more: not its
    // failure; its own folder left as it was is.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid == m_uid)
        ++m_failed;
}

// Opens the deepest folder of the path again from the root, checking each
// step; the levels that moved away are dropped. The descriptor, or -1 when
// not even the root is there.
int Sweep::reachAgain()
{
    int fd = openRoot(m_root);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_dev != m_path.first().dev || st.st_ino != m_path.first().ino) {
        if (fd >= 0)
            ::close(fd);
        m_path.clear();
        return -1;
    }
    for (qsizetype i = 1; i < m_path.size(); ++i) {
        const int child = openHere(fd, m_path.at(i).name.constData(), O_RDONLY | O_DIRECTORY);
        const bool same = child >= 0 && ::fstat(child, &st) == 0 && st.st_dev == m_path.at(i).dev
                          && st.st_ino == m_path.at(i).ino;
        if (!same) {
            if (child >= 0)
                ::close(child);
            m_path.resize(i);
            return fd;
        }
        ::close(fd);
        fd = child;
    }
    return fd;
}

bool Sweep::walk(const QByteArray& root)
{
    m_root = root;
    int fd = openRoot(root);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    m_path = {Level{root, st.st_dev, st.st_ino, st.st_uid, st.st_mode, {}}};
    enter(st);
    read(fd, &m_path.last());
    while (fd >= 0) {
        Level& here = m_path.last();
        if (!here.folders.isEmpty()) {
            const QByteArray name = here.folders.takeLast();
            const int child = openHere(fd, name.constData(), O_RDONLY | O_DIRECTORY);
            if (child < 0) {
                // Not a folder any more (or never: DT_UNKNOWN), gone, or a mount.
                if (!changedMeanwhile(errno))
                    ++m_failed;
                else if (errno == ENOTDIR)
                    removeEntry(fd, name.constData());
                continue;
            }
            if (::fstat(child, &st) != 0 || st.st_dev != here.dev
                || (st.st_dev == m_kept.st_dev && st.st_ino == m_kept.st_ino) || !enter(st)) {
                ::close(child);
                continue;
            }
            ::close(fd);
            fd = child;
            m_path.append(Level{name, st.st_dev, st.st_ino, st.st_uid, st.st_mode, {}});
            read(fd, &m_path.last());
            continue;
        }
        if (m_path.size() == 1)
            break;
        const Level left = m_path.takeLast();
        const Level& above = m_path.last();
        int parent = openHere(fd, "..", O_RDONLY | O_DIRECTORY);
        if (parent >= 0 && (::fstat(parent, &st) != 0 || st.st_dev != above.dev || st.st_ino != above.ino)) {
            ::close(parent);
            parent = -1;
        }
        if (parent < 0) {
            // Moved meanwhile: what it still holds is now elsewhere.
            m_lost = true;
            ::close(fd);
            fd = reachAgain();
            continue;
        }
        leave(fd, parent, left);
        ::close(fd);
        fd = parent;
    }
    if (fd >= 0)
        ::close(fd);
    m_path.clear();
    return true;
}

// Passes over every local file system while a folder moved under the walk.
constexpr int kPasses = 3;

} // namespace

QString removeTraces(uid_t uid)
{
    int failed = 0;
    // What a deletion kept aside stays as it was, its owners too.
    struct stat kept {};
    if (::lstat(QFile::encodeName(kKeptHomes).constData(), &kept) != 0 || !S_ISDIR(kept.st_mode))
        kept = {};
    for (const QString& point : localFileSystems()) {
        const QByteArray root = QFile::encodeName(point);
        Sweep sweep(uid, kept);
        for (int pass = 0; pass < kPasses; ++pass) {
            sweep = Sweep(uid, kept);
            sweep.walk(root);
            if (!sweep.lost())
                break;
        }
        failed += sweep.failed();
        if (sweep.lost())
            qCWarning(lcAgent, "agent: folders on %s kept moving while files of uid %u were removed",
                      qUtf8Printable(point), static_cast<unsigned>(uid));
    }
    if (failed)
        return QStringLiteral("%1 files or folders of the account could not be removed or given to root").arg(failed);
    return QString();
}

} // namespace kovo::hosting
