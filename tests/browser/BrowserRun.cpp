/*
 * Launches one node script from the browser test folder against a local panel through the Program
 * helper, and judges it only by its exit code.
 */
#include "BrowserRun.h"

#include "support/Program.h"

namespace kovo::test {

bool runBrowserScript(const QString& script, quint16 port, const QStringList& env)
{
    // The caller's variables come first and KOVO_URL is appended after them; the script gets no
    // input on stdin.
    return Program(QStringLiteral(KOVO_NODE))
               .env(env + QStringList{QStringLiteral("KOVO_URL=http://127.0.0.1:%1").arg(port)})
               .workingDirectory(QStringLiteral(KOVO_BROWSER_DIR))
               .forwardOutput()
               .run({script}, QByteArray(), kBrowserScriptMs)
               .exitCode
        == 0;
}

} // namespace kovo::test
