// The DNS overview, zone reads and record and zone changes over the PowerDNS
// tables. They land with their own change; until then these routes answer
// "not found".
#include "web/WebApp.h"

namespace kovo {

http::Response WebApp::dnsOverview(const User&)
{
    return notYetServed();
}

http::Response WebApp::dnsZone(const http::Request&)
{
    return notYetServed();
}

http::Response WebApp::dnsAction(const http::Request&, const User&, const QString&)
{
    return notYetServed();
}

} // namespace kovo
