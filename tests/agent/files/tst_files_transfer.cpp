// Uploads and downloads through the transfer folder, which kovo-web's user
// can write: the agent, as root, takes only regular files of one name and at
// most 256 MiB, never follows a link or blocks on a FIFO there, and hands a
// download over only once it is whole, private from the first byte.
#include "files/FilesTest.h"
#include "common/AgentClient.h"
#include "support/Files.h"
#include "support/Mounts.h"
#include "support/Program.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>
#include <QTest>

#include <atomic>
#include <cstdio>
#include <memory>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

using namespace kovo::test;

namespace {

QJsonObject refused(const QString& error)
{
    return QJsonObject{{"ok", false}, {"error", error}};
}

const QString kMissingOrTooBig = "the upload is missing or too big";
const QString kTooBigDownload = "over 256 MB; use SFTP for big files";
// Requests while a name is swapped: enough to hit the window between a look
// and an open most of the time.
constexpr int kRounds = 100;

QString inTransfer(const QString& name)
{
    return kTransfer + "/" + name;
}

QByteArray raw(const QString& path)
{
    return QFile::encodeName(path);
}

struct Seen {
    uid_t uid = 0;
    mode_t mode = 0;
};

} // namespace

class TestFilesTransfer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void uploadSizes_data();
    void uploadSizes();
    void uploadNames_data();
    void uploadNames();
    void badTransferNames_data();
    void badTransferNames();
    void uploadRefusals_data();
    void uploadRefusals();
    void uploadGoneWhenTheHelperRefuses_data();
    void uploadGoneWhenTheHelperRefuses();
    void downloadSizes_data();
    void downloadSizes();
    void downloads_data();
    void downloads();
    void downloadIsPrivateWhileWritten();
    void downloadWithoutTransferFolder();
    void uploadRace();
    void helperRace();
    void uploadReadAcrossASuspension();
    void readOnlySwitchBesideAHeldUpload();

private:
    // Checks a successful download's reply and file and removes the file.
    void checkDownload(const QJsonObject& reply, const QByteArray& content, qint64 size);
    std::unique_ptr<FilesHost> m_host;
};

void TestFilesTransfer::initTestCase()
{
    requireWebServices();
    sweepLeftovers();
    m_host = std::make_unique<FilesHost>();
    QCOMPARE(m_host->start(), QString());
    QVERIFY(m_host->asAccount("printf 'hello\\n' > hello.txt; mkdir sub; mkfifo fifo; printf no > unreadable; "
                              "chmod 000 unreadable; ln -s \"$2/secret\" secretlink; printf 'two\\n' > 'two\nlines'",
                              {m_host->outside()}));
}

void TestFilesTransfer::cleanupTestCase()
{
    m_host.reset();
}

void TestFilesTransfer::checkDownload(const QJsonObject& reply, const QByteArray& content, qint64 size)
{
    static const QRegularExpression name("^[A-Za-z0-9_-]{32}$");
    QCOMPARE(reply.value("ok"), QJsonValue(true));
    const QString transfer = reply.value("transfer").toString();
    QVERIFY2(name.match(transfer).hasMatch(), qPrintable(transfer));
    QCOMPARE(reply.value("size").toInteger(), size);
    QCOMPARE(transferEntries(), QStringList{transfer});
    const QString path = inTransfer(transfer);
    struct stat st {};
    QCOMPARE(::lstat(raw(path).constData(), &st), 0);
    QCOMPARE(st.st_uid, transferUid());
    QCOMPARE(st.st_gid, transferGid());
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    QCOMPARE(qint64(st.st_size), size);
    if (!content.isNull())
        QCOMPARE(fileText(path), content);
    QVERIFY(QFile::remove(path));
}

// Exactly 256 MiB is taken and the upload file is gone; one byte more is
// refused and the file stays, for kovo-web to remove.
void TestFilesTransfer::uploadSizes_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("exactly 256 MiB") << kMaxTransfer << true;
    QTest::newRow("one byte more") << kMaxTransfer + 1 << false;
}

