// The file manager's operations on a real account, through the real agent's
// socket: every path stays inside the account's home or is refused, and
// nothing the account's user could not touch is ever reached.
#include "files/FilesTest.h"
#include "support/Files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace kovo::test;

namespace {

// The full reply of an operation that succeeds with no data; replies are compared as whole
// objects.
const QJsonObject kOk{{"ok", true}};

// QCOMPARE on QJsonObject compares every member, so a reply carrying extra members does not match.
QJsonObject refused(const QString& error)
{
    return QJsonObject{{"ok", false}, {"error", error}};
}

// Both messages are compared verbatim against the agent's replies.
const QString kOutside = "that path is outside the account's home";
const QString kDenied = "Permission denied";

// Names from the entries array in reply order; a reply without entries gives an empty list.
QStringList names(const QJsonObject& reply)
{
    QStringList out;
    for (const QJsonValue& e : reply.value("entries").toArray())
        out << e.toObject().value("name").toString();
    return out;
}

// Returns an empty object when no entry matches, which then fails the field comparisons.
QJsonObject entryNamed(const QJsonObject& reply, const QString& name)
{
    for (const QJsonValue& e : reply.value("entries").toArray())
        if (e.toObject().value("name").toString() == name)
            return e.toObject();
    return QJsonObject();
}

// Written by the test process, then given to the account's user and to a group of the same name;
// false if either step fails.
bool putOwned(const QString& path, const QByteArray& data, const QString& user)
{
    return putFile(path, data) && runProgram("chown", {user + ":" + user, path}) == 0;
}

} // namespace

class TestFilesOps : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void requestChecks_data();
    void requestChecks();
    void helperArguments_data();
    void helperArguments();
    void answerThatCannotBeWritten();
    void pathEscapes_data();
    void pathEscapes();
    void listing();
    void listLimit_data();
    void listLimit();
    void readLimits_data();
    void readLimits();
    void atomicWrite();
    void refusalsChangeNothing_data();
    void refusalsChangeNothing();
    void renameAndDelete();
    void namesWithLineBreaks();

private:
    std::unique_ptr<FilesHost> m_host;
    // The agent's program as the account's user runs it by hand: a copy
    // every user may reach, since the build tree may lie where only root
    // may enter.
    QTemporaryDir m_reachable;
    QString m_helper;
};

void TestFilesOps::initTestCase()
{
    // The host is started before the helper copy is made. The setup script then writes a.txt
    // holding "a\n" and makes links with $2 as the outside folder and $3 as the neighbour's home.
    requireWebServices();
    sweepLeftovers();
    m_host = std::make_unique<FilesHost>();
    QCOMPARE(m_host->start(), QString());
    // The copy goes into m_reachable; an empty result means none could be made.
    m_helper = Program::reachableCopy(Program::built("kovo-agent").program(), m_reachable.path());
    QVERIFY(!m_helper.isEmpty());
    // Links the account's user could make with a shell: to root's folder, to
    // root's file, to the neighbour's home and to the folder of all homes.
    QVERIFY(m_host->asAccount("printf 'a\\n' > a.txt; ln -s \"$2\" out; ln -s \"$2/secret\" secretlink; "
                              "ln -s \"$3\" neighbour; ln -s /home up",
                              {m_host->outside(), m_host->neighbourHome()}));
}

void TestFilesOps::cleanupTestCase()
{
    // Destroying the host removes the agent and the accounts; the helper copy goes later, with the
    // test object.
    m_host.reset();
}

