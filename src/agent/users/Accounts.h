#pragma once

#include "agent/users/UnixUsers.h"

#include <QJsonObject>
#include <QList>
#include <QString>

// Hosting accounts' names and how the host tells them apart: an account is a
// Unix user whose comment field is kMarker, a comma and the domain.
namespace kovo::hosting {

inline const QString kMarker = QStringLiteral("Kovodesk account");

bool validUsername(const QString& user);
bool validKey(const QString& line);
// Trimmed, lower case, one leading "www." dropped; empty when not a domain.
QString normalDomain(QString domain);

// True when the entry's comment field begins with kMarker.
bool isAccount(const UnixUser& entry);
// True when the Unix user exists and is an account.
bool isOurs(const QString& user);
// Sets *user to args.username; empty result when it names a hosting account.
QString checkExisting(const QJsonObject& args, QString* user);
// The domain from the account's comment field, empty when there is none.
QString domainOf(const QString& user);
QString domainOf(const UnixUser& entry);
// Every account's Unix user, in the order of the user database.
QList<UnixUser> allAccounts();

} // namespace kovo::hosting
