#pragma once

#include "support/StandIns.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// What the installer tests share: the ssh, scp and pkexec stand-ins with their
// state folder, a probe's answer and a small bundle whose install script
// records what it was given.
namespace kovo::test {

// The stand-ins' state folder (standins/installer/answer.sh): answers
// scripted per kind of call, and the calls recorded.
class InstallerCalls {
public:
    struct Call {
        QString program;
        QString kind; // probe, sudo, install, copy, local
        QStringList args;
        QByteArray input;
        QByteArray environment;
    };

    InstallerCalls();
    bool valid() const { return m_dir.isValid(); }
    QString state() const { return m_dir.path(); }
    // The stand-ins first on PATH, with this state.
    StandIns standIns() const;

    // How calls of a kind answer: output, exit code and error output.
    void answer(const QString& kind, const QByteArray& out, int exitCode = 0, const QByteArray& err = QByteArray());
    // Recorded calls, in order; clear() forgets them (the answers stay).
    QList<Call> calls() const;
    void clear();

private:
    QTemporaryDir m_dir;
};

// The probe's output as a server gives it.
QByteArray probeOutput(const QString& id, const QString& prettyName, const QString& uid, const QString& sudo,
                       qint64 freeKiB);

// A bundle kovodesk-0.0.tar.gz made in `folder` (which may hold any
// characters), whose install.sh records into the folder `records`: its
// arguments, standard input, user id and own folder. It prints "== first
// step", "working" (with a carriage return), "== second step" and "last
// words" without a line feed, and exits with the number in records/exit (0
// without). Its path, empty on failure.
QString makeBundle(const QString& folder, const QString& records);

struct Received {
    bool ran = false;
    QStringList args;
    QByteArray input;
    QString uid;
    QString folder;
};
Received received(const QString& records);

// The arguments that the bundle's script is given for these settings.
QStringList scriptArgs(const QString& panelHost, const QString& admin, const QString& backupDir,
                       const QString& nameservers = QString(), const QString& hostmaster = QString());

} // namespace kovo::test