// The account check comes first, then the operation's name, exactly.
void TestFilesOps::requestChecks_data()
{
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QJsonObject>("reply");
    // Operation names match case-sensitively: "List" is refused even though "list" exists.
    QTest::newRow("capital letter") << QJsonObject{{"op", "List"}} << refused("unknown file operation");
    QTest::newRow("empty operation") << QJsonObject{{"op", ""}} << refused("unknown file operation");
    QTest::newRow("operation not a string") << QJsonObject{{"op", 1}} << refused("unknown file operation");
    // Both the account and the operation are wrong, and the account error comes back, so the
    // account is checked before the operation.
    QTest::newRow("unknown account first")
        << QJsonObject{{"username", "kvtnosuchuser"}, {"op", "Nope"}}
        << refused("no Kovodesk account named 'kvtnosuchuser'");
    // An existing system user that is no account is refused in the same words.
    QTest::newRow("root is no account") << QJsonObject{{"username", "root"}, {"op", "list"}}
                                        << refused("no Kovodesk account named 'root'");
    // An argument would end at a zero byte: the helper would get "a.txt".
    QTest::newRow("zero byte in the path") << QJsonObject{{"op", "delete"}, {"path", QString("a.txt") + QChar(0) + ".bak"}}
                                           << refused(kOutside);
    QTest::newRow("zero byte in the new name")
        << QJsonObject{{"op", "rename"}, {"path", "a.txt"}, {"to", QString("b") + QChar(0) + "/../../x"}}
        << refused(kOutside);
    // Longer than a program argument may be: refused, nothing touched.
    QTest::newRow("huge path") << QJsonObject{{"op", "delete"}, {"path", QString(200000, 'a')}}
                               << refused("runuser: cannot start");
    // The whole name, line break included, is quoted back in the refusal.
    QTest::newRow("name with a line break")
        << QJsonObject{{"username", "kvt\nroot"}, {"op", "list"}} << refused("no Kovodesk account named 'kvt\nroot'");
}

void TestFilesOps::requestChecks()
{
    QFETCH(QJsonObject, args);
    QFETCH(QJsonObject, reply);
    // Every row expects the home's tree to be identical before and after the request.
    const QStringList home = tree(m_host->home());
    QCOMPARE(m_host->request(args), reply);
    QCOMPARE(tree(m_host->home()), home);
}

// The helper mode itself, run by hand as the account's user: a home that is
// not below /home is refused for every path, and a download's refusal goes to
// standard error, since its standard output is the transfer file.
void TestFilesOps::helperArguments_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    // The helper's answer on standard output: one JSON line with members in alphabetical order,
    // ended by a newline.
    const QByteArray outside = "{\"error\":\"that path is outside the account's home\",\"ok\":false}\n";
    // Refusals of list exit with 0, put the JSON error on standard output and leave standard error
    // empty.
    QTest::newRow("home outside /home") << QStringList{"list", "/srv/www", ""} << 0 << outside << QByteArray();
    QTest::newRow("empty home") << QStringList{"list", "", ""} << 0 << outside << QByteArray();
    // Even with no arguments at all, the same outside-the-home answer comes back.
    QTest::newRow("no arguments") << QStringList{} << 0 << outside << QByteArray();
    QTest::newRow("/home itself") << QStringList{"list", "/home", "kvtx"} << 0 << outside << QByteArray();
    // Begins with "/home" as text but climbs out, and is refused the same way.
    QTest::newRow("climbing home") << QStringList{"list", "/home/../etc", ""} << 0 << outside << QByteArray();
    // A download refusal instead exits with 1, leaves standard output empty and writes a
    // plain-text message to standard error.
    QTest::newRow("download outside")
        << QStringList{"download", "/srv/www", "x"} << 1 << QByteArray()
        << QByteArray("that path is outside the account's home\n");
    // "HOME" is replaced by the real home in helperArguments, so only the operation is wrong.
    QTest::newRow("unknown operation")
        << QStringList{"chmod", "HOME", ""} << 0
        << QByteArray("{\"error\":\"unknown file operation\",\"ok\":false}\n") << QByteArray();
}

void TestFilesOps::helperArguments()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    // replaceInStrings replaces the substring in every argument; only the unknown-operation row
    // contains it.
    args.replaceInStrings("HOME", m_host->home());
    QByteArray gotOut;
    QByteArray gotErr;
    // The helper's --files mode runs as the account's user, with both output streams captured.
    const int rc = runProgram("runuser", QStringList{"-u", m_host->user(), "--", m_helper, "--files"} + args,
                              &gotOut, &gotErr);
    QCOMPARE(rc, exitCode);
    QCOMPARE(gotOut, out);
    QCOMPARE(gotErr, err);
}

