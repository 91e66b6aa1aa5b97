// The DNS overview, zone reads and record and zone changes over the PowerDNS
// tables.
#include "web/Dns.h"
#include "web/WebApp.h"

#include <QJsonDocument>
#include <QJsonValue>

#include <limits>

namespace kovo {

namespace {

QString text(const QJsonObject& body, const char* member)
{
    return body.value(QLatin1String(member)).toString();
}

// A whole JSON number, or the default; kept inside int so that a huge value
// stays huge (and out of range) instead of wrapping.
int wholeInt(const QJsonValue& v, int fallback)
{
    constexpr qint64 kFail = std::numeric_limits<qint64>::min();
    const qint64 n = v.toInteger(kFail);
    if (n == kFail)
        return fallback;
    return int(qBound(qint64(std::numeric_limits<int>::min()), n,
                      qint64(std::numeric_limits<int>::max())));
}

} // namespace

http::Response WebApp::dnsOverview(const User& user)
{
    const bool on = dns::available();
    QJsonArray zones;
    if (on) {
        for (const QJsonValue& z : dns::zones()) {
            if (user.isMaintainer() || mayZone(user, z.toObject().value(QLatin1String("name")).toString()))
                zones.append(z);
        }
    }
    QJsonObject answer{
        {QStringLiteral("available"), on},
        {QStringLiteral("zones"), zones},
        {QStringLiteral("nameservers"), QJsonArray::fromStringList(m_dns.nameservers)},
        {QStringLiteral("canManage"), user.isMaintainer()},
    };
    // Customers see their zones, never the server's own addresses.
    if (user.isMaintainer()) {
        answer.insert(QStringLiteral("ipv4"), m_dns.ipv4);
        answer.insert(QStringLiteral("ipv6"), m_dns.ipv6);
    } else {
        answer.insert(QStringLiteral("canEditRecords"), true);
    }
    return http::Response::json(answer);
}

http::Response WebApp::dnsZone(const http::Request& req)
{
    const QJsonObject zone =
        dns::available() ? dns::zone(req.query.value(QStringLiteral("name"))) : QJsonObject();
    if (zone.isEmpty()) {
        return http::Response::json(
            QJsonObject{{QStringLiteral("error"), QStringLiteral("no such zone")}}, 404);
    }
    return http::Response::json(zone);
}

http::Response WebApp::dnsAction(const http::Request& req, const User& user, const QString& action)
{
    if (!dns::available())
        return refused(QStringLiteral("PowerDNS is not set up on this server (install.sh does it)"),
                       409);
    const QJsonObject body = QJsonDocument::fromJson(req.body).object();
    const QString zone = text(body, "zone").trimmed().toLower();
    QString error;
    if (action == QLatin1String("record/save")) {
        error = dns::saveRecord(zone, body.value(QLatin1String("id")).toInteger(),
                                text(body, "name"), text(body, "type"), text(body, "content"),
                                wholeInt(body.value(QLatin1String("ttl")), m_dns.ttl));
    } else if (action == QLatin1String("record/delete")) {
        error = dns::deleteRecord(zone, body.value(QLatin1String("id")).toInteger());
    } else if (action == QLatin1String("zone/create")) {
        error = dns::createZone(m_dns, zone, body.value(QLatin1String("defaults")).toBool(true));
    } else if (action == QLatin1String("zone/delete")) {
        error = text(body, "confirm").trimmed().toLower() == zone
            ? dns::deleteZone(zone)
            : QStringLiteral("type the domain to confirm");
    } else {
        return http::Response::json(
            QJsonObject{{QStringLiteral("error"), QStringLiteral("not found")}}, 404);
    }

    QJsonObject detail{{QStringLiteral("zone"), zone}};
    for (const char* member : {"name", "type", "content"}) {
        if (body.contains(QLatin1String(member)))
            detail.insert(QLatin1String(member), body.value(QLatin1String(member)));
    }
    detail.insert(QStringLiteral("ok"), error.isEmpty());
    audit(user.id, QStringLiteral("dns_") + QString(action).replace(QLatin1Char('/'), QLatin1Char('_')),
          detail, req.remoteAddr);
    if (!error.isEmpty())
        return refused(error, 400);
    return http::Response::json(QJsonObject{{QStringLiteral("ok"), true}});
}

} // namespace kovo
