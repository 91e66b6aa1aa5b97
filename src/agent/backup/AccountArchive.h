#pragma once

#include "common/Process.h"

#include <QString>
#include <QStringList>

// An account's home folder and database as files, made as root by account
// deletion and by the backup run. Each is written under its name with
// ".partial" added and renamed once whole; a failure leaves no file.
namespace kovo::hosting {

struct HomeArchive {
    // The runner's failure text, empty when the archive is complete.
    QString error;
    // Some files changed while tar read them (its exit code 1). The archive
    // is still complete, only not a copy of one moment: a warning, not a
    // failure, so that a live site cannot keep its home from being archived.
    bool changed = false;
    // tar's trimmed messages then, the last 400 characters.
    QString detail;
    // Files under another's lease that tar could not open at first, relative
    // to /home: their leases' break was waited out (the kernel's break time)
    // and the archive made again while they were held open.
    QStringList leased;
    // tar passed limitMs and was ended: the archive holds what it had
    // written by then (readable up to there), under its name all the same.
    bool cutShort = false;
};

// tar of /home/<user> into a gzip-compressed archive whose members begin
// with "<user>/", sparse files with their holes kept and nothing of another
// file system (a mount in the home) taken; options (such as --exclude=...)
// go before the member. limitMs bounds it; past it, with keepCutShort, what
// was written stays (cutShort), else it is a failure.
HomeArchive archiveHome(const QString& user, const QString& archive,
                        const QStringList& options = QStringList(), int limitMs = process::kFinishMs,
                        bool keepCutShort = false);

// How long a dump past its limit may write nothing before it is ended.
constexpr int kDumpStallMs = 600000;

// pg_dump of the database in its custom format, run as postgres into the
// file, which this process creates, so postgres needs no right on its folder.
// It waits only seconds for a table's lock: a database whose lock is held
// fails with kDatabaseBusy. Its time follows the database's size: past
// limitMs it goes on while the file grows, and ends once it has not grown
// for stallMs.
// The runner's failure text, empty on success.
QString dumpDatabase(const QString& database, const QString& file, int limitMs = process::kFinishMs,
                     int stallMs = kDumpStallMs);

} // namespace kovo::hosting
