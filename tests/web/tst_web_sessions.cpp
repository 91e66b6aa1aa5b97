// Sign-in, sessions, sign-out and password change through the real kovo-web,
// with the rows they leave in the database and the log lines fail2ban reads.
#include "PanelTest.h"

#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using kovo::test::HttpAnswer;
using kovo::test::Panel;
using kovo::test::compact;

namespace {

const char kPassword[] = "correct horse battery";
const char kSecret[] = "proxy-secret-1";

// Builds the JSON body that /api/login reads, with compact from the test helpers serializing the
// object.
QByteArray credentials(const QString& name, const QString& password)
{
    return compact(QJsonObject{{"username", name}, {"password", password}});
}

// Headers of a request that the trusted proxy forwards for `address`.
QList<QByteArray> from(const QByteArray& address)
{
    return {"X-KOVO: 1", QByteArray("X-Kovo-Proxy: ") + kSecret,
            "X-Forwarded-For: 203.0.113.250, " + address};
}

} // namespace

// Qt Test runs these slots in declaration order against one shared Panel, so failure counts,
// sessions of the boss login, audit rows and the clock shift carry over between them. Each
// throttling test therefore uses its own source address so that counts never mix.
class TestWebSessions : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void signInAndCookie();
    void nameIgnoresCaseAndDisabledLoginsStop();
    void throttle();
    void failedNameInLogAndAudit();
    void expiryAndRenewal();
    void signOut();
    void passwordChange();
    void passwordChangeNotStored();
    void insecureCookieSetting();
    void throttleWindowEnds();
    void successKeepsOtherNamesFailures();
    void loopbackIsOneClient();

private:
    HttpAnswer signInFrom(const QByteArray& address, const QString& name, const QString& password)
    {
        // No session token is sent: each call is a fresh sign-in routed through the proxy headers.
        return m_panel->request("POST", "/api/login", credentials(name, password), QString(),
                                from(address));
    }
    // A sign-in straight from a local address (no proxy).
    int signInLocal(const QString& source, const QString& name, const QString& password)
    {
        // Only the X-KOVO header is sent, and the connection is made from `source`, so the panel
        // sees the socket address itself. Only the status code is returned.
        return m_panel
            ->request("POST", "/api/login", credentials(name, password), QString(), {"X-KOVO: 1"},
                      10000, source)
            .status;
    }
    // Moves kovo-web's wall clock (not the database's) by `seconds`.
    void moveClock(int seconds) { kovo::test::writeClockShift(m_dir.filePath("shift"), seconds); }
    // Holds the "shift" file that moveClock writes and that kovo-web reads through
    // KOVO_CLOCK_SHIFT_FILE.
    QTemporaryDir m_dir;
    std::unique_ptr<Panel> m_panel;
    // Id of the boss login from addLogin, used to match user_id in audit_log rows.
    int m_boss = 0;
};

void TestWebSessions::initTestCase()
{
    // With session_hours=2 the cookie carries Max-Age=7200 (2 × 3600), and a renewed session ends
    // more than 119 minutes ahead.
    m_panel = std::make_unique<Panel>(
        "sessions", QStringLiteral("proxy_secret=%1\nsession_hours=2\n").arg(kSecret));
    QVERIFY(m_panel->ok());
    m_boss = m_panel->addLogin("boss", kPassword);
    // Writes a zero shift before the start, so the file already exists when kovo-web first reads
    // it.
    moveClock(0);
    QVERIFY(m_panel->start({"LD_PRELOAD=" KVT_CLOCKSHIFT,
                            "KOVO_CLOCK_SHIFT_FILE=" + m_dir.filePath("shift")}));
}

