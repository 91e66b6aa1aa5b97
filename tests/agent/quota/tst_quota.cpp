// Disk quotas: the fstab edit, quota.enable's steps and their undo, the limits
// given to setquota, the usage report, and what this machine really reports.
//
// The whole program runs in a mount namespace of its own in which /etc is an
// overlay whose changes land in a private tmpfs, so /etc/fstab may be
// rewritten and users added without the machine's own /etc ever changing.
// The quota tools that cannot act here are stand-ins (support/standins/quota).
#include "agent/AgentTest.h"
#include "agent/quota/Quota.h"
#include "agent/quota/QuotaFstab.h"
#include "agent/users/UnixUsers.h"
#include "common/System.h"
#include "support/Files.h"
#include "support/Mounts.h"
#include "support/Program.h"
#include "support/StandIns.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace kovo;

namespace {

// The path every fstab test writes and checks; through the overlay that main sets up, writes here
// land in the private tmpfs.
const QString kFstab = "/etc/fstab";
// The exact text the rows below expect after a comma at the end of the options field. If the
// options quota adds ever change, the expected lines in fstabEdit_data, enableSteps, enableStops
// and enableRestoreFails must change with them.
const QByteArray kOptions = "usrjquota=aquota.user,jqfmt=vfsv1";
// The reason quota.status and the error quota.enable give for any type other than ext4 or xfs,
// including the case where findmnt prints nothing.
const QString kExt4Only = "hard quotas are automated for ext4 only so far";
// The reason given when the file system is xfs, which gets its own text instead of kExt4Only.
const QString kXfs = "XFS needs the uquota mount option, which on the root filesystem means a "
                     "reboot; not automated yet";

// /etc as an overlay in a private mount namespace, made before any thread
// exists (unshare of the mount namespace refuses in a threaded process).
class PrivateEtc {
public:
    // The steps run in a fixed order. The folder is made on the real /tmp first, so it exists as a
    // mount point once the namespace is private. Then the tmpfs goes over it, and only then the
    // overlay. Any failure exits through die, so no test ever runs against an /etc that is not the
    // overlay.
    PrivateEtc()
    {
        // A writable array, because mkdtemp replaces the trailing XXXXXX in place.
        char dir[] = "/tmp/kvt-etc-XXXXXX";
        if (!::mkdtemp(dir))
            die("mkdtemp");
        // m_dir is set only after mkdtemp succeeds, which is how die knows whether there is a
        // folder to remove.
        m_dir = dir;
        test::enterPrivateMounts("tst_quota");
        // tmpfs, since the upper layer of an overlay cannot live on another overlay.
        if (!test::mountTmpfs(dir, "mode=0700"))
            die("mounting tmpfs");
        // overlayfs needs its work folder on the same file system as the upper folder, so both sit
        // in the tmpfs.
        const QByteArray upper = m_dir + "/upper";
        const QByteArray work = m_dir + "/work";
        if (::mkdir(upper.constData(), 0755) != 0 || ::mkdir(work.constData(), 0700) != 0)
            die("mkdir");
        // The real /etc becomes the read-only lower layer. Each file written or removed under /etc
        // is recorded in upper instead.
        const QByteArray options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
        if (::mount("overlay", "/etc", "overlay", 0, options.constData()) != 0)
            die("mounting the overlay on /etc");
    }
    // Tears down in the reverse order of the constructor. The overlay goes first because its upper
    // layer lives on the tmpfs. MNT_DETACH lets both unmounts succeed even while files are still
    // open.
    ~PrivateEtc()
    {
        ::umount2("/etc", MNT_DETACH);
        ::umount2(m_dir.constData(), MNT_DETACH);
        ::rmdir(m_dir.constData());
    }
    // Copying is deleted so the unmounts in the destructor run exactly once.
    PrivateEtc(const PrivateEtc&) = delete;
    PrivateEtc& operator=(const PrivateEtc&) = delete;

private:
    // Reports the failed step together with strerror(errno) and ends the process with status 1.
    [[noreturn]] void die(const char* what)
    {
        std::fprintf(stderr, "tst_quota: %s: %s; refusing to touch the real /etc\n", what,
                     std::strerror(errno));
        // Empty only when mkdtemp itself failed, so there is no folder to remove.
        if (!m_dir.isEmpty())
            ::rmdir(m_dir.constData());
        std::exit(1);
    }

