// Set-id bits of what an account can write never take effect, with the real
// agent making the places nosuid: in a mount namespace of this program's
// own, so the machine's mounts never change.
#include "common/WritablePlaces.h"
#include "hosting/HostTest.h"
#include "support/Files.h"
#include "support/Mounts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>

using namespace kovo::test;

namespace {

uid_t uidOf(const QString& user)
{
    const passwd* pw = ::getpwnam(user.toLocal8Bit().constData());
    return pw ? pw->pw_uid : 0;
}

// The agent's own table: the real places.
QStringList tableList()
{
    QStringList places;
    for (const char* place : kovo::system::kWritablePlaces)
        places << QLatin1String(place);
    return places;
}

// The table named in the agent's configuration.
QByteArray tablePlaces()
{
    return "writable_places=" + tableList().join(',').toUtf8() + "\n";
}

// system.info's places where set-id bits take effect.
QStringList setIdPlaces(const AgentRun& agent)
{
    QStringList places;
    for (const QJsonValue& v : agent.request("system.info").value("setIdPlaces").toArray())
        places << v.toString();
    return places;
}

// Lets every user reach the folder (a home is 0750).
void openToAll(const QString& folder)
{
    QFile::setPermissions(folder, QFileInfo(folder).permissions() | QFileDevice::ExeOther);
}

} // namespace

class TestHostingNosuid : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void madeAtStartAndTold();
    void heldCopyRunsAsItsCaller_data();
    void heldCopyRunsAsItsCaller();
    void suspendedRunsNothingForOthers();
    void madeLaterFound_data();
    void madeLaterFound();
};

void TestHostingNosuid::initTestCase()
{
    requireWebServices();
    sweepLeftovers();
}

// The agent makes every place nosuid at its start where it is not, and the
// disks stay as they were; system.info names a place that is not nosuid any
// more, and its search (as the next start) mends it.
void TestHostingNosuid::madeAtStartAndTold()
{
    const QStringList before = kovo::system::setIdPlaces(tableList());
    if (before.isEmpty())
        QSKIP("every place is nosuid on this machine already");
    // Those that are folders of another file system become bind mounts.
    QStringList folders;
    for (const QString& place : tableList())
        if (QFileInfo(place).isDir() && runProgram("mountpoint", {"-q", place}) != 0)
            folders << place;
    {
        HostAgent agent(StandIns(), false, tablePlaces());
        QVERIFY(agent.running());
        QCOMPARE(setIdPlaces(agent), QStringList());
        QCOMPARE(kovo::system::setIdPlaces(tableList()), QStringList());
        // A folder bound onto itself is no disk of its own.
        QStringList disks;
        for (const QJsonValue& d : agent.request("system.disks").value("disks").toArray())
            disks << d.toObject().value("mount").toString();
        QVERIFY(disks.contains("/"));
        for (const QString& folder : std::as_const(folders)) {
            QCOMPARE(runProgram("mountpoint", {"-q", folder}), 0);
            QVERIFY2(!disks.contains(folder), qPrintable(disks.join(' ')));
        }
        // The bits take effect again in one of them: it is told, and the
        // search that the health check's system.info starts mends it.
        mount_attr suid{};
        suid.attr_clr = MOUNT_ATTR_NOSUID;
        QCOMPARE(::mount_setattr(AT_FDCWD, "/tmp", 0, &suid, sizeof suid), 0);
        QCOMPARE(setIdPlaces(agent), QStringList{"/tmp"});
        QTRY_COMPARE_WITH_TIMEOUT(setIdPlaces(agent), QStringList(), 60000);
    }
    HostAgent agent(StandIns(), false, tablePlaces());
    QVERIFY(agent.running());
    QCOMPARE(setIdPlaces(agent), QStringList());
}

void TestHostingNosuid::heldCopyRunsAsItsCaller_data()
{
    QTest::addColumn<bool>("deep");
    QTest::newRow("held open after its name is gone") << false;
    QTest::newRow("below a 4,848-character path") << true;
}

// Another account holds the account's set-uid program open (its name gone),
// or reaches it step by step below a path longer than PATH_MAX: the
// suspension goes through, and the program run through /proc/self/fd/N
// after it runs as its caller, never as the account.
void TestHostingNosuid::heldCopyRunsAsItsCaller()
{
    QFETCH(bool, deep);
    HostAgent agent(StandIns(), false, tablePlaces());
    QVERIFY(agent.running());
    TestAccount a;
    KOVO_VERIFY_OK(createAccount(agent, a));
    TestAccount b;
    KOVO_VERIFY_OK(createAccount(agent, b));
    const uid_t aUid = uidOf(a.user);
    const uid_t bUid = uidOf(b.user);
    QVERIFY(aUid >= 1000 && bUid >= 1000);
    openToAll(a.home());
    QTemporaryDir word("/tmp/kvt-held-XXXXXX");
    QFile::setPermissions(word.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                           | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);
    const QString go = word.filePath("go");
    const QString held = word.filePath("held");

    // The account's copy of id, set-uid, in a folder of its home that
    // everyone may enter, or deep below it.
    const QString bin = a.home() + "/kvt-bin";
    QString down = "mkdir -m 755 " + bin + " && cd " + bin;
    if (deep)
        down += " && " + longChain("755");
    QVERIFY(must("runuser", {"-u", a.user, "--", "sh", "-c", down + " && cp /usr/bin/id kvt-id && chmod 4755 kvt-id"}));
    // The other account opens it, then waits for the word to run it.
    QString reach = "cd " + bin;
    if (deep)
        reach += " && " + longChain();
    Program other("runuser");
    const bool started = other.start({"-u", b.user, "--", "sh", "-c",
                                      reach + " && exec 3<kvt-id && touch " + held + " && while [ ! -e " + go
                                          + " ]; do sleep 0.1; done; exec /proc/self/fd/3 -u"},
                                     Ready::when([&] { return QFileInfo::exists(held); }));
    QVERIFY2(started, other.wait(1000).err.constData());
    if (!deep)
        QVERIFY(must("rm", {bin + "/kvt-id"}));

    KOVO_VERIFY_OK(agent.request("hosting.suspend", {{"username", a.user}}));
    QVERIFY(putFile(go, ""));
    const Finished ran = other.wait(10000);
    QVERIFY(!ran.timedOut);
    QCOMPARE(ran.out.trimmed(), QByteArray::number(bUid));
}

