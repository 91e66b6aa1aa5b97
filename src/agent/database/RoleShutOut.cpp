#include "agent/database/RoleShutOut.h"

#include "agent/database/AccountSql.h"
#include "agent/Commands.h"
#include "agent/HostFile.h"
#include "agent/database/PendingLogins.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <optional>

namespace kovo::hosting {

namespace {

// The agent's block: only it writes between these lines.
const QByteArray kBegin = "# kovo-agent: suspended and deleted accounts shut out (kept by kovo-agent)";
const QByteArray kEnd = "# kovo-agent: end";
// The copies of the superuser's own rules that open the block end so; no
// role's name has parentheses.
const QByteArray kSuperuserTag = " # (superuser)";

// The lines of one account, each ending with its name, by which they go
// again: its role nowhere, its databases for nobody but the superuser. Local
// and TCP connections, SSL or not ("host" covers both).
const char* const kRoleLines[] = {"local all \"%1\" reject # %1", "host all \"%1\" all reject # %1"};
const char* const kDatabaseLines[] = {"local %2 all reject # %1", "host %2 all all reject # %1"};

// How long new connections may take to follow the reloaded file, and the
// pause between two looks.
constexpr int kReloadMs = 10000;
constexpr int kReloadPauseMs = 50;
// How long connections that had not logged in by the reload have to log in
// (and be ended as sessions) or go, and how long the rest may take to end
// once told (they end at once, in any step of their start).
constexpr int kLoginGraceMs = 2000;
constexpr int kPendingMs = 5000;

// Reading the file, changing it and writing it back are one step; the
// reload and the wait for it are not under the lock.
QMutex g_hbaLock;

struct HbaFile {
    QString path;
    QByteArray superuser;
    QString loaded; // pg_conf_load_time() before the change
};

// Where the server reads its rules, which role is the superuser, and when
// it last loaded its files.
QString findHba(HbaFile* hba)
{
    QByteArray out;
    const QString error = psql("SELECT pg_catalog.current_setting('hba_file');\n"
                               "SELECT CURRENT_USER;\n"
                               "SELECT pg_catalog.pg_conf_load_time();\n",
                               &out);
    if (!error.isEmpty())
        return error;
    const QList<QByteArray> lines = out.split('\n');
    if (lines.size() < 3 || lines.at(0).isEmpty())
        return QStringLiteral("the server named no pg_hba.conf");
    hba->path = QString::fromUtf8(lines.at(0));
    hba->superuser = lines.at(1);
    hba->loaded = QString::fromUtf8(lines.at(2));
    return QString();
}

QByteArray unquoted(QByteArray field)
{
    if (field.size() >= 2 && field.startsWith('"') && field.endsWith('"'))
        return field.mid(1, field.size() - 2);
    return field;
}

// Whether a line is a rule for local connections of the superuser alone.
bool localSuperuserRule(const QByteArray& line, const QByteArray& superuser)
{
    const QList<QByteArray> fields = line.simplified().split(' ');
    return fields.size() > 3 && fields.at(0) == "local" && unquoted(fields.at(2)) == superuser;
}

bool tagged(const QByteArray& line, const QString& role)
{
    return line.endsWith(" # " + role.toUtf8());
}

// Writes the role's lines; *before gets the file as it was, unchanged when
// the lines were there already.
QString writeLines(const HbaFile& hba, const QString& role, const QList<QByteArray>& lines, QByteArray* before,
                   QByteArray* after)
{
    const QMutexLocker locker(&g_hbaLock);
    QFile file(hba.path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read %1: %2").arg(hba.path, file.errorString());
    *before = file.readAll();
    file.close();
    *after = hbaWithLines(*before, hba.superuser, role, lines);
    if (*after == *before)
        return QString();
    const std::optional<FileOwner> owner = ownerOf(hba.path);
    if (!owner || !replaceFile(hba.path, *after, *owner))
        return QStringLiteral("cannot write %1").arg(hba.path);
    return QString();
}

// Puts the file back as it was, unless another change came meanwhile.
void putBack(const HbaFile& hba, const QByteArray& before, const QByteArray& written)
{
    const QMutexLocker locker(&g_hbaLock);
    QFile file(hba.path);
    if (!file.open(QIODevice::ReadOnly) || file.readAll() != written)
        return;
    file.close();
    if (const std::optional<FileOwner> owner = ownerOf(hba.path))
        replaceFile(hba.path, before, *owner);
}

// The server reloads its files when the rules have no error (it would keep
// its old rules otherwise), and new connections follow them: a backend
// started after the reload shows its time.
QString reload(const HbaFile& hba, qint64* loadedBy)
{
    QByteArray errors;
    QString error = psql("SELECT pg_catalog.format('line %s: %s', line_number, error) "
                         "FROM pg_catalog.pg_hba_file_rules WHERE error IS NOT NULL;\n",
                         &errors);
    if (error.isEmpty() && !errors.trimmed().isEmpty())
        error = QStringLiteral("%1 has errors, so the server would not load it: %2")
                    .arg(hba.path, QString::fromUtf8(errors.trimmed()).replace(QLatin1Char('\n'), QLatin1String("; ")));
    if (error.isEmpty())
        error = psql("SELECT pg_catalog.pg_reload_conf();\n");
    if (!error.isEmpty())
        return error;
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
        if (clock.elapsed() > kReloadMs)
            return error.isEmpty() ? QStringLiteral("the server did not load %1 again").arg(hba.path) : error;
        QThread::msleep(kReloadPauseMs);
    }
}

QString change(const QString& role, const QList<QByteArray>& lines)
{
    HbaFile hba;
    QString error = findHba(&hba);
    if (!error.isEmpty())
        return error;
    QByteArray before;
    QByteArray after;
    error = writeLines(hba, role, lines, &before, &after);
    if (!error.isEmpty())
        return error;
    // Lines already there were loaded by the change that wrote them, unless
    // its reload failed: reloaded again. No lines to take out, no reload.
    if (after == before && lines.isEmpty())
        return QString();
    qint64 loadedBy = 0;
    error = reload(hba, &loadedBy);
    if (!error.isEmpty() && after != before)
        putBack(hba, before, after);
    // A process of the server checks the rules it had when its connection
    // came: every connection that had not logged in when the new rules were
    // seen loaded logs in soon (and its session is ended with the others)
    // or ends, whoever's it is.
    if (error.isEmpty() && !lines.isEmpty())
        error = endPendingLogins(loadedBy, ownSocketPath(), kLoginGraceMs, kPendingMs);
    return error;
}

} // namespace

QByteArray hbaWithLines(const QByteArray& file, const QByteArray& superuser, const QString& role,
                        const QList<QByteArray>& lines)
{
    QList<QByteArray> all = file.split('\n');
    if (!all.isEmpty() && all.last().isEmpty())
        all.removeLast();
    const qsizetype begin = all.indexOf(kBegin);
    const qsizetype end = begin < 0 ? -1 : all.indexOf(kEnd, begin);
    QList<QByteArray> block;
    if (begin >= 0 && end > begin) {
        block = all.mid(begin + 1, end - begin - 1);
        all.remove(begin, end - begin + 1);
    }
    block.removeIf([&](const QByteArray& line) { return tagged(line, role) || line.endsWith(kSuperuserTag); });
    block += lines;
    if (block.isEmpty())
        return all.join('\n') + '\n';
    // The superuser's own local rules, as the file has them, come first: the
    // block stands above every other rule and still lets it in as before.
    QList<QByteArray> first;
    for (const QByteArray& line : all)
        if (localSuperuserRule(line, superuser))
            first << line.simplified() + kSuperuserTag;
    if (first.isEmpty())
        first << "local all \"" + superuser + "\" peer" + kSuperuserTag;
    return (QList<QByteArray>{kBegin} + first + block + QList<QByteArray>{kEnd} + all).join('\n') + '\n';
}

QString rejectInHba(const QString& role, const QStringList& databases)
{
    QList<QByteArray> lines;
    for (const char* line : kRoleLines)
        lines << QString::fromLatin1(line).arg(role).toUtf8();
    QStringList quoted;
    for (const QString& database : databases)
        quoted << QLatin1Char('"') + database + QLatin1Char('"');
    if (!quoted.isEmpty())
        for (const char* line : kDatabaseLines)
            lines << QString::fromLatin1(line).arg(role, quoted.join(QLatin1Char(','))).toUtf8();
    return change(role, lines);
}

QString admitInHba(const QString& role)
{
    return change(role, {});
}

} // namespace kovo::hosting
