// Service status from systemctl (stand-ins here) and the disks of this machine.
#include "AgentTest.h"
#include "common/System.h"
#include "support/Files.h"
#include "support/StandIns.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <sys/statvfs.h>

using namespace kovo;

// Qt Test calls initTestCase once before the first test and cleanup after each test. So the
// program-wide scope in m_standIns lasts for the whole run, while the call log and the per-test
// show scope are reset between tests.
class TestSystemStatus : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void blocksByPosition();
    void unknownAndInstalledUnits();
    void emptyListRunsNothing();
    void hangingSystemctlIsCutOff();
    void missingSystemctl();
    void disks();
    void diskFiguresByBlocks();

private:
    // Writes text to show.txt in the temporary directory and installs a StandInScope whose show
    // output is that file, told to hang when asked. It replaces any scope an earlier call left in
    // m_show.
    void showFile(const QByteArray& text, bool hang = false);
    QTemporaryDir m_dir;
    std::unique_ptr<test::StandInScope> m_standIns; // the whole program
    std::unique_ptr<test::StandInScope> m_show;     // one test
};

void TestSystemStatus::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Every command run through these sets is appended to calls.log, which the tests read back as
    // exact command lines.
    m_standIns = std::make_unique<test::StandInScope>(
        test::StandIns().use("systemd").use("apache").log(m_dir.filePath("calls.log")));
}

void TestSystemStatus::cleanup()
{
    // Removing the log lets the next test compare it against an empty list or a single command.
    // Resetting m_show leaves only the program-wide scope in force.
    QFile::remove(m_dir.filePath("calls.log"));
    m_show.reset();
}

void TestSystemStatus::showFile(const QByteArray& text, bool hang)
{
    const QString path = m_dir.filePath("show.txt");
    // On failure QVERIFY returns from this helper only, but the failure is still recorded against
    // the running test.
    QVERIFY(test::putFile(path, text));
    test::StandIns show;
    show.show(path);
    if (hang)
        show.hang();
    m_show = std::make_unique<test::StandInScope>(show);
}

// Names come from the request, by position, whatever systemd calls the unit.
void TestSystemStatus::blocksByPosition()
{
    // The blocks are separated by blank lines. The second block pads a key and its value with
    // spaces, has n/a and [not set] values and a line without '=', and is followed by two blank
    // lines. The third block has only Id and LoadState.
    showFile("Id=apache2.service\n"
             "LoadState=loaded\n"
             "ActiveState=active\n"
             "SubState=running\n"
             "ActiveEnterTimestamp=Sat 2024-01-13 10:15:02 UTC\n"
             "MemoryCurrent=123456789\n"
             "\n"
             "Id=postgresql@15-main.service\n"
             "  LoadState=loaded  \n"
             "ActiveState=activating\n"
             "SubState=start\n"
             "ActiveEnterTimestamp=n/a\n"
             "MemoryCurrent=[not set]\n"
             "Unrelated line without equals\n"
             "\n"
             "\n"
             "Id=extra.service\n"
             "LoadState=masked\n");
    // Only two names are requested, but the output holds three blocks; names are paired with
    // blocks by position, not by Id.
    const QJsonArray result = system::serviceStatus({"apache2", "postgresql"});
    // All names go to one systemctl show call with a fixed property list, in the order requested.
    QCOMPARE(test::fileLines(m_dir.filePath("calls.log")),
             QStringList{"systemctl show --no-pager -p "
                         "Id,LoadState,ActiveState,SubState,ActiveEnterTimestamp,MemoryCurrent "
                         "apache2 postgresql"});
    // Three blocks give three entries even though two names were asked for.
    QCOMPARE(result.size(), 3);

    const QJsonObject apache = result.at(0).toObject();
    // The expected time is built with QDateTime's default local interpretation, so the comparison
    // holds in whatever zone the test runs.
    const QDateTime since(QDate(2024, 1, 13), QTime(10, 15, 2)); // read as local time
    QCOMPARE(apache, (QJsonObject{{"name", "apache2"},
                                  {"loaded", true},
                                  {"active", true},
                                  {"sub", "running"},
                                  {"memory", 123456789},
                                  {"since", since.toSecsSinceEpoch()}}));
    // The padded LoadState still reads as loaded, and activating is not active. [not set] memory
    // becomes 0, and the n/a timestamp leaves the since key out entirely.
    QCOMPARE(result.at(1).toObject(), (QJsonObject{{"name", "postgresql"},
                                                   {"loaded", true},
                                                   {"active", false},
                                                   {"sub", "start"},
                                                   {"memory", 0}}));
    // A block with only Id and LoadState yields only name and loaded. It has no requested name
    // left, so its name is empty, and masked does not count as loaded.
    QCOMPARE(result.at(2).toObject(), (QJsonObject{{"name", ""}, {"loaded", false}}));
}