    // The mkdtemp path, which serves as the tmpfs mount point.
    QByteArray m_dir;
};

// Returns "<missing>" when the file cannot be opened, so a missing file never compares equal to
// expected bytes, even empty ones.
QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Keeps only the permission, setuid, setgid and sticky bits. For example, 0100640 becomes 0640.
// Returns 0 when stat fails.
unsigned modeOf(const QString& path)
{
    struct stat st {};
    return ::stat(path.toLocal8Bit().constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Lists the backups addToFstab leaves, sorted by name. QDir::Files leaves out the same-named
// folders that fstabWriteFailures creates.
QStringList fstabBackups()
{
    return QDir("/etc").entryList({"fstab.kovo-*"}, QDir::Files, QDir::Name);
}

void removeFstabBackups()
{
    for (const QString& b : fstabBackups())
        QFile::remove("/etc/" + b);
}

// Used to build the expected package name linux-modules-extra-<release>. It comes from the real
// uname, since no test replaces it.
QString kernelRelease()
{
    QByteArray out;
    test::runProgram("uname", {"-r"}, &out);
    return QString::fromUtf8(out).trimmed();
}

// Returns an empty string when the reply has no "error" key.
QString error(const QJsonObject& reply)
{
    return reply.value("error").toString();
}

// The mount point and type of the file system /home lies on, read from the
// kernel's table: the mount that shows it from its top, or /home's own
// mount where none does.
QStringList homeFileSystem()
{
    // The result is either {mount point, type} or, on the findmnt path, whatever words findmnt
    // printed.
    struct stat home {};
    QFile info("/proc/self/mountinfo");
    if (::stat("/home", &home) != 0 || !info.open(QIODevice::ReadOnly))
        return {};
    // Builds the "major:minor" form that mountinfo uses in its third field, so that field can be
    // compared as bytes.
    const QByteArray device = QByteArray::number(major(home.st_dev)) + ":" + QByteArray::number(minor(home.st_dev));
    // The number of optional fields varies, so the type is found after the "-" separator. dash > 5
    // guarantees that fields 0 to 5 exist. A blank line has no "-" and is skipped.
    for (const QByteArray& line : info.readAll().split('\n')) {
        // id parent major:minor root point options ... - type source ...
        const QList<QByteArray> fields = line.split(' ');
        const qsizetype dash = fields.indexOf("-");
        // The root field "/" selects the mount that shows the device from its top, not a bind
        // mount of one of its folders.
        if (dash > 5 && dash + 1 < fields.size() && fields.at(2) == device && fields.at(3) == "/")
            return {QString::fromUtf8(system::mountField(fields.at(4))), QString::fromUtf8(fields.at(dash + 1))};
    }
    // Used when no mount shows the device from its top. simplified() collapses findmnt's padding.
    // Empty output yields a one-element list, which fails the size check in thisMachine.
    QByteArray out;
    test::runProgram("findmnt", {"-n", "-o", "TARGET,FSTYPE", "-T", "/home"}, &out);
    return QString::fromUtf8(out).simplified().split(' ');
}

} // namespace

// QTest runs the private slots in declaration order and calls init before each test function, or
// each data row, and cleanup after it.
class TestQuota : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void fstabEdit_data();
    void fstabEdit();
    void fstabMissing();
    void fstabWriteFailures();

    void status_data();
    void status();
    void enableSteps_data();
    void enableSteps();
    void enableStops_data();
    void enableStops();
    void enableRestoreFails();
    void enableUnsupported_data();
    void enableUnsupported();

    void setLimits_data();
    void setLimits();
    void setRefusals();
    void usageReport();

    void thisMachine_data();
    void thisMachine();

private:
    // Writes a file into the folder given to StandIns().quotaState. The rows use it to set what
    // findmnt prints, which packages count as installed, whether quotas are on, and the repquota
    // text.
    void state(const QString& name, const QByteArray& text);
    // Returns the log file's lines, one command line per call, in call order.
    QStringList calls() const;
    // The fail file holds the full command line to fail, then its stderr text. The errors expected
    // in the tests show that this text is passed through into the reply.
    void failCall(const QString& call, const QByteArray& stderrText);

    // Recreated for every test, so the state files and log of one row never reach the next.
    std::unique_ptr<QTemporaryDir> m_state;
    // Reset in cleanup. enableRestoreFails and thisMachine replace or drop it mid-test.
    std::unique_ptr<test::StandInScope> m_standIns;
};

void TestQuota::initTestCase()
{
    // Root is needed for the mounts, chmod on /etc/fstab and adding accounts.
    QVERIFY2(test::isRoot(), "the quota tests run as root");
    // Every change to /etc below lands in the overlay.
    QByteArray out;
    // Stops before any test if /etc is not the overlay, so the host's fstab is never touched.
    test::runProgram("findmnt", {"-n", "-o", "FSTYPE", "/etc"}, &out);
    QCOMPARE(out.trimmed(), QByteArray("overlay"));
}

void TestQuota::init()
{
    m_state = std::make_unique<QTemporaryDir>();
    QVERIFY(m_state->isValid());
    // Each scope gets its own state folder, log and fail file.
    m_standIns = std::make_unique<test::StandInScope>(test::StandIns()
                                                          .use("quota")
                                                          .quotaState(m_state->path())
                                                          .log(m_state->filePath("log"))
                                                          .fail(m_state->filePath("fail")));
    // Clears backups before and after each test, so every count of fstab.kovo-* files starts at
    // zero.
    removeFstabBackups();
}

void TestQuota::cleanup()
{
    removeFstabBackups();
    // Ends the scope before init makes a new one.
    m_standIns.reset();
}

void TestQuota::state(const QString& name, const QByteArray& text)
{
    // A failing QVERIFY here returns only from this helper, but QTest still marks the test as
    // failed.
    QVERIFY(test::putFile(m_state->filePath(name), text));
}

QStringList TestQuota::calls() const
{
    return test::fileLines(m_state->filePath("log"));
}

void TestQuota::failCall(const QString& call, const QByteArray& stderrText)
{
    // For example, failCall("modprobe quota_v2", "E: x") writes "modprobe quota_v2\nE: x\n".
    state("fail", call.toUtf8() + '\n' + stderrText + '\n');
}

// --- /etc/fstab --------------------------------------------------------------

void TestQuota::fstabEdit_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QString>("target");
    // An empty value also means no backup is expected, and the backup path must come back empty.
    QTest::addColumn<QByteArray>("after"); // empty: unchanged
    QTest::addColumn<QString>("error");