// A helper whose answer line cannot be written exits with 1, which the agent
// reports as the runner's failure.
void TestFilesOps::answerThatCannotBeWritten()
{
    QByteArray err;
    // ">&-" closes standard output before exec, so writing the answer fails; exec makes the
    // shell's status the helper's own. $0 is the built program and $1 is the home, and the helper
    // runs as the test process's user.
    const int rc = runProgram("sh", {"-c", "exec \"$0\" --files list \"$1\" '' >&-",
                                     Program::built("kovo-agent").program(), m_host->home()},
                              nullptr, &err);
    // Status 1 with nothing on standard error: the failure is reported only through the exit code.
    QCOMPARE(rc, 1);
    QCOMPARE(err, QByteArray());
}

// Lexical escapes, absolute paths, line breaks and links out of the home:
// refused, or bounded by what the account's user may do itself.
void TestFilesOps::pathEscapes_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QJsonObject>("reply");
    // The last component of the neighbour's home, so "../"+b reaches the neighbour from the
    // account's home.
    const QString b = QFileInfo(m_host->neighbourHome()).fileName();
    const QString u = m_host->user();
    // What list gives for a folder the user may enter but not read: ok with no entries, not
    // truncated.
    const QJsonObject emptyList{{"ok", true}, {"entries", QJsonArray()}, {"truncated", false}};

    QTest::newRow("neighbour by ..") << "read" << "../" + b + "/public_html/index.html" << "" << refused(kOutside);
    // An absolute path is taken as below the home: /etc/passwd means home/etc/passwd, which does
    // not exist, hence "not a file" rather than an outside refusal.
    QTest::newRow("absolute is below home") << "read" << "/etc/passwd" << "" << refused("not a file");
    QTest::newRow("parent") << "list" << ".." << "" << refused(kOutside);
    // Goes one level down, then three up, ending above the home.
    QTest::newRow("climbing through a folder") << "list" << "public_html/../../.." << "" << refused(kOutside);
    QTest::newRow("sub/../../x") << "read" << "sub/../../x" << "" << refused(kOutside);
    QTest::newRow("write climbing") << "write" << "../../tmp/kvt-escape" << "" << refused(kOutside);
    // Names a sibling of the home made of the user's name plus "x".
    QTest::newRow("mkdir climbing") << "mkdir" << "../" + u + "x" << "" << refused(kOutside);
    QTest::newRow("delete the neighbour") << "delete" << "../" + b << "" << refused(kOutside);
    // The destination is checked as well, with a message different from the source check in the
    // next row.
    QTest::newRow("rename out of home") << "rename" << "a.txt" << "../" + b + "/a.txt" << refused("cannot rename that");
    QTest::newRow("rename from outside") << "rename" << "../" + b + "/public_html" << "stolen" << refused(kOutside);
    // A line break does not split the path: the whole string, climbing included, is refused.
    QTest::newRow("line break and climbing") << "read" << "a\n/../../../etc/passwd" << "" << refused(kOutside);
    QTest::newRow("line break in to") << "rename" << "a.txt" << "x\n/../../../../tmp/x" << refused("cannot rename that");

    // Links: followed with the account user's own rights only.
    QTest::newRow("read root's file by link") << "read" << "secretlink" << "" << refused(kDenied);
    // The 0711 folder lets the path be named, but its 0600 secret cannot be read by the account's
    // user.
    QTest::newRow("read in root's folder") << "read" << "out/secret" << "" << refused(kDenied);
    // The message names the link's path in the home, not its target.
    QTest::newRow("write root's file by link") << "write" << "secretlink" << ""
                                               << refused("Existing file " + m_host->inHome("secretlink")
                                                          + " is not writable");
    QTest::newRow("write into root's folder") << "write" << "out/new" << "" << refused(kDenied);
    QTest::newRow("mkdir in root's folder") << "mkdir" << "out/dir" << "" << refused("could not create the folder");
    QTest::newRow("delete in root's folder") << "delete" << "out/secret" << "" << refused("could not delete (all of) it");
    // A trailing '*' marks rows where only the prefix is fixed, because the kernel's reason
    // varies.
    QTest::newRow("rename into root's folder") << "rename" << "a.txt" << "out/a.txt" << refused("could not rename: *");
    QTest::newRow("rename out of root's folder") << "rename" << "out/public" << "public" << refused("could not rename: *");
    // The user may enter root's 0711 folder but not list it, and the reply is an empty,
    // untruncated listing, not an error.
    QTest::newRow("list root's folder") << "list" << "out" << "" << emptyList;
    QTest::newRow("read the neighbour by link")
        << "read" << "neighbour/public_html/index.html" << "" << refused("not a file");
    // The neighbour's home reached through the link gives the same empty listing.
    QTest::newRow("list the neighbour by link") << "list" << "neighbour" << "" << emptyList;
    QTest::newRow("write the neighbour by link")
        << "write" << "neighbour/public_html/index.html" << "" << refused(kDenied);
    QTest::newRow("delete the neighbour's files by link")
        << "delete" << "neighbour/public_html" << "" << refused("could not delete (all of) it");
    // up points to /home, where the account's user cannot create folders.
    QTest::newRow("mkdir in /home by link") << "mkdir" << "up/" + u + "x" << "" << refused("could not create the folder");
    // up/u resolves back to the home itself and is caught by the home check.
    QTest::newRow("delete the home by link") << "delete" << "up/" + u << "" << refused("cannot delete the home folder");
    QTest::newRow("rename the home by link") << "rename" << "up/" + u << u + "x" << refused("could not rename: *");
}

