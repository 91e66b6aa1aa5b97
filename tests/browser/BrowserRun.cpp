#include "BrowserRun.h"

#include <QProcess>

namespace kovo::test {

bool runBrowserScript(const QString& script, quint16 port, const QStringList& env)
{
    QProcess node;
    node.setProcessChannelMode(QProcess::ForwardedChannels);
    node.setEnvironment(QProcess::systemEnvironment() + env
                        + QStringList{QStringLiteral("KOVO_URL=http://127.0.0.1:%1").arg(port)});
    node.setWorkingDirectory(QStringLiteral(KOVO_BROWSER_DIR));
    node.start(QStringLiteral(KOVO_NODE), {script});
    if (!node.waitForFinished(180000)) {
        node.kill();
        node.waitForFinished();
        return false;
    }
    return node.exitStatus() == QProcess::NormalExit && node.exitCode() == 0;
}

} // namespace kovo::test
