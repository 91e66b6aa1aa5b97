// Name, domain and key checks, account recognition, the PHP version, the
// exact pool and site texts and the web-server reload.
#include "AgentTest.h"
#include "support/Files.h"
#include "support/StandIns.h"
#include "agent/database/AccountSql.h"
#include "agent/users/Accounts.h"
#include "agent/accounts/HomeSetup.h"
#include "agent/web/SiteFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace kovo;

// Each slot with a _data partner runs once for every row that partner adds, and QFETCH reads the
// row's values by column name, so names and types must match between the pair.
class TestAccounts : public QObject {
    Q_OBJECT
private slots:
    void validUsername_data();
    void validUsername();
    void normalDomain_data();
    void normalDomain();
    void validKey_data();
    void validKey();
    void randomPassword();
    void accountRecognition();
    void checkExistingRefusals_data();
    void checkExistingRefusals();
    void phpVersion();
    void goldenTexts_data();
    void goldenTexts();
    void reloadWeb_data();
    void reloadWeb();
    void homeSetUpFollowsNoLink_data();
    void homeSetUpFollowsNoLink();
};

void TestAccounts::validUsername_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("valid");
    // Three characters is the shortest length accepted and sixteen the longest; the two- and
    // seventeen-character rows check the other side of each bound.
    QTest::newRow("three letters") << "abc" << true;
    QTest::newRow("sixteen characters") << "a234567890123456" << true;
    QTest::newRow("letters and digits") << "shop1" << true;
    QTest::newRow("two characters") << "ab" << false;
    QTest::newRow("seventeen characters") << "a2345678901234567" << false;
    QTest::newRow("leading digit") << "1shop" << false;
    QTest::newRow("upper case") << "Shop1" << false;
    QTest::newRow("hyphen") << "shop-1" << false;
    QTest::newRow("underscore") << "shop_1" << false;
    QTest::newRow("trailing line feed") << "shop1\n" << false;
    QTest::newRow("leading blank") << " shop1" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("non-ASCII letter") << "shöp1" << false;
    // Each reserved name gets a row of its own, named after it, so a failure shows which name was
    // accepted.
    for (const char* reserved : {"root", "admin", "www", "postgres", "kovodesk", "mail", "ftp",
                                 "nobody", "daemon", "backup"})
        QTest::newRow(reserved) << reserved << false;
    // Reserved names are refused only as whole names: a reserved name followed by a digit is still
    // valid.
    QTest::newRow("reserved name as prefix") << "backup1" << true;
}

void TestAccounts::validUsername()
{
    QFETCH(QString, name);
    QFETCH(bool, valid);
    QCOMPARE(hosting::validUsername(name), valid);
}

void TestAccounts::normalDomain_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << "example.com" << "example.com";
    // Whitespace at both ends, the trailing line feed included, is trimmed, the case lowered and
    // one leading www label dropped; the next row shows that only one is dropped.
    QTest::newRow("trimmed, lower case, www dropped") << "  WWW.Example.COM \n" << "example.com";
    QTest::newRow("two www labels keep one") << "www.www.example.com" << "www.example.com";
    QTest::newRow("www inside stays") << "shop.www.example.com" << "shop.www.example.com";
    QTest::newRow("hyphen inside labels") << "my-shop.co-op.example" << "my-shop.co-op.example";
    // Earlier labels may be all digits; only the last label must not start with a digit, as the
    // shop.4com row shows.
    QTest::newRow("digit labels before the last") << "1.2.example" << "1.2.example";
    // a.bc is the shortest form accepted. a.b fails at three characters, and shop.c fails on its
    // one-character last label.
    QTest::newRow("four characters") << "a.bc" << "a.bc";
    QTest::newRow("no dot") << "localhost" << "";
    QTest::newRow("three characters") << "a.b" << "";
    QTest::newRow("label starts with hyphen") << "-shop.example" << "";
    QTest::newRow("label ends with hyphen") << "shop-.example" << "";
    QTest::newRow("last label ends with hyphen") << "shop.example-" << "";
    QTest::newRow("last label starts with digit") << "shop.4com" << "";
    QTest::newRow("last label of one character") << "shop.c" << "";
    // An empty label is refused, and a trailing dot counts as one, so fully qualified names with a
    // final dot are refused too.
    QTest::newRow("empty label") << "shop..example" << "";
    QTest::newRow("trailing dot") << "shop.example." << "";
    QTest::newRow("underscore") << "my_shop.example" << "";
    // A line feed inside the name is refused rather than trimmed, because trimming reaches only
    // the ends.
    QTest::newRow("line feed inside") << "shop.example\nevil.example" << "";
    // 63 characters is the longest label accepted; the next row refuses 64.
    QTest::newRow("label of 63") << QString(63, 'a') + ".example" << QString(63, 'a') + ".example";
    QTest::newRow("label of 64") << QString(64, 'a') + ".example" << "";
    // 61+1+61+1+61+1+58 is 244, and ".example" adds 8 to make 252. One more letter reaches the
    // 253-character limit and two exceed it. The QCOMPARE keeps both rows on that boundary if the
    // pieces change.
    const QString long253 = QString(61, 'a') + "." + QString(61, 'b') + "." + QString(61, 'c') +
                            "." + QString(58, 'd') + ".example";
    QCOMPARE(long253.size(), 252);
    QTest::newRow("253 characters") << long253 + "s" << long253 + "s";
    QTest::newRow("254 characters") << long253 + "st" << "";
    // An empty result means refusal, so empty input and every refused row expect the same empty
    // string.
    QTest::newRow("empty") << "" << "";
}

