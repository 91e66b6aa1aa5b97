/*
 * Checking and installing as chains of asynchronous child processes. A check either probes the
 * local machine directly or runs an ssh probe, then possibly a sudo password test, and ends in
 * exactly one checked signal. It records whether sudo asked for a password on that target. The
 * install then uses that record to decide what goes to the remote script's standard input. An
 * install is a queue of steps run one after another: each child's lines are forwarded, lines
 * starting with "== " become step labels, and the first failure empties the queue and ends with
 * finished(false).
 */
#include "installer/Engine.h"

#include "common/Process.h"
#include "installer/Check.h"
#include "installer/System.h"

#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QStorageInfo>

namespace kovo::installer {

namespace {

// Secrets this program may have been given; no child needs them there
// (passwords travel on standard input only).
const QStringList kSecrets{QStringLiteral("KOVO_SUDO_PASSWORD"), QStringLiteral("KOVO_ADMIN_PASSWORD")};

constexpr char kLocalLabel[] = "Installing (your computer asks for your password)";
constexpr char kCopyLabel[] = "Copying Kovodesk to the server";
constexpr char kRemoteLabel[] = "Installing on the server";

constexpr char kLocalScript[] =
    "set -e; d=$(mktemp -d); trap 'rm -rf \"$d\"' EXIT; tar xzf %1 -C \"$d\"; \"$d\"/*/install.sh %2";
constexpr char kRemoteScript[] = "set -e; d=$(mktemp -d); trap 'rm -rf \"$d\" %1' EXIT; tar xzf %1 -C "
                                 "\"$d\"; %2 \"$d\"/*/install.sh %3";
constexpr char kSudoCheck[] = "sudo -S -p '' -v";
constexpr char kSudoWithPassword[] = "sudo -k -S -p ''";
constexpr char kSudoWithout[] = "sudo -k -n";

constexpr char kNoPassword[] = "The password was not given, so nothing was installed.";
constexpr char kStepFailed[] = "%1 stopped (exit code %2). The log above says why.";
constexpr char kStepNotStarted[] = "%1 stopped: %2 could not be started on this computer; is it installed?";

// pkexec's codes for a dismissed dialog and for authorization not obtained.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecRefused = 127;

// Nine random bytes give exactly twelve base64 characters, with no padding.
constexpr int kCopyNameBytes = 9;

QString copyName()
{
    // Three 32-bit words hold twelve bytes; only the first nine are used.
    quint32 words[(kCopyNameBytes + 3) / 4];
    QRandomGenerator::system()->fillRange(words);
    const QByteArray random(reinterpret_cast<const char*>(words), kCopyNameBytes);
    // The URL-safe alphabet keeps '/' and '+' out of the file name.
    return QLatin1String("/tmp/kovo-bundle-") +
           QString::fromLatin1(random.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) +
           QLatin1String(".tar.gz");
}

// Ties the sudo finding to user, host and port. A check of one server says nothing about another.
QString sudoKey(const Options& o)
{
    return Engine::target(o) + QLatin1Char(':') + QString::number(o.sshPort);
}

QByteArray withLineFeed(const QString& text)
{
    return text.toUtf8() + '\n';
}

} // namespace

Engine::Engine(QObject* parent)
    : QObject(parent)
{
}

Engine::~Engine() = default;

QStringList Engine::sshArgs(const Options& o)
{
    // BatchMode stops ssh and scp from prompting, so a missing key or password makes them fail
    // rather than hang. An unknown host key is accepted the first time, while a changed one is
    // refused.
    QStringList args{QStringLiteral("-o"), QStringLiteral("BatchMode=yes"),
                     QStringLiteral("-o"), QStringLiteral("StrictHostKeyChecking=accept-new"),
                     QStringLiteral("-o"), QStringLiteral("ConnectTimeout=15"),
                     QStringLiteral("-o"), QStringLiteral("ServerAliveInterval=30")};
    if (!o.sshKey.isEmpty())
        args << QStringLiteral("-i") << o.sshKey;
    // When set, this variable points ssh at another known_hosts file.
    const QString knownHosts = qEnvironmentVariable("KOVO_SSH_KNOWN_HOSTS");
    if (!knownHosts.isEmpty())
        args << QStringLiteral("-o") << QLatin1String("UserKnownHostsFile=") + knownHosts;
    return args;
}

QString Engine::target(const Options& o)
{
    return o.sshUser + QLatin1Char('@') + o.sshHost;
}

QString Engine::copyTarget(const Options& o)
{
    // A host containing ':' is taken as IPv6 and put in brackets, as in root@[2001:db8::1].
    if (!o.sshHost.contains(QLatin1Char(':')))
        return target(o);
    return o.sshUser + QLatin1String("@[") + o.sshHost + QLatin1Char(']');
}

QString Engine::installCommand(const Options& o)
{
    // Each value is quoted as its own shell word. The panel host comes first, without a flag name.
    QStringList words{quote(o.panelHost), QStringLiteral("--admin"), quote(o.admin),
                      QStringLiteral("--backup-dir"), quote(o.backupDir)};
    if (!o.nameservers.isEmpty())
        words << QStringLiteral("--nameservers") << quote(o.nameservers);
    if (!o.hostmaster.isEmpty())
        words << QStringLiteral("--hostmaster") << quote(o.hostmaster);
    return words.join(QLatin1Char(' '));
}

QList<Engine::Step> Engine::installSteps(const Options& o, bool sudoAsks)
{
    // pkexec starts in root's home and scp reads "a:b" as a remote path:
    // the bundle goes by its absolute path.
    const QString bundle = QFileInfo(o.bundle).absoluteFilePath();
    // The admin password always goes last on standard input, followed by a line feed.
    const QByteArray adminLine = withLineFeed(o.adminPassword);
    if (!o.remote) {
        // A local install is a single step: pkexec runs bash, which unpacks the bundle into a
        // temporary folder and runs its install.sh.
        const QString script = QLatin1String(kLocalScript).arg(quote(bundle), installCommand(o));
        return {Step{QLatin1String(kLocalLabel), QStringLiteral("pkexec"),
                     {QStringLiteral("/bin/bash"), QStringLiteral("-c"), script}, adminLine}};
    }
    const QString copy = copyName();
    const QString port = QString::number(o.sshPort);
    // The sudo password goes first only when sudo reads it; otherwise the
    // script would take it for the admin password.
    const bool root = o.sshUser == QLatin1String("root");
    // Root needs no sudo at all. Otherwise the password is sent only if the check saw sudo ask and
    // one was given; otherwise sudo runs with -n and fails rather than prompt.
    const bool sendSudo = !root && sudoAsks && !o.sudoPassword.isEmpty();
    const QString sudo = root ? QString() : QLatin1String(sendSudo ? kSudoWithPassword : kSudoWithout);
    // The trap on exit removes both the unpacked folder and the copied bundle, whether the script
    // succeeds or fails.
    const QString script = QLatin1String(kRemoteScript).arg(quote(copy), sudo, installCommand(o));
    return {
        Step{QLatin1String(kCopyLabel), QStringLiteral("scp"),
             sshArgs(o) + QStringList{QStringLiteral("-P"), port, bundle, copyTarget(o) + QLatin1Char(':') + copy},
             QByteArray()},
        Step{QLatin1String(kRemoteLabel), QStringLiteral("ssh"),
             sshArgs(o) + QStringList{QStringLiteral("-p"), port, target(o), script},
             (sendSudo ? withLineFeed(o.sudoPassword) : QByteArray()) + adminLine},
    };
}

// Standard error is merged into the output, so one line stream carries both. The password
// variables are removed from the child's environment.
process::Child* Engine::startChild(const QString& program, const QStringList& args, const QByteArray& input)
{
    process::Options options;
    options.input = input;
    options.mergeError = true;
    options.unset = kSecrets;
    // A step takes as long as its program: packages may be slow to come.
    options.finishMs = -1;
    auto* child = new process::Child(this);
    // The child deletes itself after finished, so callers must not keep it beyond that signal.
    connect(child, &process::Child::finished, child, &QObject::deleteLater);
    child->start(program, args, options);
    return child;
}

void Engine::check(const Options& o)
{
    // Cleared first, so a failed or local check leaves no sudo finding behind for the next
    // install.
    m_sudoAsksOn.clear();
    if (o.remote) {
        checkRemote(o);
        return;
    }
    QString reason;
    // The reason is passed on to the verdict rather than the return value being used.
    localSupported(&reason);
    const qint64 free = QStorageInfo(QStringLiteral("/")).bytesAvailable();
    const bool pkexec = !QStandardPaths::findExecutable(QStringLiteral("pkexec")).isEmpty();
    const Verdict v = localVerdict(reason, free, pkexec);
    emit checked(v.ok, v.report, v.needsSudoPassword);
}

void Engine::checkRemote(const Options& o)
{
    const QStringList args =
        sshArgs(o) + QStringList{QStringLiteral("-p"), QString::number(o.sshPort), target(o), probeCommand()};
    process::Child* probe = startChild(QStringLiteral("ssh"), args, QByteArray());
    // The options are captured by value, because the caller's options may be gone when the probe
    // ends.
    connect(probe, &process::Child::finished, this, [this, o](const process::Result& r) {
        if (!r.started) {
            const Verdict v = cannotStart(QStringLiteral("ssh"));
            emit checked(v.ok, v.report, v.needsSudoPassword);
            return;
        }
        if (!r.succeeded()) {
            const Verdict v = signInFailed(r.output, target(o), o.sshPort);
            emit checked(v.ok, v.report, v.needsSudoPassword);
            return;
        }
        const Probe p = readProbe(r.output, target(o));
        if (!p.sudoAsks) {
            const Verdict v = sudoNotNeeded(p);
            emit checked(v.ok, v.report, v.needsSudoPassword);
            return;
        }
        // Recorded before the password question, so the finding holds even when the password is
        // still missing.
        m_sudoAsksOn = sudoKey(o);
        if (o.sudoPassword.isEmpty()) {
            const Verdict v = sudoPasswordMissing(p);
            emit checked(v.ok, v.report, v.needsSudoPassword);
            return;
        }
        trySudoPassword(o, p);
    });
}

void Engine::trySudoPassword(const Options& o, const Probe& probe)
{
    const QStringList args = sshArgs(o) + QStringList{QStringLiteral("-p"), QString::number(o.sshPort), target(o),
                                                      QLatin1String(kSudoCheck)};
    // sudo -v with the password on standard input tests the password without running anything.
    process::Child* child = startChild(QStringLiteral("ssh"), args, withLineFeed(o.sudoPassword));
    connect(child, &process::Child::finished, this, [this, probe](const process::Result& r) {
        const Verdict v = r.started ? sudoPasswordTried(probe, r.succeeded()) : cannotStart(QStringLiteral("ssh"));
        emit checked(v.ok, v.report, v.needsSudoPassword);
    });
}

void Engine::install(const Options& o)
{
    // The sudo password is sent only when the last check was remote and saw sudo ask on exactly
    // this user, host and port.
    m_steps = installSteps(o, o.remote && m_sudoAsksOn == sudoKey(o));
    runNext();
}

void Engine::runNext()
{
    if (m_steps.isEmpty()) {
        emit finished(true, QString());
        return;
    }
    // The step is copied into the lambda, so stepEnded still has its label and program after it
    // leaves the queue.
    const Step next = m_steps.takeFirst();
    emit step(next.label);
    m_proc = startChild(next.program, next.args, next.input);
    connect(m_proc, &process::Child::lineRead, this, &Engine::showLine);
    connect(m_proc, &process::Child::finished, this,
            [this, next](const process::Result& r) { stepEnded(next, r); });
}

void Engine::showLine(const QByteArray& raw)
{
    QString text = QString::fromUtf8(raw);
    text.remove(QLatin1Char('\r'));
    emit line(text);
    // A line such as "== packages" also sets the step label to "packages".
    if (text.startsWith(QLatin1String("== ")))
        emit step(text.mid(3));
}

void Engine::stepEnded(const Step& done, const process::Result& r)
{
    m_proc = nullptr; // released by its own deleteLater
    if (r.succeeded()) {
        runNext();
        return;
    }
    // No later step runs once one has failed.
    m_steps.clear();
    QString message;
    if (!r.started)
        message = QLatin1String(kStepNotStarted).arg(done.label, done.program);
    else if (done.program == QLatin1String("pkexec") && !r.crashed &&
             (r.exitCode == kPkexecDismissed || r.exitCode == kPkexecRefused))
        message = QLatin1String(kNoPassword);
    else
        message = QLatin1String(kStepFailed).arg(done.label, QString::number(r.exitCode));
    emit finished(false, message);
}

} // namespace kovo::installer
