// The backup folders' names, sizes and retention, on real folders.
#include "agent/backup/Backup.h"
#include "support/Files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>

using namespace kovo;

// Checks backup::kName, backup::sizeOf and backup::expired on folders made in temporary
// directories; QtTest runs each data-driven slot once for every row its _data function adds.
class TestBackupFiles : public QObject {
    Q_OBJECT
private slots:
    void stampNames_data();
    void stampNames();
    void sizes();
    void retention_data();
    void retention();
};

namespace {

// Sets a folder's modification time.
bool setModified(const QString& path, const QDateTime& when)
{
    // utimensat takes the access time first and the modification time second. Both get the same
    // whole second, with nanoseconds zeroed. A flags value of 0 follows a link at the path.
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = time_t(when.toSecsSinceEpoch());
    times[0].tv_nsec = times[1].tv_nsec = 0;
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

// QDateTime::fromString gives a local time here, so the folders' times and "now" are compared in
// the same zone. Text not in this shape gives an invalid QDateTime.
QDateTime local(const QString& text)
{
    return QDateTime::fromString(text, "yyyy-MM-dd HH:mm:ss");
}

} // namespace

void TestBackupFiles::stampNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("matches");
    QTest::newRow("stamp") << "2026-03-20_030000" << true;
    // Only the places of the digits are checked, not the date: 30 February at 99:60:99 still
    // matches.
    QTest::newRow("no real time, still a stamp") << "2026-02-30_996099" << true;
    // A plain $ in a regular expression also matches before a final line feed, so this row fails
    // unless the pattern is anchored at the very end.
    QTest::newRow("line feed after it") << "2026-03-20_030000\n" << false;
    QTest::newRow("date only") << "2026-03-20" << false;
    QTest::newRow("working folder") << ".partial-2026-03-20_030000" << false;
    QTest::newRow("word") << "latest" << false;
    QTest::newRow("path") << "../2026-03-20_030000" << false;
    QTest::newRow("seven digits of time") << "2026-03-20_0300001" << false;
    // Fullwidth digits count as digits for Unicode-aware classes; only ASCII digits may match.
    QTest::newRow("other digits") << QString::fromUtf8("２０２６-03-20_030000") << false;
    QTest::newRow("empty") << "" << false;
}

void TestBackupFiles::stampNames()
{
    QFETCH(QString, name);
    QFETCH(bool, matches);
    QCOMPARE(backup::kName.match(name).hasMatch(), matches);
}

// Regular files only, hidden ones too; links are neither counted nor followed.
void TestBackupFiles::sizes()
{
    QTemporaryDir dir;
    QTemporaryDir outside;
    QVERIFY(dir.isValid() && outside.isValid());
    const QString root = dir.filePath("backup");
    QVERIFY(QDir().mkpath(root + "/.hidden/deeper"));
    QVERIFY(QDir().mkpath(root + "/empty"));
    QVERIFY(test::putFile(root + "/a", QByteArray(10, 'a')));
    QVERIFY(test::putFile(root + "/.b", QByteArray(5, 'b')));
    QVERIFY(test::putFile(root + "/.hidden/deeper/c", QByteArray(7, 'c')));
    QVERIFY(test::putFile(outside.filePath("big"), QByteArray(100000, 'x')));
    QVERIFY(QFile::link(outside.path(), root + "/folder-link"));
    QVERIFY(QFile::link(outside.filePath("big"), root + "/file-link"));

    // The total is 10 + 5 + 7 = 22, from a, .b and .hidden/deeper/c. The 100000-byte file behind
    // both links adds nothing, and neither does any folder.
    QCOMPARE(backup::sizeOf(root), qint64(22));
    QCOMPARE(backup::sizeOf(root + "/a"), qint64(10));
    QCOMPARE(backup::sizeOf(root + "/empty"), qint64(0));
    // A missing path counts as 0, like an empty folder, not as an error.
    QCOMPARE(backup::sizeOf(root + "/missing"), qint64(0));
    QCOMPARE(backup::sizeOf(root + "/folder-link"), qint64(0));
}