void TestFilesTransfer::uploadSizes()
{
    QFETCH(qint64, size);
    QFETCH(bool, accepted);
    const QString name = "upload-of-size-0001";
    QVERIFY(putSparseUpload(name, size));
    const QJsonObject reply = m_host->files("upload", "big.bin", {{"transfer", name}});
    const QString target = m_host->inHome("big.bin");
    if (accepted) {
        QCOMPARE(reply, (QJsonObject{{"ok", true}, {"size", size}}));
        QCOMPARE(QFileInfo(target).size(), size);
        QCOMPARE(ownerMode(target).section(' ', 0, 0), m_host->user() + ":" + m_host->user());
        QVERIFY(transferEntries().isEmpty());
    } else {
        QCOMPARE(reply, refused(kMissingOrTooBig));
        QVERIFY(!QFileInfo::exists(target));
        QCOMPARE(transferEntries(), QStringList{name});
    }
    QFile::remove(target);
    QFile::remove(inTransfer(name));
}

void TestFilesTransfer::uploadNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("16 characters") << QString(16, 'a');
    QTest::newRow("64 characters") << QString(64, 'Z');
    QTest::newRow("every kind") << "aZ09_-aZ09_-aZ09_-";
}

void TestFilesTransfer::uploadNames()
{
    QFETCH(QString, name);
    QVERIFY(putUpload(name, "up\n"));
    QCOMPARE(m_host->files("upload", "up.txt", {{"transfer", name}}), (QJsonObject{{"ok", true}, {"size", 3}}));
    QCOMPARE(fileText(m_host->inHome("up.txt")), QByteArray("up\n"));
    QVERIFY(transferEntries().isEmpty());
    QVERIFY(QFile::remove(m_host->inHome("up.txt")));
}

void TestFilesTransfer::badTransferNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("15 characters") << QString(15, 'a');
    QTest::newRow("65 characters") << QString(65, 'a');
    QTest::newRow("empty") << QString();
    QTest::newRow("a dot") << "aaaaaaaa.aaaaaaaa";
    QTest::newRow("a slash") << "aaaaaaaa/aaaaaaaa";
    QTest::newRow("climbing") << "../../../../etc/shadow";
    QTest::newRow("final line feed") << QString(16, 'a') + "\n";
    QTest::newRow("line feed inside") << "aaaaaaaa\naaaaaaaa";
    QTest::newRow("letters beyond ASCII") << QString(16, QChar(0xe4));
}

void TestFilesTransfer::badTransferNames()
{
    QFETCH(QString, name);
    // A file of the plain part of the name must not be taken either.
    QVERIFY(putUpload(QString(16, 'a'), "not me\n"));
    QCOMPARE(m_host->files("upload", "bad.txt", {{"transfer", name}}), refused("bad transfer name"));
    QVERIFY(!QFileInfo::exists(m_host->inHome("bad.txt")));
    QCOMPARE(transferEntries(), QStringList{QString(16, 'a')});
    QVERIFY(QFile::remove(inTransfer(QString(16, 'a'))));
}

// Whatever is not one plain regular file is refused and left where it is; a
// FIFO answers at once, and root's own files never reach the account.
void TestFilesTransfer::uploadRefusals_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("link to a small file") << "link";
    QTest::newRow("FIFO") << "fifo";
    QTest::newRow("device") << "device";
    QTest::newRow("second name of root's file") << "hardlink";
    QTest::newRow("folder") << "folder";
    QTest::newRow("missing") << "missing";
}

