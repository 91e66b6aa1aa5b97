// Hosting accounts, customer logins, limits and quotas. They land with their
// own change; until then these routes answer "not found".
#include "web/WebApp.h"

namespace kovo {

http::Response WebApp::hostingAction(const http::Request&, const User&, const QString&)
{
    return notYetServed();
}

http::Response WebApp::hostingList(const User&)
{
    return notYetServed();
}

} // namespace kovo
