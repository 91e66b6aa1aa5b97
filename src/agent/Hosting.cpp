/*
 * Helpers shared by the hosting requests. They run outside programs directly, as an account's
 * user, or as postgres through psql, and fold any failure into one short message. They also check
 * user names, SSH key lines and domains, and build the text of an account's PHP-FPM pool and
 * Apache site. run is the base of asUser, psql, chown and reloadWeb; each returns an empty string
 * on success and an error text otherwise. An account counts as Kovodesk's when its user comment
 * starts with kMarker, and the comment's second comma-separated field is its domain.
 */
#include "agent/Hosting.h"

#include "agent/UnixUsers.h"

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>

namespace kovo::hosting {

namespace {

// Only the last 400 characters of a failing program's trimmed standard error go into its message:
// for a 1000-character error, characters 600 to 999 are kept.
constexpr qsizetype kErrorTail = 400;

// Names validUsername refuses even though they fit its pattern.
const char* const kReserved[] = {"root", "admin",    "www",    "postgres", "kovodesk",
                                 "mail", "ftp",      "nobody", "daemon",   "backup"};

// Matches the whole text only: a plain "$" would also accept a final line feed.
QRegularExpression whole(const QString& pattern)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern));
}

} // namespace

// Feeds input to program's standard input and waits at most finishMs for it to end. Standard
// output goes to *output, or to outputFile when one is named; in that case *output gets nothing.
QString run(const QString& program, const QStringList& arguments, const QByteArray& input,
            QByteArray* output, const QString& outputFile, int finishMs)
{
    QProcess proc;
    if (!outputFile.isEmpty())
        proc.setStandardOutputFile(outputFile, QIODevice::Truncate);
    proc.start(program, arguments, QIODevice::ReadWrite);
    // A program that is not installed fails here, giving for example "apache2ctl: cannot start".
    if (!proc.waitForStarted(kStartMs))
        return program + QStringLiteral(": cannot start");
    if (!input.isEmpty())
        proc.write(input);
    // Closed even when there is no input, so a program that reads its standard input sees its end
    // instead of waiting until finishMs.
    proc.closeWriteChannel();
    if (!proc.waitForFinished(finishMs)) {
        proc.kill();
        // Waits for the killed process to end, so it has exited before run returns.
        proc.waitForFinished();
        return program + QStringLiteral(": took too long");
    }
    if (output)
        *output = proc.readAllStandardOutput();
    // A crash counts as a failure even when its exit code reads 0.
    if (proc.exitStatus() == QProcess::NormalExit && proc.exitCode() == 0)
        return QString();
    const QString error = QString::fromUtf8(proc.readAllStandardError()).trimmed();
    const QString detail = error.isEmpty()
                               ? QStringLiteral("exit code %1").arg(proc.exitCode())
                               : error.right(kErrorTail);
    return QStringLiteral("%1 failed: %2").arg(program, detail);
}

// Builds runuser -u user -- command; the "--" keeps the command's own options from being read by
// runuser. For example, user "web01" with {"ls", "-l"} runs "runuser -u web01 -- ls -l".
QString asUser(const QString& user, const QStringList& command, const QByteArray& input,
               QByteArray* output)
{
    return run(QStringLiteral("runuser"),
               QStringList{QStringLiteral("-u"), user, QStringLiteral("--")} + command, input,
               output);
}

// The script goes in on standard input. -qtAX gives quiet, tuples-only, unaligned output without
// reading a psqlrc, and ON_ERROR_STOP=1 makes psql exit non-zero at the first failing statement,
// so run reports it.
QString psql(const QByteArray& script, QByteArray* output)
{
    return run(QStringLiteral("runuser"),
               {QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--"),
                QStringLiteral("psql"), QStringLiteral("-qtAX"), QStringLiteral("-v"),
                QStringLiteral("ON_ERROR_STOP=1")},
               script, output);
}

QString chown(const QString& owner, const QStringList& paths)
{
    return run(QStringLiteral("chown"), QStringList{owner} + paths);
}

