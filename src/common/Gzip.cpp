/*
 * Turns raw or gzip-compressed bytes into plain bytes. readMaybeGzip reads a whole file and, for a
 * name ending in ".gz", hands its bytes to gunzip, which pipes them through an external "gunzip
 * -c" via the process runner and reports any failure through the optional error text.
 */
#include "common/Gzip.h"

#include "common/Process.h"

#include <QFile>

namespace kovo {

QByteArray gunzip(const QByteArray& data, QString* error)
{
    const QString program = QStringLiteral("gunzip");
    process::Options options;
    options.input = data;
    // The whole file is what the caller asked for; the runner's own limits
    // bound the time.
    options.maxOutput = process::kNoBound;
    const process::Result result = process::run(program, {QStringLiteral("-c")}, options);
    if (!result.started) {
        if (error)
            *error = process::failure(program, result);
        return QByteArray();
    }
    if (error) {
        if (result.crashed)
            *error = QStringLiteral("gunzip: crashed");
        else if (result.exitCode != 0) {
            // gunzip's own stderr text is preferred; the bare exit code is named only when stderr
            // was empty, e.g. exit 1 with nothing written gives "gunzip: exit code 1".
            const QString why = QString::fromLocal8Bit(result.error).trimmed();
            *error = why.isEmpty() ? QStringLiteral("gunzip: exit code %1").arg(result.exitCode)
                                   : why;
        } else
            error->clear();
    }
    return result.output;
}

QByteArray readMaybeGzip(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return QByteArray();
    }
    const QByteArray raw = file.readAll();
    // Cleared so a plain file leaves no stale text; for a .gz file, gunzip then sets or clears it
    // again.
    if (error)
        error->clear();
    if (path.endsWith(QLatin1String(".gz")))
        return gunzip(raw, error);
    return raw;
}

} // namespace kovo
