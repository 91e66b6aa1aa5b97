/*
 * Judges the facts gathered for an installation check and writes each as an HTML list item marked
 * passed or failed. localVerdict covers this computer. For a server, probeCommand runs there,
 * readProbe turns its NAME=value output into items, and one of the three sudo verdicts closes the
 * list, depending on whether sudo asked for a password and whether it took it. Failing to sign in
 * or to start a program gives a one-item report with ok false.
 */
#include "installer/Check.h"

#include "installer/System.h"

#include <QChar>

namespace kovo::installer {

namespace {

constexpr qint64 kGiB = 1024LL * 1024 * 1024;
// More than 3 GiB on this computer; 3 GiB (rounded down) on a server.
constexpr qint64 kLocalBytes = 3 * kGiB + 1;
constexpr qint64 kRemoteGiB = 3;
// df -Pk reports KiB, so dividing by this gives whole GiB, rounded down: 3145727 KiB is 2 GiB and
// fails.
constexpr qint64 kKiBPerGiB = 1024 * 1024;
// Only the last 300 characters of the sign-in output are shown.
constexpr qsizetype kSignInTail = 300;

constexpr char kSpace[] = "%1 GB free on / (3 GB needed)";

QString list(const QString& items)
{
    return QLatin1String("<ul>") + items + QLatin1String("</ul>");
}

} // namespace

QString li(bool ok, const QString& text)
{
    // The text is escaped here, so callers pass plain text; list adds no escaping of its own.
    return QLatin1String("<li>") + QChar(ok ? 0x2714 : 0x2718) + QLatin1Char(' ') + text.toHtmlEscaped() +
           QLatin1String("</li>");
}

Verdict localVerdict(const QString& unsupportedReason, qint64 freeBytes, bool pkexecFound)
{
    const bool system = unsupportedReason.isEmpty();
    const bool space = freeBytes >= kLocalBytes;
    Verdict v;
    v.ok = system && space && pkexecFound;
    // The shown figure is rounded down, so exactly 3 GiB reads "3 GB free" yet fails the check.
    v.report = list(li(system, system ? QStringLiteral("Ubuntu-based system") : unsupportedReason) +
                    li(space, QString::fromLatin1(kSpace).arg(freeBytes / kGiB)) +
                    li(pkexecFound, pkexecFound
                                        ? QStringLiteral("pkexec is there to ask for your password")
                                        : QStringLiteral("pkexec is missing (package pkexec / policykit-1)")));
    return v;
}

QString probeCommand()
{
    // Each fact is echoed on its own line for readProbe. sudo -k drops cached credentials and -n
    // refuses to prompt, so SUDO=nopass only when no password is needed; df's second line, fourth
    // field, is the KiB available.
    return QStringLiteral(
        ". /etc/os-release; echo \"ID=$ID\"; echo \"ID_LIKE=$ID_LIKE\"; "
        "echo \"PRETTY_NAME=$PRETTY_NAME\"; echo \"UID=$(id -u)\"; "
        "if sudo -k -n true 2>/dev/null; then echo SUDO=nopass; else echo SUDO=pass; fi; "
        "echo \"FREE=$(df -Pk / | awk 'NR==2{print $4}')\"");
}

Verdict signInFailed(const QByteArray& output, const QString& target, int port)
{
    QString said = QString::fromUtf8(output).trimmed();
    if (said.size() > kSignInTail)
        said = said.right(kSignInTail);
    // The command is escaped here because it bypasses li; the output text goes through li's
    // escaping.
    const QString command = QStringLiteral("ssh -p %1 %2").arg(port).arg(target).toHtmlEscaped();
    Verdict v;
    v.report = list(li(false, QLatin1String("Could not sign in: ") + said)) +
               QLatin1String("<p>The installer signs in with an SSH key. Check the server, user and "
                             "key, and that <code>") +
               command + QLatin1String("</code> works from a terminal.</p>");
    return v;
}

Verdict cannotStart(const QString& program)
{
    Verdict v;
    v.report = list(li(false, QStringLiteral("%1 could not be started on this computer; is it installed?")
                                  .arg(program)));
    return v;
}

Probe readProbe(const QByteArray& output, const QString& target)
{
    const QMap<QString, QString> facts = osRelease(output);
    const bool system = debianFamily(facts);
    // A missing or non-numeric FREE gives 0, which fails the space check.
    const qint64 freeGiB = facts.value(QStringLiteral("FREE")).toLongLong() / kKiBPerGiB;
    const bool space = freeGiB >= kRemoteGiB;
    QString name = facts.value(QStringLiteral("PRETTY_NAME"));
    if (!system)
        name += QStringLiteral(" — needs Ubuntu 24.04 LTS or a distribution built on it");

    Probe p;
    p.ok = system && space;
    p.items = li(true, QLatin1String("Signed in as ") + target) + li(system, name) +
              li(space, QString::fromLatin1(kSpace).arg(freeGiB));
    // Root needs no sudo; otherwise only SUDO=nopass avoids the password step. sudoAsks leaves ok
    // as it is, for a sudo verdict to decide.
    if (facts.value(QStringLiteral("UID")) == QLatin1String("0"))
        p.items += li(true, QStringLiteral("Signed in as root"));
    else if (facts.value(QStringLiteral("SUDO")) == QLatin1String("nopass"))
        p.items += li(true, QStringLiteral("sudo works without a password"));
    else
        p.sudoAsks = true;
    return p;
}

Verdict sudoNotNeeded(const Probe& probe)
{
    // False as the third field: no password is asked for.
    return Verdict{probe.ok, list(probe.items), false};
}

Verdict sudoPasswordMissing(const Probe& probe)
{
    return Verdict{false, list(probe.items + li(false, QStringLiteral("sudo asks for a password: enter it on the first page"))), true};
}

Verdict sudoPasswordTried(const Probe& probe, bool accepted)
{
    const QString item = accepted ? QStringLiteral("sudo accepted the password")
                                  : QStringLiteral("sudo did not accept the password");
    // A rejected password asks for one again; ok needs both the probe and sudo to pass.
    return Verdict{probe.ok && accepted, list(probe.items + li(accepted, item)), !accepted};
}

} // namespace kovo::installer
