#pragma once

#include <QByteArrayView>

namespace kovo {

// Compares two secrets without an early exit, so the time taken does not
// tell how many leading bytes matched. A length difference gives false at
// once: the length of a secret is not what is being guarded.
bool sameSecret(QByteArrayView a, QByteArrayView b);

} // namespace kovo
