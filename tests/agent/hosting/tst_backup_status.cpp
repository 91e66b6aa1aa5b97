// backup.status and backup.start with the real agent, hand-made backup
// folders and the systemd stand-ins (systemctl, journalctl) for the units.
#include "hosting/HostTest.h"
#include "support/Files.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace kovo::test;

class TestBackupStatus : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void listsFinishedBackups();
    void running_data();
    void running();
    void missingDestination();
    void start_data();
    void start();

private:
    QTemporaryDir m_dir;
    QString m_dest;
    QString m_show;
    QString m_journal;
    QString m_log;
    // When present, the named call fails; each row writes the command line first and then the
    // message it prints.
    QString m_fail;
    std::unique_ptr<HostAgent> m_agent;
};

void TestBackupStatus::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_dest = m_dir.filePath("backups");
    m_show = m_dir.filePath("show");
    m_journal = m_dir.filePath("journal");
    m_log = m_dir.filePath("calls");
    m_fail = m_dir.filePath("fail");
    QVERIFY(QDir().mkpath(m_dest));
    // keep_days=9 is set so that keepDays can be told apart from the 14 that missingDestination
    // gets when the key is left out.
    m_agent = std::make_unique<HostAgent>(
        StandIns().show(m_show).journal(m_journal).log(m_log).fail(m_fail).dry(), false,
        "[backup]\ndestination=" + m_dest.toUtf8() + "\nkeep_days=9\n");
    QVERIFY(m_agent->running());
}

// Newest first, each its manifest as stored with the folder's own name and
// size; only folders named like a stamp, whoever made them.
void TestBackupStatus::listsFinishedBackups()
{
    // Each folder holds a data file of `bytes` bytes. A null manifest writes no manifest.json,
    // while a non-null but unparsable one is still written and counted in the folder's size.
    const auto folder = [&](const QString& name, const QByteArray& manifest, int bytes) {
        const QString path = m_dest + "/" + name;
        QDir().mkpath(path + "/accounts");
        putFile(path + "/accounts/data", QByteArray(bytes, 'd'));
        if (!manifest.isNull())
            putFile(path + "/manifest.json", manifest);
    };
    const QByteArray manifest =
        "{\n    \"accounts\": [\n        {\n            \"dbBytes\": 5,\n            \"domain\": \"shop.example\",\n"
        "            \"homeBytes\": 7,\n            \"username\": \"shop1\"\n        }\n    ],\n"
        "    \"bytes\": 1,\n    \"created\": 1774000000,\n    \"errors\": [\n        \"shop1 files: tar failed: x\"\n"
        "    ],\n    \"name\": \"other\",\n    \"panelBytes\": 3,\n    \"seconds\": 12\n}\n";
    // The four stamp-named folders have a valid manifest, none, a damaged one and a non-object
    // one. All of them must be listed.
    folder("2026-03-20_030000", manifest, 100);
    folder("2026-03-21_030000", QByteArray(), 10);
    folder("2026-03-19_030000", "{ damaged", 20);
    folder("2026-03-18_030000", "[1, 2]", 30);
    // Decoys that must not be listed: a partial prefix, a plain name, a date without a time, and a
    // regular file named like a stamp.
    folder(".partial-2026-03-22_030000", manifest, 40);
    folder("manual", manifest, 50);
    folder("2026-03-17", manifest, 60);
    QVERIFY(putFile(m_dest + "/2026-03-23_030000", "a file named like a stamp"));
    QVERIFY(putFile(m_journal, "backup 2026-03-21_030000 -> " + m_dest.toUtf8() + "\n  account shop1\n\n"));
    QVERIFY(putFile(m_show, "ActiveState=inactive\nNextElapseUSecRealtime= Sat 2026-03-21 03:00:00 CET \n"));

    const QJsonObject reply = m_agent->request("backup.status");
    // keys() comes back sorted, so this fixes the full key set and rejects any extra key.
    QCOMPARE(reply.keys(), (QStringList{"backups", "destination", "freeBytes", "keepDays", "log", "next", "ok",
                                        "running", "totalBytes", "usedBytes"}));
    QCOMPARE(reply.value("ok"), QJsonValue(true));
    QCOMPARE(reply.value("destination").toString(), m_dest);
    QCOMPARE(reply.value("keepDays").toInt(), 9);
    QCOMPARE(reply.value("running"), QJsonValue(false));
    QCOMPARE(reply.value("next").toString(), QString("Sat 2026-03-21 03:00:00 CET"));
    QCOMPARE(reply.value("log").toString(),
             "backup 2026-03-21_030000 -> " + m_dest + "\n  account shop1\n\n");
    // The figures come from the file system holding m_dest. Free and used space are only bounded,
    // because other processes change them during the run.
    const QStorageInfo disk(m_dest);
    QCOMPARE(reply.value("totalBytes").toInteger(), disk.bytesTotal());
    QVERIFY(reply.value("freeBytes").toInteger() > 0
            && reply.value("freeBytes").toInteger() <= disk.bytesTotal());
    QVERIFY(reply.value("usedBytes").toInteger() > 0
            && reply.value("usedBytes").toInteger() <= disk.bytesTotal());

    // A listed manifest keeps its fields, but name and bytes are replaced with the folder's own.
    // Here bytes is 100 data bytes plus the size of manifest.json.
    QJsonObject stored = QJsonDocument::fromJson(manifest).object();
    stored.insert("name", "2026-03-20_030000");
    stored.insert("bytes", 100 + manifest.size());
    // The folders are ordered newest first by name. A folder without a usable manifest gives only
    // name and bytes: "{ damaged" adds 9 bytes and "[1, 2]" adds 6.
    const QJsonArray expected{
        QJsonObject{{"name", "2026-03-21_030000"}, {"bytes", 10}},
        stored,
        QJsonObject{{"name", "2026-03-19_030000"}, {"bytes", 20 + 9}},
        QJsonObject{{"name", "2026-03-18_030000"}, {"bytes", 30 + 6}},
    };
    QCOMPARE(reply.value("backups").toArray(), expected);
}

