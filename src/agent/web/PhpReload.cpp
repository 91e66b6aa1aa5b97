#include "agent/web/PhpReload.h"

#include "agent/Commands.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QStringList>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovo::hosting {

namespace {

// PHP-FPM starts again once its workers are gone, which it ends within
// seconds (SIGTERM, then SIGKILL a second later); a reload that takes longer
// is let be.
constexpr int kStartAgainMs = 10000;
constexpr int kLookEveryMs = 20;
constexpr int kNoneMs = 1000;

bool alive(pid_t pid)
{
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

} // namespace

pid_t phpFpmMaster(const QString& version)
{
    const QByteArray path = QStringLiteral("/run/php/php%1-fpm.pid").arg(version).toLocal8Bit();
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st {};
    char text[32] = {};
    ssize_t got = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0)
        return 0;
    bool ok = false;
    const pid_t pid = QByteArray(text, int(got)).trimmed().toInt(&ok);
    return ok && pid > 0 && alive(pid) ? pid : 0;
}

QString reloadPhp(const QString& version)
{
    const QString service = QStringLiteral("php%1-fpm").arg(version);
    const pid_t before = phpFpmMaster(version);
    const QString error = run(QStringLiteral("systemctl"), {QStringLiteral("reload"), service});
    // Not running: nothing reads the pools now.
    if (!error.isEmpty() || before == 0)
        return error;
    // The new master names itself before the old process is gone; a second
    // without either is a PHP-FPM that did not start again.
    QElapsedTimer clock;
    clock.start();
    qint64 goneSince = -1;
    while (clock.elapsed() < kStartAgainMs) {
        const pid_t now = phpFpmMaster(version);
        if (now != 0 && now != before)
            return QString();
        if (alive(before))
            goneSince = -1;
        else if (goneSince < 0)
            goneSince = clock.elapsed();
        else if (clock.elapsed() - goneSince >= kNoneMs)
            return QStringLiteral("%1 stopped while reloading").arg(service);
        QThread::msleep(kLookEveryMs);
    }
    return QString();
}

} // namespace kovo::hosting
