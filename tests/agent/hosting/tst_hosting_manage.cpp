// Keys, database password, read-only database and usage of a live account.
#include "hosting/HostTest.h"
#include "support/Files.h"

#include "support/TestDb.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

using namespace kovo::test;

namespace {

// Builds a distinct, well-formed key line for index i: the number is padded on the left with 'B'
// to 40 characters, so every key has the same length, and the comment is "key" plus i; key(7) ends
// in thirty-nine 'B's, then "7 key7".
QString key(int i)
{
    return QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI%1 key%2")
        .arg(QString::number(i).rightJustified(40, 'B'))
        .arg(i);
}

// Joins keys from to from+count-1 with single newlines and no trailing newline; keys(1, 50) gives
// the fifty lines that the "fifty" row expects back, with one newline added.
QString keys(int from, int count)
{
    QStringList list;
    for (int i = from; i < from + count; ++i)
        list << key(i);
    return list.join('\n');
}

// Error expected for a refused line; %1 is the 1-based line number in the submitted text, counting
// comment and blank lines too.
const QString kBadLine = QStringLiteral("line %1 is not an SSH public key (ssh-ed25519 AAAA… comment)");

// What a file or tree takes on the disk: its allocated blocks, each file
// once however many links it has.
qint64 diskBytes(const QString& path)
{
    // Keyed on device and inode, so a file with several hard links is counted once.
    QSet<QPair<dev_t, ino_t>> seen;
    qint64 total = 0;
    const auto add = [&](const QString& entry) {
        struct stat st {};
        // lstat does not follow symbolic links, so a link counts its own blocks and never its
        // target's; an entry that fails to stat is skipped.
        if (::lstat(QFile::encodeName(entry).constData(), &st) == 0 && !seen.contains({st.st_dev, st.st_ino})) {
            seen.insert({st.st_dev, st.st_ino});
            // st_blocks counts 512-byte units whatever the file system's block size, so a one-byte
            // file on a 4 KiB-block file system adds 8 × 512 = 4096.
            total += qint64(st.st_blocks) * 512;
        }
    };
    add(path);
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        add(it.next());
    return total;
}

} // namespace

// Slots run in declaration order and share one agent and one account, so later tests depend on
// earlier ones: resetDbPassword replaces m_password for the database tests after it.
class TestHostingManage : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void setKeys_data();
    void setKeys();
    void keysFolderMadeAgain();
    void keysFileRefused_data();
    void keysFileRefused();
    void getKeysReadsAtMost256KiB();
    void resetDbPassword();
    void readOnlyEndsOpenSessions();
    void usageWithoutQuotas();
    void usageFromQuotaReport();

private:
    QString keysPath() const { return m_account->home() + "/.ssh/authorized_keys"; }
    // args is taken by value, so adding username leaves the caller's object untouched; calls for
    // any other account go to m_agent directly.
    QJsonObject request(const QString& cmd, QJsonObject args = QJsonObject()) const
    {
        args.insert("username", m_account->user);
        return m_agent->request(cmd, args);
    }
    bool openSession(Program* session) const { return kovo::test::openSession(session, m_account->user, m_password); }

    std::unique_ptr<HostAgent> m_agent;
    std::unique_ptr<TestAccount> m_account;
    // Created by the first keysFileRefused row that needs a second account, then reused by later
    // rows.
    std::unique_ptr<TestAccount> m_other;
    QString m_password;
};

void TestHostingManage::initTestCase()
{
    requireWebServices();
    sweepLeftovers();
    m_agent = std::make_unique<HostAgent>();
    QVERIFY(m_agent->running());
    m_account = std::make_unique<TestAccount>();
    const QJsonObject created = createAccount(*m_agent, *m_account);
    KOVO_VERIFY_OK(created);
    m_password = created.value("dbPassword").toString();
}

void TestHostingManage::cleanupTestCase()
{
    m_other.reset();
    m_account.reset();
    m_agent.reset();
}

