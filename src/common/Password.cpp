/*
 * Produces and checks PBKDF2-SHA256 password strings. hash() draws a random salt and formats tag,
 * count, salt and key. verify() parses that format, derives again with the stored count and salt,
 * and compares the two keys through sameSecret. derive() serves both.
 */
#include "common/Password.h"
#include "common/ConstantTime.h"

#include <QRandomGenerator64>
#include <QStringList>

#include <openssl/evp.h>

namespace kovo::password {

namespace {
const char kTag[] = "pbkdf2-sha256";
constexpr int kSaltBytes = 16;
}

QByteArray derive(const QString& plain, const QByteArray& salt, int iterations)
{
    const QByteArray pw = plain.toUtf8();
    QByteArray key(kKeyBytes, '\0');
    // libcrypto rather than QPasswordDigestor: same result, several times
    // faster, and kovo-web hashes on its only event-loop thread.
    const int ok = PKCS5_PBKDF2_HMAC(pw.constData(), pw.size(),
                                     reinterpret_cast<const unsigned char*>(salt.constData()),
                                     salt.size(), iterations, EVP_sha256(), kKeyBytes,
                                     reinterpret_cast<unsigned char*>(key.data()));
    // A failed derivation yields an empty array, which verify() treats as a mismatch.
    if (ok != 1)
        return QByteArray();
    return key;
}

QString hash(const QString& plain)
{
    QByteArray salt(kSaltBytes, '\0');
    // fillRange writes 32-bit words, so 16 salt bytes take 4 of them; kSaltBytes must stay a
    // multiple of 4.
    QRandomGenerator64::system()->fillRange(reinterpret_cast<quint32*>(salt.data()),
                                            kSaltBytes / int(sizeof(quint32)));
    const QByteArray key = derive(plain, salt, kIterations);
    return QStringLiteral("%1$%2$%3$%4")
        .arg(QLatin1String(kTag))
        .arg(kIterations)
        .arg(QString::fromLatin1(salt.toBase64()), QString::fromLatin1(key.toBase64()));
}

bool verify(const QString& plain, const QString& stored)
{
    const QStringList parts = stored.split(QLatin1Char('$'), Qt::KeepEmptyParts);
    if (parts.size() != 4 || parts.at(0) != QLatin1String(kTag))
        return false;
    const QString& count = parts.at(1);
    // Only plain decimal digits pass, so a leading sign that toInt would accept is refused; "0"
    // parses but fails the iterations < 1 check.
    bool ok = !count.isEmpty();
    for (const QChar c : count)
        ok = ok && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    const int iterations = ok ? count.toInt(&ok, 10) : 0;
    if (!ok || iterations < 1)
        return false;
    const QByteArray salt = QByteArray::fromBase64(parts.at(2).toLatin1());
    const QByteArray expected = QByteArray::fromBase64(parts.at(3).toLatin1());
    const QByteArray got = derive(plain, salt, iterations);
    // An empty derivation never matches, even when the stored key decodes to nothing.
    return !got.isEmpty() && sameSecret(got, expected);
}

} // namespace kovo::password
