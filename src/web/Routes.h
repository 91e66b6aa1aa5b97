#pragma once

#include "web/WebApp.h"

#include <QByteArray>
#include <QString>

namespace kovo::routes {

// GET rows answer HEAD too.
enum class Method { Get, Post, Any };

// Who a row serves, in the order the table is consulted:
//   Anyone     no session looked up (static files, sign-in, sign-out, the
//              Google callback); a POST still needs the same-origin proof
//   Visitor    signed in or not (the two pages)
//   SignedOut  only callers without a session
//   SignedIn   any role
//   Maintainer, Customer  by role
enum class Who { Anyone, Visitor, SignedOut, SignedIn, Maintainer, Customer };

using Handler = http::Response (*)(WebApp& app, const WebApp::Call& call);

struct Route {
    Method method;
    const char* path;
    bool prefix; // the path starts with `path`; the rest goes to the handler
    Who who;
    const char* name; // the endpoint, for tests and reading
    Handler handler;
};

// The first row for the method, path and kind of caller; null when none.
const Route* find(const QByteArray& method, const QString& path, Who who);

} // namespace kovo::routes