void TestHostingManage::setKeys_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("count");  // -1: refused
    QTest::addColumn<QString>("result");  // the file, or the error

    // An empty submission is accepted with count 0 and still leaves a file holding one newline.
    QTest::newRow("nothing") << QString() << 0 << "\n";
    // CR is stripped, comment and blank lines are dropped and surrounding spaces trimmed, so only
    // the two keys come back, each ending in a newline.
    QTest::newRow("windows line ends, comments, blanks")
        << "# laptop\r\n" + key(1) + "\r\n\r\n#old\n   " + key(2) + "  \n" << 2
        << key(1) + "\n" + key(2) + "\n";
    QTest::newRow("fifty") << keys(1, 50) << 50 << keys(1, 50) + "\n";
    // The short key is the third line ("# one", the blank, then it), so comments and blanks count
    // toward the line number.
    QTest::newRow("bad line counted with comments and blanks")
        << "# one\n\nssh-ed25519 AAAAshort\n" + key(1) << -1 << kBadLine.arg(3);
    QTest::newRow("fifty-one") << keys(1, 51) << -1 << "at most 50 keys";
    // 52 lines with the bad one last: the bad-line error wins over the over-50 error, so lines are
    // checked before the number of keys.
    QTest::newRow("bad line before the count") << keys(1, 51) + "\nnot a key" << -1 << kBadLine.arg(52);
}

void TestHostingManage::setKeys()
{
    QFETCH(QString, text);
    QFETCH(int, count);
    QFETCH(QString, result);
    // Seeds a known one-key file so that a refused row can prove the file was left byte for byte
    // as it was.
    KOVO_VERIFY_OK(request("hosting.setKeys", {{"keys", key(99)}}));
    const QByteArray before = fileText(keysPath());

    const QJsonObject reply = request("hosting.setKeys", {{"keys", text}});
    if (count < 0) {
        QCOMPARE(reply.value("error").toString(), result);
        QCOMPARE(fileText(keysPath()), before);
        return;
    }
    KOVO_VERIFY_OK(reply);
    QCOMPARE(reply.value("count").toInt(), count);
    QCOMPARE(QString::fromUtf8(fileText(keysPath())), result);
    const QString user = m_account->user;
    // The written file must belong to the account, user and group, with mode 600, whichever row
    // wrote it.
    QCOMPARE(ownerMode(keysPath()), user + ":" + user + " 600");
    // getKeys must return exactly what was written, trailing newline included.
    QCOMPARE(request("hosting.getKeys").value("keys").toString(), result);
}

void TestHostingManage::keysFolderMadeAgain()
{
    const QString user = m_account->user;
    QVERIFY(must("rm", {"-rf", m_account->home() + "/.ssh"}));
    // With the folder gone, getKeys still succeeds and reports empty key text rather than an
    // error.
    QCOMPARE(request("hosting.getKeys"), (QJsonObject{{"ok", true}, {"keys", ""}}));
    // A missing folder is made again, the user's and closed.
    KOVO_VERIFY_OK(request("hosting.setKeys", {{"keys", key(7)}}));
    QCOMPARE(ownerMode(m_account->home() + "/.ssh"), user + ":" + user + " 700");
    QCOMPARE(ownerMode(keysPath()), user + ":" + user + " 600");
    QCOMPARE(fileText(keysPath()), (key(7) + "\n").toUtf8());
}

// Whatever the account puts in place of its keys file, the agent reads and
// writes nothing through it, never waits on it, and goes on serving.
void TestHostingManage::keysFileRefused_data()
{
    QTest::addColumn<QString>("planted");
    QTest::newRow("FIFO") << "fifo";
    QTest::newRow("link to root's file") << "root";
    QTest::newRow("link to another account's keys") << "other";
    QTest::newRow("link to a device") << "/dev/zero";
    QTest::newRow("device node") << "node";
}

