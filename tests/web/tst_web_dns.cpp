// The DNS endpoints through the real kovo-web: refusals without the
// PowerDNS tables, the four actions with their audit rows, and customers
// held to the zones of their accounts without the server's addresses.
#include "PanelTest.h"

#include "support/Pdns.h"

#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using kovo::test::HttpAnswer;
using kovo::test::Panel;
using kovo::test::compact;

namespace {

// Every login added in initTestCase gets this same password, so signIn for boss and client passes
// the same text.
const char kPassword[] = "correct horse battery";
// The whole error text the panel gives with status 409 when pdns.domains is missing; withoutTables
// compares the entire JSON answer against it, so any change in wording must be made here too.
const char kNotSetUp[] = "PowerDNS is not set up on this server (install.sh does it)";

} // namespace

// QTest runs the slots in the order they are declared. init adds or drops the PowerDNS schema
// before each slot, and needZones recreates the two zones a slot relies on. Together these let a
// single slot run on its own. The two tokens signed in by initTestCase serve every slot.
class TestWebDns : public QObject {
    Q_OBJECT
private slots:
    // Builds the one kovo-web process that every slot talks to: its configuration, its logins and
    // their accounts, and the clock shift file it reads.
    void initTestCase();
    void init();
    void withoutTables_data();
    void withoutTables();
    void zoneCreation();
    void recordSave_data();
    void recordSave();
    void recordDeleteAudit();
    void zoneDeletion();
    void unknownAction();
    void overviewByRole();
    void customersHeldToTheirZones_data();
    void customersHeldToTheirZones();
    void serialFollowsTheDay();

private:
    // Writes the offset into the file that kovo-web was given in KOVO_CLOCK_SHIFT_FILE.
    // serialFollowsTheDay calls it while the process keeps running, and the next request already
    // sees the moved day.
    void shiftClock(qint64 seconds);
    // to_regclass gives NULL for a table that does not exist, so the query reads "t" only when
    // pdns.domains is present; "t" is PostgreSQL's text form of true.
    bool hasTables() { return m_panel->sql("SELECT to_regclass('pdns.domains') IS NOT NULL") == "t"; }
    // The zones own.example (with the address records) and other.example
    // (without) as zoneCreation leaves them, made when a slot runs without
    // it before.
    void needZones();
    // Joins the action onto /api/dns/ and sends the object as compact JSON under the given token.
    HttpAnswer post(const char* action, const QJsonObject& o, const QString& token)
    {
        return m_panel->post(QStringLiteral("/api/dns/") + QLatin1String(action), compact(o), token);
    }
    // The newest audit row of the action: its detail as JSON text, or "".
    QString lastAudit(const QString& action)
    {
        // detail is compared as text here, so the expected strings in the other slots copy its
        // spacing and key order exactly.
        return m_panel->sql(QStringLiteral("SELECT detail::text FROM kovo.audit_log "
                                           "WHERE action = '%1' ORDER BY id DESC LIMIT 1")
                                .arg(action));
    }
    QString records(const QString& zone)
    {
        // Lists every record of the zone except the SOA, as "name type content ttl" in id order,
        // so records added later come last; the SOA is left out because its serial changes with
        // each change.
        return m_panel->sql(QStringLiteral(
                                "SELECT string_agg(r.name || ' ' || r.type || ' ' || r.content "
                                "|| ' ' || r.ttl, ',' ORDER BY r.id) FROM pdns.records r "
                                "JOIN pdns.domains d ON d.id = r.domain_id "
                                "WHERE d.name = '%1' AND r.type <> 'SOA'")
                                .arg(zone));
    }

    // Holds the clock shift file for as long as the test runs.
    QTemporaryDir m_dir;
    std::unique_ptr<Panel> m_panel;
    QString m_maintainer;
    QString m_customer;
};

