#pragma once

#include <QString>

#include <sys/types.h>

namespace kovo::hosting {

// Removes the home whole, staying on its file system, without the user
// database's lock. "took too long" when limitMs passed first (and then
// *timedOut): what is left stays for a later deletion.
QString removeHome(const QString& home, uid_t uid, int limitMs, bool* timedOut = nullptr);

} // namespace kovo::hosting
