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

// What a row's request names, read once into the call (WebApp::Call). A
// customer reaches only what is linked to one of their accounts; the test is
// the table's, before the handler runs.
enum class Subject {
    None,
    BodyAccount,       // body "username", trimmed, lower case
    BodyAccountAsSent, // body "username", lower case
    QueryAccount,      // query "user", lower case
    BodyZone,          // body "zone", trimmed, lower case
    QueryZone,         // query "name" as sent
    QuerySite,         // query "site" as a number
};

using Handler = http::Response (*)(WebApp& app, const WebApp::Call& call);

struct Route {
    Method method;
    const char* path;
    bool prefix; // the path starts with `path`; the rest goes to the handler
    Who who;
    Subject subject;
    const char* name; // the endpoint, for tests and reading
    Handler handler;
};

// The first row for the method, path and kind of caller; null when none.
const Route* find(const QByteArray& method, const QString& path, Who who);

} // namespace kovo::routes
