// The file manager end to end: the real kovo-web hands uploads and downloads
// to the real agent through the transfer folder, for a customer on a real
// account. Whatever paths the customer names, nothing of theirs lands in the
// transfer folder, and the account's own user can plant nothing there.
#include "files/FilesTest.h"
#include "support/Files.h"

#include "PanelTest.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QUrl>

using namespace kovo::test;

namespace {

// The same password creates the customer login and signs it in, so the two uses must stay equal.
const char kPassword[] = "correct horse battery";

} // namespace

// Each case drives the panel over HTTP with the one customer session made in initTestCase. init
// runs before every case and fails it if the transfer folder still holds anything.
class TestFilesWeb : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void uploadAndDownload();
    void fullSizeUpload();
    void editorRoundTrip();
    void pathsTowardsTheTransferFolder_data();
    void pathsTowardsTheTransferFolder();
    void linkedFolderInTheHome();
    void accountUserCannotPlant();
    void otherAccountRefused();

private:
    HttpAnswer upload(const QString& path, const QByteArray& content);
    // The host is built first because the panel's configuration needs its agent socket.
    // cleanupTestCase resets them in the opposite order.
    std::unique_ptr<FilesHost> m_host;
    std::unique_ptr<Panel> m_panel;
    // The session token from signIn, sent with every request. initTestCase rejects an empty one.
    QString m_token;
    // A snapshot of outsideState taken after secretlink is made. Cases join it and the current
    // state with newlines and compare the two, so any change outside the home fails.
    QStringList m_outside;
};

void TestFilesWeb::initTestCase()
{
    requireWebServices();
    sweepLeftovers();
    m_host = std::make_unique<FilesHost>();
    // start returns an error text. Comparing it with an empty QString passes on success and prints
    // the error on failure.
    QCOMPARE(m_host->start(), QString());
    // The configuration points the panel at the host's agent socket and sets kTransfer as its
    // transfer_dir.
    m_panel = std::make_unique<Panel>(
        "filesweb", QString("[agent]\nsocket=%1\n[files]\ntransfer_dir=%2\n")
                        .arg(m_host->agentSocket(), kTransfer));
    QVERIFY(m_panel->ok());
    // The returned id links this login to the host's account, and this must happen before start.
    const int client = m_panel->addLogin("client", kPassword, "customer");
    m_panel->linkAccount(client, m_host->user(), m_host->domain());
    QVERIFY(m_panel->start());
    m_token = m_panel->signIn("client", kPassword);
    QVERIFY(!m_token.isEmpty());
    // Run as the account's user, with "$2" standing for the outside folder passed in the list.
    // This leaves secretlink in the home pointing at the secret there, which the last data row
    // downloads through.
    QVERIFY(m_host->asAccount("mkdir -p www; ln -s \"$2/secret\" secretlink", {m_host->outside()}));
    m_outside = m_host->outsideState();
}

void TestFilesWeb::cleanupTestCase()
{
    // Guarded because initTestCase may fail before the panel exists.
    if (m_panel)
        m_panel->stop();
    m_panel.reset();
    m_host.reset();
}

// Every case leaves the transfer folder empty and everything outside the
// home as it was.
void TestFilesWeb::init()
{
    QVERIFY(transferEntries().isEmpty());
}

HttpAnswer TestFilesWeb::upload(const QString& path, const QByteArray& content)
{
    // QUrl::toPercentEncoding encodes slashes and dots too. Climbing and absolute paths therefore
    // arrive as one query value, unchanged.
    return m_panel->post(
        "/api/files/upload?user=" + m_host->user() + "&path=" + QUrl::toPercentEncoding(path),
        content, m_token);
}

