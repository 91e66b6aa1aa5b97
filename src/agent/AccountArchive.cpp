#include "agent/AccountArchive.h"

#include "agent/Commands.h"
#include "common/Process.h"

namespace kovo::hosting {

namespace {

// tar: some files changed while they were read.
constexpr int kTarFilesChanged = 1;
constexpr qsizetype kDetailChars = 400;

} // namespace

HomeArchive archiveHome(const QString& user, const QString& archive, const QStringList& options)
{
    const process::Result result = process::run(
        QStringLiteral("tar"), QStringList{QStringLiteral("-czf"), archive} + options
                                   + QStringList{QStringLiteral("-C"), QStringLiteral("/home"), user});
    HomeArchive archived;
    if (result.exitedWith(kTarFilesChanged)) {
        archived.changed = true;
        archived.detail = QString::fromUtf8(result.error).trimmed().right(kDetailChars);
        return archived;
    }
    archived.error = process::failure(QStringLiteral("tar"), result);
    return archived;
}

QString dumpDatabase(const QString& database, const QString& file)
{
    return run(QStringLiteral("runuser"),
               {QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--"),
                QStringLiteral("pg_dump"), QStringLiteral("-Fc"), database},
               QByteArray(), nullptr, file);
}

} // namespace kovo::hosting
