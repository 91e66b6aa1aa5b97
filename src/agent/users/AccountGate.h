#pragma once

#include <QString>

// Which accounts may have anything run as their user. The event loop shuts an
// account the moment its suspension or deletion arrives; a lane asks right
// before it starts a program as the account's user, so that nothing starts
// as a suspended user whatever moment its request came. Safe from any thread.
namespace kovo::gate {

// Why nothing may run as the user now; empty when it may.
QString refusal(const QString& user);
// Shuts the user out with the reason given to every refused request.
void shut(const QString& user, const QString& why);
// Lets the user's requests run again.
void open(const QString& user);

// A program about to start as the user: the gate's answer and the start are
// one step, which a shut cannot fall between. beginStart refuses (with the
// reason) while the user is shut out; otherwise the start is counted until
// endStart, called once the program has started or failed to.
QString beginStart(const QString& user);
void endStart(const QString& user);
// After a shut: waits until every start counted before it is over (each
// takes at most the runner's start limit), so that whatever started as the
// user then runs, where the end of the user's processes finds it.
void settle(const QString& user);

// Shuts out, as suspended, every account whose login is locked and expired
// (as suspension leaves it): a suspension, or a deletion stopped half-way,
// made before the agent started.
void shutLockedAccounts();

} // namespace kovo::gate
