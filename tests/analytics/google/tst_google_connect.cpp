// Connecting, linking properties to sites and disconnecting, against the fake
// Google and the real database.

#include "GoogleTest.h"

#include "analytics/Google.h"

#include <QJsonDocument>
#include <QTest>

namespace google = kovo::analytics::google;
using kovo::test::Answer;
using kovo::test::FakeGoogle;
using Entries = QList<QPair<QString, QString>>;

namespace {

// These permission levels are compared as exact strings. Mapping never links a property whose
// level is kUnverified.
const QString kOwner = "siteOwner";
const QString kUnverified = "siteUnverifiedUser";

} // namespace

// Qt Test runs init before and cleanup after every test and every data row. Each row therefore
// starts from empty tables and no trigger, and ends with the check that no secret was logged.
class TestGoogleConnect : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void connecting_data();
    void connecting();
    void exchangeRequests();
    void reconnectReplacesTheAccount();
    void mapping_data();
    void mapping();
    void disconnecting_data();
    void disconnecting();

private:
    // engine_accounts' google row as "email|refresh token", empty when none.
    QString account() const;
    // The engine's links as "host=property", by host.
    QStringList links() const;
    void addSites(const QStringList& hosts);
    void link(const QString& host, const QString& property, const QString& engine = "google");

    kovo::test::GoogleWorld m_g;
};

void TestGoogleConnect::initTestCase()
{
    m_g.start("gconnect");
}

void TestGoogleConnect::init()
{
    // The refuse trigger created by the could-not-store row would otherwise block inserts into
    // engine_accounts in every later row.
    QCOMPARE(m_g.db->sql("DROP TRIGGER IF EXISTS refuse ON kovo.engine_accounts"), QString());
    m_g.reset();
}

void TestGoogleConnect::cleanup()
{
    m_g.verifyNoSecretsLogged();
}

QString TestGoogleConnect::account() const
{
    // In PostgreSQL a NULL email would make the whole concatenation NULL. The rows expecting
    // |token therefore show that an unreadable identity token stores an empty email.
    return m_g.db->sql("SELECT account_email || '|' || refresh_token FROM kovo.engine_accounts "
                     "WHERE engine = 'google'");
}

QStringList TestGoogleConnect::links() const
{
    const QString rows = m_g.db->sql(
        "SELECT s.host || '=' || p.property FROM kovo.search_properties p "
        "JOIN kovo.sites s ON s.id = p.site_id WHERE p.engine = 'google' ORDER BY s.host");
    // Empty output means no rows, so it is not split; splitting it would give one empty entry.
    return rows.isEmpty() ? QStringList() : rows.split('\n');
}

void TestGoogleConnect::addSites(const QStringList& hosts)
{
    for (const QString& host : hosts)
        QVERIFY(m_g.db->addSite(host) > 0);
}

void TestGoogleConnect::link(const QString& host, const QString& property, const QString& engine)
{
    // A positional insert: the selected id and the two literals fill the table's columns in
    // declared order. The values are pasted into the SQL text, so they must not contain quotes.
    QCOMPARE(m_g.db->sql(QString("INSERT INTO kovo.search_properties SELECT id, '%1', '%2' "
                               "FROM kovo.sites WHERE host = '%3'")
                           .arg(engine, property, host)),
             QString());
}

