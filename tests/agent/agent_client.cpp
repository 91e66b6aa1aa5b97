// A minimal agent client for the peer tests, run as other users: sends its
// standard input to the socket and prints as many reply lines as it sent lines.
// Exit codes: 0 all replies read, 2 no connection, 3 closed early, 4 time-out.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SOCKET < requests\n", argv[0]);
        return 2;
    }
    std::string input;
    char buf[65536];
    for (ssize_t n; (n = ::read(0, buf, sizeof buf)) > 0;)
        input.append(buf, size_t(n));
    size_t expected = 0;
    for (char c : input)
        expected += c == '\n';

    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
        return 2;
    }
    if (::send(fd, input.data(), input.size(), MSG_NOSIGNAL) != ssize_t(input.size()))
        return 3;

    std::string reply;
    size_t lines = 0;
    while (lines < expected) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1)
            return 4;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            std::fwrite(reply.data(), 1, reply.size(), stdout);
            return 3;
        }
        reply.append(buf, size_t(n));
        for (ssize_t i = 0; i < n; ++i)
            lines += buf[i] == '\n';
    }
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    return 0;
}
