#pragma once

#include "http/Request.h"

#include <QByteArray>
#include <QString>

namespace kovo {

constexpr char kCookie[] = "kovo_session";
constexpr int kMaxFailures = 10;
constexpr int kFailureWindowMinutes = 15;

// What keeps a session valid, on kovo.sessions s joined with its login,
// kovo.users u: the session lookup and the live feed's check share it.
constexpr char kSessionValidSql[] = "s.expires_at > now() AND NOT u.disabled";

// 32 random bytes from the system's source, base64url without padding
// (43 characters): session tokens and one-time states.
QString newToken();

// SHA-256 of the token: the only form in which the database keeps it.
QByteArray tokenHash(const QString& token);

// The session token the request's cookie carries; empty when none.
QString sessionToken(const http::Request& req);

// A state-changing request must carry X-KOVO: 1 (which a page of another
// site cannot send without our consent) and, when it sends an Origin, ours.
bool sameOrigin(const http::Request& req);

} // namespace kovo
