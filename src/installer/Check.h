#pragma once

#include <QByteArray>
#include <QString>

// The verdicts of the check before an installation, as HTML reports: an
// unordered list of passed and failed items. The engine gathers the facts;
// these functions judge them.
namespace kovo::installer {

// One item: a heavy check mark or ballot X, a blank, the text escaped.
QString li(bool ok, const QString& text);

struct Verdict {
    bool ok = false;
    QString report; // HTML
    bool needsSudoPassword = false;
};

// This computer: its system (the reason it is unsuitable, empty when it is
// suitable), the free bytes on / and whether pkexec is there.
Verdict localVerdict(const QString& unsupportedReason, qint64 freeBytes, bool pkexecFound);

// The remote probe's command line: system, user id, sudo and free space.
QString probeCommand();

// The probe could not sign in: its merged output explains why.
Verdict signInFailed(const QByteArray& output, const QString& target, int port);

// A program the check needs could not be started on this computer.
Verdict cannotStart(const QString& program);

// What the probe's output says. `sudoAsks`: sudo wants a password, which the
// rest of the check is about; `items` are the open list's items so far.
struct Probe {
    QString items;
    bool ok = false;
    bool sudoAsks = false;
};
Probe readProbe(const QByteArray& output, const QString& target);

// The verdict when sudo needs no password (or the user is root).
Verdict sudoNotNeeded(const Probe& probe);
// sudo wants a password and none was given.
Verdict sudoPasswordMissing(const Probe& probe);
// sudo wants a password and was given one, which it accepted or not.
Verdict sudoPasswordTried(const Probe& probe, bool accepted);

} // namespace kovo::installer
