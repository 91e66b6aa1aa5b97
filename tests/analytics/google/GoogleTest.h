#pragma once

// What the database tests of the Google client share: the canned answers of
// a connected account, a client pointed at the fake, and the check that no
// secret reached the log.

#include "FakeGoogle.h"

#include "Fixture.h"

#include <QStringList>

#include <memory>

namespace kovo::test {

inline const QString kClientSecret = "GOCSPX-test+secret";
inline const QString kRefreshToken = "1//0refresh-token";
inline const QString kAccessToken = "ya29.access-token";

// The client as the panel builds it, with the fake's endpoints.
analytics::google::Client googleClient(const FakeGoogle& fake);

// The token endpoint's answer to a code exchange: access and refresh token
// and an identity token for `email`.
Answer codeGrant(const QString& email = "owner@example.com",
                 const QString& refreshToken = kRefreshToken);
// Its answer to a refresh: a new access token.
Answer refreshGrant();

// A test program's database, fake Google and log.
struct GoogleWorld {
    std::unique_ptr<LogCapture> log;
    std::unique_ptr<AnalyticsDb> db;
    std::unique_ptr<FakeGoogle> fake;

    void start(const QString& tag); // in initTestCase
    // No routes or requests, no stored connection, links, search data or sites.
    void reset();
    // Fails the test when a log line holds the client secret or a token.
    void verifyNoSecretsLogged();
};

} // namespace kovo::test
