/*
 * Folds the XOR of every byte pair into one accumulator, which stays zero only when the secrets
 * are equal.
 */
#include "common/ConstantTime.h"

namespace kovo {

bool sameSecret(QByteArrayView a, QByteArrayView b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return diff == 0;
}

} // namespace kovo
