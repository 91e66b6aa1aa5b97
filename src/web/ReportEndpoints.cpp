// The site list and the visitors, page and search reports over the report
// queries (Reports.h), which check no permissions: the route table has
// tested the customer's site.
#include "web/Reports.h"
#include "web/WebApp.h"

#include <QJsonArray>

namespace kovo {

namespace {

// A report's answer, or its refusal: customers always get "unknown range",
// maintainers the report's own text.
http::Response reportAnswer(const WebApp::Call& call, const QJsonObject& answer,
                            const char* maintainerText)
{
    if (!answer.isEmpty())
        return http::Response::json(answer);
    return refusal(call.user->isMaintainer() ? QString::fromLatin1(maintainerText)
                                             : QStringLiteral("unknown range"),
                   400, OkMember::Omitted);
}

QString range(const WebApp::Call& call)
{
    return call.req.query.value(QStringLiteral("range"));
}

bool allRows(const WebApp::Call& call)
{
    return call.req.query.value(QStringLiteral("all")) == QLatin1String("1");
}

} // namespace

http::Response WebApp::sites(const Call& call)
{
    const QJsonArray all = reports::sites();
    if (call.user->isMaintainer())
        return http::Response::json(QJsonObject{{QStringLiteral("sites"), all}});
    QJsonArray mine;
    for (const QJsonValue& site : all) {
        if (maySite(*call.user, site.toObject().value(QLatin1String("id")).toInt()))
            mine.append(site);
    }
    return http::Response::json(QJsonObject{{QStringLiteral("sites"), mine}});
}

http::Response WebApp::visitors(const Call& call)
{
    return reportAnswer(call, reports::visitors(call.site, range(call), allRows(call)),
                        "unknown site or range");
}

http::Response WebApp::page(const Call& call)
{
    return reportAnswer(call,
                        reports::page(call.site, range(call),
                                      call.req.query.value(QStringLiteral("path")), allRows(call)),
                        "unknown range or page");
}

http::Response WebApp::search(const Call& call)
{
    return reportAnswer(call, reports::search(call.site, range(call)), "unknown range");
}

} // namespace kovo
