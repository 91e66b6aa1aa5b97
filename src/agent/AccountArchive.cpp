#include "agent/AccountArchive.h"

#include "agent/AccountSql.h"
#include "agent/Commands.h"
#include "common/Process.h"

#include <QFile>

namespace kovo::hosting {

namespace {

// tar: some files changed while they were read.
constexpr int kTarFilesChanged = 1;
constexpr qsizetype kDetailChars = 400;

// Archives are written under this name beside their own and renamed once
// whole, so that a failure never leaves a part that looks like one.
QString partialName(const QString& file)
{
    return file + QStringLiteral(".partial");
}

// The writer's error, after which the partial file goes; else the file is
// put under its name.
QString settle(const QString& file, const QString& error)
{
    const QString partial = partialName(file);
    if (error.isEmpty() && QFile::rename(partial, file))
        return QString();
    QFile::remove(partial);
    return error.isEmpty() ? QStringLiteral("cannot rename ") + partial : error;
}

} // namespace

HomeArchive archiveHome(const QString& user, const QString& archive, const QStringList& options, int limitMs,
                        bool keepCutShort)
{
    // Holes stay holes: a huge file that takes no disk costs no time to read
    // and no room in the archive.
    process::Options bounded;
    bounded.finishMs = limitMs;
    const process::Result result = process::run(
        QStringLiteral("tar"),
        QStringList{QStringLiteral("--sparse"), QStringLiteral("--one-file-system"), QStringLiteral("-czf"),
                    partialName(archive)}
            + options + QStringList{QStringLiteral("-C"), QStringLiteral("/home"), user},
        bounded);
    HomeArchive archived;
    if (result.timedOut && keepCutShort) {
        archived.cutShort = true;
    } else if (result.exitedWith(kTarFilesChanged)) {
        archived.changed = true;
        archived.detail = QString::fromUtf8(result.error).trimmed().right(kDetailChars);
    } else {
        archived.error = process::failure(QStringLiteral("tar"), result);
    }
    archived.error = settle(archive, archived.error);
    return archived;
}

QString dumpDatabase(const QString& database, const QString& file)
{
    // The database's settings are its owner's: every one pinned.
    QString pinned;
    QString error = pinnedSettings(&pinned);
    if (!error.isEmpty())
        return QStringLiteral("pg_dump: could not read the server's settings: ") + error;
    // pg_dump tells no SQLSTATE, so its messages and the server's are the
    // untranslated ones; it names everything it reads in full itself.
    process::Options options;
    options.outputFile = partialName(file);
    options.cLocale = true;
    options.environment = {QStringLiteral("PGOPTIONS=") + sessionOptions(Session::Superuser, pinned)
                           + QStringLiteral(" -c lc_messages=C")};
    // A table lock the account holds would keep pg_dump waiting for it.
    error = withDatabaseOpen(database, [&] {
        return process::failure(
            QStringLiteral("runuser"),
            process::run(QStringLiteral("runuser"),
                         {QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--"),
                          QStringLiteral("pg_dump"), QStringLiteral("--lock-wait-timeout=5s"), QStringLiteral("-Fc"),
                          database},
                         options));
    });
    // pg_dump bounds its LOCK TABLE statements with statement_timeout.
    return settle(file, error.contains(QLatin1String("statement timeout"))
                            ? QStringLiteral("pg_dump: a lock held in the database kept it from being read: ")
                                  + kDatabaseBusy
                            : error);
}

} // namespace kovo::hosting
