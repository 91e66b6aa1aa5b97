// The sign-in throttle's window on its table of failures, at chosen times:
// the lock at ten failures, the window's end after 900 seconds and the new
// window that starts with the next failure; a success that forgets only the
// failures against its own name; the loopback addresses as one client. The
// real program's lock and log lines are in tst_web_sessions.
#include "web/WebApp.h"

#include "http/ClientAddress.h"

#include <QTest>

using Table = QHash<QString, kovo::WebApp::Failures>;

namespace {

const QString kAddress = QStringLiteral("192.0.2.7");
const QString kName = QStringLiteral("boss");
const QDateTime kStart(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);

Table failedTimes(int count)
{
    Table t;
    for (int i = 0; i < count; ++i)
        kovo::WebApp::countFailure(t, kAddress, kName, kStart.addSecs(i));
    return t;
}

} // namespace

class TestSignInThrottle : public QObject {
    Q_OBJECT
private slots:
    void window_data();
    void window();
    void newWindowAfterTheOldEnds();
    void addressesApart();
    void successForgetsOnlyItsOwnName();
    void loopbackIsOneClient_data();
    void loopbackIsOneClient();
};

void TestSignInThrottle::window_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<int>("secondsAfterFirst");
    QTest::addColumn<bool>("locked");
    QTest::addColumn<bool>("kept"); // the address's entry after the test

    QTest::newRow("none") << 0 << 0 << false << false;
    QTest::newRow("nine, at once") << 9 << 9 << false << true;
    QTest::newRow("ten, at once") << 10 << 10 << true << true;
    QTest::newRow("ten, 900 s after the first") << 10 << 900 << true << true;
    QTest::newRow("ten, 901 s after the first") << 10 << 901 << false << false;
    QTest::newRow("ten, an hour on") << 10 << 3600 << false << false;
    QTest::newRow("nine, 901 s after the first") << 9 << 901 << false << false;
}

void TestSignInThrottle::window()
{
    QFETCH(int, failures);
    QFETCH(int, secondsAfterFirst);
    QFETCH(bool, locked);
    QFETCH(bool, kept);
    Table t = failedTimes(failures);
    QCOMPARE(kovo::WebApp::tooManyFailures(t, kAddress, kStart.addSecs(secondsAfterFirst)), locked);
    QCOMPARE(t.contains(kAddress), kept);
}

void TestSignInThrottle::newWindowAfterTheOldEnds()
{
    // The window is counted from the first failure, not the last one.
    Table t = failedTimes(10);
    QCOMPARE(t.value(kAddress).since, kStart);
    QCOMPARE(t.value(kAddress).count, 10);

    // The attempt after the window is judged normally; failing, it starts a
    // new window with count 1 at its own time.
    const QDateTime later = kStart.addSecs(901);
    QVERIFY(!kovo::WebApp::tooManyFailures(t, kAddress, later));
    kovo::WebApp::countFailure(t, kAddress, kName, later);
    QCOMPARE(t.value(kAddress).count, 1);
    QCOMPARE(t.value(kAddress).since, later);

    // Nine more inside the new window lock the address again, until 900
    // seconds after the new window's first failure.
    for (int i = 1; i <= 9; ++i)
        kovo::WebApp::countFailure(t, kAddress, kName, later.addSecs(i));
    QVERIFY(kovo::WebApp::tooManyFailures(t, kAddress, later.addSecs(900)));
    QVERIFY(!kovo::WebApp::tooManyFailures(t, kAddress, later.addSecs(901)));
}

void TestSignInThrottle::addressesApart()
{
    Table t = failedTimes(10);
    kovo::WebApp::countFailure(t, QStringLiteral("192.0.2.8"), kName, kStart.addSecs(800));
    // The other address's window is its own: still open when the first ends.
    QVERIFY(!kovo::WebApp::tooManyFailures(t, kAddress, kStart.addSecs(901)));
    QVERIFY(!kovo::WebApp::tooManyFailures(t, QStringLiteral("192.0.2.8"), kStart.addSecs(901)));
    QCOMPARE(t.value(QStringLiteral("192.0.2.8")).count, 1);
    QVERIFY(!t.contains(kAddress));
}

void TestSignInThrottle::successForgetsOnlyItsOwnName()
{
    // Nine guesses at the maintainer, with failures of the customer's own
    // name (in other case) between them.
    Table t;
    for (int i = 0; i < 9; ++i)
        kovo::WebApp::countFailure(t, kAddress, kName, kStart.addSecs(i));
    kovo::WebApp::countFailure(t, kAddress, QStringLiteral("Shop"), kStart.addSecs(10));
    kovo::WebApp::countFailure(t, kAddress, QStringLiteral("shop"), kStart.addSecs(11));
    QVERIFY(kovo::WebApp::tooManyFailures(t, kAddress, kStart.addSecs(12)));

    // The customer's sign-in forgets the customer's failures only.
    kovo::WebApp::clearFailures(t, kAddress, QStringLiteral("SHOP"));
    QCOMPARE(t.value(kAddress).count, 9);
    QCOMPARE(t.value(kAddress).since, kStart);
    QVERIFY(!kovo::WebApp::tooManyFailures(t, kAddress, kStart.addSecs(12)));
    kovo::WebApp::countFailure(t, kAddress, kName, kStart.addSecs(13));
    QVERIFY(kovo::WebApp::tooManyFailures(t, kAddress, kStart.addSecs(14)));

    // A name without failures changes nothing; the last name's success
    // forgets the client.
    kovo::WebApp::clearFailures(t, kAddress, QStringLiteral("other"));
    kovo::WebApp::clearFailures(t, QStringLiteral("192.0.2.99"), kName);
    QCOMPARE(t.value(kAddress).count, 10);
    kovo::WebApp::clearFailures(t, kAddress, QStringLiteral("BOSS"));
    QVERIFY(!t.contains(kAddress));
}

void TestSignInThrottle::loopbackIsOneClient_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("counted");

    QTest::newRow("127.0.0.1") << "127.0.0.1" << "loopback";
    QTest::newRow("127.0.0.2") << "127.0.0.2" << "loopback";
    QTest::newRow("127.255.255.254") << "127.255.255.254" << "loopback";
    QTest::newRow("::1") << "::1" << "loopback";
    QTest::newRow("mapped 127.0.0.3") << "::ffff:127.0.0.3" << "loopback";
    QTest::newRow("128.0.0.1") << "128.0.0.1" << "128.0.0.1";
    QTest::newRow("::2") << "::2" << "::2";
    QTest::newRow("public v6") << "2001:db8::1" << "2001:db8::1";
    QTest::newRow("not an address") << "127.0.0.1x" << "127.0.0.1x";
    QTest::newRow("empty") << "" << "";
}

void TestSignInThrottle::loopbackIsOneClient()
{
    QFETCH(QString, address);
    QFETCH(QString, counted);
    QCOMPARE(http::countedClient(address), counted);
}

QTEST_GUILESS_MAIN(TestSignInThrottle)
#include "tst_sign_in_throttle.moc"