void TestHostingManage::keysFileRefused()
{
    QFETCH(QString, planted);
    const QString user = m_account->user;
    const QString path = keysPath();
    // Clears the real file so the plant can take its name; its absence is fine if an earlier row
    // already removed it.
    QVERIFY(QFile::remove(path) || !QFileInfo::exists(path));
    // The destructor removes whatever was planted even when a QVERIFY returns early, so the next
    // row and later tests start without it.
    struct Unplant {
        QString path;
        ~Unplant() { QFile::remove(path); }
    } unplant{path};

    QTemporaryDir rootDir;
    QString target;
    QByteArray targetText;
    if (planted == "fifo") {
        // Made by the account itself through runuser, so the FIFO belongs to the user.
        QVERIFY(must("runuser", {"-u", user, "--", "mkfifo", path}));
    } else if (planted == "node") {
        QVERIFY(must("mknod", {path, "c", "1", "5"}));
        // mknod runs as the test's own user, so the node is then handed to the account.
        QVERIFY(must("chown", {user + ":" + user, path}));
    } else {
        if (planted == "root") {
            target = rootDir.filePath("secret");
            targetText = "root's secret\n";
            QVERIFY(putFile(target, targetText));
            QVERIFY(QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner));
        } else if (planted == "other") {
            if (!m_other) {
                m_other = std::make_unique<TestAccount>();
                KOVO_VERIFY_OK(createAccount(*m_agent, *m_other));
                KOVO_VERIFY_OK(m_agent->request("hosting.setKeys", {{"username", m_other->user}, {"keys", key(5)}}));
            }
            target = m_other->home() + "/.ssh/authorized_keys";
            targetText = (key(5) + "\n").toUtf8();
        } else {
            target = planted;
        }
        // The symlink is made as the account, so the link itself is owned by the user.
        QVERIFY(must("runuser", {"-u", user, "--", "ln", "-s", target, path}));
    }
    const QFileInfo before(path);
    const QString beforeMode = ownerMode(path);
    // A reader on the FIFO, so that a write would not even block: it would land here.
    int fifo = -1;
    if (planted == "fifo")
        QVERIFY((fifo = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK)) >= 0);

    // getKeys and setKeys must both fail with this same reply.
    const QJsonObject refused{{"ok", false}, {"error", "runuser failed: " + path + " is not a regular file"}};
    QCOMPARE(request("hosting.getKeys"), refused);
    // A ping answered after each request shows the agent was not left blocked on the planted file.
    QCOMPARE(m_agent->request("ping").value("ok"), QJsonValue(true));
    QCOMPARE(request("hosting.setKeys", {{"keys", key(8)}}), refused);
    QCOMPARE(m_agent->request("ping").value("ok"), QJsonValue(true));

    // Left as planted; nothing read from it or written through it.
    const QFileInfo after(path);
    QCOMPARE(after.isSymLink(), before.isSymLink());
    QCOMPARE(after.isFile(), before.isFile());
    QCOMPARE(ownerMode(path), beforeMode);
    if (fifo >= 0) {
        char byte = 0;
        // Had the agent written, the byte would be read here; with no writer ever having written,
        // the nonblocking read sees end of file and returns 0.
        QCOMPARE(::read(fifo, &byte, 1), ssize_t(0)); // nothing written, no writer open
        ::close(fifo);
        QVERIFY(!after.isSymLink() && !after.isFile() && after.exists());
    }
    // Only the "root" and "other" rows have content to check; the /dev/zero row has a target but
    // empty targetText, and the fifo and node rows have neither.
    if (!target.isEmpty() && !targetText.isEmpty()) {
        QCOMPARE(after.symLinkTarget(), target);
        QCOMPARE(fileText(target), targetText);
    }
}

void TestHostingManage::getKeysReadsAtMost256KiB()
{
    // 300000 bytes exceeds 262144 (256 KiB), so the reply must be exactly the first 262144 bytes.
    const QByteArray big(300000, 'k');
    QVERIFY(putFile(keysPath(), big));
    QCOMPARE(request("hosting.getKeys").value("keys").toString().toUtf8(), big.left(262144));
}