void TestFilesOps::pathEscapes()
{
    QFETCH(QString, op);
    QFETCH(QString, path);
    QFETCH(QString, to);
    QFETCH(QJsonObject, reply);
    // Three snapshots are taken: the outside folder with the neighbour, the home, and the transfer
    // folder.
    const QStringList outside = m_host->outsideState();
    const QStringList home = tree(m_host->home());
    const QStringList transfer = transferEntries();
    // Every row sends to and content, even for operations that ignore them.
    const QJsonObject got = m_host->files(op, path, {{"to", to}, {"content", "x"}});
    const QString error = reply.value("error").toString();
    if (error.endsWith('*')) {
        // Why the kernel refused depends on the host's mounts (EXDEV where
        // /home is a mount of its own): a reason is given.
        QCOMPARE(got.value("ok"), QJsonValue(false));
        // Example: "could not rename: *" is 19 characters with an 18-character prefix; the reply
        // must start with that prefix and be longer than 19 characters, so it carries a reason.
        QVERIFY2(got.value("error").toString().startsWith(error.chopped(1))
                     && got.value("error").toString().size() > error.size(),
                 qPrintable(got.value("error").toString()));
    } else {
        QCOMPARE(got, reply);
    }
    QCOMPARE(m_host->outsideState(), outside);
    QCOMPARE(tree(m_host->home()), home);
    QCOMPARE(transferEntries(), transfer);
    // The write-climbing row's target lies outside every snapshot, so it is checked directly.
    QVERIFY(!QFileInfo::exists("/tmp/kvt-escape"));
}

// Folders first, then names without regard to case; links described by what
// they point to; permission bits without set-id bits.
void TestFilesOps::listing()
{
    // chmod 4755 sets the set-uid bit, which the listing must not report.
    QVERIFY(m_host->asAccount("mkdir lst; cd lst; mkdir Zdir adir; ln -s adir dirlink; ln -s nowhere gone; "
                              "printf x > B.txt; printf abc > a.txt; : > c.txt; printf run > suid; "
                              "chmod 4755 suid; mkfifo pipe"));
    const QJsonObject reply = m_host->files("list", "lst");
    QCOMPARE(reply.value("ok"), QJsonValue(true));
    QCOMPARE(reply.value("truncated"), QJsonValue(false));
    // Folders and the link to a folder come first, ignoring case (adir, dirlink, Zdir), then the
    // rest; gone, a dangling link, counts as no folder.
    QCOMPARE(names(reply), (QStringList{"adir", "dirlink", "Zdir", "a.txt", "B.txt", "c.txt", "gone", "pipe", "suid"}));

    struct stat st {};
    // stat on the test side supplies the exact mtime and mode to expect.
    QCOMPARE(::stat(QFile::encodeName(m_host->inHome("lst/a.txt")).constData(), &st), 0);
    QCOMPARE(entryNamed(reply, "a.txt"),
             (QJsonObject{{"name", "a.txt"}, {"dir", false}, {"link", false}, {"size", 3},
                          {"mtime", qint64(st.st_mtime)}, {"mode", QString::number(st.st_mode & 0777, 8)}}));
    const QJsonObject link = entryNamed(reply, "dirlink");
    QCOMPARE(link.value("dir"), QJsonValue(true));
    QCOMPARE(link.value("link"), QJsonValue(true));
    // Folders and links report size 0.
    QCOMPARE(link.value("size"), QJsonValue(0));
    QCOMPARE(entryNamed(reply, "adir").value("size"), QJsonValue(0));
    QCOMPARE(entryNamed(reply, "gone").value("link"), QJsonValue(true));
    QCOMPARE(entryNamed(reply, "gone").value("dir"), QJsonValue(false));
    // The 4755 file is reported as "755": set-id bits are dropped.
    QCOMPARE(entryNamed(reply, "suid").value("mode"), QJsonValue("755"));

    // An empty path and a single dot are the home itself.
    const QStringList home = names(m_host->files("list", ""));
    QVERIFY(home.contains("public_html"));
    QVERIFY(home.contains("lst"));
    QCOMPARE(names(m_host->files("list", ".")), home);
    QCOMPARE(names(m_host->files("list", "/")), home);
}

