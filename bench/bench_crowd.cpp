// A crowd of clients asking kovo-web's /api/me at once, and a maintainer's
// own /api/me meanwhile: the real kovo-web on 127.0.0.1 with a throw-away
// database. The crowd's connections all begin together, each one request
// with a customer's session; the maintainer asks one after the other on
// fresh connections (as the reverse proxy does) until the crowd is served.
//
//   bench_crowd [--clients N] [--rounds N]
//
// Prints, per round, the maintainer's answer times (the first, asked as the
// crowd arrives, the median and the worst) and when the crowd's last answer
// came, and the same over all rounds. A connection that finds
// the listening socket's queue full waits for the kernel to retry its
// handshake (after 1, 3, 7 s), which the worst times show.
// The cluster comes from KOVO_TEST_PGHOST, KOVO_TEST_PGPORT and
// KOVO_TEST_PGUSER (a superuser), as printed by scripts/pg-private.sh.

#include "BenchDb.h"

#include "common/Password.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlQuery>
#include <QThread>
#include <QVariant>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int kDefaultClients = 1500;
constexpr int kDefaultRounds = 3;
constexpr int kStartMs = 30000;  // kovo-web's start-up
constexpr int kRoundMs = 120000; // the longest a round may take
constexpr int kAnswerMs = 30000; // the longest one answer may take
constexpr char kPassword[] = "bench password of some length";

sockaddr_in loopback(quint16 port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return to;
}

// One request on a fresh blocking connection; the whole answer, empty on
// failure or when it takes longer than kAnswerMs.
QByteArray ask(quint16 port, const QByteArray& request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return QByteArray();
    timeval limit{kAnswerMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const sockaddr_in to = loopback(port);
    QByteArray answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0
        && ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL)
            == request.size()) {
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            answer.append(buf, n);
        if (n < 0)
            answer.clear();
    }
    ::close(fd);
    return answer;
}

QByteArray meRequest(const QByteArray& token)
{
    return "GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: kovo_session=" + token
        + "\r\nConnection: close\r\n\r\n";
}

bool answered200(const QByteArray& answer)
{
    return answer.startsWith("HTTP/1.1 200");
}

// A session of the login through the real sign-in; empty on failure.
QByteArray signIn(quint16 port, const char* name)
{
    const QByteArray body =
        QByteArray("{\"username\":\"") + name + "\",\"password\":\"" + kPassword + "\"}";
    const QByteArray answer =
        ask(port, "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-KOVO: 1\r\n"
                  "Content-Type: application/json\r\nContent-Length: "
                      + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    const QByteArray key = "kovo_session=";
    const qsizetype at = answer.indexOf(key);
    if (!answered200(answer) || at < 0)
        return QByteArray();
    const qsizetype start = at + key.size();
    return answer.mid(start, answer.indexOf(';', start) - start);
}

bool addLogin(const char* name, const char* role)
{
    QSqlQuery q;
    q.prepare(QStringLiteral(
        "INSERT INTO kovo.users (username, password_hash, role) VALUES (?, ?, ?)"));
    q.addBindValue(QString::fromLatin1(name));
    q.addBindValue(kovo::password::hash(QString::fromLatin1(kPassword)));
    q.addBindValue(QString::fromLatin1(role));
    return q.exec();
}

struct CrowdResult {
    int ok = 0;
    int failed = 0;
    qint64 lastMs = 0; // when the last one was answered (or given up)
};

// Every client connects at once, sends its request once connected and reads
// its answer to the end; non-blocking, in one poll loop. `arrived` is set
// once every client has begun connecting.
CrowdResult runCrowd(quint16 port, const QByteArray& request, int clients,
                     std::atomic<bool>* arrived)
{
    struct Client {
        int fd = -1;
        bool sent = false;
        QByteArray answer;
    };
    CrowdResult result;
    QElapsedTimer clock;
    clock.start();
    std::vector<Client> all(static_cast<size_t>(clients));
    const sockaddr_in to = loopback(port);
    for (Client& c : all) {
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd >= 0 && ::connect(c.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0
            && errno != EINPROGRESS) {
            ::close(c.fd);
            c.fd = -1;
        }
        if (c.fd < 0)
            ++result.failed;
    }
    *arrived = true;
    std::vector<pollfd> fds;
    std::vector<Client*> owners;
    while (clock.elapsed() < kRoundMs) {
        fds.clear();
        owners.clear();
        for (Client& c : all) {
            if (c.fd < 0)
                continue;
            fds.push_back(pollfd{c.fd, short(c.sent ? POLLIN : POLLOUT), 0});
            owners.push_back(&c);
        }
        if (fds.empty())
            break;
        if (::poll(fds.data(), fds.size(), 100) <= 0)
            continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            Client& c = *owners[i];
            if (fds[i].revents == 0)
                continue;
            bool done = false;
            if (!c.sent) {
                int error = 0;
                socklen_t size = sizeof error;
                ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
                c.sent = error == 0
                    && ::send(c.fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL)
                        == request.size();
                done = !c.sent;
            } else {
                char buf[4096];
                const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
                if (n > 0)
                    c.answer.append(buf, n);
                else
                    done = n == 0 || (errno != EAGAIN && errno != EINTR);
            }
            if (done) {
                ++(answered200(c.answer) ? result.ok : result.failed);
                ::close(c.fd);
                c.fd = -1;
                result.lastMs = clock.elapsed();
            }
        }
    }
    for (Client& c : all) {
        if (c.fd >= 0) {
            ++result.failed;
            ::close(c.fd);
        }
    }
    return result;
}