void TestFilesWeb::uploadAndDownload()
{
    // 300 × 1024 + 5 = 307205 bytes, a size that is not a round multiple.
    const QByteArray content = binary(300 * 1024 + 5);
    const HttpAnswer u = upload("www/data.bin", content);
    QCOMPARE(u.status, 200);
    QCOMPARE(u.json().value("size").toInteger(), content.size());
    QCOMPARE(fileText(m_host->inHome("www/data.bin")), content);
    // The first ':'-separated field of ownerMode must be the account's user, so the uploaded file
    // belongs to the account.
    QCOMPARE(ownerMode(m_host->inHome("www/data.bin")).section(':', 0, 0), m_host->user());
    QVERIFY(transferEntries().isEmpty());

    const HttpAnswer d = m_panel->get(
        "/api/files/download?user=" + m_host->user() + "&path=www/data.bin", m_token);
    QCOMPARE(d.status, 200);
    QCOMPARE(d.header("content-disposition"), QByteArray("attachment; filename=\"data.bin\""));
    QCOMPARE(d.body, content);
    QVERIFY(transferEntries().isEmpty());

    // An empty file travels too.
    QCOMPARE(upload("www/empty", QByteArray()).status, 200);
    const HttpAnswer e =
        m_panel->get("/api/files/download?user=" + m_host->user() + "&path=www/empty", m_token);
    QCOMPARE(e.status, 200);
    QCOMPARE(e.body, QByteArray());
    // The count covers the whole run. It equals 2 (data.bin and the empty file) only while this is
    // the first case that uploads.
    QCOMPARE(m_panel->sql("SELECT count(*) FROM kovo.audit_log WHERE action = 'files_upload' "
                          "AND (detail->>'ok')::boolean"),
             QString("2"));
}

// The largest upload, made as it is sent (so kovo-web writes it on as it
// comes), arrives whole in the account.
void TestFilesWeb::fullSizeUpload()
{
    // The request is built by hand so that sendGenerated can stream kMaxTransfer bytes after it.
    // The Content-Length announces exactly that many.
    const QByteArray head = "POST /api/files/upload?user=" + m_host->user().toLatin1()
        + "&path=www/full.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nX-KOVO: 1\r\n"
          "Cookie: kovo_session="
        + m_token.toLatin1() + "\r\nContent-Length: " + QByteArray::number(kMaxTransfer)
        + "\r\n\r\n";
    const Generated sent = sendGenerated(m_panel->port(), head, kMaxTransfer, 'f');
    QCOMPARE(sent.answer.status, 200);
    QCOMPARE(sent.answer.json().value("size").toInteger(), kMaxTransfer);
    const QString file = m_host->inHome("www/full.bin");
    QCOMPARE(QFileInfo(file).size(), kMaxTransfer);
    // The body is never held here, so the file is checked against the digest of what was sent.
    QCOMPARE(fileDigest(file), sent.digest);
    QCOMPARE(ownerMode(file).section(':', 0, 0), m_host->user());
    QVERIFY(transferEntries().isEmpty());
    QVERIFY(m_host->asAccount("rm www/full.bin"));
}

void TestFilesWeb::editorRoundTrip()
{
    // Every op sends the account name upper-cased, so each 200 also shows the name is accepted in
    // that case.
    const auto op = [this](const QJsonObject& body) {
        QJsonObject withUser = body;
        withUser.insert("username", m_host->user().toUpper());
        return m_panel->post("/api/files/op", compact(withUser), m_token);
    };
    // The content holds a non-ASCII character, and the read below must return it unchanged.
    HttpAnswer a = op({{"op", "write"}, {"path", "www/index.php"}, {"content", "<?php echo 'ü';\n"}});
    QCOMPARE(a.status, 200);
    a = op({{"op", "read"}, {"path", "www/index.php"}});
    QCOMPARE(a.status, 200);
    QCOMPARE(a.json().value("content").toString(), QString("<?php echo 'ü';\n"));
    a = op({{"op", "rename"}, {"path", "www/index.php"}, {"to", "www/old.php"}});
    QCOMPARE(a.status, 200);
    const HttpAnswer list =
        m_panel->get("/api/files?user=" + m_host->user() + "&path=www", m_token);
    QCOMPARE(list.status, 200);
    QStringList names;
    for (const QJsonValue& e : list.json().value("entries").toArray())
        names << e.toObject().value("name").toString();
    // On failure the message lists the names actually found.
    QVERIFY2(names.contains("old.php") && !names.contains("index.php"), qPrintable(names.join(',')));
    a = op({{"op", "delete"}, {"path", "www/old.php"}});
    QCOMPARE(a.status, 200);
}

void TestFilesWeb::pathsTowardsTheTransferFolder_data()
{
    QTest::addColumn<QString>("op"); // upload, mkdir, rename, write, download
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("to");
    // A name directly inside the transfer folder. The rows reach it by absolute path, by climbing
    // with "..", as a rename target, through the folder itself, and through secretlink.
    const QString planted = kTransfer + "/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    QTest::newRow("upload absolute") << "upload" << planted << QString();
    QTest::newRow("upload climbing") << "upload" << "../../.." + planted << QString();
    QTest::newRow("write absolute") << "write" << planted << QString();
    QTest::newRow("mkdir climbing") << "mkdir" << "www/../../.." + planted << QString();
    QTest::newRow("rename into") << "rename" << "www" << planted;
    QTest::newRow("download the folder") << "download" << kTransfer << QString();
    QTest::newRow("download through a secret link") << "download" << "secretlink" << QString();
}