void TestWebDns::initTestCase()
{
    // The nameservers, the two server addresses and the 900-second TTL set here are the exact
    // values that zoneCreation, recordSave and overviewByRole expect to find.
    m_panel = std::make_unique<Panel>(
        "webdns", "[dns]\nnameservers=ns1.example.net,ns2.example.net\n"
                  "server_ipv4=203.0.113.10\nserver_ipv6=2001:db8::10\ndefault_ttl=900\n");
    QVERIFY(m_panel->ok());
    m_panel->addLogin("boss", kPassword);
    // Two customers, each linked to one account and domain, so that one owns own.example and the
    // other owns other.example for the role checks.
    const int client = m_panel->addLogin("client", kPassword, "customer");
    const int stranger = m_panel->addLogin("stranger", kPassword, "customer");
    m_panel->linkAccount(client, "kvtown", "own.example");
    m_panel->linkAccount(stranger, "kvtother", "other.example");
    // Writes a zero offset before start, so the file kovo-web is pointed at already exists and its
    // clock begins unshifted.
    shiftClock(0);
    QVERIFY(m_panel->start({"LD_PRELOAD=" KVT_CLOCKSHIFT,
                            "KOVO_CLOCK_SHIFT_FILE=" + m_dir.filePath("shift")}));
    m_maintainer = m_panel->signIn("boss", kPassword);
    m_customer = m_panel->signIn("client", kPassword);
    QVERIFY(!m_maintainer.isEmpty() && !m_customer.isEmpty());
}

// Every slot but withoutTables has the PowerDNS tables, so that each runs alone.
void TestWebDns::init()
{
    // True for every slot except withoutTables.
    const bool wanted = QTest::currentTestFunction() != QByteArray("withoutTables");
    // Already in the wanted state: nothing is reloaded, so zones and records made by earlier slots
    // survive.
    if (hasTables() == wanted)
        return;
    // DROP SCHEMA CASCADE also removes every zone and record, which is why the slots that follow
    // call needZones rather than assuming zoneCreation's zones still exist.
    if (wanted)
        QVERIFY(kovo::test::loadPdnsSchema(m_panel->db()));
    else
        m_panel->sql("DROP SCHEMA pdns CASCADE");
    QCOMPARE(hasTables(), wanted);
}

void TestWebDns::needZones()
{
    // own.example is created with its default address records, and other.example with defaults
    // false, so it holds only its NS records, the same state zoneCreation leaves.
    if (m_panel->sql("SELECT count(*) FROM pdns.domains WHERE name = 'own.example'") == "0")
        QCOMPARE(post("zone/create", {{"zone", "own.example"}}, m_maintainer).status, 200);
    if (m_panel->sql("SELECT count(*) FROM pdns.domains WHERE name = 'other.example'") == "0")
        QCOMPARE(post("zone/create", {{"zone", "other.example"}, {"defaults", false}}, m_maintainer)
                     .status,
                 200);
}

// Every action, an unknown one and a customer's request included, gets the same 409 without the
// tables. With the tables an unknown action gets 404 instead (see unknownAction), so the check for
// the tables comes before the action and the role are looked at.
void TestWebDns::withoutTables_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("asCustomer");
    QTest::newRow("record save") << "record/save" << false;
    QTest::newRow("record delete") << "record/delete" << false;
    QTest::newRow("zone create") << "zone/create" << false;
    QTest::newRow("zone delete") << "zone/delete" << false;
    QTest::newRow("unknown action") << "zone/rename" << false;
    QTest::newRow("customer's record") << "record/save" << true;
}

// Checked without the schema (the tables are looked for afresh on every
// request).
void TestWebDns::withoutTables()
{
    QFETCH(QString, action);
    QFETCH(bool, asCustomer);
    const HttpAnswer a = m_panel->post("/api/dns/" + action,
                                       R"({"zone":"own.example","confirm":"own.example"})",
                                       asCustomer ? m_customer : m_maintainer);
    QCOMPARE(a.status, 409);
    QCOMPARE(a.json(), QJsonObject({{"ok", false}, {"error", kNotSetUp}}));
    // A refusal for missing tables writes no audit row.
    QCOMPARE(m_panel->sql("SELECT count(*) FROM kovo.audit_log WHERE action LIKE 'dns%'"),
             QString("0"));

    // The overview still answers, with available set to false and no zones, rather than an error.
    const QJsonObject overview = m_panel->get("/api/dns", m_maintainer).json();
    QCOMPARE(overview.value("available"), QJsonValue(false));
    QCOMPARE(overview.value("zones"), QJsonValue(QJsonArray()));
    const HttpAnswer zone = m_panel->get("/api/dns/zone?name=own.example", m_maintainer);
    QCOMPARE(zone.status, 404);
    QCOMPARE(zone.json(), QJsonObject({{"error", "no such zone"}}));

}

