#pragma once

#include <QByteArray>

#include <sys/stat.h>

// Opening a file in a folder that someone else can change (an account's
// home, the transfer folder): whatever is there is judged on the opened
// descriptor, so nothing swapped in between a look and the open is used.
namespace kovo {

// A symbolic link as the last part of the path.
enum class LastLink { Refuse, Follow };

// Opens path with flags (O_NONBLOCK, O_NOCTTY and O_CLOEXEC added, and
// O_NOFOLLOW unless the link is followed; a new file gets mode 0600) and
// keeps the descriptor only when fstat shows a regular file, whose status
// goes to *status when given. A FIFO or a device never blocks the open.
// -1 with *refused true for anything else (a refused link included), -1
// alone with errno set for other failures.
int openRegular(const QByteArray& path, int flags, bool* refused, struct stat* status = nullptr,
                LastLink link = LastLink::Refuse);

// Reads the descriptor to its end into *data; false on a read error, or with
// errno EFBIG when it holds more than limit bytes (a file that grew since it
// was looked at).
bool readAtMost(int fd, qint64 limit, QByteArray* data);

// Writes all of data to the descriptor, through partial writes and
// interruptions; false on an error.
bool writeAll(int fd, const QByteArray& data);

} // namespace kovo
