#pragma once

#include <QtGlobal>

// A name opened with openat2 so that no link on the way is followed, never
// a path looked up first and opened after.
namespace kovo::system {

// `name` looked up from the folder open at `at` (AT_FDCWD: from the working
// folder, for a path of root's own), with the resolve flags given beside
// RESOLVE_NO_SYMLINKS and RESOLVE_NO_MAGICLINKS; O_NOFOLLOW and O_CLOEXEC
// always. Tried again when a signal came. The descriptor, or -1 with errno.
int openNoLinks(int at, const char* name, int flags, quint64 resolve);

} // namespace kovo::system