void TestFilesTransfer::uploadRefusals()
{
    QFETCH(QString, kind);
    const QString name = "refused-upload-01";
    const QByteArray path = raw(inTransfer(name));
    const QByteArray secret = raw(m_host->outside() + "/secret");
    if (kind == "link")
        QCOMPARE(::symlink(secret.constData(), path.constData()), 0);
    if (kind == "fifo")
        QCOMPARE(::mkfifo(path.constData(), 0600), 0);
    if (kind == "device")
        QCOMPARE(::mknod(path.constData(), S_IFCHR | 0600, makedev(1, 3)), 0);
    // Root's file on the same file system, for a second name of it.
    const QString rootsOwn = QFileInfo(kTransfer).path() + "/roots-own";
    if (kind == "hardlink") {
        QVERIFY(putFile(rootsOwn, FilesHost::secret()));
        QCOMPARE(::link(raw(rootsOwn).constData(), path.constData()), 0);
    }
    if (kind == "folder")
        QCOMPARE(::mkdir(path.constData(), 0700), 0);
    const QStringList outside = m_host->outsideState();
    const QJsonObject reply = m_host->files("upload", "stolen.txt", {{"transfer", name}});
    const QStringList left = transferEntries();
    QDir(inTransfer(name)).removeRecursively();
    ::unlink(path.constData());
    QFile::remove(rootsOwn);
    QCOMPARE(reply, refused(kMissingOrTooBig));
    QCOMPARE(left, kind == "missing" ? QStringList() : QStringList{name});
    QVERIFY(!QFileInfo::exists(m_host->inHome("stolen.txt")));
    QCOMPARE(fileText(QFile::decodeName(secret)), FilesHost::secret());
    QCOMPARE(m_host->outsideState(), outside);
}

// The upload is the agent's to delete as soon as it read it, also when the
// helper then refuses the path.
void TestFilesTransfer::uploadGoneWhenTheHelperRefuses_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("error");
    QTest::newRow("outside the home") << "../x" << "that path is outside the account's home";
    QTest::newRow("onto a folder") << "sub" << "a folder has that name";
    QTest::newRow("into a missing folder") << "nowhere/x" << "No such file or directory";
    QTest::newRow("through a link to root's file")
        << "secretlink" << "Existing file " + m_host->inHome("secretlink") + " is not writable";
}

void TestFilesTransfer::uploadGoneWhenTheHelperRefuses()
{
    QFETCH(QString, path);
    QFETCH(QString, error);
    const QString name = "refused-by-helper";
    QVERIFY(putUpload(name, "data\n"));
    QCOMPARE(m_host->files("upload", path, {{"transfer", name}}), refused(error));
    QVERIFY(transferEntries().isEmpty());
    QCOMPARE(fileText(m_host->outside() + "/secret"), FilesHost::secret());
}

// Exactly 256 MiB is streamed whole; one byte more leaves no file behind.
void TestFilesTransfer::downloadSizes_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("exactly 256 MiB") << kMaxTransfer << true;
    QTest::newRow("one byte more") << kMaxTransfer + 1 << false;
}

void TestFilesTransfer::downloadSizes()
{
    QFETCH(qint64, size);
    QFETCH(bool, accepted);
    QVERIFY(m_host->asAccount("truncate -s \"$2\" big.bin", {QString::number(size)}));
    const QJsonObject reply = m_host->files("download", "big.bin");
    QVERIFY(QFile::remove(m_host->inHome("big.bin")));
    if (accepted) {
        checkDownload(reply, QByteArray(), size);
    } else {
        QCOMPARE(reply, refused(kTooBigDownload));
        QVERIFY(transferEntries().isEmpty());
    }
}

void TestFilesTransfer::downloads_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("small file") << "hello.txt" << QJsonObject{{"ok", true}} << QByteArray("hello\n");
    QTest::newRow("name with a line break") << "two\nlines" << QJsonObject{{"ok", true}} << QByteArray("two\n");
    QTest::newRow("folder") << "sub" << refused("not a file") << QByteArray();
    QTest::newRow("missing") << "nothing" << refused("not a file") << QByteArray();
    QTest::newRow("FIFO") << "fifo" << refused("not a file") << QByteArray();
    QTest::newRow("unreadable") << "unreadable" << refused("cannot read it") << QByteArray();
    QTest::newRow("root's file by link") << "secretlink" << refused("cannot read it") << QByteArray();
    QTest::newRow("outside the home") << "../../etc/shadow" << refused("that path is outside the account's home")
                                      << QByteArray();
}