    // Only the root line should change. The comments, the blank line, the /boot and swap lines and
    // their uneven spacing must come through byte for byte.
    const QByteArray debian = "# /etc/fstab: static file system information.\n"
                              "#\n"
                              "# <file system> <mount point>   <type>  <options>       <dump>  <pass>\n"
                              "UUID=1b2c / ext4 errors=remount-ro 0       1\n"
                              "# / was on /dev/vda1 during installation\n"
                              "\n"
                              "UUID=9f8e  /boot   ext4    defaults        0       2\n"
                              "/swapfile none swap sw 0 0\n";
    // The rewritten line is rejoined with single tabs, its options extended after a comma, and the
    // dump and pass fields kept.
    QByteArray debianAfter = debian;
    debianAfter.replace("UUID=1b2c / ext4 errors=remount-ro 0       1",
                        "UUID=1b2c\t/\text4\terrors=remount-ro," + kOptions + "\t0\t1");
    QTest::newRow("root line; comments, blank and other lines untouched")
        << debian << "/" << debianAfter << "";
    QTest::newRow("a mount of its own, fields joined by tabs")
        << QByteArray("/dev/sda2 /home ext4 defaults 0 2\n") << "/home"
        << "/dev/sda2\t/home\text4\tdefaults," + kOptions + "\t0\t2\n" << "";
    // Leading blanks and mixed separators are accepted. The missing final newline is not added,
    // and the last line has no dump or pass fields.
    QTest::newRow("indented, tabs, no final newline")
        << QByteArray("  /dev/sda1\t/ \text4  defaults,noatime") << "/"
        << "/dev/sda1\t/\text4\tdefaults,noatime," + kOptions << "";
    // Each line naming the mount point is rewritten, not just the first.
    QTest::newRow("every line of the mount point")
        << QByteArray("/dev/a / ext4 defaults 0 1\n/dev/b / ext4 ro 0 1\n") << "/"
        << "/dev/a\t/\text4\tdefaults," + kOptions + "\t0\t1\n/dev/b\t/\text4\tro," + kOptions
               + "\t0\t1\n"
        << "";
    // Finding kOptions already there counts as success with nothing written and no backup made.
    QTest::newRow("options there already")
        << "/dev/sda1 / ext4 defaults," + kOptions + " 0 1\n" << "/" << QByteArray() << "";
    QTest::newRow("only a line for another mount point")
        << QByteArray("/dev/sda2 /home ext4 defaults 0 2\n") << "/" << QByteArray()
        << "/etc/fstab has no line for /; add quota options there by hand";
    // The mount point is matched exactly, so "/home/" does not match "/home".
    QTest::newRow("mount point spelled with a trailing slash")
        << QByteArray("/dev/sda2 /home/ ext4 defaults 0 2\n") << "/home" << QByteArray()
        << "/etc/fstab has no line for /home; add quota options there by hand";
    QTest::newRow("commented-out line")
        << QByteArray("# /dev/sda1 / ext4 defaults 0 1\n") << "/" << QByteArray()
        << "/etc/fstab has no line for /; add quota options there by hand";
    // A line with fewer than four fields does not count as a line for the mount point.
    QTest::newRow("line without an options field")
        << QByteArray("/dev/sda1 / ext4\n") << "/" << QByteArray()
        << "/etc/fstab has no line for /; add quota options there by hand";
    QTest::newRow("this machine's base-system fstab")
        << QByteArray("# UNCONFIGURED FSTAB FOR BASE SYSTEM\n") << "/" << QByteArray()
        << "/etc/fstab has no line for /; add quota options there by hand";
}

void TestQuota::fstabEdit()
{
    QFETCH(QByteArray, before);
    QFETCH(QString, target);
    QFETCH(QByteArray, after);
    QFETCH(QString, error);

    // putFile writes through the overlay, replacing whatever fstab the earlier row left.
    QVERIFY(test::putFile(kFstab, before));
    // An unusual mode, to see that the replacement keeps it.
    QCOMPARE(::chmod("/etc/fstab", 0640), 0);
    // Backdated one second because the backup stamp has only second resolution.
    const QDateTime start = QDateTime::currentDateTime().addSecs(-1);
    // Preset so the test proves addToFstab clears the backup path on the paths that write nothing.
    QString backup = "stale";
    QCOMPARE(quota::addToFstab(target, &backup), error);

    if (after.isEmpty()) {
        QCOMPARE(fileBytes(kFstab), before);
        QCOMPARE(backup, QString());
        QCOMPARE(fstabBackups(), QStringList());
        return;
    }
    QCOMPARE(fileBytes(kFstab), after);
    QCOMPARE(modeOf(kFstab), 0640u);
    // The backup holds the old bytes under a name stamped with the local time.
    QCOMPARE(fstabBackups().size(), 1);
    QCOMPARE(backup, "/etc/" + fstabBackups().first());
    // Strips "/etc/fstab.kovo-" and parses the rest as yyyyMMdd-HHmmss in local time.
    const QDateTime stamp =
        QDateTime::fromString(backup.mid(QString("/etc/fstab.kovo-").size()), "yyyyMMdd-HHmmss");
    QVERIFY2(stamp.isValid() && stamp >= start && stamp <= QDateTime::currentDateTime(), qPrintable(backup));
    QCOMPARE(fileBytes(backup), before);

    // Added once: a second run finds them and writes nothing.
    removeFstabBackups();
    QCOMPARE(quota::addToFstab(target, &backup), QString());
    QCOMPARE(backup, QString());
    QCOMPARE(fileBytes(kFstab), after);
    QCOMPARE(fstabBackups(), QStringList());
}