void TestWebSessions::signInAndCookie()
{
    // A 2000-byte user agent checks that only its first 512 bytes are stored.
    const HttpAnswer a = m_panel->request(
        "POST", "/api/login", credentials("boss", kPassword), QString(),
        from("198.51.100.1") << "User-Agent: " + QByteArray(2000, 'u'));
    QCOMPARE(a.status, 200);
    QCOMPARE(a.json(), QJsonObject({{"ok", true}}));
    const QByteArray cookie = a.header("set-cookie");
    const QString token = kovo::test::cookieToken(cookie);
    // The token must be exactly 43 characters from the URL-safe alphabet, with nothing around it
    // in the cookie value.
    QCOMPARE(token.size(), 43);
    QVERIFY(QRegularExpression("^[A-Za-z0-9_-]{43}$").match(token).hasMatch());
    QCOMPARE(cookie, "kovo_session=" + token.toLatin1()
                         + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=7200; Secure");

    // Only the digest is stored, with the address and the first 512 bytes
    // of the user agent.
    QCOMPARE(m_panel->sql(QString("SELECT count(*) FROM kovo.sessions WHERE token_hash = "
                                  "sha256('%1'::bytea) AND ip = '198.51.100.1' AND "
                                  "user_agent = repeat('u', 512)")
                              .arg(token)),
             QString("1"));
    QCOMPARE(m_panel->sql("SELECT last_login_at IS NOT NULL FROM kovo.users WHERE username = 'boss'"),
             QString("t"));
    // A successful sign-in leaves detail NULL, while a failed one records the attempted name
    // there.
    QCOMPARE(m_panel->sql(QString("SELECT count(*) FROM kovo.audit_log WHERE action = 'login' "
                                  "AND user_id = %1 AND detail IS NULL AND ip = '198.51.100.1'")
                              .arg(m_boss)),
             QString("1"));
    // The token from the cookie opens a session that /api/me accepts.
    QCOMPARE(m_panel->get("/api/me", token).status, 200);
}

void TestWebSessions::nameIgnoresCaseAndDisabledLoginsStop()
{
    const int id = m_panel->addLogin("mixed", kPassword, "customer");
    // The name is looked up without regard to case, and /api/me reports the stored lower-case
    // name.
    const QString token = m_panel->signIn("MIXED", kPassword);
    QVERIFY(!token.isEmpty());
    QCOMPARE(m_panel->get("/api/me", token).json().value("user").toObject().value("name"),
             QJsonValue("mixed"));

    // Disabling the login directly in SQL ends its live session at the next request. It also
    // refuses a new sign-in with the same message as a wrong password.
    m_panel->sql(QString("UPDATE kovo.users SET disabled = true WHERE id = %1").arg(id));
    QCOMPARE(m_panel->get("/api/me", token).status, 401);
    const HttpAnswer again = signInFrom("198.51.100.2", "mixed", kPassword);
    QCOMPARE(again.status, 401);
    QCOMPARE(again.json().value("error").toString(), QString("Wrong user name or password."));
}

void TestWebSessions::throttle()
{
    const QByteArray address = "192.0.2.77";
    // Ten failures from one address are the limit; the eleventh attempt is refused with 429.
    for (int i = 0; i < 10; ++i)
        QCOMPARE(signInFrom(address, "boss", "wrong password").status, 401);
    // Locked: even the right password, not looked up, not counted, not audited.
    const HttpAnswer locked = signInFrom(address, "boss", kPassword);
    QCOMPARE(locked.status, 429);
    QCOMPARE(locked.json().value("error").toString(),
             QString("Too many failed attempts. Try again in a few minutes."));
    // The locked attempt is logged with "?" in place of the name. QTRY_VERIFY polls because the
    // log line may appear after the reply.
    QTRY_VERIFY(m_panel->log().contains("login failed for ? from 192.0.2.77\n"));
    // Exactly ten named lines: the locked attempt adds no named line.
    QCOMPARE(m_panel->log().count("login failed for boss from 192.0.2.77\n"), 10);
    QCOMPARE(m_panel->sql("SELECT count(*) FROM kovo.audit_log WHERE action = 'login_failed' "
                          "AND ip = '192.0.2.77'"),
             QString("10"));

    // Another address is untouched, and its success clears only its own count.
    QCOMPARE(signInFrom("192.0.2.78", "boss", "wrong password").status, 401);
    QCOMPARE(signInFrom("192.0.2.78", "boss", kPassword).status, 200);
    // The success from .78 leaves the lock on .77 in place.
    QCOMPARE(signInFrom("192.0.2.77", "boss", kPassword).status, 429);
}

void TestWebSessions::failedNameInLogAndAudit()
{
    // The name is 4 + 51 + 11 + 4 = 70 characters. Cut to 64, it ends just after the semicolon and
    // the opening quote.
    const QString name = QString("eve %1 rm -rf;\"x\"").arg(QString(51, 'n')) + "tail";
    QCOMPARE(name.size(), 70);
    QCOMPARE(signInFrom("192.0.2.90", name, "whatever").status, 401);
    QString logged = name.left(64);
    // The log gets the first 64 characters with spaces, semicolons and quotes turned into "?". The
    // audit row keeps the same 64 characters as typed.
    logged.replace(' ', '?').replace(';', '?').replace('"', '?');
    QTRY_VERIFY(m_panel->log().contains("login failed for " + logged + " from 192.0.2.90\n"));
    // user_id is NULL because no login has this name; the sql helper joins the columns with "|".
    QCOMPARE(m_panel->sql("SELECT user_id IS NULL, detail->>'username' FROM kovo.audit_log "
                          "WHERE action = 'login_failed' AND ip = '192.0.2.90'"),
             "t|" + name.left(64));
    // A password never reaches the log.
    QVERIFY(!m_panel->log().contains("whatever"));
    QVERIFY(!m_panel->log().contains(kPassword));
}

void TestWebSessions::expiryAndRenewal()
{
    const QString token = m_panel->signIn("boss", kPassword);
    const QString digest = QString("sha256('%1'::bytea)").arg(token);
    // Moves expiry to one minute ahead so that the renewal to two hours is measurable; 119 minutes
    // leaves slack for elapsed time.
    m_panel->sql("UPDATE kovo.sessions SET expires_at = now() + interval '1 minute' "
                 "WHERE token_hash = " + digest);
    // A request renews the session to session_hours from now.
    QCOMPARE(m_panel->get("/api/me", token).status, 200);
    QCOMPARE(m_panel->sql("SELECT expires_at > now() + interval '119 minutes' FROM kovo.sessions "
                          "WHERE token_hash = " + digest),
             QString("t"));

    // Expired: not signed in, and the row goes at the next sign-in.
    m_panel->sql("UPDATE kovo.sessions SET expires_at = now() - interval '1 second' "
                 "WHERE token_hash = " + digest);
    // Once expired, the API answers 401 and the page at / redirects to /login.
    QCOMPARE(m_panel->get("/api/me", token).status, 401);
    QCOMPARE(m_panel->get("/", token).header("location"), QByteArray("/login"));
    // The next sign-in of the same login deletes the expired row.
    QVERIFY(!m_panel->signIn("boss", kPassword).isEmpty());
    QCOMPARE(m_panel->sql("SELECT count(*) FROM kovo.sessions WHERE token_hash = " + digest),
             QString("0"));
}

void TestWebSessions::signOut()
{
    // Without a cookie: still ok, with the clearing cookie.
    HttpAnswer a = m_panel->post("/api/logout", QByteArray());
    QCOMPARE(a.status, 200);
    QCOMPARE(a.header("set-cookie"),
             QByteArray("kovo_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0; Secure"));

    const QString token = m_panel->signIn("boss", kPassword);
    // The logout with a live session is audited with the forwarded address.
    a = m_panel->request("POST", "/api/logout", QByteArray(), token, from("198.51.100.9"));
    QCOMPARE(a.status, 200);
    QVERIFY(a.header("set-cookie").contains("Max-Age=0"));
    QCOMPARE(m_panel->get("/api/me", token).status, 401);
    QCOMPARE(m_panel->sql(QString("SELECT count(*) FROM kovo.audit_log WHERE action = 'logout' "
                                  "AND user_id = %1 AND ip = '198.51.100.9'")
                              .arg(m_boss)),
             QString("1"));
}

void TestWebSessions::passwordChange()
{
    const int id = m_panel->addLogin("changer", kPassword, "customer");
    const QString here = m_panel->signIn("changer", kPassword);
    const QString elsewhere = m_panel->signIn("changer", kPassword);
    const QString bossToken = m_panel->signIn("boss", kPassword);
    // Every change goes through the `here` session, so only `elsewhere` can be signed out by it.
    const auto change = [&](const QString& current, const QString& next) {
        return m_panel->post("/api/password",
                             compact(QJsonObject{{"current", current}, {"new", next}}), here);
    };

    // Both values are wrong here, and the current password is reported, so it is checked before
    // the length of the new one.
    HttpAnswer a = change("wrong", "short");
    QCOMPARE(a.status, 400);
    QCOMPARE(a.json(), QJsonObject({{"ok", false}, {"error", "the current password is not right"}}));
    // "elevenchars" has 11 characters, one below the 12 required.
    a = change(kPassword, "elevenchars");
    QCOMPARE(a.status, 400);
    QCOMPARE(a.json().value("error").toString(),
             QString("the new password needs at least 12 characters"));
    // Rejected changes end no other session.
    QCOMPARE(m_panel->get("/api/me", elsewhere).status, 200);

    a = change(kPassword, "a new password of some length");
    QCOMPARE(a.status, 200);
    QCOMPARE(a.json(), QJsonObject({{"ok", true}}));
    // This browser stays, the other one of the same login is signed out,
    // other logins are untouched.
    QCOMPARE(m_panel->get("/api/me", here).status, 200);
    QCOMPARE(m_panel->get("/api/me", elsewhere).status, 401);
    QCOMPARE(m_panel->get("/api/me", bossToken).status, 200);
    // The old password no longer signs in.
    QVERIFY(m_panel->signIn("changer", kPassword).isEmpty());
    QVERIFY(!m_panel->signIn("changer", "a new password of some length").isEmpty());
    QCOMPARE(m_panel->sql(QString("SELECT count(*) FROM kovo.audit_log WHERE "
                                  "action = 'password_change' AND user_id = %1")
                              .arg(id)),
             QString("1"));
}

// When the new hash cannot be stored the change is not reported as done and
// no other session ends.
void TestWebSessions::passwordChangeNotStored()
{
    m_panel->addLogin("stuck", kPassword, "customer");
    const QString here = m_panel->signIn("stuck", kPassword);
    const QString elsewhere = m_panel->signIn("stuck", kPassword);
    // The trigger fires only for the "stuck" row, so updates to other logins still pass.
    m_panel->sql("CREATE FUNCTION kovo_test_refuse() RETURNS trigger LANGUAGE plpgsql AS "
                 "$$BEGIN RAISE EXCEPTION 'refused by the test'; END$$");
    m_panel->sql("CREATE TRIGGER refuse BEFORE UPDATE OF password_hash ON kovo.users "
                 "FOR EACH ROW WHEN (OLD.username = 'stuck') EXECUTE FUNCTION kovo_test_refuse()");
    const HttpAnswer a = m_panel->post(
        "/api/password",
        compact(QJsonObject{{"current", kPassword}, {"new", "another long password"}}), here);
    // Dropped before any QCOMPARE, because a failing QCOMPARE returns from the slot and would
    // leave the trigger in place.
    m_panel->sql("DROP TRIGGER refuse ON kovo.users");
    QCOMPARE(a.status, 500);
    QCOMPARE(a.json().value("ok"), QJsonValue(false));
    QCOMPARE(m_panel->get("/api/me", elsewhere).status, 200);
    // The old password still works, so the hash was not replaced.
    QVERIFY(!m_panel->signIn("stuck", kPassword).isEmpty());
    QCOMPARE(m_panel->sql("SELECT count(*) FROM kovo.audit_log a JOIN kovo.users u "
                          "ON u.id = a.user_id WHERE u.username = 'stuck' "
                          "AND a.action = 'password_change'"),
             QString("0"));
}

void TestWebSessions::insecureCookieSetting()
{
    // A separate panel, not started with the clock shift and sent no proxy headers. Without
    // session_hours the cookie lasts 43200 seconds, which is 12 hours.
    Panel plain("plaincookie", "secure_cookie=false\n");
    QVERIFY(plain.ok());
    plain.addLogin("boss", kPassword);
    QVERIFY(plain.start());
    const HttpAnswer a = plain.post("/api/login", credentials("boss", kPassword));
    QCOMPARE(a.status, 200);
    const QByteArray cookie = a.header("set-cookie");
    QVERIFY(cookie.endsWith("; Max-Age=43200"));
    QVERIFY(!cookie.contains("Secure"));
}

// The lock ends 900 seconds after the window's first failure, by the
// panel's clock; the next failure then opens a new window from count 1.
void TestWebSessions::throttleWindowEnds()
{
    const QByteArray address = "192.0.2.120";
    // Every attempt comes from one address against boss; only the password varies.
    const auto attempt = [&](const QString& password) {
        return signInFrom(address, "boss", password).status;
    };
    for (int i = 0; i < 10; ++i)
        QCOMPARE(attempt("wrong password"), 401);
    QCOMPARE(attempt(kPassword), 429);
    // The attempts so far took far less than 50 seconds: still inside.
    moveClock(850);
    QCOMPARE(attempt(kPassword), 429);

    // At 1000 seconds the first window is over. This failure opens a new window at count 1, and
    // nine more lock it again, which makes 20 audited failures in all.
    moveClock(1000);
    QCOMPARE(attempt("wrong password"), 401);
    for (int i = 0; i < 9; ++i)
        QCOMPARE(attempt("wrong password"), 401);
    QCOMPARE(attempt(kPassword), 429);
    QCOMPARE(m_panel->sql("SELECT count(*) FROM kovo.audit_log WHERE action = 'login_failed' "
                          "AND ip = '192.0.2.120'"),
             QString("20"));

    // 2000 is more than 900 seconds past the second window's first failure at about 1000, so the
    // right password is accepted.
    moveClock(2000);
    QCOMPARE(attempt(kPassword), 200);
    // Resets the shift so that the later tests run on real time.
    moveClock(0);
}

// A customer's own sign-in between rounds of guesses at another login
// forgets only the failures against the customer's own name.
void TestWebSessions::successKeepsOtherNamesFailures()
{
    m_panel->addLogin("shop", kPassword, "customer");
    const QByteArray guesser = "192.0.2.140";
    for (int i = 0; i < 9; ++i)
        QCOMPARE(signInFrom(guesser, "boss", "wrong password").status, 401);
    // Signing in as "shop" leaves the nine failures against boss in place.
    QCOMPARE(signInFrom(guesser, "shop", kPassword).status, 200);
    // The tenth failure against boss locks the address, and after that even the right password for
    // either name gets 429.
    QCOMPARE(signInFrom(guesser, "boss", "wrong password").status, 401);
    QCOMPARE(signInFrom(guesser, "boss", kPassword).status, 429);
    QCOMPARE(signInFrom(guesser, "shop", kPassword).status, 429);

    // Failures against the customer's own name (in any case) are forgotten
    // by its success.
    const QByteArray forgetful = "192.0.2.141";
    for (int i = 0; i < 9; ++i)
        QCOMPARE(signInFrom(forgetful, "Shop", "wrong password").status, 401);
    // Success as "SHOP" clears the nine failures recorded against "Shop". This leaves room for
    // nine failures against boss, which stay under the limit of ten.
    QCOMPARE(signInFrom(forgetful, "SHOP", kPassword).status, 200);
    for (int i = 0; i < 9; ++i)
        QCOMPARE(signInFrom(forgetful, "boss", "wrong password").status, 401);
    QCOMPARE(signInFrom(forgetful, "boss", kPassword).status, 200);
}

// Every loopback address is the one local client, straight or through the
// proxy; the log keeps each real address.
void TestWebSessions::loopbackIsOneClient()
{
    for (int i = 2; i <= 11; ++i)
        QCOMPARE(signInLocal(QString("127.0.0.%1").arg(i), "boss", "wrong password"), 401);
    QVERIFY(m_panel->log().contains("login failed for boss from 127.0.0.11\n"));
    for (const char* source : {"127.0.0.12", "127.0.0.1", "127.1.2.3"})
        QCOMPARE(signInLocal(source, "boss", kPassword), 429);
    // Loopback addresses forwarded through the proxy, IPv6 ::1 included, count as the same client.
    QCOMPARE(signInFrom("127.0.0.13", "boss", kPassword).status, 429);
    QCOMPARE(signInFrom("::1", "boss", kPassword).status, 429);
    QTRY_VERIFY(m_panel->log().contains("login failed for ? from 127.0.0.12\n"));
    // Clients elsewhere are not held up.
    QCOMPARE(signInFrom("192.0.2.150", "boss", kPassword).status, 200);

    // 1000 seconds is past the 900-second window, so the loopback lock has ended.
    moveClock(1000);
    QCOMPARE(signInLocal("127.0.0.2", "boss", kPassword), 200);
    moveClock(0);
}

// Runs the slots without a GUI application; the .moc include below is needed because Q_OBJECT is
// declared in this .cpp file.
QTEST_GUILESS_MAIN(TestWebSessions)
#include "tst_web_sessions.moc"
