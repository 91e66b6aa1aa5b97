#include "agent/web/SiteFiles.h"

#include "agent/Commands.h"
#include "agent/HostFile.h"
#include "agent/web/PhpReload.h"

#include <QCollator>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QStringList>

#include <algorithm>
#include <iterator>

namespace kovo::hosting {

namespace {

const QString kSites = QStringLiteral("/etc/apache2/sites-available/");

const QFileDevice::Permissions kMode0644 =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;

// Everything an account's .htaccess may use, by name; nothing else, since
// Apache's groups of overrides (AllowOverride) also open directives of every
// group (ServerSignature, LimitRequestBody, RLimitCPU, <IfFile>, ...) and
// the options group its filters and ContentDigest. Sections by file, module
// and request; what sites commonly use of the AuthConfig, Limit and Indexes
// groups; Options, with the options of kOverrideOptions only; of the
// FileInfo group what sites commonly need.
// Left out are the directives that choose a handler (SetHandler, AddHandler,
// ForceType, Action), filters, and mod_proxy_fcgi's own settings, through
// which a request would reach another account's pool or undo the site's
// FastCGI rules.
const char* const kHtaccessDirectives[] = {
    // sections
    "<Files", "<FilesMatch", "<IfModule", "<If", "<ElseIf", "<Else",
    // AuthConfig and Limit
    "<Limit", "<LimitExcept", "<RequireAll", "<RequireAny", "<RequireNone", "AuthBasicProvider",
    "AuthGroupFile", "AuthName", "AuthType", "AuthUserFile", "CGIPassAuth", "Require", "Satisfy",
    "Allow", "Deny", "Order",
    // Indexes
    "AddDescription", "AddIcon", "DirectoryIndex", "DirectorySlash", "ExpiresActive", "ExpiresByType",
    "ExpiresDefault", "FallbackResource", "HeaderName", "IndexIgnore", "IndexOptions", "ReadmeName",
    // Options
    "Options",
    // FileInfo
    "AddCharset", "AddDefaultCharset", "AddEncoding", "AddLanguage", "AddOutputFilterByType",
    "AddType", "BrowserMatch", "BrowserMatchNoCase", "DefaultLanguage", "ErrorDocument",
    "FileETag", "Header", "Redirect", "RedirectMatch", "RedirectPermanent",
    "RedirectTemp", "RemoveType", "RequestHeader", "RewriteBase", "RewriteCond",
    "RewriteEngine", "RewriteOptions", "RewriteRule", "SetEnv", "SetEnvIf",
    "SetEnvIfNoCase", "UnsetEnv",
};
// Apache drops the names of AllowOverrideList past its 64th without a word.
static_assert(std::size(kHtaccessDirectives) <= 64);

// The options Options may name in .htaccess. Set without the group itself:
// "Options=" in AllowOverride sets them, and "None" after it takes every
// group back while they stay.
const char kOverrideOptions[] = "Indexes,MultiViews,SymLinksIfOwnerMatch";

QString htaccessDirectives()
{
    QStringList names;
    for (const char* name : kHtaccessDirectives)
        names.append(QLatin1String(name));
    return names.join(QLatin1Char(' '));
}

QString startPage(const QString& domain)
{
    return QStringLiteral("<!doctype html><meta charset=\"utf-8\"><title>%1</title>"
                          "<p style=\"font:16px system-ui;margin:3em\">%1 is ready. "
                          "Upload your site to public_html.</p>\n")
        .arg(domain);
}

} // namespace

QString sitePath(const QString& user)
{
    return kSites + QStringLiteral("kovo-") + user + QStringLiteral(".conf");
}

QString poolPath(const QString& version, const QString& user)
{
    return QStringLiteral("/etc/php/%1/fpm/pool.d/kovo-%2.conf").arg(version, user);
}

QString parkedPoolPath(const QString& version, const QString& user)
{
    return poolPath(version, user) + QStringLiteral(".suspended");
}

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
        "security.limit_extensions = .php\n"
        "php_admin_value[open_basedir] = /home/%1/\n"
        "php_admin_value[upload_tmp_dir] = /home/%1/tmp\n"
        "php_admin_value[sys_temp_dir] = /home/%1/tmp\n"
        "php_admin_value[session.save_path] = /home/%1/tmp\n"
        "php_admin_value[error_log] = /home/%1/logs/php-error.log\n"
        "php_admin_flag[log_errors] = on\n";
    return QString::fromLatin1(kPool).arg(user);
}

