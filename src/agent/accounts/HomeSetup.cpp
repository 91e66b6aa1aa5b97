#include "agent/accounts/HomeSetup.h"

#include "agent/Commands.h"
#include "agent/web/SiteFiles.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovo::hosting {

namespace {

const QFileDevice::Permissions kMode0600 = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Opens a path below the folder without following a link at any step: a
// descriptor of the thing itself (O_PATH), -1 when a step is missing or a link.
int openBelow(int folder, const QString& relative)
{
    int at = ::dup(folder);
    const QStringList steps = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < steps.size() && at >= 0; ++i) {
        const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (i + 1 < steps.size() ? O_DIRECTORY : 0);
        const int next = ::openat(at, QFile::encodeName(steps.at(i)).constData(), flags);
        ::close(at);
        at = next;
    }
    return at;
}

// Owner and mode of a folder or plain file below the home, set on the thing
// opened without following links.
QString setOwnerMode(int home, const QString& relative, uid_t uid, gid_t gid, mode_t mode)
{
    const Fd fd(relative.isEmpty() ? ::dup(home) : openBelow(home, relative));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)))
        return QStringLiteral("%1 in the new home is not a plain folder or file").arg(relative);
    // The descriptor's own entry in /proc names the opened thing, not a path.
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd.get());
    if (::fchownat(fd.get(), "", uid, gid, AT_EMPTY_PATH) != 0 || ::chmod(self.constData(), mode) != 0)
        return QStringLiteral("cannot set the owner and mode of %1 in the new home").arg(relative);
    return QString();
}

// True when the path below the home is a folder reached without a link.
bool realFolder(int home, const QString& relative)
{
    const Fd fd(openBelow(home, relative));
    struct stat st {};
    return fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

QString setUpHome(const QString& home, const QString& domain, const QString& key, uid_t uid, gid_t gid,
                  gid_t webGid)
{
    const Fd folder(::open(QFile::encodeName(home).constData(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0)
        return QStringLiteral("the new home %1 is not a folder").arg(home);
    for (const char* sub : {"public_html", "logs", "tmp", ".ssh"})
        if (::mkdirat(folder.get(), sub, 0755) != 0 && errno != EEXIST)
            return QStringLiteral("cannot make %1 in the new home").arg(QLatin1String(sub));
    // Files are written only into folders reached without a link; the file
    // itself replaces whatever is at its name.
    const QString web = QStringLiteral("public_html");
    if (!realFolder(folder.get(), web) || !writeStartPage(home + QLatin1Char('/') + web, domain))
        return QStringLiteral("cannot write the start page");
    if (!key.isEmpty()
        && (!realFolder(folder.get(), QStringLiteral(".ssh"))
            || !writeFile(home + QStringLiteral("/.ssh/authorized_keys"), (key + QLatin1Char('\n')).toUtf8(),
                          kMode0600)))
        return QStringLiteral("cannot write the SSH key");

    // The whole tree to the account (chown -R changes links themselves), then
    // the web part readable by Apache.
    const QString owner = QStringLiteral("%1:%2").arg(uid).arg(gid);
    QString error = chown(owner, {QStringLiteral("-R"), QStringLiteral("-h"), home});
    const struct {
        const char* path;
        bool web;
        mode_t mode;
    } modes[] = {
        {"", true, 0710},
        {"public_html", true, 02750},
        {"public_html/index.html", true, 0644},
        {".ssh", false, 0700},
        {"tmp", false, 0700},
    };
    for (const auto& m : modes)
        if (error.isEmpty())
            error = setOwnerMode(folder.get(), QLatin1String(m.path), uid, m.web ? webGid : gid, m.mode);
    return error;
}

} // namespace kovo::hosting