void TestAccounts::normalDomain()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(hosting::normalDomain(input), expected);
}

void TestAccounts::validKey_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("valid");
    // A fixed key body; the rows cut it with left() or append padding and comments to probe the
    // length floor, the padding limit and the comment rules.
    const QString body = "AAAAC3NzaC1lZDI1NTE5AAAAIGtZ0Vd6rZg1b7mW1cA8sD0oQhQ3x5zqKZ0m3Yd3Jd9x";
    QTest::newRow("ed25519 with comment") << "ssh-ed25519 " + body + " me@laptop" << true;
    QTest::newRow("ed25519 without comment") << "ssh-ed25519 " + body << true;
    // Two trailing '=' are accepted here, while four are refused further down.
    QTest::newRow("rsa with padding") << "ssh-rsa " + body + "== rsa key" << true;
    QTest::newRow("ecdsa 256") << "ecdsa-sha2-nistp256 " + body << true;
    QTest::newRow("ecdsa 384") << "ecdsa-sha2-nistp384 " + body << true;
    QTest::newRow("ecdsa 521") << "ecdsa-sha2-nistp521 " + body << true;
    QTest::newRow("ecdsa 512") << "ecdsa-sha2-nistp512 " + body << false;
    QTest::newRow("security key ed25519") << "sk-ssh-ed25519@openssh.com " + body << true;
    QTest::newRow("security key ecdsa") << "sk-ecdsa-sha2-nistp256@openssh.com " + body << true;
    // Type names must match as literal text. A letter in place of the dot in openssh.com is
    // refused, which a pattern with an unescaped dot would let through.
    QTest::newRow("dot must be a dot") << "sk-ssh-ed25519@opensshXcom " + body << false;
    QTest::newRow("dss") << "ssh-dss " + body << false;
    // 39 key characters are refused and 40 accepted, so the key part needs at least 40.
    QTest::newRow("39 key characters") << "ssh-ed25519 " + body.left(39) << false;
    QTest::newRow("40 key characters") << "ssh-ed25519 " + body.left(40) << true;
    QTest::newRow("four equals") << "ssh-rsa " + body + "====" << false;
    // Fields are split by exactly one blank; two blanks, or a blank before the type, are refused.
    QTest::newRow("two blanks") << "ssh-ed25519  " + body << false;
    // A 200-character comment made of '~' is accepted. 201 characters, a tab or a non-ASCII letter
    // are refused.
    QTest::newRow("comment of 200") << "ssh-ed25519 " + body + " " + QString(200, '~') << true;
    QTest::newRow("comment of 201") << "ssh-ed25519 " + body + " " + QString(201, 'x') << false;
    QTest::newRow("comment with tab") << "ssh-ed25519 " + body + " a\tb" << false;
    QTest::newRow("non-ASCII comment") << "ssh-ed25519 " + body + " jörg" << false;
    QTest::newRow("trailing line feed") << "ssh-ed25519 " + body + "\n" << false;
    // Options before the key type are refused: the line must begin with the type itself.
    QTest::newRow("options before the type") << "from=\"x\" ssh-ed25519 " + body << false;
    QTest::newRow("leading blank") << " ssh-ed25519 " + body << false;
}