void TestQuota::fstabMissing()
{
    // With fstab gone, the call must fail before making a backup, and must not create the file.
    QVERIFY(QFile::remove(kFstab));
    QString backup;
    QCOMPARE(quota::addToFstab("/", &backup), QString("cannot read /etc/fstab"));
    QCOMPARE(fstabBackups(), QStringList());
    QVERIFY(!QFile::exists(kFstab));
}

void TestQuota::fstabWriteFailures()
{
    const QByteArray before = "/dev/vda / ext4 defaults 0 1\n";
    QVERIFY(test::putFile(kFstab, before));
    QString backup;

    // The backup's name is taken (by a folder) for the next few seconds.
    const QDateTime now = QDateTime::currentDateTime();
    // Takes the backup names for the current second and the four after it, in case the call lands
    // a few seconds later. A folder at the name makes the backup step fail.
    for (int s = 0; s < 5; ++s)
        QVERIFY(QDir().mkpath("/etc/fstab.kovo-" + now.addSecs(s).toString("yyyyMMdd-HHmmss")));
    QCOMPARE(quota::addToFstab("/", &backup), QString("cannot back up /etc/fstab"));
    QCOMPARE(fileBytes(kFstab), before);
    // Removes those folders so the next check and the next tests see a clean /etc.
    for (const QString& d : QDir("/etc").entryList({"fstab.kovo-*"}, QDir::Dirs))
        QVERIFY(QDir("/etc/" + d).removeRecursively());

    // Nothing can be renamed over a mount point: the commit fails, the old file stays.
    QTemporaryDir dir;
    const QString pinned = dir.filePath("fstab");
    QVERIFY(test::putFile(pinned, before));
    // A file bind-mounted over /etc/fstab cannot be replaced by rename, but reads still see the
    // same bytes, so only the commit step fails.
    QCOMPARE(::mount(pinned.toLocal8Bit().constData(), "/etc/fstab", nullptr, MS_BIND, nullptr), 0);
    const QString error = quota::addToFstab("/", &backup);
    ::umount2("/etc/fstab", 0);
    QCOMPARE(error, QString("cannot write /etc/fstab"));
    QCOMPARE(fileBytes(kFstab), before);
    // Only fstab and this attempt's backup may remain. The hidden pattern checks that no dot-named
    // leftover stays in /etc. mid(5) drops "/etc/".
    QCOMPARE(QDir("/etc").entryList({"fstab*", ".fstab*"}, QDir::Files | QDir::Hidden),
             (QStringList{"fstab", backup.mid(5)}));
}

// --- quota.status and quota.enable -------------------------------------------

void TestQuota::status_data()
{
    QTest::addColumn<QByteArray>("findmnt");
    QTest::addColumn<bool>("packageInstalled");
    QTest::addColumn<bool>("on");
    QTest::addColumn<QJsonObject>("reply");

    // The findmnt state is printed as-is: target, type and optionally the root and device columns.
    QTest::newRow("ext4, quotas on")
        << QByteArray("/      ext4\n") << true << true
        << QJsonObject{{"ok", true}, {"mount", "/"}, {"fsType", "ext4"}, {"supported", true}, {"enabled", true}};
    QTest::newRow("ext4, quotas off")
        << QByteArray("/home ext4\n") << true << false
        << QJsonObject{{"ok", true}, {"mount", "/home"}, {"fsType", "ext4"}, {"supported", true}, {"enabled", false}};
    // /home bound onto itself (made nosuid): the quotas are its file
    // system's, mounted whole at /.
    QTest::newRow("/home a bind mount of a folder of /")
        << QByteArray("/home ext4 /home 254:0\n/ ext4 / 254:0\n") << true << false
        << QJsonObject{{"ok", true}, {"mount", "/"}, {"fsType", "ext4"}, {"supported", true}, {"enabled", false}};
    // The "on" file exists, yet the reply says disabled, so the package check decides before
    // quotaon is asked.
    QTest::newRow("tools not installed")
        << QByteArray("/home ext4\n") << false << true
        << QJsonObject{{"ok", true}, {"mount", "/home"}, {"fsType", "ext4"}, {"supported", true}, {"enabled", false}};
    // Surrounding blanks and tabs are tolerated when the target and type are read.
    QTest::newRow("xfs")
        << QByteArray(" /srv/home\t xfs \n") << true << false
        << QJsonObject{{"ok", true}, {"mount", "/srv/home"}, {"fsType", "xfs"}, {"supported", false},
                       {"enabled", false}, {"reason", kXfs}};
    QTest::newRow("btrfs")
        << QByteArray("/ btrfs\n") << true << false
        << QJsonObject{{"ok", true}, {"mount", "/"}, {"fsType", "btrfs"}, {"supported", false},
                       {"enabled", false}, {"reason", kExt4Only}};
    // Empty output still gives ok with empty mount and type, and the ext4-only reason.
    QTest::newRow("findmnt prints nothing")
        << QByteArray() << false << false
        << QJsonObject{{"ok", true}, {"mount", ""}, {"fsType", ""}, {"supported", false},
                       {"enabled", false}, {"reason", kExt4Only}};
}

