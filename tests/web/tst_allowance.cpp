/*
 * Checks Allowance's two limits and how its tickets give places back. A ticket is truthy when a
 * place was granted, copies share one place that returns only when the last copy is reset, and a
 * ticket reset after its Allowance is gone touches nothing.
 */
#include "web/Allowance.h"

#include <QtTest>

#include <vector>

using kovo::Allowance;

class TestAllowance : public QObject {
    Q_OBJECT
private slots:
    void placesPerKeyAndInAll();
    void placeGoesBackWithItsLastCopy();
    void ticketMayOutliveTheAllowance();
};

void TestAllowance::placesPerKeyAndInAll()
{
    // Two places per key and three in all, as the refusals of a third "a" and of "c" show.
    Allowance allowance(2, 3);
    std::vector<Allowance::Ticket> held;
    held.push_back(allowance.take("a"));
    held.push_back(allowance.take("a"));
    for (const auto& t : held)
        QVERIFY(t);
    QVERIFY(!allowance.take("a")); // a's two are taken
    held.push_back(allowance.take("b"));
    QVERIFY(held.back());
    QVERIFY(!allowance.take("c")); // three in all
    QCOMPARE(allowance.held("a"), 2);
    QCOMPARE(allowance.held("b"), 1);
    QCOMPARE(allowance.heldInAll(), 3);
}

void TestAllowance::placeGoesBackWithItsLastCopy()
{
    Allowance allowance(1);
    Allowance::Ticket first = allowance.take("a");
    Allowance::Ticket copy = first;
    first.reset();
    QVERIFY(!allowance.take("a"));
    copy.reset();
    QCOMPARE(allowance.held("a"), 0);
    QCOMPARE(allowance.heldInAll(), 0);
    QVERIFY(allowance.take("a"));
}

void TestAllowance::ticketMayOutliveTheAllowance()
{
    Allowance::Ticket ticket;
    {
        Allowance allowance(1);
        ticket = allowance.take("a");
        QVERIFY(ticket);
    }
    ticket.reset(); // gives back to nothing, without touching freed memory
}

QTEST_GUILESS_MAIN(TestAllowance)
#include "tst_allowance.moc"
