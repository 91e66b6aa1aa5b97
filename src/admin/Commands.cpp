#include "Commands.h"

#include "common/Db.h"
#include "common/Log.h"
#include "common/Password.h"
#include "common/StoredSettings.h"

#include <QFileInfo>
#include <QList>
#include <QSqlQuery>
#include <QVariant>

#include <cstdio>
#include <cstring>
#include <termios.h>
#include <unistd.h>

namespace kovo::admin {

namespace {

constexpr int kMinPassword = 12;
constexpr int kPasswordBuffer = 1024;

// One line from standard input. On a terminal the prompt goes to standard
// error and echo is off only while the line is read; from a pipe there is
// no prompt. A line longer than the buffer is cut and its rest left unread.
QString readPassword(const char* prompt)
{
    char buf[kPasswordBuffer];
    std::memset(buf, 0, sizeof buf);
    bool got = false;
    if (::isatty(STDIN_FILENO)) {
        std::fputs(prompt, stderr);
        std::fflush(stderr);
        termios saved{};
        const bool haveSaved = ::tcgetattr(STDIN_FILENO, &saved) == 0;
        if (haveSaved) {
            termios quiet = saved;
            quiet.c_lflag &= ~tcflag_t(ECHO);
            ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
        }
        got = std::fgets(buf, sizeof buf, stdin) != nullptr;
        if (haveSaved)
            ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::fputs("\n", stderr);
    } else {
        got = std::fgets(buf, sizeof buf, stdin) != nullptr;
    }
    QString line;
    if (got) {
        line = QString::fromUtf8(buf, int(qstrnlen(buf, sizeof buf)));
        if (line.endsWith(QLatin1Char('\n')))
            line.chop(1);
    }
    ::explicit_bzero(buf, sizeof buf);
    return line;
}

} // namespace

int addUser(const Call& call)
{
    const QString& name = call.args.at(1);
    if (call.role != QLatin1String("maintainer") && call.role != QLatin1String("customer")) {
        qCCritical(lcAdmin, "role must be maintainer or customer");
        return 1;
    }
    const QString password = readPassword("Password: ");
    if (password.size() < kMinPassword) {
        qCCritical(lcAdmin, "password must be at least %d characters", kMinPassword);
        return 1;
    }
    if (::isatty(STDIN_FILENO) && readPassword("Again: ") != password) {
        qCCritical(lcAdmin, "passwords do not match");
        return 1;
    }

    // The table's check and its case-insensitive unique index judge the name.
    QSqlQuery q;
    q.prepare(QStringLiteral("INSERT INTO kovo.users (username, password_hash, role) VALUES (?, ?, ?)"));
    q.addBindValue(name);
    q.addBindValue(password::hash(password));
    q.addBindValue(call.role);
    if (!db::exec(q))
        return 1;
    printLine(QStringLiteral("created %1 (%2)").arg(name, call.role));
    return 0;
}

int addSite(const Call& call)
{
    const QString& host = call.args.at(1);
    QSqlQuery q;
    q.prepare(QStringLiteral("INSERT INTO kovo.sites (host, name) VALUES (lower(?), ?)"));
    q.addBindValue(host);
    q.addBindValue(call.args.at(2));
    if (!db::exec(q))
        return 1;
    printLine(QStringLiteral("added site %1").arg(host.toLower()));
    return 0;
}

int addLog(const Call& call)
{
    const QString& path = call.args.at(2);
    // Absolute against the current folder; links are not resolved and the
    // file need not exist yet.
    QSqlQuery q;
    q.prepare(QStringLiteral("INSERT INTO kovo.log_sources (site_id, path) VALUES (?, ?)"));
    q.addBindValue(call.siteId);
    q.addBindValue(QFileInfo(path).absoluteFilePath());
    if (!db::exec(q))
        return 1;
    printLine(QStringLiteral("kovo-collect will follow %1").arg(path));
    return 0;
}

int setSetting(const Call& call)
{
    return db::setStoredSetting(call.args.at(1), call.args.at(2)) ? 0 : 1;
}

} // namespace kovo::admin
