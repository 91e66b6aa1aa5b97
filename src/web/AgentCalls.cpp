#include "web/WebApp.h"

#include "common/AgentClient.h"

#include <QMetaObject>
#include <QThreadPool>

namespace kovo {

http::Response WebApp::agentLater(const QString& cmd, const QJsonObject& args, int timeoutMs,
                                  std::function<http::Response(const QJsonObject&)> then)
{
    http::Response r;
    r.later = [this, cmd, args, timeoutMs, then = std::move(then)](http::Completion done) {
        const QString socket = m_agentSocket;
        QObject* ctx = &m_ctx;
        // The pool thread touches only its own agent socket; the reply is
        // turned into the answer back on the event-loop thread, where the
        // database and the browser's socket live. `then` runs even when the
        // browser has gone (its audit rows are written); `done` then writes
        // nothing. A `then` that answers with a deferred answer of its own
        // chains the next call: that one gets `done`.
        QThreadPool::globalInstance()->start([socket, cmd, args, timeoutMs, then, done, ctx] {
            const QJsonObject reply = callAgent(socket, cmd, args, timeoutMs);
            QMetaObject::invokeMethod(
                ctx,
                [then, done, reply] {
                    const http::Response next = then(reply);
                    if (next.later)
                        next.later(done);
                    else
                        done(next);
                },
                Qt::QueuedConnection);
        });
    };
    return r;
}

} // namespace kovo