void TestWebDns::zoneCreation()
{
    // Without `defaults` the address records come with the zone.
    QCOMPARE(post("zone/create", {{"zone", " OWN.example "}}, m_maintainer).json(),
             QJsonObject({{"ok", true}}));
    // With no `defaults`, the zone gets both NS records, then A and AAAA for the apex and for www,
    // each with default_ttl 900.
    QCOMPARE(records("own.example"),
             QString("own.example NS ns1.example.net 900,own.example NS ns2.example.net 900,"
                     "own.example A 203.0.113.10 900,own.example AAAA 2001:db8::10 900,"
                     "www.own.example A 203.0.113.10 900,www.own.example AAAA 2001:db8::10 900"));
    QCOMPARE(post("zone/create", {{"zone", "other.example"}, {"defaults", false}}, m_maintainer)
                 .status,
             200);
    QCOMPARE(records("other.example"),
             QString("other.example NS ns1.example.net 900,other.example NS ns2.example.net 900"));
    // The audit detail holds only ok and the zone.
    QCOMPARE(lastAudit("dns_zone_create"), QString(R"({"ok": true, "zone": "other.example"})"));

    // A second create of the same zone is refused with 400, and the refusal is audited too, with
    // ok set to false.
    const HttpAnswer twice = post("zone/create", {{"zone", "other.example"}}, m_maintainer);
    QCOMPARE(twice.status, 400);
    QCOMPARE(twice.json(),
             QJsonObject({{"ok", false}, {"error", "other.example already has a zone"}}));
    QCOMPARE(lastAudit("dns_zone_create"), QString(R"({"ok": false, "zone": "other.example"})"));
    // An empty body carries no zone, which is answered as not a domain name.
    QCOMPARE(post("zone/create", QJsonObject(), m_maintainer).json().value("error"),
             QJsonValue("that is not a domain name"));
}

void TestWebDns::recordSave_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("added"); // the new record, "" for none
    // The type "a" is stored as A, and the missing ttl falls back to the configured 900.
    QTest::newRow("new, default TTL")
        << QByteArray(R"({"zone":"own.example","name":"mail","type":"a","content":"203.0.113.25"})")
        << 200 << "" << "mail.own.example A 203.0.113.25 900";
    // An id sent as text does not select an existing record: a new MX record is added at the apex
    // ("@").
    QTest::newRow("id as text is a new record")
        << QByteArray(R"({"zone":"own.example","id":"1","name":"@","type":"MX",)"
                      R"("content":"10 mail.own.example","ttl":300})")
        << 200 << "" << "own.example MX 10 mail.own.example 300";
    // A ttl that is not whole falls back to 900 instead of being refused, and the TXT content x is
    // stored in quotes.
    QTest::newRow("ttl not whole")
        << QByteArray(R"({"zone":"own.example","name":"t","type":"TXT","content":"x","ttl":300.5})")
        << 200 << "" << "t.own.example TXT \"x\" 900";
    // 4294967356 is 2^32 + 60, so a value cut down to 32 bits would read as 60, the lowest TTL
    // allowed; the 400 shows the whole number is checked.
    QTest::newRow("ttl beyond 32 bits")
        << QByteArray(R"({"zone":"own.example","name":"t","type":"TXT","content":"x",)"
                      R"("ttl":4294967356})")
        << 400 << "TTL: 60 to 604800 seconds" << "";
    QTest::newRow("bad content")
        << QByteArray(R"({"zone":"own.example","name":"x","type":"AAAA","content":"1.2.3.4"})")
        << 400 << "AAAA needs an IPv6 address, like 2001:db8::10" << "";
    // A body that is a JSON array instead of an object names no zone.
    QTest::newRow("no zone") << QByteArray("[1,2]") << 400 << "no such zone" << "";
    QTest::newRow("cname clash")
        << QByteArray(R"({"zone":"own.example","name":"www","type":"CNAME","content":"a.example"})")
        << 400 << "www.own.example already has A, AAAA records, and a CNAME cannot share its "
                  "name with anything"
        << "";
}

