// Site and pool files that cannot be written, with the real agent, Apache,
// PHP-FPM and PostgreSQL: nothing is left half written and the account stays
// as it was. The program runs in a mount namespace of its own, so the full
// and pinned file systems below are seen by the agent it starts, never by
// the machine's Apache and PHP-FPM.
#include "hosting/HostTest.h"
#include "support/Files.h"
#include "support/Mounts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QTest>

#include <memory>

using namespace kovo::test;

namespace {

QStringList hiddenEntries(const QString& folder)
{
    return QDir(folder).entryList({".*"}, QDir::Files | QDir::Hidden);
}

} // namespace

class TestHostingFiles : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void creationWithAFullPoolFolder();
    void siteThatCannotBeReplaced_data();
    void siteThatCannotBeReplaced();

private:
    std::unique_ptr<HostAgent> m_agent;
};

void TestHostingFiles::initTestCase()
{
    requireWebServices();
    sweepLeftovers();
    m_agent = std::make_unique<HostAgent>();
    QVERIFY(m_agent->running());
}

void TestHostingFiles::cleanupTestCase()
{
    m_agent.reset();
}

// The pool cannot be written whole: the account is rolled back, and neither
// a pool nor a part of one is left.
void TestHostingFiles::creationWithAFullPoolFolder()
{
    const QString pools = QFileInfo(TestAccount().pool()).path();
    QVERIFY(mountTmpfs(pools, "size=16k"));
    struct Unmount {
        QString path;
        ~Unmount() { unmount(path); }
    } unmountPools{pools};
    fillUp(pools);

    TestAccount a;
    const QStringList never = hostState(a.user);
    QCOMPARE(createAccount(*m_agent, a),
             (QJsonObject{{"ok", false}, {"error", "cannot write the PHP-FPM pool"}}));
    QCOMPARE(hostState(a.user), never);
    QCOMPARE(QDir(pools).entryList(QDir::Files | QDir::Hidden), QStringList{"filler"});
}

void TestHostingFiles::siteThatCannotBeReplaced_data()
{
    QTest::addColumn<QString>("request");
    QTest::newRow("suspend") << "hosting.suspend";
    QTest::newRow("resume") << "hosting.resume";
}

// A mount on the site file makes its replacement fail: the old site stays
// whole and the account is left as it was.
void TestHostingFiles::siteThatCannotBeReplaced()
{
    QFETCH(QString, request);
    TestAccount a;
    KOVO_VERIFY_OK(createAccount(*m_agent, a));
    const QJsonObject args{{"username", a.user}};
    if (request == "hosting.resume")
        KOVO_VERIFY_OK(m_agent->request("hosting.suspend", args));
    const QStringList before = hostState(a.user) << shadowField(a.user, 1) << shadowField(a.user, 7);
    const QByteArray site = fileText(a.site());
    const QString sites = QFileInfo(a.site()).path();
    const QStringList hidden = hiddenEntries(sites);

    QVERIFY(bindMount(a.site(), a.site()));
    const QJsonObject reply = m_agent->request(request, args);
    unmount(a.site());
    // A suspension says which of its steps failed, and that it gave all back.
    const QString error = request == "hosting.suspend"
                              ? "could not park the site, so the account was not suspended: cannot write the Apache site"
                              : "cannot write the Apache site";
    QCOMPARE(reply, (QJsonObject{{"ok", false}, {"error", error}}));
    QCOMPARE(fileText(a.site()), site);
    QCOMPARE(hostState(a.user) << shadowField(a.user, 1) << shadowField(a.user, 7), before);
    QCOMPARE(hiddenEntries(sites), hidden);
}

int main(int argc, char** argv)
{
    enterPrivateMounts("tst_hosting_files");
    QCoreApplication app(argc, argv);
    TestHostingFiles test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_hosting_files.moc"
