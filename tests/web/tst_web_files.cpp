// The file manager through the real kovo-web, with a fake agent on a
// temporary socket and a transfer folder of the test's own: the request each
// operation sends, the audit rows of changes, and the hand-off of uploads and
// downloads, including what the panel must refuse to read or leave behind.
// Runs in a mount namespace of its own, for a full and a read-only transfer
// folder.
#include "PanelTest.h"

#include "support/FakeAgent.h"
#include "support/Files.h"
#include "support/Mounts.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

using kovo::test::AgentAnswer;
using kovo::test::AgentRequest;
using kovo::test::FakeAgent;
using kovo::test::HttpAnswer;
using kovo::test::Panel;
using kovo::test::compact;
using kovo::test::refusal;
using kovo::test::RawHttp;
using kovo::test::SilentClient;

namespace {

const char kPassword[] = "correct horse battery";
const QString kName = "AbCdEfGhIjKlMnOpQrStUvWxYz012345"; // a download's name
// The largest upload the panel takes (256 MiB).
constexpr qint64 kUploadBytes = 268435456;
// kovo-web's longest wait inside a body, set low for the test.
constexpr int kBodyWaitMs = 2000;
// kovo-web's time for a whole body (grace plus length at the least rate)
// and its longest wait for a client to take an answer, set low as well.
constexpr int kBodyGraceMs = 1000;
constexpr int kMinBodyRate = 1048576;
constexpr int kSendWaitMs = 3000;
// The windows in which a body must bring, and a client must take, a
// window's worth at the least rate (or the rest), shortened as well.
constexpr int kBodyWindowMs = 4000;
constexpr int kSendWindowMs = 2000;
constexpr int kMinSendRate = 1048576;
// What kovo-web keeps free in the transfer folder's file system.
constexpr qint64 kReserveBytes = 1073741824;
// Transfers one account may have at once, uploads of one customer login
// (its accounts together), of all customers and in all.
constexpr int kPerAccount = 4;
constexpr int kPerLogin = 4;
constexpr int kCustomerUploads = 12;
constexpr int kUploadsInAll = 16;

QByteArray raw(const QString& path)
{
    return QFile::encodeName(path);
}

struct Seen {
    bool exists = false;
    mode_t mode = 0;
    QByteArray content;
};

Seen look(const QString& path)
{
    Seen s;
    struct stat st {};
    if (::lstat(raw(path).constData(), &st) != 0)
        return s;
    s.exists = true;
    s.mode = st.st_mode;
    QFile f(path);
    if (S_ISREG(st.st_mode) && f.open(QIODevice::ReadOnly))
        s.content = f.readAll();
    return s;
}

// Takes every free block of the file's file system at once (a large tmpfs
// would take long to fill a write at a time).
bool fillAtOnce(const QString& file)
{
    const int fd = ::open(raw(file).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    struct statvfs fs {};
    const bool filled = fd >= 0 && ::fstatvfs(fd, &fs) == 0
        && ::fallocate(fd, 0, 0, off_t(fs.f_bavail) * off_t(fs.f_frsize)) == 0;
    if (fd >= 0)
        ::close(fd);
    return filled;
}

// A download's name for the n-th request.
QString downloadName(int n)
{
    return kName.left(kName.size() - 2) + QString::number(10 + n);
}

// The files of folder (also removed ones) that the process holds open.
int openIn(qint64 pid, const QString& folder)
{
    int count = 0;
    const QString fds = QString("/proc/%1/fd").arg(pid);
    for (const QString& fd : QDir(fds).entryList(QDir::Files | QDir::System)) {
        if (QFile::symLinkTarget(fds + "/" + fd).startsWith(folder + "/"))
            ++count;
    }
    return count;
}

} // namespace

class TestWebFiles : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void accountCheck_data();
    void accountCheck();
    void operations_data();
    void operations();
    void list();
    void uploads_data();
    void uploads();
    void uploadRefused_data();
    void uploadRefused();
    void uploadPrivateFromTheStart();
    void uploadNotStored_data();
    void uploadNotStored();
    void customerUpload();
    void uploadsGoToDisk();
    void uploadUnfinished_data();
    void uploadUnfinished();
    void noFileBeforeTheChecks_data();
    void noFileBeforeTheChecks();
    void downloads_data();
    void downloads();
    void downloadRefused_data();
    void downloadRefused();
    void handOffAfterTheBrowserLeft();
    void downloadsAreSentAsTaken();
    void stalledDownloadIsClosed_data();
    void stalledDownloadIsClosed();
    void downloadsPerAccount();
    void uploadBodyTimeLimit_data();
    void uploadBodyTimeLimit();
    void uploadCounts_data();
    void uploadCounts();
    void uploadDiskReserve_data();
    void uploadDiskReserve();
    void downloadCounts_data();
    void downloadCounts();
    void downloadDiskReserve_data();
    void downloadDiskReserve();

private:
    QString transfer(const QString& name = QString()) const
    {
        return name.isEmpty() ? m_dir.filePath("transfer") : m_dir.filePath("transfer/" + name);
    }
    // The head of an upload by the maintainer, or by the login `who` signed
    // in at the start.
    QByteArray uploadHead(const QString& account, qint64 length,
                          const QString& who = QStringLiteral("boss")) const
    {
        return "POST /api/files/upload?user=" + account.toLatin1()
            + "&path=x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-KOVO: 1\r\nCookie: kovo_session="
            + m_tokens.value(who).toLatin1() + "\r\nContent-Length: " + QByteArray::number(length)
            + "\r\n\r\n";
    }
    // A download by the login `who` signed in at the start.
    QByteArray downloadRequest(const QString& account, const QString& who) const
    {
        return "GET /api/files/download?user=" + account.toLatin1()
            + "&path=big HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: kovo_session="
            + m_tokens.value(who).toLatin1() + "\r\n\r\n";
    }
    QByteArray downloadRequest() const
    {
        return "GET /api/files/download?user=kvtown&path=big HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               "Cookie: kovo_session="
            + m_token.toLatin1() + "\r\n\r\n";
    }
    // Each download the agent makes is a file of `size` bytes (sparse).
    void agentMakesDownloads(qint64 size, bool held = false);
    QStringList transferEntries() const
    {
        return QDir(transfer()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                          | QDir::NoDotAndDotDot);
    }
    QJsonObject lastAudit(const QString& action);
    int auditCount(const QString& action);

    QTemporaryDir m_dir;
    std::unique_ptr<FakeAgent> m_agent;
    std::unique_ptr<Panel> m_panel;
    QString m_token;
    QString m_customer;
    QHash<QString, QString> m_tokens; // of every login, by name
    // The collector's channel, on which a change to a home asks for a measurement.
    std::unique_ptr<kovo::test::NotifyListener> m_usage;
};