void TestFilesOps::listLimit_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("5000 entries") << 5000;
    QTest::newRow("5001 entries") << 5001;
}

void TestFilesOps::listLimit()
{
    QFETCH(int, count);
    // Each row uses its own folder, so rows never share entries.
    const QString folder = QStringLiteral("many%1").arg(count);
    QVERIFY(m_host->asAccount("mkdir " + folder.toUtf8()));
    QStringList expected;
    for (int i = 1; i <= count; ++i) {
        // Zero-padded to five digits (f00001 to f05001), so name order equals numeric order and
        // the first 5000 by name are f00001 to f05000.
        const QString name = QStringLiteral("f%1").arg(i, 5, 10, QLatin1Char('0'));
        QFile f(m_host->inHome(folder + "/" + name));
        // Each file is created empty by the test process and closed at the end of the iteration.
        QVERIFY(f.open(QIODevice::WriteOnly));
        if (i <= 5000)
            expected << name;
    }
    const QJsonObject reply = m_host->files("list", folder);
    // truncated is true only for the 5001 row, whose listing still stops at 5000 names.
    QCOMPARE(reply.value("truncated"), QJsonValue(count > 5000));
    QCOMPARE(names(reply), expected);
    QVERIFY(QDir(m_host->inHome(folder)).removeRecursively());
}

// The editor's limits: 2 MiB, text that is UTF-8 without zero bytes, and
// regular files only (a FIFO never stalls the helper).
void TestFilesOps::readLimits_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QJsonObject>("reply");
    // 2097152 bytes is exactly 2 MiB and is accepted; one byte more is refused.
    const QByteArray full(2097152, 'a');
    const QString tooBig = "too big for the editor (over 2 MB); download it instead";
    const QString notText = "not a text file; download it instead";
    auto text = [](const QString& content) { return QJsonObject{{"ok", true}, {"content", content}}; };
    QTest::newRow("exactly 2 MiB") << "file" << full << text(QString::fromLatin1(full));
    QTest::newRow("one byte more") << "file" << full + 'a' << refused(tooBig);
    QTest::newRow("empty") << "file" << QByteArray() << text("");
    // In UTF-8, ü and ß take two bytes each and € takes three.
    QTest::newRow("UTF-8") << "file" << QByteArray("gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac\n") << text("grüße €\n");
    // Qt's JSON reader drops the mark anyway, in the agent and in kovo-web.
    QTest::newRow("byte-order mark dropped") << "file" << QByteArray("\xef\xbb\xbf" "bom") << text("bom");
    // The explicit length of 7 keeps the zero byte inside the array.
    QTest::newRow("zero byte") << "file" << QByteArray("abc\0def", 7) << refused(notText);
    QTest::newRow("Latin-1") << "file" << QByteArray("caf\xe9s") << refused(notText);
    // \xc3 starts a two-byte sequence that ends before its second byte.
    QTest::newRow("cut off at the end") << "file" << QByteArray("caf\xc3") << refused(notText);
    QTest::newRow("lone continuation byte") << "file" << QByteArray("\x80") << refused(notText);
    // These bytes encode a UTF-16 surrogate, which UTF-8 does not allow.
    QTest::newRow("surrogate") << "file" << QByteArray("\xed\xa0\x80") << refused(notText);
    // An overlong two-byte form of a one-byte character, which UTF-8 forbids.
    QTest::newRow("overlong") << "file" << QByteArray("\xc0\xaf") << refused(notText);
    QTest::newRow("FIFO") << "fifo" << QByteArray() << refused("not a file");
    QTest::newRow("folder") << "folder" << QByteArray() << refused("not a file");
    QTest::newRow("missing") << "missing" << QByteArray() << refused("not a file");
    QTest::newRow("unreadable") << "unreadable" << QByteArray("x") << refused(kDenied);
}