void TestWebDns::recordSave()
{
    needZones();
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QString, error);
    QFETCH(QString, added);
    // Snapshot taken so the row can show that at most the one new record was added, and only at
    // the end.
    const QString before = records("own.example");
    const HttpAnswer a = m_panel->post("/api/dns/record/save", request, m_maintainer);
    QCOMPARE(a.status, status);
    QCOMPARE(a.json(), error.isEmpty() ? QJsonObject({{"ok", true}})
                                       : QJsonObject({{"ok", false}, {"error", error}}));
    QCOMPARE(records("own.example"), added.isEmpty() ? before : before + ',' + added);
    // The audit row carries the members as sent.
    QJsonObject detail = QJsonDocument::fromJson(request).object();
    detail.remove("id");
    detail.remove("ttl");
    detail.insert("zone", detail.value("zone").toString().trimmed().toLower());
    detail.insert("ok", error.isEmpty());
    // Compared as parsed objects, so key order and spacing do not matter here, unlike the text
    // comparisons of lastAudit elsewhere.
    QCOMPARE(QJsonDocument::fromJson(lastAudit("dns_record_save").toUtf8()).object(), detail);
}

void TestWebDns::recordDeleteAudit()
{
    needZones();
    // The record recordSave adds first.
    if (m_panel->sql("SELECT count(*) FROM pdns.records WHERE name = 'mail.own.example'") == "0")
        QCOMPARE(post("record/save", {{"zone", "own.example"}, {"name", "mail"}, {"type", "A"},
                                      {"content", "203.0.113.25"}},
                      m_maintainer)
                     .status,
                 200);
    // The id is read from the table so that the delete names a record that really exists.
    const QString id = m_panel->sql(
        "SELECT id FROM pdns.records WHERE name = 'mail.own.example' AND type = 'A'");
    // The serial is the third field of the SOA content.
    const QString serial = m_panel->sql(
        "SELECT split_part(content, ' ', 3) FROM pdns.records WHERE name = 'own.example' "
        "AND type = 'SOA'");
    QCOMPARE(m_panel->post("/api/dns/record/delete",
                           QStringLiteral(R"({"zone":"own.example","id":%1})").arg(id).toUtf8(),
                           m_maintainer)
                 .status,
             200);
    // The delete's audit detail holds only ok and the zone, not the record id.
    QCOMPARE(lastAudit("dns_record_delete"), QString(R"({"ok": true, "zone": "own.example"})"));
    QCOMPARE(m_panel->sql("SELECT count(*) FROM pdns.records WHERE id = " + id), QString("0"));
    // Removing a record raises the zone's serial.
    QVERIFY(m_panel->sql("SELECT split_part(content, ' ', 3) FROM pdns.records "
                         "WHERE name = 'own.example' AND type = 'SOA'")
                .toLongLong()
            > serial.toLongLong());
    // Deleting the same id again finds nothing and gets a 400.
    const HttpAnswer again = m_panel->post(
        "/api/dns/record/delete", QStringLiteral(R"({"zone":"own.example","id":%1})").arg(id).toUtf8(),
        m_maintainer);
    QCOMPARE(again.status, 400);
    QCOMPARE(again.json().value("error"), QJsonValue("no such record"));
}

void TestWebDns::zoneDeletion()
{
    QCOMPARE(post("zone/create", {{"zone", "gone.example"}}, m_maintainer).status, 200);
    // The confirm must be the whole domain: "gone" is refused, audited with ok false, and the zone
    // is kept.
    const HttpAnswer wrong =
        post("zone/delete", {{"zone", "gone.example"}, {"confirm", "gone"}}, m_maintainer);
    QCOMPARE(wrong.status, 400);
    QCOMPARE(wrong.json(), QJsonObject({{"ok", false}, {"error", "type the domain to confirm"}}));
    QCOMPARE(lastAudit("dns_zone_delete"), QString(R"({"ok": false, "zone": "gone.example"})"));
    QCOMPARE(m_panel->sql("SELECT count(*) FROM pdns.domains WHERE name = 'gone.example'"),
             QString("1"));

    // The confirm is trimmed and compared without regard to case, so " GONE.Example " is accepted.
    QCOMPARE(post("zone/delete", {{"zone", "gone.example"}, {"confirm", " GONE.Example "}},
                  m_maintainer)
                 .json(),
             QJsonObject({{"ok", true}}));
    // The zone's records go with it.
    QCOMPARE(m_panel->sql("SELECT count(*) FROM pdns.records WHERE name LIKE '%gone.example'"),
             QString("0"));
    QCOMPARE(post("zone/delete", {{"zone", "gone.example"}, {"confirm", "gone.example"}},
                  m_maintainer)
                 .json()
                 .value("error"),
             QJsonValue("no such zone"));
}