void TestQuota::status()
{
    QFETCH(QByteArray, findmnt);
    QFETCH(bool, packageInstalled);
    QFETCH(bool, on);
    QFETCH(QJsonObject, reply);

    state("findmnt", findmnt);
    if (packageInstalled)
        state("installed", "quota\n");
    if (on)
        state("on", "");
    // The argument has a key status does not read, and the reply is unchanged by it.
    QCOMPARE(quota::status(QJsonObject{{"ignored", 1}}), reply);
    // Without the package the quota tools are not asked.
    if (!packageInstalled)
        QVERIFY(calls().filter("quotaon").isEmpty());
}

void TestQuota::enableSteps_data()
{
    QTest::addColumn<bool>("virtualImage");
    QTest::newRow("plain kernel") << false;
    QTest::newRow("virtual kernel image") << true;
}

void TestQuota::enableSteps()
{
    QFETCH(bool, virtualImage);
    const QByteArray before = "# root\nUUID=1b2c / ext4 errors=remount-ro 0 1\n";
    QVERIFY(test::putFile(kFstab, before));
    state("findmnt", "/ ext4\n");
    // With linux-image-virtual installed, linux-image-extra-virtual is added to the install line,
    // as the packages string below shows.
    if (virtualImage)
        state("installed", "linux-image-virtual\n");

    const QJsonObject reply = quota::enable(QJsonObject());
    QVERIFY2(reply.value("ok").toBool(), qPrintable(error(reply)));
    QCOMPARE(reply.value("mount").toString(), QString("/"));
    QCOMPARE(fstabBackups().size(), 1);
    QCOMPARE(reply.value("fstabBackup").toString(), "/etc/" + fstabBackups().first());
    // Exactly three keys: ok, mount and fstabBackup.
    QCOMPARE(reply.size(), 3);
    QCOMPARE(fileBytes(reply.value("fstabBackup").toString()), before);
    QCOMPARE(fileBytes(kFstab),
             "# root\nUUID=1b2c\t/\text4\terrors=remount-ro," + kOptions + "\t0\t1\n");

    const QString packages = "quota linux-modules-extra-" + kernelRelease()
                             + (virtualImage ? " linux-image-extra-virtual" : "");
    // The order is fixed. Packages and the kernel module come before the fstab edit, the remount
    // makes the new options take effect, quotacheck -c creates the user quota file, and quotaon
    // comes last.
    QCOMPARE(calls(), (QStringList{
                          "findmnt -n -o TARGET,FSTYPE,FSROOT,MAJ:MIN -T /home",
                          "dpkg-query -W -f=${Status} quota",
                          "dpkg-query -W -f=${Status} linux-image-virtual",
                          "apt-get install -yq " + packages,
                          "modprobe quota_v2",
                          "mount -o remount /",
                          "quotacheck -cum /",
                          "quotaon -u /",
                      }));

    // Once on, a second request finds them on and changes nothing.
    QVERIFY(QFile::remove(m_state->filePath("log")));
    QCOMPARE(quota::enable(QJsonObject()), (QJsonObject{{"ok", true}, {"already", true}}));
    // With quotas found on, enable stops after quotaon -p. It installs nothing, remounts nothing
    // and makes no new backup.
    QCOMPARE(calls(), (QStringList{
                          "findmnt -n -o TARGET,FSTYPE,FSROOT,MAJ:MIN -T /home",
                          "dpkg-query -W -f=${Status} quota",
                          "findmnt -n -o TARGET,FSTYPE,FSROOT,MAJ:MIN -T /home",
                          "quotaon -p -u /",
                      }));
    QCOMPARE(fstabBackups().size(), 1);
}

