// The DNS overview, zone reads and record and zone changes over the PowerDNS
// tables.
#include "web/Dns.h"
#include "web/WebApp.h"

#include "common/Db.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QSqlQuery>
#include <QVariant>

#include <limits>

namespace kovo {

namespace {

// A whole JSON number, or the default; kept inside int so that a huge value
// stays huge (and out of range) instead of wrapping.
int wholeInt(const QJsonValue& v, int fallback)
{
    constexpr qint64 kFail = std::numeric_limits<qint64>::min();
    const qint64 n = v.toInteger(kFail);
    if (n == kFail)
        return fallback;
    // A number beyond the int range is clamped rather than cut, so 5000000000 becomes 2147483647.
    return int(qBound(qint64(std::numeric_limits<int>::min()), n,
                      qint64(std::numeric_limits<int>::max())));
}

http::Response unavailable()
{
    return refusal(QStringLiteral("PowerDNS is not set up on this server (install.sh does it)"), 409);
}

// A change made (error empty) or refused, audited with what the body named.
http::Response changed(WebApp& app, const WebApp::Call& call, const char* auditAction,
                       const QString& error)
{
    // The audit detail always carries the zone; name, type and content are added only when the
    // body has them. The audit row is written for refusals too, before the answer is built.
    QJsonObject detail{{QStringLiteral("zone"), call.zone}};
    for (const char* member : {"name", "type", "content"}) {
        if (call.body().contains(QLatin1String(member)))
            detail.insert(QLatin1String(member), call.body().value(QLatin1String(member)));
    }
    detail.insert(QStringLiteral("ok"), error.isEmpty());
    app.audit(call.user->id, QLatin1String(auditAction), detail, call.req.remoteAddr);
    if (!error.isEmpty())
        return refusal(error, 400);
    return http::Response::json(QJsonObject{{QStringLiteral("ok"), true}});
}

// A customer changes no record of a zone whose account is being deleted:
// the zone goes with it. Its maintainers still may.
bool shutOutOfZone(const WebApp::Call& call)
{
    if (call.user->isMaintainer())
        return false;
    QSqlQuery q;
    // The zone's text is trimmed here and lower-cased in SQL before it is compared with an
    // account's domain.
    q.prepare(QStringLiteral("SELECT 1 FROM kovo.accounts WHERE domain = lower(?) AND status = 'deleting'"));
    q.addBindValue(call.zone.trimmed());
    // A failed query also shuts the customer out, so a database error refuses the change instead
    // of letting it through.
    return !db::exec(q) || q.next();
}

http::Response beingDeleted()
{
    return refusal(QStringLiteral("the account is being deleted"), 403);
}

} // namespace

http::Response WebApp::dnsOverview(const Call& call)
{
    const User& user = *call.user;
    // When the tables are missing, the answer still names the nameservers but lists no zones.
    const bool on = dns::available();
    QJsonArray zones;
    if (on) {
        for (const QJsonValue& z : dns::zones()) {
            // Customers get only the zones that mayZone() grants them; maintainers get every zone.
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
        // Only customers are told canEditRecords, while canManage is true only for maintainers.
        answer.insert(QStringLiteral("canEditRecords"), true);
    }
    return http::Response::json(answer);
}

http::Response WebApp::dnsZone(const Call& call)
{
    // A missing PowerDNS setup and an unknown zone both answer 404 "no such zone".
    const QJsonObject zone = dns::available() ? dns::zone(call.zone) : QJsonObject();
    if (zone.isEmpty())
        return refusal(QStringLiteral("no such zone"), 404, OkMember::Omitted);
    return http::Response::json(zone);
}

http::Response WebApp::dnsSaveRecord(const Call& call)
{
    if (!dns::available())
        return unavailable();
    // The setup is checked first, so a missing PowerDNS answers 409 before the account's status is
    // looked up.
    if (shutOutOfZone(call))
        return beingDeleted();
    const QJsonObject& body = call.body();
    // An absent id reads as 0, which adds a new record. An absent or non-whole ttl falls back to
    // the configured default TTL.
    return changed(*this, call, "dns_record_save",
                   dns::saveRecord(call.zone, body.value(QLatin1String("id")).toInteger(),
                                   call.field("name"), call.field("type"), call.field("content"),
                                   wholeInt(body.value(QLatin1String("ttl")), m_dns.ttl)));
}

http::Response WebApp::dnsDeleteRecord(const Call& call)
{
    if (!dns::available())
        return unavailable();
    if (shutOutOfZone(call))
        return beingDeleted();
    return changed(*this, call, "dns_record_delete",
                   dns::deleteRecord(call.zone, call.body().value(QLatin1String("id")).toInteger()));
}

http::Response WebApp::dnsCreateZone(const Call& call)
{
    if (!dns::available())
        return unavailable();
    // The zone is made without an account name, so deleting an account with that domain leaves it
    // in place. "defaults" counts as true when the body omits it.
    return changed(*this, call, "dns_zone_create",
                   dns::createZone(m_dns, call.zone,
                                   call.body().value(QLatin1String("defaults")).toBool(true)));
}

http::Response WebApp::dnsDeleteZone(const Call& call)
{
    if (!dns::available())
        return unavailable();
    // The confirmation is trimmed and lower-cased, then compared with the zone as sent. A mismatch
    // is still audited, and it is refused with 400.
    return changed(*this, call, "dns_zone_delete",
                   call.field("confirm").trimmed().toLower() == call.zone
                       ? dns::deleteZone(call.zone)
                       : QStringLiteral("type the domain to confirm"));
}

http::Response WebApp::dnsUnknown(const Call&)
{
    // Unknown DNS routes answer 409 while PowerDNS is missing, and 404 otherwise.
    if (!dns::available())
        return unavailable();
    return refusal(QStringLiteral("not found"), 404, OkMember::Omitted);
}

} // namespace kovo
