#pragma once

#include <QString>

// The installer without the wizard: options and environment in, the check
// report and the install's lines out.
namespace kovo::installer {

// Exit codes besides 0 and 1.
constexpr int kInvalidOptions = 2;

// The value of --ssh: USER@HOST[:PORT], the host also as [IPv6]:PORT.
struct SshTarget {
    QString user;
    QString host;
    int port = 22;
};
SshTarget sshTarget(const QString& value);

// The check report as plain text: a line per item, other tags gone.
QString reportText(const QString& html);

// Runs the command-line mode (also for --help) and returns the exit code.
int runCli(int& argc, char** argv);

} // namespace kovo::installer
