/*
 * Tests kovo::password: its PBKDF2-HMAC-SHA256 derivation, checked against a published vector and
 * against Python's hashlib; the stored form that hash() writes; and verify(). Stored strings have
 * the form `pbkdf2-sha256$count$salt$key`, with the salt and key in base64. verify() must reject
 * every malformed row, must read the iteration count from the string itself, and must compare
 * passwords as UTF-8 bytes with no Unicode normalisation.
 */
#include "common/Password.h"
#include "support/Program.h"

#include <QTest>

class TestPassword : public QObject {
    Q_OBJECT
private slots:
    void knownAnswer();
    void crossCheckWithPython();
    void hashFormat();
    void malformed_data();
    void malformed();
    void otherIterationCount();
    void utf8Bytes();
};

void TestPassword::knownAnswer()
{
    // RFC 7914, section 11: PBKDF2-HMAC-SHA256("passwd", "salt", 1); the first
    // block does not depend on the requested length.
    QCOMPARE(kovo::password::derive("passwd", "salt", 1).toHex(),
             QByteArray("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"));
}

void TestPassword::crossCheckWithPython()
{
    // Non-ASCII text, so the check also covers how both sides encode the password into UTF-8
    // bytes.
    const QString plain = QStringLiteral("Grüße, Wörld € 123");
    const QByteArray salt = QByteArray::fromHex("00ff10203040506070809aabbccddeef");
    QByteArray out;
    // The script fixes 310000 iterations and a 32-byte key, so this check holds only while
    // kIterations derives the same way; the salt is passed as hex.
    QCOMPARE(kovo::test::runProgram("python3",
                                    {"-c",
                                     "import hashlib,sys;"
                                     "print(hashlib.pbkdf2_hmac('sha256', sys.argv[1].encode('utf-8'),"
                                     " bytes.fromhex(sys.argv[2]), 310000, 32).hex())",
                                     plain, QString::fromLatin1(salt.toHex())},
                                    &out, nullptr, QByteArray(), QStringList(), 60000),
             0);
    // Drops the newline that Python's print adds, leaving only the hex digest.
    const QByteArray expected = out.trimmed();
    QCOMPARE(kovo::password::derive(plain, salt, kovo::password::kIterations).toHex(), expected);
}

void TestPassword::hashFormat()
{
    const QString a = kovo::password::hash("correct horse battery");
    const QString b = kovo::password::hash("correct horse battery");
    // 90 characters = "pbkdf2-sha256" (13) + "$" + "310000" (6) + "$" + 24 salt characters (16
    // bytes in base64) + "$" + 44 key characters (32 bytes in base64).
    QCOMPARE(a.size(), 90);
    QVERIFY(a.startsWith("pbkdf2-sha256$310000$"));
    const QStringList parts = a.split('$');
    QCOMPARE(parts.size(), 4);
    QCOMPARE(parts.at(2).size(), 24);
    QCOMPARE(parts.at(3).size(), 44);
    // Two hashes of the same password differ, so each call draws a new salt, yet both verify.
    QVERIFY(a != b);
    QVERIFY(kovo::password::verify("correct horse battery", a));
    QVERIFY(kovo::password::verify("correct horse battery", b));
    QVERIFY(!kovo::password::verify("correct horse batterY", a));
    // An empty password still gives a usable hash, and a single space must not match it.
    const QString empty = kovo::password::hash(QString());
    QVERIFY(kovo::password::verify(QString(), empty));
    QVERIFY(!kovo::password::verify(" ", empty));
}

void TestPassword::malformed_data()
{
    QTest::addColumn<QString>("stored");
    // A fixed 16-byte salt and only 1000 iterations keep each row cheap; each row breaks exactly
    // one part of an otherwise valid string.
    const QByteArray salt = "0123456789abcdef";
    const QString s64 = QString::fromLatin1(salt.toBase64());
    const QString k64 = QString::fromLatin1(kovo::password::derive("pw", salt, 1000).toBase64());
    const QString shortKey = QString::fromLatin1(
        kovo::password::derive("pw", salt, 1000).left(16).toBase64());

    QTest::newRow("three parts") << QString("pbkdf2-sha256$1000$" + s64);
    QTest::newRow("five parts") << QString("pbkdf2-sha256$1000$" + s64 + "$" + k64 + "$");
    QTest::newRow("upper-case tag") << QString("PBKDF2-SHA256$1000$" + s64 + "$" + k64);
    QTest::newRow("count zero") << QString("pbkdf2-sha256$0$" + s64 + "$" + k64);
    QTest::newRow("negative count") << QString("pbkdf2-sha256$-1000$" + s64 + "$" + k64);
    // 4294968296 is 2^32 + 1000; cut to 32 bits it would wrap to 1000 and match the key, so the
    // count must be rejected instead.
    QTest::newRow("count too big") << QString("pbkdf2-sha256$4294968296$" + s64 + "$" + k64);
    QTest::newRow("count not decimal") << QString("pbkdf2-sha256$1e3$" + s64 + "$" + k64);
    // A key of 16 bytes where 32 are derived: a prefix of the right key must not be accepted.
    QTest::newRow("key too short") << QString("pbkdf2-sha256$1000$" + s64 + "$" + shortKey);
    QTest::newRow("empty") << QString();
}

void TestPassword::malformed()
{
    QFETCH(QString, stored);
    QVERIFY(!kovo::password::verify("pw", stored));
}

void TestPassword::otherIterationCount()
{
    const QByteArray salt = "0123456789abcdef";
    // A count of 1000 differs from the one hash() writes, so verify() succeeds here only if it
    // derives with the count taken from the string.
    const QString stored = "pbkdf2-sha256$1000$" + QString::fromLatin1(salt.toBase64()) + "$"
                           + QString::fromLatin1(kovo::password::derive("pw", salt, 1000).toBase64());
    QVERIFY(kovo::password::verify("pw", stored));
    QVERIFY(!kovo::password::verify("pW", stored));
}

void TestPassword::utf8Bytes()
{
    // "é" precomposed and as "e" plus a combining accent are different bytes.
    const QString composed = QString::fromUtf8("caf\xc3\xa9");
    // The same visible word as different code points; verify() compares bytes, so the decomposed
    // form must fail.
    const QString decomposed = QString::fromUtf8("cafe\xcc\x81");
    const QString stored = kovo::password::hash(composed);
    QVERIFY(kovo::password::verify(composed, stored));
    QVERIFY(!kovo::password::verify(decomposed, stored));
}

QTEST_GUILESS_MAIN(TestPassword)
#include "tst_password.moc"