void TestFilesOps::readLimits()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, bytes);
    QFETCH(QJsonObject, reply);
    const QString path = m_host->inHome("reading");
    // kind decides what "reading" is. The unreadable file gets content first and then mode 000
    // from the account's user.
    if (kind == "file" || kind == "unreadable")
        QVERIFY(putOwned(path, bytes, m_host->user()));
    if (kind == "unreadable")
        QVERIFY(m_host->asAccount("chmod 000 reading"));
    if (kind == "fifo")
        QVERIFY(m_host->asAccount("mkfifo reading"));
    if (kind == "folder")
        QVERIFY(m_host->asAccount("mkdir reading"));
    const QJsonObject got = m_host->files("read", "reading");
    // Removed before the comparison: QCOMPARE returns on failure, and a left-over "reading" would
    // break the next row.
    QVERIFY(m_host->asAccount("rm -rf reading"));
    QCOMPARE(got, reply);
}

// A save replaces the file whole: whoever has the old one open keeps reading
// the old bytes, the name gives the new ones, and no temporary file stays.
void TestFilesOps::atomicWrite()
{
    QVERIFY(m_host->asAccount("mkdir w"));
    // The reply's size is the number of bytes written.
    QCOMPARE(m_host->files("write", "w/new.txt", {{"content", "one"}}), (QJsonObject{{"ok", true}, {"size", 3}}));
    const QString path = m_host->inHome("w/new.txt");
    QCOMPARE(fileText(path), QByteArray("one"));
    const QString user = m_host->user();
    // umask cannot be read without setting it, so it is set to 0 and restored. With mask 022, a
    // new file is expected as 644, owned by the account's user and its same-named group.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    QCOMPARE(ownerMode(path), QStringLiteral("%1:%1 %2").arg(user).arg(0666 & ~mask, 0, 8));

    // Opened before the rewrite, to see what an existing reader gets.
    QFile old(path);
    QVERIFY(old.open(QIODevice::ReadOnly));
    // "zwei €" is five ASCII bytes plus three for €, giving 8.
    QCOMPARE(m_host->files("write", "w/new.txt", {{"content", "zwei €"}}), (QJsonObject{{"ok", true}, {"size", 8}}));
    // The old handle still reads "one": the name now refers to a new file.
    QCOMPARE(old.readAll(), QByteArray("one"));
    QCOMPARE(fileText(path), QByteArray("zwei \xe2\x82\xac"));
    // Only new.txt remains, so no temporary file is left beside it.
    QCOMPARE(QDir(m_host->inHome("w")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"new.txt"});

    // No content saves an empty file; content is ignored by other operations.
    QCOMPARE(m_host->files("write", "w/new.txt"), (QJsonObject{{"ok", true}, {"size", 0}}));
    QCOMPARE(fileText(path), QByteArray());
    QCOMPARE(m_host->files("mkdir", "w/d", {{"content", "ignored"}}), kOk);
    // A new folder gets 0777 minus the mask; with 022 that is 755.
    QCOMPARE(ownerMode(m_host->inHome("w/d")), QStringLiteral("%1:%1 %2").arg(user).arg(0777 & ~mask, 0, 8));
    QVERIFY(m_host->asAccount("rm -rf w"));
}