void TestAccounts::validKey()
{
    QFETCH(QString, line);
    QFETCH(bool, valid);
    QCOMPARE(hosting::validKey(line), valid);
}

void TestAccounts::randomPassword()
{
    // \A and \z anchor the whole string, so a trailing line feed fails the match, where $ would
    // still match before it.
    static const QRegularExpression form("\\A[A-Za-z0-9_-]{24}\\z");
    QSet<QString> seen;
    // All 500 draws must match the form and be distinct; any repeat would leave fewer than 500 in
    // the set.
    for (int i = 0; i < 500; ++i) {
        const QString p = hosting::randomPassword();
        QVERIFY2(form.match(p).hasMatch(), qPrintable(p));
        seen.insert(p);
    }
    QCOMPARE(seen.size(), 500);
}

void TestAccounts::accountRecognition()
{
    if (!test::isRoot())
        QSKIP("needs root to make users");
    test::HostAccounts host;
    // Accounts differ only in useradd's -c comment. isOurs must accept "Kovodesk account" with or
    // without a comma and domain, and refuse the lower-case variant, other comments, no comment
    // and a user that does not exist.
    const QString account = host.addUser({"-c", "Kovodesk account,shop.example"});
    const QString bare = host.addUser({"-c", "Kovodesk account"});
    const QString other = host.addUser({"-c", "Someone Else,room 4"});
    const QString lower = host.addUser({"-c", "kovodesk account,shop.example"});
    const QString plain = host.addUser();
    for (const QString& u : {account, bare, other, lower, plain})
        QVERIFY2(!u.isEmpty(), "useradd failed");

    QVERIFY(hosting::isOurs(account));
    QVERIFY(hosting::isOurs(bare));
    QVERIFY(!hosting::isOurs(other));
    QVERIFY(!hosting::isOurs(lower));
    QVERIFY(!hosting::isOurs(plain));
    QVERIFY(!hosting::isOurs(test::uniqueName()));

    QCOMPARE(hosting::domainOf(account), QString("shop.example"));
    QCOMPARE(hosting::domainOf(bare), QString());
    // domainOf returns the text after the comma whether or not the account is ours, so "room 4"
    // comes back for a user that isOurs refuses.
    QCOMPARE(hosting::domainOf(other), QString("room 4"));
    QCOMPARE(hosting::domainOf(plain), QString());
    QCOMPARE(hosting::domainOf(test::uniqueName()), QString());

    QString user;
    // An empty return means success, with the name written to *user. A refusal returns the message
    // and still writes the name.
    QCOMPARE(hosting::checkExisting({{"username", account}}, &user), QString());
    QCOMPARE(user, account);
    QCOMPARE(hosting::checkExisting({{"username", other}}, &user),
             QString("no Kovodesk account named '%1'").arg(other));
}

void TestAccounts::checkExistingRefusals_data()
{
    QTest::addColumn<QJsonValue>("username");
    QTest::addColumn<QString>("expected");
    // root exists but is not an account, so it is refused exactly like a missing user.
    QTest::newRow("root is reserved") << QJsonValue("root") << "no Kovodesk account named 'root'";
    QTest::newRow("missing user") << QJsonValue("kvtzz0000000") << "no Kovodesk account named 'kvtzz0000000'";
    // The message quotes at most 32 characters of the name, so 40 x's are shown as 32.
    QTest::newRow("long name cut to 32")
        << QJsonValue(QString(40, 'x')) << "no Kovodesk account named '" + QString(32, 'x') + "'";
    // A username that is not a string, or is absent, is quoted as empty.
    QTest::newRow("not a string") << QJsonValue(42) << "no Kovodesk account named ''";
    QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << "no Kovodesk account named ''";
}

void TestAccounts::checkExistingRefusals()
{
    QFETCH(QJsonValue, username);
    QFETCH(QString, expected);
    QJsonObject args;
    if (!username.isUndefined())
        args.insert("username", username);
    // user starts as "stale" to prove checkExisting overwrites it on refusal too. It must end as
    // username.toString(): empty for 42 and for Undefined, and the full 40 x's rather than the
    // quoted 32.
    QString user = "stale";
    QCOMPARE(hosting::checkExisting(args, &user), expected);
    QCOMPARE(user, username.toString());
}