void TestQuota::enableStops_data()
{
    QTest::addColumn<bool>("optionsThere");
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("lastCalls"); // the log from the failing call on

    // Built from the real kernel release, the same way enable builds it.
    const QString install = "apt-get install -yq quota linux-modules-extra-" + kernelRelease();
    QTest::newRow("package installation")
        << false << install
        << "installing quota, linux-modules-extra-" + kernelRelease()
               + " failed: env failed: E: simulated failure"
        << QStringList{install};
    QTest::newRow("kernel module")
        << false << "modprobe quota_v2" << "modprobe failed: E: simulated failure"
        << QStringList{"modprobe quota_v2"};
    // After a failed remount, fstab is restored and mounted again with the old options, hence two
    // remount calls.
    QTest::newRow("remount")
        << false << "mount -o remount /" << "mount failed: E: simulated failure (/etc/fstab restored)"
        << QStringList{"mount -o remount /", "mount -o remount /"};
    // A failure after the remount triggers one more remount, after the restore, to drop the
    // options again.
    QTest::newRow("quota file")
        << false << "quotacheck -cum /"
        << "quotacheck failed: E: simulated failure (/etc/fstab restored)"
        << QStringList{"quotacheck -cum /", "mount -o remount /"};
    QTest::newRow("quotas on")
        << false << "quotaon -u /" << "quotaon failed: E: simulated failure (/etc/fstab restored)"
        << QStringList{"quotaon -u /", "mount -o remount /"};
    // When the options were already there, nothing is restored and no second remount happens, so
    // the error has no "restored" suffix.
    QTest::newRow("quotas on, options there before")
        << true << "quotaon -u /" << "quotaon failed: E: simulated failure"
        << QStringList{"quotaon -u /"};
    QTest::newRow("remount, options there before")
        << true << "mount -o remount /" << "mount failed: E: simulated failure"
        << QStringList{"mount -o remount /"};
}

void TestQuota::enableStops()
{
    QFETCH(bool, optionsThere);
    QFETCH(QString, failing);
    QFETCH(QString, error);
    QFETCH(QStringList, lastCalls);

    const QByteArray before = optionsThere ? "/dev/vda / ext4 defaults," + kOptions + " 0 1\n"
                                           : QByteArray("/dev/vda / ext4 defaults 0 1\n");
    QVERIFY(test::putFile(kFstab, before));
    state("findmnt", "/ ext4\n");
    failCall(failing, "E: simulated failure");

    QCOMPARE(quota::enable(QJsonObject()), (QJsonObject{{"ok", false}, {"error", error}}));
    const QStringList log = calls();
    // Compares the log from the first call of the failing command to the end.
    QCOMPARE(log.mid(log.indexOf(failing)), lastCalls);
    // /etc/fstab is as it was; a backup made on the way stays for the record.
    QCOMPARE(fileBytes(kFstab), before);
    // A backup exists only when enable reached the remount, which comes after the fstab edit, and
    // actually rewrote the file. Failures in install or modprobe come earlier, so they leave no
    // backup.
    const bool rewritten = log.contains("mount -o remount /") && !optionsThere;
    QCOMPARE(fstabBackups().size(), rewritten ? 1 : 0);
    // The state file "on" is never created, so quotas stayed off.
    QVERIFY(!QFile::exists(m_state->filePath("on")));
}

// A restore that fails is not reported as done: the backup's path is named.
void TestQuota::enableRestoreFails()
{
    const QByteArray before = "/dev/vda / ext4 defaults 0 1\n";
    QVERIFY(test::putFile(kFstab, before));
    state("findmnt", "/ ext4\n");
    // quotacheck fails after pinning /etc/fstab with a mount, over which
    // nothing can be renamed.
    QTemporaryDir own;
    // The script runs after the fstab edit, so it pins the rewritten bytes over /etc/fstab. It
    // then fails, and the restoring rename cannot replace the mount point.
    QVERIFY(test::putScript(own.filePath("quotacheck"),
                            "cp /etc/fstab " + own.filePath("pinned").toUtf8() + "\n/usr/bin/mount --bind "
                                + own.filePath("pinned").toUtf8()
                                + " /etc/fstab\necho 'quotacheck: simulated' >&2\nexit 1\n"));
    // The old scope is ended first. The new one adds the folder holding the script and has no fail
    // file.
    m_standIns.reset();
    m_standIns = std::make_unique<test::StandInScope>(
        test::StandIns().folder(own.path()).use("quota").quotaState(m_state->path()).log(m_state->filePath("log")));

    const QJsonObject reply = quota::enable(QJsonObject());
    ::umount2("/etc/fstab", MNT_DETACH);
    QCOMPARE(fstabBackups().size(), 1);
    const QString backup = "/etc/" + fstabBackups().first();
    QCOMPARE(reply, (QJsonObject{{"ok", false},
                                 {"error", "quotacheck failed: quotacheck: simulated (/etc/fstab not restored; "
                                           "its copy is " + backup + ")"}}));
    QCOMPARE(fileBytes(backup), before);
    // The overlay file keeps the rewritten line, because the restore never replaced it.
    QCOMPARE(fileBytes(kFstab), "/dev/vda\t/\text4\tdefaults," + kOptions + "\t0\t1\n");
    // No remount with the options after all: they are still in /etc/fstab.
    QCOMPARE(calls().filter("mount -o remount /").size(), 1);
    QCOMPARE(calls().last(), QString("mount -o remount /"));
}

void TestQuota::enableUnsupported_data()
{
    QTest::addColumn<QByteArray>("findmnt");
    QTest::addColumn<QString>("error");
    QTest::newRow("xfs") << QByteArray("/ xfs\n") << kXfs;
    QTest::newRow("btrfs") << QByteArray("/home btrfs\n") << kExt4Only;
    QTest::newRow("nothing found") << QByteArray() << kExt4Only;
}

