#pragma once

#include <QString>

// The quota mount options in /etc/fstab.
namespace kovo::quota {

// Adds the quota options to every /etc/fstab line of the mount point. Nothing
// is written when a line of it carries them already; otherwise the old file
// is first copied to a dated backup, whose path goes to *backup, and then
// replaced in one step. Returns an error text, empty on success.
QString addToFstab(const QString& target, QString* backup);

// Puts the backup's bytes back as /etc/fstab, in one step.
bool restoreFstab(const QString& backup);

} // namespace kovo::quota