void TestAccounts::phpVersion()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QDir dir(root.path());
    // Only versions with fpm/pool.d count: 8.10 has cli only, and 7.4 and 8.9 have fpm without
    // pool.d. So 8.3 wins over 8.1 here, and after pool.d is added 8.10 beats 8.3, which a plain
    // text comparison would not give.
    for (const char* p : {"8.1/fpm/pool.d", "8.3/fpm/pool.d", "8.10/cli", "7.4/fpm", "8.9/fpm"})
        QVERIFY(dir.mkpath(p));
    // 9.0 is a plain file, not a folder, so it must be skipped even though it is the highest
    // version.
    QFile notDir(dir.filePath("9.0"));
    QVERIFY(notDir.open(QIODevice::WriteOnly));
    notDir.close();
    QCOMPARE(hosting::phpVersion(root.path()), QString("8.3"));

    QVERIFY(dir.mkpath("8.10/fpm/pool.d"));
    QCOMPARE(hosting::phpVersion(root.path()), QString("8.10"));
    QCOMPARE(hosting::phpVersion(dir.filePath("missing")), QString());

    // With no argument the host's own folders are read. The result is only checked to have a pool
    // folder under /etc/php, and only when one is found.
    const QString installed = hosting::phpVersion();
    if (!installed.isEmpty())
        QVERIFY(QDir("/etc/php/" + installed + "/fpm/pool.d").exists());
    QCOMPARE(hosting::poolPath("8.2", "shop1"), QString("/etc/php/8.2/fpm/pool.d/kovo-shop1.conf"));
}

void TestAccounts::goldenTexts_data()
{
    QTest::addColumn<QString>("golden");
    QTest::addColumn<QString>("text");
    QTest::newRow("pool") << "pool-shop1.conf" << hosting::pool("shop1");
    QTest::newRow("site with PHP") << "site-php-shop1.conf"
                                   << hosting::vhost("shop1", "shop.example", true, false);
    QTest::newRow("site without PHP") << "site-plain-shop1.conf"
                                      << hosting::vhost("shop1", "shop.example", false, false);
    QTest::newRow("suspended site") << "site-suspended-shop1.conf"
                                    << hosting::vhost("shop1", "shop.example", false, true);
    // Suspension overrides PHP: a suspended site gives the same golden file whatever the PHP flag.
    QTest::newRow("suspended site ignores PHP")
        << "site-suspended-shop1.conf" << hosting::vhost("shop1", "shop.example", true, true);
}

void TestAccounts::goldenTexts()
{
    QFETCH(QString, golden);
    QFETCH(QString, text);
    // Golden files are read from the source tree named by KOVO_SOURCE_DIR.
    QFile f(qEnvironmentVariable("KOVO_SOURCE_DIR") + "/tests/agent/golden/" + golden);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The comparison is byte for byte on the UTF-8 text, so blanks, line endings and the final
    // newline must match the file.
    QCOMPARE(text.toUtf8(), f.readAll());
}

// Columns: PHP version, the call made to fail (empty: none), the result and
// the calls the stand-ins saw, in order.
void TestAccounts::reloadWeb_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QStringList>("calls");

    const QString test = "apache2ctl configtest";
    const QString apache = "systemctl reload apache2";
    // A version no PHP-FPM of this host runs: the stand-ins reload nothing,
    // so a running one would be waited for in vain.
    QTest::newRow("apache and php") << "8.9" << "" << "" << QStringList{test, apache, "systemctl reload php8.9-fpm"};
    QTest::newRow("apache only without a version") << "" << "" << "" << QStringList{test, apache};
    // A failed configtest stops everything after it. The error is the tool's name, "failed:", and
    // the first line of the fail file's text.
    QTest::newRow("bad configuration reloads nothing")
        << "8.2" << test << "apache2ctl failed: Syntax error on line 3" << QStringList{test};
    // A failed apache reload is reported as systemctl's failure, and PHP-FPM is then never
    // reloaded.
    QTest::newRow("failed apache reload skips php")
        << "8.2" << apache << "systemctl failed: Syntax error on line 3" << QStringList{test, apache};
    QTest::newRow("failed php reload")
        << "8.3" << "systemctl reload php8.3-fpm" << "systemctl failed: Syntax error on line 3"
        << QStringList{test, apache, "systemctl reload php8.3-fpm"};
}

