#pragma once

#include <QString>

namespace kovo {

// bytes random bytes from the system's secure generator, as unpadded
// base64url: only A-Z, a-z, 0-9, - and _ (24 bytes give 32 characters).
QString randomUrlText(int bytes);

} // namespace kovo
