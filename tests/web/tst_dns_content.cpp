// Records as typed in the panel: owner names, and each type's content rule
// with the form it is stored in.
#include "web/DnsContent.h"

#include <QTest>

using kovo::dns::RecordType;

namespace {

// Rows: the input and the stored form, or an empty stored form for a refusal.
void columns()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("stored");
}

// Runs the current data row against one record type. On acceptance, content() returns an empty
// hint and writes the stored form. On refusal it returns the type's hint and leaves out alone,
// which the sentinel in out detects.
void checkRow(const char* typeName)
{
    QFETCH(QString, input);
    QFETCH(QString, stored);
    const RecordType* type = kovo::dns::recordType(QString::fromLatin1(typeName));
    QVERIFY(type);
    QString out = QStringLiteral("<untouched>");
    const QString hint = kovo::dns::content(*type, input, &out);
    if (stored.isEmpty()) {
        QCOMPARE(hint, QString::fromLatin1(type->hint));
        QCOMPARE(out, QStringLiteral("<untouched>"));
    } else {
        QCOMPARE(hint, QString());
        QCOMPARE(out, stored);
    }
}

QString quoted(const QString& s)
{
    return QLatin1Char('"') + s + QLatin1Char('"');
}

} // namespace

class TestDnsContent : public QObject {
    Q_OBJECT
private slots:
    void types();
    void ownerName_data();
    void ownerName();
    void a_data();
    void a() { checkRow("A"); }
    void aaaa_data();
    void aaaa() { checkRow("AAAA"); }
    void cname_data();
    void cname() { checkRow("CNAME"); }
    // NS content follows the same rules as CNAME, so it reuses those rows.
    void ns_data() { cname_data(); }
    void ns() { checkRow("NS"); }
    void mx_data();
    void mx() { checkRow("MX"); }
    void srv_data();
    void srv() { checkRow("SRV"); }
    void txt_data();
    void txt() { checkRow("TXT"); }
    void caa_data();
    void caa() { checkRow("CAA"); }
};

void TestDnsContent::types()
{
    QStringList names;
    for (const RecordType& t : kovo::dns::kTypes)
        names.append(QLatin1String(t.name));
    // Fixes both the set of types and their order in kTypes.
    QCOMPARE(names, QStringList({"A", "AAAA", "CNAME", "MX", "TXT", "NS", "SRV", "CAA"}));
    QVERIFY(!kovo::dns::recordType("SOA"));
    QVERIFY(!kovo::dns::recordType("mx")); // callers upper-case first
}

void TestDnsContent::ownerName_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("owner");
    // Empty and @ name the zone itself; other names are trimmed, lower-cased and completed with
    // the zone.
    QTest::newRow("empty") << "" << "example.com";
    QTest::newRow("at") << " @ " << "example.com";
    QTest::newRow("relative") << " WWW " << "www.example.com";
    QTest::newRow("underscore") << "_dmarc" << "_dmarc.example.com";
    QTest::newRow("wildcard") << "*" << "*.example.com";
    QTest::newRow("wildcard below") << "*.shop" << "*.shop.example.com";
    QTest::newRow("inner wildcard") << "a.*" << "";
    QTest::newRow("absolute with dot") << "www.example.com." << "www.example.com";
    QTest::newRow("absolute without dot") << "Www.Example.com" << "www.example.com";
    QTest::newRow("the zone typed") << "example.com." << "example.com";
    // A trailing dot does not make a name outside the zone absolute: the zone is still appended.
    QTest::newRow("outside gets the zone") << "mail.other.org." << "mail.other.org.example.com";
    // badexample.com ends in example.com but not at a label boundary, so it is still relative.
    QTest::newRow("suffix is no parent") << "badexample.com" << "badexample.com.example.com";
    QTest::newRow("blank inside") << "a b" << "";
    QTest::newRow("hyphen first") << "-x" << "";
    QTest::newRow("two dots") << "a..b" << "";
    // Each label stays within 63. The name, though, is 63+63+63+60 letters and three dots, 252
    // characters, and with .example.com appended it reaches 264, so the total length is what
    // refuses it.
    QTest::newRow("too long") << QString(63, 'a') + '.' + QString(63, 'b') + '.'
            + QString(63, 'c') + '.' + QString(60, 'd')
                              << "";
}

