/*
 * Builds the shared fixture for the file-manager tests. privateTransferFolder must run first: it
 * gives the process its own mounts, makes the transfer folder on a fresh tmpfs and records the uid
 * of nobody and the gid of nogroup, which asUpload, transferUid and transferGid read afterwards.
 * FilesHost starts the agent, creates the account and its neighbour, and fills a root-made
 * temporary folder; its requests go to the agent's files call with the account's name filled in.
 * tree renders a folder as sorted text lines, so a test can snapshot it before a request and
 * compare the snapshot afterwards.
 */
#include "files/FilesTest.h"

#include "support/Files.h"
#include "support/Mounts.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovo::test {

namespace {

// Content up to this size is hashed in a tree; larger files show their size.
constexpr qint64 kHashedBytes = 1048576;

// Zero until privateTransferFolder fills them, so an upload made before that call would be given
// to uid and gid 0.
uid_t g_uid = 0;
gid_t g_gid = 0;

// Prints the failed step with errno's text and exits with status 1, so no test runs against the
// machine's real /var/lib.
[[noreturn]] void die(const char* program, const char* what)
{
    std::fprintf(stderr, "%s: %s: %s; refusing to touch the machine's files\n", program, what,
                 std::strerror(errno));
    std::exit(1);
}

// Converts a QString path to the local 8-bit form that the POSIX calls in this file take.
QByteArray raw(const QString& path)
{
    return QFile::encodeName(path);
}

// Gives a new upload to the folder's owner with mode 0600, as kovo-web's own file.
bool asUpload(const QString& path)
{
    // Short-circuits: the mode is set only after chown succeeded, and either failure gives false.
    return ::chown(raw(path).constData(), g_uid, g_gid) == 0 && ::chmod(raw(path).constData(), 0600) == 0;
}

} // namespace

void privateTransferFolder(const char* program)
{
    // The private mounts are entered before the overlay, so the changed /var/lib is seen only
    // inside this process's namespace.
    enterPrivateMounts(program);
    if (!overlayFolders({QStringLiteral("/var/lib")}))
        die(program, "overlaying /var/lib");
    const passwd* pw = ::getpwnam("nobody");
    const group* gr = ::getgrnam("nogroup");
    if (!pw || !gr)
        die(program, "no user nobody or group nogroup");
    // Stored for asUpload and the transferUid and transferGid getters.
    g_uid = pw->pw_uid;
    g_gid = gr->gr_gid;
    // A tmpfs of its own above it: the folder is made fresh here even where
    // the machine has one (a locally run panel), so that it can be moved.
    const QString parent = QFileInfo(kTransfer).path();
    // The parent is created first because a mount needs an existing mount point; with kTransfer
    // under /var/lib/kovodesk, the tmpfs lands on /var/lib/kovodesk.
    if (!QDir().mkpath(parent) || !mountTmpfs(parent, "mode=0755"))
        die(program, "mounting a tmpfs above the transfer folder");
    // Owner nobody:nogroup with mode 0750: the owner has full access, the group may list and
    // enter, others get nothing.
    if (!QDir().mkpath(kTransfer) || ::chown(raw(kTransfer).constData(), g_uid, g_gid) != 0
        || ::chmod(raw(kTransfer).constData(), 0750) != 0)
        die(program, "making the transfer folder");
}

uid_t transferUid()
{
    return g_uid;
}

gid_t transferGid()
{
    return g_gid;
}

QStringList transferEntries()
{
    // Hidden and system entries are included and names are sorted, so two calls can be compared as
    // lists.
    return QDir(kTransfer).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                     QDir::Name);
}

bool putUpload(const QString& name, const QByteArray& data)
{
    const QString path = kTransfer + QLatin1Char('/') + name;
    // Written by this process, then handed to the folder's owner with mode 0600 by asUpload.
    return putFile(path, data) && asUpload(path);
}

bool putSparseUpload(const QString& name, qint64 size)
{
    const QString path = kTransfer + QLatin1Char('/') + name;
    QFile f(path);
    // Opened with truncation, then resize extends the file to size without writing any bytes;
    // ownership and mode follow as in putUpload.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.resize(size) && asUpload(path);
}

QByteArray binary(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    // Example: i=1 gives 131, and i=7 gives 7*131+1 = 918, which masks to 150.
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 131 + i / 7) & 0xff);
    return data;
}

