// The file manager. It lands with its own change; until then these routes
// answer "not found".
#include "web/WebApp.h"

namespace kovo {

http::Response WebApp::filesAction(const http::Request&, const User&, const QString&)
{
    return notYetServed();
}

} // namespace kovo
