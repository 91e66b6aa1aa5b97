#include "common/Gzip.h"

#include <QFile>
#include <QProcess>

namespace kovo {

QByteArray gunzip(const QByteArray& data, QString* error)
{
    QProcess proc;
    proc.setProgram(QStringLiteral("gunzip"));
    proc.setArguments({QStringLiteral("-c")});
    proc.setProcessChannelMode(QProcess::SeparateChannels);
    proc.start(QIODevice::ReadWrite);
    if (!proc.waitForStarted(-1)) {
        if (error)
            *error = QStringLiteral("gunzip: cannot start");
        return QByteArray();
    }
    proc.write(data);
    proc.closeWriteChannel();
    proc.waitForFinished(-1);
    const QByteArray out = proc.readAllStandardOutput();
    if (error) {
        if (proc.exitStatus() != QProcess::NormalExit)
            *error = QStringLiteral("gunzip: crashed");
        else if (proc.exitCode() != 0) {
            const QString why = QString::fromLocal8Bit(proc.readAllStandardError()).trimmed();
            *error = why.isEmpty() ? QStringLiteral("gunzip: exit code %1").arg(proc.exitCode())
                                   : why;
        } else
            error->clear();
    }
    return out;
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
    if (error)
        error->clear();
    if (path.endsWith(QLatin1String(".gz")))
        return gunzip(raw, error);
    return raw;
}

} // namespace kovo