double median(std::vector<qint64> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t mid = v.size() / 2;
    return v.size() % 2 ? double(v[mid]) : (double(v[mid - 1]) + double(v[mid])) / 2;
}

// Answer times in microseconds, printed in milliseconds; `first` is the
// first answer's, or of all rounds' first answers the worst.
void printTimes(const char* what, qint64 first, const std::vector<qint64>& us, int failed)
{
    const qint64 worst = us.empty() ? 0 : *std::max_element(us.begin(), us.end());
    std::printf("%-8s maintainer /api/me: first %.1f ms; %zu answers, median %.1f ms, "
                "worst %.1f ms, %d failed\n",
                what, double(first) / 1000, us.size(), median(us) / 1000, double(worst) / 1000,
                failed);
}

int intArg(const QStringList& args, const char* name, int fallback)
{
    const qsizetype at = args.indexOf(QLatin1String(name));
    return at >= 0 && at + 1 < args.size() ? std::max(1, args.at(at + 1).toInt()) : fallback;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int clients = intArg(args, "--clients", kDefaultClients);
    const int rounds = intArg(args, "--rounds", kDefaultRounds);
    if (!kovo::bench::haveCluster())
        return 1;

    // The crowd needs a descriptor per client.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    kovo::bench::ScratchDatabase scratch(QStringLiteral("bench_crowd"));
    if (!scratch.ready() || !addLogin("boss", "maintainer") || !addLogin("crowd", "customer"))
        return 1;

    // A free port of the moment, for kovo-web's configuration.
    quint16 port = 0;
    {
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in any = loopback(0);
        socklen_t size = sizeof any;
        if (probe < 0 || ::bind(probe, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0
            || ::getsockname(probe, reinterpret_cast<sockaddr*>(&any), &size) != 0)
            return 1;
        port = ntohs(any.sin_port);
        ::close(probe);
    }
    QFile ini(scratch.config());
    if (!ini.open(QIODevice::Append)
        || ini.write(QStringLiteral("[web]\nport=%1\nsecure_cookie=false\n").arg(port).toUtf8())
            <= 0)
        return 1;
    ini.close();

    QProcess web;
    web.setProgram(QStringLiteral(KOVO_WEB_PROGRAM));
    web.setArguments({QStringLiteral("-c"), scratch.config()});
    web.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    web.start();
    QByteArray boss;
    QByteArray crowd;
    QElapsedTimer started;
    started.start();
    while (boss.isEmpty() && started.elapsed() < kStartMs
           && web.state() != QProcess::NotRunning) {
        QThread::msleep(100);
        boss = signIn(port, "boss");
    }
    crowd = signIn(port, "crowd");
    if (boss.isEmpty() || crowd.isEmpty()) {
        std::fprintf(stderr, "bench_crowd: kovo-web did not start or sign-in failed\n");
        return 1;
    }

    std::printf("%d clients asking /api/me at once, %d rounds; kovo-web on 127.0.0.1:%u\n",
                clients, rounds, unsigned(port));
    std::vector<qint64> allTimes;
    qint64 worstFirst = 0;
    int allFailed = 0;
    for (int round = 1; round <= rounds; ++round) {
        std::atomic<bool> arrived{false};
        std::atomic<bool> crowdDone{false};
        CrowdResult result;
        std::thread crowdThread([&] {
            result = runCrowd(port, meRequest(crowd), clients, &arrived);
            crowdDone = true;
        });
        while (!arrived)
            QThread::usleep(100);
        std::vector<qint64> times;
        int failed = 0;
        while (!crowdDone) {
            QElapsedTimer one;
            one.start();
            if (answered200(ask(port, meRequest(boss))))
                times.push_back(one.nsecsElapsed() / 1000);
            else
                ++failed;
        }
        crowdThread.join();
        char label[32];
        std::snprintf(label, sizeof label, "round %d", round);
        const qint64 first = times.empty() ? 0 : times.front();
        printTimes(label, first, times, failed);
        std::printf("         crowd: %d answered, %d failed, the last after %lld ms\n", result.ok,
                    result.failed, static_cast<long long>(result.lastMs));
        allTimes.insert(allTimes.end(), times.begin(), times.end());
        worstFirst = std::max(worstFirst, first);
        allFailed += failed;
        QThread::msleep(1000);
    }
    printTimes("all", worstFirst, allTimes, allFailed);

    web.terminate();
    web.waitForFinished(10000);
    return 0;
}
