// Host files replaced whole (Apache's sites, PHP-FPM's pools, /etc/fstab go
// through these), and the agent socket's group. The program runs in a mount
// namespace of its own, so that full, read-only and pinned file systems can
// be made without the machine seeing them.
#include "AgentTest.h"
#include "agent/Agent.h"
#include "agent/HostFile.h"
#include "agent/web/SiteFiles.h"
#include "support/Files.h"
#include "support/Mounts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace kovo;

namespace {

// The owner and group the cases give to files and the socket. These ids differ from root's 0,
// which the test runs as.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// What lstat reports of a path itself, never of a link's target. When lstat fails, exists stays
// false and every other field stays 0.
struct Stat {
    bool exists = false;
    ino_t inode = 0;
    mode_t type = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

Stat lstatOf(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return Stat();
    // The type keeps only the S_IFMT bits. The mode keeps the permission bits together with
    // set-user-id, set-group-id and sticky, so a row such as 02755 compares whole.
    return Stat{true, st.st_ino, mode_t(st.st_mode & S_IFMT), mode_t(st.st_mode & 07777), st.st_uid, st.st_gid};
}

// Hidden and system entries are listed too, so a dot-named leftover or a broken link would show.
// Sorting by name lets two listings compare as lists.
QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

} // namespace

// Runs as root on a 64 KiB tmpfs made fresh for each case. It checks replaceFile,
// hosting::writeFile and socketToGroup.
class TestHostFiles : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void replaces_data();
    void replaces();
    void failureKeepsTheOldFile_data();
    void failureKeepsTheOldFile();
    void writeFileModes_data();
    void writeFileModes();
    void socketGroupNeverThroughALink();

private:
    // Held by pointer so init can make a new folder for every case, and cleanup can drop it only
    // after the unmounts.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Mounts to take down in cleanup. The bind mount of the pinned case sits inside the tmpfs, so
    // it is listed after it and unmounted first.
    QStringList m_mounts;
    QString folder() const { return m_dir->filePath("fs"); }
    QString file() const { return folder() + "/kovo-x.conf"; }
};

void TestHostFiles::initTestCase()
{
    // The whole run fails here rather than skipping, since every case needs chown and mount.
    QVERIFY2(test::isRoot(), "owners are set and file systems mounted as root");
}

// Each case on a small file system of its own.
void TestHostFiles::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir().mkpath(folder()));
    // The small size lets fillUp fill the file system quickly. It also means a 32768-byte write
    // cannot fit once the file system is full.
    QVERIFY(test::mountTmpfs(folder(), "size=64k"));
    m_mounts << folder();
}

void TestHostFiles::cleanup()
{
    for (auto it = m_mounts.crbegin(); it != m_mounts.crend(); ++it)
        test::unmount(*it);
    m_mounts.clear();
    m_dir.reset();
}

void TestHostFiles::replaces_data()
{
    QTest::addColumn<QString>("before"); // "none", "file" or "link"
    QTest::addColumn<uint>("mode");
    QTest::newRow("no file yet") << "none" << 0640u;
    QTest::newRow("a file, other owner and mode") << "file" << 0600u;
    QTest::newRow("a link: replaced, its target untouched") << "link" << 0644u;
    // On Linux, chown of a file clears set-group-id, so this row passes only if the mode is set
    // after the owner.
    QTest::newRow("set-group-id survives the owner change") << "file" << 02755u;
}