void TestDnsContent::ownerName()
{
    QFETCH(QString, input);
    QFETCH(QString, owner);
    QCOMPARE(kovo::dns::recordName("example.com", input), owner);
}

void TestDnsContent::a_data()
{
    columns();
    // Only four decimal octets of 0 to 255 without leading zeros are taken, after trimming.
    // Shortened, hexadecimal and multiple forms are refused.
    QTest::newRow("plain") << "203.0.113.10" << "203.0.113.10";
    QTest::newRow("blanks around") << "  198.51.100.7 " << "198.51.100.7";
    QTest::newRow("octet too big") << "203.0.113.256" << "";
    QTest::newRow("short form") << "10.1" << "";
    QTest::newRow("one number") << "1" << "";
    QTest::newRow("leading zero") << "203.0.113.010" << "";
    QTest::newRow("hexadecimal") << "0x7f.0.0.1" << "";
    QTest::newRow("zeros and maxima") << "0.0.255.255" << "0.0.255.255";
    QTest::newRow("ipv6") << "2001:db8::10" << "";
    QTest::newRow("name") << "www.example.com" << "";
    QTest::newRow("two addresses") << "203.0.113.1 203.0.113.2" << "";
    QTest::newRow("empty") << "" << "";
}

void TestDnsContent::aaaa_data()
{
    columns();
    QTest::newRow("compressed") << "2001:db8::10" << "2001:db8::10";
    // The stored form is the compressed lower-case one, so a fully written address comes back as
    // 2001:db8::10. Zone ids are refused.
    QTest::newRow("canonical form") << "2001:0DB8:0000:0000:0000:0000:0000:0010" << "2001:db8::10";
    QTest::newRow("ipv4") << "203.0.113.10" << "";
    QTest::newRow("with scope") << "fe80::1%eth0" << "";
    QTest::newRow("bad group") << "2001:db8::g" << "";
    QTest::newRow("empty") << "" << "";
}

void TestDnsContent::cname_data()
{
    columns();
    // Targets are trimmed, lower-cased and lose the trailing dot. A single label passes; a
    // wildcard or the bare root does not.
    QTest::newRow("name") << " Target.Example.NET. " << "target.example.net";
    QTest::newRow("one label") << "localhost" << "localhost";
    QTest::newRow("wildcard") << "*.example.net" << "";
    QTest::newRow("root") << "." << "";
    QTest::newRow("two names") << "a.example.net b.example.net" << "";
    QTest::newRow("empty") << "" << "";
}

void TestDnsContent::mx_data()
{
    columns();
    // Priorities run 0 to 65535 and lose leading zeros. The server is normalised like a CNAME
    // target, except that a lone dot (a null MX) is kept.
    QTest::newRow("normalised") << "10  Mail.Example.COM." << "10 mail.example.com";
    QTest::newRow("null mx") << "0 ." << "0 .";
    QTest::newRow("leading zeros") << "010 mx.example.com" << "10 mx.example.com";
    QTest::newRow("highest") << "65535 mx.example.com" << "65535 mx.example.com";
    QTest::newRow("priority too big") << "70000 mx.example.com" << "";
    QTest::newRow("negative") << "-1 mx.example.com" << "";
    QTest::newRow("no priority") << "mx.example.com" << "";
    QTest::newRow("three fields") << "10 mx.example.com extra" << "";
    QTest::newRow("bad server") << "10 mx!.example.com" << "";
}

void TestDnsContent::srv_data()
{
    columns();
    // Priority, weight and port come first, then the target. Unlike MX, a lone dot is refused, and
    // a port of 70000 exceeds 65535.
    QTest::newRow("plain") << "10 5 5060 SIP.Example.com." << "10 5 5060 sip.example.com";
    QTest::newRow("zeros") << "0 0 1 sip.example.com" << "0 0 1 sip.example.com";
    QTest::newRow("dot target") << "0 0 0 ." << "";
    QTest::newRow("port too big") << "10 5 70000 sip.example.com" << "";
    QTest::newRow("weight not a number") << "10 x 5060 sip.example.com" << "";
    QTest::newRow("three fields") << "10 5 sip.example.com" << "";
    QTest::newRow("five fields") << "10 5 5060 sip.example.com x" << "";
}

