// The live visitor feed: a server-sent event stream per open live view, fed
// by the kovo_hits notification and kept open by the heartbeat. Lands with
// its own change; until then the route answers "not found".
#include "web/WebApp.h"

namespace kovo {

http::Response WebApp::live(const http::Request&)
{
    return notYetServed();
}

void WebApp::pushNewHits(int) {}

void WebApp::heartbeat() {}

} // namespace kovo