void TestAccounts::reloadWeb()
{
    QFETCH(QString, version);
    QFETCH(QString, failing);
    QFETCH(QString, expected);
    QFETCH(QStringList, calls);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString log = dir.filePath("calls.log");
    const QString failFile = dir.filePath("fail");
    // The fail file names the failing call on its first line and its error text on the next; with
    // no file every call succeeds.
    if (!failing.isEmpty()) {
        QFile f(failFile);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write((failing + "\nSyntax error on line 3\n").toUtf8());
    }
    QString result;
    {
        const test::StandInScope standIns(
            test::StandIns().use("systemd").use("apache").log(log).fail(failFile).dry());
        result = hosting::reloadWeb(version);
    }

    QCOMPARE(result, expected);
    QCOMPARE(test::fileLines(log), calls);
}

namespace {

// "uid:gid mode" of a path itself, mode in octal.
QString statOf(const QString& path)
{
    struct stat st {};
    // lstat, not stat, so a link reports its own owner and mode instead of its target's. "-" marks
    // a path that does not exist.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("-");
    // Only the permission bits, setuid, setgid and sticky included, are kept, printed in octal; a
    // folder of mode 042750 shows as 2750.
    return QStringLiteral("%1:%2 %3").arg(st.st_uid).arg(st.st_gid).arg(st.st_mode & 07777, 0, 8);
}

} // namespace

void TestAccounts::homeSetUpFollowsNoLink_data()
{
    QTest::addColumn<QString>("link");
    QTest::newRow("no link") << "";
    // Each row names a path in the new home that is made a link to the decoy before setUpHome
    // runs.
    for (const char* path : {"public_html", "public_html/index.html", ".ssh", "tmp"})
        QTest::newRow(path) << path;
}

// Each path root changes in a new home, made a link to a file of root's
// beforehand: the file keeps its owner, mode and text.
void TestAccounts::homeSetUpFollowsNoLink()
{
    QFETCH(QString, link);
    // Root is needed to give the home away to other owners and to keep the decoy root's.
    if (::geteuid() != 0)
        QSKIP("needs root");
    QTemporaryDir dir;
    const QString home = dir.filePath("home");
    const QString decoy = dir.filePath("decoy");
    QVERIFY(QDir().mkpath(home));
    // The decoy is written by root with mode 600, so any chown, chmod or write through a link
    // would change what is checked below.
    QVERIFY(test::putFile(decoy, "root's\n"));
    QVERIFY(QFile::setPermissions(decoy, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    if (!link.isEmpty()) {
        // Parent folders are made first, so a nested path such as public_html/index.html can
        // itself be the link.
        QVERIFY(QDir().mkpath(QFileInfo(home + "/" + link).path()));
        QVERIFY(QFile::link(decoy, home + "/" + link));
    }
    // Plain numbers are passed; the expected states below check them as owner and groups.
    const uid_t uid = 65534;
    const gid_t gid = 65534;
    const gid_t web = 33;
    const QString error = hosting::setUpHome(home, "example.org", QString(), uid, gid, web);

    // Whatever the outcome, the decoy is unchanged: still 0:0 with mode 600 and the same text.
    QCOMPARE(statOf(decoy), QString("0:0 600"));
    QCOMPARE(test::fileText(decoy), QByteArray("root's\n"));
    // A link at index.html must be replaced, since lstat then sees a 65534:33 file of mode 644
    // rather than a link. A link where a folder belongs makes setUpHome return an error.
    if (link.isEmpty() || link == "public_html/index.html") {
        QCOMPARE(error, QString());
        // The home is 710 with group 33, so that group may pass through but not list it.
        // public_html is 2750: setgid, so files made there take group 33.
        const struct {
            const char* path;
            QString state;
        } expected[] = {
            {"", "65534:33 710"},
            {"/public_html", "65534:33 2750"},
            {"/public_html/index.html", "65534:33 644"},
            {"/.ssh", "65534:65534 700"},
            {"/tmp", "65534:65534 700"},
            {"/logs", "65534:65534 755"},
        };
        for (const auto& e : expected)
            QCOMPARE(statOf(home + e.path), e.state);
    } else {
        QVERIFY2(!error.isEmpty(), "a home with a link where a folder belongs is refused");
    }
}

QTEST_GUILESS_MAIN(TestAccounts)
#include "tst_accounts.moc"