void TestFilesTransfer::downloads()
{
    QFETCH(QString, path);
    QFETCH(QJsonObject, reply);
    QFETCH(QByteArray, content);
    const QJsonObject got = m_host->files("download", path);
    if (reply.value("ok").toBool()) {
        checkDownload(got, content, content.size());
    } else {
        QCOMPARE(got, reply);
        QVERIFY(transferEntries().isEmpty());
    }
}

// Seen while the helper still writes it: root's, mode 0600, never readable
// by others.
void TestFilesTransfer::downloadIsPrivateWhileWritten()
{
    QVERIFY(m_host->asAccount("truncate -s 256M big.bin"));
    std::atomic<bool> done{false};
    Seen first;
    bool seen = false;
    std::thread watcher([&] {
        while (!done && !seen) {
            for (const QString& e : transferEntries()) {
                struct stat st {};
                if (::lstat(raw(inTransfer(e)).constData(), &st) == 0) {
                    first = Seen{st.st_uid, mode_t(st.st_mode & 07777)};
                    seen = true;
                }
            }
        }
    });
    const QJsonObject reply = m_host->files("download", "big.bin");
    done = true;
    watcher.join();
    QVERIFY(QFile::remove(m_host->inHome("big.bin")));
    QVERIFY(seen);
    QCOMPARE(first.mode, mode_t(0600));
    QCOMPARE(first.uid, uid_t(0));
    checkDownload(reply, QByteArray(), kMaxTransfer);
}

// The download file cannot be made: the helper is not started.
void TestFilesTransfer::downloadWithoutTransferFolder()
{
    const QString away = kTransfer + ".away";
    QCOMPARE(::rename(raw(kTransfer).constData(), raw(away).constData()), 0);
    const QJsonObject reply = m_host->files("download", "hello.txt");
    QCOMPARE(::rename(raw(away).constData(), raw(kTransfer).constData()), 0);
    QCOMPARE(reply, refused("cannot start"));
    QVERIFY(transferEntries().isEmpty());
    QVERIFY(!QFileInfo::exists(away));
}

// kovo-web's user swaps the upload between a plain file, a link to root's
// file and a FIFO while the agent takes it: the agent takes the plain file
// or refuses, never reads root's file and never hangs.
void TestFilesTransfer::uploadRace()
{
    const QString name = "swapped-upload-01";
    const QByteArray path = raw(inTransfer(name));
    const QByteArray secret = raw(m_host->outside() + "/secret");
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        const QByteArray temp = raw(inTransfer("swap.tmp"));
        for (int i = 0; !done; ++i) {
            ::unlink(temp.constData());
            if (i % 3 == 0 && putUpload("swap.tmp", "good\n"))
                ::rename(temp.constData(), path.constData());
            else if (i % 3 == 1 && ::symlink(secret.constData(), temp.constData()) == 0)
                ::rename(temp.constData(), path.constData());
            else if (i % 3 == 2 && ::mkfifo(temp.constData(), 0600) == 0)
                ::rename(temp.constData(), path.constData());
        }
    });
    int taken = 0;
    int refusals = 0;
    QJsonObject odd;
    for (int round = 0; round < kRounds; ++round) {
        const QJsonObject reply = m_host->files("upload", "race.txt", {{"transfer", name}});
        if (reply == QJsonObject{{"ok", true}, {"size", 5}} && fileText(m_host->inHome("race.txt")) == "good\n")
            ++taken;
        else if (reply == refused(kMissingOrTooBig))
            ++refusals;
        else
            odd = reply;
    }
    done = true;
    swapper.join();
    ::unlink(path.constData());
    QFile::remove(inTransfer("swap.tmp"));
    QFile::remove(m_host->inHome("race.txt"));
    QVERIFY2(odd.isEmpty(), QJsonDocument(odd).toJson().constData());
    QCOMPARE(taken + refusals, kRounds);
    QCOMPARE(fileText(QFile::decodeName(secret)), FilesHost::secret());
}