void TestWebDns::unknownAction()
{
    // With the tables present, an unknown action is a 404 that writes no audit row, while
    // withoutTables gets 409 for the same request.
    const QString audits = m_panel->sql("SELECT count(*) FROM kovo.audit_log");
    const HttpAnswer a = post("zone/rename", {{"zone", "own.example"}}, m_maintainer);
    QCOMPARE(a.status, 404);
    QCOMPARE(a.json(), QJsonObject({{"error", "not found"}}));
    QCOMPARE(m_panel->sql("SELECT count(*) FROM kovo.audit_log"), audits);
}

void TestWebDns::overviewByRole()
{
    needZones();
    const QJsonArray servers{"ns1.example.net", "ns2.example.net"};
    const QJsonObject all = m_panel->get("/api/dns", m_maintainer).json();
    // QJsonObject keys come out sorted, so this is the exact set of members a maintainer gets, the
    // server's addresses included.
    QCOMPARE(all.keys(), QStringList({"available", "canManage", "ipv4", "ipv6", "nameservers",
                                      "zones"}));
    QCOMPARE(all.value("available"), QJsonValue(true));
    QCOMPARE(all.value("canManage"), QJsonValue(true));
    QCOMPARE(all.value("ipv4"), QJsonValue("203.0.113.10"));
    QCOMPARE(all.value("ipv6"), QJsonValue("2001:db8::10"));
    QCOMPARE(all.value("nameservers"), QJsonValue(servers));
    QStringList names;
    for (const QJsonValue& z : all.value("zones").toArray())
        names.append(z.toObject().value("name").toString());
    // gone.example was deleted earlier; the zones come out sorted by name.
    QCOMPARE(names, QStringList({"other.example", "own.example"}));

    // A customer: the zones of their accounts, never the server's addresses.
    const HttpAnswer mine = m_panel->get("/api/dns", m_customer);
    QCOMPARE(mine.status, 200);
    // The raw body is searched as well, so neither address appears in any member of the customer's
    // answer.
    QVERIFY(!mine.body.contains("203.0.113.10") && !mine.body.contains("2001:db8::10"));
    const QJsonObject own = mine.json();
    // A customer gets canEditRecords but neither ipv4 nor ipv6.
    QCOMPARE(own.keys(), QStringList({"available", "canEditRecords", "canManage", "nameservers",
                                      "zones"}));
    QCOMPARE(own.value("canManage"), QJsonValue(false));
    QCOMPARE(own.value("canEditRecords"), QJsonValue(true));
    QCOMPARE(own.value("nameservers"), QJsonValue(servers));
    const QJsonArray zones = own.value("zones").toArray();
    QCOMPARE(zones.size(), 1);
    QCOMPARE(zones.first().toObject().value("name"), QJsonValue("own.example"));
    QCOMPARE(zones.first().toObject().value("account"), QJsonValue("kvtown"));
}

void TestWebDns::customersHeldToTheirZones_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("deleting"); // the customer's account is being deleted
    QTest::newRow("own zone") << QByteArray("GET") << "/api/dns/zone?name=own.example"
                              << QByteArray() << 200 << false;
    QTest::newRow("other zone") << QByteArray("GET") << "/api/dns/zone?name=other.example"
                                << QByteArray() << 403 << false;
    QTest::newRow("own record")
        << QByteArray("POST") << "/api/dns/record/save"
        << QByteArray(R"({"zone":"Own.Example","name":"blog","type":"A","content":"198.51.100.4"})")
        << 200 << false;
    QTest::newRow("other zone's record")
        << QByteArray("POST") << "/api/dns/record/save"
        << QByteArray(R"({"zone":"other.example","name":"x","type":"A","content":"198.51.100.4"})")
        << 403 << false;
    // A record of another customer's zone is refused with 403, even when the id is one that may
    // exist.
    QTest::newRow("other zone's record delete")
        << QByteArray("POST") << "/api/dns/record/delete"
        << QByteArray(R"({"zone":"other.example","id":1})") << 403 << false;
    QTest::newRow("zone create") << QByteArray("POST") << "/api/dns/zone/create"
                                 << QByteArray(R"({"zone":"mine.example"})") << 403 << false;
    // A customer may not delete even their own zone.
    QTest::newRow("own zone delete")
        << QByteArray("POST") << "/api/dns/zone/delete"
        << QByteArray(R"({"zone":"own.example","confirm":"own.example"})") << 403 << false;
    // Its zone goes with the account: no record is added or taken there.
    QTest::newRow("own record, account being deleted")
        << QByteArray("POST") << "/api/dns/record/save"
        << QByteArray(R"({"zone":"Own.Example","name":"late","type":"A","content":"198.51.100.5"})")
        << 403 << true;
    QTest::newRow("own record delete, account being deleted")
        << QByteArray("POST") << "/api/dns/record/delete"
        << QByteArray(R"({"zone":"own.example","id":1})") << 403 << true;
}