void TestWebFiles::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(QDir().mkpath(transfer()));
    QCOMPARE(::chmod(raw(transfer()).constData(), 0700), 0);
    m_agent = std::make_unique<FakeAgent>(m_dir.filePath("agent.sock"));
    QVERIFY(m_agent->listening());
    m_panel = std::make_unique<Panel>(
        "files", QString("body_wait_ms=%1\nbody_grace_ms=%2\nmin_body_rate=%3\nsend_wait_ms=%4\n"
                         "body_window_ms=%5\nsend_window_ms=%6\nmin_send_rate=%7\n"
                         "[agent]\nsocket=%8\n[files]\ntransfer_dir=%9\n")
                     .arg(kBodyWaitMs)
                     .arg(kBodyGraceMs)
                     .arg(kMinBodyRate)
                     .arg(kSendWaitMs)
                     .arg(kBodyWindowMs)
                     .arg(kSendWindowMs)
                     .arg(kMinSendRate)
                     .arg(m_agent->path(), transfer()));
    QVERIFY(m_panel->ok());
    m_panel->addLogin("boss", kPassword);
    const int client = m_panel->addLogin("client", kPassword, "customer");
    m_panel->linkAccount(client, "kvtown", "own.example");
    // A login of four accounts, and two more customers of one each.
    const int many = m_panel->addLogin("many", kPassword, "customer");
    for (int i = 0; i < 4; ++i)
        m_panel->linkAccount(many, QString("kvtmany%1").arg(i), QString("many%1.example").arg(i));
    m_panel->linkAccount(m_panel->addLogin("third", kPassword, "customer"), "kvtthird",
                         "third.example");
    m_panel->linkAccount(m_panel->addLogin("spare", kPassword, "customer"), "kvtspare",
                         "spare.example");
    QVERIFY(m_panel->start());
    for (const char* name : {"boss", "client", "many", "third", "spare"}) {
        m_tokens.insert(name, m_panel->signIn(name, kPassword));
        QVERIFY2(!m_tokens.value(name).isEmpty(), name);
    }
    m_token = m_tokens.value("boss");
    m_customer = m_tokens.value("client");
    m_usage = std::make_unique<kovo::test::NotifyListener>(m_panel->db().name(), "kovo_usage");
    QVERIFY(m_usage->listening());
}

void TestWebFiles::init()
{
    // Whatever an earlier case left held goes now, with its places.
    m_agent->release();
    m_agent->setHandler(nullptr);
    m_agent->clearRequests();
    for (const QString& name : transferEntries())
        QFile::remove(transfer(name));
    m_usage->spy().clear();
}

QJsonObject TestWebFiles::lastAudit(const QString& action)
{
    return QJsonDocument::fromJson(
               m_panel
                   ->sql(QString("SELECT detail::text FROM kovo.audit_log WHERE action = '%1' "
                                 "ORDER BY id DESC LIMIT 1")
                             .arg(action))
                   .toUtf8())
        .object();
}

int TestWebFiles::auditCount(const QString& action)
{
    return m_panel->sql(QString("SELECT count(*) FROM kovo.audit_log WHERE action LIKE '%1'").arg(action))
        .toInt();
}

void TestWebFiles::accountCheck_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");
    QTest::newRow("list") << QByteArray("GET") << "/api/files?user=kvtnone&path=/" << QByteArray()
                          << 404 << "no such account";
    QTest::newRow("download") << QByteArray("GET") << "/api/files/download?user=kvtnone&path=/a"
                              << QByteArray() << 404 << "no such account";
    QTest::newRow("blanks") << QByteArray("POST") << "/api/files/op"
                            << QByteArray(R"({"username":" kvtown","op":"read","path":"a"})")
                            << 404 << "no such account";
    QTest::newRow("upload") << QByteArray("POST") << "/api/files/upload?user=kvtnone&path=a"
                            << QByteArray("data") << 404 << "no such account";
    QTest::newRow("unknown action, unknown account")
        << QByteArray("POST") << "/api/files/chmod?user=kvtnone" << QByteArray("{}") << 404
        << "no such account";
    QTest::newRow("unknown action") << QByteArray("POST") << "/api/files/chmod?user=KVTOWN"
                                    << QByteArray("{}") << 404 << "not found";
    QTest::newRow("op in capitals")
        << QByteArray("POST") << "/api/files/op"
        << QByteArray(R"({"username":"kvtown","op":"Write","path":"a"})") << 400
        << "unknown file operation";
    QTest::newRow("op list") << QByteArray("POST") << "/api/files/op"
                             << QByteArray(R"({"username":"kvtown","op":"list","path":"a"})")
                             << 400 << "unknown file operation";
    QTest::newRow("op upload") << QByteArray("POST") << "/api/files/op"
                               << QByteArray(R"({"username":"kvtown","op":"upload"})") << 400
                               << "unknown file operation";
}

// Refused before anything reaches the agent or the transfer folder.
void TestWebFiles::accountCheck()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, error);
    const HttpAnswer a = method == "POST" ? m_panel->post(path, body, m_token)
                                          : m_panel->get(path, m_token);
    QCOMPARE(a.status, status);
    QCOMPARE(a.json(), refusal(error));
    QVERIFY(m_agent->requests().isEmpty());
    QVERIFY(transferEntries().isEmpty());
}

void TestWebFiles::operations_data()
{
    QTest::addColumn<QJsonObject>("body");
    QTest::addColumn<QJsonObject>("args");  // what the agent gets
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QString>("audit");     // empty: no row
    QTest::addColumn<QJsonObject>("detail");
    const QJsonObject ok{{"ok", true}};
    const QJsonObject read{{"ok", true}, {"content", "hello\n"}};
    const QJsonObject exists = refusal("something with that name exists");
    QTest::newRow("read") << QJsonObject{{"username", "KvtOwn"}, {"op", "read"}, {"path", "/a.txt"}}
                          << QJsonObject{{"username", "kvtown"}, {"op", "read"}, {"path", "/a.txt"}}
                          << read << QString() << QJsonObject();
    QTest::newRow("read refused")
        << QJsonObject{{"username", "kvtown"}, {"op", "read"}, {"path", "/big"}}
        << QJsonObject{{"username", "kvtown"}, {"op", "read"}, {"path", "/big"}}
        << refusal("too big for the editor (over 2 MB); download it instead") << QString()
        << QJsonObject();
    QTest::newRow("write")
        << QJsonObject{{"username", "kvtown"}, {"op", "write"}, {"path", "a.txt"}, {"content", "hi ü"},
                       {"to", "ignored"}}
        << QJsonObject{{"username", "kvtown"}, {"op", "write"}, {"path", "a.txt"}, {"content", "hi ü"}}
        << QJsonObject{{"ok", true}, {"size", 5}} << "files_write"
        << QJsonObject{{"username", "kvtown"}, {"path", "a.txt"}, {"ok", true}};
    QTest::newRow("write refused")
        << QJsonObject{{"username", "kvtown"}, {"op", "write"}, {"path", "../x"}, {"content", ""}}
        << QJsonObject{{"username", "kvtown"}, {"op", "write"}, {"path", "../x"}, {"content", ""}}
        << refusal("that path is outside the account's home") << "files_write"
        << QJsonObject{{"username", "kvtown"}, {"path", "../x"}, {"ok", false}};
    QTest::newRow("mkdir") << QJsonObject{{"username", "kvtown"}, {"op", "mkdir"}, {"path", "new"}}
                           << QJsonObject{{"username", "kvtown"}, {"op", "mkdir"}, {"path", "new"}}
                           << exists << "files_mkdir"
                           << QJsonObject{{"username", "kvtown"}, {"path", "new"}, {"ok", false}};
    QTest::newRow("rename")
        << QJsonObject{{"username", "kvtown"}, {"op", "rename"}, {"path", "a"}, {"to", "b"}}
        << QJsonObject{{"username", "kvtown"}, {"op", "rename"}, {"path", "a"}, {"to", "b"}} << ok
        << "files_rename"
        << QJsonObject{{"username", "kvtown"}, {"path", "a"}, {"to", "b"}, {"ok", true}};
    QTest::newRow("delete") << QJsonObject{{"username", "kvtown"}, {"op", "delete"}, {"path", "b"}}
                            << QJsonObject{{"username", "kvtown"}, {"op", "delete"}, {"path", "b"}}
                            << ok << "files_delete"
                            << QJsonObject{{"username", "kvtown"}, {"path", "b"}, {"ok", true}};
    // A reply without `ok` is a failure, and its row says nothing of it.
    QTest::newRow("odd reply")
        << QJsonObject{{"username", "kvtown"}, {"op", "delete"}, {"path", "c"}}
        << QJsonObject{{"username", "kvtown"}, {"op", "delete"}, {"path", "c"}}
        << QJsonObject{{"done", 1}} << "files_delete"
        << QJsonObject{{"username", "kvtown"}, {"path", "c"}};
}