void TestSystemStatus::unknownAndInstalledUnits()
{
    // A freshly made name matches no unit; it comes back as not loaded, dead, with memory 0 and no
    // since key.
    const QString missing = test::uniqueName();
    const QJsonArray result = system::serviceStatus({missing, "apache2"});
    QCOMPARE(result.size(), 2);
    QCOMPARE(result.at(0).toObject(), (QJsonObject{{"name", missing},
                                                   {"loaded", false},
                                                   {"active", false},
                                                   {"sub", "dead"},
                                                   {"memory", 0}}));
    // For the installed unit only loaded is fixed; active and memory are checked for their JSON
    // types only.
    const QJsonObject apache = result.at(1).toObject();
    QCOMPARE(apache.value("name").toString(), QString("apache2"));
    QCOMPARE(apache.value("loaded").toBool(), true); // the package is installed
    QVERIFY(apache.value("active").isBool());
    QVERIFY(apache.value("memory").isDouble());
}

void TestSystemStatus::emptyListRunsNothing()
{
    // No systemctl call is made at all for an empty list, as the empty log shows.
    QCOMPARE(system::serviceStatus({}), QJsonArray());
    QCOMPARE(test::fileLines(m_dir.filePath("calls.log")), QStringList());
}

// What arrived before the limit still counts.
void TestSystemStatus::hangingSystemctlIsCutOff()
{
    // The hanging command writes one full block first. The timing bounds only bracket the cut-off:
    // at least 4.5 s and under 15 s.
    showFile("Id=apache2.service\nLoadState=loaded\nActiveState=active\nSubState=running\n", true);
    QElapsedTimer timer;
    timer.start();
    const QJsonArray result = system::serviceStatus({"apache2"});
    QVERIFY(timer.elapsed() >= 4500);
    QVERIFY(timer.elapsed() < 15000);
    QCOMPARE(result.size(), 1);
    QCOMPARE(result.at(0).toObject().value("active").toBool(), true);
}

void TestSystemStatus::missingSystemctl()
{
    const QByteArray path = qgetenv("PATH");
    // PATH is narrowed to the temporary directory, which holds no systemctl. It is restored before
    // the comparison, because a failed QCOMPARE returns at once and would leave PATH changed for
    // later tests.
    qputenv("PATH", m_dir.path().toUtf8());
    const QJsonArray result = system::serviceStatus({"apache2"});
    qputenv("PATH", path);
    // When the program cannot be run, the result is an empty array, not one entry per name.
    QCOMPARE(result, QJsonArray());
}