void TestWebDns::customersHeldToTheirZones()
{
    needZones();
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(bool, deleting);
    // Snapshots that let each row show that no zone was added or removed, and that other.example
    // was left untouched.
    const QString zones = m_panel->sql("SELECT string_agg(name, ',' ORDER BY name) FROM pdns.domains");
    const QString other = records("other.example");
    const QString own = records("own.example");
    // Status is set for every row, so a row that is not deleting starts from an active account
    // whatever ran before it.
    m_panel->sql(QString("UPDATE kovo.accounts SET status = '%1' WHERE username = 'kvtown'")
                     .arg(deleting ? "deleting" : "active"));
    const HttpAnswer a = method == "POST" ? m_panel->post(path, request, m_customer)
                                          : m_panel->get(path, m_customer);
    // Reset before any QCOMPARE, so a failing row cannot leave kvtown in deleting for the slots
    // after it.
    m_panel->sql("UPDATE kovo.accounts SET status = 'active' WHERE username = 'kvtown'");
    QCOMPARE(a.status, status);
    // A deleting account gets its own error in place of "not allowed", and its zone keeps its
    // records.
    if (deleting) {
        QCOMPARE(a.json(), QJsonObject({{"ok", false}, {"error", "the account is being deleted"}}));
        QCOMPARE(records("own.example"), own);
    } else if (status == 403) {
        QCOMPARE(a.json(), QJsonObject({{"error", "not allowed"}}));
    }
    if (path == "/api/dns/zone" && status == 200)
        QCOMPARE(a.json().value("name"), QJsonValue("own.example"));
    // No row, allowed or refused, adds or removes a zone.
    QCOMPARE(m_panel->sql("SELECT string_agg(name, ',' ORDER BY name) FROM pdns.domains"), zones);
    QCOMPARE(records("other.example"), other);
}

void TestWebDns::shiftClock(qint64 seconds)
{
    kovo::test::writeClockShift(m_dir.filePath("shift"), seconds);
}

// The serial counts the changes of kovo-web's local day: the first change
// of a later day starts at its 00, a change back on an earlier day only
// counts up.
void TestWebDns::serialFollowsTheDay()
{
    // Reads the third field of dated.example's SOA content, which is its serial.
    const auto serial = [&] {
        return m_panel
            ->sql("SELECT split_part(content, ' ', 3) FROM pdns.records "
                  "WHERE name = 'dated.example' AND type = 'SOA'")
            .toLongLong();
    };
    // The date digits times 100, which leaves the last two digits for the count of changes that
    // day. It is computed with this process's clock, which is not shifted, so day(2) matches
    // kovo-web's day once its clock is moved two days ahead.
    const auto day = [](int ahead) {
        return QDate::currentDate().addDays(ahead).toString("yyyyMMdd").toLongLong() * 100;
    };
    const auto save = [&](const QString& name) {
        return post("record/save", {{"zone", "dated.example"}, {"name", name}, {"type", "A"},
                                    {"content", "198.51.100.9"}},
                    m_maintainer)
            .status;
    };
    QCOMPARE(post("zone/create", {{"zone", "dated.example"}}, m_maintainer).status, 200);
    // A new zone starts at its day's 01.
    QCOMPARE(serial(), day(0) + 1);
    QCOMPARE(save("a"), 200);
    QCOMPARE(serial(), day(0) + 2);

    shiftClock(2 * 86400);
    QCOMPARE(save("b"), 200);
    // The first change on a later day resets the count to 00, not to 01.
    QCOMPARE(serial(), day(2));
    QCOMPARE(save("c"), 200);
    QCOMPARE(serial(), day(2) + 1);

    // Back to the real day: day(0) is lower than the serial already stored, so the serial keeps
    // counting up from day(2).
    shiftClock(0);
    QCOMPARE(save("d"), 200);
    QCOMPARE(serial(), day(2) + 2);
}

// Runs the slots under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestWebDns)
#include "tst_web_dns.moc"
