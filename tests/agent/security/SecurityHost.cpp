#include "SecurityHost.h"

#include "support/Files.h"
#include "support/Mounts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovo::test {

namespace {

// Overlaid, so that folders below them can be made and files written.
const char* const kOverlaid[] = {"/etc", "/var/lib/apt", "/var/log", "/run"};
// Removed by PrivateHost::reset; they live in /run, which is overlaid but has no guarded folder of
// its own.
const QStringList kRebootFiles{"/run/reboot-required", "/run/reboot-required.pkgs"};
const QStringList kTools{"ufw",          "fail2ban-client", "apt",
                         "apt-get",      "dpkg-query",      "unattended-upgrade",
                         "sshd",         "systemctl",       "systemd-run"};

// Exits with status 1 instead of throwing, so no test runs once a mount step has failed; the text
// shown comes from errno, the last failing system call.
[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "security tests: %s: %s; refusing to touch the machine's files\n", what,
                 std::strerror(errno));
    std::exit(1);
}

} // namespace

// Order matters: the tmpfs comes first because overlay upper and work folders must sit on it, and
// the overlays come before the guards because mkpath creates missing guarded folders inside the
// overlays.
PrivateHost::PrivateHost()
{
    enterPrivateMounts("security tests");
    // mkdtemp rewrites the six X's in place, so the buffer must be a writable array, and
    // afterwards it names the new folder.
    char dir[] = "/tmp/kvt-sec-XXXXXX";
    if (!::mkdtemp(dir))
        die("mkdtemp");
    const QByteArray base = dir;
    // tmpfs: the upper layer of an overlay cannot live on another overlay.
    if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0700") != 0) {
        ::rmdir(dir);
        die("mounting tmpfs");
    }
    // One counter across both loops keeps every folder distinct: upper0/work0 to upper3/work3 for
    // the four overlays, then guard4 to guard7.
    int n = 0;
    for (const char* target : kOverlaid) {
        // Only the work line increments n, so the upper and work folders of one target share a
        // number; /etc gets upper0 and work0.
        const QByteArray upper = base + "/upper" + QByteArray::number(n);
        const QByteArray work = base + "/work" + QByteArray::number(n++);
        if (::mkdir(upper.constData(), 0755) != 0 || ::mkdir(work.constData(), 0700) != 0)
            die("mkdir");
        // For /etc this gives "lowerdir=/etc,upperdir=<base>/upper0,workdir=<base>/work0"; the
        // machine's own folder is the read-only lower layer, and every write lands in the tmpfs.
        const QByteArray options =
            QByteArray("lowerdir=") + target + ",upperdir=" + upper + ",workdir=" + work;
        if (::mount("overlay", target, "overlay", 0, options.constData()) != 0)
            die(target);
    }
    // A fresh empty folder is bound over each guarded path and hides whatever the overlay showed
    // there; a path the machine lacks, such as /var/log/kovodesk, is made first by mkpath.
    for (const QString& folder : guardedFolders()) {
        const QByteArray own = base + "/guard" + QByteArray::number(n++);
        if (::mkdir(own.constData(), 0755) != 0 || !QDir().mkpath(folder))
            die("mkdir");
        if (::mount(own.constData(), QFile::encodeName(folder).constData(), nullptr, MS_BIND,
                    nullptr) != 0)
            die("bind mount");
    }
    // The overlays and bind mounts keep the tmpfs alive; its folder can go
    // now, so that not even an aborted run leaves it behind.
    ::umount2(dir, MNT_DETACH);
    ::rmdir(dir);
}

const QStringList& PrivateHost::guardedFolders()
{
    // All four lie below an overlaid folder, which is what lets mkpath create them without
    // touching the machine.
    static const QStringList folders{"/etc/fail2ban", "/etc/apt/apt.conf.d",
                                     "/var/lib/apt/periodic", "/var/log/kovodesk"};
    return folders;
}

// Empties the contents but keeps the folders themselves, which are mount points. A symlink to a
// folder is removed as a link, so its target is never emptied.
void PrivateHost::reset()
{
    for (const QString& folder : guardedFolders()) {
        QDir dir(folder);
        for (const QFileInfo& entry :
             dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
            if (entry.isDir() && !entry.isSymLink())
                QDir(entry.filePath()).removeRecursively();
            else
                QFile::remove(entry.filePath());
        }
    }
    for (const QString& file : kRebootFiles)
        QFile::remove(file);
}