// Inside the home the account's user swaps a name between a file, a FIFO and
// a link to root's file while reads and downloads run: the plain file's
// bytes or a refusal, never root's bytes, never a hang.
void TestFilesTransfer::helperRace()
{
    const QByteArray path = raw(m_host->inHome("flip"));
    const QByteArray secret = raw(m_host->outside() + "/secret");
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        const QByteArray temp = raw(m_host->inHome("flip.tmp"));
        for (int i = 0; !done; ++i) {
            ::unlink(temp.constData());
            if (i % 3 == 0 && putFile(QFile::decodeName(temp), "text\n"))
                ::rename(temp.constData(), path.constData());
            else if (i % 3 == 1 && ::mkfifo(temp.constData(), 0644) == 0)
                ::rename(temp.constData(), path.constData());
            else if (i % 3 == 2 && ::symlink(secret.constData(), temp.constData()) == 0)
                ::rename(temp.constData(), path.constData());
        }
    });
    const QList<QJsonObject> readReplies{QJsonObject{{"ok", true}, {"content", "text\n"}}, refused("not a file"),
                                        refused("Permission denied")};
    QStringList odd;
    for (int round = 0; round < kRounds / 2; ++round) {
        const QJsonObject read = m_host->files("read", "flip");
        if (!readReplies.contains(read))
            odd << QJsonDocument(read).toJson();
        const QJsonObject download = m_host->files("download", "flip");
        const QString transfer = download.value("transfer").toString();
        const bool plain = download.value("ok").toBool() && fileText(inTransfer(transfer)) == "text\n";
        if (!plain && download != refused("not a file") && download != refused("cannot read it"))
            odd << QJsonDocument(download).toJson();
        if (!transfer.isEmpty())
            QFile::remove(inTransfer(transfer));
    }
    done = true;
    swapper.join();
    QFile::remove(m_host->inHome("flip"));
    QFile::remove(m_host->inHome("flip.tmp"));
    QVERIFY2(odd.isEmpty(), qPrintable(odd.join('\n')));
    QVERIFY(transferEntries().isEmpty());
}

// An upload whose read the file system holds (kvt-fuse-stall over the
// transfer folder) until release(): the account's lane is held meanwhile,
// as by a transfer that takes long.
class HeldUpload {
public:
    HeldUpload(const FilesHost& host, const QString& path) : m_host(host), m_path(path) {}
    ~HeldUpload()
    {
        release();
        m_stall.stop();
        unmount(kTransfer);
        QFile::remove(m_host.inHome(m_path));
    }
    HeldUpload(const HeldUpload&) = delete;
    HeldUpload& operator=(const HeldUpload&) = delete;

    // Mounts the file system, sends the upload and waits until its read is
    // held; false when a step failed.
    bool hold()
    {
        const QString name = "held-upload-0001";
        const QString content = m_dir.filePath("content");
        if (!m_dir.isValid() || !putFile(content, "written while held\n") || !putFile(holdFile(), ""))
            return false;
        if (!m_stall.start({kTransfer, name, content, holdFile(), reading()},
                           Ready::when([&] { return QFileInfo(kTransfer + "/" + name).isFile(); })))
            return false;
        const QString socket = m_host.agentSocket();
        const QJsonObject args{{"username", m_host.user()}, {"op", "upload"}, {"path", m_path}, {"transfer", name}};
        m_upload = std::thread([this, socket, args] { m_reply = kovo::callAgent(socket, "files", args, kWaitMs); });
        QElapsedTimer waited;
        waited.start();
        while (!QFileInfo::exists(reading()) && waited.elapsed() < kWaitMs)
            QThread::msleep(20);
        return QFileInfo::exists(reading());
    }
    // Lets the read go on; the upload's reply.
    QJsonObject release()
    {
        QFile::remove(holdFile());
        if (m_upload.joinable())
            m_upload.join();
        return m_reply;
    }