// Hand-made folders and times: stamps by the midnights since them, working
// folders by their last change, everything else never.
void TestBackupFiles::retention_data()
{
    QTest::addColumn<int>("keepDays");
    QTest::addColumn<QString>("now");
    QTest::addColumn<QString>("keep");
    QTest::addColumn<QStringList>("expected");

    // From 2026-03-05 23:59:59 to noon on 03-20, fifteen midnights pass, more than 14, so it goes.
    // 2026-03-06_000001 has fourteen and stays. The working folder last changed at 03-19 23:59:59
    // has one midnight behind it and goes. The one changed at 03-20 00:00:00 has none behind it
    // and stays.
    QTest::newRow("fourteen days")
        << 14 << "2026-03-20 12:00:00" << "2026-03-20_120000"
        << QStringList{".partial-2026-03-19_235959", "2026-03-05_235959"};
    QTest::newRow("this run is kept whatever its name says")
        << 14 << "2026-03-20 12:00:00" << "2026-03-05_235959"
        << QStringList{".partial-2026-03-19_235959"};
    // One second after midnight, 2026-03-18_235959 has two midnights behind it and goes.
    // 2026-03-19_000000 has one and stays.
    QTest::newRow("one day")
        << 1 << "2026-03-20 00:00:01" << "2026-03-20_000001"
        << QStringList{".partial-2026-03-19_235959", "2026-03-05_235959", "2026-03-06_000001",
                       "2026-03-18_235959"};
    QTest::newRow("just after the last change")
        << 30 << "2026-03-19 23:59:59" << "2026-03-19_235959" << QStringList();
}

void TestBackupFiles::retention()
{
    QFETCH(int, keepDays);
    QFETCH(QString, now);
    QFETCH(QString, keep);
    QFETCH(QStringList, expected);

    QTemporaryDir dir;
    QTemporaryDir elsewhere;
    QVERIFY(dir.isValid() && elsewhere.isValid());
    const QString dest = dir.path();
    // 2026-02-30_120000 matches the stamp pattern but names no real date; it is in no row's
    // expected list. The subfolder makes every folder non-empty.
    for (const char* name : {"2026-03-05_235959", "2026-03-06_000001", "2026-03-18_235959",
                                "2026-03-19_000000", "2026-02-30_120000", "manual", "2026-03-01",
                                "old"})
        QVERIFY(QDir().mkpath(dest + "/" + QString(name) + "/accounts"));
    // Working folders by their last change, not their names.
    QVERIFY(QDir().mkdir(dest + "/.partial-2026-03-19_235959"));
    QVERIFY(setModified(dest + "/.partial-2026-03-19_235959", local("2026-03-19 23:59:59")));
    QVERIFY(QDir().mkdir(dest + "/.partial-2026-01-01_000000"));
    // Its name alone would make it long expired. It is kept in every row because its last change
    // is what counts.
    QVERIFY(setModified(dest + "/.partial-2026-01-01_000000", local("2026-03-20 00:00:00")));
    // Never a file or a link, whatever its name.
    QVERIFY(test::putFile(dest + "/2026-01-01_000000", "file"));
    QVERIFY(QFile::link(elsewhere.path(), dest + "/2026-01-02_000000"));
    // In one row the kept run is one of the folders made above, so a failed mkdir of an existing
    // folder is accepted.
    QVERIFY(QDir().mkdir(dest + "/" + keep) || QFileInfo::exists(dest + "/" + keep));

    QStringList got = backup::expired(dest, keepDays, keep, local(now));
    // Only which folders are listed is checked, not their order.
    got.sort();
    expected.sort();
    QCOMPARE(got, expected);
}

QTEST_GUILESS_MAIN(TestBackupFiles)
#include "tst_backup_files.moc"
