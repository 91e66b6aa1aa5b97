#pragma once

#include <QString>

// Names of the files that pass through the transfer folder between kovo-web
// and the agent. Each side writes its own with 24 random bytes in unpadded
// base64url (32 characters); each side reads only names of this form.
namespace kovo::files {

constexpr int kTransferNameBytes = 24;

// True when name is a transfer file's name: 16 to 64 of A-Z, a-z, 0-9, - and _.
bool validTransferName(const QString& name);

} // namespace kovo::files
