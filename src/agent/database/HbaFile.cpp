#include "agent/database/HbaFile.h"

#include "agent/HostFile.h"
#include "agent/database/ServerClient.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#include <optional>

namespace kovo::hosting {

namespace {

// The agent's block: only it writes between these lines.
const QByteArray kBegin = "# kovo-agent: suspended and deleted accounts shut out (kept by kovo-agent)";
const QByteArray kEnd = "# kovo-agent: end";
// The copies of the superuser's own rules that open the block end so; no
// role's name has parentheses.
const QByteArray kSuperuserTag = " # (superuser)";

// Reading the file, changing it and writing it back are one step.
QMutex g_hbaLock;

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

} // namespace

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

} // namespace kovo::hosting
