// The file manager in Chromium against the real kovo-web and the real agent
// on a real account: e2e-files.mjs uploads a file through the page's file
// picker and downloads it again, and writes a new file in the editor; here
// the files must have landed in the home, owned by the account's user, with
// nothing left in the transfer folder.
#include "BrowserRun.h"
#include "PanelTest.h"
#include "files/FilesTest.h"
#include "support/Files.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace kovo::test;

namespace {

const char kPassword[] = "a long browser files password";

} // namespace

class TestBrowserFiles : public QObject {
    Q_OBJECT
private slots:
    void uploadAndDownload();
};

void TestBrowserFiles::uploadAndDownload()
{
    requireWebServices();
    sweepLeftovers();
    FilesHost host;
    QCOMPARE(host.start(), QString());
    QVERIFY(host.asAccount("mkdir -p www"));
    Panel panel(QStringLiteral("browserfiles"),
                QStringLiteral("[agent]\nsocket=%1\n[files]\ntransfer_dir=%2\n").arg(host.agentSocket(), kTransfer));
    QVERIFY(panel.ok());
    panel.addLogin(QStringLiteral("admin"), QString::fromLatin1(kPassword));
    const int client = panel.addLogin(QStringLiteral("client"), QString::fromLatin1(kPassword),
                                      QStringLiteral("customer"));
    panel.linkAccount(client, host.user(), host.domain());
    QVERIFY2(panel.start(), qPrintable(panel.log()));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("report 2024.bin"));
    const QByteArray content = binary(300 * 1024 + 5);
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly) && out.write(content) == content.size());
    out.close();

    QVERIFY2(runBrowserScript(QStringLiteral("e2e-files.mjs"), panel.port(),
                              {QStringLiteral("KOVO_USER=admin"),
                               QStringLiteral("KOVO_PASSWORD=") + QString::fromLatin1(kPassword),
                               QStringLiteral("KOVO_ACCOUNT=") + host.user(),
                               QStringLiteral("KOVO_UPLOAD=") + file}),
             qPrintable(panel.log()));

    const QString landed = host.inHome(QStringLiteral("www/report 2024.bin"));
    QCOMPARE(fileText(landed), content);
    QCOMPARE(ownerMode(landed).section(QLatin1Char(':'), 0, 0), host.user());
    const QString written = host.inHome(QStringLiteral("www/notes.txt"));
    QCOMPARE(fileText(written), QByteArray("first line"));
    QCOMPARE(ownerMode(written).section(QLatin1Char(':'), 0, 0), host.user());
    QVERIFY(transferEntries().isEmpty());
    panel.stop();
}

int main(int argc, char** argv)
{
    privateTransferFolder("tst_browser_files");
    QCoreApplication app(argc, argv);
    TestBrowserFiles test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_browser_files.moc"
