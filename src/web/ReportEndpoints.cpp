// The site list and the visitors, page and search reports. The report
// queries themselves (kovo::reports) land with their own change; until then
// these routes answer "not found".
#include "web/WebApp.h"

namespace kovo {

http::Response WebApp::sites(const Call&)
{
    return notYetServed();
}

http::Response WebApp::report(const Call&, const QString&)
{
    return notYetServed();
}

} // namespace kovo
