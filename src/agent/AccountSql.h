#pragma once

#include <QByteArray>
#include <QString>

#include <initializer_list>

// Lines of the psql scripts that change an account's role and database. Values
// arrive only as "\set" variables and reach statements through format() with
// %I and %L; they are checked user names and generated passwords, which hold
// no quote, backslash, colon or line break.
namespace kovo::hosting {

// \set name 'value'
QByteArray sqlSet(const char* name, const QString& value);

// SELECT format('template', :'a', :'b', ...) \gexec
QByteArray sqlExec(const char* statement, std::initializer_list<const char*> variables);

// 24 characters of base64url from 18 random bytes: a new role password.
QString randomPassword();

// Drops the account's database, ending its sessions, then its role.
QByteArray dropScript(const QString& user);

} // namespace kovo::hosting