void TestHostingManage::resetDbPassword()
{
    const QJsonObject first = request("hosting.resetDbPassword");
    KOVO_VERIFY_OK(first);
    // QJsonObject keys come sorted, so this checks that the reply holds only ok and dbPassword.
    QCOMPARE(first.keys(), (QStringList{"dbPassword", "ok"}));
    const QJsonObject second = request("hosting.resetDbPassword");
    KOVO_VERIFY_OK(second);
    const QString password = second.value("dbPassword").toString();
    QVERIFY(password != first.value("dbPassword").toString());

    QByteArray out;
    // The password from initTestCase and the one from the first reset must both be refused; only
    // the latest works.
    QVERIFY(loginAs(m_account->user, m_password, "SELECT 1") != 0);
    QVERIFY(loginAs(m_account->user, first.value("dbPassword").toString(), "SELECT 1") != 0);
    QCOMPARE(loginAs(m_account->user, password, "SELECT current_user", &out), 0);
    QCOMPARE(out.trimmed(), m_account->user.toUtf8());
    // Kept so that later tests log in with the current password.
    m_password = password;
}

void TestHostingManage::readOnlyEndsOpenSessions()
{
    const QString user = m_account->user;
    QByteArray err;
    // Created while writable, so the later insert fails for being read-only and not for a missing
    // table.
    QCOMPARE(loginAs(user, m_password, "CREATE TABLE before_limit (x int)"), 0);

    Program session(psqlProgram());
    QVERIFY(openSession(&session));
    KOVO_VERIFY_OK(request("hosting.dbReadOnly", {{"readOnly", true}}));
    // The agent must end the open session within 10 seconds, with a nonzero exit.
    Finished ended = session.wait(10000);
    QVERIFY(!ended.timedOut);
    QVERIFY(ended.exitCode != 0);
    // err collects stderr, where the server's read-only refusal must appear.
    QVERIFY(loginAs(user, m_password, "INSERT INTO before_limit VALUES (1)", nullptr, &err) != 0);
    QVERIFY2(err.contains("read-only transaction"), err.constData());

    // Without readOnly the database is writable again; sessions end all the same.
    Program second(psqlProgram());
    QVERIFY(openSession(&second));
    // Leaving out readOnly turns read-only off, yet the open session is still ended.
    KOVO_VERIFY_OK(request("hosting.dbReadOnly"));
    ended = second.wait(10000);
    QVERIFY(!ended.timedOut);
    QVERIFY(ended.exitCode != 0);
    QCOMPARE(loginAs(user, m_password, "INSERT INTO before_limit VALUES (1)", nullptr, &err), 0);
}

// Without quotas the size is what the disk holds, as the quota counts it:
// a small file takes a whole block, and a sparse file only the blocks
// written.
void TestHostingManage::usageWithoutQuotas()
{
    const QString many = m_account->home() + "/public_html/many";
    const QString sparse = m_account->home() + "/public_html/sparse.img";
    auto cleanup = qScopeGuard([&] {
        QDir(many).removeRecursively();
        QFile::remove(sparse);
    });
    QVERIFY(QDir().mkpath(many));
    // 3000 one-byte files; each takes at least one 512-byte unit, which the reported usage must
    // include.
    for (int i = 0; i < 3000; ++i)
        QVERIFY(putFile(many + '/' + QString::number(i), "x"));
    // An account whose home is then deleted must be left out of usage rather than reported or
    // failing the call.
    TestAccount gone;
    KOVO_VERIFY_OK(createAccount(*m_agent, gone));
    QVERIFY(must("rm", {"-rf", gone.home()}));
    const auto usage = [this] {
        const QJsonObject reply = m_agent->request("hosting.usage");
        // A failed reply yields an empty object, so toInteger(-1) later gives -1 and the
        // comparison fails visibly instead of reading 0.
        return reply.value("ok").toBool() ? reply.value("usage").toObject() : QJsonObject();
    };

    const QJsonObject withFiles = usage();
    const qint64 filesUsed = withFiles.value(m_account->user).toInteger(-1);
    // Compared with diskBytes of the whole home, so usage counts allocated blocks, not apparent
    // sizes.
    QCOMPARE(filesUsed, diskBytes(m_account->home()));
    const qint64 oneFile = diskBytes(many + "/0");
    QVERIFY2(oneFile >= 512, qPrintable(QString::number(oneFile)));
    QVERIFY2(filesUsed >= 3000 * oneFile, qPrintable(QString::number(filesUsed)));
    QVERIFY(!withFiles.contains(gone.user));

    // 5 GiB long, a byte written at each end.
    constexpr qint64 kSparseBytes = qint64(5) << 30;
    {
        QFile file(sparse);
        // Writes a byte at offset 0, seeks to the last offset and writes one more, leaving the
        // middle unallocated.
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("x", 1) == 1 && file.seek(kSparseBytes - 1)
                && file.write("x", 1) == 1);
    }
    QCOMPARE(QFileInfo(sparse).size(), kSparseBytes);
    const QJsonObject all = usage();
    const qint64 sparseUsed = all.value(m_account->user).toInteger(-1);
    // Usage grows by exactly the sparse file's allocated blocks, which must stay under 1 MiB
    // although the file is 5 GiB long.
    QCOMPARE(sparseUsed - filesUsed, diskBytes(sparse));
    QVERIFY2(sparseUsed - filesUsed < (1 << 20), qPrintable(QString::number(sparseUsed - filesUsed)));
    // Every name in the usage map must be a local user whose GECOS field carries the account
    // marker, so no other user is listed.
    for (const QString& name : all.keys()) {
        const passwd* pw = ::getpwnam(name.toLocal8Bit().constData());
        QVERIFY2(pw && QByteArray(pw->pw_gecos).startsWith("Kovodesk account"), qPrintable(name));
    }
}

