/*
 * Decides whether this computer can take the server side, and finds the bundle to install.
 * localSupported reads /etc/os-release, parses it with osRelease and asks unsupportedReason, which
 * passes when debianFamily finds ubuntu or debian in ID or ID_LIKE. An unreadable file gives an
 * empty map, and so a refusal that names another Linux.
 */
#include "installer/System.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>

namespace kovo::installer {

namespace {

const QStringList kFamily{QStringLiteral("ubuntu"), QStringLiteral("debian")};

constexpr char kUnsupported[] =
    "This computer runs %1. Kovodesk's server side needs Ubuntu 24.04 LTS or a distribution "
    "built on it (such as Linux Mint); install it on such a server over SSH instead.";

// The bundle folders, in the order they are searched, relative to the
// program's folder.
const char* const kBundleFolders[] = {"/payload", "/../dist"};

} // namespace

QMap<QString, QString> osRelease(const QByteArray& text)
{
    QMap<QString, QString> values;
    for (const QByteArray& raw : text.split('\n')) {
        const QString line = QString::fromUtf8(raw);
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // eq is -1 for a line with no '=' and 0 for one that starts with it; both are skipped, and
        // so are blank lines.
        if (eq < 1)
            continue;
        QString value = line.mid(eq + 1).trimmed();
        // The first and last characters are dropped, so a quoted "Ubuntu 24.04 LTS" loses both
        // quotes; a one-character value is kept as it is.
        if (value.size() > 1 && (value.startsWith(QLatin1Char('"')) || value.startsWith(QLatin1Char('\''))))
            value = value.mid(1, value.size() - 2);
        values.insert(line.left(eq), value);
    }
    return values;
}

bool debianFamily(const QMap<QString, QString>& os)
{
    if (kFamily.contains(os.value(QStringLiteral("ID"))))
        return true;
    // ID_LIKE may hold several words, such as "ubuntu debian"; any one of them in kFamily is
    // enough.
    const QStringList like = os.value(QStringLiteral("ID_LIKE")).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& word : like)
        if (kFamily.contains(word))
            return true;
    return false;
}

QString unsupportedReason(const QMap<QString, QString>& os)
{
    if (debianFamily(os))
        return QString();
    const QString name = os.value(QStringLiteral("PRETTY_NAME"));
    return QLatin1String(kUnsupported).arg(name.isEmpty() ? QStringLiteral("another Linux") : name);
}

bool localSupported(QString* reason)
{
    QFile file(QStringLiteral("/etc/os-release"));
    const QByteArray text = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    const QString why = unsupportedReason(osRelease(text));
    if (reason)
        *reason = why;
    return why.isEmpty();
}

QString findBundleNear(const QString& programDir)
{
    for (const char* folder : kBundleFolders) {
        const QDir dir(QDir::cleanPath(programDir + QLatin1String(folder)));
        const QFileInfoList found =
            dir.entryInfoList({QStringLiteral("kovodesk-*.tar.gz")}, QDir::Files, QDir::Time);
        if (!found.isEmpty())
            return found.first().absoluteFilePath();
    }
    return QString();
}

QString findBundle()
{
    return findBundleNear(QCoreApplication::applicationDirPath());
}

} // namespace kovo::installer
