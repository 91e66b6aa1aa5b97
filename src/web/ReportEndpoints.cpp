// The site list and the visitors, page and search reports over the report
// queries (Reports.h), which check no permissions: the route table has
// tested the customer's site. The reports' time grows with the site's hits,
// which anyone can send: they run off the event loop (SqlThreads), each in
// a place of its login's.
#include "web/Reports.h"
#include "web/WebApp.h"

#include <QJsonArray>

#include <memory>

namespace kovo {

namespace {

using Answer = std::function<http::Response(const QJsonObject&)>;

// A report's answer, or its refusal: customers always get "unknown range",
// maintainers the report's own text.
Answer reportAnswer(const WebApp::Call& call, const char* maintainerText)
{
    const QString refused = call.user->isMaintainer() ? QString::fromLatin1(maintainerText)
                                                      : QStringLiteral("unknown range");
    return [refused](const QJsonObject& answer) {
        if (!answer.isEmpty())
            return http::Response::json(answer);
        return refusal(refused, 400, OkMember::Omitted);
    };
}

QString range(const WebApp::Call& call)
{
    return call.req.query.value(QStringLiteral("range"));
}

bool allRows(const WebApp::Call& call)
{
    return call.req.query.value(QStringLiteral("all")) == QLatin1String("1");
}

// What became of a report that did not run through.
http::Response reportFailed(SqlOutcome outcome, OkMember ok)
{
    if (outcome == SqlOutcome::TooLong)
        return refusal(QStringLiteral("the report took too long"), 504, ok);
    return databaseUnreachable();
}

} // namespace

http::Response WebApp::reportLater(const Call& call, std::function<QJsonObject()> report,
                                   std::function<http::Response(const QJsonObject&)> answer,
                                   OkMember ok)
{
    const QString login = QString::number(call.user->id);
    Allowance::Ticket place = m_reports.take(login);
    if (!place)
        return refusal(QStringLiteral("too many reports running")
                           + QLatin1String(m_reports.full(login) ? " for this login" : ""),
                       429, ok);
    http::Response r;
    r.later = [this, place, report = std::move(report), answer = std::move(answer),
               ok](http::Completion done) {
        auto made = std::make_shared<QJsonObject>();
        m_sqlThreads.run(
            &m_ctx, m_reportMs, [made, report] { *made = report(); },
            [place, made, answer, done, ok](SqlOutcome outcome) {
                done(outcome == SqlOutcome::Done ? answer(*made) : reportFailed(outcome, ok));
            });
    };
    return r;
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

http::Response WebApp::visitors(const Call& call)
{
    const int site = call.site;
    const QString name = range(call);
    const bool all = allRows(call);
    return reportLater(
        call, [site, name, all] { return reports::visitors(site, name, all); },
        reportAnswer(call, "unknown site or range"));
}

http::Response WebApp::page(const Call& call)
{
    const int site = call.site;
    const QString name = range(call);
    const QString path = call.req.query.value(QStringLiteral("path"));
    const bool all = allRows(call);
    return reportLater(
        call, [site, name, path, all] { return reports::page(site, name, path, all); },
        reportAnswer(call, "unknown range or page"));
}

http::Response WebApp::search(const Call& call)
{
    const int site = call.site;
    const QString name = range(call);
    return reportLater(
        call, [site, name] { return reports::search(site, name); },
        reportAnswer(call, "unknown range"));
}

} // namespace kovo
