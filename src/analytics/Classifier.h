#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace kovo::analytics {

// Where a visit came from.
struct Source {
    QString kind;        // campaign, direct, internal, search, ai, social, email, referral
    QString name;        // utm_source, service, referring host or app id; empty for direct/internal
    QString searchTerms; // search words, or the campaign name
};

// Who made a request, from its user agent.
struct Client {
    QString bot;     // crawler or tool name; empty for a browser
    QString device;  // desktop, mobile, tablet
    QString browser;
    QString os;
};

// path: percent-decoded, without the query.
bool isPage(QByteArrayView method, const QString& path);

// userAgent: empty when the log had none.
Client classifyClient(QByteArrayView userAgent);

// referrer: empty when the log had none; target: raw, with its query;
// siteHost: the host of the site the log belongs to.
Source classifySource(QByteArrayView referrer, QByteArrayView target, const QString& siteHost);

} // namespace kovo::analytics
