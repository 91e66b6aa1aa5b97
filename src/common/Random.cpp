/*
 * Each byte is the low eight bits of one 32-bit draw from the system generator; the buffer is then
 * base64url-encoded without padding.
 */
#include "common/Random.h"

#include <QByteArray>
#include <QRandomGenerator>

namespace kovo {

QString randomUrlText(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    for (char& b : raw)
        b = char(QRandomGenerator::system()->generate() & 0xff);
    return QString::fromLatin1(
        raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace kovo
