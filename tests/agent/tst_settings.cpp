// Settings the agent reads at start: the watched services and the backups.
#include "agent/backup/Backup.h"
#include "common/System.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace kovo;

// Reads each row's ini text through QSettings from a file of its own in a temporary folder.
class TestSettings : public QObject {
    Q_OBJECT
private slots:
    void monitoredServices_data();
    void monitoredServices();
    void backupLoad_data();
    void backupLoad();

private:
    QString writeIni(const QString& text);
    QTemporaryDir m_dir;
    int m_count = 0;
};

// The counter gives every call a new name, s0.ini, s1.ini and so on, so no row reads another row's
// file. If the file cannot be opened, the path still comes back with no file behind it, and
// QSettings then finds no keys.
QString TestSettings::writeIni(const QString& text)
{
    const QString path = m_dir.filePath(QString("s%1.ini").arg(m_count++));
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(text.toUtf8());
    return path;
}

void TestSettings::monitoredServices_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<QStringList>("expected");
    // With no key at all, the two defaults come back. The empty value of the last row gives none.
    QTest::newRow("missing key") << "" << QStringList{"apache2", "postgresql"};
    // QSettings reads an unquoted value with commas as a list, and a quoted one as a single
    // string. Both shapes reach monitoredServices.
    QTest::newRow("unquoted list") << "[health]\nservices=apache2, postgresql,kovo-web\n"
                                   << QStringList{"apache2", "postgresql", "kovo-web"};
    // Blanks around names are trimmed and empty items dropped: " apache2 ,, postgresql ,  " gives
    // two names.
    QTest::newRow("quoted text with blanks and an empty item")
        << "[health]\nservices=\" apache2 ,, postgresql ,  \"\n"
        << QStringList{"apache2", "postgresql"};
    QTest::newRow("one name") << "[health]\nservices=nginx\n" << QStringList{"nginx"};
    // Duplicates are not removed.
    QTest::newRow("duplicates stay in order") << "[health]\nservices=b,a,b\n"
                                              << QStringList{"b", "a", "b"};
    QTest::newRow("empty value") << "[health]\nservices=\n" << QStringList{};
}

void TestSettings::monitoredServices()
{
    QFETCH(QString, ini);
    QFETCH(QStringList, expected);
    const QSettings settings(writeIni(ini), QSettings::IniFormat);
    QCOMPARE(system::monitoredServices(settings), expected);
}

void TestSettings::backupLoad_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<int>("keepDays");
    QTest::newRow("defaults") << "" << "/var/backups/kovodesk/auto" << 14;
    QTest::newRow("thirty days") << "[backup]\nkeep_days=30\n" << "/var/backups/kovodesk/auto" << 30;
    // A value below 1, or one that is not a number, gives 1 rather than the default 14.
    QTest::newRow("zero becomes one") << "[backup]\nkeep_days=0\n" << "/var/backups/kovodesk/auto" << 1;
    QTest::newRow("negative becomes one") << "[backup]\nkeep_days=-5\n" << "/var/backups/kovodesk/auto" << 1;
    QTest::newRow("text becomes one") << "[backup]\nkeep_days=weekly\n" << "/var/backups/kovodesk/auto" << 1;
    // The destination comes back cleaned: doubled and trailing slashes go, and so do "." and
    // "x/..".
    QTest::newRow("clean path") << "[backup]\ndestination=/srv/backups//auto/\n" << "/srv/backups/auto" << 14;
    QTest::newRow("dot parts") << "[backup]\ndestination=/srv/./x/../backups\n" << "/srv/backups" << 14;
}

void TestSettings::backupLoad()
{
    QFETCH(QString, ini);
    QFETCH(QString, destination);
    QFETCH(int, keepDays);
    const QSettings settings(writeIni(ini), QSettings::IniFormat);
    const backup::Config config = backup::load(settings);
    QCOMPARE(config.destination, destination);
    QCOMPARE(config.keepDays, keepDays);
}

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
