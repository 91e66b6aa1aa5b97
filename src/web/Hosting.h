#pragma once

// What the endpoints about hosting accounts (HostingAccounts.cpp,
// HostingLogins.cpp, HostingLimits.cpp, FilesEndpoints.cpp) share.
#include "web/WebApp.h"

#include <QJsonObject>
#include <QString>

#include <initializer_list>
#include <optional>

class QSqlQuery;

namespace kovo::hosting {

// Agent requests that answer at once.
constexpr int kShortMs = 15000;

// Copies the named members that `from` has into `to`.
void copyMembers(QJsonObject& to, const QJsonObject& from, std::initializer_list<const char*> names);

// An audit detail: the account's name and what the agent's reply says.
QJsonObject detail(const QString& username, const QJsonObject& reply,
                   std::initializer_list<const char*> members);

// Arguments for the agent: the call's account when the body names one.
QJsonObject agentArgs(const WebApp::Call& call);

// The collector measures every account again when it hears this.
void wakeUsage();

// The id of the account row with that name; nothing when there is none or
// the lookup failed.
std::optional<int> accountId(const QString& username);

// The refusal of a request for an account that is not there.
http::Response noSuchAccount();

// Deletes the customer login when no account is linked to it any more (a
// customer without any account has nothing to sign in for), on `q`.
bool dropUnlinkedLogin(QSqlQuery& q, int userId);

} // namespace kovo::hosting