    static constexpr int kWaitMs = 60000;

private:
    QString holdFile() const { return m_dir.filePath("hold"); }
    QString reading() const { return m_dir.filePath("reading"); }

    const FilesHost& m_host;
    const QString m_path;
    QTemporaryDir m_dir;
    Program m_stall = Program::built("kvt-fuse-stall");
    std::thread m_upload;
    QJsonObject m_reply;
};

// The account's suspension finishes while its upload is being read: the
// helper that would write it then never starts as the suspended user.
void TestFilesTransfer::uploadReadAcrossASuspension()
{
    const QString socket = m_host->agentSocket();
    const QString user = m_host->user();
    const auto resume = qScopeGuard(
        [&] { kovo::callAgent(socket, "hosting.resume", {{"username", user}}, HeldUpload::kWaitMs); });
    HeldUpload upload(*m_host, "held.txt");
    QVERIFY2(upload.hold(), "the agent never read the upload");
    const QJsonObject suspended = kovo::callAgent(socket, "hosting.suspend", {{"username", user}}, HeldUpload::kWaitMs);
    QVERIFY2(suspended.value("ok").toBool(), qPrintable(QJsonDocument(suspended).toJson()));
    QCOMPARE(upload.release(), refused("the account is suspended"));
    QVERIFY(!QFileInfo::exists(m_host->inHome("held.txt")));
}

// kovo-collect's switch of the database to read-only (and back) waits for
// none of the account's transfers: it is answered within kovo-collect's
// wait and about its time alone while an upload holds the account's lane.
void TestFilesTransfer::readOnlySwitchBesideAHeldUpload()
{
    constexpr int kCollectWaitMs = 15000;
    // Far below kovo-collect's wait; room for a busy machine's psql start.
    constexpr qint64 kAnsweredMs = 2000;
    const QString socket = m_host->agentSocket();
    const QJsonObject on{{"username", m_host->user()}, {"readOnly", true}};
    const QJsonObject off{{"username", m_host->user()}, {"readOnly", false}};
    const auto writable = qScopeGuard([&] { kovo::callAgent(socket, "hosting.dbReadOnly", off, kCollectWaitMs); });
    QElapsedTimer t;
    t.start();
    QCOMPARE(kovo::callAgent(socket, "hosting.dbReadOnly", off, kCollectWaitMs), (QJsonObject{{"ok", true}}));
    const qint64 alone = t.elapsed();

    HeldUpload upload(*m_host, "held.txt");
    QVERIFY2(upload.hold(), "the agent never read the upload");
    for (const QJsonObject& args : {on, off}) {
        t.restart();
        const QJsonObject switched = kovo::callAgent(socket, "hosting.dbReadOnly", args, kCollectWaitMs);
        const qint64 took = t.elapsed();
        qInfo("hosting.dbReadOnly beside a held upload: %lld ms (alone %lld ms)", took, alone);
        QCOMPARE(switched, (QJsonObject{{"ok", true}}));
        QVERIFY2(took < alone + kAnsweredMs, qPrintable(QString::number(took)));
    }
    QCOMPARE(upload.release(), (QJsonObject{{"ok", true}, {"size", 19}}));
}

int main(int argc, char** argv)
{
    privateTransferFolder("tst_files_transfer");
    QCoreApplication app(argc, argv);
    TestFilesTransfer test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_files_transfer.moc"