// Refused by the agent; the folder stays empty and nothing outside changes.
void TestFilesWeb::pathsTowardsTheTransferFolder()
{
    QFETCH(QString, op);
    QFETCH(QString, path);
    QFETCH(QString, to);
    HttpAnswer a;
    if (op == "upload") {
        a = upload(path, "planted");
    } else if (op == "download") {
        a = m_panel->get("/api/files/download?user=" + m_host->user()
                             + "&path=" + QUrl::toPercentEncoding(path),
                         m_token);
        // This is checked only for downloads: even a refused answer must not carry the secret's
        // content.
        QVERIFY(!a.body.contains(FilesHost::secret()));
    } else {
        QJsonObject body{{"username", m_host->user()}, {"op", op}, {"path", path}};
        if (!to.isEmpty())
            body.insert("to", to);
        if (op == "write")
            body.insert("content", "planted");
        a = m_panel->post("/api/files/op", compact(body), m_token);
    }
    // Every row must be refused with 502 and ok false. The checks after it hold whatever the
    // operation was.
    QCOMPARE(a.status, 502);
    QCOMPARE(a.json().value("ok"), QJsonValue(false));
    QVERIFY(transferEntries().isEmpty());
    QCOMPARE(m_host->outsideState().join('\n'), m_outside.join('\n'));
    // The rename row would move www itself, so www still being a directory shows the rename did
    // not happen.
    QVERIFY(QFileInfo(m_host->inHome("www")).isDir());
}

// A link in the home to the transfer folder leads nowhere: the account's
// user may neither write nor look there.
void TestFilesWeb::linkedFolderInTheHome()
{
    // "$2" is kTransfer here, so the home gets a link named transfer that points at the folder.
    QVERIFY(m_host->asAccount("ln -s \"$2\" transfer", {kTransfer}));
    const HttpAnswer u = upload("transfer/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "planted");
    QCOMPARE(u.status, 502);
    QCOMPARE(u.json().value("ok"), QJsonValue(false));
    QVERIFY(transferEntries().isEmpty());
    const HttpAnswer list =
        m_panel->get("/api/files?user=" + m_host->user() + "&path=transfer", m_token);
    // Whatever the answer, it shows nothing of the folder.
    QCOMPARE(list.json().value("entries").toArray(), QJsonArray());
    // QFile::remove deletes the link, not the folder it points to, so later cases see the home
    // without it.
    QVERIFY(QFile::remove(m_host->inHome("transfer")));
}

// Outside the panel too (over SSH, from PHP): no link, FIFO or file of the
// account's user gets into the folder.
void TestFilesWeb::accountUserCannotPlant()
{
    // asAccount must report failure for each command: a link, a FIFO, a plain file, and even a
    // listing of the folder's names.
    const QString name = kTransfer + "/BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
    QVERIFY(!m_host->asAccount("ln -s /etc/shadow \"$2\"", {name}));
    QVERIFY(!m_host->asAccount("mkfifo \"$2\"", {name}));
    QVERIFY(!m_host->asAccount("printf x > \"$2\"", {name}));
    QVERIFY(!m_host->asAccount("ls \"$2\"", {kTransfer}));
    QVERIFY(transferEntries().isEmpty());
}

void TestFilesWeb::otherAccountRefused()
{
    // The neighbour's account is not linked to this login, so the panel answers 403 "not allowed".
    // Nothing may reach the transfer folder or outside.
    const HttpAnswer a = m_panel->post("/api/files/upload?user=" + m_host->neighbour() + "&path=x",
                                       "data", m_token);
    QCOMPARE(a.status, 403);
    QCOMPARE(a.json().value("error").toString(), QString("not allowed"));
    QVERIFY(transferEntries().isEmpty());
    QCOMPARE(m_host->outsideState().join('\n'), m_outside.join('\n'));
}

int main(int argc, char** argv)
{
    // Called with this test's name before the application object exists and before any case runs.
    privateTransferFolder("tst_files_web");
    QCoreApplication app(argc, argv);
    TestFilesWeb test;
    // qExec runs initTestCase, then each private slot in declaration order with init before each,
    // then cleanupTestCase.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_files_web.moc"
