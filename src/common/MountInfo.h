#pragma once

#include <QByteArray>
#include <QList>

// The mounts this process sees, as /proc/self/mountinfo lists them: read
// without asking any file system anything.
namespace kovo::system {

// One line: "id parent major:minor root point options [optional...] - type
// source super-options".
struct MountLine {
    QByteArray fileSystem; // major:minor
    QByteArray root;       // the folder of the file system mounted there
    QByteArray point;      // made plain (mountField)
    QList<QByteArray> options;
    QByteArray type;
    QByteArray source;
    bool has(const char* option) const { return options.contains(option); }
};

// Every mount in the kernel's order (one mounted on another comes after
// it); empty when the file cannot be read.
QList<MountLine> mountLines();

// The types of file system of this host's own disks and memory, whose
// folders can hold what accounts write; anything else (network, FUSE, the
// kernel's views) is never walked.
inline constexpr const char* kLocalTypes[] = {"ext2",  "ext3",  "ext4",     "xfs",      "btrfs",   "f2fs",
                                              "jfs",   "reiserfs", "zfs",   "tmpfs",    "ramfs",   "devtmpfs",
                                              "overlay", "vfat", "exfat",  "ntfs3"};
bool localType(const QByteArray& type);

} // namespace kovo::system
