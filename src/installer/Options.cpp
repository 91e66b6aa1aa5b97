/*
 * Checking of installation options and shell helpers used to build install commands. validate
 * tests the fields in a fixed order and returns the message for the first one that fails, so the
 * user fixes one problem at a time. The SSH fields are checked only for a remote install.
 */
#include "installer/Options.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace kovo::installer {

namespace {

// The sample names in the messages are reserved documentation names.
constexpr char kBadHost[] = "Enter the server's name or address.";
constexpr char kBadUser[] = "Enter the user to sign in as on the server.";
constexpr char kBadKey[] = "The SSH key file does not exist.";
constexpr char kBadPanelHost[] = "The panel's address: a name like panel.example.com.";
constexpr char kBadAdmin[] = "Your login: 3 to 64 letters, digits, dot, dash or underscore.";
constexpr char kShortPassword[] = "The password needs at least 12 characters.";
constexpr char kPasswordLineBreak[] = "The password cannot contain a line break.";
constexpr char kBadNameservers[] = "Name servers: host names like ns1.example.com.";
constexpr char kBadBackupDir[] = "The backup folder: a full path like /var/backups/kovodesk/auto.";
constexpr char kNoBundle[] =
    "The Kovodesk package (kovodesk-*.tar.gz) was not found next to the installer.";

constexpr int kMinPassword = 12;

// anchoredPattern makes the whole text match, not just a part of it.
bool whole(const char* pattern, const QString& text)
{
    const QRegularExpression re(QRegularExpression::anchoredPattern(QLatin1String(pattern)));
    return re.match(text).hasMatch();
}

bool regularFile(const QString& path)
{
    // Only an existing regular file counts; a folder or an empty path does not.
    return !path.isEmpty() && QFileInfo(path).isFile();
}

} // namespace

QString validate(const Options& o)
{
    if (o.remote) {
        if (!whole("[A-Za-z0-9.:-]+", o.sshHost))
            return QLatin1String(kBadHost);
        // Must start with a lowercase letter or underscore, at most 32 characters in all.
        if (!whole("[a-z_][a-z0-9_.-]{0,31}", o.sshUser))
            return QLatin1String(kBadUser);
        if (!o.sshKey.isEmpty() && !regularFile(o.sshKey))
            return QLatin1String(kBadKey);
    }
    if (!whole("[A-Za-z0-9.-]+", o.panelHost))
        return QLatin1String(kBadPanelHost);
    if (!whole("[A-Za-z0-9._-]{3,64}", o.admin))
        return QLatin1String(kBadAdmin);
    // The length is counted in UTF-16 code units.
    if (o.adminPassword.size() < kMinPassword)
        return QLatin1String(kShortPassword);
    // A line break would split the line the password travels on over standard input.
    if (o.adminPassword.contains(QLatin1Char('\n')))
        return QLatin1String(kPasswordLineBreak);
    if (!o.nameservers.isEmpty() && !whole("[A-Za-z0-9.-]+(,[A-Za-z0-9.-]+)*", o.nameservers))
        return QLatin1String(kBadNameservers);
    // The path must start with '/' and have at least one more character, so "/" alone is refused.
    if (!whole("/[A-Za-z0-9/._-]+", o.backupDir))
        return QLatin1String(kBadBackupDir);
    if (!regularFile(o.bundle))
        return QLatin1String(kNoBundle);
    return QString();
}

QString quote(const QString& text)
{
    QString inner = text;
    // Each quote ends the word, adds an escaped quote and reopens it, so a'b becomes 'a'\''b'.
    inner.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + inner + QLatin1Char('\'');
}

QString hostmasterFor(const QString& firstNameServer)
{
    const qsizetype dot = firstNameServer.indexOf(QLatin1Char('.'));
    // With no dot the suffix stays empty: "ns1" gives "hostmaster.".
    return QLatin1String("hostmaster.") + (dot < 0 ? QString() : firstNameServer.mid(dot + 1));
}

} // namespace kovo::installer
