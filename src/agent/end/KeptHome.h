#pragma once

#include <QString>

#include <sys/stat.h>

// What an account's deletion could not archive of its home, kept as it was
// where no account reaches it, so that the deletion needs nothing from the
// data: the home moved within its file system into root's own folder, under
// the name keptName gives (database/KeptDatabase.h).
namespace kovo::hosting {

// Root's folder (0700) of kept homes, beside the homes. The search for a
// deleted uid's files never enters it.
inline const QString kKeptHomes = QStringLiteral("/home/.kovo-kept");

// Moves the home into kKeptHomes under the name and gives the folder itself
// to root (0700); what it holds stays as it was. *before is the folder's
// status for giveHomeBack.
QString keepHome(const QString& home, const QString& name, struct stat* before);
// Puts a kept home back, as it was before keepHome.
void giveHomeBack(const QString& name, const QString& home, const struct stat& before);

} // namespace kovo::hosting
