/*
 * Opens, reads and writes files by descriptor: openRegular judges the opened descriptor rather
 * than the path, while readAtMost and writeAll loop over partial reads and writes, retrying on
 * EINTR.
 */
#include "common/RegularFile.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace kovo {

int openRegular(const QByteArray& path, int flags, bool* refused, struct stat* status, LastLink link)
{
    *refused = false;
    const int always = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const int fd = ::open(path.constData(),
                          flags | always | (link == LastLink::Refuse ? O_NOFOLLOW : 0), 0600);
    if (fd < 0) {
        *refused = errno == ELOOP;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *refused = true;
        return -1;
    }
    if (status)
        *status = st;
    return fd;
}

bool readAtMost(int fd, qint64 limit, QByteArray* data)
{
    data->clear();
    struct stat st {};
    // When fstat fails, the buffer starts at one byte and grows as data arrives.
    const qint64 expected = ::fstat(fd, &st) == 0 ? qint64(st.st_size) : 0;
    // Room for one byte more than expected: the end is found without growing.
    QByteArray buffer(qsizetype(qBound<qint64>(0, expected, limit) + 1), Qt::Uninitialized);
    qsizetype got = 0;
    for (;;) {
        if (got == buffer.size()) {
            // With limit 10 and a stated size of 4, the buffer grows from 5 to 10 to 11; filling
            // it past the limit ends the loop with EFBIG.
            if (got > limit)
                break;
            buffer.resize(qsizetype(qMin<qint64>(qint64(got) * 2, limit + 1)));
        }
        const ssize_t n = ::read(fd, buffer.data() + got, size_t(buffer.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += n;
    }
    if (got > limit) {
        errno = EFBIG;
        return false;
    }
    buffer.truncate(got);
    *data = std::move(buffer);
    return true;
}

bool writeAll(int fd, const QByteArray& data)
{
    const char* p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as failure, since retrying it could loop forever.
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

} // namespace kovo
