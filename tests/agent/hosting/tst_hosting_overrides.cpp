// An account's site made by the real agent on the real Apache: which
// directives its .htaccess may use.
#include "hosting/HostTest.h"
#include "support/Files.h"
#include "support/Program.h"

#include <QSet>
#include <QTest>

#include <memory>

using namespace kovo::test;

class TestHostingOverrides : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void onlyTheListedDirectives();
    void optionsOutsideTheSet_data();
    void optionsOutsideTheSet();

private:
    QString web() const { return m_a->home() + "/public_html"; }
    // The site's answer to "/" with this .htaccess, and what the site's
    // error log gained meanwhile.
    int answer(const QByteArray& htaccess, QByteArray* logged);

    std::unique_ptr<HostAgent> m_agent;
    std::unique_ptr<TestAccount> m_a;
};

void TestHostingOverrides::initTestCase()
{
    requireWebServices();
    sweepLeftovers();
    m_agent = std::make_unique<HostAgent>();
    QVERIFY(m_agent->running());
    m_a = std::make_unique<TestAccount>();
    KOVO_VERIFY_OK(createAccount(*m_agent, *m_a));
    QTRY_COMPARE_WITH_TIMEOUT(httpGet(m_a->domain).status, 200, 10000);
}

int TestHostingOverrides::answer(const QByteArray& htaccess, QByteArray* logged)
{
    const QString log = "/var/log/apache2/" + m_a->domain + "-error.log";
    const qsizetype before = fileText(log).size();
    if (!putSiteFile(web() + "/.htaccess", htaccess, m_a->user))
        return -1;
    const int status = httpGet(m_a->domain).status;
    *logged = fileText(log).mid(before);
    return status;
}

// Every directive that Apache lets a .htaccess use under some AllowOverride
// is refused unless the site's configuration lists it by name; among those
// refused are the ones that the options class and every class open.
void TestHostingOverrides::onlyTheListedDirectives()
{
    // Apache's own list of directives with where each is allowed.
    QByteArray out;
    QCOMPARE(runProgram("sh", {"-c", ". /etc/apache2/envvars && exec apache2 -L"}, &out), 0);
    QStringList usable;
    QString name;
    for (const QByteArray& line : out.split('\n')) {
        if (!line.isEmpty() && line[0] != '\t')
            name = QString::fromUtf8(line.left(line.indexOf(' ')));
        else if (line.contains("in .htaccess") && !name.isEmpty())
            usable.append(name);
    }
    QVERIFY2(usable.contains("Options") && usable.contains("ServerSignature"), out.constData());

    // The names the site's configuration allows.
    QSet<QString> listed;
    for (const QByteArray& line : fileText(m_a->site()).split('\n'))
        if (line.trimmed().startsWith("AllowOverrideList "))
            for (const QByteArray& word : line.trimmed().split(' ').mid(1))
                listed.insert(QString::fromUtf8(word).toLower());
    QStringList wrong;
    for (const QString& directive : std::as_const(usable)) {
        const QByteArray d = directive.toUtf8();
        const QByteArray text = d.startsWith('<') ? d + " x>\n</" + d.mid(1) + ">\n" : d + " x\n";
        QByteArray logged;
        const int status = answer(text, &logged);
        const bool refused = logged.contains(": " + d + " not allowed here");
        const bool allowed = listed.contains(directive.toLower());
        if (allowed ? refused : (status != 500 || !refused))
            wrong.append(QStringLiteral("%1 (%2, %3)").arg(directive).arg(status).arg(refused ? "refused" : "taken"));
    }
    qInfo("%lld directives usable in .htaccess, %lld listed", qlonglong(usable.size()), qlonglong(listed.size()));
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(", ")));

    // Those the options class and every class open are not listed; those
    // that sites commonly need are.
    for (const char* n : {"ContentDigest", "FilterDeclare", "FilterProvider", "FilterChain", "FilterProtocol",
                             "ServerSignature", "LimitRequestBody", "SetHandler", "<IfFile"})
        QVERIFY2(!listed.contains(QString::fromLatin1(n).toLower()), n);
    for (const char* n : {"Options", "RewriteRule", "AuthUserFile", "DirectoryIndex", "ExpiresActive", "Order",
                             "<Files", "<IfModule"})
        QVERIFY2(listed.contains(QString::fromLatin1(n).toLower()), n);
}

// Columns: the .htaccess, the option Apache names when it refuses it (empty
// when the site answers).
void TestHostingOverrides::optionsOutsideTheSet_data()
{
    QTest::addColumn<QByteArray>("htaccess");
    QTest::addColumn<QByteArray>("refused");

    QTest::newRow("FollowSymLinks") << QByteArray("Options FollowSymLinks\n") << QByteArray("Option FollowSymLinks");
    QTest::newRow("+FollowSymLinks") << QByteArray("Options +FollowSymLinks\n") << QByteArray("Option FollowSymLinks");
    QTest::newRow("+ExecCGI") << QByteArray("Options +ExecCGI\n") << QByteArray("Option ExecCGI");
    QTest::newRow("+Includes") << QByteArray("Options +Includes\n") << QByteArray("Option Includes");
    QTest::newRow("+IncludesNOEXEC") << QByteArray("Options +IncludesNOEXEC\n") << QByteArray("Option IncludesNOEXEC");
    QTest::newRow("All") << QByteArray("Options All\n") << QByteArray("Option All");
    QTest::newRow("the set") << QByteArray("Options -Indexes -MultiViews +SymLinksIfOwnerMatch\n") << QByteArray();
    QTest::newRow("the set named") << QByteArray("Options Indexes MultiViews SymLinksIfOwnerMatch\n")
                                   << QByteArray();
    QTest::newRow("None") << QByteArray("Options None\n") << QByteArray();
}

void TestHostingOverrides::optionsOutsideTheSet()
{
    QFETCH(QByteArray, htaccess);
    QFETCH(QByteArray, refused);
    QByteArray logged;
    const int status = answer(htaccess, &logged);
    QCOMPARE(status, refused.isEmpty() ? 200 : 500);
    QVERIFY2(refused.isEmpty() ? !logged.contains("not allowed here") : logged.contains(": " + refused + " not allowed here"),
             logged.constData());
}

QTEST_GUILESS_MAIN(TestHostingOverrides)
#include "tst_hosting_overrides.moc"