void TestQuota::enableUnsupported()
{
    QFETCH(QByteArray, findmnt);
    QFETCH(QString, error);
    // The fstab names xfs and btrfs, and it must stay byte for byte.
    const QByteArray before = "/dev/vda / xfs defaults 0 1\n/dev/vdb /home btrfs defaults 0 2\n";
    QVERIFY(test::putFile(kFstab, before));
    state("findmnt", findmnt);
    QCOMPARE(quota::enable(QJsonObject()), (QJsonObject{{"ok", false}, {"error", error}}));
    // Refused right after findmnt, before any package check, install or fstab edit.
    QCOMPARE(calls(), QStringList{"findmnt -n -o TARGET,FSTYPE,FSROOT,MAJ:MIN -T /home"});
    QCOMPARE(fileBytes(kFstab), before);
}

// --- quota.set and the usage report ------------------------------------------

void TestQuota::setLimits_data()
{
    QTest::addColumn<QJsonValue>("mb");
    QTest::addColumn<QString>("limits"); // "soft hard", or the error

    // The hard limit is mb × 1024 KiB and the soft limit is 90% of it, truncated. For 1 MB, 1024 ×
    // 0.9 = 921.6 gives 921.
    QTest::newRow("1 MB") << QJsonValue(1) << "921 1024";
    QTest::newRow("10 MB") << QJsonValue(10) << "9216 10240";
    QTest::newRow("0 removes the limit") << QJsonValue(0) << "0 0";
    // 104857600 × 1024 = 107374182400 KiB, and 90% of that is 96636764160. Both exceed 32 bits and
    // must stay exact.
    QTest::newRow("largest, beyond 32 bits in KiB") << QJsonValue(104857600) << "96636764160 107374182400";
    QTest::newRow("one above the largest") << QJsonValue(104857601) << "limit out of range";
    QTest::newRow("negative") << QJsonValue(-1) << "limit out of range";
    // A value that is not a whole number is read as 0, which clears the limit instead of refusing.
    QTest::newRow("fraction reads as 0") << QJsonValue(1.5) << "0 0";
    QTest::newRow("missing reads as 0") << QJsonValue(QJsonValue::Undefined) << "0 0";
    QTest::newRow("text reads as 0") << QJsonValue("500") << "0 0";
    // Whole numbers beyond 32 bits, as the request line spells them.
    for (const char* big : {"5000000000", "1e10", "-3e9", "2147483648", "-2147483649", "1e300"})
        QTest::newRow(big) << QJsonDocument::fromJson(QByteArray("[") + big + "]").array().at(0)
                           << "limit out of range";
    // Fits in 32 bits but is above 104857600, so it is refused.
    QTest::newRow("largest 32-bit number") << QJsonValue(2147483647) << "limit out of range";
    QTest::newRow("fraction beyond 32 bits reads as 0") << QJsonValue(5000000000.5) << "0 0";
}

void TestQuota::setLimits()
{
    QFETCH(QJsonValue, mb);
    QFETCH(QString, limits);

    test::HostAccounts accounts;
    // The comment field gives the account the form quota::set accepts. setRefusals shows that the
    // same text with a lowercase first letter is refused.
    const QString user = accounts.addUser({"-c", "Kovodesk account,limits.example"});
    QVERIFY(!user.isEmpty());
    state("findmnt", "/home ext4\n");
    state("on", "");

    QJsonObject args{{"username", user}};
    // An undefined mb is left out of the request entirely, checking the missing-key case.
    if (!mb.isUndefined())
        args.insert("mb", mb);
    const QJsonObject reply = quota::set(args);
    const QStringList setquota = calls().filter(QRegularExpression("^setquota "));
    // Rows whose expected value starts with a digit are successes; the others hold the exact
    // error.
    if (!limits.at(0).isDigit()) {
        QCOMPARE(reply, (QJsonObject{{"ok", false}, {"error", limits}}));
        QCOMPARE(setquota, QStringList());
        return;
    }
    QCOMPARE(reply, (QJsonObject{{"ok", true}}));
    // The two 0s are the inode limits, which are left unlimited. The mount comes from the findmnt
    // state.
    QCOMPARE(setquota, QStringList{QString("setquota -u %1 %2 0 0 /home").arg(user, limits)});
}

void TestQuota::setRefusals()
{
    test::HostAccounts accounts;
    const QString user = accounts.addUser({"-c", "Kovodesk account,refusals.example"});
    const QString other = accounts.addUser({"-c", "kovodesk account,other.example"});
    QVERIFY(!user.isEmpty() && !other.isEmpty());
    state("findmnt", "/ ext4\n");

    // Quotas off: the account check still comes first.
    QCOMPARE(quota::set({{"username", other}, {"mb", 5}}),
             (QJsonObject{{"ok", false}, {"error", QString("no Kovodesk account named '%1'").arg(other)}}));
    QCOMPARE(quota::set({{"username", user}, {"mb", 5}}),
             (QJsonObject{{"ok", false}, {"error", "hard quotas are off"}}));

    state("on", "");
    // With quotas on, 5 MB gives 4608 soft and 5120 hard on /. Only that exact command line is
    // made to fail.
    failCall(QString("setquota -u %1 4608 5120 0 0 /").arg(user), "setquota: Cannot write quota");
    QCOMPARE(quota::set({{"username", user}, {"mb", 5}}),
             (QJsonObject{{"ok", false}, {"error", "setquota failed: setquota: Cannot write quota"}}));
}

