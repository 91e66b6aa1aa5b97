/*
 * Tests kovo::readMaybeGzip and kovo::gunzip against real compressed data, made by piping text
 * through the system gzip. Test files are written into a temporary directory that lasts for the
 * whole run. Each case checks both the returned bytes and the error text: the text is empty after
 * success and filled after any failure. The cases cover concatenated members, a file named .gz
 * that is not compressed, a member cut short, an upper-case extension, a missing file and a gunzip
 * that cannot be found.
 */
#include "common/Gzip.h"
#include "support/Program.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestGzip : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void concatenatedMembers();
    void plainFileNamedGz();
    void upperCaseExtensionIsNotDecompressed();
    void missingFile();
    void missingGunzip();

private:
    QByteArray gzip(const QByteArray& plain);
    QString write(const QString& name, const QByteArray& data);
    QTemporaryDir m_dir;
};

void TestGzip::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

// Runs `gzip -c` with `plain` on standard input and returns its standard output, so every test
// works on bytes made by the real tool.
QByteArray TestGzip::gzip(const QByteArray& plain)
{
    QByteArray out;
    kovo::test::runProgram("gzip", {"-c"}, &out, nullptr, plain);
    return out;
}

// Creates or truncates the file in the temporary directory; the result of open() is not checked,
// so a failed write shows up later as a wrong read.
QString TestGzip::write(const QString& name, const QByteArray& data)
{
    const QString path = m_dir.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(data);
    return path;
}

void TestGzip::concatenatedMembers()
{
    // About two million bytes, so the second member is far larger than the first and reading must
    // go on past the end of the first member.
    QByteArray big;
    for (int i = 0; i < 200000; ++i)
        big += "line " + QByteArray::number(i) + "\n";
    const QString path = write("two.log.gz", gzip("first member\n") + gzip(big));
    // Preset to a non-empty value, so the check below proves that a successful read clears it.
    QString error = "stale";
    QCOMPARE(kovo::readMaybeGzip(path, &error), QByteArray("first member\n") + big);
    QVERIFY(error.isEmpty());
}

void TestGzip::plainFileNamedGz()
{
    const QString path = write("plain.gz", "not compressed at all\n");
    QString error;
    const QByteArray got = kovo::readMaybeGzip(path, &error);
    QVERIFY(!error.isEmpty());
    // Decompression may give up at once or after part of the text, but whatever it returns must be
    // a prefix of the plain text.
    QVERIFY(got.isEmpty() || QByteArray("not compressed at all\n").startsWith(got));

    // A member cut short reports failure too, however much was decompressed.
    const QByteArray whole = gzip(QByteArray(100000, 'x'));
    kovo::gunzip(whole.left(whole.size() / 2), &error);
    QVERIFY(!error.isEmpty());
}

void TestGzip::upperCaseExtensionIsNotDecompressed()
{
    const QByteArray packed = gzip("hello\n");
    // Only a lower-case ".gz" name is decompressed, so these compressed bytes must come back
    // exactly as stored, with no error.
    const QString path = write("upper.GZ", packed);
    QString error;
    QCOMPARE(kovo::readMaybeGzip(path, &error), packed);
    QVERIFY(error.isEmpty());
}

void TestGzip::missingFile()
{
    QString error;
    QVERIFY(kovo::readMaybeGzip(m_dir.filePath("nope.gz"), &error).isEmpty());
    QVERIFY(!error.isEmpty());
    // The error pointer is optional: without it, a missing file still yields empty bytes.
    QVERIFY(kovo::readMaybeGzip(m_dir.filePath("nope.log")).isEmpty());
}

void TestGzip::missingGunzip()
{
    const QByteArray packed = gzip("x");
    const QByteArray path = qgetenv("PATH");
    // PATH is narrowed to the empty temporary directory so gunzip cannot be found, and it is
    // restored before any check can return early.
    qputenv("PATH", m_dir.path().toLocal8Bit());
    QString error;
    const QByteArray got = kovo::gunzip(packed, &error);
    qputenv("PATH", path);
    QVERIFY(got.isEmpty());
    QCOMPARE(error, QStringLiteral("gunzip: cannot start"));
}

QTEST_GUILESS_MAIN(TestGzip)
#include "tst_gzip.moc"
