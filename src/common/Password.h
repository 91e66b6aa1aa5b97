#pragma once

#include <QByteArray>
#include <QString>

namespace kovo::password {

constexpr int kIterations = 310000;
constexpr int kKeyBytes = 32;
// Shortest password a login may have, wherever one is set.
constexpr int kMinChars = 12;

// PBKDF2-HMAC-SHA256 over the UTF-8 bytes of plain; kKeyBytes bytes.
QByteArray derive(const QString& plain, const QByteArray& salt, int iterations);

// "pbkdf2-sha256$<iterations>$<salt b64>$<key b64>" with a fresh random salt.
QString hash(const QString& plain);

// A malformed stored string is a mismatch, never an error.
bool verify(const QString& plain, const QString& stored);

} // namespace kovo::password