void TestWebFiles::operations()
{
    QFETCH(QJsonObject, body);
    QFETCH(QJsonObject, args);
    QFETCH(QJsonObject, reply);
    QFETCH(QString, audit);
    QFETCH(QJsonObject, detail);
    m_agent->answer("files", reply);
    const int rows = auditCount("files_%");
    const HttpAnswer a = m_panel->post("/api/files/op", compact(body), m_token);
    const bool ok = reply.value("ok") == QJsonValue(true);
    QCOMPARE(a.status, ok ? 200 : 502);
    QCOMPARE(a.json(), ok ? reply : refusal(reply.value("error").toString()));
    QCOMPARE(m_agent->requests().size(), 1);
    QCOMPARE(m_agent->requests().at(0).cmd, QString("files"));
    QCOMPARE(m_agent->requests().at(0).args, args);
    if (audit.isEmpty()) {
        QCOMPARE(auditCount("files_%"), rows);
    } else {
        QCOMPARE(auditCount("files_%"), rows + 1);
        QCOMPARE(lastAudit(audit), detail);
    }
    // A change, also one refused half-way, has the home measured again; a
    // read does not.
    QCOMPARE(kovo::test::notifiedBefore(*m_panel, *m_usage, "kovo_usage"), audit.isEmpty() ? 0 : 1);
}

void TestWebFiles::list()
{
    const QJsonObject reply{{"ok", true}, {"entries", QJsonArray{}}, {"truncated", false}};
    m_agent->answer("files", reply);
    const int rows = auditCount("%");
    const HttpAnswer a = m_panel->get("/api/files?user=KvtOwn&path=/www%20x", m_token);
    QCOMPARE(a.status, 200);
    QCOMPARE(a.json(), reply);
    QCOMPARE(m_agent->requests().at(0).args,
             QJsonObject({{"username", "kvtown"}, {"op", "list"}, {"path", "/www x"}}));
    // A session lookup renews, it writes no audit row.
    QCOMPARE(auditCount("%"), rows);
}

void TestWebFiles::uploads_data()
{
    QTest::addColumn<QByteArray>("content");
    QByteArray binary;
    for (int i = 0; i < 256; ++i)
        binary.append(char(i));
    QTest::newRow("text") << QByteArray("hello\n");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("binary") << binary;
    // Above the ordinary body limit.
    QTest::newRow("large") << QByteArray(3 * 1024 * 1024 + 7, 'x');
}

// The agent finds a private file of the body under the name it is given;
// afterwards nothing is left in the folder.
void TestWebFiles::uploads()
{
    QFETCH(QByteArray, content);
    const QString folder = transfer();
    Seen seen;
    m_agent->setHandler([&seen, folder](const AgentRequest& r) {
        seen = look(folder + "/" + r.args.value("transfer").toString());
        AgentAnswer a;
        a.reply = QJsonObject{{"ok", true}, {"size", qint64(seen.content.size())}};
        return a;
    });
    const HttpAnswer a =
        m_panel->post("/api/files/upload?user=KVTOWN&path=www/%C3%BC.bin", content, m_token);
    QCOMPARE(a.status, 200);
    QCOMPARE(a.json(), QJsonObject({{"ok", true}, {"size", qint64(content.size())}}));
    const QList<AgentRequest> sent = m_agent->requests();
    QCOMPARE(sent.size(), 1);
    const QString name = sent.at(0).args.value("transfer").toString();
    QVERIFY2(QRegularExpression("^[A-Za-z0-9_-]{32}$").match(name).hasMatch(), qPrintable(name));
    QCOMPARE(sent.at(0).args, QJsonObject({{"username", "kvtown"}, {"op", "upload"},
                                           {"path", "www/ü.bin"}, {"transfer", name}}));
    QVERIFY(seen.exists);
    QVERIFY(S_ISREG(seen.mode));
    QCOMPARE(seen.mode & 07777, mode_t(0600));
    QCOMPARE(seen.content, content);
    QVERIFY(transferEntries().isEmpty());
    QCOMPARE(lastAudit("files_upload"),
             QJsonObject({{"username", "kvtown"}, {"path", "www/ü.bin"},
                          {"size", qint64(content.size())}, {"ok", true}}));
    QCOMPARE(kovo::test::notifiedBefore(*m_panel, *m_usage, "kovo_usage"), 1);
}

void TestWebFiles::uploadRefused_data()
{
    QTest::addColumn<int>("how"); // 0 refuses, 1 hangs up, 2 slow then refuses
    QTest::addColumn<QString>("error");
    QTest::newRow("refused") << 0 << "something with that name exists";
    QTest::newRow("hangs up") << 1 << "agent did not answer";
    QTest::newRow("slow") << 2 << "the upload is missing or too big";
}

// A failed upload leaves no file in the folder and is audited as failed.
void TestWebFiles::uploadRefused()
{
    QFETCH(int, how);
    QFETCH(QString, error);
    m_agent->setHandler([how, error](const AgentRequest&) {
        AgentAnswer a;
        a.reply = refusal(error);
        a.hangUp = how == 1;
        a.delayMs = how == 2 ? 1000 : 0;
        return a;
    });
    const HttpAnswer a = m_panel->post("/api/files/upload?user=kvtown&path=a.txt", "abc", m_token);
    QCOMPARE(a.status, 502);
    QCOMPARE(a.json(), refusal(error));
    QCOMPARE(m_agent->requests().size(), 1);
    QVERIFY(transferEntries().isEmpty());
    QCOMPARE(lastAudit("files_upload"),
             QJsonObject({{"username", "kvtown"}, {"path", "a.txt"}, {"size", 3}, {"ok", false}}));
}

// Watched from its creation until it is removed: the upload is never
// readable by others, not even while its bytes are still being written.
void TestWebFiles::uploadPrivateFromTheStart()
{
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    QVERIFY(watch >= 0);
    QVERIFY(::inotify_add_watch(watch, raw(transfer()).constData(), IN_CREATE) >= 0);
    std::atomic<int> modes{-1};
    const QString folder = transfer();
    std::thread watcher([watch, &modes, folder] {
        pollfd p{watch, POLLIN, 0};
        char buffer[4096];
        if (::poll(&p, 1, 30000) != 1 || ::read(watch, buffer, sizeof buffer) <= 0)
            return;
        const auto* event = reinterpret_cast<const inotify_event*>(buffer);
        const QByteArray path = raw(folder + "/" + QString::fromLatin1(event->name));
        // Every mode it has until it is gone.
        QDeadlineTimer deadline(30000);
        int seen = 0;
        struct stat st {};
        while (::lstat(path.constData(), &st) == 0 && !deadline.hasExpired())
            seen |= int(st.st_mode & 07777);
        modes = seen;
    });
    m_agent->setHandler([](const AgentRequest&) {
        AgentAnswer a;
        a.reply = refusal("not now");
        return a;
    });
    const HttpAnswer a =
        m_panel->post("/api/files/upload?user=kvtown&path=big", QByteArray(64 * 1024 * 1024, 'b'),
                      m_token);
    watcher.join();
    ::close(watch);
    QCOMPARE(a.status, 502);
    QCOMPARE(modes.load(), 0600);
}

