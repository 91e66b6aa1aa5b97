/*
 * Wraps a FakeGoogle server for panel tests. configLines points a [google] section at the fake's
 * endpoints, and grantCodes and refuseCodes set what its token route answers. codesExchanged reads
 * back the code form field of each recorded token request, in order.
 */
#include "PanelGoogle.h"

#include "analytics/google/FakeGoogle.h"

namespace kovo::test {

PanelGoogle::PanelGoogle() : m_fake(std::make_unique<FakeGoogle>()) {}

PanelGoogle::~PanelGoogle() = default;

QString PanelGoogle::configLines() const
{
    const analytics::google::Endpoints e = m_fake->endpoints();
    return QString("[google]\nclient_id=123-test.apps.googleusercontent.com\n"
                   "client_secret=GOCSPX-test+secret\ntoken_url=%1\nrevoke_url=%2\n"
                   "sites_url=%3\nquery_url=%4\n")
        .arg(e.token, e.revoke, e.sites, e.query);
}

void PanelGoogle::refuseCodes(const QString& description)
{
    m_fake->route("/token", oauthError(400, "invalid_grant", description));
}

void PanelGoogle::grantCodes(const QString& email)
{
    // A grant also routes the sites list to an empty list, so the signed-in account has no
    // properties.
    m_fake->route("/token", json({{"access_token", "ya29.access"},
                                  {"refresh_token", "1//0refresh"},
                                  {"expires_in", 3599},
                                  {"token_type", "Bearer"},
                                  {"id_token", idToken(R"({"email":")" + email.toUtf8() + "\"}")}}));
    m_fake->route("/webmasters/v3/sites", siteList({}));
}

QStringList PanelGoogle::codesExchanged() const
{
    QStringList codes;
    for (const HttpRequest& r : m_fake->requests("/token"))
        codes.append(formFields(r.body).value("code"));
    return codes;
}

void PanelGoogle::clear()
{
    m_fake->clear();
}

} // namespace kovo::test
