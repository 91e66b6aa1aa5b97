#pragma once

#include <QString>
#include <QStringList>

// The commands of kovo-admin. Each gets the parsed command line and returns
// the program's exit code; a new command is one more function here and one
// more row in the table of main.cpp.
namespace kovo::admin {

struct Call {
    QStringList args;   // positional arguments, the command word first
    QString role;       // value of --role
    int siteId = 0;     // site named by args[1], for commands that take a HOST
};

// One line of the command's result on standard output.
void printLine(const QString& line);

int migrate(const Call& call);
int addUser(const Call& call);
int addSite(const Call& call);
int addLog(const Call& call);
int setSetting(const Call& call);

// Analytics.cpp
int importLog(const Call& call);
int importGsc(const Call& call);
int rollup(const Call& call);
int geoipUpdate(const Call& call);

} // namespace kovo::admin
