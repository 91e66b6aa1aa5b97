#include "web/WebApp.h"

#include "common/AgentClient.h"

namespace kovo {

namespace {

// Accounts are named in lower-case letters and digits: a login's key
// cannot be taken for one.
QString callerKey(const WebApp::Call& call)
{
    if (!call.account.isEmpty())
        return call.account;
    return QStringLiteral("#login ") + QString::number(call.user ? call.user->id : 0);
}

} // namespace

Allowance::Ticket WebApp::agentPlace(const Call& call)
{
    return m_agentCalls.take(callerKey(call));
}

http::Response WebApp::tooManyWaiting()
{
    return refusal(QStringLiteral("too many requests for this account are waiting"), 429);
}

http::Response WebApp::agentLater(const Call& call, const QString& cmd, const QJsonObject& args,
                                  int timeoutMs,
                                  std::function<http::Response(const QJsonObject&)> then)
{
    Allowance::Ticket place = agentPlace(call);
    if (!place)
        return tooManyWaiting();
    return agentLater(std::move(place), cmd, args, timeoutMs, std::move(then));
}

http::Response WebApp::agentLater(Allowance::Ticket place, const QString& cmd,
                                  const QJsonObject& args, int timeoutMs,
                                  std::function<http::Response(const QJsonObject&)> then)
{
    http::Response r;
    r.later = [this, place = std::move(place), cmd, args, timeoutMs,
               then = std::move(then)](http::Completion done) {
        // No thread waits: the event loop talks to the agent. The place is
        // held until `then` has run, which it does even when the browser has
        // gone (its audit rows are written); `done` then writes nothing. A
        // `then` that answers with a deferred answer of its own chains the
        // next call: that one gets `done`.
        callAgentLater(m_agentSocket, cmd, args, timeoutMs, &m_ctx,
                       [place, then, done](const QJsonObject& reply) {
                           const http::Response next = then(reply);
                           if (next.later)
                               next.later(done);
                           else
                               done(next);
                       });
    };
    return r;
}

} // namespace kovo
