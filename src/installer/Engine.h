#pragma once

#include "installer/Options.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

namespace kovo::process {
class Child;
struct Result;
} // namespace kovo::process

namespace kovo::installer {

struct Probe;

// Checks a target and installs the bundle there: on this computer through
// pkexec, on a server through scp and ssh (with sudo). Every step is a child
// process on the owner's event loop; nothing blocks and nothing is
// cancelled: a step ends when its program ends.
class Engine : public QObject {
    Q_OBJECT
public:
    struct Step {
        QString label;
        QString program;
        QStringList args;
        QByteArray input; // standard input, closed after it
    };

    explicit Engine(QObject* parent = nullptr);
    ~Engine() override;

    // Options of both ssh and scp.
    static QStringList sshArgs(const Options& options);
    // USER@HOST, for ssh.
    static QString target(const Options& options);
    // The same for scp, which needs an IPv6 address in brackets.
    static QString copyTarget(const Options& options);
    // The install script's arguments, as shell words.
    static QString installCommand(const Options& options);
    // The steps an install runs; sudoAsks: the check found that sudo wants
    // the password (only then is it sent).
    static QList<Step> installSteps(const Options& options, bool sudoAsks);

    // Examines the target; checked() follows once.
    void check(const Options& options);
    // Runs the install steps one after the other; finished() follows once.
    void install(const Options& options);

signals:
    void checked(bool ok, const QString& report, bool needsSudoPassword);
    void step(const QString& what);
    void line(const QString& text);
    void finished(bool ok, const QString& message);

private:
    void checkRemote(const Options& options);
    void trySudoPassword(const Options& options, const Probe& probe);
    void runNext();
    void stepEnded(const Step& step, const kovo::process::Result& result);
    void showLine(const QByteArray& raw);
    // A child on this engine's event loop, with no password in its
    // environment; released once it has ended.
    kovo::process::Child* startChild(const QString& program, const QStringList& args, const QByteArray& input);

    QList<Step> m_steps;
    kovo::process::Child* m_proc = nullptr; // the install step now running
    // The target whose last check found that sudo asks for a password.
    QString m_sudoAsksOn;
};

} // namespace kovo::installer