void TestWebFiles::uploadNotStored_data()
{
    QTest::addColumn<bool>("readOnly");
    QTest::newRow("full half-way") << false;
    QTest::newRow("read-only") << true;
}

// An upload that cannot be stored whole is answered 500; nothing of it stays
// and nothing reaches the agent. Its file system has room for it beside the
// reserve at its head, and is filled up by something else half-way.
void TestWebFiles::uploadNotStored()
{
    QFETCH(bool, readOnly);
    constexpr qint64 kHalf = 512 * 1024;
    QVERIFY(kovo::test::mountTmpfs(
        transfer(), "mode=0700,size=" + QByteArray::number(kReserveBytes + 4 * kHalf)));
    if (readOnly)
        QVERIFY(kovo::test::remountReadOnly(transfer()));
    RawHttp browser(m_panel->port());
    browser.send(uploadHead("kvtown", 2 * kHalf) + QByteArray(kHalf, 'f'));
    if (!readOnly) {
        QTRY_COMPARE(transferEntries().size(), 1);
        QTRY_COMPARE(QFileInfo(transfer(transferEntries().at(0))).size(), kHalf);
        QVERIFY(fillAtOnce(transfer() + "/filler"));
    }
    browser.send(QByteArray(kHalf, 'f'));
    const HttpAnswer a = browser.answer();
    QStringList left = transferEntries();
    left.removeAll("filler");
    kovo::test::unmount(transfer());
    QCOMPARE(a.status, 500);
    QCOMPARE(a.json(), refusal("cannot store the upload; is " + transfer() + " writable for kovo-web?"));
    QCOMPARE(left, QStringList());
    QVERIFY(m_agent->requests().isEmpty());
}

// A customer's own account takes uploads of any size as well.
void TestWebFiles::customerUpload()
{
    m_agent->answer("files", QJsonObject{{"ok", true}, {"size", 100000}});
    const HttpAnswer a =
        m_panel->post("/api/files/upload?user=kvtown&path=x", QByteArray(100000, 'c'), m_customer);
    QCOMPARE(a.status, 200);
    QCOMPARE(m_agent->requests().size(), 1);
    QVERIFY(transferEntries().isEmpty());
}

// Four uploads of the largest size at once: kovo-web writes each body into
// its file as it comes, so its memory does not grow with them, and each
// arrives whole.
void TestWebFiles::uploadsGoToDisk()
{
    // Their pace is not what this case is about: a panel with the program's
    // own body limits, which a busy machine's senders stay far above (the
    // test panel's, 1 MiB/s in every 4 s, they may fall below).
    Panel panel("filesdisk", QString("[agent]\nsocket=%1\n[files]\ntransfer_dir=%2\n")
                                 .arg(m_agent->path(), transfer()));
    QVERIFY(panel.ok());
    panel.addLogin("boss", kPassword);
    panel.linkAccount(panel.addLogin("client", kPassword, "customer"), "kvtown", "own.example");
    QVERIFY(panel.start());
    const QString token = panel.signIn("boss", kPassword);
    QVERIFY(!token.isEmpty());

    const QString folder = transfer();
    m_agent->setHandler([folder](const AgentRequest& r) {
        const QString file = folder + "/" + r.args.value("transfer").toString();
        AgentAnswer a;
        a.reply = QJsonObject{{"ok", true},
                              {"size", QFileInfo(file).size()},
                              {"digest", QString::fromLatin1(kovo::test::fileDigest(file))}};
        return a;
    });
    const qint64 pid = panel.pid();
    QVERIFY(pid > 0);
    const qint64 before = kovo::test::residentKb(pid);
    constexpr int kUploads = 4;
    std::vector<kovo::test::Generated> sent(kUploads);
    std::atomic<int> finished{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < kUploads; ++i) {
        const QByteArray head = "POST /api/files/upload?user=kvtown&path=big" + QByteArray::number(i)
            + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-KOVO: 1\r\nCookie: kovo_session="
            + token.toLatin1() + "\r\nContent-Length: " + QByteArray::number(kUploadBytes)
            + "\r\n\r\n";
        senders.emplace_back([&panel, i, head, &sent, &finished] {
            sent[i] = kovo::test::sendGenerated(panel.port(), head, kUploadBytes, char('a' + i));
            ++finished;
        });
    }
    qint64 peak = 0;
    while (finished < kUploads) {
        peak = qMax(peak, kovo::test::residentKb(pid));
        QThread::msleep(20);
    }
    for (std::thread& t : senders)
        t.join();
    const qint64 highWater = kovo::test::residentKb(pid, "VmHWM:");
    qInfo("kovo-web resident: %lld kB before, %lld kB at most while four uploads of 256 MiB ran "
          "(sampled every 20 ms), VmHWM %lld kB",
          before, peak, highWater);
    QCOMPARE(m_agent->requests("files").size(), kUploads);
    for (const kovo::test::Generated& s : sent) {
        QCOMPARE(s.answer.status, 200);
        QCOMPARE(s.answer.json().value("size").toInteger(), kUploadBytes);
        QCOMPARE(s.answer.json().value("digest").toString().toLatin1(), s.digest);
    }
    QVERIFY(transferEntries().isEmpty());
    QVERIFY2(peak > 0 && peak < 100 * 1024, qPrintable(QString::number(peak)));
    QVERIFY2(highWater > 0 && highWater < 100 * 1024, qPrintable(QString::number(highWater)));
}

void TestWebFiles::uploadUnfinished_data()
{
    QTest::addColumn<bool>("stall"); // else the browser leaves
    QTest::newRow("stalls") << true;
    QTest::newRow("browser leaves") << false;
}

// An upload whose body stops half-way leaves no file: one that stalls is
// answered 408 after the body's wait limit, one whose browser leaves goes
// at once. Nothing reaches the agent.
void TestWebFiles::uploadUnfinished()
{
    QFETCH(bool, stall);
    // kovo-web's wait starts with the last byte it read, which is after
    // `sent`: a verdict seen within the wait of `sent` is seen within the wait
    // of that byte. A busy machine may hold this process or kovo-web past it,
    // and then the case runs again.
    QElapsedTimer tries;
    tries.start();
    for (;;) {
        RawHttp browser(m_panel->port());
        QElapsedTimer sent;
        sent.start();
        browser.send("POST /api/files/upload?user=kvtown&path=half HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "X-KOVO: 1\r\nCookie: kovo_session="
                     + m_token.toLatin1() + "\r\nContent-Length: " + QByteArray::number(kUploadBytes)
                     + "\r\n\r\n" + QByteArray(1 << 20, 'h'));
        // The part that came is on disk, not in memory.
        QTRY_COMPARE(transferEntries().size(), 1);
        const QString file = transfer(transferEntries().at(0));
        QTRY_COMPARE(QFileInfo(file).size(), qint64(1 << 20));
        bool inTime = true;
        if (stall) {
            const bool open = browser.stillOpenAfter(kBodyWaitMs / 2);
            inTime = sent.elapsed() < kBodyWaitMs;
            if (inTime) {
                QVERIFY(open);
                QCOMPARE(transferEntries().size(), 1);
            }
            const HttpAnswer a = browser.answer(5 * kBodyWaitMs);
            QVERIFY(a.closed);
            QCOMPARE(a.status, 408);
            QVERIFY(transferEntries().isEmpty());
        } else {
            // Gone at once, not when the wait would have ended the upload.
            browser.close();
            QTRY_VERIFY_WITH_TIMEOUT(transferEntries().isEmpty(), 5 * kBodyWaitMs);
            inTime = sent.elapsed() < kBodyWaitMs;
        }
        QVERIFY(m_agent->requests().isEmpty());
        if (inTime)
            return;
        QVERIFY2(tries.elapsed() < 120000, "kovo-web or this process never kept pace");
    }
}

