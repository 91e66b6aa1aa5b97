/*
 * Thin QFile wrappers that write, read, hash and split files for tests, turning each failure into
 * false, an empty result or -1.
 */
#include "support/Files.h"

#include <QCryptographicHash>
#include <QFile>

namespace kovo::test {

bool putFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    // True only if every byte was written; Truncate drops the old contents.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

bool putScript(const QString& path, const QByteArray& body)
{
    return putFile(path, "#!/bin/sh\n" + body)
        && QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QByteArray fileText(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList fileLines(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    // Drops the empty item after a final newline, so "a\nb\n" gives ["a","b"] and an empty file
    // gives [].
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

QByteArray fileDigest(const QString& path)
{
    QFile f(path);
    QCryptographicHash hash(QCryptographicHash::Blake2b_256);
    if (!f.open(QIODevice::ReadOnly) || !hash.addData(&f))
        return QByteArray();
    return hash.result().toHex();
}

qint64 residentKb(qint64 pid, const char* field)
{
    for (const QString& line : fileLines(QStringLiteral("/proc/%1/status").arg(pid))) {
        if (line.startsWith(QLatin1String(field)))
            return line.mid(qstrlen(field)).trimmed().section(QLatin1Char(' '), 0, 0).toLongLong();
    }
    return -1;
}

} // namespace kovo::test
