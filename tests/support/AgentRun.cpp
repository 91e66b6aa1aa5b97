/*
 * Runs the agent binary as a child process in its own temporary folder and talks to it there.
 * configure() writes the ini that names the socket, program() builds the Program around that ini,
 * and start() runs it and waits until it is ready. request() then exchanges one JSON line with it
 * over the local socket. m_socket is set by the constructor and configure() and read by start()
 * and request(); m_logToFile is set by program() and decides both the readiness test and what
 * log() returns.
 */
#include "support/AgentRun.h"

#include "support/Files.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QLocalSocket>

namespace kovo::test {

namespace {

// Owner read/write and read-only for group and others; the folder also gets every execute bit so
// any user can reach the socket and ini inside it.
constexpr QFileDevice::Permissions kReadable = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ReadGroup | QFileDevice::ReadOther;

} // namespace

AgentRun::AgentRun() : m_socket(path(QStringLiteral("agent.sock")))
{
    QFile::setPermissions(m_dir.path(), kReadable | QFileDevice::ExeOwner | QFileDevice::ExeGroup |
                                            QFileDevice::ExeOther);
}

AgentRun::~AgentRun()
{
    stop();
}

QString AgentRun::configure(const QString& extraIni, const QString& socketPath)
{
    // An empty socketPath falls back to agent.sock in the folder.
    m_socket = socketPath.isEmpty() ? path(QStringLiteral("agent.sock")) : socketPath;
    // The machine's own places stay as they are unless a test names some.
    QString places = extraIni.contains(QLatin1String("writable_places=")) ? QString()
                                                                         : QStringLiteral("writable_places=\n");
    if (!extraIni.contains(QLatin1String("writable_search=")))
        places += QStringLiteral("writable_search=\n");
    // With an empty extraIni and socket S this writes
    // "[agent]\nsocket=S\nwritable_places=\nwritable_search=\n".
    putFile(ini(), ("[agent]\nsocket=" + m_socket + "\n" + places + extraIni).toUtf8());
    QFile::setPermissions(ini(), kReadable);
    return ini();
}

Program& AgentRun::program(const QString& executable, Log log)
{
    // With no executable the built binary is copied once into an owner-only folder; a copy already
    // there is reused, and any failed step aborts the test run.
    if (executable.isEmpty()) {
        const QString own = path(QStringLiteral("own"));
        const QString copy = own + QStringLiteral("/kovo-agent");
        if (!QFile::exists(copy)
            && !(QDir().mkpath(own) && QFile::setPermissions(own, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                      | QFileDevice::ExeOwner)
                 && QFile::copy(Program::built(QStringLiteral("kovo-agent")).program(), copy)))
            qFatal("cannot copy kovo-agent into %s", qPrintable(own));
        m_proc = std::make_unique<Program>(copy);
        m_proc->workingDirectory(own);
    } else {
        m_proc = std::make_unique<Program>(executable);
    }
    // psql, pg_dump and pg_restore look for a cluster where PGHOST says, by
    // default the host's own socket folder: here an empty folder, so that a
    // test meets only the cluster it names (HostAgent's, through env()).
    QDir().mkpath(noCluster());
    m_proc->config(ini()).env({QStringLiteral("PGHOST=") + noCluster()});
    // Also picks what start() waits for and whether log() reads a file.
    m_logToFile = log == Log::File;
    if (m_logToFile)
        m_proc->errorToFile(path(QStringLiteral("agent.log")));
    else
        m_proc->forwardOutput();
    return *m_proc;
}

bool AgentRun::start(int timeoutMs)
{
    // Without an earlier program() call the defaults are used: the copied binary, logging to a
    // file.
    if (!m_proc)
        program();
    const Ready ready = m_logToFile ? Ready::when([this] { return log().contains("agent: listening on"); })
                                    : Ready::socket(m_socket);
    return m_proc->start({}, ready, timeoutMs);
}

void AgentRun::stop()
{
    if (m_proc)
        m_proc->stop();
}

qint64 AgentRun::pid() const
{
    return m_proc ? m_proc->processId() : 0;
}

bool AgentRun::running() const
{
    return m_proc && m_proc->running();
}

QJsonObject AgentRun::request(const QString& cmd, const QJsonObject& args) const
{
    // Each request opens a fresh connection; no connection within 5 s gives an empty object.
    QLocalSocket s;
    s.connectToServer(m_socket);
    if (!s.waitForConnected(5000))
        return QJsonObject();
    const QJsonObject line{{QStringLiteral("cmd"), cmd}, {QStringLiteral("args"), args}};
    s.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
    s.flush();
    QByteArray buffer;
    QElapsedTimer t;
    t.start();
    // Waits up to 240 s in total for a newline; a 1 s wait that times out only ends the loop once
    // the socket is no longer connected.
    while (!buffer.contains('\n') && t.elapsed() < 240000) {
        if (!s.waitForReadyRead(1000) && s.state() != QLocalSocket::ConnectedState)
            break;
        buffer += s.readAll();
    }
    // Only the text before the first newline is parsed; anything that is not a JSON object parses
    // to an empty object.
    return QJsonDocument::fromJson(buffer.left(buffer.indexOf('\n'))).object();
}

QString AgentRun::log() const
{
    return logLines().join(QLatin1Char('\n'));
}

QStringList AgentRun::logLines() const
{
    // Empty in Forward mode, where standard error goes to the test's output instead.
    return m_logToFile ? fileLines(path(QStringLiteral("agent.log"))) : QStringList();
}

QStringList AgentRun::calls() const
{
    return fileLines(callLog());
}

} // namespace kovo::test