void TestDnsContent::txt_data()
{
    columns();
    // Unquoted text is trimmed, its backslashes and quotes escaped, and it is wrapped in quotes.
    // Text already in quotes is stored as typed.
    QTest::newRow("spf") << "v=spf1 -all" << quoted("v=spf1 -all");
    QTest::newRow("trimmed") << "  hello  " << quoted("hello");
    QTest::newRow("already quoted") << "\"a\" \"b\"" << "\"a\" \"b\"";
    QTest::newRow("escapes") << "say \"hi\" \\o/" << quoted("say \\\"hi\\\" \\\\o/");
    // Long text is cut into quoted pieces of at most 250 bytes: 600 letters give 250, 250 and 100.
    QTest::newRow("600 characters")
        << QString(600, 'a')
        << quoted(QString(250, 'a')) + ' ' + quoted(QString(250, 'a')) + ' '
            + quoted(QString(100, 'a'));
    // The 250th escaped character would be the backslash of \": the pair
    // opens the next piece.
    QTest::newRow("escape pair not cut")
        << QString(249, 'a') + "\"b"
        << quoted(QString(249, 'a')) + ' ' + quoted("\\\"b");
    // Pieces count UTF-8 bytes and never cut a character.
    QTest::newRow("two-byte characters")
        << QString(200, QChar(0xe9))
        << quoted(QString(125, QChar(0xe9))) + ' ' + quoted(QString(75, QChar(0xe9)));
    // Three bytes each: 83 characters fill 249 bytes and an 84th would make 252, so 17 move on.
    QTest::newRow("three-byte characters")
        << QString(100, QChar(0x20ac))
        << quoted(QString(83, QChar(0x20ac))) + ' ' + quoted(QString(17, QChar(0x20ac)));
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");
    // Four bytes each: 62 characters fill 248 bytes, and the remaining 8 form the second piece.
    QTest::newRow("four-byte characters")
        << smile.repeated(70) << quoted(smile.repeated(62)) + ' ' + quoted(smile.repeated(8));
    // 249 letters plus the two bytes of é would make 251, so é opens the second piece.
    QTest::newRow("character at the edge")
        << QString(249, 'a') + QChar(0xe9) << quoted(QString(249, 'a')) + ' ' + quoted(QChar(0xe9));
    QStringList sixteen;
    for (int i = 0; i < 16; ++i)
        sixteen.append(quoted(QString(250, 'x')));
    // 4000 letters fill sixteen pieces of 250 exactly. One more is refused, as are empty and
    // blank-only text.
    QTest::newRow("4000 characters") << QString(4000, 'x') << sixteen.join(' ');
    QTest::newRow("4001 characters") << QString(4001, 'x') << "";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("blanks only") << "   " << "";
}

void TestDnsContent::caa_data()
{
    columns();
    // Flags run 0 to 255, and the tag is lower-cased and must be known. A bare value is quoted
    // with its inner blanks kept and outer ones trimmed, and a quote inside a quoted value is
    // refused.
    QTest::newRow("quoted value") << "0 ISSUE  \"letsencrypt.org\""
                                  << "0 issue \"letsencrypt.org\"";
    QTest::newRow("bare value") << "128 issuewild ca.example.net" << "128 issuewild \"ca.example.net\"";
    QTest::newRow("value with blanks") << "0 iodef  mailto:a@example.com  x "
                                       << "0 iodef \"mailto:a@example.com  x\"";
    QTest::newRow("empty value") << "0 issue \"\"" << "0 issue \"\"";
    QTest::newRow("quote inside") << "0 issue \"a\"b\"" << "";
    QTest::newRow("flags too big") << "256 issue \"ca.example.net\"" << "";
    QTest::newRow("unknown tag") << "0 issuer \"ca.example.net\"" << "";
    QTest::newRow("two fields") << "0 issue" << "";
}

QTEST_GUILESS_MAIN(TestDnsContent)
#include "tst_dns_content.moc"