void TestQuota::usageReport()
{
    test::HostAccounts accounts;
    const QString shop = accounts.addUser({"-c", "Kovodesk account,shop.example"});
    const QString big = accounts.addUser({"-c", "Kovodesk account,big.example"});
    const QString plain = accounts.addUser({"-c", "kovodesk account,plain.example"});
    QVERIFY(!shop.isEmpty() && !big.isEmpty() && !plain.isEmpty());
    // The report is numeric (repquota -n), so the expected rows are keyed by uid. The names in the
    // reply come from mapping the uids back.
    auto uid = [](const QString& name) {
        UnixUser u;
        findUser(name, &u);
        return QByteArray::number(u.uid);
    };
    state("findmnt", "/home ext4\n");
    // The report contains root, two matching accounts, one account whose comment is lowercase, a
    // non-numeric "#nobody", a bare "#uid" line without fields, and a blank line. Only shop and
    // big should appear in the reply.
    state("repquota",
          "*** Report for user quotas on device /dev/vda\n"
          "Block grace time: 7days; Inode grace time: 7days\n"
          "                        Block limits                File limits\n"
          "User            used    soft    hard  grace    used  soft  hard  grace\n"
          "----------------------------------------------------------------------\n"
          "#0        --  1200000       0       0          50000     0     0       \n"
          "#" + uid(shop) + "      --     120       0       0              5     0     0\n"
          "#" + uid(big) + "   +-  5000000000 4608 5120  6days   7     0     0\n"
          "#" + uid(plain) + "     --      64       0       0              1     0     0\n"
          "#nobody   --      99       0       0              1     0     0\n"
          "#" + uid(shop) + "\n"
          "\n");

    // Used blocks are KiB, reported as bytes: 120 becomes 122880. big's 5000000000 × 1024 needs 64
    // bits, and its "+-" flag does not stop it from being listed.
    QCOMPARE(quota::usage(QJsonObject()),
             (QJsonObject{{"ok", true},
                          {"usage", QJsonObject{{shop, 120 * 1024}, {big, qint64(5000000000) * 1024}}}}));
    // The usage report reads the mount found by findmnt.
    QCOMPARE(calls().last(), QString("repquota -u -n /home"));

    failCall("repquota -u -n /home", "repquota: Cannot open quotafile");
    QCOMPARE(quota::usage(QJsonObject()),
             (QJsonObject{{"ok", false}, {"error", "repquota failed: repquota: Cannot open quotafile"}}));
}

// --- this machine, with the real tools ----------------------------------------

void TestQuota::thisMachine_data()
{
    QTest::addColumn<bool>("bound");
    QTest::newRow("/home as this machine mounts it") << false;
    // As where the agent made it nosuid: a mount of a folder of its disk.
    QTest::newRow("/home a nosuid bind mount of itself") << true;
}

// Quotas are those of the file system /home lies on, named by the mount
// that shows that file system from its top.
void TestQuota::thisMachine()
{
    QFETCH(bool, bound);
    // Drops the scope so the real findmnt, dpkg-query and quota tools answer. m_state stays for
    // cleanup.
    m_standIns.reset(); // the real tools
    // Undoes the bind mount even when a check below returns early.
    const auto unbound = qScopeGuard([bound] {
        if (bound)
            test::unmount("/home");
    });
    if (bound)
        QVERIFY(test::bindItselfNosuid("/home"));
    const QStringList found = homeFileSystem();
    QCOMPARE(found.size(), 2);

    const QJsonObject status = quota::status(QJsonObject());
    QCOMPARE(status.value("ok").toBool(), true);
    QCOMPARE(status.value("mount").toString(), found.at(0));
    QCOMPARE(status.value("fsType").toString(), found.at(1));
    // supported and the presence of reason both follow from whether the type found is ext4.
    QCOMPARE(status.value("supported").toBool(), found.at(1) == "ext4");
    QCOMPARE(status.contains("reason"), found.at(1) != "ext4");
    // When quotas are already on, set would not refuse, so the final check cannot apply.
    if (status.value("enabled").toBool())
        QSKIP("quotas are on for /home on this machine");

    test::HostAccounts accounts;
    const QString user = accounts.addUser({"-c", "Kovodesk account,machine.example"});
    QVERIFY(!user.isEmpty());
    // On a machine with quotas off, set must refuse, and with the real tools it must never reach
    // setquota.
    QCOMPARE(quota::set({{"username", user}, {"mb", 100}}),
             (QJsonObject{{"ok", false}, {"error", "hard quotas are off"}}));
}

int main(int argc, char** argv)
{
    // Made first, before QCoreApplication and any test, so the namespace and overlay exist while
    // the process is still single-threaded. It lives until main returns.
    PrivateEtc etc;
    QCoreApplication app(argc, argv);
    TestQuota test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_quota.moc"
