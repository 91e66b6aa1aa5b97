#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>

#include <optional>
#include <sys/types.h>

// Files of the host that services read (Apache's sites, PHP-FPM's pools,
// /etc/fstab) are replaced whole, never rewritten in place: a reader, a crash
// or a full disk sees the old file or the new one, never a part of either.
namespace kovo {

struct FileOwner {
    mode_t mode = 0644; // permission bits
    uid_t uid = 0;
    gid_t gid = 0;
};

// A temporary file in the same folder gets the data, the owner and the mode,
// is synced and renamed over path (a link at path is replaced, not followed).
// On failure the previous file is left as it was and the temporary file is
// removed.
bool replaceFile(const QString& path, const QByteArray& data, const FileOwner& owner);

// The same for a file of this process's own user and group, with Qt's
// permission flags.
bool replaceFile(const QString& path, const QByteArray& data, QFileDevice::Permissions permissions);

// The permission bits and owner of an existing file (links followed).
std::optional<FileOwner> ownerOf(const QString& path);

} // namespace kovo