void TestGoogleConnect::connecting_data()
{
    QTest::addColumn<Answer>("token");
    QTest::addColumn<Answer>("sites");
    QTest::addColumn<QString>("prepare"); // SQL run first
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("account");
    QTest::addColumn<QStringList>("links");

    const QString refresh = kovo::test::kRefreshToken;
    const Answer listed = kovo::test::siteList({{"sc-domain:shop.example", kOwner}});
    const QStringList kept{"keep.example=sc-domain:keep.example"};
    const QStringList both{"keep.example=sc-domain:keep.example",
                           "shop.example=sc-domain:shop.example"};
    // A null QString removes id_token from the grant; any other string replaces it.
    const auto withIdToken = [](const QString& idToken) {
        Answer a = kovo::test::codeGrant();
        QJsonObject o = QJsonDocument::fromJson(a.body).object();
        if (idToken.isNull())
            o.remove("id_token");
        else
            o.insert("id_token", idToken);
        return kovo::test::json(o);
    };
    Answer noRefresh = kovo::test::codeGrant();
    // Compact JSON sorts keys, so refresh_token is followed by scope, and removing the key text
    // with its trailing comma leaves valid JSON.
    noRefresh.body.replace("\"refresh_token\":\"" + refresh.toUtf8() + "\",", "");

    // A stored connection adds the new site's link and keeps the existing one.
    QTest::newRow("connected") << kovo::test::codeGrant() << listed << "" << ""
                               << "owner@example.com|" + refresh << both;
    // A grant without a refresh token stores nothing and lists no properties.
    QTest::newRow("no refresh token")
        << noRefresh << listed << "" << "Google did not return a refresh token" << "" << kept;
    QTest::newRow("code refused")
        << kovo::test::oauthError(400, "invalid_grant", "Malformed auth code.") << listed << ""
        << "Malformed auth code." << "" << kept;
    // Any unreadable identity token still stores the connection, with an empty email and every
    // link made.
    QTest::newRow("id_token of one part")
        << withIdToken("eyJhbGciOiJSUzI1NiJ9") << listed << "" << "" << "|" + refresh << both;
    QTest::newRow("id_token payload not Base64")
        << withIdToken("eyJhbGciOiJSUzI1NiJ9.e30+/*.c2ln") << listed << "" << ""
        << "|" + refresh << both;
    QTest::newRow("id_token payload not JSON")
        << withIdToken(kovo::test::idToken("not json")) << listed << "" << "" << "|" + refresh
        << both;
    QTest::newRow("no id_token") << withIdToken(QString()) << listed << "" << "" << "|" + refresh
                                 << both;
    // Listing fails after the connection is stored, so the account stays, its error is returned
    // and no new link is made.
    QTest::newRow("property listing fails")
        << kovo::test::codeGrant()
        << kovo::test::apiError(403, "Request had insufficient authentication scopes.") << ""
        << "Request had insufficient authentication scopes."
        << "owner@example.com|" + refresh << kept;
    // The trigger makes the account insert fail, and the existing link stays untouched.
    QTest::newRow("connection cannot be stored")
        << kovo::test::codeGrant() << listed
        << "CREATE OR REPLACE FUNCTION public.refuse() RETURNS trigger LANGUAGE plpgsql AS "
           "$$BEGIN RAISE EXCEPTION 'no writes here'; END$$;"
           "CREATE TRIGGER refuse BEFORE INSERT OR UPDATE ON kovo.engine_accounts "
           "FOR EACH ROW EXECUTE FUNCTION public.refuse();"
        << "could not store the connection" << "" << kept;
}

void TestGoogleConnect::connecting()
{
    QFETCH(Answer, token);
    QFETCH(Answer, sites);
    QFETCH(QString, prepare);
    QFETCH(QString, expected);
    QFETCH(QString, account);
    QFETCH(QStringList, links);
    // Every row starts with one site already linked and one unlinked, so links shows whether
    // existing links survive and new ones are made.
    addSites({"keep.example", "shop.example"});
    link("keep.example", "sc-domain:keep.example");
    if (!prepare.isEmpty())
        QCOMPARE(m_g.db->sql(prepare), QString());
    m_g.fake->route("/token", token);
    m_g.fake->route("/webmasters/v3/sites", sites);

    QCOMPARE(google::connect(kovo::test::googleClient(*m_g.fake), "4/0Ab"), expected);
    QCOMPARE(this->account(), account);
    QCOMPARE(this->links(), links);
    // The properties are listed only once the connection is stored.
    QCOMPARE(m_g.fake->requests("/webmasters/v3/sites").size(), account.isEmpty() ? 0 : 1);
}

void TestGoogleConnect::exchangeRequests()
{
    m_g.fake->route("/token", kovo::test::codeGrant());
    m_g.fake->route("/webmasters/v3/sites", kovo::test::siteList({}));
    // The code holds a space, a slash, a plus and é to exercise form encoding.
    QCOMPARE(google::connect(kovo::test::googleClient(*m_g.fake), "4/0Ab cD+é"), QString());

    const QList<kovo::test::HttpRequest> sent = m_g.fake->requests();
    // Exactly two requests are made: the code exchange first, then the property listing.
    QCOMPARE(sent.size(), 2);
    const kovo::test::HttpRequest& token = sent.at(0);
    QCOMPARE(token.method, "POST");
    QCOMPARE(token.target, "/token");
    QCOMPARE(token.header("Content-Type"), "application/x-www-form-urlencoded");
    QVERIFY(!token.has("Authorization"));
    // Form encoding here escapes '/' and ':' too, unlike the consent address. The fields come in a
    // fixed order, and the secret travels in the body rather than an Authorization header.
    QCOMPARE(token.body,
             "code=4%2F0Ab%20cD%2B%C3%A9&client_id=123-test.apps.googleusercontent.com"
             "&client_secret=GOCSPX-test%2Bsecret"
             "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8095%2Foauth%2Fgoogle%2Fcallback"
             "&grant_type=authorization_code");
    const kovo::test::HttpRequest& list = sent.at(1);
    QCOMPARE(list.method, "GET");
    QCOMPARE(list.target, "/webmasters/v3/sites");
    // The listing authenticates with the access token from the grant as a bearer token.
    QCOMPARE(list.header("Authorization"), "Bearer " + kovo::test::kAccessToken.toUtf8());
    QVERIFY(!list.has("Content-Type"));
    QCOMPARE(list.body, QByteArray());
}

