// The site list and the visitors, page and search reports: the route table's
// own arms over the report queries (Reports.h), which check no permissions.
#include "web/Reports.h"
#include "web/WebApp.h"

#include <QJsonArray>

namespace kovo {

namespace {

struct ReportError {
    const char* report;
    const char* maintainerText; // customers always get "unknown range"
};

constexpr ReportError kReportErrors[] = {
    {"visitors", "unknown site or range"},
    {"page", "unknown range or page"},
    {"search", "unknown range"},
};

} // namespace

int siteParameter(const http::Request& req)
{
    bool number = false;
    const int site = req.query.value(QStringLiteral("site")).toInt(&number, 10);
    return number ? site : 0;
}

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

// The customer's site test has been made by the route table.
http::Response WebApp::report(const Call& call, const QString& which)
{
    const http::Request& req = call.req;
    const int site = siteParameter(req);
    const QString range = req.query.value(QStringLiteral("range"));
    const bool all = req.query.value(QStringLiteral("all")) == QLatin1String("1");
    QJsonObject answer;
    if (which == QLatin1String("visitors"))
        answer = reports::visitors(site, range, all);
    else if (which == QLatin1String("page"))
        answer = reports::page(site, range, req.query.value(QStringLiteral("path")), all);
    else
        answer = reports::search(site, range);
    if (!answer.isEmpty())
        return http::Response::json(answer);

    QString text = QStringLiteral("unknown range");
    if (call.user->isMaintainer()) {
        for (const ReportError& e : kReportErrors) {
            if (which == QLatin1String(e.report))
                text = QLatin1String(e.maintainerText);
        }
    }
    return http::Response::json(QJsonObject{{QStringLiteral("error"), text}}, 400);
}

} // namespace kovo