// Refused operations leave the home exactly as it was.
void TestFilesOps::refusalsChangeNothing_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("error");
    const QString cannotRename = "cannot rename that";
    const QString exists = "something with the new name exists";
    const QString homeItself = "cannot delete the home folder";
    const QString notDeleted = "could not delete (all of) it";
    const QString notCreated = "could not create the folder";
    // An empty path and "." both name the home.
    QTest::newRow("rename empty path") << "rename" << "" << "x" << cannotRename;
    QTest::newRow("rename the home") << "rename" << "." << "x" << cannotRename;
    QTest::newRow("rename to nothing") << "rename" << "r/f1" << "" << cannotRename;
    QTest::newRow("rename to the home") << "rename" << "r/f1" << "." << cannotRename;
    // "r/.." resolves to the home.
    QTest::newRow("rename to the home by ..") << "rename" << "r/f1" << "r/.." << cannotRename;
    QTest::newRow("rename out of the home") << "rename" << "r/f1" << "../x" << cannotRename;
    QTest::newRow("rename onto a file") << "rename" << "r/f1" << "r/f2" << exists;
    QTest::newRow("rename onto a folder") << "rename" << "r/f1" << "r/sub" << exists;
    // A dangling link counts as existing even though its target does not.
    QTest::newRow("rename onto a dangling link") << "rename" << "r/f1" << "r/dangling" << exists;
    QTest::newRow("rename a missing file") << "rename" << "r/missing" << "r/x" << "could not rename: No such file or directory";
    // Moving a folder into its own subtree fails with EINVAL.
    QTest::newRow("rename into itself") << "rename" << "r/sub" << "r/sub/inner/sub" << "could not rename: Invalid argument";
    // r/ro belongs to the test process, so the account's user cannot remove keep from it.
    QTest::newRow("rename out of root's folder") << "rename" << "r/ro/keep" << "r/keep" << "could not rename: Permission denied";
    QTest::newRow("delete empty path") << "delete" << "" << "" << homeItself;
    QTest::newRow("delete the home") << "delete" << "." << "" << homeItself;
    QTest::newRow("delete the home by ..") << "delete" << "r/.." << "" << homeItself;
    QTest::newRow("delete a missing file") << "delete" << "r/missing" << "" << notDeleted;
    QTest::newRow("delete root's folder") << "delete" << "r/ro" << "" << notDeleted;
    QTest::newRow("mkdir onto a file") << "mkdir" << "r/f1" << "" << "something with that name exists";
    QTest::newRow("mkdir onto a link") << "mkdir" << "r/linktosub" << "" << "something with that name exists";
    QTest::newRow("mkdir without parent") << "mkdir" << "r/x/y" << "" << notCreated;
    // A dangling link makes mkdir fail as not created, while a link to sub reports that something
    // exists.
    QTest::newRow("mkdir onto a dangling link") << "mkdir" << "r/dangling" << "" << notCreated;
    QTest::newRow("mkdir in root's folder") << "mkdir" << "r/ro/new" << "" << notCreated;
    QTest::newRow("write onto a folder") << "write" << "r/sub" << "" << "a folder has that name";
    QTest::newRow("write onto a link to a folder") << "write" << "r/linktosub" << "" << "a folder has that name";
    // keep belongs to the user, yet the save is refused; this matches the whole-file replacement
    // shown in atomicWrite, which needs a new entry in r/ro.
    QTest::newRow("write in root's folder") << "write" << "r/ro/keep" << "" << kDenied;
    QTest::newRow("list a file") << "list" << "r/f1" << "" << "not a folder";
    // A file and a missing path are both answered "not a folder".
    QTest::newRow("list a missing folder") << "list" << "r/missing" << "" << "not a folder";
}

void TestFilesOps::refusalsChangeNothing()
{
    QFETCH(QString, op);
    QFETCH(QString, path);
    QFETCH(QString, to);
    QFETCH(QString, error);
    // The fixture is built once, on the first row; every row is refused and checked against the
    // tree, so it stays intact for later rows.
    if (!QFileInfo::exists(m_host->inHome("r"))) {
        QVERIFY(m_host->asAccount("mkdir -p r/sub/inner; cd r; printf one > f1; printf two > f2; "
                                  "ln -s sub linktosub; ln -s nowhere dangling"));
        // A folder of root's inside the home, with a file the user may write.
        QVERIFY(QDir().mkdir(m_host->inHome("r/ro")));
        QVERIFY(putOwned(m_host->inHome("r/ro/keep"), "keep\n", m_host->user()));
    }
    const QStringList before = tree(m_host->home());
    // to and content are always sent, with the refusal compared as a whole object.
    QCOMPARE(m_host->files(op, path, {{"to", to}, {"content", "new"}}), refused(error));
    QCOMPARE(tree(m_host->home()), before);
}

