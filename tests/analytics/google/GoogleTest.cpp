/*
 * Builds what the Google database tests share: a client aimed at a FakeGoogle's endpoints,
 * token-endpoint answers for a code exchange and a refresh, and GoogleWorld. GoogleWorld.start
 * must run before reset or verifyNoSecretsLogged, since both use the log, database and fake it
 * creates. reset empties the fake's routes and records and deletes rows from five tables.
 * verifyNoSecretsLogged reads and then clears the captured log.
 */
#include "GoogleTest.h"

#include <QTest>

namespace kovo::test {

analytics::google::Client googleClient(const FakeGoogle& fake)
{
    analytics::google::Client c;
    c.id = "123-test.apps.googleusercontent.com";
    c.secret = kClientSecret;
    c.redirectUri = "http://127.0.0.1:8095/oauth/google/callback";
    c.endpoints = fake.endpoints();
    return c;
}

Answer codeGrant(const QString& email, const QString& refreshToken)
{
    // Unlike the refresh answer, this one carries refresh_token and id_token. The email is spliced
    // as raw text into the token payload's JSON.
    return json({{"access_token", kAccessToken},
                 {"expires_in", 3599},
                 {"refresh_token", refreshToken},
                 {"scope", "openid https://www.googleapis.com/auth/webmasters.readonly "
                           "https://www.googleapis.com/auth/userinfo.email"},
                 {"token_type", "Bearer"},
                 {"id_token", idToken(R"({"iss":"https://accounts.google.com","email":")"
                                      + email.toUtf8() + R"(","email_verified":true})")}});
}

Answer refreshGrant()
{
    return json({{"access_token", kAccessToken},
                 {"expires_in", 3599},
                 {"scope", "https://www.googleapis.com/auth/webmasters.readonly"},
                 {"token_type", "Bearer"}});
}

void GoogleWorld::start(const QString& tag)
{
    log = std::make_unique<LogCapture>();
    db = std::make_unique<AnalyticsDb>(tag);
    QVERIFY(db->ready());
    fake = std::make_unique<FakeGoogle>();
}

void GoogleWorld::reset()
{
    fake->clear();
    // sql returns error text, so an empty string means every statement succeeded.
    QCOMPARE(db->sql("DELETE FROM kovo.engine_accounts; DELETE FROM kovo.search_rows;"
                     "DELETE FROM kovo.search_days; DELETE FROM kovo.search_properties;"
                     "DELETE FROM kovo.sites;"),
             QString());
}

void GoogleWorld::verifyNoSecretsLogged()
{
    const QStringList lines = log->lines();
    // The log is cleared before the lines are checked, so lines that fail one test are not checked
    // again in the next.
    log->clear();
    for (const QString& line : lines)
        for (const QString& secret : {kClientSecret, kRefreshToken, kAccessToken})
            QVERIFY2(!line.contains(secret), qPrintable(line));
}

} // namespace kovo::test
