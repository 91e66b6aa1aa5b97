#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

// Stand-ins for host tools that cannot act on the build and test machines,
// in tests/support/standins/<set>:
//   systemd  systemctl, systemd-run and journalctl
//   apache   apache2ctl, whose configuration test passes
//   quota    findmnt, quotaon, quotacheck, setquota, repquota, mount,
//            modprobe, dpkg-query and apt-get, answering from a state folder
//   installer  ssh, scp and pkexec, which record each call and answer as
//            scripted in a state folder (installer/answer.sh)
//   security ufw, fail2ban-client, apt, apt-get, dpkg-query,
//            unattended-upgrade, sshd, systemctl and systemd-run of the
//            firewall, fail2ban and update tests, answering from a state folder
//            filled from tests/agent/security/fixtures
//   paced    pg_dump: the real one, its output written for at least
//            KOVO_STANDIN_PACED_MS however fast it dumps
// The programs still call the real names; the stand-in folders go first on
// their PATH, and the variables below steer what the stand-ins do.
namespace kovo::test {

class StandIns {
public:
    // The folder of a set ("systemd", "apache", "quota", ...).
    static QString dir(const QString& set);

    // Folders go on PATH in the order given, all before the inherited PATH.
    StandIns& use(const QString& set);
    StandIns& folder(const QString& path); // a test's own stand-ins
    // PATH is the folders alone: every other program is missing.
    StandIns& only();
    StandIns& log(const QString& file);    // KOVO_STANDIN_LOG: one line per call
    StandIns& fail(const QString& file);   // KOVO_STANDIN_FAIL: a call to fail, then its error text
    StandIns& slow(const QString& file);   // KOVO_STANDIN_SLOW: a call to delay, then its seconds
    StandIns& dry();                       // KOVO_STANDIN_DRY: service actions only succeed
    StandIns& show(const QString& file);   // KOVO_STANDIN_SHOW: what "systemctl show" prints
    StandIns& hang();                      // KOVO_STANDIN_HANG: "systemctl show" then hangs
    StandIns& journal(const QString& file); // KOVO_STANDIN_JOURNAL: what journalctl prints
    // KOVO_STANDIN_UNITS: units of the test's own (NAME.service with ExecStart=),
    // which "systemctl start" runs in the background (standins/systemd/systemctl)
    StandIns& units(const QString& dir);
    StandIns& quotaState(const QString& dir); // KOVO_QUOTA_STATE: the quota stand-ins' state
    StandIns& installerState(const QString& dir); // KOVO_INSTALLER_STATE: calls and answers
    StandIns& securityState(const QString& dir); // KOVO_SEC_STATE: what the security stand-ins answer

    // PATH with the folders in front of `rest`.
    QString path(const QString& rest) const;
    // Puts the folders and variables into a child's environment.
    void applyTo(QProcessEnvironment& env) const;

    const QStringList& folders() const { return m_folders; }
    const QList<QPair<QString, QString>>& variables() const { return m_variables; }

private:
    StandIns& set(const QString& name, const QString& value);
    QStringList m_folders;
    QList<QPair<QString, QString>> m_variables;
    bool m_only = false;
};

// The stand-ins in this process's own environment, for code under test that
// runs in the test program; the previous values come back on destruction.
class StandInScope {
public:
    explicit StandInScope(const StandIns& standIns);
    ~StandInScope();
    StandInScope(const StandInScope&) = delete;
    StandInScope& operator=(const StandInScope&) = delete;

private:
    void put(const QByteArray& name, const QByteArray& value);
    QList<QPair<QByteArray, std::optional<QByteArray>>> m_saved;
};

} // namespace kovo::test