QStringList phpVersions(const QString& root)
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
    return versions;
}

QString phpVersion(const QString& root)
{
    const QStringList versions = phpVersions(root);
    return versions.isEmpty() ? QString() : versions.last();
}

QString vhost(const QString& user, const QString& domain, bool php, bool suspended)
{
    static const char kHead[] =
        "# Managed by Kovodesk (account %1). Edits here are overwritten.\n"
        "<VirtualHost *:80>\n"
        "    ServerName %2\n"
        "    ServerAlias www.%2\n"
        "    DocumentRoot /home/%1/public_html\n"
        "    ErrorLog ${APACHE_LOG_DIR}/%2-error.log\n"
        "    CustomLog ${APACHE_LOG_DIR}/%2-access.log kovo\n"
        // The site's share of Apache's workers (mod_kovo_site, kovo_site.conf).
        "    KovoSiteRequests ${KOVO_SITE_REQUESTS}\n";
    static const char kSuspended[] =
        "    RewriteEngine On\n"
        "    RewriteRule ^ - [R=503,L]\n"
        "    ErrorDocument 503 \"This site is temporarily unavailable.\"\n";
    // Options are set, not added to, so FollowSymLinks from Apache's
    // <Directory /> is not inherited: .htaccess may drop the owner check but
    // never gets to follow a link into another account's files.
    static const char kDirectory[] =
        "    DirectoryIndex index.php index.html\n"
        "    <Directory /home/%1/public_html>\n"
        "        Options SymLinksIfOwnerMatch\n"
        "        AllowOverride Options=%2 None\n"
        "        AllowOverrideList %3\n"
        "        Require all granted\n"
        "    </Directory>\n";
    // Apache passes a request's variables to FastCGI: PHP settings never
    // come from a request, and a request that .htaccess sends to a socket
    // other than the account's own pool reaches PHP-FPM without a method, so
    // FPM ends it without running a script.
    static const char kFastCgi[] =
        "    <IfModule proxy_fcgi_module>\n"
        "        ProxyFCGISetEnvIf \"true\" !PHP_VALUE\n"
        "        ProxyFCGISetEnvIf \"true\" !PHP_ADMIN_VALUE\n"
        "        ProxyFCGISetEnvIf \"%{note:uds_path} != '/run/php/kovo-%1.sock'\" !REQUEST_METHOD\n"
        "    </IfModule>\n";
    static const char kPhp[] =
        "    <FilesMatch \"\\.php$\">\n"
        "        SetHandler \"proxy:unix:/run/php/kovo-%1.sock|fcgi://localhost\"\n"
        "    </FilesMatch>\n";
    static const char kEnd[] = "</VirtualHost>\n";

    QString text = QString::fromLatin1(kHead).arg(user, domain);
    if (suspended) {
        text += QString::fromLatin1(kSuspended);
    } else {
        text += QString::fromLatin1(kDirectory).arg(user, QLatin1String(kOverrideOptions), htaccessDirectives());
        text += QString::fromLatin1(kFastCgi).arg(user);
        if (php)
            text += QString::fromLatin1(kPhp).arg(user);
    }
    return text + QString::fromLatin1(kEnd);
}

QString reloadWeb(const QString& phpVersion, bool* tested)
{
    QString error = run(QStringLiteral("apache2ctl"), {QStringLiteral("configtest")});
    if (tested)
        *tested = error.isEmpty();
    if (error.isEmpty())
        error = run(QStringLiteral("systemctl"), {QStringLiteral("reload"), QStringLiteral("apache2")});
    if (!error.isEmpty() || phpVersion.isEmpty())
        return error;
    return reloadPhp(phpVersion);
}

QMutex& webConfigLock()
{
    static QMutex mutex;
    return mutex;
}

bool writeFile(const QString& path, const QByteArray& data, QFileDevice::Permissions permissions)
{
    return replaceFile(path, data, permissions);
}

bool writeSite(const QString& user, const QByteArray& text)
{
    return writeFile(sitePath(user), text, kMode0644);
}

bool writePool(const QString& version, const QString& user)
{
    return writeFile(poolPath(version, user), pool(user).toUtf8(), kMode0644);
}

bool writeStartPage(const QString& webFolder, const QString& domain)
{
    return writeFile(webFolder + QStringLiteral("/index.html"), startPage(domain).toUtf8(), kMode0644);
}

} // namespace kovo::hosting