// Rewrites path in place, unlike replaceFile. A short write or a failed flush returns false and
// leaves whatever part was written; the permissions are set only after the data is written.
bool writeFile(const QString& path, const QByteArray& data, QFileDevice::Permissions permissions)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    if (file.write(data) < data.size() || !file.flush()) {
        file.close();
        return false;
    }
    file.close();
    return file.setPermissions(permissions);
}

// The 18 random bytes of 144 bits give exactly 24 base64url characters (A-Z, a-z, 0-9, "-" and
// "_"), so there is never any padding to omit.
QString randomPassword()
{
    QByteArray bytes(18, Qt::Uninitialized);
    for (char& b : bytes)
        b = char(QRandomGenerator::system()->generate() & 0xff);
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// A lowercase letter, then 2 to 15 lowercase letters or digits, so 3 to 16 characters in all:
// "web01" passes, while "ab", "1abc" and "Web01" fail, and so does a reserved name such as
// "backup".
bool validUsername(const QString& user)
{
    static const QRegularExpression re = whole(QStringLiteral("[a-z][a-z0-9]{2,15}"));
    if (!re.match(user).hasMatch())
        return false;
    for (const char* r : kReserved)
        if (user == QLatin1String(r))
            return false;
    return true;
}

// Accepts one authorized key: a known type, a space, at least 40 base64 characters with up to
// three "=", then an optional comment of up to 200 printable ASCII characters. Key options before
// the type and a trailing line feed are refused.
bool validKey(const QString& line)
{
    static const QRegularExpression re = whole(QStringLiteral(
        "(ssh-ed25519|ssh-rsa|ecdsa-sha2-nistp(256|384|521)|sk-ssh-ed25519@openssh\\.com"
        "|sk-ecdsa-sha2-nistp256@openssh\\.com) [A-Za-z0-9+/]{40,}={0,3}( [ -~]{0,200})?"));
    return re.match(line).hasMatch();
}

QString normalDomain(QString domain)
{
    // The last label must not end in "-" either, like every other label.
    static const QRegularExpression re = whole(QStringLiteral(
        "(?=.{4,253}\\z)([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\\.)+[a-z][a-z0-9-]{0,61}[a-z0-9]"));
    domain = domain.trimmed().toLower();
    if (domain.startsWith(QLatin1String("www.")))
        domain.remove(0, 4);
    return re.match(domain).hasMatch() ? domain : QString();
}

bool isOurs(const QString& user)
{
    UnixUser entry;
    return findUser(user, &entry) && entry.comment.startsWith(kMarker);
}

// *user is set even on failure; the message repeats at most the first 32 characters of the name.
QString checkExisting(const QJsonObject& args, QString* user)
{
    *user = args.value(QLatin1String("username")).toString();
    if (validUsername(*user) && isOurs(*user))
        return QString();
    return QStringLiteral("no Kovodesk account named '%1'").arg(user->left(32));
}

// The comment's fields are split at commas; a comment with no comma gives an empty domain.
QString domainOf(const QString& user)
{
    UnixUser entry;
    if (!findUser(user, &entry))
        return QString();
    const QStringList fields = entry.comment.split(QLatin1Char(','));
    return fields.size() > 1 ? fields.at(1) : QString();
}

// For example, version "8.2" and user "web01" give /etc/php/8.2/fpm/pool.d/kovo-web01.conf.
QString poolPath(const QString& version, const QString& user)
{
    return QStringLiteral("/etc/php/%1/fpm/pool.d/kovo-%2.conf").arg(version, user);
}

// The pool runs as the account's user and group, on a socket only www-data may use. It starts up
// to 5 processes on demand, ends them after 30 s idle, and keeps PHP's files, temporary files,
// sessions and error log under the home.
QString pool(const QString& user)
{
    static const char kPool[] =
        "; Managed by Kovodesk (account %1). Edits here are overwritten.\n"
        "[kovo-%1]\n"
        "user = %1\n"
        "group = %1\n"
        "listen = /run/php/kovo-%1.sock\n"
        "listen.owner = www-data\n"
        "listen.group = www-data\n"
        "listen.mode = 0660\n"
        "pm = ondemand\n"
        "pm.max_children = 5\n"
        "pm.process_idle_timeout = 30s\n"
        "php_admin_value[open_basedir] = /home/%1/\n"
        "php_admin_value[upload_tmp_dir] = /home/%1/tmp\n"
        "php_admin_value[sys_temp_dir] = /home/%1/tmp\n"
        "php_admin_value[session.save_path] = /home/%1/tmp\n"
        "php_admin_value[error_log] = /home/%1/logs/php-error.log\n"
        "php_admin_flag[log_errors] = on\n";
    // arg fills every %1 with the user name.
    return QString::fromLatin1(kPool).arg(user);
}

// Subfolders of root that hold fpm/pool.d count as versions; the highest by numeric order is
// returned, or an empty string when there is none. "8.1", "8.10" and "8.2" sort as 8.1, 8.2, 8.10,
// giving "8.10", where plain text order would give "8.2".
QString phpVersion(const QString& root)
{
    const QDir dir(root);
    QStringList versions;
    const QStringList entries = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& e : entries)
        if (QFileInfo(dir.filePath(e + QStringLiteral("/fpm/pool.d"))).isDir())
            versions.append(e);
    // Qt's collator ignores numeric mode in the C locale, which services
    // often run in; version names sort alike in every other locale.
    QLocale locale;
    if (locale.language() == QLocale::C)
        locale = QLocale(QLocale::English);
    QCollator collator(locale);
    collator.setNumericMode(true);
    std::sort(versions.begin(), versions.end(), collator);
    return versions.isEmpty() ? QString() : versions.last();
}

