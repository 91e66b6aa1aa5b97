#include "Commands.h"

#include "common/Db.h"
#include "common/Log.h"
#include "common/Password.h"
#include "common/StoredSettings.h"

#include <QFileInfo>
#include <QList>
#include <QSqlQuery>
#include <QVariant>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <termios.h>
#include <unistd.h>

namespace kovo::admin {

namespace {

constexpr int kPasswordBuffer = 1024;

// Signals that end the program while it waits at the prompt (the keyboard's
// interrupt and quit, kill, a closed terminal).
constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// The terminal's settings from before the prompt, for the handler below.
termios terminalBeforePrompt;

// Puts the terminal's echo back, then ends the program as the signal would
// have. Only async-signal-safe calls; the handler was reset on entry, so the
// raised signal gets its default action once the handler returns.
extern "C" void restoreTerminalAndEnd(int sig)
{
    ::tcsetattr(STDIN_FILENO, TCSANOW, &terminalBeforePrompt);
    ::raise(sig);
}

// Echo off for as long as the object lives, also when a signal ends the
// program meanwhile. Signals the program ignores stay ignored.
class EchoOff {
public:
    EchoOff()
    {
        if (::tcgetattr(STDIN_FILENO, &terminalBeforePrompt) != 0)
            return;
        m_active = true;
        struct sigaction restore {};
        restore.sa_handler = restoreTerminalAndEnd;
        restore.sa_flags = SA_RESETHAND;
        sigemptyset(&restore.sa_mask);
        for (const int sig : kEndingSignals)
            sigaddset(&restore.sa_mask, sig);
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
            ::sigaction(kEndingSignals[i], nullptr, &m_previous[i]);
            if (m_previous[i].sa_handler != SIG_IGN)
                ::sigaction(kEndingSignals[i], &restore, nullptr);
        }
        termios quiet = terminalBeforePrompt;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    ~EchoOff()
    {
        if (!m_active)
            return;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &terminalBeforePrompt);
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
            ::sigaction(kEndingSignals[i], &m_previous[i], nullptr);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    bool m_active = false;
    struct sigaction m_previous[std::size(kEndingSignals)] {};
};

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
        {
            const EchoOff quiet;
            got = std::fgets(buf, sizeof buf, stdin) != nullptr;
        }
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
    if (password.size() < kovo::password::kMinChars) {
        qCCritical(lcAdmin, "password must be at least %d characters", kovo::password::kMinChars);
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
