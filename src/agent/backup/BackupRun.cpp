#include "agent/backup/AccountArchive.h"
#include "agent/users/Accounts.h"
#include "agent/backup/Backup.h"
#include "agent/Commands.h"
#include "agent/web/SiteFiles.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

namespace kovo::backup {

namespace {

const QFileDevice::Permissions kFileMode = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
const QFileDevice::Permissions kFolderMode = kFileMode | QFileDevice::ExeOwner;
constexpr qint64 kMegabyte = 1048576;

// The panel's own settings, relative to /, taken when they exist.
const char* const kSettings[] = {
    "etc/kovodesk",
    "etc/apache2/sites-available/kovodesk.conf",
    "etc/apache2/conf-available/kovo-logformat.conf",
    "etc/powerdns/pdns.d/kovodesk.conf",
    "etc/fail2ban/jail.d/kovodesk.local",
    "etc/fail2ban/filter.d/kovo-web.conf",
};

struct Account {
    QString user;
    QString domain;
};

// Accounts are backed up side by side, this many at a time; one whose
// backup has run past kSlotMs no longer counts (a database that grows, or a
// lock another holds, keeps pg_dump going up to its own limit), so no
// account's backup waits on another's for longer than that.
constexpr int kSlots = 2;
constexpr int kSlotMs = 30000;
constexpr int kPollMs = 200;

// One progress line, at once: under systemd it reaches the unit's journal,
// which the backups view shows while the run is active. Accounts' backups
// say theirs from their own threads.
void say(const QString& line)
{
    static QMutex lock;
    const QMutexLocker locker(&lock);
    const QByteArray bytes = line.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// A problem is recorded and said; it never stops the run.
void note(QStringList& problems, const QString& what, const QString& error)
{
    if (error.isEmpty())
        return;
    const QString problem = what + QStringLiteral(": ") + error;
    problems.append(problem);
    say(QStringLiteral("  ! ") + problem);
}

QList<Account> accounts()
{
    QList<Account> found;
    for (const UnixUser& entry : hosting::allAccounts())
        found.append({entry.name, hosting::domainOf(entry)});
    return found;
}

// The settings, the accounts' sites and their pools (suspended ones too),
// as tar's members below /.
QStringList settingsItems()
{
    QStringList items;
    for (const char* path : kSettings)
        if (QFileInfo::exists(QLatin1Char('/') + QLatin1String(path)))
            items.append(QLatin1String(path));
    const QString sites = QStringLiteral("etc/apache2/sites-available/");
    for (const QString& name :
         QDir(QLatin1Char('/') + sites).entryList({QStringLiteral("kovo-*.conf")}, QDir::Files, QDir::Name))
        items.append(sites + name);
    for (const QString& version : hosting::phpVersions()) {
        const QString pools = QStringLiteral("etc/php/%1/fpm/pool.d/").arg(version);
        for (const QString& name :
             QDir(QLatin1Char('/') + pools).entryList({QStringLiteral("kovo-*")}, QDir::Files, QDir::Name))
            items.append(pools + name);
    }
    return items;
}

// Manifest members come out in alphabetical order, indented by four.
void writeManifest(const QString& path, const QJsonObject& manifest)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(QJsonDocument(manifest).toJson(QJsonDocument::Indented));
}

// One account's home archive and database dump into the folder: its
// problems, in order.
QStringList backUp(const Account& account, const QString& folder)
{
    QStringList problems;
    const QString base = QStringLiteral("%1/accounts/%2").arg(folder, account.user);
    // A live site writes while it is read; that archive is still whole.
    const hosting::HomeArchive archived = hosting::archiveHome(
        account.user, base + QStringLiteral("-home.tar.gz"), {QStringLiteral("--exclude=%1/tmp").arg(account.user)});
    if (archived.changed)
        say(QStringLiteral("  warning: %1 files changed while they were archived: %2")
                .arg(account.user, archived.detail));
    if (!archived.leased.isEmpty())
        say(QStringLiteral("  warning: %1 files under a lease were archived once it broke: %2")
                .arg(account.user, archived.leased.join(QStringLiteral(", "))));
    note(problems, account.user + QStringLiteral(" files"), archived.error);
    note(problems, account.user + QStringLiteral(" database"),
         hosting::dumpDatabase(account.user, base + QStringLiteral("-db.dump")));
    return problems;
}

// Every account's backUp, kSlots at a time with kSlotMs as above; the
// problems of each, in the accounts' order.
QList<QStringList> backUpAll(const QList<Account>& accounts, const QString& folder)
{
    struct Job {
        QThread* thread = nullptr;
        QElapsedTimer started;
        std::atomic<bool> done{false};
        QStringList problems;
    };
    std::vector<std::unique_ptr<Job>> jobs;
    for (qsizetype next = 0; next < accounts.size() || !jobs.empty();) {
        int counted = 0;
        for (const auto& job : jobs)
            counted += !job->done && job->started.elapsed() < kSlotMs;
        if (next < accounts.size() && counted < kSlots) {
            say(QStringLiteral("  account ") + accounts.at(next).user);
            auto job = std::make_unique<Job>();
            job->thread = QThread::create([self = job.get(), account = accounts.at(next), folder] {
                self->problems = backUp(account, folder);
                self->done = true;
            });
            job->started.start();
            job->thread->start();
            jobs.push_back(std::move(job));
            ++next;
            continue;
        }
        bool allDone = true;
        for (const auto& job : jobs)
            allDone = allDone && job->done;
        if (next >= accounts.size() && allDone)
            break;
        QThread::msleep(kPollMs);
    }
    QList<QStringList> problems;
    for (const auto& job : jobs) {
        job->thread->wait();
        delete job->thread;
        problems.append(job->problems);
    }
    return problems;
}

void ownerOnly(const QString& folder)
{
    QDirIterator files(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                       QDirIterator::Subdirectories);
    while (files.hasNext())
        QFile::setPermissions(files.next(), kFileMode);
}

} // namespace

int run(const Config& config)
{
    QElapsedTimer clock;
    clock.start();
    const QString stamp = QDateTime::currentDateTime().toString(kStampFormat);
    const QString partial = config.destination + QStringLiteral("/.partial-") + stamp;
    const QString finished = config.destination + QLatin1Char('/') + stamp;

    if (!QDir().mkpath(partial + QStringLiteral("/accounts"))) {
        say(QStringLiteral("cannot create ") + partial);
        return 1;
    }
    QFile::setPermissions(config.destination, kFolderMode);
    say(QStringLiteral("backup %1 -> %2").arg(stamp, config.destination));

    QStringList problems;
    const QString panelDump = partial + QStringLiteral("/panel.dump");
    note(problems, QStringLiteral("panel database"),
         hosting::dumpDatabase(QStringLiteral("kovodesk"), panelDump));
    note(problems, QStringLiteral("settings"),
         hosting::run(QStringLiteral("tar"),
                      QStringList{QStringLiteral("-czf"), partial + QStringLiteral("/config.tar.gz"),
                                  QStringLiteral("-C"), QStringLiteral("/")}
                          + settingsItems()));

    const QList<Account> all = accounts();
    const QList<QStringList> accountProblems = backUpAll(all, partial);
    QJsonArray entries;
    for (qsizetype i = 0; i < all.size(); ++i) {
        const Account& account = all.at(i);
        problems.append(accountProblems.at(i));
        const QString base = QStringLiteral("%1/accounts/%2").arg(partial, account.user);
        entries.append(QJsonObject{
            {QStringLiteral("username"), account.user},
            {QStringLiteral("domain"), account.domain},
            {QStringLiteral("homeBytes"), sizeOf(base + QStringLiteral("-home.tar.gz"))},
            {QStringLiteral("dbBytes"), sizeOf(base + QStringLiteral("-db.dump"))},
        });
    }

    writeManifest(partial + QStringLiteral("/manifest.json"),
                  QJsonObject{
                      {QStringLiteral("name"), stamp},
                      {QStringLiteral("created"), QDateTime::currentSecsSinceEpoch()},
                      {QStringLiteral("seconds"), clock.elapsed() / 1000},
                      {QStringLiteral("accounts"), entries},
                      {QStringLiteral("panelBytes"), sizeOf(panelDump)},
                      {QStringLiteral("errors"), QJsonArray::fromStringList(problems)},
                  });
    ownerOnly(partial);
    // Readers see a backup under its stamp only once it is whole.
    if (!QDir().rename(partial, finished)) {
        say(QStringLiteral("cannot rename ") + partial);
        return 1;
    }

    const QDateTime now = QDateTime::currentDateTime();
    for (const QString& name : expired(config.destination, config.keepDays, stamp, now)) {
        say(QStringLiteral("  removing old ") + name);
        QDir(config.destination + QLatin1Char('/') + name).removeRecursively();
    }
    say(QStringLiteral("done in %1 s, %2 MB, %3 problem(s)")
            .arg(clock.elapsed() / 1000)
            .arg(sizeOf(finished) / kMegabyte)
            .arg(problems.size()));
    return problems.isEmpty() ? 0 : 1;
}

} // namespace kovo::backup
