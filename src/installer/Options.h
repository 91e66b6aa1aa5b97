#pragma once

#include <QString>

// The settings of one installation, as the wizard or the command line
// gathered them, and the rules they must pass before anything starts.
namespace kovo::installer {

struct Options {
    bool remote = false;   // over SSH; false: on this computer
    QString sshHost;       // server name or address
    QString sshUser;       // user to sign in as on the server
    QString sshKey;        // private key file; empty: the user's usual keys
    QString sudoPassword;  // empty when sudo needs none
    int sshPort = 22;
    QString panelHost;     // the name the panel is reached under
    QString admin;         // the first maintainer's login
    QString adminPassword;
    QString nameservers;   // "NS1,NS2", or empty
    QString hostmaster;    // DNS hostmaster name, or empty
    QString backupDir;     // nightly backups
    QString bundle;        // kovodesk-VERSION.tar.gz
};

// The default backup folder, in both the wizard and the command line.
inline constexpr char kDefaultBackupDir[] = "/var/backups/kovodesk/auto";

// The first rule the options break, as a sentence for the user; empty when
// they are usable.
QString validate(const Options& options);

// The text as one POSIX shell word: 'it'\''s'.
QString quote(const QString& text);

// "hostmaster." and the name server without its first label.
QString hostmasterFor(const QString& firstNameServer);

} // namespace kovo::installer
