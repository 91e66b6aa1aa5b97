#pragma once

#include <QJsonObject>
#include <QString>

namespace kovo {

// One request to kovo-agent on a fresh connection to its socket: writes
// {"cmd", "args"} as one line and returns the object of the first reply
// line (the empty object when that line is no JSON object). Blocks the
// calling thread; each wait, for the connection and for every piece of the
// reply, may take timeoutMs. Failures come back in the reply's own form:
// `ok` false with "agent not reachable" or "agent did not answer". Never logs.
QJsonObject callAgent(const QString& socketPath, const QString& cmd, const QJsonObject& args,
                      int timeoutMs);

} // namespace kovo
