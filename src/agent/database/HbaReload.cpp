/*
 * Asks the server to reload its rules only after its own reading of pg_hba.conf
 * (pg_hba_file_rules) shows no errors, since a faulty file would leave the old rules in force. It
 * then polls until pg_conf_load_time is later than the hba.loaded recorded before the change, and
 * gives up after kReloadMs. On success it stamps *loadedBy with the boot clock, which lets callers
 * tell backends started after the reload from those started before it.
 */
#include "agent/database/HbaReload.h"

#include "agent/database/AccountSql.h"
#include "agent/database/PendingLogins.h"
#include "agent/database/ServerClient.h"

#include <QElapsedTimer>
#include <QThread>

namespace kovo::hosting {

namespace {

// How long new connections may take to follow the reloaded file, and the
// pause between two looks.
constexpr int kReloadMs = 10000;
constexpr int kReloadPauseMs = 50;

} // namespace

QString reloadHba(const HbaFile& hba, qint64* loadedBy)
{
    QByteArray errors;
    QString error = psql("SELECT pg_catalog.format('line %s: %s', line_number, error) "
                         "FROM pg_catalog.pg_hba_file_rules WHERE error IS NOT NULL;\n",
                         &errors);
    // Each error row becomes one "line N: message" entry, joined with "; " so that the whole
    // report stays on one line.
    if (error.isEmpty() && !errors.trimmed().isEmpty())
        error = QStringLiteral("%1 has errors, so the server would not load it: %2")
                    .arg(hba.path, QString::fromUtf8(errors.trimmed()).replace(QLatin1Char('\n'), QLatin1String("; ")));
    if (error.isEmpty())
        error = psql("SELECT pg_catalog.pg_reload_conf();\n");
    if (!error.isEmpty())
        return error;
    // The timestamp is passed as a psql variable and compared inside the server as timestamptz,
    // not as text.
    const QByteArray check = sqlSet("t", hba.loaded)
                             + "SELECT pg_catalog.pg_conf_load_time() OPERATOR(pg_catalog.>) "
                               ":'t'::pg_catalog.timestamptz;\n";
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        QByteArray out;
        error = psql(check, &out);
        if (error.isEmpty() && out.trimmed() == "t") {
            *loadedBy = bootTicksNow();
            return QString();
        }
        // When the last look failed, its own error is reported instead of the generic timeout
        // message.
        if (clock.elapsed() > kReloadMs)
            return error.isEmpty() ? QStringLiteral("the server did not load %1 again").arg(hba.path) : error;
        QThread::msleep(kReloadPauseMs);
    }
}

} // namespace kovo::hosting
