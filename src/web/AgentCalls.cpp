#include "web/WebApp.h"

#include "common/AgentClient.h"
#include "common/Db.h"

#include <QSqlQuery>
#include <QVariant>

namespace kovo {

namespace {

// Accounts are named in lower-case letters and digits: neither a login's key
// nor the maintainers' key of an account can be taken for one. The
// maintainers' calls about an account have places of their own, which the
// account's customers cannot fill.
QString callerKey(const WebApp::Call& call)
{
    if (call.account.isEmpty())
        return QStringLiteral("#login ") + QString::number(call.user ? call.user->id : 0);
    return WebApp::accountPlaceKey(call.account, call.user && call.user->isMaintainer());
}

// Why the account's customers may not act on it, or the empty text: it is
// suspended, or its deletion began.
QString shutOut(const QString& account)
{
    QSqlQuery q;
    q.prepare(QStringLiteral("SELECT status FROM kovo.accounts WHERE username = ? "
                             "AND status IN ('suspended', 'deleting')"));
    q.addBindValue(account);
    if (!db::exec(q) || !q.next())
        return QString();
    return q.value(0).toString() == QLatin1String("deleting")
               ? QStringLiteral("the account is being deleted")
               : QStringLiteral("the account is suspended");
}

// The answer `then` made: written, or, when deferred itself, handed `done`.
void answer(const http::Response& next, const http::Completion& done)
{
    if (next.later)
        next.later(done);
    else
        done(next);
}

} // namespace

QString WebApp::accountPlaceKey(const QString& account, bool maintainer)
{
    return maintainer ? QStringLiteral("#maintainers ") + account : account;
}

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
    // A suspended account's customers act on it no more (nor on one being
    // deleted); its maintainers do.
    if (call.user && !call.user->isMaintainer() && !call.account.isEmpty()) {
        const QString why = shutOut(call.account);
        if (!why.isEmpty())
            return refusal(why, 403);
    }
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
                           answer(then(reply), done);
                       });
    };
    return r;
}

http::Response WebApp::agentAll(const Call& call, const QList<AgentAsk>& asks,
                                std::function<http::Response(const QList<QJsonObject>&)> then)
{
    Allowance::Ticket place = agentPlace(call);
    if (!place) {
        const QJsonObject refused{
            {QStringLiteral("ok"), false},
            {QStringLiteral("error"), QStringLiteral("too many requests for this account are waiting")}};
        return then(QList<QJsonObject>(asks.size(), refused));
    }
    http::Response r;
    r.later = [this, place = std::move(place), asks,
               then = std::move(then)](http::Completion done) {
        // Each reply lands in its slot; the last one to come answers.
        struct Gathered {
            QList<QJsonObject> replies;
            qsizetype left = 0;
        };
        auto gathered = std::make_shared<Gathered>();
        gathered->replies.resize(asks.size());
        gathered->left = asks.size();
        for (qsizetype i = 0; i < asks.size(); ++i) {
            const AgentAsk& ask = asks.at(i);
            callAgentLater(m_agentSocket, ask.cmd, ask.args, ask.timeoutMs, &m_ctx,
                           [place, then, done, gathered, i](const QJsonObject& reply) {
                               gathered->replies[i] = reply;
                               if (--gathered->left == 0)
                                   answer(then(gathered->replies), done);
                           });
        }
    };
    return r;
}

} // namespace kovo
