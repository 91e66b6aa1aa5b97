#pragma once

#include <QString>

#include <sys/types.h>

namespace kovo::hosting {

// Reloads PHP-FPM of that version and waits, for a while, until it has
// started again. It starts again by reading every pool file that pool.d
// names at that moment, and stops as a whole when one of them is gone by
// the time it opens it: a pool may leave pool.d only once the last reload is
// through. An error when the reload failed or PHP-FPM stopped instead of
// starting again.
QString reloadPhp(const QString& version);

// The live master the pid file of that version names (Debian's place,
// written by the master once it is ready), or 0.
pid_t phpFpmMaster(const QString& version);

} // namespace kovo::hosting
