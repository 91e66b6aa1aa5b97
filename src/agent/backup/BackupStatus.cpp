#include "agent/backup/Backup.h"
#include "agent/Commands.h"
#include "agent/Reply.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStorageInfo>

namespace kovo::backup {

namespace {

const QString kService = QStringLiteral("kovo-backup.service");
const QString kTimer = QStringLiteral("kovo-backup.timer");
constexpr int kJournalLines = 30;
// The panel waits 30 s for the whole status; a stuck systemd must not hold
// the agent (and every other client) for the runner's ten minutes.
constexpr int kShowMs = 5000;
constexpr int kJournalMs = 15000;

// Finished backups, newest first: each its manifest as stored, with its
// folder's name and size.
QJsonArray backups(const QString& destination)
{
    QJsonArray list;
    const QDir dir(destination);
    for (const QString& name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::Reversed)) {
        if (!kName.match(name).hasMatch())
            continue;
        const QString folder = dir.filePath(name);
        QJsonObject entry;
        QFile manifest(folder + QStringLiteral("/manifest.json"));
        if (manifest.open(QIODevice::ReadOnly))
            entry = QJsonDocument::fromJson(manifest.readAll()).object();
        entry.insert(QStringLiteral("name"), name);
        entry.insert(QStringLiteral("bytes"), sizeOf(folder));
        list.append(entry);
    }
    return list;
}

// What the command printed; empty when it could not run.
QByteArray printed(const QString& program, const QStringList& arguments, int finishMs)
{
    QByteArray out;
    hosting::run(program, arguments, QByteArray(), &out, QString(), finishMs);
    return out;
}

QByteArray unitProperty(const QString& unit, const QString& property)
{
    return printed(QStringLiteral("systemctl"),
                   {QStringLiteral("show"), QStringLiteral("-p"), property, QStringLiteral("--value"), unit},
                   kShowMs);
}

} // namespace

QJsonObject status(const Config& config)
{
    const QByteArray state = unitProperty(kService, QStringLiteral("ActiveState")).trimmed();
    const QByteArray next = unitProperty(kTimer, QStringLiteral("NextElapseUSecRealtime"));
    const QByteArray log = printed(QStringLiteral("journalctl"),
                                   {QStringLiteral("-u"), kService, QStringLiteral("-n"),
                                    QString::number(kJournalLines), QStringLiteral("-o"),
                                    QStringLiteral("cat"), QStringLiteral("--no-pager")},
                                   kJournalMs);
    const QStorageInfo disk(QFileInfo::exists(config.destination) ? config.destination
                                                                   : QStringLiteral("/"));
    return QJsonObject{
        {QStringLiteral("ok"), true},
        {QStringLiteral("destination"), config.destination},
        {QStringLiteral("keepDays"), config.keepDays},
        {QStringLiteral("backups"), backups(config.destination)},
        {QStringLiteral("running"), state == "active" || state == "activating"},
        {QStringLiteral("next"), QString::fromUtf8(next).trimmed()},
        {QStringLiteral("log"), QString::fromUtf8(log)},
        {QStringLiteral("freeBytes"), disk.bytesAvailable()},
        {QStringLiteral("totalBytes"), disk.bytesTotal()},
        // Its blocks less the free ones: the blocks kept back for root are
        // neither used nor free for users.
        {QStringLiteral("usedBytes"), disk.bytesTotal() - disk.bytesFree()},
    };
}

QJsonObject start()
{
    // Only asks systemd; the run's outcome shows in the status.
    const QString error = hosting::run(QStringLiteral("systemctl"),
                                       {QStringLiteral("start"), QStringLiteral("--no-block"), kService});
    return error.isEmpty() ? reply::ok() : reply::fail(error);
}

} // namespace kovo::backup