void TestFilesOps::renameAndDelete()
{
    // tokeep points through ../../keep to r2/keep, and tree/secret points to root's secret in the
    // outside folder passed as $2.
    QVERIFY(m_host->asAccount("mkdir -p r2/sub r2/keep r2/tree/deep r2/part; cd r2; printf a > a; "
                              "printf k > keep/k; ln -s keep l2; ln -s ../../keep tree/deep/tokeep; "
                              "ln -s \"$2/secret\" tree/secret; printf t > tree/deep/t; printf x > part/x",
                              {m_host->outside()}));
    // Made by the test process inside part, so the account's user cannot delete it or its file.
    QVERIFY(QDir().mkdir(m_host->inHome("r2/part/rootdir")));
    QVERIFY(putFile(m_host->inHome("r2/part/rootdir/f"), "root\n"));
    const QStringList outside = m_host->outsideState();

    // Into another folder; a folder under a new name.
    QCOMPARE(m_host->files("rename", "r2/a", {{"to", "r2/sub/a"}}), kOk);
    QCOMPARE(fileText(m_host->inHome("r2/sub/a")), QByteArray("a"));
    QVERIFY(!QFileInfo::exists(m_host->inHome("r2/a")));
    QCOMPARE(m_host->files("rename", "r2/sub", {{"to", "r2/sub2"}}), kOk);
    QVERIFY(QFileInfo(m_host->inHome("r2/sub2/a")).isFile());

    // A link to a folder goes, the folder stays.
    QCOMPARE(m_host->files("delete", "r2/l2"), kOk);
    QVERIFY(!QFileInfo(m_host->inHome("r2/l2")).isSymLink());
    QCOMPARE(fileText(m_host->inHome("r2/keep/k")), QByteArray("k"));

    // A tree goes with its links, never what they point to.
    QCOMPARE(m_host->files("delete", "r2/tree"), kOk);
    QVERIFY(!QFileInfo(m_host->inHome("r2/tree")).exists());
    QCOMPARE(fileText(m_host->inHome("r2/keep/k")), QByteArray("k"));
    QCOMPARE(m_host->outsideState(), outside);

    // What can be removed is removed; root's folder stays.
    QCOMPARE(m_host->files("delete", "r2/part"), refused("could not delete (all of) it"));
    QVERIFY(!QFileInfo::exists(m_host->inHome("r2/part/x")));
    QCOMPARE(fileText(m_host->inHome("r2/part/rootdir/f")), QByteArray("root\n"));

    QCOMPARE(m_host->files("delete", "r2/sub2/a"), kOk);
    QVERIFY(!QFileInfo::exists(m_host->inHome("r2/sub2/a")));
    QVERIFY(QDir(m_host->inHome("r2")).removeRecursively());
}

// A name is any bytes but "/" and a zero byte: line breaks pass unharmed.
void TestFilesOps::namesWithLineBreaks()
{
    const QString name = "two\nlines.txt";
    // The reply's size counts the two content bytes.
    QCOMPARE(m_host->files("write", name, {{"content", "x\n"}}), (QJsonObject{{"ok", true}, {"size", 2}}));
    QVERIFY(names(m_host->files("list", "")).contains(name));
    QCOMPARE(m_host->files("read", name), (QJsonObject{{"ok", true}, {"content", "x\n"}}));
    // The new name may carry a line break too.
    QCOMPARE(m_host->files("rename", name, {{"to", "new\nname"}}), kOk);
    QCOMPARE(fileText(m_host->inHome("new\nname")), QByteArray("x\n"));
    QCOMPARE(m_host->files("delete", "new\nname"), kOk);
    QVERIFY(!QFileInfo::exists(m_host->inHome("new\nname")));
}

int main(int argc, char** argv)
{
    // Called before the application object exists, keeping the header's rule that it run before
    // any thread; a failed step ends the program before any test.
    privateTransferFolder("tst_files_ops");
    QCoreApplication app(argc, argv);
    TestFilesOps test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_files_ops.moc"