bool PrivateHost::setReadOnly(const QString& folder, bool readOnly)
{
    // MS_REMOUNT with MS_BIND changes only the flags of the bind mount at that folder, and the
    // same call without MS_RDONLY makes it writable again; it fails unless the folder is such a
    // mount point.
    const unsigned long flags = MS_REMOUNT | MS_BIND | (readOnly ? MS_RDONLY : 0);
    return ::mount(nullptr, QFile::encodeName(folder).constData(), nullptr, flags, nullptr) == 0;
}

QByteArray securityFixture(const QString& name)
{
    // qFatal ends the whole run when the fixture cannot be opened, so a missing file is never
    // compared as empty.
    QFile f(qEnvironmentVariable("KOVO_SOURCE_DIR") + "/tests/agent/security/fixtures/" + name);
    if (!f.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return f.readAll();
}

unsigned modeOf(const QString& path)
{
    struct stat st {};
    // Keeps the permission, setuid, setgid and sticky bits; a regular rw-r--r-- file gives 0644. A
    // failed stat gives 0.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

SecurityAgent::SecurityAgent()
{
    // The bin and state folders must exist before the tool links are made in them.
    QDir().mkpath(m_agent.path("bin"));
    QDir().mkpath(m_agent.path("state"));
    for (const QString& tool : kTools)
        setToolPresent(tool, true);
}

bool SecurityAgent::start(bool realUfw)
{
    m_agent.configure();
    const QString bin = m_agent.path("bin");
    if (realUfw) {
        QFile::remove(bin + "/ufw");
        QFile::link("/usr/sbin/ufw", bin + "/ufw");
    }
    Program& agent = m_agent.program();
    if (realUfw)
        agent.wrappedIn({"unshare", "--net", "--"});
    agent.standIns(StandIns().log(m_agent.callLog()).fail(m_agent.failFile()).securityState(m_agent.path("state")))
        .env({"PATH=" + bin + (realUfw ? ":/usr/sbin:/usr/bin:/sbin:/bin" : ":/usr/bin:/bin"),
              // A translated environment: the tools whose output is read
              // must still answer in English.
              "LC_ALL", "LC_MESSAGES", "LANG=de_DE.UTF-8", "LANGUAGE=de"});
    return m_agent.start();
}

void SecurityAgent::stop()
{
    m_agent.stop();
}

QJsonObject SecurityAgent::request(const QString& cmd, const QJsonObject& args)
{
    return m_agent.request(cmd, args);
}

QString SecurityAgent::statePath(const QString& name) const
{
    return m_agent.path("state/" + name);
}

void SecurityAgent::setState(const QString& name, const QByteArray& text)
{
    putFile(statePath(name), text);
}

void SecurityAgent::setFixture(const QString& name, const QString& fixture)
{
    setState(name, securityFixture(fixture));
}

void SecurityAgent::removeState(const QString& name)
{
    QFile::remove(statePath(name));
}

// The fail file holds the call's line, then its standard error; writing it again replaces the
// earlier one, so at most one call is set to fail.
void SecurityAgent::failCall(const QString& call, const QByteArray& stderrText)
{
    putFile(m_agent.failFile(), call.toUtf8() + '\n' + stderrText + '\n');
}

void SecurityAgent::setToolPresent(const QString& tool, bool present)
{
    const QString link = m_agent.path("bin/" + tool);
    // The old link goes first so that QFile::link, which does not overwrite, can make the new one.
    QFile::remove(link);
    if (present)
        QFile::link(StandIns::dir("security") + "/" + tool, link);
}

QStringList SecurityAgent::calls() const
{
    return m_agent.calls();
}

void SecurityAgent::reset()
{
    QFile::remove(m_agent.callLog());
    QFile::remove(m_agent.failFile());
    QDir state(m_agent.path("state"));
    for (const QString& f : state.entryList(QDir::Files))
        state.remove(f);
    for (const QString& tool : kTools)
        setToolPresent(tool, true);
}

QString SecurityAgent::log() const
{
    return m_agent.log();
}

qint64 SecurityAgent::pid() const
{
    return m_agent.pid();
}

} // namespace kovo::test
