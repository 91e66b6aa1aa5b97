#pragma once

#include <QJsonObject>
#include <QString>

#include <functional>

class QObject;

namespace kovo {

// One request to kovo-agent on a fresh connection to its socket: writes
// {"cmd", "args"} as one line and returns the object of the first reply
// line (the empty object when that line is no JSON object). Blocks the
// calling thread; each wait, for the connection and for every piece of the
// reply, may take timeoutMs. Failures come back in the reply's own form:
// `ok` false with "agent not reachable" or "agent did not answer". Never logs.
QJsonObject callAgent(const QString& socketPath, const QString& cmd, const QJsonObject& args,
                      int timeoutMs);

// The same request without blocking: the caller's event loop runs the
// exchange, and `done` gets the reply (or the same failures) later, always
// from the event loop, never inside this call. When a wait passes timeoutMs
// the connection is closed, so the agent sees the caller has gone. Ends
// without calling `done` when `context` is destroyed first.
void callAgentLater(const QString& socketPath, const QString& cmd, const QJsonObject& args,
                    int timeoutMs, QObject* context,
                    std::function<void(const QJsonObject&)> done);

} // namespace kovo
