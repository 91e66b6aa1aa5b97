/*
 * Checks the rule kovo::configPath() uses to pick a configuration file from a QCommandLineParser
 * set up by kovo::addConfigOption(): the option comes first, then the KOVO_CONFIG variable, then
 * the fixed default. A chosen path that is not an existing file gives an empty result and a
 * critical "config file not found" line. Each data row names paths by tokens that rule() swaps for
 * files it creates in a temporary folder. rule() also makes that folder the working directory, so
 * a relative path resolves there.
 */
#include "common/Config.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QTest>

class TestConfig : public QObject {
    Q_OBJECT
private slots:
    // Every row starts with the variable unset, so a value put by an earlier row cannot leak into
    // a row whose env column is null.
    void init() { qunsetenv("KOVO_CONFIG"); }
    void rule_data();
    void rule();
    void optionDeclared();
};

namespace {
const char kDefault[] = "/etc/kovodesk/kovodesk.ini";
}

// Columns: command-line arguments, KOVO_CONFIG (null: unset), expected path
// ("" for none), path named in the critical line. Tokens FILE, FILE2, LINK,
// DIR and MISSING are replaced by real paths of a temporary folder.
void TestConfig::rule_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("env");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("complaint");

    // The two default rows depend on this machine: if the default file exists it is the result
    // with no complaint, otherwise the result is empty and the critical line names the default.
    const QString def = QString::fromLatin1(kDefault);
    const bool defExists = QFileInfo(def).isFile();
    const QString defResult = defExists ? def : QString();
    const QString defComplaint = defExists ? QString() : def;

    QTest::newRow("option") << QStringList{"--config", "FILE"} << QString() << "FILE" << "";
    QTest::newRow("short option") << QStringList{"-c", "FILE"} << "FILE2" << "FILE" << "";
    QTest::newRow("option wins over env") << QStringList{"--config=FILE"} << "FILE2" << "FILE" << "";
    QTest::newRow("env") << QStringList{} << "FILE2" << "FILE2" << "";
    // "--config=" gives an empty value, which counts as no option, so the variable decides.
    QTest::newRow("empty option uses env") << QStringList{"--config="} << "FILE2" << "FILE2" << "";
    QTest::newRow("empty env uses default") << QStringList{} << "" << defResult << defComplaint;
    QTest::newRow("nothing uses default") << QStringList{} << QString() << defResult << defComplaint;
    // A named file that does not exist is refused outright, even though the variable points at an
    // existing file.
    QTest::newRow("missing option, no fallback") << QStringList{"--config", "MISSING"} << "FILE2"
                                                 << "" << "MISSING";
    QTest::newRow("missing env, no fallback") << QStringList{} << "MISSING" << "" << "MISSING";
    // A folder exists but is not a file, so it is refused like a missing path.
    QTest::newRow("folder") << QStringList{"--config", "DIR"} << QString() << "" << "DIR";
    // The expected result is the link's own path, not the file it points to.
    QTest::newRow("symlink to file") << QStringList{"--config", "LINK"} << QString() << "LINK" << "";
    // The expected value has no token, so configPath() must hand back the relative path unchanged
    // rather than make it absolute.
    QTest::newRow("relative path stays relative")
        << QStringList{"--config", "rel/k.ini"} << QString() << "rel/k.ini" << "";
}

void TestConfig::rule()
{
    QFETCH(QStringList, args);
    QFETCH(QString, env);
    QFETCH(QString, expected);
    QFETCH(QString, complaint);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString file = tmp.filePath("a.ini");
    const QString file2 = tmp.filePath("b.ini");
    for (const QString& p : {file, file2}) {
        QFile f(p);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    QVERIFY(QFile::link(file, tmp.filePath("link.ini")));
    QVERIFY(QDir(tmp.path()).mkpath("rel"));
    {
        QFile f(tmp.filePath("rel/k.ini"));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    const QString previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(tmp.path()));

    // FILE2 is replaced before FILE because FILE is its prefix: the other order would turn "FILE2"
    // into the path of a.ini followed by "2".
    auto subst = [&](QString s) {
        s.replace("FILE2", file2);
        s.replace("FILE", file);
        s.replace("LINK", tmp.filePath("link.ini"));
        s.replace("DIR", tmp.path() + "/rel");
        s.replace("MISSING", tmp.filePath("missing.ini"));
        return s;
    };
    QStringList argv{"prog"};
    for (const QString& a : args)
        argv << subst(a);
    // A null column leaves the variable unset; an empty string sets it to empty, which the "empty
    // env" row expects to behave like unset.
    if (!env.isNull())
        qputenv("KOVO_CONFIG", subst(env).toLocal8Bit());

    QCommandLineParser parser;
    kovo::addConfigOption(parser);
    QVERIFY(parser.parse(argv));
    // The expected critical line must be registered before the call that logs it.
    if (!complaint.isEmpty())
        QTest::ignoreMessage(QtCriticalMsg,
                             qPrintable("config file not found: " + subst(complaint)));
    const QString got = kovo::configPath(parser);
    // The working directory is restored before the comparison, because a failing QCOMPARE returns
    // at once and would leave it inside the removed temporary folder.
    QDir::setCurrent(previousDir);
    QCOMPARE(got, subst(expected));
}

void TestConfig::optionDeclared()
{
    QCommandLineParser parser;
    kovo::addConfigOption(parser);
    QVERIFY(parser.helpText().contains(QRegularExpression("-c, --config <file>\\s+Configuration file\\.")));
    QVERIFY(parser.parse({"prog", "-c", "x.ini"}));
    QCOMPARE(parser.value("config"), QStringLiteral("x.ini"));
    QVERIFY(parser.parse({"prog"}));
    // The short name reaches the same option, and with no argument its value is empty.
    QVERIFY(parser.value("c").isEmpty());
}

QTEST_GUILESS_MAIN(TestConfig)
#include "tst_config.moc"
