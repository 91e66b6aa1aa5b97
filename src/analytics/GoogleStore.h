#pragma once

// Inside the Google client only: the stored connection (the row "google" of
// kovo.engine_accounts) and the links of Search Console properties to sites.

#include <QString>

namespace kovo::analytics::google {

struct Client;

inline constexpr char kEngine[] = "google";

// Empty when no connection is stored.
QString storedRefreshToken();

// Creates or replaces the connection (connected now, no result yet); false
// after a logged failure.
bool storeConnection(const QString& email, const QString& refreshToken);

// Deletes the connection and the engine's property links.
void forgetConnection();

// Stores a sync's outcome on the connection.
void record(const QString& result);

// Lists the account's properties and links each site whose host one stands
// for to it. Empty on success, else the listing's error text.
QString mapProperties(const Client& client, const QString& accessToken, int idleMs);

} // namespace kovo::analytics::google
