// The overview and the system administration endpoints (health, notification
// test, services, security, updates, backups, quota status). They land with
// their own change; until then these routes answer "not found".
#include "web/WebApp.h"

namespace kovo {

http::Response WebApp::system(const Call&, const QString&)
{
    return notYetServed();
}

} // namespace kovo