// With quotas on, usage is the quota report's, through stand-ins of the
// quota tools (this kernel has no quota support).
void TestHostingManage::usageFromQuotaReport()
{
    QTemporaryDir bin;
    // quotaon reports user quotas as on for the mount it gets as $3.
    QVERIFY(putScript(bin.filePath("quotaon"), "echo \"user quota on $3 (/dev/sda1) is on\"\n"));
    // repquota prints the report file unless a "fail" file sits beside it; then it writes to
    // stderr and exits 2.
    QVERIFY(putScript(bin.filePath("repquota"),
                      "d=$(dirname \"$0\")\n"
                      "if [ -e \"$d/fail\" ]; then echo 'repquota: no quota file' >&2; exit 2; fi\n"
                      "cat \"$d/report\"\n"));
    const uint uid = ::getpwnam(m_account->user.toLocal8Bit().constData())->pw_uid;
    // Rows for uid 0, uid 1, the account's uid and an unparsable "#x"; only the account's row may
    // reach the result.
    QVERIFY(putFile(bin.filePath("report"),
                    "*** Report for user quotas on device /dev/sda1\n"
                    "Block grace time: 7days; Inode grace time: 7days\n"
                    "                        Block limits                File limits\n"
                    "User            used    soft    hard  grace    used  soft  hard  grace\n"
                    "----------------------------------------------------------------------\n"
                    "#0        --  123456       0       0           5000     0     0\n"
                    "#1        --       8       0       0              1     0     0\n"
                    "#" + QByteArray::number(uid) + "   --     120       0       0              5     0     0\n"
                    "#x        --      99       0       0              5     0     0\n"));
    HostAgent agent(StandIns().folder(bin.path()));
    QVERIFY(agent.running());

    QJsonObject reply = agent.request("hosting.usage");
    KOVO_VERIFY_OK(reply);
    // Block counts are in 1 KiB units: 120 × 1024 = 122880 bytes for the account.
    QCOMPARE(reply.value("usage").toObject(), (QJsonObject{{m_account->user, 120 * 1024}}));

    // From here repquota fails, and the error must carry its stderr text after "repquota failed:
    // ".
    QVERIFY(putFile(bin.filePath("fail"), ""));
    reply = agent.request("hosting.usage");
    QCOMPARE(reply.value("ok"), QJsonValue(false));
    QCOMPARE(reply.value("error").toString(), QStringLiteral("repquota failed: repquota: no quota file"));
}

QTEST_GUILESS_MAIN(TestHostingManage)
#include "tst_hosting_manage.moc"
