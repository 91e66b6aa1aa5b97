#pragma once

#include <QStringList>

// An account's authorized_keys file, read and written by the agent running
// itself again as the account's user (kovo-agent --keys), so that nothing
// beyond that user's rights is reached.
namespace kovo::hosting {

// Most bytes of the file that are read.
constexpr int kMaxKeyBytes = 262144;

// The helper mode, arguments after "--keys": "read PATH" prints at most
// kMaxKeyBytes of the file (nothing when there is none); "write PATH" makes
// its folder (mode 700) when missing and replaces the file's content by
// standard input (mode 600). Only a regular file is opened, without following
// a link and without blocking, so a FIFO, a device or a link fails at once.
// The exit code: 0, or 1 with the reason on standard error.
int keysHelper(const QStringList& args);

} // namespace kovo::hosting