// Active or activating counts as running; everything else, also a failing
// systemctl, does not.
void TestBackupStatus::running_data()
{
    QTest::addColumn<QByteArray>("show");
    QTest::addColumn<QByteArray>("fail");
    QTest::addColumn<bool>("running");
    QTest::newRow("active") << QByteArray("ActiveState=active\n") << QByteArray() << true;
    QTest::newRow("activating") << QByteArray("ActiveState=activating\n") << QByteArray() << true;
    QTest::newRow("deactivating") << QByteArray("ActiveState=deactivating\n") << QByteArray() << false;
    QTest::newRow("failed") << QByteArray("ActiveState=failed\n") << QByteArray() << false;
    // No show file at all, as for an unknown unit, still gives ok with running false.
    QTest::newRow("unknown unit") << QByteArray() << QByteArray() << false;
    QTest::newRow("systemctl fails")
        << QByteArray("ActiveState=active\n")
        << QByteArray("systemctl show -p ActiveState --value kovo-backup.service\nFailed to connect to bus\n")
        << false;
}

void TestBackupStatus::running()
{
    QFETCH(QByteArray, show);
    QFETCH(QByteArray, fail);
    QFETCH(bool, running);
    // Both files are cleared first so that a previous row's content does not carry over. m_fail is
    // also removed right after the request so that later tests do not fail.
    QFile::remove(m_show);
    QFile::remove(m_fail);
    if (!show.isEmpty())
        QVERIFY(putFile(m_show, show));
    if (!fail.isEmpty())
        QVERIFY(putFile(m_fail, fail));
    const QJsonObject reply = m_agent->request("backup.status");
    QFile::remove(m_fail);
    QCOMPARE(reply.value("ok"), QJsonValue(true));
    QCOMPARE(reply.value("running"), QJsonValue(running));
    // None of these show files has a NextElapse line, so next is empty.
    QCOMPARE(reply.value("next").toString(), QString());
}

// Nothing there yet: no backups, and the figures of the root file system.
void TestBackupStatus::missingDestination()
{
    const QString dest = m_dir.filePath("not/made");
    HostAgent agent(StandIns().dry(), false, "[backup]\ndestination=" + dest.toUtf8() + "\n");
    QVERIFY(agent.running());
    const QJsonObject reply = agent.request("backup.status");
    QCOMPARE(reply.value("ok"), QJsonValue(true));
    QCOMPARE(reply.value("destination").toString(), dest);
    QCOMPARE(reply.value("keepDays").toInt(), 14);
    QCOMPARE(reply.value("backups").toArray(), QJsonArray());
    // With no destination folder, the figures come from the root file system.
    QCOMPARE(reply.value("totalBytes").toInteger(), QStorageInfo::root().bytesTotal());
    QVERIFY(!QFileInfo::exists(dest));
}

// Only asks systemd to start the unit, without waiting for it.
void TestBackupStatus::start_data()
{
    QTest::addColumn<QByteArray>("fail");
    QTest::addColumn<QJsonObject>("reply");
    QTest::newRow("accepted") << QByteArray() << QJsonObject{{"ok", true}};
    QTest::newRow("refused")
        << QByteArray("systemctl start --no-block kovo-backup.service\nFailed to start kovo-backup.service: "
                      "Unit kovo-backup.service not found.\n")
        << QJsonObject{{"ok", false},
                       {"error", "systemctl failed: Failed to start kovo-backup.service: Unit "
                                 "kovo-backup.service not found."}};
}

void TestBackupStatus::start()
{
    QFETCH(QByteArray, fail);
    QFETCH(QJsonObject, reply);
    // The log is cleared so that only this request's calls are counted. Both rows expect exactly
    // one non-blocking start, whether it succeeds or not.
    QFile::remove(m_log);
    if (!fail.isEmpty())
        QVERIFY(putFile(m_fail, fail));
    const QJsonObject got = m_agent->request("backup.start");
    QFile::remove(m_fail);
    QCOMPARE(got, reply);
    QCOMPARE(fileLines(m_log), QStringList{"systemctl start --no-block kovo-backup.service"});
}

QTEST_GUILESS_MAIN(TestBackupStatus)
#include "tst_backup_status.moc"