QStringList tree(const QString& folder)
{
    QStringList lines;
    // No FollowSymlinks flag is given, so links are listed but not descended.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        // lstat describes a link itself rather than its target.
        struct stat st {};
        ::lstat(raw(path).constData(), &st);
        // The two-argument arg fills %1 and %2 with the path and ownerMode; size and mtime then
        // fill %3 and %4.
        QString line = QStringLiteral("%1 %2 %3 %4").arg(path, ownerMode(path)).arg(st.st_size).arg(st.st_mtime);
        // Links show their target and no hash. Only regular files up to kHashedBytes get an MD5 of
        // their content, so a larger file is compared by size and mtime alone.
        if (info.isSymLink())
            line += QStringLiteral(" -> ") + info.symLinkTarget();
        else if (S_ISREG(st.st_mode) && st.st_size <= kHashedBytes)
            line += QLatin1Char(' ')
                    + QString::fromLatin1(QCryptographicHash::hash(fileText(path), QCryptographicHash::Md5).toHex());
        lines << line;
    }
    // The iterator's order is not fixed; sorting makes two snapshots of the same tree equal.
    lines.sort();
    return lines;
}

FilesHost::FilesHost() = default;

QString FilesHost::start()
{
    // QTemporaryDir creates its folder on construction; an invalid one means none could be made.
    if (!m_outside.isValid())
        return QStringLiteral("no temporary folder");
    m_agent = std::make_unique<HostAgent>();
    if (!m_agent->running())
        return QStringLiteral("the agent did not start");
    // Both accounts go through the same call; the first refusal returns its error and skips the
    // rest.
    for (const TestAccount* a : {&m_account, &m_neighbour}) {
        const QJsonObject reply = createAccount(*m_agent, *a);
        if (!reply.value(QLatin1String("ok")).toBool())
            return QStringLiteral("hosting.create: ") + reply.value(QLatin1String("error")).toString();
    }
    const QString secret = m_outside.filePath(QStringLiteral("secret"));
    const QString open = m_outside.filePath(QStringLiteral("public"));
    // 0600 keeps secret for its owner, 0644 lets everyone read public, and 0711 on the folder lets
    // others enter it but not list it.
    if (!putFile(secret, FilesHost::secret()) || !putFile(open, "public\n")
        || ::chmod(raw(secret).constData(), 0600) != 0 || ::chmod(raw(open).constData(), 0644) != 0
        || ::chmod(raw(outside()).constData(), 0711) != 0)
        return QStringLiteral("cannot fill the outside folder");
    // An empty string means success, which initTestCase checks with QCOMPARE.
    return QString();
}

QJsonObject FilesHost::files(const QString& op, const QString& path, const QJsonObject& extra) const
{
    // op and path are inserted after extra is copied, so they override members of the same name in
    // extra.
    QJsonObject args = extra;
    args.insert(QStringLiteral("op"), op);
    args.insert(QStringLiteral("path"), path);
    return request(args);
}

QJsonObject FilesHost::request(const QJsonObject& args) const
{
    QJsonObject withUser = args;
    // Filled in only when absent, so a test can send another username, as requestChecks does.
    if (!withUser.contains(QLatin1String("username")))
        withUser.insert(QStringLiteral("username"), user());
    return m_agent->request(QStringLiteral("files"), withUser);
}

bool FilesHost::asAccount(const QByteArray& script, const QStringList& args) const
{
    QByteArray err;
    // The script runs after the cd. The "sh" after it becomes $0 and the home becomes $1, so the
    // extra args become $2 onward; -e stops at the first failing command, a failed cd included.
    const QStringList command{QStringLiteral("-u"), user(), QStringLiteral("--"), QStringLiteral("sh"),
                              QStringLiteral("-ec"), QStringLiteral("cd \"$1\"; ") + QString::fromUtf8(script),
                              QStringLiteral("sh"), home()};
    const int rc = runProgram(QStringLiteral("runuser"), command + args, nullptr, &err);
    if (rc != 0)
        qWarning("as %s: %s", qPrintable(user()), err.constData());
    return rc == 0;
}

QStringList FilesHost::outsideState() const
{
    // Root's outside folder as tree lines, followed by the neighbour's state from hostState.
    return tree(outside()) + hostState(m_neighbour.user);
}

} // namespace kovo::test