void TestWebFiles::noFileBeforeTheChecks_data()
{
    QTest::addColumn<QString>("who");     // boss, client or nobody
    QTest::addColumn<bool>("proof");      // X-KOVO: 1
    QTest::addColumn<QString>("account");
    QTest::addColumn<int>("status");      // of a small upload
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("signed out") << "nobody" << true << "kvtown" << 401
                                << QByteArray(R"({"error":"not signed in"})");
    QTest::newRow("no proof") << "boss" << false << "kvtown" << 403
                              << QByteArray(R"({"error":"forbidden"})");
    QTest::newRow("another's account") << "client" << true << "kvtother" << 403
                                       << QByteArray(R"({"error":"not allowed"})");
}

// Refused uploads, small or large, never create a file: the body's file is
// made only once sign-in, the same-origin proof and the account are checked.
void TestWebFiles::noFileBeforeTheChecks()
{
    QFETCH(QString, who);
    QFETCH(bool, proof);
    QFETCH(QString, account);
    QFETCH(int, status);
    QFETCH(QByteArray, answer);
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    QVERIFY(watch >= 0);
    QVERIFY(::inotify_add_watch(watch, raw(transfer()).constData(), IN_CREATE) >= 0);
    const QString token = who == "boss" ? m_token : who == "client" ? m_customer : QString();
    const QList<QByteArray> lines = proof ? QList<QByteArray>{"X-KOVO: 1"} : QList<QByteArray>{};
    const QString path = "/api/files/upload?user=" + account + "&path=x";
    const HttpAnswer small = m_panel->request("POST", path, "data", token, lines);
    QCOMPARE(small.status, status);
    QCOMPARE(small.body, answer);

    QByteArray head = "POST " + path.toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.isEmpty())
        head += "Cookie: kovo_session=" + token.toLatin1() + "\r\n";
    for (const QByteArray& line : lines)
        head += line + "\r\n";
    head += "Content-Length: " + QByteArray::number(kUploadBytes) + "\r\n\r\n";
    const HttpAnswer large = kovo::test::exchange(m_panel->port(), head);
    QCOMPARE(large.status, 413);

    char buffer[4096];
    const ssize_t events = ::read(watch, buffer, sizeof buffer);
    const int error = errno;
    ::close(watch);
    QCOMPARE(events, ssize_t(-1));
    QCOMPARE(error, EAGAIN);
    QVERIFY(m_agent->requests().isEmpty());
}

void TestWebFiles::downloads_data()
{
    QTest::addColumn<QString>("path"); // query text
    QTest::addColumn<QByteArray>("offered");
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("plain") << "/www/report-1_a.pdf" << QByteArray("report-1_a.pdf")
                           << QByteArray("%PDF\0\1\2", 7);
    QTest::newRow("no folder") << "notes.txt" << QByteArray("notes.txt") << QByteArray();
    QTest::newRow("blank kept") << "/a%20b.txt" << QByteArray("a b.txt") << QByteArray("x");
    QTest::newRow("non-ascii") << "/www/stra%C3%9Fe%20%C3%BC.txt" << QByteArray("stra_e _.txt")
                               << QByteArray("y");
    QTest::newRow("quotes and semicolons") << "/%22x%22%3B%5C.txt" << QByteArray("_x___.txt")
                                           << QByteArray("z");
    QTest::newRow("folder") << "/www/" << QByteArray("download") << QByteArray("w");
    QTest::newRow("empty path") << "" << QByteArray("download") << QByteArray("v");
}

void TestWebFiles::downloads()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, offered);
    QFETCH(QByteArray, content);
    const QString file = transfer(kName);
    m_agent->setHandler([file, content](const AgentRequest&) {
        kovo::test::putFile(file, content);
        ::chmod(raw(file).constData(), 0600);
        AgentAnswer a;
        a.reply = QJsonObject{{"ok", true}, {"transfer", kName}, {"size", qint64(content.size())}};
        return a;
    });
    const int rows = auditCount("%");
    const HttpAnswer a = m_panel->get("/api/files/download?user=KvtOwn&path=" + path, m_token);
    QCOMPARE(a.status, 200);
    QCOMPARE(a.header("content-type"), QByteArray("application/octet-stream"));
    QCOMPARE(a.header("content-disposition"), "attachment; filename=\"" + offered + '"');
    QCOMPARE(a.header("x-content-type-options"), QByteArray("nosniff"));
    QCOMPARE(a.body, content);
    QCOMPARE(m_agent->requests().at(0).args.value("op").toString(), QString("download"));
    QCOMPARE(m_agent->requests().at(0).args.value("username").toString(), QString("kvtown"));
    QVERIFY(transferEntries().isEmpty());
    QCOMPARE(auditCount("%"), rows);
}

void TestWebFiles::downloadRefused_data()
{
    QTest::addColumn<QString>("plant"); // file, link, fifo, folder-link or nothing
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QString>("error");
    const QJsonObject named{{"ok", true}, {"transfer", kName}, {"size", 6}};
    QTest::newRow("agent refuses") << "file" << refusal("not a file") << "not a file";
    QTest::newRow("parent") << "file" << QJsonObject{{"ok", true}, {"transfer", "../x"}}
                            << "bad transfer";
    QTest::newRow("short name") << "file" << QJsonObject{{"ok", true}, {"transfer", "abc"}}
                                << "bad transfer";
    QTest::newRow("line feed") << "file"
                               << QJsonObject{{"ok", true}, {"transfer", kName + "\n"}}
                               << "bad transfer";
    QTest::newRow("no name") << "file" << QJsonObject{{"ok", true}} << "bad transfer";
    QTest::newRow("missing") << "nothing" << named << "the file did not arrive";
    QTest::newRow("link to a secret") << "link" << named << "the file did not arrive";
    QTest::newRow("fifo") << "fifo" << named << "the file did not arrive";
}

// Nothing but a regular file is read: a link is removed unfollowed, a FIFO
// removed unopened, a bad name touches nothing.
void TestWebFiles::downloadRefused()
{
    QFETCH(QString, plant);
    QFETCH(QJsonObject, reply);
    QFETCH(QString, error);
    const QString secret = m_dir.filePath("secret");
    QVERIFY(kovo::test::putFile(secret, "secret"));
    const QString file = transfer(kName);
    if (plant == "file")
        QVERIFY(kovo::test::putFile(file, "kept!\n"));
    if (plant == "link")
        QCOMPARE(::symlink(raw(secret).constData(), raw(file).constData()), 0);
    if (plant == "fifo")
        QCOMPARE(::mkfifo(raw(file).constData(), 0600), 0);
    m_agent->answer("files", reply);
    const HttpAnswer a = m_panel->get("/api/files/download?user=kvtown&path=/a", m_token);
    QCOMPARE(a.status, 502);
    QCOMPARE(a.json(), refusal(error));
    QCOMPARE(look(secret).content, QByteArray("secret"));
    if (plant == "file")
        QCOMPARE(look(file).content, QByteArray("kept!\n"));
    else
        QVERIFY(transferEntries().isEmpty());
    QCOMPARE(m_panel->get("/api/me", m_token).status, 200);
}

