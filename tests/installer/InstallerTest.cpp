#include "InstallerTest.h"

#include "support/Files.h"
#include "support/Program.h"

#include <QDir>
#include <QFile>

namespace kovo::test {

namespace {

// Splits NUL-terminated words, the format the bundle script and the call records use. Each word
// ends in a NUL, so the split leaves one empty part at the end, which is dropped: "a\0b\0" gives
// ["a","b"]. Empty words in between stay, so "a\0\0" gives ["a",""]. Empty data gives an empty
// list.
QStringList nulSeparated(const QByteArray& data)
{
    QStringList words;
    QList<QByteArray> parts = data.split('\0');
    if (!parts.isEmpty() && parts.last().isEmpty())
        parts.removeLast();
    for (const QByteArray& part : parts)
        words.append(QString::fromUtf8(part));
    return words;
}

// @RECORDS@ is replaced with the records folder before the script is written. Each argument is
// written followed by a NUL so nulSeparated can split it back. The script prints step lines, one
// ending in CR LF and the last with no line feed. It exits with the number in records/exit, or 0
// when that file cannot be read.
constexpr char kInstallScript[] = R"SH(#!/bin/sh
records='@RECORDS@'
for a in "$@"; do printf '%s\0' "$a"; done >"$records/args"
cat >"$records/stdin"
id -u >"$records/uid"
dirname "$(readlink -f "$0")" >"$records/folder"
printf '== first step\nworking\r\n== second step\nlast words'
exit "$(cat "$records/exit" 2>/dev/null || echo 0)"
)SH";

} // namespace

InstallerCalls::InstallerCalls() = default;

StandIns InstallerCalls::standIns() const
{
    return StandIns().use(QStringLiteral("installer")).installerState(state());
}

// Each kind of call gets three files named after it in the state folder, so a later answer for the
// same kind replaces all three.
void InstallerCalls::answer(const QString& kind, const QByteArray& out, int exitCode, const QByteArray& err)
{
    putFile(m_dir.filePath(kind + ".out"), out);
    putFile(m_dir.filePath(kind + ".exit"), QByteArray::number(exitCode));
    putFile(m_dir.filePath(kind + ".err"), err);
}

QList<InstallerCalls::Call> InstallerCalls::calls() const
{
    QList<Call> calls;
    // If the count file's text is empty or not a number, toInt gives 0 and the list stays empty.
    const int count = fileText(m_dir.filePath("calls")).trimmed().toInt();
    for (int n = 1; n <= count; ++n) {
        const QString base = m_dir.filePath(QString::number(n));
        // Record n is spread over files n.program, n.kind, n.args, n.stdin and n.env, and the
        // arguments are stored NUL-separated.
        calls.append(Call{QString::fromUtf8(fileText(base + ".program").trimmed()),
                          QString::fromUtf8(fileText(base + ".kind").trimmed()),
                          nulSeparated(fileText(base + ".args")), fileText(base + ".stdin"),
                          fileText(base + ".env")});
    }
    return calls;
}

void InstallerCalls::clear()
{
    // Only the numbered records and the count are removed; the kind.out, kind.exit and kind.err
    // answer files stay for the next run.
    const int count = fileText(m_dir.filePath("calls")).trimmed().toInt();
    for (int n = 1; n <= count; ++n)
        for (const char* suffix : {".program", ".kind", ".args", ".stdin", ".env"})
            QFile::remove(m_dir.filePath(QString::number(n) + suffix));
    QFile::remove(m_dir.filePath("calls"));
}

QByteArray probeOutput(const QString& id, const QString& prettyName, const QString& uid, const QString& sudo,
                       qint64 freeKiB)
{
    // The free space is given in KiB, and ID_LIKE is always left empty.
    return QString("ID=%1\nID_LIKE=\nPRETTY_NAME=%2\nUID=%3\nSUDO=%4\nFREE=%5\n")
        .arg(id, prettyName, uid, sudo, QString::number(freeKiB))
        .toUtf8();
}

QString makeBundle(const QString& folder, const QString& records)
{
    const QString top = folder + "/kovodesk-0.0";
    QByteArray script(kInstallScript);
    script.replace("@RECORDS@", records.toUtf8());
    // Any failure to create the folder, write the script or make it executable returns an empty
    // path, which callers test for.
    if (!QDir().mkpath(top) || !putFile(top + "/install.sh", script) ||
        !QFile::setPermissions(top + "/install.sh", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                        QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                                        QFile::ExeOther))
        return QString();
    const QString bundle = folder + "/kovodesk-0.0.tar.gz";
    // With -C, the archive holds just the one top folder kovodesk-0.0. Paths go in as separate
    // arguments, so a folder name with a quote or a dollar sign needs no shell quoting.
    if (runProgram("tar", {"czf", bundle, "-C", folder, "kovodesk-0.0"}) != 0)
        return QString();
    // The unpacked copy is removed so only the tarball is left beside the folder.
    QDir(top).removeRecursively();
    return bundle;
}

Received received(const QString& records)
{
    Received r;
    // The script always creates the args file, even with no arguments, so its presence alone shows
    // that it ran.
    r.ran = QFile::exists(records + "/args");
    r.args = nulSeparated(fileText(records + "/args"));
    r.input = fileText(records + "/stdin");
    r.uid = QString::fromUtf8(fileText(records + "/uid").trimmed());
    r.folder = QString::fromUtf8(fileText(records + "/folder").trimmed());
    return r;
}

QStringList scriptArgs(const QString& panelHost, const QString& admin, const QString& backupDir,
                       const QString& nameservers, const QString& hostmaster)
{
    // Mirrors the expected command line: host first, then --admin and --backup-dir, then the two
    // optional flags only when given.
    QStringList args{panelHost, "--admin", admin, "--backup-dir", backupDir};
    if (!nameservers.isEmpty())
        args << "--nameservers" << nameservers;
    if (!hostmaster.isEmpty())
        args << "--hostmaster" << hostmaster;
    return args;
}

} // namespace kovo::test