// Another account replaces e-mail and token on the same row, starts anew and
// keeps when it last synced.
void TestGoogleConnect::reconnectReplacesTheAccount()
{
    m_g.fake->route("/webmasters/v3/sites", kovo::test::siteList({}));
    m_g.fake->route("/token", kovo::test::codeGrant("first@example.com", "1//first"));
    const google::Client client = kovo::test::googleClient(*m_g.fake);
    QCOMPARE(google::connect(client, "code-1"), QString());
    // Old timestamps and a result are set so the reconnect shows which of them it replaces.
    QCOMPARE(m_g.db->sql("UPDATE kovo.engine_accounts SET connected_at = '2020-01-01', "
                       "last_sync_at = '2020-01-02', last_result = 'x: 3 days'"),
             QString());

    m_g.fake->route("/token", kovo::test::codeGrant("second@example.com", "1//second"));
    QCOMPARE(google::connect(client, "code-2"), QString());
    // The expected row is one account with the new email and token, connected_at reset to now,
    // last_result cleared and last_sync_at kept.
    QCOMPARE(m_g.db->sql("SELECT count(*), min(account_email), min(refresh_token), "
                       "min(connected_at) > now() - interval '1 hour', "
                       "bool_and(last_result IS NULL), min(last_sync_at)::date "
                       "FROM kovo.engine_accounts"),
             "1|second@example.com|1//second|true|true|2020-01-02");
}

void TestGoogleConnect::mapping_data()
{
    QTest::addColumn<QStringList>("sites");
    QTest::addColumn<QStringList>("before"); // "host=property" linked already
    QTest::addColumn<Entries>("entries");
    QTest::addColumn<QStringList>("links");

    const QString full = "siteFullUser";
    // A domain property beats a URL prefix in either order, even when the prefix has the higher
    // permission level.
    QTest::newRow("domain property after a URL prefix")
        << QStringList{"shop.example"} << QStringList()
        << Entries{{"https://shop.example/", kOwner}, {"sc-domain:shop.example", full}}
        << QStringList{"shop.example=sc-domain:shop.example"};
    QTest::newRow("domain property before a URL prefix")
        << QStringList{"shop.example"} << QStringList()
        << Entries{{"sc-domain:shop.example", full}, {"https://shop.example/", kOwner}}
        << QStringList{"shop.example=sc-domain:shop.example"};
    // Among URL prefixes for one host, the first one listed wins.
    QTest::newRow("first URL prefix of a host")
        << QStringList{"blog.example"} << QStringList()
        << Entries{{"https://blog.example/", kOwner}, {"http://blog.example/", kOwner}}
        << QStringList{"blog.example=https://blog.example/"};
    QTest::newRow("unverified never linked")
        << QStringList{"new.example"} << QStringList()
        << Entries{{"sc-domain:new.example", kUnverified}} << QStringList();
    // An unverified domain property is ignored, so a verified URL prefix for the same host is
    // linked.
    QTest::newRow("unverified domain does not win")
        << QStringList{"new.example"} << QStringList()
        << Entries{{"https://new.example/", full}, {"sc-domain:new.example", kUnverified}}
        << QStringList{"new.example=https://new.example/"};
    // These three rows show that a leading www is ignored on either side when hosts are matched.
    QTest::newRow("www site, bare property")
        << QStringList{"www.c.example"} << QStringList() << Entries{{"sc-domain:c.example", kOwner}}
        << QStringList{"www.c.example=sc-domain:c.example"};
    QTest::newRow("bare site, www property")
        << QStringList{"c.example"} << QStringList() << Entries{{"https://www.c.example/", kOwner}}
        << QStringList{"c.example=https://www.c.example/"};
    QTest::newRow("www site, www property")
        << QStringList{"www.c.example"} << QStringList()
        << Entries{{"https://www.c.example/", kOwner}}
        << QStringList{"www.c.example=https://www.c.example/"};
    // Hosts match case-insensitively with the path ignored, while the property is stored exactly
    // as listed.
    QTest::newRow("property host in capitals, with a path")
        << QStringList{"e.example"} << QStringList()
        << Entries{{"https://WWW.E.Example/de/", kOwner}}
        << QStringList{"e.example=https://WWW.E.Example/de/"};
    // A property whose host has no site is skipped.
    QTest::newRow("several sites at once")
        << QStringList{"a.example", "b.example", "c.example"} << QStringList()
        << Entries{{"sc-domain:a.example", kOwner},
                   {"sc-domain:b.example", full},
                   {"sc-domain:elsewhere.example", kOwner}}
        << QStringList{"a.example=sc-domain:a.example", "b.example=sc-domain:b.example"};
    // A matching property replaces an existing link.
    QTest::newRow("a link changes to the new property")
        << QStringList{"old.example"} << QStringList{"old.example=https://old.example/"}
        << Entries{{"sc-domain:old.example", kOwner}}
        << QStringList{"old.example=sc-domain:old.example"};
    QTest::newRow("an unmatched site keeps its link")
        << QStringList{"old.example"} << QStringList{"old.example=https://old.example/"}
        << Entries{{"sc-domain:other.example", kOwner}}
        << QStringList{"old.example=https://old.example/"};
    QTest::newRow("account without properties")
        << QStringList{"old.example"} << QStringList{"old.example=https://old.example/"}
        << Entries() << QStringList{"old.example=https://old.example/"};
}