// A suspended site answers every request with 503 and gets neither the Directory block nor the PHP
// handler.
QString vhost(const QString& user, const QString& domain, bool php, bool suspended)
{
    static const char kHead[] =
        "# Managed by Kovodesk (account %1). Edits here are overwritten.\n"
        "<VirtualHost *:80>\n"
        "    ServerName %2\n"
        "    ServerAlias www.%2\n"
        "    DocumentRoot /home/%1/public_html\n"
        "    ErrorLog ${APACHE_LOG_DIR}/%2-error.log\n"
        "    CustomLog ${APACHE_LOG_DIR}/%2-access.log kovo\n";
    static const char kSuspended[] =
        "    RewriteEngine On\n"
        "    RewriteRule ^ - [R=503,L]\n"
        "    ErrorDocument 503 \"This site is temporarily unavailable.\"\n";
    static const char kDirectory[] =
        "    DirectoryIndex index.php index.html\n"
        "    <Directory /home/%1/public_html>\n"
        "        Options -Indexes +SymLinksIfOwnerMatch\n"
        "        AllowOverride All\n"
        "        Require all granted\n"
        "    </Directory>\n";
    static const char kPhp[] =
        "    <FilesMatch \"\\.php$\">\n"
        "        SetHandler \"proxy:unix:/run/php/kovo-%1.sock|fcgi://localhost\"\n"
        "    </FilesMatch>\n";
    static const char kEnd[] = "</VirtualHost>\n";

    QString text = QString::fromLatin1(kHead).arg(user, domain);
    if (suspended) {
        text += QString::fromLatin1(kSuspended);
    } else {
        text += QString::fromLatin1(kDirectory).arg(user);
        // The handler's socket path is the same as the pool's listen path, so .php requests reach
        // this account's own pool.
        if (php)
            text += QString::fromLatin1(kPhp).arg(user);
    }
    return text + QString::fromLatin1(kEnd);
}

// A failed configtest stops before any reload, so Apache keeps its old configuration. PHP-FPM is
// reloaded only after Apache succeeds and a version is given: "8.2" reloads php8.2-fpm.
QString reloadWeb(const QString& phpVersion)
{
    QString error = run(QStringLiteral("apache2ctl"), {QStringLiteral("configtest")});
    if (error.isEmpty())
        error = run(QStringLiteral("systemctl"), {QStringLiteral("reload"), QStringLiteral("apache2")});
    if (!error.isEmpty() || phpVersion.isEmpty())
        return error;
    return run(QStringLiteral("systemctl"),
               {QStringLiteral("reload"), QStringLiteral("php%1-fpm").arg(phpVersion)});
}

// The failure reply {"ok": false, "error": message}.
QJsonObject fail(const QString& message)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), message}};
}

} // namespace kovo::hosting