void TestSystemStatus::disks()
{
    const QJsonArray list = system::disks();
    const QStringList skipped{"tmpfs",    "devtmpfs", "squashfs",    "overlay",
                              "efivarfs", "ramfs",    "fuse.portal", "fuse.gvfsd-fuse"};
    for (const QJsonValue& v : list) {
        const QJsonObject d = v.toObject();
        // keys() comes back sorted, so this demands exactly these six keys and no others.
        QCOMPARE(d.keys(), (QStringList{"avail", "device", "mount", "total", "type", "used"}));
        const QString mount = d.value("mount").toString();
        // The mount point is the failure message, so a wrongly listed pseudo file system or /run/
        // or /snap/ mount is named in the output.
        QVERIFY2(!skipped.contains(d.value("type").toString()), qPrintable(mount));
        QVERIFY2(!mount.startsWith("/run/") && !mount.startsWith("/snap/"), qPrintable(mount));
        QVERIFY(d.value("total").toDouble() > 0);
        QVERIFY(d.value("avail").toDouble() <= d.value("total").toDouble());
        // used plus avail may fall short of total, because blocks reserved for root count as
        // neither.
        QVERIFY(d.value("used").toDouble() + d.value("avail").toDouble() <= d.value("total").toDouble());
    }

    // The root file system, read independently, unless it is of a skipped type.
    QFile mounts("/proc/self/mounts");
    QVERIFY(mounts.open(QIODevice::ReadOnly));
    QString rootType;
    // Each mounts line reads device, mount point, type, then options, separated by spaces, so
    // f.at(1) is the mount point and f.at(2) its type.
    for (const QByteArray& line : mounts.readAll().split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        if (f.size() > 2 && f.at(1) == "/")
            rootType = QString::fromLatin1(f.at(2)); // the last mount on / wins
    }
    struct statvfs fs {};
    QCOMPARE(::statvfs("/", &fs), 0);
    // Worked figure: 1000 blocks with an f_frsize of 4096 give a total of 4,096,000 bytes. The
    // listed total must match this exactly.
    const double total = double(fs.f_blocks) * double(fs.f_frsize);
    bool listed = false;
    for (const QJsonValue& v : list) {
        const QJsonObject d = v.toObject();
        if (d.value("mount").toString() == "/") {
            listed = true;
            QCOMPARE(d.value("type").toString(), rootType);
            QCOMPARE(d.value("total").toDouble(), total);
        }
    }
    // The root must be listed exactly when its type is not skipped and its size is positive. A
    // listed zero-size root and a missing ordinary root both fail.
    QCOMPARE(listed, !skipped.contains(rootType) && total > 0);
}

// Used is the blocks less the free ones; free for users is the available
// blocks: the blocks kept back for root count as neither.
void TestSystemStatus::diskFiguresByBlocks()
{
    const QString bin = m_dir.filePath("statbin");
    QVERIFY(QDir().mkpath(bin));
    // 1000 blocks of 4096 bytes, 300 free, 250 of them available to users.
    QVERIFY(test::putFile(bin + "/stat", "#!/bin/sh\necho '1000 300 250 4096'\n"));
    // The shell needs read as well as execute permission to run a script, so both are granted to
    // the owner.
    QVERIFY(QFile::setPermissions(bin + "/stat", QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    const QByteArray path = qgetenv("PATH");
    // Prepending puts this stat ahead of the system's. PATH is restored before any check, so a
    // failing check cannot leave it changed.
    qputenv("PATH", bin.toUtf8() + ':' + path);
    const QJsonArray list = system::disks();
    qputenv("PATH", path);
    // Every mount reads the same four numbers, so every entry shows the same figures. total is
    // 1000×4096 = 4,096,000. used is (1000−300)×4096 = 2,867,200. avail is 250×4096 = 1,024,000.
    QVERIFY(!list.isEmpty());
    for (const QJsonValue& v : list) {
        const QJsonObject d = v.toObject();
        QCOMPARE(d.value("total").toDouble(), 1000.0 * 4096);
        QCOMPARE(d.value("used").toDouble(), 700.0 * 4096);
        QCOMPARE(d.value("avail").toDouble(), 250.0 * 4096);
    }
}

QTEST_GUILESS_MAIN(TestSystemStatus)
#include "tst_system_status.moc"