void TestHostFiles::replaces()
{
    QFETCH(QString, before);
    QFETCH(uint, mode);
    const QString target = folder() + "/target";
    if (before == "file") {
        QVERIFY(test::putFile(file(), "old and longer than the new text\n"));
        // The mode becomes 0604 with root as owner, so every row changes both the owner and the
        // mode.
        QVERIFY(QFile::setPermissions(file(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    } else if (before == "link") {
        QVERIFY(test::putFile(target, "the link's target\n"));
        QVERIFY(QFile::link(target, file()));
    }
    const Stat old = lstatOf(file());
    const QStringList others = entries(folder());

    QVERIFY(replaceFile(file(), "new\n", FileOwner{mode_t(mode), kNobody, kNogroup}));
    const Stat now = lstatOf(file());
    QCOMPARE(now.type, mode_t(S_IFREG));
    QCOMPARE(now.mode, mode_t(mode));
    QCOMPARE(now.uid, kNobody);
    QCOMPARE(now.gid, kNogroup);
    QCOMPARE(test::fileText(file()), QByteArray("new\n"));
    if (old.exists)
        QVERIFY(now.inode != old.inode);
    if (before == "link")
        QCOMPARE(test::fileText(target), QByteArray("the link's target\n"));
    // No temporary file is left beside it.
    QStringList expected = others;
    if (!expected.contains("kovo-x.conf"))
        expected << "kovo-x.conf";
    expected.sort();
    QCOMPARE(entries(folder()), expected);
}

void TestHostFiles::failureKeepsTheOldFile_data()
{
    QTest::addColumn<QString>("failure");
    QTest::newRow("file system full") << "full";
    QTest::newRow("file system read-only") << "read-only";
    QTest::newRow("a mount at the path: the rename fails") << "pinned";
    QTest::newRow("folder missing") << "no folder";
}

void TestHostFiles::failureKeepsTheOldFile()
{
    QFETCH(QString, failure);
    const QByteArray old = "# the previous site, whole\n";
    QVERIFY(test::putFile(file(), old));
    QString path = file();
    if (failure == "full") {
        // No room is left, so the 32768 bytes below cannot be written.
        test::fillUp(folder());
    } else if (failure == "read-only") {
        QVERIFY(test::remountReadOnly(folder()));
    } else if (failure == "pinned") {
        // Binding the file onto itself makes its path a mount point. A rename onto a mount point
        // fails with EBUSY.
        QVERIFY(test::bindMount(file(), file()));
        m_mounts << file();
    } else {
        // The old file stays where it was, and the write is aimed into a folder that does not
        // exist.
        path = folder() + "/missing/kovo-x.conf";
    }
    const QStringList before = entries(folder());

    QVERIFY(!replaceFile(path, QByteArray(32768, 'n'), FileOwner{0644, 0, 0}));
    QCOMPARE(test::fileText(file()), old);
    // A partly written temporary file left behind would show up here.
    QCOMPARE(entries(folder()), before);
}

void TestHostFiles::writeFileModes_data()
{
    QTest::addColumn<int>("permissions");
    QTest::addColumn<uint>("mode");
    using P = QFileDevice;
    QTest::newRow("site and pool") << int(P::ReadOwner | P::WriteOwner | P::ReadGroup | P::ReadOther) << 0644u;
    QTest::newRow("keys") << int(P::ReadOwner | P::WriteOwner) << 0600u;
    QTest::newRow("group may read") << int(P::ReadOwner | P::WriteOwner | P::ReadGroup) << 0640u;
    QTest::newRow("program")
        << int(P::ReadOwner | P::WriteOwner | P::ExeOwner | P::ReadGroup | P::ExeGroup | P::ReadOther | P::ExeOther)
        << 0755u;
    // 0012 is others' write plus the group's execute. It shows each permission flag maps to its
    // own bit.
    QTest::newRow("others write") << int(P::WriteOther | P::ExeGroup) << 0012u;
}

void TestHostFiles::writeFileModes()
{
    QFETCH(int, permissions);
    QFETCH(uint, mode);
    QVERIFY(test::putFile(file(), QByteArray(5000, 'x')));
    // Owned by nobody beforehand, so the checks below show the file ends up owned by the agent's
    // effective user and group.
    QVERIFY(::chown(QFile::encodeName(file()).constData(), kNobody, kNogroup) == 0);

    QVERIFY(hosting::writeFile(file(), "short\n", QFileDevice::Permissions(permissions)));
    const Stat now = lstatOf(file());
    QCOMPARE(now.mode, mode_t(mode));
    // The agent's own file again.
    QCOMPARE(now.uid, ::geteuid());
    QCOMPARE(now.gid, ::getegid());
    QCOMPARE(test::fileText(file()), QByteArray("short\n"));
}

void TestHostFiles::socketGroupNeverThroughALink()
{
    QLocalServer server;
    const QString socket = folder() + "/agent.sock";
    QVERIFY(server.listen(socket));
    // listen made the socket file, so this call meets a real socket.
    QVERIFY(socketToGroup(socket, kNogroup));
    QCOMPARE(lstatOf(socket).gid, kNogroup);

    // A link, or anything but a socket, in its place gets nothing.
    const QString target = folder() + "/target";
    QVERIFY(test::putFile(target, "root's\n"));
    const QString link = folder() + "/link.sock";
    QVERIFY(QFile::link(target, link));
    const Stat linkBefore = lstatOf(link);
    QVERIFY(!socketToGroup(link, kNogroup));
    // The link's target keeps root's group, so the link was not followed.
    QCOMPARE(lstatOf(target).gid, gid_t(0));
    // The link's own group is not changed either.
    QCOMPARE(lstatOf(link).gid, linkBefore.gid);
    // A regular file at the path is refused just like a link.
    QVERIFY(!socketToGroup(target, kNogroup));
    QCOMPARE(lstatOf(target).gid, gid_t(0));
}

int main(int argc, char** argv)
{
    test::enterPrivateMounts("tst_host_files");
    QCoreApplication app(argc, argv);
    TestHostFiles test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_host_files.moc"