// The reply is handled although the browser went away: the upload file and
// the downloaded file are both gone, the upload is audited.
void TestWebFiles::handOffAfterTheBrowserLeft()
{
    const QString file = transfer(kName);
    m_agent->setHandler([file](const AgentRequest& r) {
        AgentAnswer a;
        a.delayMs = 800;
        if (r.args.value("op") == QJsonValue("download")) {
            kovo::test::putFile(file, "left behind?");
            a.reply = QJsonObject{{"ok", true}, {"transfer", kName}, {"size", 12}};
        }
        return a;
    });
    const int uploads = auditCount("files_upload");
    const QByteArray cookie = "Cookie: kovo_session=" + m_token.toLatin1() + "\r\n";
    const QList<QByteArray> requests{
        "POST /api/files/upload?user=kvtown&path=u HTTP/1.1\r\nHost: 127.0.0.1\r\nX-KOVO: 1\r\n"
            + cookie + "Content-Length: 4\r\n\r\ndata",
        "GET /api/files/download?user=kvtown&path=d HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie
            + "\r\n"};
    for (int i = 0; i < requests.size(); ++i) {
        RawHttp browser(m_panel->port());
        QVERIFY(browser.connected());
        browser.send(requests.at(i));
        QVERIFY(m_agent->waitFor(i + 1, "files"));
        browser.close();
    }
    QTRY_COMPARE_WITH_TIMEOUT(auditCount("files_upload"), uploads + 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(transferEntries().isEmpty(), 10000);
    QCOMPARE(lastAudit("files_upload"),
             QJsonObject({{"username", "kvtown"}, {"path", "u"}, {"size", 4}, {"ok", true}}));
}

void TestWebFiles::agentMakesDownloads(qint64 size, bool held)
{
    const QString folder = transfer();
    auto made = std::make_shared<int>(0);
    m_agent->setHandler([folder, size, held, made](const AgentRequest&) {
        const QString name = downloadName((*made)++);
        QFile file(folder + "/" + name);
        if (file.open(QIODevice::WriteOnly))
            file.resize(size);
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        AgentAnswer a;
        a.reply = QJsonObject{{"ok", true}, {"transfer", name}, {"size", size}};
        a.held = held;
        return a;
    });
}

// Four downloads of 200 MB whose browsers never read: kovo-web sends each
// from its file as the socket drains, so its memory does not grow with
// them, and the files are gone once the browsers are.
void TestWebFiles::downloadsAreSentAsTaken()
{
    constexpr qint64 kSize = 200 * 1000 * 1000;
    agentMakesDownloads(kSize);
    const qint64 pid = m_panel->pid();
    QVERIFY(pid > 0);
    const qint64 before = kovo::test::residentKb(pid);
    std::vector<std::unique_ptr<SilentClient>> browsers;
    for (int i = 0; i < kPerAccount; ++i) {
        browsers.push_back(std::make_unique<SilentClient>(m_panel->port(), downloadRequest()));
        QVERIFY(browsers.back()->ok());
    }
    QVERIFY(m_agent->waitFor(kPerAccount, "files"));
    // Every file has been taken out of the folder; what kovo-web holds now
    // stays while the browsers do.
    QTRY_VERIFY_WITH_TIMEOUT(transferEntries().isEmpty(), 30000);
    QTest::qWait(1000);
    const qint64 during = kovo::test::residentKb(pid);
    const int held = openIn(pid, transfer());
    qInfo("kovo-web resident: %lld kB before, %lld kB with four unread downloads of 200 MB; "
          "%d transfer files open",
          before, during, held);
    for (const auto& browser : browsers)
        browser->close();
    QTRY_COMPARE_WITH_TIMEOUT(openIn(pid, transfer()), 0, 10000);
    QVERIFY2(during - before < 64 * 1024, qPrintable(QString::number(during - before)));
    QCOMPARE(m_panel->get("/api/me", m_token).status, 200);
}

void TestWebFiles::stalledDownloadIsClosed_data()
{
    QTest::addColumn<qint64>("piece");   // the browser reads every 50 ms
    QTest::addColumn<qint64>("untilMs"); // it is closed before this
    QTest::newRow("takes nothing") << qint64(0) << qint64(5 * kSendWaitMs);
    // Far below the least rate, yet never for as long as the send wait.
    QTest::newRow("takes a little now and then") << qint64(65536) << qint64(5 * kSendWindowMs);
}

// A browser that takes nothing for the send wait loses its download, and so
// does one that keeps taking a little, once a window passes without a
// window's worth; the file goes with the connection, although the browser
// stays.
void TestWebFiles::stalledDownloadIsClosed()
{
    QFETCH(qint64, piece);
    QFETCH(qint64, untilMs);
    agentMakesDownloads(200 * 1000 * 1000);
    const qint64 pid = m_panel->pid();
    SilentClient browser(m_panel->port(), downloadRequest());
    QVERIFY(browser.ok());
    QVERIFY(m_agent->waitFor(1, "files"));
    QTRY_VERIFY_WITH_TIMEOUT(transferEntries().isEmpty(), 30000);
    QElapsedTimer waited;
    waited.start();
    qint64 taken = 0;
    bool closed = false;
    while (!closed && waited.elapsed() < untilMs) {
        QTest::qWait(50);
        const qint64 n = piece > 0 ? browser.take(piece) : 0;
        closed = n < 0 || browser.closedByServer();
        taken += qMax<qint64>(0, n);
    }
    qInfo("%s %lld ms after the file was taken, %lld bytes taken", closed ? "closed" : "still open",
          waited.elapsed(), taken);
    QVERIFY(closed);
    QTRY_COMPARE_WITH_TIMEOUT(openIn(pid, transfer()), 0, 5000);
    QCOMPARE(m_panel->get("/api/me", m_token).status, 200);
}

// At most four downloads of one account at once; the fifth is refused
// before it reaches the agent, and a place comes free when one ends.
void TestWebFiles::downloadsPerAccount()
{
    constexpr qint64 kSize = 3 * 1024 * 1024 + 5;
    agentMakesDownloads(kSize, true);
    std::vector<std::unique_ptr<RawHttp>> browsers;
    for (int i = 0; i < kPerAccount; ++i) {
        browsers.push_back(std::make_unique<RawHttp>(m_panel->port()));
        browsers.back()->send(downloadRequest());
    }
    QVERIFY(m_agent->waitFor(kPerAccount, "files"));
    const HttpAnswer refused = m_panel->get("/api/files/download?user=kvtown&path=big", m_token);
    QCOMPARE(refused.status, 429);
    QCOMPARE(refused.json(), refusal("too many downloads for this account at once"));
    QCOMPARE(m_agent->requests("files").size(), kPerAccount);
    m_agent->release();
    for (const auto& browser : browsers) {
        const HttpAnswer a = browser->answer(30000);
        QCOMPARE(a.status, 200);
        QCOMPARE(a.header("content-length"), QByteArray::number(kSize));
        QCOMPARE(a.body, QByteArray(kSize, '\0'));
    }
    agentMakesDownloads(kSize);
    QCOMPARE(m_panel->get("/api/files/download?user=kvtown&path=big", m_token).status, 200);
    QVERIFY(transferEntries().isEmpty());
}

void TestWebFiles::uploadBodyTimeLimit_data()
{
    QTest::addColumn<qint64>("length");
    QTest::addColumn<qint64>("atOnce"); // of its bytes sent with the head
    QTest::addColumn<qint64>("fromMs"); // closed this long after those at the earliest
    QTest::addColumn<qint64>("untilMs"); // and before this
    constexpr qint64 kLength = 2 * kMinBodyRate;
    constexpr qint64 kLimitMs = kBodyGraceMs + 2000;
    QTest::newRow("trickle") << kLength << qint64(1) << kLimitMs - kBodyGraceMs << 4 * kLimitMs;
    // 65 s in all at the least rate.
    constexpr qint64 kLarge = 64 * 1024 * 1024;
    QTest::newRow("slow tail") << kLarge << kLarge - 1024 << qint64(0)
                               << qint64(3 * kBodyWindowMs);
}

// A body that trickles in, each byte within the wait between bytes, must
// still arrive within its time: the grace and its length at the least rate.
// One that brings all but its last bytes at once and then a byte now and
// then, well within that time, is closed as well once a window passes
// without a window's worth or the rest. Either is answered 408, its file
// goes, and nothing reaches the agent.
void TestWebFiles::uploadBodyTimeLimit()
{
    QFETCH(qint64, length);
    QFETCH(qint64, atOnce);
    QFETCH(qint64, fromMs);
    QFETCH(qint64, untilMs);
    // The bytes sent at once must reach kovo-web within its first window. A
    // busy machine may hold this process's writes past it, and kovo-web then
    // rightly ends the body before the trickle: the case runs again. A panel
    // that ended a body brought in time would do so every time.
    constexpr int kAttempts = 3;
    std::unique_ptr<RawHttp> tried;
    for (int attempt = 1; !tried; ++attempt) {
        auto browser = std::make_unique<RawHttp>(m_panel->port());
        browser->send(uploadHead("kvtown", length) + QByteArray(atOnce, 't'));
        bool arrived = false;
        bool open = true;
        QDeadlineTimer deadline(20000);
        while (!arrived && open && !deadline.hasExpired()) {
            const QStringList entries = transferEntries();
            arrived = entries.size() == 1 && QFileInfo(transfer(entries.at(0))).size() == atOnce;
            if (!arrived)
                open = browser->stillOpenAfter(20);
        }
        if (arrived) {
            tried = std::move(browser);
            break;
        }
        QVERIFY2(!open, "the bytes sent at once never reached the file");
        qInfo("attempt %d: the body was ended before the bytes sent at once reached it", attempt);
        QVERIFY2(attempt < kAttempts, "the body was ended before its bytes sent at once, every time");
        QTRY_VERIFY(transferEntries().isEmpty());
    }
    RawHttp& browser = *tried;
    QElapsedTimer trickled;
    trickled.start();
    bool open = true;
    while (open && trickled.elapsed() < untilMs) {
        browser.send("t");
        open = browser.stillOpenAfter(kBodyWaitMs / 4);
    }
    qInfo("trickled for %lld ms, %s", trickled.elapsed(), open ? "still open" : "closed");
    QVERIFY(!open);
    const HttpAnswer a = browser.answer(1000);
    QVERIFY(a.closed);
    QCOMPARE(a.status, 408);
    QVERIFY(trickled.elapsed() >= fromMs);
    QVERIFY(trickled.elapsed() < untilMs);
    QVERIFY(transferEntries().isEmpty());
    QVERIFY(m_agent->requests().isEmpty());
}

void TestWebFiles::uploadCounts_data()
{
    // Each upload as "login account".
    QTest::addColumn<QStringList>("holders"); // under way
    QTest::addColumn<QString>("extra");       // refused meanwhile
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("others");  // taken meanwhile
    const auto times = [](int n, const QString& upload) {
        QStringList list;
        for (int i = 0; i < n; ++i)
            list << upload;
        return list;
    };
    QStringList mine = times(kPerAccount, "boss kvtown");
    QTest::newRow("one account") << mine << "boss kvtown"
                                 << "too many uploads for this account at once"
                                 << QStringList{"boss kvtup0"};
    // The account's maintainers keep places of their own.
    QTest::newRow("one account's customers")
        << times(kPerAccount, "client kvtown") << "client kvtown"
        << "too many uploads for this account at once" << QStringList{"boss kvtown"};
    QStringList all;
    for (int i = 0; i < kUploadsInAll; ++i)
        all << QString("boss kvtup%1").arg(i / kPerAccount);
    QTest::newRow("in all") << all << "boss kvtupx" << "too many uploads at once" << QStringList();
    QStringList login;
    for (int i = 0; i < kPerLogin; ++i)
        login << QString("many kvtmany%1").arg(i);
    QTest::newRow("one login of several accounts")
        << login << "many kvtmany0" << "too many uploads for this login at once"
        << QStringList{"client kvtown", "boss kvtmany0"};
    QStringList customers = login + times(kPerLogin, "client kvtown")
        + times(kPerLogin, "third kvtthird");
    QCOMPARE(customers.size(), kCustomerUploads);
    QTest::newRow("customers together")
        << customers << "spare kvtspare" << "too many uploads at once"
        << times(kUploadsInAll - kCustomerUploads, "boss kvtup0");
}

// Uploads under way are counted per account, per customer login (its
// accounts together), for all customers together and in all: one over is
// refused at its head, before any file is made, while other accounts and
// maintainers keep their places; a place comes free when an upload ends.
void TestWebFiles::uploadCounts()
{
    QFETCH(QStringList, holders);
    QFETCH(QString, extra);
    QFETCH(QString, error);
    QFETCH(QStringList, others);
    const auto head = [this](const QString& upload) {
        return uploadHead(upload.section(' ', 1), kUploadBytes, upload.section(' ', 0, 0));
    };
    std::vector<std::unique_ptr<RawHttp>> browsers;
    const auto begin = [this, &browsers, &head](const QString& upload) {
        browsers.push_back(std::make_unique<RawHttp>(m_panel->port()));
        browsers.back()->send(head(upload) + "u");
    };
    for (const QString& upload : holders)
        begin(upload);
    QTRY_COMPARE(transferEntries().size(), holders.size());
    const HttpAnswer refused = kovo::test::exchange(m_panel->port(), head(extra));
    QCOMPARE(refused.status, 429);
    QCOMPARE(refused.json(), refusal(error));
    QCOMPARE(transferEntries().size(), holders.size());
    for (const QString& upload : others)
        begin(upload);
    QTRY_COMPARE(transferEntries().size(), holders.size() + others.size());
    browsers.front()->close();
    QTRY_COMPARE(transferEntries().size(), holders.size() + others.size() - 1);
    begin(holders.front());
    QTRY_COMPARE(transferEntries().size(), holders.size() + others.size());
    for (const auto& browser : browsers)
        browser->close();
    QTRY_VERIFY(transferEntries().isEmpty());
    QVERIFY(m_agent->requests().isEmpty());
}

void TestWebFiles::uploadDiskReserve_data()
{
    QTest::addColumn<qint64>("underWay"); // an upload of this length begun first
    QTest::addColumn<qint64>("length");
    QTest::addColumn<int>("status");
    constexpr qint64 kMiB = 1024 * 1024;
    QTest::newRow("fits") << qint64(0) << kMiB << 200;
    QTest::newRow("into the reserve") << qint64(0) << 8 * kMiB << 507;
    QTest::newRow("beside one under way") << kMiB << 2 * kMiB << 200;
    QTest::newRow("into the reserve with one under way") << 3 * kMiB << 2 * kMiB << 507;
}

// An upload that would leave the transfer folder's file system with less
// than the reserve free is refused at its head, before any file is made; what
// uploads under way have yet to write counts as taken.
void TestWebFiles::uploadDiskReserve()
{
    QFETCH(qint64, underWay);
    QFETCH(qint64, length);
    QFETCH(int, status);
    // Large but empty: a tmpfs takes memory only for what is written.
    QVERIFY(kovo::test::mountTmpfs(
        transfer(), "mode=0700,size=" + QByteArray::number(kReserveBytes + 4 * 1024 * 1024)));
    const auto unmount = qScopeGuard([this] { kovo::test::unmount(transfer()); });
    m_agent->answer("files", QJsonObject{{"ok", true}});
    RawHttp first(m_panel->port());
    if (underWay > 0) {
        first.send(uploadHead("kvtown", underWay) + "w");
        QTRY_COMPARE(transferEntries().size(), 1);
    }
    HttpAnswer a;
    if (status == 200)
        a = m_panel->post("/api/files/upload?user=kvtown&path=x", QByteArray(length, 'r'), m_token);
    else
        a = kovo::test::exchange(m_panel->port(), uploadHead("kvtown", length));
    first.close();
    QTRY_COMPARE(transferEntries().size(), 0);
    const QStringList left = transferEntries();
    QCOMPARE(a.status, status);
    if (status != 200) {
        QCOMPARE(a.json(), refusal("not enough free disk space for this upload"));
        QVERIFY(m_agent->requests().isEmpty());
    }
    QCOMPARE(left, QStringList());
}

void TestWebFiles::downloadCounts_data()
{
    // Each download as "login account".
    QTest::addColumn<QStringList>("holders"); // under way
    QTest::addColumn<QString>("extra");       // refused meanwhile
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("others");  // taken meanwhile
    const auto times = [](int n, const QString& download) {
        QStringList list;
        for (int i = 0; i < n; ++i)
            list << download;
        return list;
    };
    QTest::newRow("one account's customers")
        << times(kPerAccount, "client kvtown") << "client kvtown"
        << "too many downloads for this account at once"
        << times(kPerAccount, "boss kvtown") + QStringList{"third kvtthird"};
    QTest::newRow("one account's maintainers")
        << times(kPerAccount, "boss kvtown") << "boss kvtown"
        << "too many downloads for this account at once" << QStringList{"client kvtown"};
    QStringList login;
    for (int i = 0; i < kPerLogin; ++i)
        login << QString("many kvtmany%1").arg(i);
    QTest::newRow("one login of several accounts")
        << login << "many kvtmany0" << "too many downloads for this login at once"
        << QStringList{"client kvtown", "boss kvtmany0"};
    const QStringList customers = login + times(kPerLogin, "client kvtown")
        + times(kPerLogin, "third kvtthird");
    QCOMPARE(customers.size(), kCustomerUploads);
    QTest::newRow("customers together")
        << customers << "spare kvtspare" << "too many downloads at once"
        << times(kUploadsInAll - kCustomerUploads, "boss kvtown");
    QTest::newRow("in all") << customers + times(kUploadsInAll - kCustomerUploads, "boss kvtown")
                            << "boss kvtspare" << "too many downloads at once" << QStringList();
}

// Downloads are counted as uploads are, from the request to the agent until
// the file is sent: per account (its customers apart from its maintainers),
// per customer login (its accounts together), for all customers together and
// in all. One over is refused before the agent is asked, while the others
// keep their places.
void TestWebFiles::downloadCounts()
{
    QFETCH(QStringList, holders);
    QFETCH(QString, extra);
    QFETCH(QString, error);
    QFETCH(QStringList, others);
    constexpr qint64 kSize = 1000;
    agentMakesDownloads(kSize, true);
    const auto request = [this](const QString& download) {
        return downloadRequest(download.section(' ', 1), download.section(' ', 0, 0));
    };
    std::vector<std::unique_ptr<RawHttp>> browsers;
    for (const QString& download : holders) {
        browsers.push_back(std::make_unique<RawHttp>(m_panel->port()));
        browsers.back()->send(request(download));
    }
    QVERIFY(m_agent->waitFor(holders.size(), "files"));
    const HttpAnswer refused = kovo::test::exchange(m_panel->port(), request(extra));
    QCOMPARE(refused.status, 429);
    QCOMPARE(refused.json(), refusal(error));
    QCOMPARE(m_agent->requests("files").size(), holders.size());
    for (const QString& download : others) {
        browsers.push_back(std::make_unique<RawHttp>(m_panel->port()));
        browsers.back()->send(request(download));
    }
    QVERIFY(m_agent->waitFor(holders.size() + others.size(), "files"));
    m_agent->release();
    for (const auto& browser : browsers) {
        const HttpAnswer a = browser->answer(30000);
        QCOMPARE(a.status, 200);
        QCOMPARE(a.body.size(), kSize);
    }
    QTRY_VERIFY(transferEntries().isEmpty());
    // Every place came back.
    agentMakesDownloads(kSize);
    QCOMPARE(kovo::test::exchange(m_panel->port(), request(extra)).status, 200);
    QTRY_VERIFY(transferEntries().isEmpty());
}

void TestWebFiles::downloadDiskReserve_data()
{
    // Free above the reserve on the transfer folder's file system, and the
    // downloads then taken before one is refused.
    QTest::addColumn<qint64>("room");
    QTest::addColumn<int>("taken");
    constexpr qint64 kMiB = 1024 * 1024;
    QTest::newRow("room for none") << 16 * kMiB << 0;
    QTest::newRow("room for one") << kUploadBytes + 4 * kMiB << 1;
}

// A download is refused before the agent is asked while the largest file
// it may bring would eat into the reserve; what downloads under way in the
// agent may still bring counts as taken. The files are written out (not
// sparse), as the agent writes them.
void TestWebFiles::downloadDiskReserve()
{
    QFETCH(qint64, room);
    QFETCH(int, taken);
    static constexpr qint64 kSize = 6 * 1024 * 1024;
    // Large but empty: a tmpfs takes memory only for what is written.
    QVERIFY(kovo::test::mountTmpfs(transfer(),
                                   "mode=0700,size=" + QByteArray::number(kReserveBytes + room)));
    const auto unmount = qScopeGuard([this] { kovo::test::unmount(transfer()); });
    const QString folder = transfer();
    auto made = std::make_shared<int>(0);
    m_agent->setHandler([folder, made](const AgentRequest&) {
        const QString name = downloadName((*made)++);
        const int fd = ::open(raw(folder + "/" + name).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::fallocate(fd, 0, 0, kSize);
            ::close(fd);
        }
        AgentAnswer a;
        a.reply = QJsonObject{{"ok", true}, {"transfer", name}, {"size", kSize}};
        a.held = true;
        return a;
    });
    const auto freeBytes = [this] {
        struct statvfs fs {};
        return ::statvfs(raw(transfer()).constData(), &fs) == 0
            ? qint64(fs.f_bavail) * qint64(fs.f_frsize)
            : qint64(-1);
    };
    std::vector<std::unique_ptr<RawHttp>> browsers;
    HttpAnswer refused;
    for (int i = 0; i < kPerAccount && refused.status == 0; ++i) {
        browsers.push_back(std::make_unique<RawHttp>(m_panel->port()));
        browsers.back()->send(downloadRequest());
        // Either the agent is asked (and has written its file) or the
        // browser gets its answer.
        QTRY_VERIFY(m_agent->requests("files").size() == i + 1
                    || !browsers.back()->receivedAfter(0).isEmpty());
        if (m_agent->requests("files").size() == i)
            refused = browsers.back()->answer(10000);
    }
    const qint64 left = freeBytes();
    qInfo("%d downloads taken, %lld MiB free above the reserve", int(m_agent->requests("files").size()),
          (left - kReserveBytes) / (1024 * 1024));
    QVERIFY(left >= kReserveBytes);
    QCOMPARE(int(m_agent->requests("files").size()), taken);
    QCOMPARE(refused.status, 507);
    QCOMPARE(refused.json(), refusal("not enough free disk space for this download"));
    m_agent->release();
    for (int i = 0; i < taken; ++i)
        QCOMPARE(browsers.at(size_t(i))->answer(30000).status, 200);
    browsers.clear();
    QTRY_VERIFY(transferEntries().isEmpty());
}

int main(int argc, char** argv)
{
    kovo::test::enterPrivateMounts("tst_web_files");
    QCoreApplication app(argc, argv);
    TestWebFiles test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_web_files.moc"