void TestGoogleConnect::mapping()
{
    QFETCH(QStringList, sites);
    QFETCH(QStringList, before);
    QFETCH(Entries, entries);
    QFETCH(QStringList, links);
    addSites(sites);
    for (const QString& l : before)
        link(l.section('=', 0, 0), l.section('=', 1));
    m_g.fake->route("/token", kovo::test::codeGrant());
    m_g.fake->route("/webmasters/v3/sites", kovo::test::siteList(entries));
    QCOMPARE(google::connect(kovo::test::googleClient(*m_g.fake), "4/0Ab"), QString());
    QCOMPARE(this->links(), links);
}

void TestGoogleConnect::disconnecting_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<Answer>("revoke");

    Answer silent;
    silent.silent = true;
    QTest::newRow("connected") << true << kovo::test::json({});
    QTest::newRow("revocation refused")
        << true << kovo::test::oauthError(400, "invalid_token", "Token expired or revoked");
    // disconnect is given a 300 ms idle limit, so an unanswered revoke ends quickly.
    QTest::newRow("revocation never answered") << true << silent;
    QTest::newRow("not connected") << false << kovo::test::json({});
}

void TestGoogleConnect::disconnecting()
{
    QFETCH(bool, connected);
    QFETCH(Answer, revoke);
    addSites({"a.example", "b.example"});
    link("a.example", "sc-domain:a.example");
    link("b.example", "sc-domain:b.example", "bing");
    // Another engine's account and link, plus a Google search_days row, show which rows disconnect
    // removes.
    QCOMPARE(m_g.db->sql("INSERT INTO kovo.engine_accounts (engine, refresh_token) "
                       "VALUES ('bing', 'other');"
                       "INSERT INTO kovo.search_days SELECT id, 'google', '2024-03-01', 1, 2, 3 "
                       "FROM kovo.sites WHERE host = 'a.example'"),
             QString());
    if (connected)
        QCOMPARE(m_g.db->sql("INSERT INTO kovo.engine_accounts (engine, account_email, refresh_token) "
                           "VALUES ('google', 'owner@example.com', '" + kovo::test::kRefreshToken + "')"),
                 QString());
    m_g.fake->route("/revoke", revoke);

    // Every row expects the same local cleanup, whether revocation succeeds, is refused or gets no
    // answer.
    google::disconnect(kovo::test::googleClient(*m_g.fake), 300);

    const QList<kovo::test::HttpRequest> sent = m_g.fake->requests();
    // Without a stored token no revoke request is sent.
    QCOMPARE(sent.size(), connected ? 1 : 0);
    if (connected) {
        QCOMPARE(sent.at(0).method, "POST");
        QCOMPARE(sent.at(0).target, "/revoke");
        QCOMPARE(sent.at(0).header("Content-Type"), "application/x-www-form-urlencoded");
        QVERIFY(!sent.at(0).has("Authorization"));
        // The refresh token is sent form-encoded, with each '/' encoded as %2F.
        QCOMPARE(sent.at(0).body, "token=1%2F%2F0refresh-token");
    }
    // Google's rows go; another engine's and the imported data stay.
    QCOMPARE(m_g.db->sql("SELECT string_agg(engine, ',') FROM kovo.engine_accounts"), "bing");
    QCOMPARE(m_g.db->sql("SELECT string_agg(engine || ' ' || property, ',') "
                       "FROM kovo.search_properties"),
             "bing sc-domain:b.example");
    // Imported search data for Google stays after disconnecting.
    QCOMPARE(m_g.db->sql("SELECT count(*) FROM kovo.search_days"), "1");
}

QTEST_GUILESS_MAIN(TestGoogleConnect)
#include "tst_google_connect.moc"
