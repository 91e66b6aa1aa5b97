/*
 * Wraps mount(2) and umount2(2) for tests that need mounts of their own, inside the namespace
 * enterPrivateMounts makes. Each helper turns a QString path into the local file-name encoding and
 * reports success as a bool, so callers can chain steps with &&. overlayFolders builds on
 * mountTmpfs: one scratch tmpfs holds every folder's upper and work layer, and its folder is
 * detached and removed at once so that only the overlays keep it alive. unmount detaches lazily,
 * so the path is freed even while something still uses the mount.
 */
#include "support/Mounts.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <unistd.h>

namespace kovo::test {

void enterPrivateMounts(const char* program)
{
    // Private all the way down, or a mount here would travel to the machine.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "%s: no private mount namespace: %s; refusing to mount anything\n",
                     program, std::strerror(errno));
        // Exits rather than returning, because any later mount without a private namespace would
        // change the machine's own mounts.
        std::exit(1);
    }
}

bool mountTmpfs(const QString& folder, const QByteArray& options)
{
    // An empty options array passes null mount data, so tmpfs takes its own defaults.
    return ::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0,
                   options.isEmpty() ? nullptr : options.constData())
           == 0;
}

bool bindMount(const QString& from, const QString& onto)
{
    return ::mount(QFile::encodeName(from).constData(), QFile::encodeName(onto).constData(), nullptr,
                   MS_BIND, nullptr)
           == 0;
}

bool bindItselfNosuid(const QString& folder)
{
    // The per-mount nosuid flag can only be changed on a bind mount, hence the bind of the folder
    // onto itself first. MS_REMOUNT | MS_BIND then changes just this mount's flags. If the bind
    // fails, the remount is not tried.
    return bindMount(folder, folder)
           && ::mount(nullptr, QFile::encodeName(folder).constData(), nullptr, MS_REMOUNT | MS_BIND | MS_NOSUID,
                      nullptr)
                  == 0;
}

bool remountReadOnly(const QString& folder)
{
    // Without MS_BIND, the read-only flag is applied to the mounted file system rather than to
    // this mount point alone.
    return ::mount(nullptr, QFile::encodeName(folder).constData(), nullptr, MS_REMOUNT | MS_RDONLY,
                   nullptr)
           == 0;
}

void fillUp(const QString& folder)
{
    QFile filler(folder + QStringLiteral("/filler"));
    if (!filler.open(QIODevice::WriteOnly))
        return;
    const QByteArray block(4096, 'f');
    // Writes 4096-byte blocks until a write comes up short or the flush fails, which happens when
    // the file system has no room left. The filler file stays, so the space stays taken until it
    // is removed or the mount goes.
    while (filler.write(block) == block.size() && filler.flush()) {
    }
}

bool overlayFolders(const QStringList& folders)
{
    // mkdtemp replaces the six X characters in place, which needs a writable array.
    char dir[] = "/tmp/kvt-overlay-XXXXXX";
    if (!::mkdtemp(dir))
        return false;
    const QByteArray base = dir;
    // tmpfs: the upper layer of an overlay cannot live on another overlay.
    bool mounted = mountTmpfs(QFile::decodeName(base), "mode=0700");
    // Stops at the first failed step and reports false; overlays mounted before that step stay
    // mounted.
    for (qsizetype n = 0; mounted && n < folders.size(); ++n) {
        // Folder n gets its own upperN and workN pair inside the one tmpfs, for example
        // base/upper0 and base/work0 for the first folder. Overlay needs the work folder on the
        // same file system as the upper one.
        const QByteArray upper = base + "/upper" + QByteArray::number(n);
        const QByteArray work = base + "/work" + QByteArray::number(n);
        const QByteArray options = "lowerdir=" + QFile::encodeName(folders.at(n)) + ",upperdir=" + upper
                                   + ",workdir=" + work;
        mounted = ::mkdir(upper.constData(), 0755) == 0 && ::mkdir(work.constData(), 0700) == 0
                  && ::mount("overlay", QFile::encodeName(folders.at(n)).constData(), "overlay", 0,
                             options.constData())
                         == 0;
    }
    // The overlays keep the tmpfs alive; its folder goes at once.
    ::umount2(dir, MNT_DETACH);
    ::rmdir(dir);
    return mounted;
}

void unmount(const QString& path)
{
    ::umount2(QFile::encodeName(path).constData(), MNT_DETACH);
}

} // namespace kovo::test