// While the account is suspended, a set-uid program it left in any place it
// can write runs as whoever starts it, never as the account; before and
// after too.
void TestHostingNosuid::suspendedRunsNothingForOthers()
{
    HostAgent agent(StandIns(), false, tablePlaces());
    QVERIFY(agent.running());
    TestAccount a;
    KOVO_VERIFY_OK(createAccount(agent, a));
    openToAll(a.home());
    QStringList copies;
    struct Removed {
        QStringList* paths;
        ~Removed()
        {
            for (const QString& p : *paths)
                QFile::remove(p);
        }
    } removed{&copies};
    for (const QString& folder : {a.home() + "/public_html", QString("/tmp"), QString("/var/tmp"),
                                  QString("/dev/shm"), QString("/run/lock"), QString("/var/lib/php/sessions")}) {
        if (!QFileInfo(folder).isDir())
            continue;
        const QString copy = folder + "/kvt-" + a.user + "-id";
        copies << copy;
        QVERIFY(must("runuser", {"-u", a.user, "--", "sh", "-c", "cp /usr/bin/id " + copy + " && chmod 4755 " + copy}));
    }
    QVERIFY(copies.size() >= 4);
    const auto ranAs = [&] {
        QStringList found;
        for (const QString& copy : std::as_const(copies)) {
            QByteArray out;
            runProgram("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", copy, "-u"}, &out);
            found << copy + " " + QString::fromUtf8(out.trimmed());
        }
        return found;
    };
    const QRegularExpression nobody(" 65534$");
    QCOMPARE(ranAs().filter(nobody), ranAs());
    KOVO_VERIFY_OK(agent.request("hosting.suspend", {{"username", a.user}}));
    QCOMPARE(ranAs().filter(nobody), ranAs());
    KOVO_VERIFY_OK(agent.request("hosting.resume", {{"username", a.user}}));
    QCOMPARE(ranAs().filter(nobody), ranAs());
}

// Every type of file system that the end of an account sweeps for what its
// uid left is searched here too.
void TestHostingNosuid::madeLaterFound_data()
{
    QTest::addColumn<QByteArray>("type");
    QTest::newRow("tmpfs") << QByteArray("tmpfs");
    QTest::newRow("ramfs") << QByteArray("ramfs");
}

// A folder every user may write, made after the agent started (as a
// package makes one under /var/cache): the health check's system.info finds
// it by the rule and makes it nosuid (in the search it starts), so the
// account's set-uid copy there runs as whoever starts it.
void TestHostingNosuid::madeLaterFound()
{
    QFETCH(QByteArray, type);
    // A file system of its own to search, with set-id bits in effect.
    QTemporaryDir root("/var/tmp/kvt-search-XXXXXX");
    QVERIFY(::mount(type.constData(), QFile::encodeName(root.path()).constData(), type.constData(), 0, "mode=0755")
            == 0);
    struct Unmounted {
        QString path;
        ~Unmounted() { unmount(path); }
    } unmounted{root.path()};
    HostAgent agent(StandIns(), false, "writable_search=" + root.path().toUtf8() + "\n");
    QVERIFY(agent.running());
    TestAccount a;
    KOVO_VERIFY_OK(createAccount(agent, a));
    const QString cache = root.path() + "/cache";
    QVERIFY(QDir().mkdir(cache));
    QVERIFY(::chmod(QFile::encodeName(cache).constData(), 01777) == 0);
    const QString copy = cache + "/kvt-id";
    QVERIFY(must("runuser", {"-u", a.user, "--", "sh", "-c", "cp /usr/bin/id " + copy + " && chmod 4755 " + copy}));
    const auto ranAs = [&] {
        QByteArray out;
        runProgram("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", copy, "-u"}, &out);
        return out.trimmed();
    };
    // The bits take effect there until the agent looks.
    QCOMPARE(ranAs(), QByteArray::number(uidOf(a.user)));
    // Each health check starts a search when none runs.
    const auto checkedRanAs = [&] {
        setIdPlaces(agent);
        return ranAs();
    };
    QTRY_COMPARE_WITH_TIMEOUT(checkedRanAs(), QByteArray("65534"), 60000);
    QCOMPARE(setIdPlaces(agent), QStringList());
}

int main(int argc, char** argv)
{
    enterPrivateMounts("tst_hosting_nosuid");
    QCoreApplication app(argc, argv);
    TestHostingNosuid test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_hosting_nosuid.moc"
